// The seam through which sign-in flows that keep state of their own (a social login kit's
// session) join logout. logout runs the hook last, after every stored item is cleared.
#pragma once

#include <functional>

namespace palvora::detail {

using LogoutHook = std::function<void()>;

// Installs the step logout runs last; an empty function removes it.
void setLogoutHook(LogoutHook hook);
// Runs the installed step, if any. Never throws.
void runLogoutHook();

}  // namespace palvora::detail
