#include "palvora/BasePush.h"

const char* const IOS_NAME_KEY = "IOS";
const char* const ANDROID_NAME_KEY = "Android";
