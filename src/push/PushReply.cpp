#include "push/PushReply.h"

#include <cmath>
#include <limits>

#include "core/Json.h"
#include "palvora/PalvoraMobileConstants.h"

namespace palvora::detail {

std::string normalisePushToken(const std::string& token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    // For example "<0a1b 2c3d>" becomes "0a1b2c3d". Other characters stay, including tabs and line
    // breaks.
    if (c != '<' && c != '>' && c != ' ') out += c;
  }
  return out;
}

bool isPushSuccess(const std::optional<nlohmann::json>& reply) {
  return isPushSuccess(reply ? &*reply : nullptr);
}

bool isPushSuccess(const nlohmann::json* reply) {
  // A code sent as the text "1000" passes as well as the number. A code that cannot be read is
  // nullopt, which compares unequal to the constant.
  return reply && integerOf(member(*reply, MC_CODE)) == kPushSuccessCode;
}

namespace {

std::optional<std::chrono::system_clock::time_point> fromSeconds(double seconds) {
  using Clock = std::chrono::system_clock;
  // The clock's range is about +-292 years around 1970; keep well inside it.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e9) return std::nullopt;
  auto since = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  return Clock::time_point(since);
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> timestampFromMilliseconds(
    const nlohmann::json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  // Dividing as a double keeps the fraction: 1500 becomes 1.5 seconds.
  return fromSeconds(value->get<double>() / 1000.0);
}

std::optional<std::chrono::system_clock::time_point> timestampFromSeconds(
    const nlohmann::json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return fromSeconds(value->get<double>());
}

std::vector<std::string> groupNamesOf(const nlohmann::json* groups) {
  std::vector<std::string> names;
  if (!groups || !groups->is_array()) return names;
  for (const auto& group : *groups) {
    const nlohmann::json* name = member(group, MC_PUSH_GROUP_NAME);
    if (name && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

std::optional<std::string> jsonNameList(const std::vector<std::string>& names, const char* key,
                                        std::optional<PalvoraError>* error) {
  std::optional<std::string> text = compactJson(nlohmann::json(names));
  if (!text && error) *error = PalvoraError::createJSON_PUTErrorWithString(key, std::nullopt);
  return text;
}

Request pushRequest(const Call& call, const char* url,
                    std::map<std::string, std::string> parameters, bool isWrite) {
  Request request = requestTo(call, "POST", url, std::move(parameters));
  request.credentialKey = CredentialKey::ApiKey;
  request.isWrite = isWrite;
  return request;
}

std::optional<nlohmann::json> sendPushRequest(Request request, std::optional<PalvoraError>* error) {
  Reply reply = perform(std::move(request));
  // This failure is passed on unchanged; only replies that got past it are judged by their code
  // below.
  if (std::optional<PalvoraError> failure = failureOf(reply)) {
    if (error) *error = std::move(failure);
    return std::nullopt;
  }
  const nlohmann::json* body = reply.json();
  // An accepted HTTP exchange is not enough: the body must also carry the success code. body
  // points into reply, so it has to be examined before takeJson moves the content out.
  if (!isRefusal(reply) && body && isPushSuccess(body)) {
    if (error) error->reset();
    return reply.takeJson();
  }
  // The push service says why in "message" or in the error object.
  std::string message = serviceMessageOf(reply);
  const nlohmann::json* top = member(body, "message");
  // The top-level text is only a fallback, used when serviceMessageOf found nothing.
  if (message.empty() && top && top->is_string()) message = top->get<std::string>();
  // Builds the detail piece by piece, leaving out what the reply lacks. Status 503 with the
  // message busy and no code gives: HTTP 503 "busy".
  std::string what = "HTTP " + std::to_string(reply.http.status);
  if (const nlohmann::json* code = member(body, "code")) what += ", code " + textOf(code);
  if (!message.empty()) what += " \"" + message + "\"";
  if (error) {
    *error = PalvoraError::createIOError().withExchange(
        reply.http.status, message, reply.method + " " + redactedUrl(reply.url) + ": " + what);
  }
  return std::nullopt;
}

}  // namespace palvora::detail
