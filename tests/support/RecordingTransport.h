// A transport for unit tests: records every request exactly and answers from a script.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "palvora/PalvoraPlatform.h"

namespace palvora::testing {

using palvora::platform::Bytes;

struct RecordedRequest {
  enum class Kind { Request, Multipart, Fetch };
  Kind kind = Kind::Request;
  std::string method;  // "GET"/"POST" for requests, "POST" for multipart, "GET" for fetches
  std::string url;
  std::optional<std::string> contentType;
  std::optional<std::string> body;  // the request body as text, when one was sent
  std::optional<palvora::platform::MultipartFile> file;
  bool mayReuseConnection = true;
};

class RecordingTransport : public palvora::platform::HttpTransport {
 public:
  // A scripted reply: a body (status 200), or nullopt for a transport failure.
  using Reply = std::optional<std::string>;

  // Queues the reply for the next request (replies are used in order).
  void reply(Reply body);
  // Queues a reply with its own HTTP status.
  void replyStatus(int status, std::string body);
  // Queues a whole reply value (a failure of a given kind, headers, ...).
  void replyWith(palvora::platform::HttpReply reply);
  void replyJson(const std::string& json) { reply(json); }
  void fail() { reply(std::nullopt); }
  // Answers every request this way once the queue is empty (default: a failure).
  void setDefault(Reply body);
  // Computes a reply from the request instead of the queue (for content-dependent scripts).
  void setResponder(std::function<Reply(const RecordedRequest&)> responder);

  std::vector<RecordedRequest> requests() const;
  RecordedRequest last() const;
  std::size_t count() const;
  void clear();

  palvora::platform::HttpReply perform(const palvora::platform::HttpRequest& request) override;

  // The reply a scripted body stands for: 200 with the body, or a lost connection.
  static palvora::platform::HttpReply toReply(const Reply& body);

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::deque<palvora::platform::HttpReply> replies_;
  Reply default_;
  std::function<Reply(const RecordedRequest&)> responder_;
};

// Splits the query of a URL into its raw (still escaped) key=value pairs, in order.
std::vector<std::pair<std::string, std::string>> queryPairs(const std::string& url);
// Decodes %XX sequences.
std::string percentDecode(const std::string& text);
// The decoded value of query parameter `key`, or nullopt.
std::optional<std::string> queryValue(const std::string& url, const std::string& key);

}  // namespace palvora::testing
