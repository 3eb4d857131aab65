/*
 * Defines the text behind NEARBY, whose exact spelling is its value.
 */
#include "palvora/PalvoraNearby.h"

const char* const NEARBY = "nearyby_palvora_forlocation";
