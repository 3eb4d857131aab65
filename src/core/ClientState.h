// What the request stages read of the client's process-wide state.
#pragma once

#include <optional>
#include <string>

namespace palvora::detail {

// The scheme, host and port every composed URL starts with: the one set at run time, else the
// build-time one. nullopt when the address set at run time is malformed.
std::optional<std::string> serviceBaseUrlInForce();
// The address as it was set (for the INVALID_URL message).
std::string rawServiceBaseUrl();
// Back to the build-time address, as if none had been set (tests start from there).
void forgetServiceAddress();

}  // namespace palvora::detail
