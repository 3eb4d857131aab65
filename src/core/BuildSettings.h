// Build settings passed in by CMake; every endpoint constant is formed from them at compile time.
#pragma once

#ifndef PALVORA_SERVICE_BASE_URL
#error "PALVORA_SERVICE_BASE_URL must be set by the build"
#endif
#ifndef PALVORA_DOMAIN
#error "PALVORA_DOMAIN must be set by the build"
#endif
#ifndef PALVORA_PLACEHOLDER_EMAIL
#error "PALVORA_PLACEHOLDER_EMAIL must be set by the build"
#endif
#ifndef PALVORA_TWITTER_API_BASE_URL
#error "PALVORA_TWITTER_API_BASE_URL must be set by the build"
#endif
