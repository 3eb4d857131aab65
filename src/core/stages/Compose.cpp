// The compose stage: the URL of a request, from the service address it captured.
#include "core/UrlEscape.h"
#include "core/stages/Stages.h"

namespace palvora::detail {

namespace {

constexpr const char* kBuildTimeBase = PALVORA_SERVICE_BASE_URL;

}  // namespace

std::optional<std::string> withServiceAddress(const EngineSettings& settings,
                                              const std::string& url) {
  const std::size_t baseLength = std::char_traits<char>::length(kBuildTimeBase);
  if (url.compare(0, baseLength, kBuildTimeBase) != 0) return url;
  if (!settings.addressValid) return std::nullopt;
  std::string out;
  // Room for the parameters composeUrl appends, at once.
  out.reserve(url.size() + 128);
  out += settings.serviceBase;
  out.append(url, baseLength, std::string::npos);
  return out;
}

std::optional<std::string> composeUrl(const Request& request) {
  std::optional<std::string> address = withServiceAddress(*request.settings, request.url);
  if (!address) return std::nullopt;
  std::string url = std::move(*address);
  if (!request.authenticated) return url;

  bool hasQuery = url.find('?') != std::string::npos;
  for (const auto& [key, value] : request.leading) {
    if (!hasQuery) {
      url += '?';
      hasQuery = true;
    } else if (url.back() != '?') {
      url += '&';
    }
    url += key;
    url += '=';
    appendEscaped(url, value, KeptCharacters::PathValue);
  }
  stages::appendCredential(url, request, hasQuery);
  for (const auto& [key, value] : request.parameters) {
    url += '&';
    url += key;
    url += '=';
    appendEscaped(url, value, KeptCharacters::ParameterValue);
  }
  return url;
}

}  // namespace palvora::detail
