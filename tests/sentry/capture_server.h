// A loopback stand-in for the error-reporting service: it records every request
// posted to it and can hold requests unanswered to play a service that hangs.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

struct CapturedRequest {
  std::string method;
  std::string path;
  std::string auth;          // X-Sentry-Auth
  std::string content_type;  // Content-Type
  std::string raw_body;
  nlohmann::json body;  // discarded when the body is not JSON
};

class CaptureServer {
 public:
  CaptureServer();
  // Answers whatever is held, then stops.
  ~CaptureServer();
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // A DSN that points at this server.
  [[nodiscard]] std::string Dsn(std::string_view key = "publickey",
                                std::string_view project = "42") const;

  // From now on requests are recorded but not answered until Release(); one still
  // held after 20 s fails the test and is answered.
  void Hold();
  void Release();

  // Waits until `n` requests have arrived (bounded, so a broken client fails the
  // test instead of hanging it) and returns all requests so far.
  std::vector<CapturedRequest> WaitFor(std::size_t n);
  [[nodiscard]] std::vector<CapturedRequest> Requests();

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> loop_ended_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CapturedRequest> requests_;
  bool hold_ = false;
};

// A DSN whose port has nothing listening on it.
std::string UnreachableDsn();

}  // namespace orvane::testing
