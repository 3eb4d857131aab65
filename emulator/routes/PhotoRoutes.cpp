// Photo endpoints: the upload entry (site, domain, album), the multipart upload, the save,
// and the photo addresses under /cdn/photos/<id>/{org,thumbnail,small,medium,large}.
//
// Uploads are decoded first: what is not a JPEG that decodes is refused and nothing is
// stored. Uploaded bytes wait under a random upload key (kept as a digest) until the save
// gives them a random photo id (PhotoStore). Bytes live in SQLite under those generated names
// only: no client text reaches a file path. The smaller sizes are scaled here on first
// request and kept in the store.
//
// Photo addresses name the host the save request came to (its Host header), so they work
// through whatever address clients reach the emulator by; the photo paths are served under
// any host and port. Addresses already written into content data stay as written.
#include <map>
#include <optional>
#include <string>

#include "base/Jpeg.h"
#include "base/Protocol.h"
#include "base/Util.h"
#include "frame/Routes.h"
#include "stores/PhotoStore.h"

namespace palvora::emulator {

namespace {

const char* const kFilePart = "Filedata";
const char* const kOriginal = PhotoStore::kOriginal;

// Longest side of each smaller size.
const std::map<std::string, int>& sizes() {
  static const std::map<std::string, int> table = {
      {"thumbnail", 100}, {"small", 240}, {"medium", 480}, {"large", 960}};
  return table;
}

// One album per owner; its path is derived, so no album table is needed.
std::string albumPath(const Caller& caller) {
  std::string kind = caller.userId ? "user" : "app";
  return "/albums/" + sha256Hex(caller.app + "\n" + kind + "\n" + caller.ownerId()).substr(0, 16);
}

bool isHostName(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A Host header value: a host name, an IPv4 address or a bracketed IPv6 address, with an
// optional port.
bool isHostHeader(const std::string& text) {
  if (text.empty() || text.size() > 260) return false;
  std::string host = text;
  std::size_t colon = text.rfind(':');
  if (colon != std::string::npos && text.find(']', colon) == std::string::npos) {
    std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    host = text.substr(0, colon);
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return host.find_first_not_of("0123456789abcdefABCDEF:.", 1) == host.size() - 1;
  }
  return isHostName(host);
}

std::string mediaType(const Bytes& bytes) {
  auto starts = [&](std::initializer_list<int> magic) {
    if (bytes.size() < magic.size()) return false;
    std::size_t i = 0;
    for (int b : magic) {
      if (bytes[i++] != b) return false;
    }
    return true;
  };
  if (starts({0xFF, 0xD8, 0xFF})) return "image/jpeg";
  if (starts({0x89, 'P', 'N', 'G'})) return "image/png";
  if (starts({'G', 'I', 'F', '8'})) return "image/gif";
  return "application/octet-stream";
}

// The bytes of one size, scaled (and kept) on first request; nullopt for an unknown photo.
std::optional<Bytes> photoSize(PhotoStore& photos, const std::string& id, const std::string& name) {
  std::optional<PhotoSize> found = photos.find(id, name);
  if (!found) return std::nullopt;
  if (name == kOriginal || found->sameAsOriginal) return found->original;
  if (found->kept) return found->kept;
  auto size = sizes().find(name);
  if (size == sizes().end()) return std::nullopt;
  std::optional<Bytes> scaled = scaleJpeg(found->original, size->second);
  photos.keepSize(found->app, id, name, scaled);
  return scaled ? scaled : found->original;
}

}  // namespace

void registerPhotoRoutes(RouteTable& routes, PhotoStore& store, const std::string& siteDomain) {
  PhotoStore* photos = &store;
  RouteTable* table = &routes;

  routes.get(
      endpointPath(UC_UPLOAD_URL),
      [siteDomain](const HttpRequest& request, HttpResponse& response, const Caller& caller) {
        std::string domain =
            param(request, UC_UPLOAD_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN).value_or("");
        if (!isHostName(domain)) domain = siteDomain;
        nlohmann::json album = {{MC_CONTENT, {{MC_PATH, albumPath(caller)}}}};
        replyJson(response, {{UC_SITE, caller.app},
                             {UC_DOMAIN, domain},
                             {UC_ALBUM_LIST, nlohmann::json::array({album})}});
      });

  routes.post(endpointPath(UC_SWF_URL), [photos](const HttpRequest& request, HttpResponse& response,
                                                 const Caller& caller) {
    const HttpPart* file = request.isMultipart() ? request.part(kFilePart) : nullptr;
    if (!file) {
      return replyError(response, 400, "the upload needs a multipart file part named Filedata");
    }
    if (file->content.empty()) return replyError(response, 400, "the uploaded file is empty");
    Bytes bytes(file->content.begin(), file->content.end());
    if (!decodeJpeg(bytes)) {
      return replyError(response, 400,
                        "the uploaded file is not a JPEG image that decodes; nothing was stored");
    }
    replyJson(response, {{UC_UPLOAD_KEY, photos->addUpload(caller.app, caller.ownerId(), bytes)}});
  });

  routes.get(endpointPath(UC_SAVE_PHOTO_URL), [table, photos](const HttpRequest& request,
                                                              HttpResponse& response,
                                                              const Caller& caller) {
    std::string album = param(request, UC_SAVE_PHOTO_URL_PARAMS_ALBUM).value_or("");
    std::string key = param(request, UC_SAVE_PHOTO_URL_PARAMS_UPLOADED_PHOTO_HASH).value_or("");
    if (album != albumPath(caller)) {
      return replyError(response, 403, "album is not the caller's album (see the upload entry)");
    }
    if (key.empty()) return replyError(response, 400, "the uploadedPhotoHash parameter is missing");
    std::optional<std::string> id = photos->save(caller.app, caller.ownerId(), key);
    if (!id)
      return replyError(response, 404, "no upload with this key (unknown, saved or expired)");
    // The address the client reached the emulator by; the listening address without one.
    std::optional<std::string> host = request.header("Host");
    std::string cdn = (host && isHostHeader(*host) ? "http://" + *host : table->url()) + "/cdn";
    nlohmann::json content = {
        {MC_PALVORA_MEDIA_DATA, {{MC_PALVORA_MEDIA_THUMBNAIL_URL, cdn + "/photos/" + *id}}},
        {MC_PATH, album + "/" + *id}};
    replyJson(response, {{MC_PALVORA_MEDIA_PHOTO, {{MC_PALVORA_MEDIA_CONTENT, content}}}});
  });

  // /cdn/photos/<32 hex digits>/<size>
  routes.publicGet("/cdn/photos/", [photos](const HttpRequest& request, HttpResponse& response) {
    const std::vector<std::string>& segments = request.matches;
    bool wellFormed = segments.size() == 2 && segments[0].size() == 32 &&
                      segments[0].find_first_not_of("0123456789abcdef") == std::string::npos &&
                      (segments[1] == kOriginal || sizes().count(segments[1]) > 0);
    std::optional<Bytes> bytes =
        wellFormed ? photoSize(*photos, segments[0], segments[1]) : std::nullopt;
    if (!bytes) return replyError(response, 404, "no photo at this address");
    response.status = 200;
    response.setContent(std::string(bytes->begin(), bytes->end()), mediaType(*bytes));
  });
}

}  // namespace palvora::emulator
