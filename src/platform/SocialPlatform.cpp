// The installed social sign-in services. Nothing is installed by default: the library has no
// built-in path to the vendors, and each flow reports a missing service as an error.
#include "palvora/common/ThreadSafety.h"
#include "palvora/PalvoraSocialPlatform.h"

namespace palvora::platform {

namespace {

struct SocialRegistry {
  palvora::detail::Mutex mutex;
  std::shared_ptr<FacebookLoginKit> facebookKit GUARDED_BY(mutex);
  std::shared_ptr<TwitterDeviceAccounts> twitterDeviceAccounts GUARDED_BY(mutex);
  std::shared_ptr<TwitterOAuthComponent> twitterOAuthComponent GUARDED_BY(mutex);
  std::shared_ptr<ClassProbe> classProbe GUARDED_BY(mutex);
};

SocialRegistry& registry() {
  static SocialRegistry* r = new SocialRegistry();  // never destroyed: usable while exiting
  return *r;
}

template <typename T>
std::shared_ptr<T> get(std::shared_ptr<T> SocialRegistry::*slot) {
  palvora::detail::MutexLock lock(registry().mutex);
  return registry().*slot;
}

template <typename T>
void install(std::shared_ptr<T> SocialRegistry::*slot, std::shared_ptr<T> value) {
  std::shared_ptr<T> previous;
  {
    palvora::detail::MutexLock lock(registry().mutex);
    previous = std::move(registry().*slot);
    registry().*slot = std::move(value);
  }
  // `previous` goes here, outside the lock: its destructor may call back into the registry.
}

}  // namespace

std::shared_ptr<FacebookLoginKit> facebookKit() { return get(&SocialRegistry::facebookKit); }
void setFacebookKit(std::shared_ptr<FacebookLoginKit> kit) {
  install(&SocialRegistry::facebookKit, std::move(kit));
}

std::shared_ptr<TwitterDeviceAccounts> twitterDeviceAccounts() {
  return get(&SocialRegistry::twitterDeviceAccounts);
}
void setTwitterDeviceAccounts(std::shared_ptr<TwitterDeviceAccounts> accounts) {
  install(&SocialRegistry::twitterDeviceAccounts, std::move(accounts));
}

std::shared_ptr<TwitterOAuthComponent> twitterOAuthComponent() {
  return get(&SocialRegistry::twitterOAuthComponent);
}
void setTwitterOAuthComponent(std::shared_ptr<TwitterOAuthComponent> component) {
  install(&SocialRegistry::twitterOAuthComponent, std::move(component));
}

std::shared_ptr<ClassProbe> classProbe() { return get(&SocialRegistry::classProbe); }
void setClassProbe(std::shared_ptr<ClassProbe> probe) {
  install(&SocialRegistry::classProbe, std::move(probe));
}

}  // namespace palvora::platform
