#include "support/RecordingTransport.h"

namespace palvora::testing {

void RecordingTransport::reply(Reply body) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.push_back(std::move(body));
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
  return requests_.empty() ? RecordedRequest{} : requests_.back();
}

std::size_t RecordingTransport::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void RecordingTransport::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  replies_.clear();
}

std::optional<Bytes> RecordingTransport::answer(RecordedRequest request) {
  Reply reply;
  std::function<Reply(const RecordedRequest&)> responder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    if (!replies_.empty()) {
      reply = replies_.front();
      replies_.pop_front();
    } else if (responder_) {
      responder = responder_;
    } else {
      reply = default_;
    }
  }
  if (responder) reply = responder(request);
  if (!reply) return std::nullopt;
  return Bytes(reply->begin(), reply->end());
}

std::optional<Bytes> RecordingTransport::send(const palvora::platform::HttpRequest& request) {
  RecordedRequest r;
  r.kind = RecordedRequest::Kind::Request;
  r.method = request.method;
  r.url = request.url;
  r.contentType = request.contentType;
  if (request.body) r.body = std::string(request.body->begin(), request.body->end());
  return answer(std::move(r));
}

std::optional<Bytes> RecordingTransport::sendMultipart(
    const std::string& url, const palvora::platform::MultipartFile& file) {
  RecordedRequest r;
  r.kind = RecordedRequest::Kind::Multipart;
  r.method = "POST";
  r.url = url;
  r.contentType = "multipart/form-data";
  r.file = file;
  return answer(std::move(r));
}

std::optional<Bytes> RecordingTransport::fetch(const std::string& url) {
  RecordedRequest r;
  r.kind = RecordedRequest::Kind::Fetch;
  r.method = "GET";
  r.url = url;
  return answer(std::move(r));
}

std::vector<std::pair<std::string, std::string>> queryPairs(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto q = url.find('?');
  if (q == std::string::npos) return pairs;
  std::string query = url.substr(q + 1);
  std::size_t start = 0;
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
    if (k == key) return percentDecode(v);
  }
  return std::nullopt;
}

}  // namespace palvora::testing
