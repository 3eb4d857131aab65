// Scripted doubles of the social sign-in kits. Each records what the library asked of it and
// keeps the completions it was given, so a test fires the kit's answers itself (on the test
// thread or on one it starts) and checks what the receiver heard. One Journal, shared by the
// doubles and the receivers, keeps the order of kit actions and deliveries.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "palvora/PalvoraCallbackTarget.h"
#include "palvora/PalvoraSocialPlatform.h"
#include "palvora/PalvoraUser.h"

namespace palvora::testing {

// Entries in the order they happened, from any thread.
class Journal {
 public:
  void add(const std::string& entry);
  std::vector<std::string> entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// One outcome a receiver heard.
struct Delivery {
  std::shared_ptr<PalvoraUser> user;
  std::optional<PalvoraError> error;
  std::thread::id thread;
};

// A receiver that is also a view controller: it records deliveries ("deliver" in the
// journal) and the views presented on it.
class RecordingReceiver : public PalvoraCallbackTarget,
                          public palvora::platform::ViewController,
                          public std::enable_shared_from_this<RecordingReceiver> {
 public:
  explicit RecordingReceiver(std::shared_ptr<Journal> journal = nullptr);
  void callBackRegisterWithPalvoraUser(std::shared_ptr<PalvoraUser> user, Error error) override;
  void presentModalViewController(std::shared_ptr<palvora::platform::ViewController> view,
                                  bool animated) override;
  // The completion-callback form of the same receiver (it keeps the receiver alive).
  std::function<void(std::shared_ptr<PalvoraUser>, std::optional<PalvoraError>)> callback();

  std::vector<Delivery> deliveries() const;
  struct Presentation {
    std::shared_ptr<palvora::platform::ViewController> view;
    bool animated;
  };
  std::vector<Presentation> presentations() const;

 private:
  void record(std::shared_ptr<PalvoraUser> user, Error error);
  std::shared_ptr<Journal> journal_;
  mutable std::mutex mutex_;
  std::vector<Delivery> deliveries_;
  std::vector<Presentation> presentations_;
};

// A receiver that is only a receiver (no view controller).
class PlainReceiver : public PalvoraCallbackTarget {
 public:
  void callBackRegisterWithPalvoraUser(std::shared_ptr<PalvoraUser> user, Error error) override;
  std::vector<Delivery> deliveries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Delivery> deliveries_;
};

// A plain view (the OAuth component's sign-in view).
class ViewDouble : public palvora::platform::ViewController {
 public:
  void presentModalViewController(std::shared_ptr<palvora::platform::ViewController>,
                                  bool) override {}
};

// --- Facebook ------------------------------------------------------------------------------

class FacebookKitDouble : public palvora::platform::FacebookLoginKit {
 public:
  using State = palvora::platform::FacebookSessionState;
  struct Open {
    std::optional<std::vector<std::string>> permissions;
    bool allowLoginUI;
  };

  explicit FacebookKitDouble(std::shared_ptr<Journal> journal = std::make_shared<Journal>());

  void setDefaultAppId(const std::string& appId) override;
  void openActiveSession(const std::optional<std::vector<std::string>>& permissions,
                         bool allowLoginUI, SessionCompletion completion) override;
  bool activeSessionIsOpen() override;
  void closeActiveSessionAndClearTokenInformation() override;
  void startMeRequest(ProfileCompletion completion) override;

  // Calls the latest session completion with this state (an Open state opens the session).
  void fireState(State::Kind kind, const std::string& name);
  void fireSessionError(const PalvoraError& error);
  // Calls the latest profile completion.
  void fireProfile(const nlohmann::json& profile);
  void fireProfileError(const PalvoraError& error);
  void setSessionOpen(bool open);

  // True when the library asked the kit for anything at all.
  bool touched() const;
  std::vector<std::string> appIds() const;
  std::vector<Open> opens() const;
  int closes() const;
  int meRequests() const;
  const std::shared_ptr<Journal>& journal() const { return journal_; }

 private:
  std::shared_ptr<Journal> journal_;
  mutable std::mutex mutex_;
  bool touched_ = false;
  bool open_ = false;
  std::vector<std::string> appIds_;
  std::vector<Open> opens_;
  int closes_ = 0;
  int meRequests_ = 0;
  SessionCompletion session_;
  ProfileCompletion profile_;
};

// --- Twitter ---------------------------------------------------------------------------------

class ClassProbeDouble : public palvora::platform::ClassProbe {
 public:
  explicit ClassProbeDouble(std::set<std::string> classes) : classes_(std::move(classes)) {}
  bool classExists(const std::string& name) override { return classes_.count(name) > 0; }

 private:
  std::set<std::string> classes_;
};

class TwitterAccountDouble : public palvora::platform::TwitterAccount {
 public:
  explicit TwitterAccountDouble(std::string name) : name_(std::move(name)) {}
  std::string username() const override { return name_; }

 private:
  std::string name_;
};

class SignedRequestDouble : public palvora::platform::SignedTwitterRequest {
 public:
  SignedRequestDouble(std::string url, std::map<std::string, std::string> parameters,
                      std::string method);
  void setAccount(std::shared_ptr<palvora::platform::TwitterAccount> account) override;
  void perform(Handler handler) override;
  // Calls the handler with this body (nullopt: no body) and error.
  void fire(std::optional<std::string> body, std::optional<PalvoraError> error = std::nullopt);

  const std::string url;
  const std::map<std::string, std::string> parameters;
  const std::string method;
  std::shared_ptr<palvora::platform::TwitterAccount> account() const;
  bool performed() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<palvora::platform::TwitterAccount> account_;
  bool performed_ = false;
  Handler handler_;
};

class TwitterAccountsDouble : public palvora::platform::TwitterDeviceAccounts {
 public:
  static constexpr const char* kAccountType = "twitter-account-type";

  explicit TwitterAccountsDouble(std::vector<std::string> usernames = {});
  std::string twitterAccountType() override { return kAccountType; }
  void requestAccessToAccounts(const std::string& accountType,
                               AccessCompletion completion) override;
  std::vector<std::shared_ptr<palvora::platform::TwitterAccount>> accounts(
      const std::string& accountType) override;
  std::shared_ptr<palvora::platform::SignedTwitterRequest> makeRequest(
      const std::string& url, const std::map<std::string, std::string>& parameters,
      const std::string& method) override;

  // Calls the latest access completion.
  void fireAccess(bool granted, std::optional<PalvoraError> error = std::nullopt);
  std::vector<std::string> accessRequests() const;  // the account types asked for
  std::vector<std::shared_ptr<SignedRequestDouble>> requests() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<palvora::platform::TwitterAccount>> accounts_;
  std::vector<std::string> accessRequests_;
  AccessCompletion access_;
  std::vector<std::shared_ptr<SignedRequestDouble>> requests_;
};

class OAuthEngineDouble : public palvora::platform::TwitterOAuthEngine {
 public:
  void setConsumerKey(const std::string& key) override;
  void setConsumerSecret(const std::string& secret) override;
  std::string getUserInformationFor(const std::string& screenName) override;

  std::optional<std::string> consumerKey() const;
  std::optional<std::string> consumerSecret() const;
  std::vector<std::string> userInformationRequests() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> key_;
  std::optional<std::string> secret_;
  std::vector<std::string> lookups_;
};

class OAuthComponentDouble : public palvora::platform::TwitterOAuthComponent {
 public:
  // `giveView`: whether credentialsEntryViewController gives a view.
  explicit OAuthComponentDouble(bool giveView = true) : giveView_(giveView) {}
  std::shared_ptr<palvora::platform::TwitterOAuthEngine> makeEngine(
      std::weak_ptr<palvora::platform::TwitterOAuthDelegate> delegate) override;
  std::shared_ptr<palvora::platform::ViewController> credentialsEntryViewController(
      std::shared_ptr<palvora::platform::TwitterOAuthEngine> engine,
      std::weak_ptr<palvora::platform::TwitterOAuthDelegate> delegate) override;

  // The delegate of the latest engine (nullptr once it is gone).
  std::shared_ptr<palvora::platform::TwitterOAuthDelegate> delegate() const;
  // The engines made here, in order (nullptr for one that is gone).
  std::vector<std::shared_ptr<OAuthEngineDouble>> engines() const;
  // The views handed out, in order.
  std::vector<std::shared_ptr<palvora::platform::ViewController>> views() const;

 private:
  bool giveView_;
  mutable std::mutex mutex_;
  std::weak_ptr<palvora::platform::TwitterOAuthDelegate> delegate_;
  std::vector<std::weak_ptr<OAuthEngineDouble>> made_;
  std::vector<std::shared_ptr<palvora::platform::ViewController>> views_;
};

// Removes every installed social service (fixtures call it on both ends of a test).
void uninstallSocialKits();

}  // namespace palvora::testing
