#include "sentry/capture_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace orvane::testing {

CaptureServer::CaptureServer() {
  // Any target, so that the server also stands in for a proxy (absolute targets).
  server_.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
    CapturedRequest r{req.method,
                      req.path,
                      req.get_header_value("X-Sentry-Auth"),
                      req.get_header_value("Content-Type"),
                      req.body,
                      nlohmann::json::parse(req.body, nullptr, false)};
    std::unique_lock lock(mu_);
    requests_.push_back(std::move(r));
    cv_.notify_all();
    // A client that waits for an answer it is never meant to get would hang the
    // test; the guard turns that into a failure.
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [this] { return !hold_; })) {
      ADD_FAILURE() << "a held request was still waiting after 20 s";
    }
    res.set_content(R"({"id":"ok"})", "application/json");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) ADD_FAILURE() << "capture server cannot bind";
  // The socket listens already, so no request is lost before the loop runs; but
  // a stop() that comes before the loop has started is ignored, so wait for it.
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    loop_ended_ = true;
  });
  while (port_ > 0 && !server_.is_running() && !loop_ended_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

CaptureServer::~CaptureServer() {
  Release();
  server_.stop();
  thread_.join();
}

std::string CaptureServer::Dsn(std::string_view key, std::string_view project) const {
  return "http://" + std::string(key) + "@127.0.0.1:" + std::to_string(port_) + "/" +
         std::string(project);
}

void CaptureServer::Hold() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void CaptureServer::Release() {
  {
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  cv_.notify_all();
}

std::vector<CapturedRequest> CaptureServer::WaitFor(std::size_t n) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= n; })) {
    ADD_FAILURE() << "expected " << n << " requests, got " << requests_.size();
  }
  return requests_;
}

std::vector<CapturedRequest> CaptureServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string UnreachableDsn() {
  // Bind an ephemeral port and give it back: nothing listens there afterwards.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  if (port == 0) ADD_FAILURE() << "cannot find a free port";
  return "http://publickey@127.0.0.1:" + std::to_string(port) + "/42";
}

}  // namespace orvane::testing
