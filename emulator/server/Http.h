// The emulator's own request and response values, and the request reading that does not
// depend on the server library: the target (path and query parameters), the header limits,
// the one-framing rule and multipart/form-data parts.
//
// Routes see only HttpRequest and HttpResponse; HttpServer.cpp is the one place that knows
// the server library. Everything here is a pure function of its input (fuzz/request_fuzzer).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palvora::emulator {

// One part of a multipart/form-data body.
struct HttpPart {
  std::string name;         // the form field
  std::string fileName;     // empty when the part carries no file name
  std::string contentType;  // empty when the part names none
  std::string content;
};

struct HttpRequest {
  std::string method;  // as sent ("GET", "POST", ...)
  std::string target;  // the raw request target, query included (at most a prefix when
                       // targetTruncated)
  bool targetTruncated = false;
  std::string path;     // the target's path, percent-decoded
  std::string version;  // "HTTP/1.1"
  // Query parameters, decoded; repeated keys keep their order.
  std::multimap<std::string, std::string> params;
  // Header fields in the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<HttpPart> parts;       // the parts of a multipart/form-data body
  std::string remoteAddress;         // the peer's numeric address
  std::vector<std::string> matches;  // a prefix route's path segments after the prefix
  // When the request line arrived (the request log's milliseconds count from here).
  std::chrono::steady_clock::time_point receivedAt{};
  // Whether the client has closed its connection (or its sending side) since the request
  // arrived; set by the server, empty when it cannot tell. Safe to call while the handler runs.
  std::function<bool()> clientGone;

  bool hasParam(const std::string& key) const { return params.count(key) > 0; }
  // The first value of a query parameter, or nullopt.
  std::optional<std::string> param(const std::string& key) const;
  // The first header field with this name (ASCII case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  bool isMultipart() const;
  // The first multipart part with this field name, or nullptr.
  const HttpPart* part(const std::string& name) const;
};

// What the server does with a response besides sending it.
enum class HttpDisposition {
  Send,      // send it
  Drop,      // close the connection without a reply
  Truncate,  // send the headers and only the first half of the body, then close
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type/-Length
  HttpDisposition disposition = HttpDisposition::Send;
  bool closeConnection = false;

  void setContent(std::string content, std::string type) {
    body = std::move(content);
    contentType = std::move(type);
  }
  void setHeader(std::string name, std::string value);
};

// The limits of request reading; every one is checked and refused with its own message.
struct HttpLimits {
  std::size_t maxTargetBytes = std::size_t{1} << 20;   // request target: 414
  std::size_t maxHeaderCount = 100;                    // header fields: 431
  std::size_t maxHeaderBytes = std::size_t{64} << 10;  // all header names and values: 431
  std::size_t maxBodyBytes = std::size_t{16} << 20;    // body: 413
  std::size_t maxParts = 16;                           // multipart parts: 400
};

// A refusal of the request as read: the status and the message for the error reply.
struct HttpRefusal {
  int status;
  std::string message;
};

// "1 MiB", "64 KiB" or "1000 bytes".
std::string describeSize(std::size_t bytes);

// Splits a raw target into the decoded path and the query parameters.
void readTarget(const std::string& target, HttpRequest& request);

// The header block's refusal, if any: too many fields or bytes (431), a framing that is not
// exactly one (two different Content-Length values, Content-Length with a transfer coding,
// a transfer coding other than chunked, a malformed Content-Length: 400), or a declared
// body beyond the limit (413).
std::optional<HttpRefusal> checkHeaders(const HttpRequest& request, const HttpLimits& limits);

// The parts of a multipart/form-data body; nullopt (with the reason) when the body is not
// one, has no closing boundary, or holds more than `maxParts` parts.
std::optional<std::vector<HttpPart>> parseMultipart(std::string_view contentType,
                                                    std::string_view body, std::size_t maxParts,
                                                    std::string* error);

}  // namespace palvora::emulator
