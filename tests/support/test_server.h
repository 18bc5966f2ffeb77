// A loopback HTTP or HTTPS server for client tests: fixed answers per path, redirect
// chains, bodies that stall, and a record of what clients sent. For HTTPS, a test CA
// and a server certificate for 127.0.0.1 and localhost are made at run time.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::testing {

// PEM files of a fresh CA and of a server certificate it signed.
struct TestPki {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};

// Makes the files in `dir` (which must exist). Aborts the test on failure.
TestPki MakeTestPki(const std::filesystem::path& dir);

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

struct SeenRequest {
  std::string method;
  std::string target;  // the path and query as sent
  httplib::Headers headers;
  int remote_port = 0;  // the same port means the same connection
  std::string body;
};

class TestServer {
 public:
  // Plain HTTP on 127.0.0.1.
  TestServer();
  // HTTPS on 127.0.0.1 with the PKI's server certificate.
  explicit TestServer(const TestPki& pki);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://...".
  [[nodiscard]] std::string url() const;

  // GET or POST `path` (exactly as sent, percent-escapes and all, without the
  // query) answers `reply`. Unknown paths answer 404.
  void Answer(const std::string& path, Reply reply);
  // GET "<prefix><n>" answers 302 to "<prefix><n-1>" for n in 1..hops, and
  // "<prefix>0" answers `last`: a chain of `hops` redirects.
  void RedirectChain(const std::string& prefix, int hops, Reply last);
  // GET `path` answers 200 with a Content-Length of `first_part` plus a kibibyte,
  // sends `first_part` and then nothing until the server is destroyed.
  void Stall(const std::string& path, std::string first_part);
  // GET `path` answers 200 and then sends a blank every 100 ms until the server is
  // destroyed: an answer that never ends and never goes quiet, so no idle limit
  // ends it either.
  void Trickle(const std::string& path);

  [[nodiscard]] std::vector<SeenRequest> Requests();
  // HTTPS only: the ALPN protocol list of each TLS handshake, e.g. {"h2", "http/1.1"}.
  [[nodiscard]] std::vector<std::vector<std::string>> OfferedAlpn();

 private:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  void Start();
  void Route(const std::string& path, Handler h);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::map<std::string, Handler> routes_;
  std::vector<SeenRequest> requests_;
  std::vector<std::vector<std::string>> alpn_;
};

// Sets (a value) or removes (nullopt) environment variables for its lifetime.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Removes every proxy variable, so that loopback tests talk to their servers
// directly whatever the machine's environment says.
ScopedEnv WithoutProxies();

}  // namespace orvane::testing
