// Photo endpoints: the upload entry (site, domain, album), the multipart upload, the save,
// and the photo addresses under /cdn/photos/<id>/{org,thumbnail,small,medium,large}.
//
// Uploads are decoded first: what is not a JPEG that decodes is refused and nothing is
// stored. Uploaded bytes wait under a random upload key (kept as a digest) until the save
// gives them a random photo id. Bytes live in SQLite under those generated names only: no
// client text reaches a file path. The smaller sizes are scaled on first request and kept.
//
// Photo addresses name the host the save request came to (its Host header), so they work
// through whatever address clients reach the emulator by; the photo paths are served under
// any host and port. Addresses already written into content data stay as written.
#include <map>
#include <optional>
#include <string>

#include "frame/Emulator.h"
#include "base/Jpeg.h"
#include "base/Protocol.h"
#include "frame/Routes.h"

namespace palvora::emulator {

namespace {

constexpr std::int64_t kUploadLifetimeMs = 60LL * 60 * 1000;
const char* const kFilePart = "Filedata";
const char* const kOriginal = "org";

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

class PhotoStore {
 public:
  explicit PhotoStore(Store& store) : store_(store) {
    store_.addSchema(
        "CREATE TABLE IF NOT EXISTS photo_uploads ("
        " key_hash TEXT PRIMARY KEY,"
        " app TEXT NOT NULL,"
        " owner TEXT NOT NULL,"
        " bytes BLOB NOT NULL,"
        " created_ms INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS photos ("
        " id TEXT NOT NULL,"
        " variant TEXT NOT NULL,"
        " app TEXT NOT NULL,"
        " bytes BLOB,"  // NULL: the same bytes as the original
        " PRIMARY KEY (id, variant));");
    store_.addAppTable("photo_uploads");
    store_.addAppTable("photos");
  }

  std::string addUpload(const std::string& app, const std::string& owner, const Bytes& bytes) {
    std::string key = randomHex(16);
    std::int64_t now = nowMs();
    store_.transaction([&] {
      store_.exec("DELETE FROM photo_uploads WHERE created_ms < ?", {now - kUploadLifetimeMs});
      store_.exec(
          "INSERT INTO photo_uploads (key_hash, app, owner, bytes, created_ms) VALUES (?, ?, ?, ?, "
          "?)",
          {sha256Hex(key), app, owner, bytes, now});
    });
    return key;
  }

  // Turns the upload into a photo; the new photo id, or nullopt for an unknown upload.
  std::optional<std::string> save(const std::string& app, const std::string& owner,
                                  const std::string& key) {
    std::optional<std::string> id;
    store_.transaction([&] {
      std::optional<Bytes> bytes;
      std::string digest = sha256Hex(key);
      store_.exec(
          "SELECT bytes FROM photo_uploads WHERE key_hash = ? AND app = ? AND owner = ? AND "
          "created_ms >= ?",
          {digest, app, owner, nowMs() - kUploadLifetimeMs},
          [&](const Row& row) { bytes = row.blob(0); });
      if (!bytes) return;
      store_.exec("DELETE FROM photo_uploads WHERE key_hash = ?", {digest});
      id = randomHex(16);
      store_.exec("INSERT INTO photos (id, variant, app, bytes) VALUES (?, ?, ?, ?)",
                  {*id, std::string(kOriginal), app, *bytes});
    });
    return id;
  }

  // The bytes of one size, scaled (and kept) on first request; nullopt for an unknown photo.
  std::optional<Bytes> variant(const std::string& id, const std::string& name) {
    std::optional<Bytes> original;
    std::string app;
    bool sameAsOriginal = false;
    std::optional<Bytes> stored;
    store_.exec("SELECT variant, app, bytes FROM photos WHERE id = ? AND variant IN (?, ?)",
                {id, std::string(kOriginal), name}, [&](const Row& row) {
                  std::string which = row.text(0);
                  if (which == kOriginal) {
                    original = row.blob(2);
                    app = row.text(1);
                  }
                  if (which == name) {
                    if (row.isNull(2)) {
                      sameAsOriginal = true;
                    } else {
                      stored = row.blob(2);
                    }
                  }
                });
    if (!original) return std::nullopt;
    if (name == kOriginal || sameAsOriginal) return original;
    if (stored) return stored;
    auto size = sizes().find(name);
    if (size == sizes().end()) return std::nullopt;
    std::optional<Bytes> scaled = scaleJpeg(*original, size->second);
    SqlValue kept = scaled ? SqlValue(*scaled) : SqlValue(nullptr);
    store_.exec("INSERT OR REPLACE INTO photos (id, variant, app, bytes) VALUES (?, ?, ?, ?)",
                {id, name, app, kept});
    return scaled ? scaled : original;
  }

 private:
  Store& store_;
};

}  // namespace

void registerPhotoRoutes(Emulator& emulator) {
  auto photos = std::make_shared<PhotoStore>(emulator.store());
  Emulator* emu = &emulator;

  emulator.get(endpointPath(UC_UPLOAD_URL),
               [emu](const HttpRequest& request, HttpResponse& response, const Caller& caller) {
                 std::string domain =
                     param(request, UC_UPLOAD_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN).value_or("");
                 if (!isHostName(domain)) domain = emu->options().domain;
                 nlohmann::json album = {{MC_CONTENT, {{MC_PATH, albumPath(caller)}}}};
                 replyJson(response, {{UC_SITE, caller.app},
                                      {UC_DOMAIN, domain},
                                      {UC_ALBUM_LIST, nlohmann::json::array({album})}});
               });

  emulator.post(endpointPath(UC_SWF_URL), [photos](const HttpRequest& request,
                                                   HttpResponse& response, const Caller& caller) {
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

  emulator.get(endpointPath(UC_SAVE_PHOTO_URL), [emu, photos](const HttpRequest& request,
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
    std::string cdn = (host && isHostHeader(*host) ? "http://" + *host : emu->url()) + "/cdn";
    nlohmann::json content = {
        {MC_PALVORA_MEDIA_DATA, {{MC_PALVORA_MEDIA_THUMBNAIL_URL, cdn + "/photos/" + *id}}},
        {MC_PATH, album + "/" + *id}};
    replyJson(response, {{MC_PALVORA_MEDIA_PHOTO, {{MC_PALVORA_MEDIA_CONTENT, content}}}});
  });

  // /cdn/photos/<32 hex digits>/<size>
  emulator.publicGet("/cdn/photos/", [photos](const HttpRequest& request, HttpResponse& response) {
    const std::vector<std::string>& segments = request.matches;
    bool wellFormed = segments.size() == 2 && segments[0].size() == 32 &&
                      segments[0].find_first_not_of("0123456789abcdef") == std::string::npos &&
                      (segments[1] == kOriginal || sizes().count(segments[1]) > 0);
    std::optional<Bytes> bytes =
        wellFormed ? photos->variant(segments[0], segments[1]) : std::nullopt;
    if (!bytes) return replyError(response, 404, "no photo at this address");
    response.status = 200;
    response.setContent(std::string(bytes->begin(), bytes->end()), mediaType(*bytes));
  });
}

}  // namespace palvora::emulator
