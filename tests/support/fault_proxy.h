// A TCP proxy on 127.0.0.1 that sits in front of one loopback HTTP server and
// breaks the traffic on purpose, for tests of what clients do when the network
// misbehaves.
//
// Point the client at url() (or rewrite a server's URL with Via()). Every
// accepted connection takes the next fault of a script, in order; once the script
// is used up, connections pass through untouched. A fault acts on the bytes that
// the server sends back on its connection, counted from the connection's first
// such byte: with keep-alive, a position past the first response lands in a later
// one. Apart from the script, CorruptBody() damages one byte of one resource
// wherever a response carries it (found through the request's path and the
// response's Content-Range), once or every time.
//
// The proxy relays any number of connections at once, each on a thread of its own,
// and follows HTTP/1.1 framing (Content-Length, chunked bodies, keep-alive, HEAD)
// to tell responses apart. Plain HTTP only. All methods may be called from any
// thread while traffic flows. Destroying the proxy ends every connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvane::testing {

class FaultProxy {
 public:
  struct Fault {
    enum class Kind {
      kCut,           // the client gets `at` bytes, then the connection closes (FIN)
      kReset,         // the client gets `at` bytes, then the connection is reset (RST)
      kStallThenCut,  // the client gets `at` bytes, then nothing for `stall`, then a close
      kAnswer503,     // the proxy answers "503 Service Unavailable" itself and closes
      kCorrupt,       // byte `at` is flipped (every bit) on its way to the client
    };
    Kind kind = Kind::kCut;
    std::int64_t at = 0;
    std::chrono::milliseconds stall{0};
  };
  static Fault Cut(std::int64_t after) { return {Fault::Kind::kCut, after, {}}; }
  static Fault Reset(std::int64_t after) { return {Fault::Kind::kReset, after, {}}; }
  static Fault StallThenCut(std::int64_t after, std::chrono::milliseconds stall) {
    return {Fault::Kind::kStallThenCut, after, stall};
  }
  static Fault Answer503() { return {Fault::Kind::kAnswer503, 0, {}}; }
  static Fault Corrupt(std::int64_t byte) { return {Fault::Kind::kCorrupt, byte, {}}; }

  // Relays to 127.0.0.1:`upstream_port`. Aborts the test when it cannot listen.
  explicit FaultProxy(int upstream_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  [[nodiscard]] std::string url() const;
  // `upstream_url` ("http://127.0.0.1:<upstream port>/...") made to go through the
  // proxy; any other URL comes back unchanged.
  [[nodiscard]] std::string Via(std::string_view upstream_url) const;

  // Appends faults to the script; the next connections take them in order.
  void Push(Fault fault);
  void Push(const std::vector<Fault>& faults);

  // Flips byte `offset` of the resource at `path` (the request's path, without
  // query) in the next `times` responses that carry it; -1: in every one.
  void CorruptBody(std::string path, std::int64_t offset, int times = 1);

  // Connections accepted so far.
  [[nodiscard]] int Connections() const { return connections_.load(); }
  // Faults of the script that did what they say (a cut, reset or stall reached its
  // byte, a 503 was sent, a byte was flipped), and bytes flipped by CorruptBody.
  [[nodiscard]] int FaultsApplied() const { return applied_.load(); }
  [[nodiscard]] int BodiesCorrupted() const { return corrupted_.load(); }
  // Faults of the script not yet taken by a connection.
  [[nodiscard]] int FaultsPending() const;
  // The request line targets seen, in the order their requests arrived.
  [[nodiscard]] std::vector<std::string> Targets() const;

 private:
  struct BodyRule {
    std::string path;
    std::int64_t offset;
    int times;
  };
  class Connection;

  void AcceptLoop();
  // Registers a request target; its response is looked for in `rules_`.
  void Seen(std::string target);
  // Flips the bytes of `body` (bytes [first, first + size) of the resource at
  // `path`) that a rule names.
  void CorruptRange(const std::string& path, std::int64_t first, std::span<char> body);
  // Sockets that Stop may shut down; the owner removes a socket before closing it.
  void Track(int fd);
  void Untrack(int fd);

  int upstream_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // readable once the proxy stops
  std::atomic<bool> stopping_ = false;
  std::atomic<int> connections_ = 0;
  std::atomic<int> applied_ = 0;
  std::atomic<int> corrupted_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::deque<Fault> script_;
  std::vector<BodyRule> rules_;
  std::vector<std::string> targets_;
  std::set<int> live_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
};

}  // namespace orvane::testing
