// The platform's own defaults, with one definition per platform (posix/PosixDefaults.cpp,
// win/WinDefaults.cpp): the shared registry (Platform.cpp) makes its services from these.
// defaultCacheDirectoryPath, defaultConfigDirectoryPath and md5Hex are public and defined the
// same way.
#pragma once

#include <memory>
#include <string>

#include "palvora/PalvoraPlatform.h"

namespace palvora::platform::detail {

// The HTTP transport used until the application installs one (libcurl; WinHTTP on Windows).
std::shared_ptr<HttpTransport> makeDefaultTransport();

// The executable's file name, the default application name ("palvora-app" when unknown).
std::string executableName();

}  // namespace palvora::platform::detail
