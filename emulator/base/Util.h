// Small helpers shared by the emulator's modules: random keys, digests, dates, query text,
// path checks and JSON replies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// The endpoint path of a protocol path (Wire.h): its trailing '?' removed
// (UC_CREATE_ACTION_TOKEN_URL -> "/social/rest/content/createActionToken").
std::string endpointPath(const char* url);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool isLoopbackAddress(const std::string& address);

// One path segment the emulator accepts: 1 to 128 of A-Z a-z 0-9 . _ ~ - (not "." or "..").
bool isValidSegment(const std::string& segment);
// An absolute path of valid segments, at most 1024 characters ("/lumivoldcontents/-42").
bool isValidPath(const std::string& path);
// The path without its last segment ("/a/b" -> "/a"; "/a" -> "").
std::string parentOf(const std::string& path);

// The one reader for JSON sent to the emulator (parameters and bodies): any JSON value
// nested at most `maxDepth` levels deep. Deeper values are refused before parsing, since
// writing JSON back recurses once per level. nullopt with the reason in `error`.
std::optional<nlohmann::json> readJson(std::string_view text, std::string* error = nullptr,
                                       int maxDepth = 64);
// Parses `text` as a JSON object through readJson; nullopt for anything else.
std::optional<nlohmann::json> parseJsonObject(const std::string& text, int maxDepth = 64);
// At most `maxBytes` of `text` for an error message, cut at a character boundary and marked
// with "..." when cut.
std::string excerpt(std::string_view text, std::size_t maxBytes = 200);

// Unicode normalisation form C of UTF-8 text; nullopt when the text is not valid UTF-8.
std::optional<std::string> normalizedNfc(std::string_view text);
// NFC and full case folding, the form in which e-mail addresses compare under --strict.
std::optional<std::string> foldedForComparison(std::string_view text);
// One '@' with text on both sides, no blanks or control characters, at most 254 bytes.
bool isPlausibleEmail(std::string_view address);

// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string jsonText(const nlohmann::json& value);

}  // namespace palvora::emulator
