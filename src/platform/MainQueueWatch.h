// The watch for background deliveries that wait on the built-in main queue while nothing
// drains it: after a while the library logs one warning that says how to drain it.
#pragma once

#include <chrono>

namespace palvora::detail {

// How long a delivery waits undrained before the warning.
inline constexpr std::chrono::milliseconds kUndrainedDeliveryWarningAfter{5000};

// Changes that wait and allows the warning again (tests use a short wait).
void setUndrainedDeliveryWarningAfter(std::chrono::milliseconds after);

}  // namespace palvora::detail
