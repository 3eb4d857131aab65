#include "user/LogoutHooks.h"

#include <memory>
#include <mutex>

namespace palvora::detail {

namespace {

struct HookSlot {
  std::mutex mutex;
  std::shared_ptr<const LogoutHook> hook;
};

HookSlot& slot() {
  static HookSlot* s = new HookSlot();  // never destroyed: usable while the process exits
  return *s;
}

}  // namespace

void setLogoutHook(LogoutHook hook) {
  std::lock_guard<std::mutex> lock(slot().mutex);
  slot().hook = hook ? std::make_shared<const LogoutHook>(std::move(hook)) : nullptr;
}

void runLogoutHook() {
  std::shared_ptr<const LogoutHook> hook;
  {
    std::lock_guard<std::mutex> lock(slot().mutex);
    hook = slot().hook;
  }
  if (!hook) return;
  try {
    (*hook)();
  } catch (...) {
    // A failing kit must not turn logout into a throwing call; the stores are already clear.
  }
}

}  // namespace palvora::detail
