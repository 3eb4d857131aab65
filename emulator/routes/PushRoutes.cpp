// Push endpoints: device registration by token and with device details, device groups,
// device details and sends.
//
// Nothing is delivered to real devices. A send counts the registered devices of each
// selected channel (limited to the named groups, when there are any), answers with one
// record per platform, and is recorded; POST /admin/push/sends lists the recorded sends so
// that a developer can see what would have gone out. POST /admin/push/registerDevice
// registers a device of any channel (the library itself registers iOS devices only).
//
// Every reply carries "code" (1000 on success) and "message"; failures also get an HTTP
// status that names the kind of failure, though the library reads only the JSON.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frame/Emulator.h"
#include "base/Protocol.h"
#include "frame/Routes.h"

namespace palvora::emulator {

namespace {

using Json = nlohmann::json;

constexpr std::int64_t kCodeOk = 1000;
constexpr std::int64_t kCodeInvalid = 1001;    // a parameter is missing or malformed
constexpr std::int64_t kCodeNoDevice = 1002;   // no device registered with this regId
constexpr std::int64_t kCodeForbidden = 1003;  // a token that is not the application's

constexpr std::size_t kMaxRegIdBytes = 4096;
constexpr std::size_t kMaxGroupNameBytes = 128;
constexpr std::size_t kMaxGroups = 100;
constexpr std::size_t kMaxMessageBytes = 64 * 1024;
constexpr std::int64_t kDefaultListedSends = 100;
constexpr std::int64_t kMaxListedSends = 1000;

const char* const kLimitParam = "limit";
const char* const kRegisterDate = "registerDate";
const char* const kFinishDate = "finishDate";

// Reply members of the send records that the library names by constant elsewhere.
const char* const kSendId = "id";
const char* const kSendResults = "results";

// A refusal's reply code follows from its status.
std::int64_t codeOf(const Refusal& refusal) {
  switch (refusal.status) {
    case 403:
      return kCodeForbidden;
    case 404:
      return kCodeNoDevice;
    default:
      return kCodeInvalid;
  }
}

void replyOk(HttpResponse& response, const std::string& message, Json result = nullptr) {
  Json body = {{MC_CODE, kCodeOk}, {MC_CONTENT_MESSAGE, message}};
  if (!result.is_null()) body[MC_RESULT] = std::move(result);
  replyJson(response, body);
}

void replyFailure(HttpResponse& response, const Refusal& refusal) {
  replyJson(response, {{MC_CODE, codeOf(refusal)}, {MC_CONTENT_MESSAGE, refusal.message}},
            refusal.status);
}

Refusal invalid(const std::string& message) { return {400, message}; }

bool isChannel(const std::string& name) {
  return name == MC_PUSH_IOS_NAME_KEY || name == MC_PUSH_ANDROID_NAME_KEY;
}

// A push token: 1 to kMaxRegIdBytes bytes without blanks or control characters.
bool isRegId(const std::string& regId) {
  if (regId.empty() || regId.size() > kMaxRegIdBytes) return false;
  for (unsigned char c : regId) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool isGroupName(const std::string& name) {
  if (name.empty() || name.size() > kMaxGroupNameBytes) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// A parameter holding the JSON text of an array of names: absent stays absent; anything
// but an array of valid names is a failure. Repeated names count once, first place kept.
std::optional<std::vector<std::string>> nameList(const HttpRequest& request, const char* key,
                                                 bool (*valid)(const std::string&),
                                                 std::optional<Refusal>* failure) {
  std::optional<std::string> text = param(request, key);
  if (!text) return std::nullopt;
  const std::string what = std::string("\"") + key + "\"";
  std::string error;
  std::optional<Json> read = readJson(*text, &error);
  if (!read || !read->is_array()) {
    *failure = invalid(what + " must be the JSON text of an array of names" +
                       (read ? "" : " (" + error + ")") + ": " + excerpt(*text));
    return std::nullopt;
  }
  const Json& value = *read;
  if (value.size() > kMaxGroups) {
    *failure = invalid(what + " may hold at most " + std::to_string(kMaxGroups) + " names");
    return std::nullopt;
  }
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const Json& element : value) {
    if (!element.is_string() || !valid(element.get_ref<const std::string&>())) {
      *failure = invalid(what + " holds a name that is not valid: " + excerpt(jsonText(element)));
      return std::nullopt;
    }
    const std::string& name = element.get_ref<const std::string&>();
    if (seen.insert(name).second) names.push_back(name);
  }
  return names;
}

bool isAnyGroupName(const std::string& name) { return isGroupName(name); }
bool isChannelName(const std::string& name) { return isChannel(name); }

std::optional<std::string> requiredRegId(const HttpRequest& request,
                                         std::optional<Refusal>* failure) {
  std::optional<std::string> regId = param(request, MC_PUSH_REG_ID);
  if (!regId || !isRegId(*regId)) {
    *failure = invalid("\"regId\" must be 1 to " + std::to_string(kMaxRegIdBytes) +
                       " bytes without blanks");
    return std::nullopt;
  }
  return regId;
}

struct Device {
  std::string channel;
  std::int64_t registeredMs = 0;
  std::vector<std::string> groups;
};

class PushStore {
 public:
  explicit PushStore(Store& store) : store_(store) {
    store_.addSchema(
        "CREATE TABLE IF NOT EXISTS push_devices ("
        " app TEXT NOT NULL,"
        " reg_id TEXT NOT NULL,"
        " channel TEXT NOT NULL,"
        " registered_ms INTEGER NOT NULL,"
        " PRIMARY KEY (app, reg_id));"
        "CREATE TABLE IF NOT EXISTS push_groups ("
        " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
        " app TEXT NOT NULL,"
        " name TEXT NOT NULL,"
        " UNIQUE (app, name));"
        "CREATE TABLE IF NOT EXISTS push_memberships ("
        " app TEXT NOT NULL,"
        " reg_id TEXT NOT NULL,"
        " group_name TEXT NOT NULL,"
        " PRIMARY KEY (app, reg_id, group_name));"
        "CREATE TABLE IF NOT EXISTS push_sends ("
        " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
        " app TEXT NOT NULL,"
        " id TEXT NOT NULL,"
        " message TEXT NOT NULL,"
        " channels TEXT NOT NULL,"
        " device_groups TEXT NOT NULL,"
        " sent_ms INTEGER NOT NULL,"
        " results TEXT NOT NULL);"
        "CREATE INDEX IF NOT EXISTS push_sends_app ON push_sends (app, seq)");
    store_.addAppTable("push_devices");
    store_.addAppTable("push_groups");
    store_.addAppTable("push_memberships");
    store_.addAppTable("push_sends");
  }

  // Registers the device (keeping the first registration date) on `channel`. With `groups`
  // its memberships become exactly those groups, each created on first use; without, they
  // stay as they are.
  void registerDevice(const std::string& app, const std::string& regId, const std::string& channel,
                      const std::optional<std::vector<std::string>>& groups) {
    store_.transaction([&] {
      store_.exec(
          "INSERT INTO push_devices (app, reg_id, channel, registered_ms) VALUES (?, ?, ?, ?)"
          " ON CONFLICT (app, reg_id) DO UPDATE SET channel = excluded.channel",
          {app, regId, channel, nowMs()});
      if (!groups) return;
      store_.exec("DELETE FROM push_memberships WHERE app = ? AND reg_id = ?", {app, regId});
      for (const std::string& group : *groups) {
        store_.exec("INSERT OR IGNORE INTO push_groups (app, name) VALUES (?, ?)", {app, group});
        store_.exec(
            "INSERT OR IGNORE INTO push_memberships (app, reg_id, group_name) VALUES (?, ?, ?)",
            {app, regId, group});
      }
    });
  }

  // Removes the device and its memberships (the groups stay); false when it was unknown.
  bool unregisterDevice(const std::string& app, const std::string& regId) {
    int removed = 0;
    store_.transaction([&] {
      removed = store_.exec("DELETE FROM push_devices WHERE app = ? AND reg_id = ?", {app, regId});
      store_.exec("DELETE FROM push_memberships WHERE app = ? AND reg_id = ?", {app, regId});
    });
    return removed > 0;
  }

  // The application's group names in the order they were created.
  std::vector<std::string> groups(const std::string& app) {
    std::vector<std::string> names;
    store_.exec("SELECT name FROM push_groups WHERE app = ? ORDER BY seq", {app},
                [&](const Row& row) { names.push_back(row.text(0)); });
    return names;
  }

  std::optional<Device> device(const std::string& app, const std::string& regId) {
    StoreLock guard(store_.mutex());
    std::optional<Device> device;
    store_.exec("SELECT channel, registered_ms FROM push_devices WHERE app = ? AND reg_id = ?",
                {app, regId}, [&](const Row& row) {
                  device = Device{row.text(0), row.integer(1), {}};
                });
    if (!device) return std::nullopt;
    store_.exec(
        "SELECT m.group_name FROM push_memberships m JOIN push_groups g"
        " ON g.app = m.app AND g.name = m.group_name"
        " WHERE m.app = ? AND m.reg_id = ? ORDER BY g.seq",
        {app, regId}, [&](const Row& row) { device->groups.push_back(row.text(0)); });
    return device;
  }

  // The devices of `channel`, limited to members of at least one of `groups` when given.
  std::int64_t countDevices(const std::string& app, const std::string& channel,
                            const std::optional<std::vector<std::string>>& groups) {
    if (!groups) {
      return store_
          .queryInteger("SELECT COUNT(*) FROM push_devices WHERE app = ? AND channel = ?",
                        {app, channel})
          .value_or(0);
    }
    return store_
        .queryInteger(
            "SELECT COUNT(*) FROM push_devices d WHERE d.app = ? AND d.channel = ? AND EXISTS"
            " (SELECT 1 FROM push_memberships m WHERE m.app = d.app AND m.reg_id = d.reg_id"
            " AND m.group_name IN (SELECT value FROM json_each(?)))",
            {app, channel, jsonText(Json(*groups))})
        .value_or(0);
  }

  void recordSend(const std::string& app, const std::string& id, const std::string& message,
                  const std::vector<std::string>& channels,
                  const std::optional<std::vector<std::string>>& groups, std::int64_t sentMs,
                  const Json& results) {
    store_.exec(
        "INSERT INTO push_sends (app, id, message, channels, device_groups, sent_ms, results)"
        " VALUES (?, ?, ?, ?, ?, ?, ?)",
        {app, id, message, jsonText(Json(channels)),
         jsonText(groups ? Json(*groups) : Json::array()), sentMs, jsonText(results)});
  }

  // The last `limit` sends of the application, oldest first.
  Json sends(const std::string& app, std::int64_t limit) {
    Json list = Json::array();
    store_.exec(
        "SELECT id, message, channels, device_groups, sent_ms, results FROM"
        " (SELECT * FROM push_sends WHERE app = ? ORDER BY seq DESC LIMIT ?) ORDER BY seq",
        {app, limit}, [&](const Row& row) {
          list.push_back({{kSendId, row.text(0)},
                          {MC_PUSH_MESSAGE, row.text(1)},
                          {MC_PUSH_CHANNELS, Json::parse(row.text(2), nullptr, false)},
                          {MC_PUSH_DEVICE_GROUPS, Json::parse(row.text(3), nullptr, false)},
                          {MC_PUSH_SEND_DATE, row.integer(4)},
                          {kSendResults, Json::parse(row.text(5), nullptr, false)}});
        });
    return list;
  }

 private:
  Store& store_;
};

// True when every "st" of the request is a token of the caller's application. Token
// registration carries "st" twice: the client's current token, then the API key.
bool everyTokenIsTheApplications(Emulator& emulator, const HttpRequest& request,
                                 const Caller& caller) {
  auto range = request.params.equal_range(MC_PALVORA_USER_SECURITY_TOKEN);
  for (auto it = range.first; it != range.second; ++it) {
    const App* app = emulator.appForApiKey(it->second);
    if (app) {
      if (app->site != caller.app) return false;
      continue;
    }
    std::optional<Session> session = emulator.sessions().resolve(it->second);
    if (!session || session->app != caller.app) return false;
  }
  return true;
}

// Registration with device details: the channel named (else `defaultChannel`) and exactly
// the groups named (none when "deviceGroups" is absent).
void registerWithDetails(PushStore& pushes, const char* defaultChannel, const HttpRequest& request,
                         HttpResponse& response, const Caller& caller) {
  std::optional<Refusal> failure;
  std::optional<std::string> regId = requiredRegId(request, &failure);
  if (!regId) return replyFailure(response, *failure);
  std::string channel = param(request, MC_PUSH_CHANNEL).value_or(defaultChannel);
  if (!isChannel(channel))
    return replyFailure(response, invalid("unknown channel: " + excerpt(channel)));
  auto groups = nameList(request, MC_PUSH_DEVICE_GROUPS, isAnyGroupName, &failure);
  if (failure) return replyFailure(response, *failure);
  pushes.registerDevice(caller.app, *regId, channel, groups.value_or(std::vector<std::string>()));
  replyOk(response, "device registered");
}

}  // namespace

void registerPushRoutes(Emulator& emulator) {
  auto pushes = std::make_shared<PushStore>(emulator.store());
  Emulator* emu = &emulator;

  auto tokenRegistration = [emu, pushes](bool registering) {
    return [emu, pushes, registering](const HttpRequest& request, HttpResponse& response,
                                      const Caller& caller) {
      if (!everyTokenIsTheApplications(*emu, request, caller)) {
        return replyFailure(response,
                            {403, "every \"st\" must be a security token of the application"});
      }
      std::optional<Refusal> failure;
      std::optional<std::string> regId = requiredRegId(request, &failure);
      if (!regId) return replyFailure(response, *failure);
      if (registering) {
        std::string type = param(request, MC_TYPE).value_or("");
        if (!isChannel(type)) {
          return replyFailure(response, invalid("\"type\" must be \"ios\" or \"android\""));
        }
        pushes->registerDevice(caller.app, *regId, type, std::nullopt);
        return replyOk(response, "device registered");
      }
      if (!pushes->unregisterDevice(caller.app, *regId)) {
        return replyFailure(response, {404, "no device registered with this regId"});
      }
      replyOk(response, "device unregistered");
    };
  };
  emulator.post(endpointPath(URL_REGISTER), tokenRegistration(true));
  emulator.post(endpointPath(URL_UNREGISTER), tokenRegistration(false));

  emulator.post(endpointPath(URL_REGISTER_DEVICE),
                [pushes](const HttpRequest& request, HttpResponse& response, const Caller& caller) {
                  registerWithDetails(*pushes, MC_PUSH_IOS_NAME_KEY, request, response, caller);
                });

  emulator.post(endpointPath(URL_UNREGISTER_DEVICE),
                [pushes](const HttpRequest& request, HttpResponse& response, const Caller& caller) {
                  std::optional<Refusal> failure;
                  std::optional<std::string> regId = requiredRegId(request, &failure);
                  if (!regId) return replyFailure(response, *failure);
                  if (!pushes->unregisterDevice(caller.app, *regId)) {
                    return replyFailure(response, {404, "no device registered with this regId"});
                  }
                  replyOk(response, "device unregistered");
                });

  emulator.post(endpointPath(URL_GET_DEVICE_GROUPS),
                [pushes](const HttpRequest&, HttpResponse& response, const Caller& caller) {
                  Json result = Json::array();
                  for (const std::string& name : pushes->groups(caller.app)) {
                    result.push_back({{MC_PUSH_GROUP_NAME, name}});
                  }
                  replyOk(response, "device groups", std::move(result));
                });

  emulator.post(endpointPath(URL_GET_DEVICE_DETAIL),
                [pushes](const HttpRequest& request, HttpResponse& response, const Caller& caller) {
                  std::optional<Refusal> failure;
                  std::optional<std::string> regId = requiredRegId(request, &failure);
                  if (!regId) return replyFailure(response, *failure);
                  std::optional<Device> device = pushes->device(caller.app, *regId);
                  if (!device) {
                    return replyFailure(response, {404, "no device registered with this regId"});
                  }
                  Json groups = Json::array();
                  for (const std::string& name : device->groups)
                    groups.push_back({{MC_PUSH_GROUP_NAME, name}});
                  replyOk(response, "device details",
                          {{MC_PUSH_REG_ID, *regId},
                           {MC_PUSH_CHANNEL, device->channel},
                           {kRegisterDate, device->registeredMs},
                           {MC_PUSH_DEVICE_GROUPS, std::move(groups)}});
                });

  emulator.post(endpointPath(URL_SEND_NOTIFICATION), [pushes](const HttpRequest& request,
                                                              HttpResponse& response,
                                                              const Caller& caller) {
    std::string message = param(request, MC_PUSH_MESSAGE).value_or("");
    if (message.empty()) return replyFailure(response, invalid("\"message\" is required"));
    if (message.size() > kMaxMessageBytes) {
      return replyFailure(response, invalid("\"message\" is longer than " +
                                            std::to_string(kMaxMessageBytes) + " bytes"));
    }
    std::optional<Refusal> failure;
    auto channels = nameList(request, MC_PUSH_CHANNELS, isChannelName, &failure);
    if (failure) return replyFailure(response, *failure);
    if (!channels || channels->empty()) {
      return replyFailure(response, invalid("\"channels\" must name \"ios\", \"android\" or both"));
    }
    auto groups = nameList(request, MC_PUSH_DEVICE_GROUPS, isAnyGroupName, &failure);
    if (failure) return replyFailure(response, *failure);
    if (groups && groups->empty()) groups.reset();  // an empty list limits nothing

    const std::string id = randomHex(8);
    const std::int64_t now = nowMs();
    Json result = Json::object();
    for (const std::string& channel : *channels) {
      std::int64_t devices = pushes->countDevices(caller.app, channel, groups);
      Json record = {
          {MC_CONTENT_PATH, "/pushes/" + id + "/" + channel},
          {MC_PUSH_STATUS, "FINISHED"},
          {MC_PUSH_ERROR, devices == 0 ? Json("no registered device matched") : Json(nullptr)},
          {MC_PUSH_SUCCESSFULL, devices},
          {MC_PUSH_FAILED, 0},
          {MC_PUSH_MESSAGE, message},
          {MC_PUSH_SEND_DATE, now},
          {kFinishDate, now}};
      result[channel] = {{MC_CODE, kCodeOk}, {MC_RESULT, std::move(record)}};
    }
    pushes->recordSend(caller.app, id, message, *channels, groups, now, result);
    replyOk(response, "push recorded (nothing is delivered by the emulator)", std::move(result));
  });

  emulator.adminPost("/admin/push/registerDevice",
                     [pushes](const HttpRequest& request, HttpResponse& response, const App& app) {
                       registerWithDetails(*pushes, MC_PUSH_ANDROID_NAME_KEY, request, response,
                                           Caller{app.site, std::nullopt, std::nullopt});
                     });

  emulator.adminPost("/admin/push/sends", [pushes](const HttpRequest& request,
                                                   HttpResponse& response, const App& app) {
    const Caller caller{app.site, std::nullopt, std::nullopt};
    std::int64_t limit = kDefaultListedSends;
    if (std::optional<std::string> text = param(request, kLimitParam)) {
      char* end = nullptr;
      long long value = std::strtoll(text->c_str(), &end, 10);
      if (text->empty() || *end != '\0' || value < 1 || value > kMaxListedSends) {
        return replyFailure(response,
                            invalid("\"limit\" must be 1 to " + std::to_string(kMaxListedSends)));
      }
      limit = value;
    }
    replyOk(response, "recorded sends", pushes->sends(caller.app, limit));
  });
}

}  // namespace palvora::emulator
