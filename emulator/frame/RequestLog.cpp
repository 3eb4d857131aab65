/*
 * Masks secret values in request targets and bodies, and keeps a bounded, numbered list of request
 * records. Targets and form bodies are split into name=value pairs, while other bodies are scanned
 * as JSON-like text; both paths ask isSecretName and keep the text around a hidden value. The scan
 * needs no valid JSON, so a malformed body still gives output. The list is guarded by its own
 * mutex, and readers page through it by sequence number.
 */
#include "frame/RequestLog.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/Util.h"

namespace palvora::emulator {

namespace {

// The query or form text with secret values hidden; pairs end at any of `separators`.
std::string hidePairs(std::string_view text, const char* separators) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    std::size_t eq = piece.find('=');
    // The name is compared decoded, so "%73t=abc" is recognised as "st", but it is written back as
    // it was sent: "%73t=***".
    if (eq != std::string_view::npos &&
        isSecretName(percentDecode(std::string(piece.substr(0, eq)), true))) {
      out.append(piece.substr(0, eq + 1)).append(kHiddenValue);
    } else {
      out.append(piece);
    }
    if (end < text.size()) out += text[end];
    start = end + 1;
  }
  return out;
}

// The index of the quote that closes the string opening at `open`, or npos.
std::size_t closingQuote(std::string_view text, std::size_t open) {
  const char quote = text[open];
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      return i;
    }
  }
  return std::string_view::npos;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// JSON-like text (either quote) with the values of secret members hidden.
std::string hideMembers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"' && text[i] != '\'') {
      out += text[i++];
      continue;
    }
    std::size_t end = closingQuote(text, i);
    if (end == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::string_view name = text.substr(i + 1, end - i - 1);
    out.append(text.substr(i, end - i + 1));
    i = end + 1;
    // The whole string has been copied and i is past its closing quote, so quotes of the other
    // kind inside it are not taken for the start of a name.
    if (!isSecretName(name)) continue;
    std::size_t j = i;
    while (j < text.size() && isBlank(text[j])) ++j;
    if (j >= text.size() || text[j] != ':') continue;  // a value, not a member name
    ++j;
    while (j < text.size() && isBlank(text[j])) ++j;
    out.append(text.substr(i, j - i));
    i = j;
    if (j >= text.size() || text[j] == '{' || text[j] == '[') continue;
    if (text[j] == '"' || text[j] == '\'') {
      std::size_t valueEnd = closingQuote(text, j);
      out += text[j];
      out += kHiddenValue;
      if (valueEnd == std::string_view::npos) break;  // unterminated: the rest is hidden
      out += text[valueEnd];
      i = valueEnd + 1;
    } else {
      while (i < text.size() && !isBlank(text[i]) && !std::strchr(",}]", text[i])) ++i;
      out += kHiddenValue;
    }
  }
  return out;
}

}  // namespace

bool isSecretName(std::string_view name) {
  return name == "st" || name == "apiKey" || name == "password" || name == "adminToken";
}

std::string hideSecretsInTarget(std::string_view target) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  // A further "?" also separates pairs, so "/p?a=1?st=x" becomes "/p?a=1?st=***".
  return std::string(target.substr(0, q + 1)) + hidePairs(target.substr(q + 1), "&?");
}

std::string hideSecretsInBody(std::string_view body, std::string_view contentType) {
  std::string_view form = "application/x-www-form-urlencoded";
  // Parameters such as a charset are cut off before the comparison; without a ";" find gives npos
  // and substr keeps the whole type.
  std::string type(contentType.substr(0, contentType.find(';')));
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!type.empty() && isBlank(type.back())) type.pop_back();
  if (type == form) return hidePairs(body, "&");
  return hideMembers(body);
}

std::string logTime(std::chrono::system_clock::time_point time) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return formatDate(ms);
}

double elapsedMs(std::chrono::steady_clock::time_point from,
                 std::chrono::steady_clock::time_point to) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  // A negative span counts as 0; 1534 microseconds give 1.534.
  return static_cast<double>(std::max<decltype(us)>(us, 0)) / 1000.0;
}

void RecentRequests::add(RequestRecord record) {
  palvora::detail::MutexLock lock(mutex_);
  // Numbering under the same lock as the append keeps records_ in ascending seq order, which
  // after() relies on; a seq set by the caller is overwritten.
  record.seq = next_++;
  records_.push_back(std::move(record));
  while (records_.size() > kCapacity) records_.pop_front();
}

// Returns the oldest matches first, so passing the last seq received fetches the next batch.
// Records already dropped for capacity are skipped silently.
std::vector<RequestRecord> RecentRequests::after(std::uint64_t after, std::size_t limit) const {
  palvora::detail::MutexLock lock(mutex_);
  std::vector<RequestRecord> out;
  for (const RequestRecord& record : records_) {
    if (record.seq <= after) continue;
    if (out.size() >= limit) break;
    out.push_back(record);
  }
  return out;
}

void to_json(nlohmann::json& out, const RequestRecord& record) {
  out = {{"seq", record.seq},       {"time", record.time},     {"method", record.method},
         {"target", record.target}, {"status", record.status}, {"ms", record.ms}};
}

}  // namespace palvora::emulator
