/*
 * Replaces the Facebook and Twitter kits with doubles that tests drive by hand. A call from the
 * library is recorded and its completion stored, and nothing is answered until the test calls the
 * matching `fire` method. Those methods take the completion out under the lock and run it after
 * releasing it, because completions may call back into the same double. Receivers collect what is
 * finally delivered, and a shared `Journal` puts events from different doubles into one order.
 */
#include "support/SocialKitDoubles.h"

#include <utility>

namespace palvora::testing {

namespace platform = palvora::platform;

void Journal::add(const std::string& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(entry);
}

std::vector<std::string> Journal::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

// --- receivers -------------------------------------------------------------------------------

RecordingReceiver::RecordingReceiver(std::shared_ptr<Journal> journal)
    : journal_(std::move(journal)) {}

// The journal entry is made before `mutex_` is taken, so the two locks are never held together.
// The thread id is the caller's, which lets a test check where the delivery ran.
void RecordingReceiver::record(std::shared_ptr<PalvoraUser> user, Error error) {
  if (journal_) journal_->add("deliver");
  std::lock_guard<std::mutex> lock(mutex_);
  deliveries_.push_back({std::move(user), std::move(error), std::this_thread::get_id()});
}

void RecordingReceiver::callBackRegisterWithPalvoraUser(std::shared_ptr<PalvoraUser> user,
                                                        Error error) {
  record(std::move(user), std::move(error));
}

void RecordingReceiver::presentModalViewController(std::shared_ptr<platform::ViewController> view,
                                                   bool animated) {
  std::lock_guard<std::mutex> lock(mutex_);
  presentations_.push_back({std::move(view), animated});
}

std::function<void(std::shared_ptr<PalvoraUser>, std::optional<PalvoraError>)>
RecordingReceiver::callback() {
  // The lambda owns a reference to the receiver, so a late callback still finds it alive. The
  // receiver must itself be held by a shared_ptr, otherwise shared_from_this throws.
  return [self = shared_from_this()](std::shared_ptr<PalvoraUser> user,
                                     std::optional<PalvoraError> error) {
    self->record(std::move(user), std::move(error));
  };
}

std::vector<Delivery> RecordingReceiver::deliveries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deliveries_;
}

std::vector<RecordingReceiver::Presentation> RecordingReceiver::presentations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return presentations_;
}

void PlainReceiver::callBackRegisterWithPalvoraUser(std::shared_ptr<PalvoraUser> user,
                                                    Error error) {
  std::lock_guard<std::mutex> lock(mutex_);
  deliveries_.push_back({std::move(user), std::move(error), std::this_thread::get_id()});
}

std::vector<Delivery> PlainReceiver::deliveries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deliveries_;
}

// --- Facebook --------------------------------------------------------------------------------

FacebookKitDouble::FacebookKitDouble(std::shared_ptr<Journal> journal)
    : journal_(std::move(journal)) {}

void FacebookKitDouble::setDefaultAppId(const std::string& appId) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set by the calls the library makes, not by the `fire` methods, setters or getters for tests,
  // so `touched` tells whether the code under test reached for the kit at all.
  touched_ = true;
  appIds_.push_back(appId);
}

// Opening only records the arguments; `open_` stays as it was until `fireState` or
// `setSessionOpen` changes it. A second call replaces the stored completion.
void FacebookKitDouble::openActiveSession(
    const std::optional<std::vector<std::string>>& permissions, bool allowLoginUI,
    SessionCompletion completion) {
  std::lock_guard<std::mutex> lock(mutex_);
  touched_ = true;
  opens_.push_back({permissions, allowLoginUI});
  session_ = std::move(completion);
}

bool FacebookKitDouble::activeSessionIsOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  touched_ = true;
  return open_;
}

void FacebookKitDouble::closeActiveSessionAndClearTokenInformation() {
  // Noted under the journal's own lock, before this double's. With a journal shared with a
  // receiver, the entries show whether "close" came before "deliver". `journal_` must not be null
  // here.
  journal_->add("close");
  std::lock_guard<std::mutex> lock(mutex_);
  touched_ = true;
  open_ = false;
  ++closes_;
}

// Holds one pending request: a second start before the first is answered replaces its completion,
// while `meRequests_` counts both.
void FacebookKitDouble::startMeRequest(ProfileCompletion completion) {
  std::lock_guard<std::mutex> lock(mutex_);
  touched_ = true;
  ++meRequests_;
  profile_ = std::move(completion);
}

void FacebookKitDouble::fireState(State::Kind kind, const std::string& name) {
  SessionCompletion completion;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag changes before the completion runs, so a handler that asks `activeSessionIsOpen`
    // gets the new state. Kinds other than these three leave it alone.
    if (kind == State::Kind::Open) open_ = true;
    if (kind == State::Kind::Closed || kind == State::Kind::ClosedLoginFailed) open_ = false;
    // Copied, not moved: a session may report several states, such as open and later closed,
    // through the same completion.
    completion = session_;
  }
  if (completion) completion(std::make_shared<platform::FacebookSession>(), {kind, name}, {});
}

// Reports an error with a null session and the kind Other. `open_` is untouched and the completion
// remains stored, so further states can follow.
void FacebookKitDouble::fireSessionError(const PalvoraError& error) {
  SessionCompletion completion;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    completion = session_;
  }
  if (completion) completion(nullptr, {State::Kind::Other, "FBSessionStateCreated"}, error);
}

void FacebookKitDouble::fireProfile(const nlohmann::json& profile) {
  ProfileCompletion completion;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    completion = std::move(profile_);  // a request completes once
    // A moved-from std::function has an unspecified state, so it is cleared explicitly. A second
    // `fireProfile` then finds nothing to call and does nothing.
    profile_ = nullptr;
  }
  if (completion) completion(profile, std::nullopt);
}

// Uses up the pending request just as `fireProfile` does, so one request ends in either a profile
// or an error. The profile passed along is JSON null.
void FacebookKitDouble::fireProfileError(const PalvoraError& error) {
  ProfileCompletion completion;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    completion = std::move(profile_);
    profile_ = nullptr;
  }
  if (completion) completion(nlohmann::json(), error);
}

// Sets the state silently, without running the completion, for tests that begin with a session
// already open or closed.
void FacebookKitDouble::setSessionOpen(bool open) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = open;
}

bool FacebookKitDouble::touched() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return touched_;
}

std::vector<std::string> FacebookKitDouble::appIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return appIds_;
}

std::vector<FacebookKitDouble::Open> FacebookKitDouble::opens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opens_;
}

int FacebookKitDouble::closes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closes_;
}

int FacebookKitDouble::meRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return meRequests_;
}

// --- Twitter device accounts -----------------------------------------------------------------

SignedRequestDouble::SignedRequestDouble(std::string url_,
                                         std::map<std::string, std::string> parameters_,
                                         std::string method_)
    : url(std::move(url_)), parameters(std::move(parameters_)), method(std::move(method_)) {}

void SignedRequestDouble::setAccount(std::shared_ptr<platform::TwitterAccount> account) {
  std::lock_guard<std::mutex> lock(mutex_);
  account_ = std::move(account);
}

// Nothing is sent; the handler waits for `fire`. `performed_` stays true after the answer.
void SignedRequestDouble::perform(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  performed_ = true;
  handler_ = std::move(handler);
}

void SignedRequestDouble::fire(std::optional<std::string> body, std::optional<PalvoraError> error) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = std::move(handler_);  // a request completes once
    handler_ = nullptr;
  }
  // Covers both a request not yet performed and one already answered.
  if (!handler) return;
  std::optional<std::vector<std::uint8_t>> bytes;
  // An absent body stays absent, while an empty string becomes a present but empty byte vector, so
  // a handler can tell the two apart.
  if (body) bytes.emplace(body->begin(), body->end());
  handler(std::move(bytes), std::move(error));
}

std::shared_ptr<platform::TwitterAccount> SignedRequestDouble::account() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return account_;
}

bool SignedRequestDouble::performed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return performed_;
}

TwitterAccountsDouble::TwitterAccountsDouble(std::vector<std::string> usernames) {
  for (auto& name : usernames) accounts_.push_back(std::make_shared<TwitterAccountDouble>(name));
}

// Keeps only the latest completion, though every requested type is listed. Access remains
// undecided until `fireAccess`.
void TwitterAccountsDouble::requestAccessToAccounts(const std::string& accountType,
                                                    AccessCompletion completion) {
  std::lock_guard<std::mutex> lock(mutex_);
  accessRequests_.push_back(accountType);
  access_ = std::move(completion);
}

std::vector<std::shared_ptr<platform::TwitterAccount>> TwitterAccountsDouble::accounts(
    const std::string& accountType) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Accounts are visible only under the expected type; any other gets an empty list. Whether
  // access was granted plays no part here.
  if (accountType != kAccountType) return {};
  return accounts_;
}

std::shared_ptr<platform::SignedTwitterRequest> TwitterAccountsDouble::makeRequest(
    const std::string& url, const std::map<std::string, std::string>& parameters,
    const std::string& method) {
  auto request = std::make_shared<SignedRequestDouble>(url, parameters, method);
  std::lock_guard<std::mutex> lock(mutex_);
  // The list and the caller share one object, so a test can take the request from `requests`,
  // check its account and then `fire` it.
  requests_.push_back(request);
  return request;
}

// The grant is passed to the completion but not remembered. Without a pending request the call has
// no effect.
void TwitterAccountsDouble::fireAccess(bool granted, std::optional<PalvoraError> error) {
  AccessCompletion completion;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    completion = std::move(access_);  // one answer per request, as a real store gives
    access_ = nullptr;
  }
  if (completion) completion(granted, std::move(error));
}

std::vector<std::string> TwitterAccountsDouble::accessRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accessRequests_;
}

std::vector<std::shared_ptr<SignedRequestDouble>> TwitterAccountsDouble::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// --- Twitter OAuth -----------------------------------------------------------------------------

void OAuthEngineDouble::setConsumerKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  key_ = key;
}

void OAuthEngineDouble::setConsumerSecret(const std::string& secret) {
  std::lock_guard<std::mutex> lock(mutex_);
  secret_ = secret;
}

std::string OAuthEngineDouble::getUserInformationFor(const std::string& screenName) {
  std::lock_guard<std::mutex> lock(mutex_);
  lookups_.push_back(screenName);
  // The id comes from the count after the push, under the same lock, so one engine hands out
  // "request-1", then "request-2". Each engine counts for itself, so ids repeat between engines.
  return "request-" + std::to_string(lookups_.size());
}

std::optional<std::string> OAuthEngineDouble::consumerKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return key_;
}

std::optional<std::string> OAuthEngineDouble::consumerSecret() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return secret_;
}

std::vector<std::string> OAuthEngineDouble::userInformationRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lookups_;
}

std::shared_ptr<platform::TwitterOAuthEngine> OAuthComponentDouble::makeEngine(
    std::weak_ptr<platform::TwitterOAuthDelegate> delegate) {
  auto engine = std::make_shared<OAuthEngineDouble>();
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
  // `made_` does not keep the engine alive; the returned pointer is the owning one. This lets a
  // test observe when the library lets go of it.
  made_.push_back(engine);
  return engine;
}

std::shared_ptr<platform::ViewController> OAuthComponentDouble::credentialsEntryViewController(
    std::shared_ptr<platform::TwitterOAuthEngine> /*engine*/,
    std::weak_ptr<platform::TwitterOAuthDelegate> /*delegate*/) {
  // With `giveView_` false the caller gets null, and that null is recorded too, so `views` has one
  // entry per call.
  std::shared_ptr<platform::ViewController> view =
      giveView_ ? std::make_shared<ViewDouble>() : nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  views_.push_back(view);
  return view;
}

// Gives null once the delegate has been destroyed, since only a weak reference is kept.
std::shared_ptr<platform::TwitterOAuthDelegate> OAuthComponentDouble::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

std::vector<std::shared_ptr<OAuthEngineDouble>> OAuthComponentDouble::engines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<OAuthEngineDouble>> out;
  // A released engine shows up as null and keeps its position, so index 0 is still the first
  // engine made.
  for (const auto& engine : made_) out.push_back(engine.lock());
  return out;
}

std::vector<std::shared_ptr<platform::ViewController>> OAuthComponentDouble::views() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return views_;
}

// Clears all four process-wide hooks, so that doubles installed by one test do not carry over into
// the next.
void uninstallSocialKits() {
  platform::setFacebookKit(nullptr);
  platform::setTwitterDeviceAccounts(nullptr);
  platform::setTwitterOAuthComponent(nullptr);
  platform::setClassProbe(nullptr);
}

}  // namespace palvora::testing
