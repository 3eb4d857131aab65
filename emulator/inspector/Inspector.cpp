#include "inspector/Inspector.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "frame/Emulator.h"
#include "base/Protocol.h"
#include "frame/Routes.h"

namespace palvora::emulator {

namespace {

using Json = nlohmann::json;

constexpr std::int64_t kDefaultLimit = 50;
constexpr std::int64_t kMaxLimit = 200;
constexpr std::int64_t kMaxOffset = 1000000;
constexpr std::size_t kMaxNames = 200;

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

Json parsed(const std::string& text) {
  Json value = Json::parse(text, nullptr, false);
  return value.is_discarded() ? Json(text) : value;
}

class Inspector {
 public:
  explicit Inspector(Emulator& emulator) : emulator_(emulator), store_(emulator.store()) {}

  // The application named by "app" (its site id); nullptr, with the reply made, otherwise.
  const App* app(const HttpRequest& request, HttpResponse& response) const {
    std::string site = param(request, "app").value_or("");
    for (const App& candidate : emulator_.apps()) {
      if (candidate.site == site) return &candidate;
    }
    replyError(response, 404, "no application with this site id (see /_/api/apps)");
    return nullptr;
  }

  std::int64_t count(const std::string& sql, const std::string& site) {
    return store_.queryInteger(sql, {site}).value_or(0);
  }

  Json apps() {
    Json list = Json::array();
    for (const App& app : emulator_.apps()) {
      // Enough of the key to tell applications apart, never the key itself.
      std::string hint = app.apiKey.substr(0, std::min<std::size_t>(4, app.apiKey.size() / 4));
      list.push_back(
          {{"site", app.site},
           {"apiKeyHint", hint + "..."},
           {"objects", count("SELECT count(*) FROM contents WHERE app = ?", app.site)},
           {"accounts", count("SELECT count(*) FROM accounts WHERE app = ?", app.site)},
           {"devices", count("SELECT count(*) FROM push_devices WHERE app = ?", app.site)},
           {"pushes", count("SELECT count(*) FROM push_sends WHERE app = ?", app.site)},
           {"photos",
            count("SELECT count(*) FROM photos WHERE app = ? AND variant = 'org'", app.site)}});
    }
    return {{"apps", list}};
  }

  // The object names with their counts; with "name", a page of that name's objects.
  void objects(const HttpRequest& request, HttpResponse& response) {
    const App* app = this->app(request, response);
    if (!app) return;
    const std::string nameOf =
        std::string("coalesce(json_extract(data, '$.\"") + UC_API_CONTENT_TYPE + "\"'), '')";
    std::optional<std::string> name = param(request, "name");
    if (!name) {
      Json names = Json::array();
      store_.exec("SELECT " + nameOf +
                      " AS n, count(*) FROM contents WHERE app = ? AND json_valid(data)"
                      " GROUP BY n ORDER BY n LIMIT ?",
                  {app->site, static_cast<std::int64_t>(kMaxNames)}, [&](const Row& row) {
                    names.push_back({{"name", row.text(0)}, {"count", row.integer(1)}});
                  });
      return replyJson(response, {{"names", names}});
    }
    std::optional<Page> page = ::palvora::emulator::page(request, response);
    if (!page) return;
    const std::string where =
        " FROM contents WHERE app = ? AND json_valid(data) AND " + nameOf + " = ?";
    Json items = Json::array();
    store_.exec("SELECT path, content_type, owner_id, owned_by_user, created_ms, updated_ms" +
                    where + " ORDER BY seq DESC LIMIT ? OFFSET ?",
                {app->site, *name, page->limit, page->offset}, [&](const Row& row) {
                  items.push_back({{"path", row.text(0)},
                                   {"contentType", row.text(1)},
                                   {"owner", row.text(2)},
                                   {"ownedByUser", row.integer(3) != 0},
                                   {"created", formatDate(row.integer(4))},
                                   {"updated", formatDate(row.integer(5))}});
                });
    std::int64_t total =
        store_.queryInteger("SELECT count(*)" + where, {app->site, *name}).value_or(0);
    replyJson(response, {{"name", *name}, {"total", total}, {"items", items}});
  }

  void object(const HttpRequest& request, HttpResponse& response) {
    const App* app = this->app(request, response);
    if (!app) return;
    std::string path = param(request, "path").value_or("");
    std::optional<Json> found;
    store_.exec(
        "SELECT path, content_type, owner_id, owned_by_user, created_ms, updated_ms, data"
        " FROM contents WHERE app = ? AND path = ?",
        {app->site, path}, [&](const Row& row) {
          found = Json{{"path", row.text(0)},
                       {"contentType", row.text(1)},
                       {"owner", row.text(2)},
                       {"ownedByUser", row.integer(3) != 0},
                       {"created", formatDate(row.integer(4))},
                       {"updated", formatDate(row.integer(5))},
                       {"data", parsed(row.text(6))}};
        });
    if (!found) return replyError(response, 404, "no content at this path");
    replyJson(response, *found);
  }

  // Accounts without their password hashes (sessions are never listed).
  void accounts(const HttpRequest& request, HttpResponse& response) {
    const App* app = this->app(request, response);
    if (!app) return;
    std::optional<Page> page = ::palvora::emulator::page(request, response);
    if (!page) return;
    Json items = Json::array();
    auto text = [](const Row& row, int column) {
      return row.isNull(column) ? Json(nullptr) : Json(row.text(column));
    };
    store_.exec(
        "SELECT id, email, nickname, name, surname, facebook_id, twitter_id, active, created_ms"
        " FROM accounts WHERE app = ? ORDER BY created_ms DESC, id LIMIT ? OFFSET ?",
        {app->site, page->limit, page->offset}, [&](const Row& row) {
          items.push_back({{"id", row.text(0)},
                           {"email", text(row, 1)},
                           {"nickname", row.text(2)},
                           {"name", text(row, 3)},
                           {"surname", text(row, 4)},
                           {"facebookId", text(row, 5)},
                           {"twitterId", text(row, 6)},
                           {"active", row.integer(7) != 0},
                           {"created", formatDate(row.integer(8))}});
        });
    replyJson(response, {{"total", count("SELECT count(*) FROM accounts WHERE app = ?", app->site)},
                         {"items", items}});
  }

  void devices(const HttpRequest& request, HttpResponse& response) {
    const App* app = this->app(request, response);
    if (!app) return;
    std::optional<Page> page = ::palvora::emulator::page(request, response);
    if (!page) return;
    Json items = Json::array();
    store_.exec(
        "SELECT d.reg_id, d.channel, d.registered_ms,"
        " (SELECT json_group_array(group_name) FROM (SELECT group_name FROM push_memberships m"
        "  WHERE m.app = d.app AND m.reg_id = d.reg_id ORDER BY group_name LIMIT 100))"
        " FROM push_devices d WHERE d.app = ? ORDER BY d.registered_ms DESC, d.reg_id"
        " LIMIT ? OFFSET ?",
        {app->site, page->limit, page->offset}, [&](const Row& row) {
          items.push_back({{"regId", row.text(0)},
                           {"channel", row.text(1)},
                           {"registered", formatDate(row.integer(2))},
                           {"groups", parsed(row.text(3))}});
        });
    Json groups = Json::array();
    store_.exec(
        "SELECT g.name, (SELECT count(*) FROM push_memberships m WHERE m.app = g.app AND"
        " m.group_name = g.name) FROM push_groups g WHERE g.app = ? ORDER BY g.name LIMIT ?",
        {app->site, kMaxLimit}, [&](const Row& row) {
          groups.push_back({{"name", row.text(0)}, {"devices", row.integer(1)}});
        });
    replyJson(response,
              {{"total", count("SELECT count(*) FROM push_devices WHERE app = ?", app->site)},
               {"items", items},
               {"groups", groups}});
  }

  void pushes(const HttpRequest& request, HttpResponse& response) {
    const App* app = this->app(request, response);
    if (!app) return;
    std::optional<Page> page = ::palvora::emulator::page(request, response);
    if (!page) return;
    Json items = Json::array();
    store_.exec(
        "SELECT id, message, channels, device_groups, sent_ms, results FROM push_sends"
        " WHERE app = ? ORDER BY seq DESC LIMIT ? OFFSET ?",
        {app->site, page->limit, page->offset}, [&](const Row& row) {
          items.push_back({{"id", row.text(0)},
                           {"message", row.text(1)},
                           {"channels", parsed(row.text(2))},
                           {"deviceGroups", parsed(row.text(3))},
                           {"sent", formatDate(row.integer(4))},
                           {"results", parsed(row.text(5))}});
        });
    replyJson(response,
              {{"total", count("SELECT count(*) FROM push_sends WHERE app = ?", app->site)},
               {"items", items}});
  }

  // Photos by their addresses under /cdn/photos (the page shows the thumbnail size).
  void photos(const HttpRequest& request, HttpResponse& response) {
    const App* app = this->app(request, response);
    if (!app) return;
    std::optional<Page> page = ::palvora::emulator::page(request, response);
    if (!page) return;
    Json items = Json::array();
    store_.exec(
        "SELECT id, length(bytes) FROM photos WHERE app = ? AND variant = 'org'"
        " ORDER BY rowid DESC LIMIT ? OFFSET ?",
        {app->site, page->limit, page->offset}, [&](const Row& row) {
          const std::string id = row.text(0);
          items.push_back({{"id", id},
                           {"bytes", row.integer(1)},
                           {"original", "/cdn/photos/" + id + "/org"},
                           {"thumbnail", "/cdn/photos/" + id + "/thumbnail"}});
        });
    replyJson(response, {{"total", count("SELECT count(*) FROM photos WHERE app = ? AND"
                                         " variant = 'org'",
                                         app->site)},
                         {"items", items}});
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
  Store& store_;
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
}

}  // namespace palvora::emulator
