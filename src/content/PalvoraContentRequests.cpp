// Create, update and delete of a content object, the reply entry mapping and the media step.
#include <string>
#include <utility>

#include "core/ErrorOut.h"
#include "core/Json.h"
#include "core/Operations.h"
#include "core/Request.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraContent.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraURLConstants.h"
#include "query/ConditionText.h"

using nlohmann::json;
using palvora::detail::member;

using palvora::detail::setError;

namespace {

// The compact JSON text of the data map, or absent when JSON cannot carry it (bytes, text
// that is not valid UTF-8).
std::optional<std::string> dataText(const json& data) {
  if (palvora::detail::holdsBinary(data)) return std::nullopt;
  return palvora::detail::compactJson(data);
}

}  // namespace

namespace palvora::detail {

bool Operations::create(PalvoraContent& content, const Call& call, Error* error) {
  return save(content, call, true, true, error);
}

bool Operations::update(PalvoraContent& content, const Call& call, Error* error) {
  return save(content, call, false, true, error);
}

bool Operations::save(PalvoraContent& content, const Call& call, bool isCreate, bool runMediaStep,
                      Error* error) {
  if (!isCreate && !content.path_) {
    setError(error, PalvoraError::createREQUIRED_FIELDErrorWithString(std::string(MC_PATH)));
    return false;
  }
  // An object mapped from a reply without its kind has no name to write; its data goes as
  // it is rather than blocking every later update.
  json& data = content.changeData();
  if (content.objectName_) data[UC_API_CONTENT_TYPE] = *content.objectName_;

  std::optional<PalvoraError> requestError;
  std::optional<json> reply;
  if (isCreate) {
    reply = actionRequest(
        content, call, UC_DEFAULT_PARENT_PATH, UC_CREATE_ACTION_NAME, UC_CREATE_CONTENT_URL,
        {{MC_PATH, UC_DEFAULT_PARENT_PATH},
         {MC_CONTENT_TYPE, UC_CONTENT_TYPE_NAME},
         {MC_CONTENT_NAME, std::to_string(static_cast<std::int32_t>(platform::random32()))}},
        data, &requestError);
  } else {
    reply =
        actionRequest(content, call, *content.path_, UC_UPDATE_ACTION_NAME, UC_UPDATE_CONTENT_URL,
                      {{MC_PATH, *content.path_},
                       {MC_CONTENT_TYPE, UC_CONTENT_TYPE_NAME},
                       {MC_CONTENT_PRIVACY, UC_PRIVACY_PUBLIC}},
                      data, &requestError);
  }
  if (error) *error = requestError;
  if (requestError) return false;

  // A reply without a stored entry is the service refusing the request: nothing was saved.
  json* entry = reply && reply->is_object() ? &(*reply)[MC_ENTRYY] : nullptr;
  const json* storedPath = member(member(entry, MC_CONTENT), MC_CONTENT_PATH);
  if (!storedPath || !storedPath->is_string()) {
    setError(error, PalvoraError::createINVALID_REQUESTError());
    return false;
  }

  content.setContent(std::move(*entry), nullptr);
  std::optional<PalvoraError> mediaError;
  if (runMediaStep && !content.mediaData_.empty()) mediaError = updateForMedia(content, call);
  // As the token switch goes back to the API key, the owner named for this exchange is spent.
  call.engine->finish();
  content.ownerToken_.reset();
  // The object is stored and keeps its path; a photo that was not stored is still reported.
  setError(error, mediaError);
  return !mediaError;
}

std::optional<json> Operations::actionRequest(PalvoraContent& content, const Call& call,
                                              const std::string& tokenPath, const char* actionName,
                                              const char* postUrl, Parameters parameters,
                                              const json& data, Error* error) {
  // Checked before anything is sent, so a map JSON cannot carry costs no action token.
  std::optional<std::string> text = dataText(data);
  if (!text) {
    // Named by the field that cannot be written (a NaN, an infinity, bytes, text that is not
    // UTF-8), so the application knows which value to change.
    std::optional<std::string> key = std::string(MC_CONTENT);
    std::optional<std::string> value;
    if (data.is_object()) {
      for (const auto& [name, field] : data.items()) {
        if (dataText(field)) continue;
        key = name;
        if (field.is_number_float()) value = numberText(field.get<double>());
        break;
      }
    }
    setError(error, PalvoraError::createJSON_PUTErrorWithString(key, value));
    return std::nullopt;
  }
  // Both steps go with the token captured now: the owner's, or the call's.
  const Call owned = call.with(content.ownerToken_);
  const std::optional<std::string> token = owned.token();

  Request tokenRequest = requestTo(owned, UC_HTTP_GET, UC_CREATE_ACTION_TOKEN_URL);
  tokenRequest.token = token;
  tokenRequest.joinCredentialToQuery = true;
  tokenRequest.leading = {
      {MC_PATH, tokenPath}, {MC_SERVICE, UC_SERVICE_NAME}, {MC_ACTION, actionName}};
  Reply tokenReply = perform(std::move(tokenRequest));
  if (std::optional<PalvoraError> failure = replyError(tokenReply)) {
    setError(error, std::move(failure));
    return std::nullopt;
  }
  const json* tokenValue = member(member(tokenReply.json(), MC_ENTRYY), MC_ACTION_TOKEN_KEY);
  if (!tokenValue || !tokenValue->is_string()) {
    setError(error, withExchangeOf(PalvoraError::createINVALID_REQUESTError(), tokenReply));
    return std::nullopt;
  }

  parameters[MC_CONTENT_ACTION_TOKEN] = tokenValue->get<std::string>();
  parameters[MC_CONTENT] = std::move(*text);
  Request post = requestTo(owned, UC_HTTP_POST, postUrl, std::move(parameters));
  post.token = token;
  post.isWrite = true;
  Reply reply = perform(std::move(post));
  if (std::optional<PalvoraError> failure = replyError(reply)) {
    setError(error, std::move(failure));
    return std::nullopt;
  }
  setError(error, std::nullopt);
  return reply.takeJson();
}

bool Operations::deleteContent(PalvoraContent& content, const Call& call, Error* error) {
  if (!content.path_) {
    setError(error, PalvoraError::createREQUIRED_FIELDErrorWithString(std::string(MC_PATH)));
    return false;
  }
  Request request = requestTo(call.with(content.ownerToken_), UC_HTTP_POST, UC_DELETE_CONTENT_URL,
                              {{MC_PATH, *content.path_}});
  request.isWrite = true;
  // Only the service's own success reply (a JSON object, under a success status) says the
  // object is gone: a redirect, or a page that is not the service's, deleted nothing. The token
  // switch goes back only then.
  request.rules.objectOnly = true;
  request.rules.finish = ReplyRules::Finish::OnSuccess;
  Reply reply = perform(std::move(request));
  // A refusal (no such path, not the owner) leaves the object as it was.
  if (std::optional<PalvoraError> failure = replyError(reply)) {
    setError(error, std::move(failure));
    return false;
  }
  setError(error, std::nullopt);
  content.ownerToken_.reset();
  return true;
}

}  // namespace palvora::detail

using palvora::detail::Call;
using palvora::detail::Operations;

bool PalvoraContent::create(std::optional<PalvoraError>* error) {
  return Operations::create(*this, Call::ofDefault(), error);
}

bool PalvoraContent::update(std::optional<PalvoraError>* error) {
  return Operations::update(*this, Call::ofDefault(), error);
}

bool PalvoraContent::deleteContent(std::optional<PalvoraError>* error) {
  return Operations::deleteContent(*this, Call::ofDefault(), error);
}

std::optional<json> PalvoraContent::createRequest(const json& data,
                                                  std::optional<PalvoraError>* error) {
  return Operations::actionRequest(
      *this, Call::ofDefault(), UC_DEFAULT_PARENT_PATH, UC_CREATE_ACTION_NAME,
      UC_CREATE_CONTENT_URL,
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
  return Operations::actionRequest(*this, Call::ofDefault(), *path_, UC_UPDATE_ACTION_NAME,
                                   UC_UPDATE_CONTENT_URL,
                                   {{MC_PATH, *path_},
                                    {MC_CONTENT_TYPE, UC_CONTENT_TYPE_NAME},
                                    {MC_CONTENT_PRIVACY, UC_PRIVACY_PUBLIC}},
                                   data, error);
}

std::optional<PalvoraError> PalvoraContent::updateForMedia() {
  return Operations::updateForMedia(*this, Call::ofDefault());
}

bool PalvoraContent::setContent(const json& entry, std::optional<PalvoraError>* error) {
  return setContent(json(entry), error);
}

bool PalvoraContent::setContent(json&& entry, std::optional<PalvoraError>* error) {
  // Each step fills one field on its own; a failing step empties its field, records its
  // error (the last failure wins) and the next step still runs. The entry's parts are moved,
  // not copied: a large reply is held once.
  auto mapStep = [&](json& source, const char* key, json& field, bool take) {
    json* value = member(source, key);
    if (!value) {
      field = json::object();
    } else if (value->is_object()) {
      field = take ? std::move(*value) : *value;
    } else {
      field = json::object();
      setError(error, PalvoraError::createJSON_GETErrorWithString(std::string(key)));
    }
  };
  auto textStep = [&](const json& source, const char* key, Text& field) {
    const json* value = member(source, key);
    if (value && value->is_string()) {
      field = value->get_ref<const std::string&>();
    } else {
      field.reset();
      setError(error, PalvoraError::createJSON_GETErrorWithString(std::string(key)));
    }
  };

  // Every part is replaced: nothing is shared any more.
  shared_.reset();
  Parts& parts = own_;
  mapStep(entry, MC_CONTENT, parts.content, true);
  parts.dataApart = false;
  mapStep(entry, MC_OWNER, parts.owner, true);
  mapStep(entry, MC_TYPE, parts.contentType, true);
  // The data is moved out of the content, not copied; content() puts a copy back when asked.
  auto data = parts.content.is_object() ? parts.content.find(MC_CONTENT_DATA) : parts.content.end();
  if (data != parts.content.end() && data->is_object()) {
    parts.data = std::move(*data);
    parts.content.erase(data);
    parts.dataApart = true;
  } else {
    mapStep(parts.content, MC_CONTENT_DATA, parts.data, false);
  }
  textStep(parts.data, UC_API_CONTENT_TYPE, objectName_);
  textStep(parts.content, MC_CONTENT_PATH, path_);
  textStep(parts.content, MC_CONTENT_UPDATE_DATE, updateDate_);
  textStep(parts.content, MC_CONTENT_CREATE_DATE, createDate_);
  return true;
}

namespace palvora::detail {

Operations::Error Operations::updateForMedia(PalvoraContent& content, const Call& call) {
  const Text appId = textMember(&content.parts().content, MC_CONTENT_SITE);
  const Text viewerId = textMember(&content.parts().owner, MC_OWNER_NODE_NAME);
  std::optional<PalvoraError> firstFailure;
  for (auto it = content.mediaData_.begin(); it != content.mediaData_.end();) {
    const std::shared_ptr<PalvoraMedia>& media = it->second;
    std::optional<PalvoraError> photoError;
    Text address =
        media ? savePhoto(*media, call, appId, content.path_, viewerId, &photoError) : std::nullopt;
    if (!address) {
      // Kept for the next update: a photo that was not stored must not be lost.
      if (!firstFailure) {
        PalvoraError base = photoError.value_or(PalvoraError::createINVALID_REQUESTError());
        firstFailure =
            base.withExchange(base.httpStatus(), base.serviceMessage(),
                              "the photo under \"" + it->first + "\" was not stored" +
                                  (base.detail().empty() ? std::string() : ": " + base.detail()));
      }
      ++it;
      continue;
    }
    content.add(media->key().value_or(it->first), *address);
    it = content.mediaData_.erase(it);
  }
  // The photos' addresses are saved with an update of their own (photos still waiting are
  // not retried here).
  std::optional<PalvoraError> updateError;
  if (!save(content, call, false, false, &updateError) && !firstFailure) {
    PalvoraError base = updateError.value_or(PalvoraError::createINVALID_REQUESTError());
    firstFailure =
        base.withExchange(base.httpStatus(), base.serviceMessage(),
                          "the photo addresses were not saved" +
                              (base.detail().empty() ? std::string() : ": " + base.detail()));
  }
  return firstFailure;
}

}  // namespace palvora::detail
