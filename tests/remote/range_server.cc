#include "remote/range_server.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/test_support.h"

namespace orvane::testing {

RangeServer::RangeServer(std::string content, bool keep_alive)
    : content_(std::make_shared<const std::string>(std::move(content))) {
  server_.set_keep_alive_max_count(keep_alive ? 100000 : 1);
  server_.Get(".*",
              [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // The socket listens from the bind on; this only waits for the accept loop.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RangeServer::~RangeServer() {
  stopping_ = true;
  server_.stop();
  thread_.join();
}

void RangeServer::SetContent(std::string content) {
  std::lock_guard lock(mu_);
  content_ = std::make_shared<const std::string>(std::move(content));
  ++version_;
}

void RangeServer::SetFaults(const Faults& faults) {
  std::lock_guard lock(mu_);
  faults_ = faults;
}

int RangeServer::Requests() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(ranges_.size());
}

std::vector<std::string> RangeServer::Ranges() const {
  std::lock_guard lock(mu_);
  return ranges_;
}

void RangeServer::Serve(const httplib::Request& req, httplib::Response& res) {
  if (req.path != "/file") {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  std::shared_ptr<const std::string> content;
  int version = 0;
  Faults faults;
  std::int64_t cut = -1;  // body bytes sent before the fault
  bool stall = false;
  std::string range = req.get_header_value("Range");
  {
    std::lock_guard lock(mu_);
    ranges_.push_back(range);
    content = content_;
    version = version_;
    faults = faults_;
    if (faults_.drops > 0) {
      --faults_.drops;
      cut = faults_.drop_after;
    } else if (faults_.stalls > 0) {
      --faults_.stalls;
      cut = faults_.stall_after;
      stall = true;
    }
  }
  // The library would apply the range itself; this server answers ranges (or
  // ignores them) on its own terms.
  const_cast<httplib::Request&>(req).ranges.clear();

  auto size = static_cast<std::int64_t>(content->size());
  if (faults.etag) res.set_header("ETag", fmt::format("\"v{}\"", version));
  if (faults.last_modified) {
    res.set_header("Last-Modified", fmt::format("Mon, 01 Jan 2024 00:00:{:02} GMT", version % 60));
  }
  if (!faults.encoding.empty()) res.set_header("Content-Encoding", faults.encoding);
  std::int64_t first = 0, last = size - 1;
  if (!range.empty() && !faults.ignore_range) {
    auto span = ParseRangeHeader(range, size);
    if (!span) {
      res.status = 416;
      res.set_header("Content-Range", fmt::format("bytes */{}", size));
      return;
    }
    first = span->first;
    last = span->last;
    res.status = 206;
    res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
  } else {
    res.status = 200;
  }
  auto length = static_cast<std::size_t>(last - first + 1);
  res.set_content_provider(
      length, "application/octet-stream",
      [this, content, first, cut, stall](std::size_t offset, std::size_t len,
                                         httplib::DataSink& sink) {
        std::size_t n = std::min<std::size_t>(len, 64 * 1024);
        if (cut >= 0) {
          auto remaining = static_cast<std::int64_t>(cut) - static_cast<std::int64_t>(offset);
          if (remaining <= 0) {
            ++faulted_;
            if (stall) {
              auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
              while (!stopping_ && std::chrono::steady_clock::now() < until && sink.is_writable()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
            }
            return false;  // the connection is closed mid-body
          }
          n = std::min<std::size_t>(n, static_cast<std::size_t>(remaining));
        }
        if (!sink.write(content->data() + first + static_cast<std::int64_t>(offset), n)) {
          return false;
        }
        sent_ += static_cast<std::int64_t>(n);
        return true;
      });
}

}  // namespace orvane::testing
