/*
 * Stands in for the network in unit tests: `perform` copies each request into a list and answers
 * from a script. A queued reply comes first, then the responder, then the default. One mutex
 * guards the script and the recorded list, so tests may inspect them while other threads send. The
 * free functions take recorded URLs apart for assertions.
 */
#include "support/RecordingTransport.h"

namespace palvora::testing {

palvora::platform::HttpReply RecordingTransport::toReply(const Reply& body) {
  palvora::platform::HttpReply reply;
  // Only nullopt means failure; an empty string is a successful reply with an empty body.
  if (!body) {
    reply.failure = palvora::platform::TransportFailure::ConnectionLost;
    reply.failureText = "scripted failure";
    return reply;
  }
  reply.status = 200;
  reply.body.assign(body->begin(), body->end());
  return reply;
}

void RecordingTransport::reply(Reply body) { replyWith(toReply(body)); }

void RecordingTransport::replyStatus(int status, std::string body) {
  palvora::platform::HttpReply reply;
  reply.status = status;
  reply.body.assign(body.begin(), body.end());
  replyWith(std::move(reply));
}

void RecordingTransport::replyWith(palvora::platform::HttpReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.push_back(std::move(reply));
}

void RecordingTransport::setDefault(Reply body) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = std::move(body);
}

void RecordingTransport::setResponder(std::function<Reply(const RecordedRequest&)> responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<RecordedRequest> RecordingTransport::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

RecordedRequest RecordingTransport::last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without any request this gives a default-constructed record with an empty URL, so check
  // `count` when the difference matters.
  return requests_.empty() ? RecordedRequest{} : requests_.back();
}

std::size_t RecordingTransport::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

// Forgets the recorded requests and unused queued replies; the default and the responder stay in
// force.
void RecordingTransport::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  replies_.clear();
}

palvora::platform::HttpReply RecordingTransport::perform(
    const palvora::platform::HttpRequest& request) {
  RecordedRequest r;
  r.method = request.method;
  r.url = request.url;
  r.mayReuseConnection = request.mayReuseConnection;
  // The kind is derived from what the request carries: a file wins, a missing content type means a
  // fetch, and the rest are plain requests. Only the last kind has its body recorded.
  if (request.file) {
    r.kind = RecordedRequest::Kind::Multipart;
    r.contentType = "multipart/form-data";
    r.file = request.file;
  } else if (!request.contentType) {
    r.kind = RecordedRequest::Kind::Fetch;
  } else {
    r.kind = RecordedRequest::Kind::Request;
    r.contentType = request.contentType;
    if (request.body) r.body = std::string(request.body->begin(), request.body->end());
  }
  std::optional<palvora::platform::HttpReply> queued;
  std::function<Reply(const RecordedRequest&)> responder;
  Reply fallback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the answer is chosen, so a responder that calls `requests` already sees the
    // current one.
    requests_.push_back(r);
    if (!replies_.empty()) {
      queued = std::move(replies_.front());
      replies_.pop_front();
    } else if (responder_) {
      // Copied so that it can run after the lock is released. The mutex is not recursive, and a
      // responder that called `count` or `last` under it would deadlock.
      responder = responder_;
    } else {
      fallback = default_;
    }
  }
  if (queued) return std::move(*queued);
  if (responder) return toReply(responder(r));
  return toReply(fallback);
}

std::vector<std::pair<std::string, std::string>> queryPairs(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto q = url.find('?');
  if (q == std::string::npos) return pairs;
  std::string query = url.substr(q + 1);
  std::size_t start = 0;
  // For "a=1&&b" this yields (a, 1) and (b, ""): the empty item is skipped and a key without '='
  // gets an empty value. The last item sets `end` to the size, so `start` passes it and the loop
  // stops.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(start, end - start);
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string::npos) {
        pairs.emplace_back(item, "");
      } else {
        pairs.emplace_back(item.substr(0, eq), item.substr(eq + 1));
      }
    }
    start = end + 1;
  }
  return pairs;
}

std::string percentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the '%'; a cut-off "%2" at the end is copied as it is. In "a%20b"
    // the digits 20 become a space and `i` skips them. Non-hex digits make stoi throw, and '+' is
    // not turned into a space.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> queryValue(const std::string& url, const std::string& key) {
  for (const auto& [k, v] : queryPairs(url)) {
    // The first match wins when a key repeats. Keys are compared in their escaped form; only the
    // value is decoded.
    if (k == key) return percentDecode(v);
  }
  return std::nullopt;
}

}  // namespace palvora::testing
