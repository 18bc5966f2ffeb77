#include "serve.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <optional>
#include <vector>

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadChunk = 64 * 1024;

// An open file descriptor, closed with the last reference.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { ::close(fd); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Opens `rel` below the folder `dir` for reading. The kernel resolves it and
// refuses any step out of the folder ("..", absolute links, links that climb);
// where it cannot (kernels before 5.6), every symbolic link is refused instead.
int OpenBeneath(int dir, const std::string& rel) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);

  int cur = ::dup(dir);
  if (cur < 0) return -1;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = rel.find('/', start);
    bool last = end == std::string::npos;
    std::string part = rel.substr(start, last ? std::string::npos : end - start);
    int flags = O_NOFOLLOW | O_CLOEXEC | (last ? O_RDONLY | O_NOCTTY | O_NONBLOCK : O_PATH | O_DIRECTORY);
    int next = ::openat(cur, part.c_str(), flags);
    int err = errno;
    ::close(cur);
    if (next < 0) {
      errno = err;
      return -1;
    }
    if (last) return next;
    cur = next;
    start = end + 1;
  }
}

// The path's segments joined by "/", without empty and "." segments; nullopt
// when a segment is ".." or holds a NUL or a backslash.
std::optional<std::string> CleanPath(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg.find('\0') != std::string_view::npos ||
        seg.find('\\') != std::string_view::npos) {
      return std::nullopt;
    }
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

std::string ContentType(std::string_view rel) {
  if (rel.starts_with("api/")) return "application/json";
  auto ext = fs::path(rel).extension().string();
  if (ext == ".json") return "application/json";
  if (ext == ".zip") return "application/zip";
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::uint64_t> ParseNumber(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A Range header of one byte range, as asked: [first, last] with either side
// open. Anything else (several ranges, other units, bad syntax) is nullopt, and
// the whole file is sent, as a server may.
struct ByteRange {
  std::optional<std::uint64_t> first, last;
};
std::optional<ByteRange> ParseRange(std::string_view header) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::nullopt;
  header.remove_prefix(kPrefix.size());
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  if (header.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  ByteRange r;
  auto a = header.substr(0, dash), b = header.substr(dash + 1);
  if (!a.empty() && !(r.first = ParseNumber(a))) return std::nullopt;
  if (!b.empty() && !(r.last = ParseNumber(b))) return std::nullopt;
  if (!r.first && !r.last) return std::nullopt;
  if (r.first && r.last && *r.last < *r.first) return std::nullopt;
  return r;
}

void Serve(int root_fd, const httplib::Request& req, httplib::Response& res) {
  auto rel = CleanPath(req.path);
  if (!rel) {
    res.status = 400;
    res.set_content("bad path\n", "text/plain");
    return;
  }
  auto not_found = [&] {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
  };
  if (rel->empty()) return not_found();
  int raw = OpenBeneath(root_fd, *rel);
  if (raw < 0) {
    if (errno == EXDEV || errno == ELOOP || errno == EACCES || errno == EPERM) {
      res.status = 403;
      res.set_content("forbidden\n", "text/plain");
    } else if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) {
      not_found();
    } else {
      res.status = 500;
      res.set_content("cannot open the file\n", "text/plain");
    }
    return;
  }
  auto file = std::make_shared<Fd>(raw);
  struct stat st {};
  if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return not_found();

  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                        static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  const std::string etag = fmt::format("\"{:x}-{:x}-{:x}\"", st.st_ino, size, mtime_ns);
  const std::string modified = HttpDate(st.st_mtim.tv_sec);
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("ETag", etag);
  res.set_header("Last-Modified", modified);
  const std::string type = ContentType(*rel);

  // httplib 0.11 would cut the body by the Range header itself, without holding
  // the range to the file's size (a range past the end gets a Content-Range beyond
  // it and a short body); ranges are answered here and its own copy is dropped.
  const_cast<httplib::Request&>(req).ranges.clear();
  std::uint64_t offset = 0, length = size;
  std::optional<ByteRange> range;
  if (req.method == "GET" && req.has_header("Range")) {
    range = ParseRange(req.get_header_value("Range"));
    if (req.has_header("If-Range")) {
      auto validator = req.get_header_value("If-Range");
      if (validator != etag && validator != modified) range.reset();
    }
  }
  if (range) {
    if (range->first) {
      if (*range->first >= size) {
        res.status = 416;
        res.set_header("Content-Range", fmt::format("bytes */{}", size));
        return;
      }
      offset = *range->first;
      std::uint64_t last = range->last ? std::min(*range->last, size - 1) : size - 1;
      length = last - offset + 1;
    } else {  // the last n bytes
      if (*range->last == 0 || size == 0) {
        res.status = 416;
        res.set_header("Content-Range", fmt::format("bytes */{}", size));
        return;
      }
      length = std::min(*range->last, size);
      offset = size - length;
    }
    res.status = 206;
    res.set_header("Content-Range",
                   fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size));
  }
  if (length == 0) {
    res.set_content("", type);
    return;
  }
  res.set_content_provider(
      length, type,
      [file, offset](std::size_t off, std::size_t len, httplib::DataSink& sink) {
        std::vector<char> buf(std::min(len, kReadChunk));
        while (len > 0) {
          std::size_t want = std::min(len, buf.size());
          ssize_t n = ::pread(file->fd, buf.data(), want, static_cast<off_t>(offset + off));
          if (n < 0 && errno == EINTR) continue;
          // A file cut short under the server ends the response early; the client
          // sees fewer bytes than announced.
          if (n <= 0) return false;
          if (!sink.write(buf.data(), static_cast<std::size_t>(n))) return false;
          off += static_cast<std::size_t>(n);
          len -= static_cast<std::size_t>(n);
        }
        return true;
      });
}

}  // namespace

Result<std::unique_ptr<StaticServer>> StaticServer::Start(ServeOptions options) {
  std::unique_ptr<StaticServer> s(new StaticServer());
  int fd = ::open(options.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", options.root.string(), errno));
  s->root_fd_ = fd;
  s->options_ = std::move(options);
  s->server_ = std::make_unique<httplib::Server>();
  const int root_fd = s->root_fd_;
  s->server_->Get(".*", [root_fd](const httplib::Request& req, httplib::Response& res) {
    Serve(root_fd, req, res);
  });
  if (s->options_.log) {
    s->server_->set_logger([log = s->options_.log](const httplib::Request& req,
                                                   const httplib::Response& res) {
      std::string bytes = res.get_header_value("Content-Length");
      log(fmt::format("{} \"{} {}\" {} {}", req.remote_addr, req.method, req.target, res.status,
                      bytes.empty() ? "-" : bytes));
    });
  }
  const std::string& host = s->options_.bind;
  if (s->options_.port == 0) {
    s->port_ = s->server_->bind_to_any_port(host);
    if (s->port_ < 0) return Fail(SystemError(fmt::format("bind {}", host), errno));
  } else {
    if (!s->server_->bind_to_port(host, s->options_.port)) {
      return Fail(SystemError(fmt::format("bind {} port {}", host, s->options_.port), errno));
    }
    s->port_ = s->options_.port;
  }
  try {
    s->thread_ = std::thread([srv = s->server_.get(), ended = s->ended_] {
      srv->listen_after_bind();
      *ended = true;
    });
  } catch (const std::system_error& e) {
    return Fail(Errorf("start the server's thread: {}", e.what()));
  }
  // A stop that came before the loop had started would be lost, and the loop
  // would never end.
  while (!s->server_->is_running() && !*s->ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s;
}

StaticServer::~StaticServer() {
  Stop();
  if (root_fd_ >= 0) ::close(root_fd_);
}

void StaticServer::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string StaticServer::url() const {
  std::string host = options_.bind;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("http://{}:{}", host, port_);
}

}  // namespace orvane::publish
