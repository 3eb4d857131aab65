// Fuzz target for the emulator's request reading: the input is a raw HTTP request (request
// line, header block, body). The harness splits it the way the server library does and runs
// what the emulator itself reads: the target's path and query parameters, the header limits
// and the one-framing rule, multipart/form-data parts, the guarded JSON reader on every
// parameter and on the body, the error excerpts, the e-mail checks of --strict, and the
// request log's hiding of secret values in the target and the body. None of it may crash,
// hang or leak, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/Http.h"
#include "frame/RequestLog.h"
#include "base/Util.h"

namespace {

using namespace palvora::emulator;

void readJsonValue(std::string_view text) {
  std::string error;
  if (std::optional<nlohmann::json> value = readJson(text, &error)) {
    // Writing a value back is what a reply or an error message does.
    (void)excerpt(jsonText(*value));
  } else {
    (void)excerpt(text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  HttpRequest request;
  std::size_t lineEnd = input.find("\r\n");
  std::string_view line = input.substr(0, lineEnd);
  std::size_t first = line.find(' ');
  std::size_t last = line.rfind(' ');
  if (first != std::string_view::npos && last > first) {
    request.method = std::string(line.substr(0, first));
    request.target = std::string(line.substr(first + 1, last - first - 1));
    request.version = std::string(line.substr(last + 1));
  } else {
    request.target = std::string(line);
  }
  std::size_t at = lineEnd == std::string_view::npos ? input.size() : lineEnd + 2;
  while (at < input.size()) {
    std::size_t end = input.find("\r\n", at);
    if (end == std::string_view::npos) end = input.size();
    std::string_view field = input.substr(at, end - at);
    at = end + 2;
    if (field.empty()) break;
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
  }
  if (at < input.size()) request.body = std::string(input.substr(at));

  HttpLimits limits;
  limits.maxHeaderCount = 16;
  limits.maxHeaderBytes = 1024;
  limits.maxBodyBytes = 4096;
  limits.maxParts = 4;
  readTarget(request.target, request);
  (void)checkHeaders(request, limits);
  (void)hideSecretsInTarget(request.target);
  (void)hideSecretsInBody(request.body, request.header("Content-Type").value_or(""));
  (void)describeSize(request.body.size());
  for (const auto& [key, value] : request.params) {
    readJsonValue(value);
    if (isPlausibleEmail(value)) (void)foldedForComparison(value);
    (void)normalizedNfc(value);
  }
  readJsonValue(request.body);
  (void)parseJsonObject(request.body);
  if (request.isMultipart()) {
    std::string error;
    if (auto parts = parseMultipart(request.header("Content-Type").value_or(""), request.body,
                                    limits.maxParts, &error)) {
      for (const HttpPart& part : *parts) readJsonValue(part.content);
    }
  }
  return 0;
}
