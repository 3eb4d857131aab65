// Twitter sign-in: the profile comes from a device account (signed request) or from the
// OAuth component, and the screen name and the name parts go to the service's social
// sign-in. Every step after the login operation runs on the thread the platform called back on.
#include "palvora/PalvoraTwitterUtils.h"

#include <utility>
#include <vector>

#include "core/BuildSettings.h"
#include "core/Json.h"
#include "core/Operations.h"
#include "core/UrlEscape.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraURLConstants.h"
#include "palvora/common/ThreadSafety.h"
#include "user/SocialSignIn.h"

namespace {

namespace platform = palvora::platform;
using Text = PalvoraTwitterUtils::Text;

// The class whose presence says the system has Twitter built in.
constexpr const char* kBuiltInTwitterClass = "TWTweetComposeViewController";
// Twitter's user profile: base URL + prefix + screen name + suffix.
constexpr const char* kProfilePathPrefix = "/1/users/show/";
constexpr const char* kProfilePathSuffix = ".json";
// Members of a Twitter profile object.
constexpr const char* kProfileScreenName = "screen_name";
// The profile object as an error names it when none could be read.
constexpr const char* kProfileObject = "profile";
constexpr const char* kProfileName = "name";
// Where the OAuth sign-in is kept between runs (the authorisation data in the credential store,
// the screen name in the preferences).
constexpr const char* kAuthDataItem = palvora::detail::kTwitterAuthDataItem;
constexpr const char* kScreenNameKey = "twitterUserName";

constexpr const char* kLogNoAccount = "No Twitter Account integrated with this device.";
constexpr const char* kLogCanceled = "Authentication Canceled.";
constexpr const char* kLogFailed = "Authentication Failed!";

struct ConsumerCredentials {
  Text key;
  Text secret;
};

struct CredentialSlot {
  palvora::detail::Mutex mutex;
  ConsumerCredentials credentials GUARDED_BY(mutex);
};

CredentialSlot& credentialSlot() {
  static CredentialSlot* slot = new CredentialSlot();  // never destroyed: usable while exiting
  return *slot;
}

ConsumerCredentials consumerCredentials() {
  palvora::detail::MutexLock lock(credentialSlot().mutex);
  return credentialSlot().credentials;
}

bool haveConsumerCredentials() {
  ConsumerCredentials c = consumerCredentials();
  return c.key && c.secret;
}

Text nonEmpty(const Text& text) { return text && !text->empty() ? text : std::nullopt; }

// A profile member as text: texts stay, numbers become digits, anything else is absent.
Text profileText(const nlohmann::json& profile, const char* key) {
  const nlohmann::json* value = palvora::detail::member(profile, key);
  if (!value || !(value->is_string() || value->is_number())) return std::nullopt;
  return palvora::detail::textOf(value);
}

std::string profileUrl(const std::string& username) {
  return std::string(PALVORA_TWITTER_API_BASE_URL) + kProfilePathPrefix +
         // One path segment: a name can never reach another path or the query.
         palvora::detail::escaped(username, palvora::detail::KeptCharacters::ParameterValue) +
         kProfilePathSuffix;
}

// Pieces of `text` between single blanks, empty pieces included ("" gives one empty piece).
std::vector<std::string> splitAtBlanks(const std::string& text) {
  std::vector<std::string> pieces(1);
  for (char c : text) {
    if (c == ' ') {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  return pieces;
}

std::string describe(const PalvoraError& error) {
  return error.domain() + " (" + std::to_string(error.code()) + "): " + error.message();
}

}  // namespace

namespace palvora::detail {

struct TwitterFlowAccess {
  static std::shared_ptr<PalvoraTwitterUtils> make(Call call) {
    std::shared_ptr<PalvoraTwitterUtils> flow(new PalvoraTwitterUtils());
    flow->call_ = std::make_shared<const Call>(std::move(call));
    return flow;
  }
  static Call callOf(const PalvoraTwitterUtils& flow) {
    return flow.call_ ? *flow.call_ : Call::ofDefault();
  }
};

std::shared_ptr<PalvoraTwitterUtils> twitterFlowFor(Call call) {
  return TwitterFlowAccess::make(std::move(call));
}

}  // namespace palvora::detail

std::shared_ptr<PalvoraTwitterUtils> PalvoraTwitterUtils::initWithTwitterConsumerKey(
    const Text& consumerKey, const Text& consumerSecret) {
  {
    palvora::detail::MutexLock lock(credentialSlot().mutex);
    credentialSlot().credentials = {nonEmpty(consumerKey), nonEmpty(consumerSecret)};
  }
  return std::shared_ptr<PalvoraTwitterUtils>(new PalvoraTwitterUtils());
}

void PalvoraTwitterUtils::logOut() { PalvoraUser::logout(); }

void PalvoraTwitterUtils::logInInBackgroundWithViewController(
    std::shared_ptr<ViewController> viewController, Callback callback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
  }
  start(std::move(viewController));
}

void PalvoraTwitterUtils::logInInBackgroundWithTarget(std::shared_ptr<PalvoraCallbackTarget> target,
                                                      const std::string& /*selector*/) {
  std::shared_ptr<ViewController> presenter = std::dynamic_pointer_cast<ViewController>(target);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = std::move(target);
  }
  start(std::move(presenter));
}

void PalvoraTwitterUtils::start(std::shared_ptr<ViewController> viewController) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++login_;
    heard_ = false;
  }
  std::shared_ptr<platform::ClassProbe> probe = platform::classProbe();
  if (probe && probe->classExists(kBuiltInTwitterClass)) {
    loginWithIOSSDK();
  } else if (haveConsumerCredentials()) {
    loginWithOAuth(std::move(viewController));
  } else {
    callBackWithUser(nullptr, PalvoraError::createTWITTER_CONSUMER_EMPTYError());
  }
}

void PalvoraTwitterUtils::loginWithIOSSDK() {
  std::shared_ptr<platform::TwitterDeviceAccounts> accounts = platform::twitterDeviceAccounts();
  if (!accounts) {
    callBackWithUser(nullptr, PalvoraError::createNULLErrorWithString("Twitter account store"));
    return;
  }
  std::string accountType = accounts->twitterAccountType();
  auto self = shared_from_this();
  const std::uint64_t login = currentLogin();
  // The store is held weakly: a store keeping its completion must not keep itself alive.
  std::weak_ptr<platform::TwitterDeviceAccounts> store = accounts;
  accounts->requestAccessToAccounts(accountType, [self, store, accountType, login](
                                                     bool granted,
                                                     std::optional<PalvoraError> error) {
    if (!self->stillRunning(login)) return;
    // "No account" is judged before the granted flag.
    if (error && error->code() == platform::TwitterDeviceAccounts::kAccountNotFoundCode) {
      platform::log(platform::LogLevel::Info, kLogNoAccount);
      self->callBackWithUser(nullptr, PalvoraError::createNO_TWITTER_ACCOUNTError());
      return;
    }
    if (!granted) {
      platform::log(platform::LogLevel::Info, kLogCanceled);
      self->callBackWithUser(nullptr, PalvoraError::createUSER_CANCEL_AUTHENTICATIONError());
      return;
    }
    std::shared_ptr<platform::TwitterDeviceAccounts> accounts = store.lock();
    if (!accounts) {
      self->callBackWithUser(nullptr,
                             PalvoraError::createNULLErrorWithString("Twitter account store"));
      return;
    }
    std::vector<std::shared_ptr<platform::TwitterAccount>> list = accounts->accounts(accountType);
    if (list.empty() || !list.front()) {
      // Access granted, but the device holds no Twitter account.
      platform::log(platform::LogLevel::Info, kLogNoAccount);
      self->callBackWithUser(nullptr, PalvoraError::createNO_TWITTER_ACCOUNTError());
      return;
    }
    std::shared_ptr<platform::TwitterAccount> account = list.front();
    std::shared_ptr<platform::SignedTwitterRequest> request =
        accounts->makeRequest(profileUrl(account->username()), {}, UC_HTTP_GET);
    if (!request) {
      self->callBackWithUser(nullptr, PalvoraError::createNULLErrorWithString("Twitter request"));
      return;
    }
    request->setAccount(account);
    request->perform([self, login](std::optional<std::vector<std::uint8_t>> body,
                                   std::optional<PalvoraError> requestError) {
      if (!self->stillRunning(login)) return;
      // A failed request, or one without a body, is a connection failure; a body that is not
      // a profile object (an error page, a list) cannot be read.
      if (requestError || !body) {
        if (requestError)
          platform::log(platform::LogLevel::Warning,
                        "Twitter profile request failed: " + describe(*requestError));
        self->callBackWithUser(nullptr, PalvoraError::createIOError());
        return;
      }
      std::optional<nlohmann::json> profile = palvora::detail::parseJson(body);
      if (!profile || !profile->is_object()) {
        self->callBackWithUser(nullptr,
                               PalvoraError::createJSON_GETErrorWithString(kProfileObject));
        return;
      }
      self->palvoraUserFromDictionary(*profile);
    });
  });
}

void PalvoraTwitterUtils::loginWithOAuth(std::shared_ptr<ViewController> viewController) {
  ConsumerCredentials consumer = consumerCredentials();
  if (!consumer.key || !consumer.secret) {
    callBackWithUser(nullptr, PalvoraError::createTWITTER_CONSUMER_EMPTYError());
    return;
  }
  std::shared_ptr<platform::TwitterOAuthComponent> component = platform::twitterOAuthComponent();
  if (!component) {
    callBackWithUser(nullptr, PalvoraError::createNULLErrorWithString("Twitter OAuth component"));
    return;
  }
  std::shared_ptr<platform::TwitterOAuthEngine> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(engine_);
  }
  previous.reset();  // the earlier engine goes before the new one is made

  std::shared_ptr<platform::TwitterOAuthEngine> made = component->makeEngine(weak_from_this());
  if (!made) {
    callBackWithUser(nullptr, PalvoraError::createNULLErrorWithString("Twitter OAuth engine"));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_ = made;
  }
  made->setConsumerKey(*consumer.key);
  made->setConsumerSecret(*consumer.secret);

  std::shared_ptr<ViewController> view =
      component->credentialsEntryViewController(made, weak_from_this());
  if (!view) return;  // nothing to enter: the engine goes on by itself
  if (!viewController) {
    callBackWithUser(nullptr, PalvoraError::createNULLErrorWithString("viewController"));
    return;
  }
  viewController->presentModalViewController(view, true);
}

void PalvoraTwitterUtils::palvoraUserFromDictionary(const nlohmann::json& dictionary) {
  Text screenName = profileText(dictionary, kProfileScreenName);
  std::string name;
  std::string surname;
  const nlohmann::json* displayName = palvora::detail::member(dictionary, kProfileName);
  if (displayName && displayName->is_string()) {
    std::vector<std::string> pieces = splitAtBlanks(displayName->get<std::string>());
    name = pieces[0];
    if (pieces.size() >= 2) surname = pieces[1];
  }
  loginRequestWithName(name, screenName, screenName, surname);
}

void PalvoraTwitterUtils::loginRequestWithName(const Text& name, const Text& twitterUserName,
                                               const Text& nickname, const Text& surname) {
  std::shared_ptr<PalvoraUser> user = PalvoraUser::init();
  user->setName(name);
  user->setTwitterUserName(twitterUserName);
  user->setNickname(nickname);
  user->setSurname(surname);
  std::optional<PalvoraError> error;
  std::shared_ptr<PalvoraUser> signedIn = palvora::detail::Operations::loginBySocial(
      palvora::detail::TwitterFlowAccess::callOf(*this), std::nullopt, user->twitterUserName(),
      user->nickname(), std::nullopt, std::nullopt, user->name(), user->surname(), &error);
  callBackWithUser(std::move(signedIn), std::move(error));
}

void PalvoraTwitterUtils::callBackWithUser(std::shared_ptr<PalvoraUser> user,
                                           std::optional<PalvoraError> error) {
  std::shared_ptr<PalvoraCallbackTarget> target;
  Callback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (heard_) return;  // this login has delivered its outcome already
    heard_ = true;
    target = target_;
    callback = callback_;
  }
  if (target) {
    target->callBackRegisterWithPalvoraUser(std::move(user), std::move(error));
  } else if (callback) {
    callback(std::move(user), std::move(error));
  }
}

std::uint64_t PalvoraTwitterUtils::currentLogin() {
  std::lock_guard<std::mutex> lock(mutex_);
  return login_;
}

bool PalvoraTwitterUtils::stillRunning(std::uint64_t login) {
  std::lock_guard<std::mutex> lock(mutex_);
  return login == login_ && !heard_;
}

std::shared_ptr<palvora::platform::TwitterOAuthEngine> PalvoraTwitterUtils::engine() {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_;
}

void PalvoraTwitterUtils::oauthAuthorizedWithScreenName(const std::string& screenName) {
  if (!stillRunning(currentLogin())) return;
  if (auto current = engine()) current->getUserInformationFor(screenName);
}

void PalvoraTwitterUtils::oauthAuthorizationFailed() {
  platform::log(platform::LogLevel::Info, kLogFailed);
  callBackWithUser(nullptr, PalvoraError::createIOError());
}

void PalvoraTwitterUtils::oauthAuthorizationCanceled() {
  platform::log(platform::LogLevel::Info, kLogCanceled);
  callBackWithUser(nullptr, PalvoraError::createUSER_CANCEL_AUTHENTICATIONError());
}

void PalvoraTwitterUtils::requestSucceeded(const std::string& identifier) {
  platform::log(platform::LogLevel::Debug, "Request " + identifier + " succeeded");
}

void PalvoraTwitterUtils::requestFailed(const std::string& identifier, const PalvoraError& error) {
  platform::log(platform::LogLevel::Warning,
                "Request " + identifier + " failed with error: " + describe(error));
  callBackWithUser(nullptr, PalvoraError::createIOError());
}

void PalvoraTwitterUtils::userInfoReceived(const std::optional<nlohmann::json>& profiles,
                                           const std::string& /*identifier*/) {
  if (!stillRunning(currentLogin())) return;  // this login has ended: no second sign-in
  if (!profiles || !profiles->is_array() || profiles->empty()) {
    callBackWithUser(nullptr, PalvoraError::createJSON_GETErrorWithString(kProfileObject));
    return;
  }
  palvoraUserFromDictionary(profiles->front());
}

void PalvoraTwitterUtils::storeAuthData(const std::string& authData,
                                        const std::string& screenName) {
  // The authorisation data is a secret: it goes to the secure store only, and is never logged.
  const palvora::detail::Call call = palvora::detail::TwitterFlowAccess::callOf(*this);
  call.engine->credentials()->put(kAuthDataItem, authData);
  std::shared_ptr<platform::PreferencesStore> preferences = call.engine->preferences();
  preferences->set(kScreenNameKey, screenName);
  preferences->flush();
}

std::optional<std::string> PalvoraTwitterUtils::cachedAuthData(const std::string& /*screenName*/) {
  const palvora::detail::Call call = palvora::detail::TwitterFlowAccess::callOf(*this);
  std::optional<std::string> authData = call.engine->credentials()->read(kAuthDataItem);
  if (!authData) return std::nullopt;
  // A kept sign-in starts the profile fetch for the kept screen name at once.
  std::optional<nlohmann::json> kept = call.engine->preferences()->get(kScreenNameKey);
  if (kept && kept->is_string()) {
    if (auto current = engine()) current->getUserInformationFor(kept->get<std::string>());
  }
  return authData;
}
