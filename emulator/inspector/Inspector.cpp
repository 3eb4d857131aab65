#include "inspector/Inspector.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Jpeg.h"
#include "base/Protocol.h"
#include "frame/Emulator.h"
#include "frame/Routes.h"

namespace palvora::emulator {

namespace {

using Json = nlohmann::json;

constexpr std::int64_t kDefaultLimit = 50;
constexpr std::int64_t kMaxLimit = 200;
constexpr std::int64_t kMaxOffset = 1000000;
constexpr std::size_t kMaxNames = 200;
// An object row shows this many of its first fields, each cut to kFieldChars characters.
constexpr std::size_t kShownFields = 4;
constexpr std::size_t kFieldChars = 80;
constexpr std::size_t kMaxSearchBytes = 200;
constexpr int kThumbnailSide = 100;

// Only the page's own files, requests and images; no frames, no forms, no plugins.
const char* const kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void privateHeaders(HttpResponse& response) {
  response.setHeader("Cache-Control", "no-store");
  response.setHeader("Referrer-Policy", "no-referrer");
  response.setHeader("X-Frame-Options", "DENY");
}

void replyFile(HttpResponse& response, const char* text, const char* type) {
  response.status = 200;
  response.setContent(text, type);
  response.setHeader("Content-Security-Policy", kPolicy);
  privateHeaders(response);
}

// A bounded integer parameter: `fallback` when absent, nullopt when malformed or out of range.
std::optional<std::int64_t> number(const HttpRequest& request, const char* key,
                                   std::int64_t fallback, std::int64_t low, std::int64_t high) {
  std::optional<std::string> text = param(request, key);
  if (!text) return fallback;
  if (text->empty() || text->size() > 18 ||
      text->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  std::int64_t value = std::stoll(*text);
  if (value < low || value > high) return std::nullopt;
  return value;
}

// The offset and limit of a list request.
struct Page {
  std::int64_t offset = 0;
  std::int64_t limit = kDefaultLimit;
};

std::optional<Page> page(const HttpRequest& request, HttpResponse& response) {
  std::optional<std::int64_t> offset = number(request, "offset", 0, 0, kMaxOffset);
  std::optional<std::int64_t> limit = number(request, "limit", kDefaultLimit, 1, kMaxLimit);
  if (!offset || !limit) {
    replyError(response, 400,
               "offset must be 0.." + std::to_string(kMaxOffset) + " and limit 1.." +
                   std::to_string(kMaxLimit));
    return std::nullopt;
  }
  return Page{*offset, *limit};
}

// At most `limit` characters of UTF-8 `text` (never cutting a character), "..." when cut.
std::string shortened(const std::string& text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == limit) return text.substr(0, i) + "...";
  }
  return text;
}

// "41.000000,28.950000" (a stored position) as "41, 28.95".
std::string shortPosition(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = std::min(text.find(',', start), text.size());
    std::string part = text.substr(start, end - start);
    if (part.find('.') != std::string::npos) {
      part.erase(part.find_last_not_of('0') + 1);
      if (!part.empty() && part.back() == '.') part.pop_back();
    }
    out += (out.empty() ? "" : ", ") + part;
    start = end + 1;
  }
  return out;
}

// The first fields of an object's stored JSON in their stored order, as short texts (the
// object name's own member left out): what a row of the objects table shows.
Json firstFields(const std::string& text) {
  Json fields = Json::array();
  nlohmann::ordered_json data = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!data.is_object()) return fields;
  auto endsWith = [](const std::string& text, const char* suffix) {
    const std::size_t n = std::char_traits<char>::length(suffix);
    return text.size() > n && text.compare(text.size() - n, n, suffix) == 0;
  };
  for (const auto& [member, value] : data.items()) {
    if (member == UC_API_CONTENT_TYPE) continue;
    // A position is three members ("shop_palvora_mobile_loc" and its latitude and
    // longitude): shown once, under its field's name.
    if (endsWith(member, MC_LOCATION_LATITUDE_SUFFIX) ||
        endsWith(member, MC_LOCATION_LONGITUDE_SUFFIX))
      continue;
    std::string key = member;
    std::optional<std::string> position;
    if (endsWith(key, MC_LOCATION_FIELD_SUFFIX) && value.is_string()) {
      key.resize(key.size() - std::char_traits<char>::length(MC_LOCATION_FIELD_SUFFIX));
      position = shortPosition(value.get<std::string>());
    }
    if (fields.size() == kShownFields) break;
    if (position) {
      fields.push_back({{"name", key}, {"value", shortened(*position, kFieldChars)}});
      continue;
    }
    fields.push_back(
        {{"name", key},
         {"value",
          shortened(value.is_string() ? value.get<std::string>()
                                      : value.dump(-1, ' ', false, Json::error_handler_t::replace),
                    kFieldChars)}});
  }
  return fields;
}

// Who owns an object, as a person reads it: the account's e-mail address (else its nickname)
// for a user, "application" for the application itself.
std::string ownerLabel(AccountStore& accounts, const std::string& app,
                       const ContentRecord& record) {
  if (!record.ownedByUser) return "application";
  std::optional<Account> owner = accounts.byId(app, record.ownerId);
  if (!owner) return record.ownerId;
  return owner->email.value_or(owner->nickname);
}

// The fields every object row shows.
Json objectRow(AccountStore& accounts, const std::string& app, const ContentRecord& record) {
  return {{"path", record.path},
          {"contentType", record.contentType},
          {"owner", record.ownerId},
          {"ownedByUser", record.ownedByUser},
          {"created", formatDate(record.createdMs)},
          {"updated", formatDate(record.updatedMs)},
          {"ownerLabel", ownerLabel(accounts, app, record)}};
}

}  // namespace

AppCounts countAppData(Emulator& emulator, const std::string& site) {
  AppCounts counts;
  counts.objects = emulator.content().count(site);
  counts.accounts = emulator.accounts().count(site);
  counts.devices = emulator.pushes().deviceCount(site);
  counts.pushes = emulator.pushes().sendCount(site);
  counts.photos = emulator.photos().count(site);
  return counts;
}

std::string appName(const Emulator& emulator, const App& app) {
  const std::vector<App>& apps = emulator.apps();
  for (std::size_t i = 0; i < apps.size(); ++i) {
    if (apps[i].site == app.site) return "application " + std::to_string(i + 1);
  }
  return "application " + app.site;
}

std::string apiKeyHint(const App& app) {
  return app.apiKey.substr(0, std::min<std::size_t>(4, app.apiKey.size() / 4)) + "...";
}

namespace {

class Inspector {
 public:
  explicit Inspector(Emulator& emulator) : emulator_(emulator) {}

  // The application named by "app" (its site id); nullptr, with the reply made, otherwise.
  const App* app(const HttpRequest& request, HttpResponse& response) const {
    std::string site = param(request, "app").value_or("");
    for (const App& candidate : emulator_.apps()) {
      if (candidate.site == site) return &candidate;
    }
    replyError(response, 404, "no application with this site id (see /_/api/apps)");
    return nullptr;
  }

  Json apps() {
    Json list = Json::array();
    for (const App& app : emulator_.apps()) {
      AppCounts counts = countAppData(emulator_, app.site);
      list.push_back({{"site", app.site},
                      {"name", appName(emulator_, app)},
                      {"apiKeyHint", apiKeyHint(app)},
                      {"objects", counts.objects},
                      {"accounts", counts.accounts},
                      {"devices", counts.devices},
                      {"pushes", counts.pushes},
                      {"photos", counts.photos}});
    }
    return {{"apps", list}};
  }

  // The object names with their counts; with "name", a page of that name's objects.
  void objects(const HttpRequest& request, HttpResponse& response) {
    const App* app = this->app(request, response);
    if (!app) return;
    ContentRepository& content = emulator_.content();
    std::optional<std::string> name = param(request, "name");
    if (!name) {
      Json names = Json::array();
      for (const auto& [named, count] :
           content.names(app->site, static_cast<std::int64_t>(kMaxNames))) {
        names.push_back({{"name", named}, {"count", count}});
      }
      return replyJson(response, {{"names", names}});
    }
    std::optional<Page> page = ::palvora::emulator::page(request, response);
    if (!page) return;
    // "q": only the objects whose path or JSON holds this text (ASCII case ignored).
    std::string search = param(request, "q").value_or("");
    if (search.size() > kMaxSearchBytes) {
      return replyError(response, 400,
                        "q must be at most " + std::to_string(kMaxSearchBytes) + " bytes");
    }
    const std::int64_t total = content.countNamed(app->site, *name, search);
    Json items = Json::array();
    for (const ContentRecord& record :
         content.newestNamed(app->site, *name, search, page->offset, page->limit)) {
      Json row = objectRow(emulator_.accounts(), app->site, record);
      row["fields"] = firstFields(jsonText(record.data));
      items.push_back(std::move(row));
    }
    replyJson(response, {{"name", *name}, {"q", search}, {"total", total}, {"items", items}});
  }

  void object(const HttpRequest& request, HttpResponse& response) {
    const App* app = this->app(request, response);
    if (!app) return;
    std::string path = param(request, "path").value_or("");
    ContentPtr record = emulator_.content().find(app->site, path);
    if (!record) return replyError(response, 404, "no content at this path");
    Json found = objectRow(emulator_.accounts(), app->site, *record);
    found["data"] = record->data;
    replyJson(response, found);
  }

  // Accounts without their password hashes (sessions are never listed).
  void accounts(const HttpRequest& request, HttpResponse& response) {
    const App* app = this->app(request, response);
    if (!app) return;
    std::optional<Page> page = ::palvora::emulator::page(request, response);
    if (!page) return;
    Json items = Json::array();
    auto text = [](const std::optional<std::string>& value) {
      return value ? Json(*value) : Json(nullptr);
    };
    AccountStore& accounts = emulator_.accounts();
    for (const Account& a : accounts.newestFirst(app->site, page->offset, page->limit)) {
      items.push_back({{"id", a.id},
                       {"email", text(a.email)},
                       {"nickname", a.nickname},
                       {"name", text(a.name)},
                       {"surname", text(a.surname)},
                       {"facebookId", text(a.facebookId)},
                       {"twitterId", text(a.twitterId)},
                       {"active", a.active},
                       {"created", formatDate(a.createdMs)}});
    }
    replyJson(response, {{"total", accounts.count(app->site)}, {"items", items}});
  }

  void devices(const HttpRequest& request, HttpResponse& response) {
    const App* app = this->app(request, response);
    if (!app) return;
    std::optional<Page> page = ::palvora::emulator::page(request, response);
    if (!page) return;
    PushStore& pushes = emulator_.pushes();
    Json items = Json::array();
    for (const PushDevice& device :
         pushes.devicesNewestFirst(app->site, page->offset, page->limit)) {
      items.push_back({{"regId", device.regId},
                       {"channel", device.channel},
                       {"registered", formatDate(device.registeredMs)},
                       {"groups", device.groups}});
    }
    Json groups = Json::array();
    for (const auto& [name, size] : pushes.groupSizes(app->site, kMaxLimit)) {
      groups.push_back({{"name", name}, {"devices", size}});
    }
    replyJson(response,
              {{"total", pushes.deviceCount(app->site)}, {"items", items}, {"groups", groups}});
  }

  void pushes(const HttpRequest& request, HttpResponse& response) {
    const App* app = this->app(request, response);
    if (!app) return;
    std::optional<Page> page = ::palvora::emulator::page(request, response);
    if (!page) return;
    PushStore& pushes = emulator_.pushes();
    Json items = Json::array();
    for (const PushSend& send : pushes.sendsNewestFirst(app->site, page->offset, page->limit)) {
      items.push_back({{"id", send.id},
                       {"message", send.message},
                       {"channels", send.channels},
                       {"deviceGroups", send.deviceGroups},
                       {"sent", formatDate(send.sentMs)},
                       {"results", send.results}});
    }
    replyJson(response, {{"total", pushes.sendCount(app->site)}, {"items", items}});
  }

  // Photos by their addresses under /cdn/photos (the page shows the thumbnail size).
  void photos(const HttpRequest& request, HttpResponse& response) {
    const App* app = this->app(request, response);
    if (!app) return;
    std::optional<Page> page = ::palvora::emulator::page(request, response);
    if (!page) return;
    PhotoStore& photos = emulator_.photos();
    Json items = Json::array();
    for (const PhotoEntry& photo : photos.newestFirst(app->site, page->offset, page->limit)) {
      const std::string& id = photo.id;
      items.push_back({{"id", id},
                       {"bytes", photo.bytes},
                       {"address", "/cdn/photos/" + id + "/org"},
                       {"original", "/_/photo?id=" + id + "&size=org"},
                       {"thumbnail", "/_/photo?id=" + id + "&size=thumbnail"}});
    }
    replyJson(response, {{"total", photos.count(app->site)}, {"items", items}});
  }

  // A photo for the page itself: the original, or the thumbnail (kept by /cdn/photos when it
  // was asked for there, else scaled now and not kept). Read here rather than through
  // /cdn/photos so that the page's own image loads neither fill the list of last requests nor
  // take a fault armed for a photo's address. Photos are public at /cdn/photos: this shows
  // nothing more, so it asks for no token (an <img> cannot send one).
  void photo(const HttpRequest& request, HttpResponse& response) {
    std::string id = param(request, "id").value_or("");
    std::string size = param(request, "size").value_or("thumbnail");
    if (size != "org" && size != "thumbnail") {
      return replyError(response, 400, "size must be org or thumbnail");
    }
    std::optional<PhotoSize> found = emulator_.photos().find(id, "thumbnail");
    if (!found) return replyError(response, 404, "no photo with this id");
    std::optional<Bytes> original = std::move(found->original);
    std::optional<Bytes> thumbnail = std::move(found->kept);
    if (size == "thumbnail" && !thumbnail) {
      thumbnail = scaleJpeg(*original, kThumbnailSide);
    }
    const Bytes& bytes = size == "thumbnail" && thumbnail ? *thumbnail : *original;
    bool jpeg = bytes.size() > 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
    response.status = 200;
    response.setContent(std::string(bytes.begin(), bytes.end()),
                        jpeg ? "image/jpeg" : "application/octet-stream");
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.setHeader("Content-Security-Policy", "default-src 'none'");
  }

  // Deletes one content object, whoever owns it.
  void deleteObject(const HttpRequest& request, HttpResponse& response) {
    const App* app = this->app(request, response);
    if (!app) return;
    std::string path = param(request, "path").value_or("");
    bool removed = false;
    emulator_.store().write([&] { removed = emulator_.content().remove(app->site, path); });
    if (!removed) return replyError(response, 404, "no content at this path");
    replyJson(response, {{"deleted", path}});
  }

  void faults(const HttpRequest&, HttpResponse& response) {
    replyJson(response, {{"faults", emulator_.faultList()}});
  }

  void requests(const HttpRequest& request, HttpResponse& response) {
    std::optional<std::int64_t> after =
        number(request, "after", 0, 0, std::numeric_limits<std::int64_t>::max() / 2);
    std::optional<std::int64_t> limit = number(request, "limit", kMaxLimit, 1, kMaxLimit);
    if (!after || !limit) {
      return replyError(response, 400,
                        "after must be a request number and limit 1.." + std::to_string(kMaxLimit));
    }
    replyJson(response,
              {{"items", emulator_.recentRequests().after(static_cast<std::uint64_t>(*after),
                                                          static_cast<std::size_t>(*limit))}});
  }

 private:
  Emulator& emulator_;
};

}  // namespace

void registerInspectorRoutes(Emulator& emulator) {
  auto inspector = std::make_shared<Inspector>(emulator);
  Emulator* emu = &emulator;

  // /_ leads to the page, keeping the query (/_?adminToken=TOKEN opens it too).
  emulator.inspectorGet("/_", false, [](const HttpRequest& request, HttpResponse& response) {
    std::size_t q = request.target.find('?');
    response.status = 308;
    response.setHeader("Location",
                       "/_/" + (q == std::string::npos ? "" : request.target.substr(q)));
    privateHeaders(response);
  });
  // The page holds no data, so it loads without the token and asks for it; a token in the
  // address is checked here, so a wrong one is told at once.
  emulator.inspectorGet("/_/", false, [emu](const HttpRequest& request, HttpResponse& response) {
    if (request.hasParam("adminToken")) {
      if (std::optional<Refusal> refusal = emu->adminTokenRefusal(request)) {
        replyError(response, *refusal);
        privateHeaders(response);
        return;
      }
    }
    replyFile(response, kInspectorHtml, "text/html; charset=utf-8");
  });
  emulator.inspectorGet("/_/inspector.css", false, [](const HttpRequest&, HttpResponse& response) {
    replyFile(response, kInspectorCss, "text/css; charset=utf-8");
  });
  emulator.inspectorGet("/_/favicon.svg", false, [](const HttpRequest&, HttpResponse& response) {
    replyFile(response, kInspectorIcon, "image/svg+xml");
  });
  emulator.inspectorGet("/_/inspector.js", false, [](const HttpRequest&, HttpResponse& response) {
    replyFile(response, kInspectorJs, "text/javascript; charset=utf-8");
  });

  using Member = void (Inspector::*)(const HttpRequest&, HttpResponse&);
  auto api = [&](const std::string& path, Member member) {
    emulator.inspectorGet("/_/api/" + path, true,
                          [inspector, member](const HttpRequest& request, HttpResponse& response) {
                            ((*inspector).*member)(request, response);
                            privateHeaders(response);
                          });
  };
  emulator.inspectorGet("/_/api/apps", true,
                        [inspector](const HttpRequest&, HttpResponse& response) {
                          replyJson(response, inspector->apps());
                          privateHeaders(response);
                        });
  api("objects", &Inspector::objects);
  api("object", &Inspector::object);
  api("accounts", &Inspector::accounts);
  api("devices", &Inspector::devices);
  api("pushes", &Inspector::pushes);
  api("photos", &Inspector::photos);
  api("requests", &Inspector::requests);
  api("faults", &Inspector::faults);
  emulator.inspectorGet("/_/photo", false,
                        [inspector](const HttpRequest& request, HttpResponse& response) {
                          inspector->photo(request, response);
                          response.setHeader("Cache-Control", "private, max-age=3600");
                          response.setHeader("Referrer-Policy", "no-referrer");
                        });

  // The page's actions (POST, loopback, the admin token): the admin endpoints' own work for
  // the application named by "app", and deleting an object.
  auto action = [&](const std::string& path,
                    std::function<void(const HttpRequest&, HttpResponse&)> run) {
    emulator.inspectorPost("/_/api/" + path,
                           [run](const HttpRequest& request, HttpResponse& response) {
                             run(request, response);
                             privateHeaders(response);
                           });
  };
  for (const char* admin : {"reset", "users", "faults", "faults/clear"}) {
    const std::string endpoint = std::string("/admin/") + admin;
    action(admin, [inspector, emu, endpoint](const HttpRequest& request, HttpResponse& response) {
      if (const App* app = inspector->app(request, response)) {
        emu->runAdmin(endpoint, request, response, *app);
      }
    });
  }
  action("delete", [inspector](const HttpRequest& request, HttpResponse& response) {
    inspector->deleteObject(request, response);
  });
}

}  // namespace palvora::emulator
