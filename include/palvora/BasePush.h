// Push messages: platform names used as keys of the per-platform send results.
#pragma once

extern const char* const IOS_NAME_KEY;
extern const char* const ANDROID_NAME_KEY;
