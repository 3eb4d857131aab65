// What tests reset of the default engine's state.
#pragma once

namespace palvora::detail {

// The default engine back to the build-time address, as if none had been set (tests start
// from there).
void forgetServiceAddress();

}  // namespace palvora::detail
