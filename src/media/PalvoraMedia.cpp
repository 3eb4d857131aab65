// Photos: upload in three requests, sized addresses and downloads.
#include "palvora/PalvoraMedia.h"

#include <utility>

#include "core/ErrorOut.h"
#include "core/Json.h"
#include "core/Operations.h"
#include "core/Request.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraURLConstants.h"

using nlohmann::json;
using palvora::detail::member;
using palvora::detail::Reply;
using palvora::detail::Request;
using palvora::detail::setError;
using palvora::detail::textMember;

namespace {

const char* suffixOf(PalvoraMedia::PhotoSize size) {
  switch (size) {
    case PalvoraMedia::PhotoSizeThumbnail:
      return "/thumbnail";
    case PalvoraMedia::PhotoSizeSmall:
      return "/small";
    case PalvoraMedia::PhotoSizeMedium:
      return "/medium";
    case PalvoraMedia::PhotoSizeLarge:
      return "/large";
    default:
      // Null means no suffix, for the original size and for values outside the list; the caller
      // then returns the address unchanged.
      return nullptr;
  }
}

// The site, domain and album path of an upload-entry reply, those that it holds.
std::map<std::string, std::string> entryParamsOf(const json& reply) {
  std::map<std::string, std::string> params;
  // Only members that were found get a key, so a missing one shows up as a failed find, not as an
  // empty string.
  if (std::optional<std::string> site = textMember(&reply, UC_SITE)) params[UC_SITE] = *site;
  if (std::optional<std::string> domain = textMember(&reply, UC_DOMAIN)) {
    params[UC_DOMAIN] = *domain;
  }
  const json* albums = member(reply, UC_ALBUM_LIST);
  // Only the first album is used. The emptiness test has to precede front(), which is undefined on
  // an empty array.
  if (albums && albums->is_array() && !albums->empty()) {
    if (std::optional<std::string> path =
            textMember(member(&albums->front(), MC_CONTENT), MC_PATH)) {
      params[UC_PATH] = *path;
    }
  }
  return params;
}

}  // namespace

std::shared_ptr<PalvoraMedia> PalvoraMedia::initWithData(Bytes data) {
  auto media = std::make_shared<PalvoraMedia>();
  media->setData(std::move(data));
  return media;
}

std::shared_ptr<PalvoraMedia> PalvoraMedia::init() { return std::make_shared<PalvoraMedia>(); }

PalvoraMedia::Text PalvoraMedia::getUrlWithPhotoSize(PhotoSize size) const {
  if (!url_) return std::nullopt;
  const char* suffix = suffixOf(size);
  if (!suffix) return url_;
  static const std::string kOriginal = "/org";
  std::string address;
  // Every "/org" is replaced, and the search resumes behind the match in url_, so an inserted
  // suffix is never scanned. With "p/7/org" and the small size, at is 3: "p/7" and "/small" are
  // appended, from becomes 7, and the empty rest follows, giving "p/7/small". An address without
  // "/org" comes back as it was.
  std::size_t from = 0;
  for (std::size_t at; (at = url_->find(kOriginal, from)) != std::string::npos;
       from = at + kOriginal.size()) {
    address.append(*url_, from, at - from);
    address += suffix;
  }
  address.append(*url_, from, std::string::npos);
  return address;
}

std::optional<PalvoraMedia::Bytes> PalvoraMedia::getData() const {
  return getDataWithPhotoSize(PhotoSizeOriginal);
}

std::optional<PalvoraMedia::Bytes> PalvoraMedia::getDataWithPhotoSize(PhotoSize size) const {
  return palvora::detail::Operations::photoData(*this, palvora::detail::Call::ofDefault(), size);
}

std::optional<PalvoraMedia::Bytes> palvora::detail::Operations::photoData(
    const PalvoraMedia& media, const Call& call, PalvoraMedia::PhotoSize size, Error* error) {
  Text address = media.getUrlWithPhotoSize(size);
  if (!address || address->empty()) {
    if (error) *error = PalvoraError::createINVALID_URLErrorWithString(media.url());
    return std::nullopt;
  }
  // The address the service returned, as it is: photo addresses take no token or SDK
  // parameters. An error page is not the photo.
  Request request = palvora::detail::requestTo(call, "GET", *address);
  request.authenticated = false;
  request.contentType.reset();
  request.idempotent = true;
  Reply reply = palvora::detail::perform(std::move(request));
  if (std::optional<PalvoraError> failure = palvora::detail::failureOf(reply)) {
    if (error) *error = std::move(failure);
    return std::nullopt;
  }
  if (reply.http.status < 200 || reply.http.status > 299) {
    if (error) {
      *error = palvora::detail::withExchangeOf(PalvoraError::createIOError(), reply,
                                               "the reply is not the photo");
    }
    return std::nullopt;
  }
  return std::move(reply.http.body);
}

std::map<std::string, std::string> PalvoraMedia::setUploadEntryParamsWithData(
    const std::optional<Bytes>& data) {
  std::optional<json> reply = palvora::detail::parseJson(data);
  // Text that does not parse gives the same empty map as a reply holding none of the three values.
  if (!reply) return {};
  return entryParamsOf(*reply);
}

PalvoraMedia::Text PalvoraMedia::setUpSwfUploadResponseParams(const std::optional<Bytes>& data) {
  std::optional<json> reply = palvora::detail::parseJson(data);
  return reply ? textMember(&*reply, UC_UPLOAD_KEY) : std::nullopt;
}

PalvoraMedia::Text PalvoraMedia::saveWithAppId(const Text& appId, const Text& contentPath,
                                               const Text& viewerId) {
  // The caller of this overload learns of a failure only through nullopt, not its cause.
  return saveWithAppId(appId, contentPath, viewerId, nullptr);
}

PalvoraMedia::Text PalvoraMedia::saveWithAppId(const Text& appId, const Text& contentPath,
                                               const Text& viewerId,
                                               std::optional<PalvoraError>* error) {
  return palvora::detail::Operations::savePhoto(*this, palvora::detail::Call::ofDefault(), appId,
                                                contentPath, viewerId, error);
}

PalvoraMedia::Text palvora::detail::Operations::savePhoto(PalvoraMedia& media, const Call& call,
                                                          const Text& appId,
                                                          const Text& contentPath,
                                                          const Text& viewerId, Error* error) {
  const std::optional<PalvoraMedia::Bytes>& data_ = media.data_;
  // Nothing to upload: no request is worth sending.
  if (!data_) {
    setError(error, PalvoraError::createNULLErrorWithString(std::string("data")));
    return std::nullopt;
  }
  // Each step carries the token current when it is built. A step that gets no usable reply
  // ends the upload with its error.
  auto step = [&](Request request, std::optional<nlohmann::json>* parsed) {
    // A step's reply must read as JSON: INVALID_REQUEST with the exchange otherwise.
    request.rules.unreadable = palvora::detail::invalidRequest;
    Reply reply = palvora::detail::perform(std::move(request));
    if (std::optional<PalvoraError> failure = palvora::detail::replyError(reply)) {
      setError(error, std::move(failure));
      return false;
    }
    *parsed = reply.takeJson();
    return true;
  };
  auto refused = [&](const char* key) {
    setError(error, PalvoraError::createJSON_GETErrorWithString(std::string(key)));
    return std::nullopt;
  };

  // 1. Upload entry: the site, domain and album the photo goes to. Absent arguments are left
  // out of the request.
  PalvoraClient::Parameters entryParams{
      {UC_UPLOAD_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN, UC_PALVORA_DOMAIN}};
  if (contentPath) entryParams[UC_UPLOAD_URL_PARAMS_CONTENT_PATH] = *contentPath;
  if (viewerId) entryParams[UC_UPLOAD_URL_PARAMS_OPENSOCIAL_VIEWER_ID] = *viewerId;
  if (appId) entryParams[UC_UPLOAD_URL_PARAMS_OPENSOCIAL_APP_ID] = *appId;
  std::optional<json> entryReply;
  if (!step(palvora::detail::requestTo(call, UC_HTTP_GET, UC_UPLOAD_URL, entryParams),
            &entryReply)) {
    return std::nullopt;
  }
  auto entry = entryParamsOf(*entryReply);
  auto site = entry.find(UC_SITE);
  auto domain = entry.find(UC_DOMAIN);
  auto album = entry.find(UC_PATH);
  if (site == entry.end()) return refused(UC_SITE);
  if (domain == entry.end()) return refused(UC_DOMAIN);
  if (album == entry.end()) return refused(UC_PATH);

  // 2. Upload of the bytes.
  Request upload = palvora::detail::requestTo(
      call, UC_HTTP_POST, UC_SWF_URL,
      {{UC_SWF_URL_PARAMS_UPLOAD_TYPE, "image_" + site->second + "_" + domain->second}});
  upload.file = palvora::detail::photoPart(*data_);
  upload.isWrite = true;
  std::optional<json> uploadReply;
  if (!step(std::move(upload), &uploadReply)) return std::nullopt;
  Text uploadKey = textMember(&*uploadReply, UC_UPLOAD_KEY);
  if (!uploadKey) return refused(UC_UPLOAD_KEY);

  // 3. Save into the album; the reply holds the stored photo's base address.
  PalvoraClient::Parameters saveParams{
      {UC_SAVE_PHOTO_URL_PARAMS_ALBUM, album->second},
      {UC_SAVE_PHOTO_URL_PARAMS_UPLOADED_PHOTO_HASH, *uploadKey},
      // The photo root is on the service: at the address in force.
      {UC_SAVE_PHOTO_URL_PARAMS_CDN_DOMAIN,
       palvora::detail::withServiceAddress(*call.engine->settings(), UC_CDN_DOMAIN)
           .value_or(UC_CDN_DOMAIN)},
      {UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_APP_ID, site->second},
      {UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN, domain->second}};
  if (viewerId) saveParams[UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_VIEWER_ID] = *viewerId;
  Request save = palvora::detail::requestTo(call, UC_HTTP_GET, UC_SAVE_PHOTO_URL, saveParams);
  save.isWrite = true;
  std::optional<json> saved;
  if (!step(std::move(save), &saved)) return std::nullopt;
  const json* photoData =
      member(member(member(*saved, MC_PALVORA_MEDIA_PHOTO), MC_PALVORA_MEDIA_CONTENT),
             MC_PALVORA_MEDIA_DATA);
  const json* thumbnail = member(photoData, MC_PALVORA_MEDIA_THUMBNAIL_URL);
  if (!thumbnail || !thumbnail->is_string()) return refused(MC_PALVORA_MEDIA_THUMBNAIL_URL);

  media.setUrl(thumbnail->get<std::string>() + "/org");
  setError(error, std::nullopt);
  return media.url();
}
