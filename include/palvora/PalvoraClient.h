/// @file
/// The shared client: configuration, the security token in force, the service address, URL
/// composition and the request senders. Every sender blocks until the reply has arrived and
/// returns its body whatever its HTTP status; the library's operations judge the status.
///
/// Threads: every call may run on any thread at the same time as any other. The API key, the
/// current security token, the cache policy, the service address and the shared instance are
/// process-wide, read and replaced under one lock; a request captures the token and the policy
/// when it is built, so a change applies from the next request on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "palvora/PalvoraClientOptions.h"
#include "palvora/PalvoraError.h"
#include "palvora/PalvoraExport.h"

PALVORA_API_BEGIN

/// The shared client: configuration, the current token, URL composition and the senders.
///
/// \code
/// palvora::platform::setApplicationName("my-app");   // names the cache and settings folders
/// PalvoraClient::initWithApiKey("my-key");            // before any other operation
/// PalvoraClientOptions options;
/// options.deadline = std::chrono::seconds(20);
/// PalvoraClient::setOptions(options);
/// PalvoraClient::setServiceBaseUrl("http://127.0.0.1:9000");  // e.g. an emulator elsewhere
/// \endcode
/// The library keeps its response cache under `$XDG_CACHE_HOME/<app>` (else `~/.cache/<app>`)
/// and the signed-in user and settings under `$XDG_CONFIG_HOME/<app>` (else `~/.config/<app>`),
/// where `<app>` is the name given to palvora::platform::setApplicationName, or the executable's
/// name; on Windows `%LOCALAPPDATA%\<app>` and `%APPDATA%\<app>`.
class PalvoraClient {
 public:
  /// Raw bytes.
  using Bytes = std::vector<std::uint8_t>;
  /// Request parameters by name (sorted, so equal maps compose equal URLs).
  using Parameters = std::map<std::string, std::string>;

  /// Configures the application's API key and makes it the current token. Also reads
  /// PALVORA_EMULATOR_URL, honoured only when it names a loopback host (127.0.0.0/8, ::1,
  /// localhost) and no address was set with setServiceBaseUrl; an ignored one logs one
  /// warning saying why.
  static void initWithApiKey(const std::string& apiKey);
  /// The library's version, as its package carries it ("1.1.0").
  static std::string version();
  /// Points every request the library composes at `url` (scheme, host and port; no path), in
  /// place of the build-time address. A malformed address makes requests fail with INVALID_URL.
  static void setServiceBaseUrl(const std::string& url);
  /// The service address requests go to now.
  static std::string serviceBaseUrl();
  ///@{
  /// The limits of every request built from now on (connect, inactivity, deadline, size) and
  /// the retries of reads.
  static void setOptions(const PalvoraClientOptions& options);
  static PalvoraClientOptions options();
  ///@}
  /// The configured API key, absent before initWithApiKey.
  static std::optional<std::string> getApiKey();
  /// The one shared client, created on first use (which resets the cache policy to 0).
  static std::shared_ptr<PalvoraClient> sharedInstance();
  /// Makes the signed-in user's saved security token current (kept when none is saved).
  static void setLoggedUserSecurityToken();
  /// Makes the API key the current token again.
  static void finish();
  /// The token every request carries now, absent before configuration.
  static std::optional<std::string> currentSecurityToken();

  /// Sets the process-wide cache policy read by the cache-enabled senders (see PalvoraCache.h).
  static void setCacheType(std::int32_t type);
  /// The process-wide cache policy.
  static std::int32_t classCacheType();
  /// Removes every cached response.
  static void deleteCacheResults();

  /// GET of a URL that already holds its query; "?st=" or "&st=", the token and the SDK
  /// identification are appended.
  std::optional<Bytes> sendHttpGETWithUrlString(const std::string& urlString,
                                                std::optional<PalvoraError>* error = nullptr);
  /// POST with the parameters in the URL query and an empty body.
  std::optional<Bytes> sendHttpPostWithUrlString(const std::string& urlString,
                                                 const Parameters& parametersMap,
                                                 std::optional<PalvoraError>* error = nullptr);
  /// Request with any method; with isCacheEnable the cache policy decides network or cache.
  std::optional<Bytes> sendWithUrl(const std::string& url, const Parameters& parametersMap,
                                   const std::string& httpMethod, bool isCacheEnable,
                                   std::optional<PalvoraError>* error = nullptr);
  /// As sendWithUrl, authenticated with "apiKey=" instead of "st=".
  std::optional<Bytes> sendAPIKEYWithUrl(const std::string& url, const Parameters& parametersMap,
                                         const std::string& httpMethod, bool isCacheEnable,
                                         std::optional<PalvoraError>* error = nullptr);
  /// RPC call: the body {'method':'\<rest>','params':\<parameters as JSON>}.
  std::optional<Bytes> sendForOpenSocialWithUrl(const std::string& url, const std::string& rest,
                                                const nlohmann::json& parametersMap,
                                                const std::string& httpMethod,
                                                std::optional<PalvoraError>* error = nullptr);
  /// Multipart upload of a photo as the file part "Filedata"; absent on failure (error unused).
  std::optional<Bytes> sendWithHttpBoddy(const Bytes& body, const std::string& url,
                                         const Parameters& parametersMap,
                                         const std::string& httpMethod,
                                         std::optional<PalvoraError>* error = nullptr);

  /// base?st=\<token>&sdk=ios&sdkVersion=v.1.1.0 followed by &key=\<escaped value> per parameter.
  std::string URLWithBaseString(const std::string& baseString, const Parameters& parameters = {});
  /// As URLWithBaseString with "?apiKey=" in place of "?st=".
  std::string URLAPIKEYWithBaseString(const std::string& baseString,
                                      const Parameters& parameters = {});
  /// The SDK identification suffix "&sdk=ios&sdkVersion=v.1.1.0".
  std::string addSDKParameters() const;
  /// Percent-escapes a parameter value: letters, digits, - . _ ~ and ' stay; every other byte
  /// becomes %XX.
  static std::string escapeParameterValue(const std::string& value);

  ///@{
  /// An instance field that is stored only; the senders read the process-wide policy.
  std::int32_t cacheType() const { return cacheType_; }
  void setInstanceCacheType(std::int32_t type) { cacheType_ = type; }
  ///@}

 private:
  PalvoraClient() = default;
  std::int32_t cacheType_ = 0;
};

PALVORA_API_END
