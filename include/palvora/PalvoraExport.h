// Symbol visibility of the public API. The library is compiled with -fvisibility=hidden and
// -fvisibility-inlines-hidden; every public header wraps its declarations in
// PALVORA_API_BEGIN ... PALVORA_API_END, so exactly what include/palvora declares is exported
// from libpalvora.so and everything else (palvora::detail, the platform defaults' classes)
// stays inside it. A new public header includes this one and wraps its declarations the same way.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define PALVORA_API_BEGIN _Pragma("GCC visibility push(default)")
#define PALVORA_API_END _Pragma("GCC visibility pop")
#else
#define PALVORA_API_BEGIN
#define PALVORA_API_END
#endif
