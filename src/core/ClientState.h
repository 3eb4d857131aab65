// What the request stages read of the client's process-wide state.
#pragma once

#include <optional>
#include <string>

namespace palvora::detail {

// Appends the scheme, host and port every composed URL starts with: the one set at run time,
// else the build-time one. False (and nothing appended) when the address set at run time is
// malformed.
bool appendServiceBaseUrl(std::string& url);
// The address as it was set (for the INVALID_URL message).
std::string rawServiceBaseUrl();
// Back to the build-time address, as if none had been set (tests start from there).
void forgetServiceAddress();

}  // namespace palvora::detail
