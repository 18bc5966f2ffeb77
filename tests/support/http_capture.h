// A loopback HTTP server that records every request it receives.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

struct CapturedRequest {
  std::string method, path, body;
  httplib::Headers headers;
};

class HttpCapture {
 public:
  HttpCapture() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's threads while a test reads from its own, so `requests_` is
        // touched only under `mu_`.
        std::lock_guard lock(mu_);
        requests_.push_back({req.method, req.path, req.body, req.headers});
      }
      cv_.notify_all();
      res.set_content("{}", "application/json");
    };
    server_.Post(".*", record);
    server_.Get(".*", record);
    // Binding comes before the thread starts, so port() and url() are usable as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HttpCapture() {
    // stop() makes listen_after_bind() return; join() then waits for the thread, which uses
    // `server_` and has to end before the members are destroyed.
    server_.stop();
    thread_.join();
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits (bounded) until `count` requests have arrived; returns what is there.
  std::vector<CapturedRequest> WaitFor(std::size_t count,
                                       std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    // The result of the wait is ignored: after `limit` the list may hold fewer than `count`
    // requests, and it can also hold more, so callers check the size.
    cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
    return requests_;
  }
  std::vector<CapturedRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CapturedRequest> requests_;
};

}  // namespace orvane::testing
