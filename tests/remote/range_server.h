// A loopback HTTP server that serves one file with range requests, counts the
// requests it gets, and misbehaves on request: bodies cut off or stalled part-way,
// ranges ignored, a file that changes between requests.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

class RangeServer {
 public:
  struct Faults {
    // The next `drops` bodies end, with the connection closed, after `drop_after` bytes.
    int drops = 0;
    std::int64_t drop_after = 0;
    // The next `stalls` bodies stop sending after `stall_after` bytes, until the
    // client hangs up or the server stops (at most 30 s).
    int stalls = 0;
    std::int64_t stall_after = 0;
    // Answer every request with the whole file and status 200.
    bool ignore_range = false;
    // Validators sent with every answer.
    bool etag = true;
    bool last_modified = true;
    // Sent as Content-Encoding when not empty (the bytes stay as they are).
    std::string encoding;
  };

  // Without `keep_alive` every answer closes its connection, so that each request
  // comes on a connection of its own (as a fault proxy in front expects).
  explicit RangeServer(std::string content, bool keep_alive = true);
  ~RangeServer();
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;

  // The file at "/file"; every other path answers 404.
  [[nodiscard]] std::string Url() const { return Base() + "/file"; }
  [[nodiscard]] std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int Port() const { return port_; }

  // Replaces the file with a new version (new ETag and Last-Modified).
  void SetContent(std::string content);
  void SetFaults(const Faults& faults);

  // Requests for "/file" so far, and the Range header of each ("" when none).
  [[nodiscard]] int Requests() const;
  [[nodiscard]] std::vector<std::string> Ranges() const;
  // Bodies cut off or stalled so far.
  [[nodiscard]] int Faulted() const { return faulted_.load(); }
  // Body bytes handed to the network so far.
  [[nodiscard]] std::int64_t BytesSent() const { return sent_.load(); }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> faulted_ = 0;
  std::atomic<std::int64_t> sent_ = 0;

  mutable std::mutex mu_;
  std::shared_ptr<const std::string> content_;
  int version_ = 1;
  Faults faults_;
  std::vector<std::string> ranges_;
};

}  // namespace orvane::testing
