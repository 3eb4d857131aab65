// Internal knobs of the libcurl transport (not part of the public platform seam).
#pragma once

#include <chrono>

namespace palvora::platform {

// The inactivity limit of the libcurl transport: a request during which no byte moves for this
// long fails as a transport failure. The default is 60 s; tests shorten it so a stalled server
// is noticed quickly. Whole seconds, at least one; applies to requests started afterwards.
void setCurlInactivityLimit(std::chrono::seconds limit);
std::chrono::seconds curlInactivityLimit();

}  // namespace palvora::platform
