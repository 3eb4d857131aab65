// How an application plugs its own Facebook login kit into the SDK.
//
// The SDK talks to Facebook only through palvora::platform::FacebookLoginKit. An application
// writes a small adapter over the Facebook library of its platform, installs it once with
// palvora::platform::setFacebookKit, and then signs in with PalvoraFacebookUtils. This
// program's adapter stands in for that library: it "signs in" a fixed person on a thread of
// its own, the way a real kit calls back from its own threads.
//
// Run it through the emulator, which provides the service and the API key:
//
//   palvora-emulator exec -- custom_facebook_kit
#include <palvora/palvora.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

using palvora::platform::FacebookLoginKit;
using palvora::platform::FacebookSessionState;

// The adapter. In an application each method calls the platform's Facebook library; the
// comments say which call. Completions may run on any thread.
class DemoFacebookKit : public FacebookLoginKit {
 public:
  ~DemoFacebookKit() override {
    if (worker_.joinable()) worker_.join();
  }

  // The library's "default application id" setting.
  void setDefaultAppId(const std::string& appId) override {
    std::cout << "   kit: application id set\n";
    appId_ = appId;
  }

  // The library's "open the active session with read permissions" call; each state change of
  // the session goes to `completion` (the library's errors become PalvoraError values).
  void openActiveSession(const std::optional<std::vector<std::string>>& permissions,
                         bool allowLoginUI, SessionCompletion completion) override {
    std::cout << "   kit: opening a session (" << (permissions ? permissions->size() : 0)
              << " permissions, login interface " << (allowLoginUI ? "allowed" : "off") << ")\n";
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread([this, completion] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
      }
      completion(std::make_shared<palvora::platform::FacebookSession>(),
                 {FacebookSessionState::Kind::Open, "FBSessionStateOpen"}, std::nullopt);
    });
  }

  bool activeSessionIsOpen() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }

  // The library's "close the session and clear the cached token" call.
  void closeActiveSessionAndClearTokenInformation() override {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    std::cout << "   kit: session closed, token information cleared\n";
  }

  // The library's Graph request for "me"; the reply object goes to `completion`.
  void startMeRequest(ProfileCompletion completion) override {
    completion({{"id", "4242"},
                {"email", "dana@example.test"},
                {"username", "dana.demo"},
                {"first_name", "Dana"},
                {"last_name", "Demo"}},
               std::nullopt);
  }

 private:
  std::mutex mutex_;
  bool open_ = false;
  std::string appId_;
  std::thread worker_;
};

// Waits for the one outcome of a sign-in, which arrives on the kit's thread.
struct Outcome {
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false;
  std::shared_ptr<PalvoraUser> user;
  std::optional<PalvoraError> error;

  PalvoraFacebookUtils::Callback callback() {
    return [this](std::shared_ptr<PalvoraUser> u, std::optional<PalvoraError> e) {
      std::lock_guard<std::mutex> lock(mutex);
      user = std::move(u);
      error = std::move(e);
      arrived = true;
      changed.notify_all();
    };
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return arrived; });
  }
};

}  // namespace

int main() {
  const char* apiKey = std::getenv("PALVORA_API_KEY");
  if (!apiKey || !*apiKey) {
    std::cerr << "custom_facebook_kit: PALVORA_API_KEY is not set. Run it through the emulator:\n"
                 "  palvora-emulator exec -- custom_facebook_kit\n";
    return 2;
  }
  palvora::platform::setApplicationName("palvora-custom-facebook-kit");
  PalvoraClient::initWithApiKey(apiKey);

  std::cout << "== Without a kit the sign-in reports it\n";
  PalvoraFacebookUtils::setFacebookAppId("demo-facebook-app");
  Outcome none;
  PalvoraFacebookUtils::logInWithBlock(none.callback());
  none.wait();
  std::cout << "   " << (none.error ? none.error->message() : "no error?") << "\n";

  std::cout << "== Install the application's kit and sign in\n";
  auto kit = std::make_shared<DemoFacebookKit>();
  palvora::platform::setFacebookKit(kit);
  // The stored application id goes to the kit when the login starts.
  Outcome signedIn;
  PalvoraFacebookUtils::logInWithPermissions(std::vector<std::string>{"email"},
                                             signedIn.callback());
  signedIn.wait();
  if (!signedIn.user) {
    std::cout << "   FAILED: " << (signedIn.error ? signedIn.error->message() : "no user") << "\n";
    return 1;
  }
  std::cout << "   signed in: nickname " << signedIn.user->nickname().value_or("(none)")
            << ", new account " << (signedIn.user->isNewUser() ? "yes" : "no") << "\n";

  std::cout << "== Sign out (also closes the kit's session)\n";
  PalvoraFacebookUtils::logOut();
  std::cout << "   current user: " << (PalvoraUser::getCurrentUser() ? "still there" : "none")
            << "\n";
  palvora::platform::setFacebookKit(nullptr);
  return 0;
}
