#include "serve.h"

#include <fmt/format.h>
#include <httplib.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <vector>

#include "platform/file.h"
#include "platform/os_error.h"

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadChunk = 64 * 1024;
// Links followed for one request, as the kernel allows for one path.
constexpr int kMaxLinks = 40;
// Longer names exist on no common file system.
constexpr std::size_t kMaxName = 255;

// Where a request's path leads: a file, or the status that refuses it.
struct Opened {
  std::optional<platform::File> file;
  int status = 200;
};

int StatusOf(const Error& e) {
  if (e.Is(ErrorKind::kNotFound)) return 404;
  if (e.Is(ErrorKind::kPermission)) return 403;
  return 500;
}

// Opens the regular file `rel` (clean segments joined by "/") below the folder
// `root`. Symbolic links are followed while they stay below the root: they are
// resolved here, one element at a time, from folders opened one inside the other,
// and the system itself never follows one. So a link that leads out (absolute,
// or climbing above the root) is refused with 403, and a link swapped in meanwhile
// is refused, not followed.
Opened OpenBeneath(const fs::path& root, std::string_view rel) {
  auto top = platform::Dir::Open(root);
  if (!top) return {.status = 500};
  std::vector<platform::Dir> dirs;  // dirs[0] is the root; each next one lies in the one before
  dirs.push_back(std::move(*top));
  std::vector<std::string> pending;  // elements still to walk, the next one last
  auto push_front = [&](std::string_view path) {
    std::vector<std::string> elements;
    for (std::size_t start = 0; start <= path.size();) {
      std::size_t end = std::min(path.find('/', start), path.size());
      elements.emplace_back(path.substr(start, end - start));
      start = end + 1;
    }
    pending.insert(pending.end(), elements.rbegin(), elements.rend());
  };
  push_front(rel);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (dirs.size() == 1) return {.status = 403};
      dirs.pop_back();
      continue;
    }
    if (name.size() > kMaxName) return {.status = 404};
    const platform::Dir& dir = dirs.back();
    auto info = dir.Stat(name);
    if (!info) return {.status = StatusOf(info.error())};
    if (info->IsSymlink()) {
      if (++links > kMaxLinks) return {.status = 403};
      auto target = dir.ReadLink(name);
      if (!target) return {.status = StatusOf(target.error())};
      if (target->empty()) return {.status = 404};
      if (target->front() == '/') return {.status = 403};
      push_front(*target);
      continue;
    }
    if (pending.empty()) {
      if (!info->IsRegular()) return {.status = 404};
      auto file = dir.OpenFile(name, platform::kReadOnly);
      if (!file) return {.status = StatusOf(file.error())};
      return {.file = std::move(*file)};
    }
    if (!info->IsDirectory()) return {.status = 404};
    auto sub = dir.OpenDir(name);
    if (!sub) return {.status = StatusOf(sub.error())};
    dirs.push_back(std::move(*sub));
  }
  return {.status = 404};  // the root itself, or a link to a folder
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

std::string HttpDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day date(day);
  const hh_mm_ss time(secs - day);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[weekday(day).c_encoding()],
                     static_cast<unsigned>(date.day()),
                     kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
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

void Serve(const fs::path& root, const httplib::Request& req, httplib::Response& res) {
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
  Opened opened = OpenBeneath(root, *rel);
  if (!opened.file) {
    if (opened.status == 403) {
      res.status = 403;
      res.set_content("forbidden\n", "text/plain");
    } else if (opened.status == 404) {
      not_found();
    } else {
      res.status = 500;
      res.set_content("cannot open the file\n", "text/plain");
    }
    return;
  }
  auto file = std::make_shared<platform::File>(std::move(*opened.file));
  auto info = file->Info();
  if (!info || !info->IsRegular()) return not_found();

  const auto size = static_cast<std::uint64_t>(info->size);
  const auto mtime_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(info->modified.time_since_epoch())
          .count());
  const std::string etag = fmt::format("\"{:x}-{:x}\"", size, mtime_ns);
  const std::string modified = HttpDate(info->modified);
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
        std::vector<std::byte> buf(std::min(len, kReadChunk));
        while (len > 0) {
          std::size_t want = std::min(len, buf.size());
          auto n = file->ReadAt(std::span(buf).first(want),
                                static_cast<std::int64_t>(offset + off));
          // A file cut short under the server ends the response early; the client
          // sees fewer bytes than announced.
          if (!n || *n == 0) return false;
          if (!sink.write(reinterpret_cast<const char*>(buf.data()), *n)) return false;
          off += *n;
          len -= *n;
        }
        return true;
      });
}

}  // namespace

Result<std::unique_ptr<StaticServer>> StaticServer::Start(ServeOptions options) {
  std::unique_ptr<StaticServer> s(new StaticServer());
  // Each request opens the root anew; a root that cannot be opened now is a
  // mistake in the command line.
  if (auto root = platform::Dir::Open(options.root); !root) return Fail(root.error());
  s->options_ = std::move(options);
  s->server_ = std::make_unique<httplib::Server>();
  s->server_->Get(".*", [root = s->options_.root](const httplib::Request& req,
                                                 httplib::Response& res) { Serve(root, req, res); });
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
    if (s->port_ < 0) return Fail(platform::LastOsError(fmt::format("bind {}", host)));
  } else {
    if (!s->server_->bind_to_port(host, s->options_.port)) {
      return Fail(platform::LastOsError(fmt::format("bind {} port {}", host, s->options_.port)));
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

StaticServer::~StaticServer() { Stop(); }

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
