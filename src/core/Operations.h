// Every operation of the public classes, written once, with an explicit Call (engine,
// credential, cancellation, progress). The public member functions are these with
// Call::ofDefault(); the background forms pass the Call of their handle; another front end
// passes its own engine and its session's token (see core/Engine.h).
//
// Each function reports as the public operation of the same name documents (its result, and
// the error slot set on failure and reset on success where that operation says so).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Engine.h"
#include "palvora/BasePush.h"
#include "palvora/PalvoraContent.h"
#include "palvora/PalvoraDeviceDetail.h"
#include "palvora/PalvoraError.h"
#include "palvora/PalvoraGeoLocation.h"
#include "palvora/PalvoraMedia.h"
#include "palvora/PalvoraPush.h"
#include "palvora/PalvoraPushInfo.h"
#include "palvora/PalvoraService.h"
#include "palvora/PalvoraUser.h"

namespace palvora::detail {

class EntrySink;  // query/QueryReplies.h

struct Operations {
  using Error = std::optional<PalvoraError>;
  using Text = std::optional<std::string>;
  using Parameters = std::map<std::string, std::string>;

  // --- content (content/PalvoraContentRequests.cpp) ---
  static bool create(PalvoraContent& content, const Call& call, Error* error);
  static bool update(PalvoraContent& content, const Call& call, Error* error);
  static bool deleteContent(PalvoraContent& content, const Call& call, Error* error);

  // --- queries (query/ServiceRequests.cpp) ---
  // With `total`, also the number of matches the reply reports (0 for a cache-only miss).
  static std::optional<PalvoraService::ContentList> search(PalvoraService& query, const Call& call,
                                                           Error* error,
                                                           std::int64_t* total = nullptr);
  // The same search with its entries mapped by `into` (query/QueryReplies.h); false with the
  // error when it failed.
  static bool searchInto(PalvoraService& query, const Call& call, Error* error,
                         const std::shared_ptr<EntrySink>& into, std::int64_t* total);
  static std::int64_t count(PalvoraService& query, const Call& call, Error* error);
  static std::shared_ptr<PalvoraContent> get(PalvoraService& query, const Call& call, Error* error);
  static std::optional<PalvoraService::ContentList> circleSearch(
      PalvoraService& query, const Call& call, const PalvoraGeoLocation& startLocation,
      double distance, const Text& locationSearchField, Error* error);
  static std::optional<PalvoraService::ContentList> boxSearch(
      PalvoraService& query, const Call& call, const PalvoraGeoLocation& firstLocation,
      const PalvoraGeoLocation& secondPoint, const Text& locationSearchField, Error* error);
  static std::optional<PalvoraService::UserList> searchUser(PalvoraService& query, const Call& call,
                                                            Error* error);

  // --- photos (media/PalvoraMedia.cpp) ---
  static Text savePhoto(PalvoraMedia& media, const Call& call, const Text& appId,
                        const Text& contentPath, const Text& viewerId, Error* error);
  // The photo's bytes; on failure `error` (when given) says why: no address for that size, no
  // reply, or a reply that is not the photo (its status).
  static std::optional<PalvoraMedia::Bytes> photoData(const PalvoraMedia& media, const Call& call,
                                                      PalvoraMedia::PhotoSize size,
                                                      Error* error = nullptr);

  // --- users (user/PalvoraUserAccounts.cpp, user/PalvoraUserLogin.cpp) ---
  static bool registerUser(PalvoraUser& user, const Call& call, Error* error);
  static bool updateUser(PalvoraUser& user, const Call& call, Error* error);
  static bool activateUser(const Call& call, const char* method, const std::string& email,
                           Error* error);
  static std::shared_ptr<PalvoraUser> loginWithEmail(const Call& call, const std::string& email,
                                                     const std::string& password, Error* error);
  static std::shared_ptr<PalvoraUser> loginWithFacebookId(const Call& call,
                                                          const std::string& facebookId,
                                                          Error* error);
  static std::shared_ptr<PalvoraUser> loginBySocial(const Call& call, const Text& facebookId,
                                                    const Text& twitterUserName,
                                                    const Text& nickname, const Text& email,
                                                    const Text& password, const Text& name,
                                                    const Text& surname, Error* error);
  static std::shared_ptr<PalvoraUser> loginByFacebook(const Call& call, const Text& facebookId,
                                                      const Text& nickname, const Text& email,
                                                      const Text& password, const Text& name,
                                                      const Text& surname, Error* error);
  // Stores the sign-in record as the engine's signed-in user (its token in the engine's
  // credential store) and returns the user.
  static std::shared_ptr<PalvoraUser> setCurrentUser(const Call& call,
                                                     const nlohmann::json& dictionary);

  // --- devices and push (push/*.cpp) ---
  static void registerToken(const Call& call, const std::string& token, bool isRegistration,
                            Error* error);
  static void registerDevice(const Call& call, const std::string& url,
                             const PalvoraDeviceDetail& device, Error* error);
  static std::optional<std::vector<std::string>> deviceGroups(const Call& call, Error* error);
  static std::shared_ptr<PalvoraDeviceDetail> deviceDetail(const Call& call,
                                                           const std::string& token, Error* error);
  static std::optional<PalvoraPushInfoMap> sendPush(const PalvoraPush& push, const Call& call,
                                                    Error* error);
  static std::shared_ptr<PalvoraPushInfo> sendToOnePlatform(const BasePush& push, const Call& call,
                                                            const char* channel,
                                                            const char* resultKey, Error* error);
  // The per-platform outcome of a send with these parameters.
  static std::optional<PalvoraPushInfoMap> sendPushMessage(const Call& call,
                                                           const Parameters& dictionary,
                                                           Error* error);

  // Pieces of the above that the classic API also exposes.
  static bool save(PalvoraContent& content, const Call& call, bool isCreate, bool runMediaStep,
                   Error* error);
  static std::optional<nlohmann::json> actionRequest(PalvoraContent& content, const Call& call,
                                                     const std::string& tokenPath,
                                                     const char* actionName, const char* postUrl,
                                                     Parameters parameters,
                                                     const nlohmann::json& data, Error* error);
  static Error updateForMedia(PalvoraContent& content, const Call& call);
  static std::optional<PalvoraService::ContentList> runLocationSearch(PalvoraService& query,
                                                                      const Call& call,
                                                                      Parameters parameters,
                                                                      Error* error);
};

}  // namespace palvora::detail
