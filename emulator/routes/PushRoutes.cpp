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

#include "base/Clock.h"
#include "base/Protocol.h"
#include "base/Util.h"
#include "frame/Routes.h"
#include "stores/PushStore.h"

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

// True when every "st" of the request is a token of the caller's application. Token
// registration carries "st" twice: the client's current token, then the API key.
bool everyTokenIsTheApplications(RouteTable& routes, const HttpRequest& request,
                                 const Caller& caller) {
  auto range = request.params.equal_range(MC_PALVORA_USER_SECURITY_TOKEN);
  for (auto it = range.first; it != range.second; ++it) {
    std::optional<Caller> named = routes.callerOf(it->second);
    if (!named || named->app != caller.app) return false;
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

void registerPushRoutes(RouteTable& routes, PushStore& store, const Clock& clock) {
  PushStore* pushes = &store;
  RouteTable* table = &routes;
  const Clock* time = &clock;

  auto tokenRegistration = [table, pushes](bool registering) {
    return [table, pushes, registering](const HttpRequest& request, HttpResponse& response,
                                        const Caller& caller) {
      if (!everyTokenIsTheApplications(*table, request, caller)) {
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
  routes.post(endpointPath(URL_REGISTER), tokenRegistration(true));
  routes.post(endpointPath(URL_UNREGISTER), tokenRegistration(false));

  routes.post(endpointPath(URL_REGISTER_DEVICE),
              [pushes](const HttpRequest& request, HttpResponse& response, const Caller& caller) {
                registerWithDetails(*pushes, MC_PUSH_IOS_NAME_KEY, request, response, caller);
              });

  routes.post(endpointPath(URL_UNREGISTER_DEVICE),
              [pushes](const HttpRequest& request, HttpResponse& response, const Caller& caller) {
                std::optional<Refusal> failure;
                std::optional<std::string> regId = requiredRegId(request, &failure);
                if (!regId) return replyFailure(response, *failure);
                if (!pushes->unregisterDevice(caller.app, *regId)) {
                  return replyFailure(response, {404, "no device registered with this regId"});
                }
                replyOk(response, "device unregistered");
              });

  routes.post(endpointPath(URL_GET_DEVICE_GROUPS),
              [pushes](const HttpRequest&, HttpResponse& response, const Caller& caller) {
                Json result = Json::array();
                for (const std::string& name : pushes->groups(caller.app)) {
                  result.push_back({{MC_PUSH_GROUP_NAME, name}});
                }
                replyOk(response, "device groups", std::move(result));
              });

  routes.post(endpointPath(URL_GET_DEVICE_DETAIL),
              [pushes](const HttpRequest& request, HttpResponse& response, const Caller& caller) {
                std::optional<Refusal> failure;
                std::optional<std::string> regId = requiredRegId(request, &failure);
                if (!regId) return replyFailure(response, *failure);
                std::optional<PushDevice> device = pushes->device(caller.app, *regId);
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

  routes.post(endpointPath(URL_SEND_NOTIFICATION), [pushes, time](const HttpRequest& request,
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
    const std::int64_t now = time->nowMs();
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
    pushes->recordSend(caller.app, PushSend{id, message, Json(*channels),
                                            groups ? Json(*groups) : Json::array(), now, result});
    replyOk(response, "push recorded (nothing is delivered by the emulator)", std::move(result));
  });

  routes.adminPost("/admin/push/registerDevice",
                   [pushes](const HttpRequest& request, HttpResponse& response, const App& app) {
                     registerWithDetails(*pushes, MC_PUSH_ANDROID_NAME_KEY, request, response,
                                         Caller{app.site, std::nullopt, std::nullopt});
                   });

  routes.adminPost("/admin/push/sends", [pushes](const HttpRequest& request, HttpResponse& response,
                                                 const App& app) {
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
    Json list = Json::array();
    for (const PushSend& send : pushes->lastSends(caller.app, limit)) {
      list.push_back({{kSendId, send.id},
                      {MC_PUSH_MESSAGE, send.message},
                      {MC_PUSH_CHANNELS, send.channels},
                      {MC_PUSH_DEVICE_GROUPS, send.deviceGroups},
                      {MC_PUSH_SEND_DATE, send.sentMs},
                      {kSendResults, send.results}});
    }
    replyOk(response, "recorded sends", std::move(list));
  });
}

}  // namespace palvora::emulator
