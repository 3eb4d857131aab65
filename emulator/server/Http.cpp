/*
 * Turns the raw pieces of a request into values and refuses those that break the limits or the
 * framing rules. The server calls readTarget once it has a request line, checkHeaders once the
 * header fields are split, and parseMultipart only when the whole body has arrived. Refusals come
 * back as return values, and nothing is kept between calls. The small text helpers at the top
 * serve the header checks, the multipart reading and the lookups on requests and responses.
 */
#include "server/Http.h"

#include <algorithm>
#include <cctype>

#include "base/Util.h"

namespace palvora::emulator {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, so bytes above 127 must pass
    // through unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of `key` in a header value's "; key=value" parameters (quotes removed).
std::optional<std::string> headerParameter(std::string_view value, std::string_view key) {
  std::size_t at = value.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = value.substr(at + 1);
    std::size_t end = rest.find(';');
    std::string_view item = trim(rest.substr(0, end));
    std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && equalsIgnoringCase(trim(item.substr(0, eq)), key)) {
      std::string_view v = trim(item.substr(eq + 1));
      // The item was cut at the first ';', so for boundary="a;b" v holds only "a with its opening
      // quote. The value is therefore read again from the uncut text, which gives a;b. A quote
      // that never closes makes the parameter count as absent.
      if (v.size() >= 2 && v.front() == '"') {
        // A quoted value may hold ';': take it up to its closing quote.
        std::string_view whole = value.substr(at + 1);
        std::size_t open = whole.find('"');
        std::size_t close = whole.find('"', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        return std::string(whole.substr(open + 1, close - open - 1));
      }
      return std::string(v);
    }
    // `end` counts from the start of `rest`, which is one past `at`. In "a;b=1;c=2", at = 1 and
    // end = 3 give 5, the second ';'. With no further ';' the npos ends the loop.
    at = end == std::string_view::npos ? end : at + 1 + end;
  }
  return std::nullopt;
}

// The bound of 19 digits lets a later std::stoull run without overflow: the largest such number,
// 10^19 - 1, fits in 64 unsigned bits. Empty text is not a number.
bool allDigits(std::string_view text) {
  return !text.empty() && text.size() <= 19 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> HttpRequest::param(const std::string& key) const {
  auto found = params.find(key);
  if (found == params.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

bool HttpRequest::isMultipart() const {
  std::optional<std::string> type = header("Content-Type");
  // Only the first 19 characters, the length of the media type, are compared, because parameters
  // such as the boundary follow it.
  return type && type->size() >= 19 &&
         equalsIgnoringCase(type->substr(0, 19), "multipart/form-data");
}

// The pointer refers into `parts` and stays valid only while that vector is neither changed nor
// destroyed.
const HttpPart* HttpRequest::part(const std::string& name) const {
  for (const HttpPart& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Replaces the first field of that name, whatever its case, and keeps the spelling already there;
// otherwise the field is appended.
void HttpResponse::setHeader(std::string name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (equalsIgnoringCase(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// A larger unit is used only when it divides exactly, so no limit is shown rounded: 1536 stays
// "1536 bytes", and 1 MiB plus 1 KiB becomes "1025 KiB".
std::string describeSize(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

void readTarget(const std::string& target, HttpRequest& request) {
  std::size_t q = target.find('?');
  std::string rawPath = target.substr(0, q);
  std::size_t hash = rawPath.find('#');
  if (hash != std::string::npos) rawPath.erase(hash);
  // Decoding comes after the cuts, so an encoded %3F or %23 ends up as a plain character of the
  // path instead of starting a query or fragment.
  request.path = percentDecode(rawPath, false);
  // Parameters from an earlier call must not survive, even when this target has no query.
  request.params.clear();
  if (q != std::string::npos) {
    std::string query = target.substr(q + 1);
    std::size_t fragment = query.find('#');
    if (fragment != std::string::npos) query.erase(fragment);
    for (auto& [key, value] : parseQuery(query)) {
      request.params.emplace(std::move(key), std::move(value));
    }
  }
}

std::optional<HttpRefusal> checkHeaders(const HttpRequest& request, const HttpLimits& limits) {
  if (request.headers.size() > limits.maxHeaderCount) {
    return HttpRefusal{
        431, "too many header fields (limit " + std::to_string(limits.maxHeaderCount) + ")"};
  }
  std::size_t bytes = 0;
  // The 4 stands for the ": " and the CR LF around each field, so Host with the value "a" counts 9
  // bytes.
  for (const auto& [name, value] : request.headers) bytes += name.size() + value.size() + 4;
  if (bytes > limits.maxHeaderBytes) {
    return HttpRefusal{
        431, "header fields too large (limit " + describeSize(limits.maxHeaderBytes) + ")"};
  }
  // Holds the one length agreed on so far, across repeated fields as well as the list items inside
  // one field.
  std::optional<std::string> length;
  int codings = 0;
  bool chunked = false;
  for (const auto& [name, value] : request.headers) {
    if (equalsIgnoringCase(name, "Content-Length")) {
      // "5, 5" is one length said twice; a list of different values is not.
      std::string_view rest = value;
      while (true) {
        std::size_t comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma));
        // An empty item fails here too, so "5," is refused as malformed.
        if (!allDigits(item)) return HttpRefusal{400, "malformed Content-Length"};
        // Leading zeros are dropped so that "007" and "7" agree. For "000" the search finds
        // nothing, and size - 1 keeps the last zero rather than an empty string.
        std::string digits(item.substr(std::min(item.find_first_not_of('0'), item.size() - 1)));
        if (length && *length != digits)
          return HttpRefusal{400, "conflicting Content-Length values"};
        length = digits;
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      ++codings;
      chunked = equalsIgnoringCase(trim(value), "chunked");
    }
  }
  // With both framings present the end of the body could be read in two ways, and with it the
  // start of the next request on the connection.
  if (codings > 0 && length) {
    return HttpRefusal{400, "Content-Length together with Transfer-Encoding"};
  }
  if (codings > 1 || (codings == 1 && !chunked)) {
    return HttpRefusal{400, "only one transfer coding, chunked, is accepted"};
  }
  // A body of exactly the limit passes. A chunked body declares no length, so its size is checked
  // by the server's parser while it arrives.
  if (length && (length->size() > 19 || std::stoull(*length) > limits.maxBodyBytes)) {
    return HttpRefusal{413,
                       "request body too large (limit " + describeSize(limits.maxBodyBytes) + ")"};
  }
  return std::nullopt;
}

// At the top of each round `at` stands just past a delimiter. What follows decides: "--" ends the
// body, while a line end opens another part. All parts are lost on a failure, since only the
// reason is returned.
std::optional<std::vector<HttpPart>> parseMultipart(std::string_view contentType,
                                                    std::string_view body, std::size_t maxParts,
                                                    std::string* error) {
  auto fail = [error](const char* why) -> std::optional<std::vector<HttpPart>> {
    if (error) *error = why;
    return std::nullopt;
  };
  std::optional<std::string> boundary = headerParameter(contentType, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70)
    return fail("the multipart body names no boundary of 1 to 70 characters");
  const std::string delimiter = "--" + *boundary;
  // The CR LF before a delimiter belongs to the delimiter, so searching for both together keeps it
  // out of the part's content.
  const std::string separator = "\r\n" + delimiter;

  // The first delimiter starts the body or follows a preamble line.
  std::size_t at;
  if (body.substr(0, delimiter.size()) == delimiter) {
    at = delimiter.size();
  } else {
    at = body.find(separator);
    if (at == std::string_view::npos) return fail("the multipart body has no boundary line");
    at += separator.size();
  }
  std::vector<HttpPart> parts;
  for (;;) {
    // Whatever follows the closing delimiter is ignored, and a body of nothing but that delimiter
    // gives an empty list.
    if (body.substr(at, 2) == "--") return parts;  // the closing delimiter
    // Transport padding, then the line end of the delimiter line.
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (body.substr(at, 2) != "\r\n") return fail("a multipart boundary line is malformed");
    at += 2;
    // Checked after the closing test, so exactly maxParts parts are accepted and the next one is
    // refused before it is copied.
    if (parts.size() >= maxParts) return fail("the multipart body holds too many parts");
    std::size_t headersEnd = body.find("\r\n\r\n", at);
    // A part without header fields starts its content right after the delimiter line.
    std::string_view headerBlock;
    std::size_t contentStart;
    // Tested before headersEnd is used, because with no header fields that search could match a
    // blank line inside the content.
    if (body.substr(at, 2) == "\r\n") {
      contentStart = at + 2;
    } else {
      if (headersEnd == std::string_view::npos) return fail("a multipart part has no header end");
      headerBlock = body.substr(at, headersEnd - at);
      contentStart = headersEnd + 4;
    }
    std::size_t contentEnd = body.find(separator, contentStart);
    if (contentEnd == std::string_view::npos)
      return fail("the multipart body has no closing boundary");

    HttpPart part;
    bool disposition = false;
    std::size_t line = 0;
    // The last header line has no CR LF of its own, so `end` becomes the block's size and end + 2
    // passes it, which stops the loop. An empty block takes one harmless round.
    while (line <= headerBlock.size()) {
      std::size_t end = headerBlock.find("\r\n", line);
      if (end == std::string_view::npos) end = headerBlock.size();
      std::string_view field = headerBlock.substr(line, end - line);
      std::size_t colon = field.find(':');
      if (colon != std::string_view::npos) {
        std::string_view name = trim(field.substr(0, colon));
        std::string_view value = trim(field.substr(colon + 1));
        if (equalsIgnoringCase(name, "Content-Disposition")) {
          disposition = true;
          part.name = headerParameter(value, "name").value_or("");
          part.fileName = headerParameter(value, "filename").value_or("");
        } else if (equalsIgnoringCase(name, "Content-Type")) {
          part.contentType = std::string(value);
        }
      }
      line = end + 2;
    }
    if (!disposition) return fail("a multipart part has no Content-Disposition");
    // Copies the bytes, so the part does not depend on the caller's body buffer.
    part.content = std::string(body.substr(contentStart, contentEnd - contentStart));
    parts.push_back(std::move(part));
    at = contentEnd + separator.size();
  }
}

}  // namespace palvora::emulator
