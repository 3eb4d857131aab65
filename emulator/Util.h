// Small helpers shared by the emulator's modules: random keys, digests, dates, query text,
// path checks and JSON replies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace palvora::emulator {

using Bytes = std::vector<std::uint8_t>;

// `bytes` random bytes from the system's cryptographic generator, as lower-case hex.
std::string randomHex(std::size_t bytes);
// SHA-256 of `text`, as 64 lower-case hex digits.
std::string sha256Hex(const std::string& text);

// Milliseconds since 1970-01-01T00:00:00Z.
std::int64_t nowMs();
// The service's date form, e.g. "2026-12-20T19:08:46.123Z" (UTC, milliseconds).
std::string formatDate(std::int64_t ms);

// Decodes %XX sequences (and '+' as a space when `plusIsSpace`); malformed escapes stay as
// they are.
std::string percentDecode(const std::string& text, bool plusIsSpace);
// The decoded key/value pairs of a query text ("a=1&b=2"), in order.
std::vector<std::pair<std::string, std::string>> parseQuery(const std::string& query);

// The endpoint path of a library URL constant: the build-time base and any trailing '?'
// removed (UC_CREATE_CONTENT_URL -> "/social/rest/content/createContent").
std::string endpointPath(const char* url);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool isLoopbackAddress(const std::string& address);

// One path segment the emulator accepts: 1 to 128 of A-Z a-z 0-9 . _ ~ - (not "." or "..").
bool isValidSegment(const std::string& segment);
// An absolute path of valid segments, at most 1024 characters ("/lumivoldcontents/-42").
bool isValidPath(const std::string& path);
// The path without its last segment ("/a/b" -> "/a"; "/a" -> "").
std::string parentOf(const std::string& path);

// Parses `text` as a JSON object nested at most `maxDepth` levels deep; nullopt for anything
// else (not JSON, not an object, too deep to write back safely).
std::optional<nlohmann::json> parseJsonObject(const std::string& text, int maxDepth = 64);

// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string jsonText(const nlohmann::json& value);

}  // namespace palvora::emulator
