// The transport stage: the request value on the wire through the transport it captured, once.
#include "core/stages/Stages.h"

namespace palvora::detail::stages {

platform::HttpRequest httpRequestOf(Request& request, std::string url) {
  const PalvoraClientOptions& options = request.settings->options;
  platform::HttpRequest http;
  http.method = request.method;
  http.url = std::move(url);
  if (!request.file) http.contentType = std::move(request.contentType);
  http.body = std::move(request.body);
  http.file = std::move(request.file);
  http.mayReuseConnection = !request.isWrite;
  http.connectTimeout = options.connectTimeout;
  http.inactivityTimeout = options.inactivityTimeout;
  http.deadline = options.deadline;
  http.maxReplyBytes = options.maxReplyBytes;
  http.cancellation = request.cancellation;
  if (http.file) http.uploadProgress = request.uploadProgress;
  return http;
}

platform::HttpReply sendOnce(const Request& request, const platform::HttpRequest& http) {
  // A cancelled operation sends nothing more, whatever the transport does with the token.
  if (http.cancellation && http.cancellation->cancelled()) {
    platform::HttpReply reply;
    reply.failure = platform::TransportFailure::Cancelled;
    reply.failureText = "cancelled before sending";
    return reply;
  }
  return request.transport->perform(http);
}

}  // namespace palvora::detail::stages
