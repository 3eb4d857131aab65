/// @file
/// palvora::Client: the idiomatic API. A client is built from its own configuration (API key,
/// service address, options, cache, credential store, executor) and owns the engine its
/// requests run on, so two clients in one process talk to their own services with their own
/// keys and caches. Every operation returns a Result; every one has an asynchronous form
/// returning a Future. Signing in gives a Session, whose operations carry that user's token.
///
/// The operations are those of the classic classes (PalvoraContent, PalvoraService, PalvoraUser,
/// PalvoraMedia, PalvoraPushService, PalvoraPush), run by the same code with this client's
/// engine: the same requests go out and the same replies are read. The classic static API is the
/// default client (Client::defaultClient()).
///
/// Threads: a client is a small handle; copies share one engine. Every operation may run on any
/// thread at the same time as any other. Deliveries (Future::then, co_await) run on the client's
/// executor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "palvora/Future.h"
#include "palvora/PalvoraCache.h"
#include "palvora/PalvoraClientOptions.h"
#include "palvora/PalvoraDeviceDetail.h"
#include "palvora/PalvoraError.h"
#include "palvora/PalvoraExport.h"
#include "palvora/PalvoraGeoLocation.h"
#include "palvora/PalvoraMedia.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraPushInfo.h"
#include "palvora/PalvoraSocialPlatform.h"
#include "palvora/Query.h"
#include "palvora/Result.h"
#include "palvora/Stored.h"

namespace palvora::detail {
class Engine;
struct SessionCredential;
}  // namespace palvora::detail

PALVORA_API_BEGIN

namespace palvora {

class Session;

/// Everything a client is built from. Empty members take the defaults named.
///
/// \code
/// palvora::ClientConfig config;
/// config.apiKey = "my-key";
/// config.serviceAddress = "http://127.0.0.1:8765";
/// config.cacheDirectory = palvora::platform::makeFileCacheDirectory("/tmp/my-app-cache");
/// palvora::Client client(config);
/// \endcode
struct ClientConfig {
  /// The application's API key.
  std::string apiKey;
  /// Scheme, host and port of the service, no path; empty: the build-time address. A malformed
  /// address makes every request fail with INVALID_URL.
  std::string serviceAddress;
  /// Connect timeout, inactivity limit, deadline, reply size cap and retries of reads.
  PalvoraClientOptions options;
  /// The cache policy of searches (a CacheType value).
  std::int32_t cachePolicy = CacheTypeDefault;
  /// Where search replies are cached; null: the platform's installed cache directory.
  std::shared_ptr<platform::CacheDirectory> cacheDirectory;
  /// Where a sign-in keeps the signed-in user's token; null: the platform's installed store.
  std::shared_ptr<platform::SecureCredentialStore> credentials;
  /// Where the signed-in user's record is kept; null: the platform's installed store.
  std::shared_ptr<platform::PreferencesStore> preferences;
  /// The HTTP transport; null: the platform's installed transport.
  std::shared_ptr<platform::HttpTransport> transport;
  /// Where deliveries run; empty: the platform's main executor (PalvoraMainQueue by default).
  Executor executor;

  /// A configuration from the environment `palvora-emulator exec` sets: the key from
  /// PALVORA_API_KEY and the address from PALVORA_EMULATOR_URL, honoured only when it names a
  /// loopback host (127.0.0.0/8, ::1, localhost), so a stray variable never sends a key elsewhere.
  static ClientConfig fromEnvironment();
};

/// A user account as the service describes it.
///
/// \code
/// for (const palvora::User& u : client.searchUsers(palvora::Query("users")).value())
///   std::cout << u.email.value_or("?") << "\n";
/// \endcode
struct User {
  /// The e-mail address.
  std::optional<std::string> email;
  /// The nickname.
  std::optional<std::string> nickname;
  /// The given name.
  std::optional<std::string> name;
  /// The family name.
  std::optional<std::string> surname;
  /// The Facebook id of an account signed in with Facebook.
  std::optional<std::string> facebookId;
  /// The Twitter screen name of an account signed in with Twitter.
  std::optional<std::string> twitterUserName;
  /// True when the registration or sign-in created the account.
  bool isNewUser = false;
  /// True when the service gave the account its placeholder address.
  bool isGeneratedMail = false;
};

/// The fields of a registration, a profile change or a social sign-in.
///
/// \code
/// palvora::Account ann;
/// ann.email = "ann@example.org";
/// ann.password = "correct horse battery";
/// ann.nickname = "ann";
/// auto made = client.registerUser(ann);
/// \endcode
struct Account {
  /// The e-mail address.
  std::optional<std::string> email;
  /// The password (kept only in the client's credential store).
  std::optional<std::string> password;
  /// The nickname.
  std::optional<std::string> nickname;
  /// The given name.
  std::optional<std::string> name;
  /// The family name.
  std::optional<std::string> surname;
  /// The Facebook id (social sign-in).
  std::optional<std::string> facebookId;
  /// The Twitter screen name (social sign-in).
  std::optional<std::string> twitterUserName;
};

/// A push notification: its text, the device groups it goes to (all devices when empty) and
/// the platforms.
///
/// \code
/// palvora::PushMessage hello;
/// hello.message = "Hello beta testers";
/// hello.deviceGroups = {"beta"};
/// auto sent = client.sendPush(hello);
/// \endcode
struct PushMessage {
  /// The notification text.
  std::string message;
  /// The device groups; empty: every device.
  std::vector<std::string> deviceGroups;
  /// Send to iOS devices.
  bool ios = true;
  /// Send to Android devices.
  bool android = true;
};

/// The idiomatic client: its own engine, operations returning Result, asynchronous forms
/// returning Future.
///
/// \code
/// struct Book { std::string title; int year = 0; };
/// NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Book, title, year)
///
/// palvora::Client client(palvora::ClientConfig::fromEnvironment());
/// auto made = client.create("Book", Book{"Harbour Lights", 2004});
/// auto page = client.search<Book>(palvora::Query("Book").where(palvora::field("year") > 1990));
/// for (const auto& b : page.value().items) std::cout << b.value.title << "\n";
/// auto ann = client.signIn("ann@example.org", "secret");      // a Session
/// if (ann.ok()) ann.value().create("Note", nlohmann::json{{"text", "mine"}});
/// \endcode
class Client {
 public:
  /// A Session is a client carrying its user's token.
  friend class Session;
  /// Raw bytes.
  using Bytes = std::vector<std::uint8_t>;
  /// Untyped stored objects: their values as a JSON map.
  using Document = Stored<nlohmann::json>;

  /// A client with its own engine, configured by `config`.
  explicit Client(const ClientConfig& config);
  /// The client of the classic static API (PalvoraClient): the process's default engine, with
  /// its key, address, options, cache policy and token as PalvoraClient sets them.
  static Client defaultClient();

  /// Runs `task` on the client's executor.
  void post(std::function<void()> task) const;
  /// The client's executor, as a function (what Future::then delivers through).
  Executor executor() const;
  /// Changes the cache policy of this client's searches from the next request on.
  void setCachePolicy(std::int32_t policy) const;
  /// The cache policy of this client's searches.
  std::int32_t cachePolicy() const;
  /// The service address this client's requests go to.
  std::string serviceAddress() const;

  /// Removes every cached search reply from this client's cache directory (that of
  /// ClientConfig::cacheDirectory; a directory no client wrote to yet holds none). Other
  /// directories, and so other clients' caches, are left as they are; a client built without
  /// a directory of its own clears the platform's installed one, as PalvoraCache::clearCache.
  Result<void> clearCache() const;
  /// The asynchronous form of clearCache().
  Future<void> clearCacheAsync() const;

  // --- content objects ---------------------------------------------------------------------

  /// Stores `value` as a new object of `objectName`, with positions and photos (whose upload
  /// progress the asynchronous form reports); the stored object as the service gave it back.
  template <typename T>
  Result<Stored<T>> create(const std::string& objectName, const T& value,
                           const Attachments& extra = {}) const {
    return typed<T>(createData(objectName, support::toData(value), extra, nullptr));
  }
  /// Replaces the stored object's values with `object.value` (and `extra`); for a typed T, the
  /// members it was read with that T does not map are kept (see Stored::members).
  template <typename T>
  Result<Stored<T>> update(const Stored<T>& object, const Attachments& extra = {}) const {
    return typed<T>(
        updateData(object.objectName, object.path, support::toUpdateData(object), extra, nullptr));
  }
  /// Removes the object at `path`.
  Result<void> remove(const std::string& path) const { return removeAt(path, nullptr); }
  /// The object of `objectName` at `path`.
  template <typename T = nlohmann::json>
  Result<Stored<T>> get(const std::string& objectName, const std::string& path) const {
    return typed<T>(getData(objectName, path, nullptr));
  }
  /// One page of the objects matching `query`, and the total.
  template <typename T = nlohmann::json>
  Result<Page<Stored<T>>> search(const Query& query) const {
    return typedPage<T>(searchData(query, nullptr));
  }
  /// How many objects match `query`.
  Result<std::int64_t> count(const Query& query) const { return countOf(query, nullptr); }
  /// Objects matching `query` whose position under `positionField` lies within `distanceKm`
  /// kilometres of `center`, nearest first (the total is the page's size).
  template <typename T = nlohmann::json>
  Result<Page<Stored<T>>> searchCircle(const Query& query, const PalvoraGeoLocation& center,
                                       double distanceKm, const std::string& positionField) const {
    return typedPage<T>(circleData(query, center, distanceKm, positionField, nullptr));
  }
  /// Objects matching `query` whose position under `positionField` lies in the box of two
  /// opposite corners (the total is the page's size).
  template <typename T = nlohmann::json>
  Result<Page<Stored<T>>> searchBox(const Query& query, const PalvoraGeoLocation& corner,
                                    const PalvoraGeoLocation& oppositeCorner,
                                    const std::string& positionField) const {
    return typedPage<T>(boxData(query, corner, oppositeCorner, positionField, nullptr));
  }

  ///@{
  /// The asynchronous forms of the content operations: the same operation on the library's
  /// worker pool, its outcome delivered on the client's executor. The arguments are copied.
  template <typename T>
  Future<Stored<T>> createAsync(const std::string& objectName, const T& value,
                                const Attachments& extra = {}) const {
    return launch<Stored<T>>(
        [objectName, value, extra](const Client& c, const support::CallControl& control) {
          return typed<T>(c.createData(objectName, support::toData(value), extra, &control));
        });
  }
  template <typename T>
  Future<Stored<T>> updateAsync(const Stored<T>& object, const Attachments& extra = {}) const {
    return launch<Stored<T>>([object, extra](const Client& c, const support::CallControl& control) {
      return typed<T>(c.updateData(object.objectName, object.path, support::toUpdateData(object),
                                   extra, &control));
    });
  }
  Future<void> removeAsync(const std::string& path) const;
  template <typename T = nlohmann::json>
  Future<Stored<T>> getAsync(const std::string& objectName, const std::string& path) const {
    return launch<Stored<T>>(
        [objectName, path](const Client& c, const support::CallControl& control) {
          return typed<T>(c.getData(objectName, path, &control));
        });
  }
  template <typename T = nlohmann::json>
  Future<Page<Stored<T>>> searchAsync(const Query& query) const {
    return launch<Page<Stored<T>>>([query](const Client& c, const support::CallControl& control) {
      return typedPage<T>(c.searchData(query, &control));
    });
  }
  Future<std::int64_t> countAsync(const Query& query) const;
  template <typename T = nlohmann::json>
  Future<Page<Stored<T>>> searchCircleAsync(const Query& query, const PalvoraGeoLocation& center,
                                            double distanceKm,
                                            const std::string& positionField) const {
    return launch<Page<Stored<T>>>([query, center, distanceKm, positionField](
                                       const Client& c, const support::CallControl& control) {
      return typedPage<T>(c.circleData(query, center, distanceKm, positionField, &control));
    });
  }
  template <typename T = nlohmann::json>
  Future<Page<Stored<T>>> searchBoxAsync(const Query& query, const PalvoraGeoLocation& corner,
                                         const PalvoraGeoLocation& oppositeCorner,
                                         const std::string& positionField) const {
    return launch<Page<Stored<T>>>([query, corner, oppositeCorner, positionField](
                                       const Client& c, const support::CallControl& control) {
      return typedPage<T>(c.boxData(query, corner, oppositeCorner, positionField, &control));
    });
  }
  ///@}

  // --- photos --------------------------------------------------------------------------------

  /// The photo stored at `url` (an address a create with a photo stored), in `size`.
  Result<Bytes> photo(const std::string& url,
                      PalvoraMedia::PhotoSize size = PalvoraMedia::PhotoSizeOriginal) const;
  /// The asynchronous form of photo().
  Future<Bytes> photoAsync(const std::string& url,
                           PalvoraMedia::PhotoSize size = PalvoraMedia::PhotoSizeOriginal) const;

  // --- users and sign-in ---------------------------------------------------------------------

  /// Creates the account; the user as registered.
  Result<User> registerUser(const Account& account) const;
  /// Signs in with e-mail and password: a session carrying the user's token.
  Result<Session> signIn(const std::string& email, const std::string& password) const;
  /// Signs in to the account tied to a Facebook id.
  Result<Session> signInWithFacebook(const std::string& facebookId) const;
  /// Social sign-in (creating the account on first use) by the Facebook id and/or the Twitter
  /// screen name of `account`, with its other fields for a new account.
  Result<Session> signInBySocial(const Account& account) const;
  /// Signs in through the installed Facebook login kit, as PalvoraFacebookUtils does (the kit's
  /// login, the person's profile, then the social sign-in with it), on this client. `appId`
  /// absent: the one given to PalvoraFacebookUtils::setFacebookAppId (FACEBOOK_APP_ID_EMPTY
  /// when none was); `permissions` absent: the kit's defaults. Completes when the kit's flow
  /// ends; cancel() ends it at once (the kit's later outcome is dropped, its sign-in cancelled).
  Future<Session> signInWithFacebookKit(
      const std::optional<std::vector<std::string>>& permissions = std::nullopt,
      const std::optional<std::string>& appId = std::nullopt) const;
  /// Signs in with Twitter, as PalvoraTwitterUtils does, on this client: the device's Twitter
  /// accounts when the system has them, else the OAuth component's sign-in view presented on
  /// `presenter`, with the consumer key and secret given to
  /// PalvoraTwitterUtils::initWithTwitterConsumerKey (TWITTER_CONSUMER_EMPTY without them). The
  /// kept authorisation data goes to this client's stores. Completes when the flow ends, or at
  /// once on cancel(), as signInWithFacebookKit().
  Future<Session> signInWithTwitter(std::shared_ptr<platform::ViewController> presenter) const;
  /// Activates the account of `email`.
  Result<void> activateUser(const std::string& email) const;
  /// Deactivates the account of `email`.
  Result<void> deactivateUser(const std::string& email) const;
  /// User accounts matching the conditions and text of `query` (its object name is not used);
  /// accounts with the placeholder address are left out.
  Result<std::vector<User>> searchUsers(const Query& query) const;
  ///@{
  /// The asynchronous forms of the user operations.
  Future<User> registerUserAsync(const Account& account) const;
  Future<Session> signInAsync(const std::string& email, const std::string& password) const;
  Future<std::vector<User>> searchUsersAsync(const Query& query) const;
  ///@}

  // --- devices and push ----------------------------------------------------------------------

  /// Registers the iOS device with its groups.
  Result<void> registerDevice(const PalvoraDeviceDetail& device) const;
  /// Unregisters the device.
  Result<void> unregisterDevice(const PalvoraDeviceDetail& device) const;
  /// Registers the iOS device token alone.
  Result<void> registerDeviceToken(const std::string& token) const;
  /// Unregisters the device token.
  Result<void> unregisterDeviceToken(const std::string& token) const;
  /// The application's device group names, in the service's order.
  Result<std::vector<std::string>> deviceGroups() const;
  /// Sends the push; its outcome on each platform that succeeded, by platform name.
  Result<PalvoraPushInfoMap> sendPush(const PushMessage& push) const;
  ///@{
  /// The asynchronous forms of the device and push operations.
  Future<void> registerDeviceAsync(const PalvoraDeviceDetail& device) const;
  Future<PalvoraPushInfoMap> sendPushAsync(const PushMessage& push) const;
  ///@}

 protected:
  /// A client of no engine (the base of an empty session): every operation fails with
  /// INVALID_REQUEST.
  Client() = default;

 private:
  Client(std::shared_ptr<detail::Engine> engine,
         std::shared_ptr<detail::SessionCredential> credential);

  template <typename T>
  static Result<Stored<T>> typed(Result<Document>&& stored) {
    if (!stored.ok()) return stored.error();
    return support::fromData<T>(std::move(stored).value());
  }
  template <typename T>
  static Result<Page<Stored<T>>> typedPage(Result<Page<Document>>&& page) {
    if (!page.ok()) return page.error();
    Result<std::vector<Stored<T>>> items = support::fromDataList<T>(std::move(page.value().items));
    if (!items.ok()) return items.error();
    return Page<Stored<T>>{std::move(items).value(), page.value().total};
  }
  template <typename R, typename Operation>
  Future<R> launch(Operation operation) const {
    Client self = *this;
    return Future<R>(support::runAsync<R>(
        executor(), [self = std::move(self), operation = std::move(operation)](
                        const support::CallControl& control) { return operation(self, control); }));
  }

  Result<Document> createData(const std::string& objectName, Result<nlohmann::json> data,
                              const Attachments& extra, const support::CallControl* control) const;
  Result<Document> updateData(const std::string& objectName, const std::string& path,
                              Result<nlohmann::json> data, const Attachments& extra,
                              const support::CallControl* control) const;
  Result<void> removeAt(const std::string& path, const support::CallControl* control) const;
  Result<Document> getData(const std::string& objectName, const std::string& path,
                           const support::CallControl* control) const;
  Result<Page<Document>> searchData(const Query& query, const support::CallControl* control) const;
  Result<std::int64_t> countOf(const Query& query, const support::CallControl* control) const;
  Result<Page<Document>> circleData(const Query& query, const PalvoraGeoLocation& center,
                                    double distanceKm, const std::string& positionField,
                                    const support::CallControl* control) const;
  Result<Page<Document>> boxData(const Query& query, const PalvoraGeoLocation& corner,
                                 const PalvoraGeoLocation& oppositeCorner,
                                 const std::string& positionField,
                                 const support::CallControl* control) const;
  Result<Session> sessionOf(const std::string& email, const std::string& password,
                            const support::CallControl* control) const;
  Result<User> registerOf(const Account& account, const support::CallControl* control) const;
  Result<std::vector<User>> usersOf(const Query& query, const support::CallControl* control) const;
  Result<void> registerDeviceOf(const PalvoraDeviceDetail& device, bool registering,
                                const support::CallControl* control) const;
  Result<PalvoraPushInfoMap> pushOf(const PushMessage& push,
                                    const support::CallControl* control) const;

  std::shared_ptr<detail::Engine> engine_;
  // A session's token and whether it was signed out, shared by the session's copies; null for
  // a client (its requests carry the engine's current token).
  std::shared_ptr<detail::SessionCredential> credential_;
};

}  // namespace palvora

PALVORA_API_END

#include "palvora/Session.h"
