// A cpp-httplib server on 127.0.0.1 (a free port) for the benchmarks: it runs on a thread of its
// own for as long as it lives and answers every POST and GET with the JSON body its handler
// gives, on connections kept open for good.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace palvora::bench {

class LocalResponder {
 public:
  // The body of a reply, by reference: a benchmark's replies are made once and kept.
  using Handler = std::function<const std::string&(const httplib::Request&)>;

  // A method whose handler is empty is not served.
  LocalResponder(Handler post, Handler get) {
    if (post) {
      server_.Post(".*", [post = std::move(post)](const httplib::Request& request,
                                                  httplib::Response& response) {
        response.set_content(post(request), "application/json");
      });
    }
    if (get) {
      server_.Get(".*", [get = std::move(get)](const httplib::Request& request,
                                               httplib::Response& response) {
        response.set_content(get(request), "application/json");
      });
    }
    server_.set_keep_alive_max_count(1u << 30);
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      finished_ = true;
    });
    while (!server_.is_running() && !finished_) std::this_thread::yield();
  }
  ~LocalResponder() {
    server_.stop();
    thread_.join();
  }
  LocalResponder(const LocalResponder&) = delete;
  LocalResponder& operator=(const LocalResponder&) = delete;

  // The server's address, followed by `pathAndQuery`.
  std::string url(const std::string& pathAndQuery = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::atomic<bool> finished_{false};
};

}  // namespace palvora::bench
