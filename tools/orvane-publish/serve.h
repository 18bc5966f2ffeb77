// A static file server for a channel folder, for development and tests: GET and
// HEAD of the files below a root, with byte ranges. Production channels are
// served by any web server or CDN.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "errors/error.h"

namespace httplib {
class Server;
}

namespace orvane::publish {

struct ServeOptions {
  std::filesystem::path root;
  std::string bind = "127.0.0.1";
  int port = 8080;  // 0: any free port
  // One line per request: the client, the request line, the status and the bytes.
  std::function<void(std::string_view line)> log;
};

// Only regular files below the root are served, looked up without leaving it: a
// ".." segment is refused, and a symbolic link may lead anywhere below the root
// but not outside it. Folders and everything else answer 404. Files below "api/"
// (the update server's answers, which have no extension) and ".json" files are
// application/json. Single byte ranges are honoured (206, or 416 when the range
// starts past the end); several ranges get the whole file; a Range header that
// does not parse is refused (416) by the HTTP library before it reaches the
// handler.
class StaticServer {
 public:
  // Binds and starts serving on a thread of its own.
  [[nodiscard]] static Result<std::unique_ptr<StaticServer>> Start(ServeOptions options);
  ~StaticServer();  // stops
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:8080", "http://[::1]:8080".
  [[nodiscard]] std::string url() const;
  // Ends serving; waits for the server's thread.
  void Stop();

 private:
  StaticServer() = default;

  ServeOptions options_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace orvane::publish
