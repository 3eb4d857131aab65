// Create, update and delete of a content object, the reply entry mapping and the media step.
#include <string>
#include <utility>

#include "core/ErrorOut.h"
#include "core/Json.h"
#include "core/UrlEscape.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraContent.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraURLConstants.h"

using nlohmann::json;
using palvora::detail::member;

using palvora::detail::setError;

namespace {

// A text member, with a number given in decimal; absent for anything else.
std::optional<std::string> textMember(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number()) return palvora::detail::textOf(value);
  return std::nullopt;
}

// The compact JSON text of the data map, or absent when JSON cannot carry it (bytes, text
// that is not valid UTF-8).
std::optional<std::string> dataText(const json& data) {
  if (palvora::detail::holdsBinary(data)) return std::nullopt;
  return palvora::detail::compactJson(data);
}

}  // namespace

bool PalvoraContent::create(std::optional<PalvoraError>* error) { return save(true, true, error); }

bool PalvoraContent::update(std::optional<PalvoraError>* error) { return save(false, true, error); }

bool PalvoraContent::save(bool isCreate, bool runMediaStep, std::optional<PalvoraError>* error) {
  if (!isCreate && !path_) {
    setError(error, PalvoraError::createREQUIRED_FIELDErrorWithString(std::string(MC_PATH)));
    return false;
  }
  // An object mapped from a reply without its kind has no name to write; its data goes as
  // it is rather than blocking every later update.
  if (objectName_) data_[UC_API_CONTENT_TYPE] = *objectName_;

  std::optional<PalvoraError> requestError;
  std::optional<json> reply =
      isCreate ? createRequest(data_, &requestError) : updateRequest(data_, &requestError);
  if (error) *error = requestError;
  if (requestError) return false;

  // A reply without a stored entry is the service refusing the request: nothing was saved.
  const json* entry = reply ? member(*reply, MC_ENTRYY) : nullptr;
  const json* storedPath = member(member(entry, MC_CONTENT), MC_CONTENT_PATH);
  if (!storedPath || !storedPath->is_string()) {
    setError(error, PalvoraError::createINVALID_REQUESTError());
    return false;
  }

  setContent(*entry, nullptr);
  if (runMediaStep && !mediaData_.empty()) updateForMedia();
  PalvoraClient::finish();
  if (error) error->reset();
  return true;
}

std::optional<json> PalvoraContent::createRequest(const json& data,
                                                  std::optional<PalvoraError>* error) {
  return actionRequest(
      UC_DEFAULT_PARENT_PATH, UC_CREATE_ACTION_NAME, UC_CREATE_CONTENT_URL,
      {{MC_PATH, UC_DEFAULT_PARENT_PATH},
       {MC_CONTENT_TYPE, UC_CONTENT_TYPE_NAME},
       {MC_CONTENT_NAME, std::to_string(static_cast<std::int32_t>(palvora::platform::random32()))}},
      data, error);
}

std::optional<json> PalvoraContent::updateRequest(const json& data,
                                                  std::optional<PalvoraError>* error) {
  if (!path_) {
    setError(error, PalvoraError::createREQUIRED_FIELDErrorWithString(std::string(MC_PATH)));
    return std::nullopt;
  }
  return actionRequest(*path_, UC_UPDATE_ACTION_NAME, UC_UPDATE_CONTENT_URL,
                       {{MC_PATH, *path_},
                        {MC_CONTENT_TYPE, UC_CONTENT_TYPE_NAME},
                        {MC_CONTENT_PRIVACY, UC_PRIVACY_PUBLIC}},
                       data, error);
}

std::optional<json> PalvoraContent::actionRequest(const std::string& tokenPath,
                                                  const char* actionName, const char* postUrl,
                                                  std::map<std::string, std::string> parameters,
                                                  const json& data,
                                                  std::optional<PalvoraError>* error) {
  // Checked before anything is sent, so a map JSON cannot carry costs no action token.
  std::optional<std::string> content = dataText(data);
  if (!content) {
    setError(error,
             PalvoraError::createJSON_PUTErrorWithString(std::string(MC_CONTENT), std::nullopt));
    return std::nullopt;
  }

  auto client = PalvoraClient::sharedInstance();
  const std::string tokenUrl = std::string(UC_CREATE_ACTION_TOKEN_URL) + MC_PATH + "=" +
                               palvora::detail::escapeQueryValueKeepingPath(tokenPath) + "&" +
                               MC_SERVICE + "=" + UC_SERVICE_NAME + "&" + MC_ACTION + "=" +
                               actionName;
  std::optional<PalvoraError> getError;
  std::optional<json> tokenReply =
      palvora::detail::parseJson(client->sendHttpGETWithUrlString(tokenUrl, &getError));
  if (getError) {
    setError(error, *getError);
    return std::nullopt;
  }
  const json* token =
      tokenReply ? member(member(*tokenReply, MC_ENTRYY), MC_ACTION_TOKEN_KEY) : nullptr;
  if (!token || !token->is_string()) {
    setError(error, PalvoraError::createINVALID_REQUESTError());
    return std::nullopt;
  }

  parameters[MC_CONTENT_ACTION_TOKEN] = token->get<std::string>();
  parameters[MC_CONTENT] = *content;
  std::optional<PalvoraError> postError;
  std::optional<json> reply = palvora::detail::parseJson(
      client->sendHttpPostWithUrlString(postUrl, parameters, &postError));
  if (error) *error = postError;
  if (postError) return std::nullopt;
  return reply;
}

bool PalvoraContent::deleteContent(std::optional<PalvoraError>* error) {
  if (!path_) {
    setError(error, PalvoraError::createREQUIRED_FIELDErrorWithString(std::string(MC_PATH)));
    return false;
  }
  std::optional<PalvoraError> postError;
  // The reply is not examined: the service answers a delete of a missing path alike.
  (void)PalvoraClient::sharedInstance()->sendHttpPostWithUrlString(UC_DELETE_CONTENT_URL,
                                                                   {{MC_PATH, *path_}}, &postError);
  if (error) *error = postError;
  if (postError) return false;
  PalvoraClient::finish();
  return true;
}

bool PalvoraContent::setContent(const json& entry, std::optional<PalvoraError>* error) {
  // Each step fills one field on its own; a failing step empties its field, records its
  // error (the last failure wins) and the next step still runs.
  auto mapStep = [&](const json& source, const char* key, json& field) {
    const json* value = member(source, key);
    if (!value) {
      field = json::object();
    } else if (value->is_object()) {
      field = *value;
    } else {
      field = json::object();
      setError(error, PalvoraError::createJSON_GETErrorWithString(std::string(key)));
    }
  };
  auto textStep = [&](const json& source, const char* key, Text& field) {
    const json* value = member(source, key);
    if (value && value->is_string()) {
      field = value->get<std::string>();
    } else {
      field.reset();
      setError(error, PalvoraError::createJSON_GETErrorWithString(std::string(key)));
    }
  };

  mapStep(entry, MC_CONTENT, content_);
  mapStep(entry, MC_OWNER, owner_);
  mapStep(entry, MC_TYPE, contentType_);
  mapStep(content_, MC_CONTENT_DATA, data_);
  textStep(data_, UC_API_CONTENT_TYPE, objectName_);
  textStep(content_, MC_CONTENT_PATH, path_);
  textStep(content_, MC_CONTENT_UPDATE_DATE, updateDate_);
  textStep(content_, MC_CONTENT_CREATE_DATE, createDate_);
  return true;
}

void PalvoraContent::updateForMedia() {
  const Text appId = textMember(content_, MC_CONTENT_SITE);
  const Text viewerId = textMember(owner_, MC_OWNER_NODE_NAME);
  for (auto it = mediaData_.begin(); it != mediaData_.end();) {
    const std::shared_ptr<PalvoraMedia>& media = it->second;
    Text address = media ? media->saveWithAppId(appId, path_, viewerId) : std::nullopt;
    if (!address) {
      // Kept for the next update: a photo that was not stored must not be lost.
      ++it;
      continue;
    }
    add(media->key().value_or(it->first), *address);
    it = mediaData_.erase(it);
  }
  // The photos' addresses are saved with an update of their own; the enclosing create or
  // update has already reported its outcome. Photos still waiting are not retried here.
  std::optional<PalvoraError> ignored;
  (void)save(false, false, &ignored);
}
