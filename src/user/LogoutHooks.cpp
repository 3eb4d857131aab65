#include "user/LogoutHooks.h"

#include <memory>

#include "palvora/common/ThreadSafety.h"

namespace palvora::detail {

namespace {

struct HookSlot {
  Mutex mutex;
  std::shared_ptr<const LogoutHook> hook GUARDED_BY(mutex);
};

HookSlot& slot() {
  static HookSlot* s = new HookSlot();  // never destroyed: usable while the process exits
  return *s;
}

}  // namespace

void setLogoutHook(LogoutHook hook) {
  MutexLock lock(slot().mutex);
  slot().hook = hook ? std::make_shared<const LogoutHook>(std::move(hook)) : nullptr;
}

void runLogoutHook() {
  std::shared_ptr<const LogoutHook> hook;
  {
    MutexLock lock(slot().mutex);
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
