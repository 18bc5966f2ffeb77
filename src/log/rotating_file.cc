#include "log/rotating_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::log {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// The backup time layout, 2006-01-02T15-04-05.000, is 23 characters long.
constexpr std::size_t kStampLength = 23;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Writes all of `data`; returns errno on failure and how much got through.
int WriteAll(int fd, std::string_view data, std::uint64_t* written) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (written != nullptr) *written += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string Stamp(Clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  std::time_t tt = Clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     (ms - secs).count());
}

std::optional<Clock::time_point> ParseStamp(std::string_view s) {
  if (s.size() != kStampLength) return std::nullopt;
  // Positions of the separators in 2006-01-02T15-04-05.000.
  static constexpr std::pair<std::size_t, char> kSeps[] = {{4, '-'},  {7, '-'},  {10, 'T'},
                                                           {13, '-'}, {16, '-'}, {19, '.'}};
  for (auto [i, c] : kSeps) {
    if (s[i] != c) return std::nullopt;
  }
  auto num = [&](std::size_t from, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = from; i < from + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto year = num(0, 4), mon = num(5, 2), day = num(8, 2), hour = num(11, 2), min = num(14, 2),
       sec = num(17, 2), ms = num(20, 3);
  if (!year || !mon || !day || !hour || !min || !sec || !ms) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(*mon),
                                  std::chrono::day(*day)};
  if (!ymd.ok() || *hour > 23 || *min > 59 || *sec > 60) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(*hour) + std::chrono::minutes(*min) +
         std::chrono::seconds(*sec) + std::chrono::milliseconds(*ms);
}

bool ProcessAlive(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// gzip-compresses `src` into `dst` through a temporary file beside it; `dst` appears
// only complete and synced, and `src` is removed only after that.
Result<> CompressFile(const fs::path& src, const fs::path& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    if (errno == ENOENT) return {};  // another run got there first
    return Fail(SystemError("open", src.string(), errno));
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Fail(SystemError("stat", src.string(), errno));

  fs::path tmp = dst;
  tmp += fmt::format(".{}.tmp", ::getpid());
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
  if (!out.valid()) return Fail(SystemError("open", tmp.string(), errno));
  // From here on a failure must not leave the temporary file behind.
  struct TmpGuard {
    const fs::path& path;
    bool keep = false;
    ~TmpGuard() {
      if (!keep) ::unlink(path.c_str());
    }
  } guard{tmp};

  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(orvane::Errorf("deflateInit2 failed"));
  }
  struct ZGuard {
    z_stream& z;
    ~ZGuard() { deflateEnd(&z); }
  } zguard{z};

  std::vector<unsigned char> inbuf(64 * 1024), outbuf(64 * 1024);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    ssize_t n = ::read(in.get(), inbuf.data(), inbuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read", src.string(), errno));
    }
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = inbuf.data();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = outbuf.data();
      z.avail_out = static_cast<uInt>(outbuf.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return Fail(orvane::Errorf("deflate failed on {}", src.string()));
      std::size_t have = outbuf.size() - z.avail_out;
      std::string_view chunk(reinterpret_cast<const char*>(outbuf.data()), have);
      if (int err = WriteAll(out.get(), chunk, nullptr); err != 0) {
        return Fail(SystemError("write", tmp.string(), err));
      }
    } while (z.avail_out == 0);
  }
  if (::fsync(out.get()) != 0) return Fail(SystemError("fsync", tmp.string(), errno));
  int close_rc = ::close(out.get());
  out = Fd();
  if (close_rc != 0) return Fail(SystemError("close", tmp.string(), errno));
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    return Fail(SystemError("rename", tmp.string(), errno));
  }
  guard.keep = true;
  if (::unlink(src.c_str()) != 0 && errno != ENOENT) {
    return Fail(SystemError("remove", src.string(), errno));
  }
  return {};
}

}  // namespace

struct RotatingFile::Impl {
  explicit Impl(RotatingFileSettings s) : settings(std::move(s)) {
    dir = settings.path.has_parent_path() ? settings.path.parent_path() : fs::path(".");
    prefix = settings.path.stem().string() + "-";
    ext = settings.path.extension().string();
  }

  RotatingFileSettings settings;
  fs::path dir;
  std::string prefix;  // "updater-"
  std::string ext;     // ".txt"

  std::mutex mu;  // the open file
  Fd file;
  std::uint64_t size = 0;
  bool started = false;  // the first open has happened

  std::mutex bg_mu;  // the background thread's state
  std::condition_variable bg_wake;
  std::condition_variable bg_idle;
  bool requested = false;
  bool busy = false;
  bool stopping = false;
  std::thread worker;

  void Report(const Error& err) {
    if (settings.on_background_error) {
      settings.on_background_error(err);
      return;
    }
    std::string line = err.Message() + "\n";
    (void)WriteAll(STDERR_FILENO, line, nullptr);
  }

  void RequestBackgroundWork() {
    std::lock_guard lock(bg_mu);
    requested = true;
    if (!worker.joinable()) worker = std::thread([this] { BackgroundLoop(); });
    bg_wake.notify_all();
  }

  void BackgroundLoop() {
    std::unique_lock lock(bg_mu);
    for (;;) {
      bg_wake.wait(lock, [&] { return requested || stopping; });
      if (!requested) return;  // stopping with nothing left to do
      requested = false;
      busy = true;
      lock.unlock();
      PruneAndCompress();
      lock.lock();
      busy = false;
      bg_idle.notify_all();
    }
  }

  void PruneAndCompress() {
    struct Backup {
      fs::path path;
      Clock::time_point time;
      bool compressed;
    };
    std::vector<Backup> backups;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory) {
        Report(Wrap(SystemError("read folder", dir.string(), ec.value()),
                    "failed to look for log backups"));
      }
      return;
    }
    const std::string gz_ext = ext + ".gz";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (!name.starts_with(prefix) || name.size() < prefix.size() + kStampLength) continue;
      auto time = ParseStamp(std::string_view(name).substr(prefix.size(), kStampLength));
      if (!time) continue;
      std::string_view rest = std::string_view(name).substr(prefix.size() + kStampLength);
      if (rest == ext) {
        backups.push_back({it->path(), *time, false});
      } else if (rest == gz_ext) {
        backups.push_back({it->path(), *time, true});
      } else if (rest.starts_with(gz_ext + ".") && rest.ends_with(".tmp")) {
        // A temporary file of a compression that did not finish.
        std::string_view pid_text = rest.substr(gz_ext.size() + 1);
        pid_text.remove_suffix(4);
        long pid = 0;
        auto [p, perr] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        bool parsed = perr == std::errc() && p == pid_text.data() + pid_text.size();
        if (parsed && pid != ::getpid() && !ProcessAlive(pid)) ::unlink(it->path().c_str());
      }
    }

    if (settings.max_age.count() > 0) {
      auto cutoff = Clock::now() - settings.max_age;
      std::erase_if(backups, [&](const Backup& b) {
        if (b.time >= cutoff) return false;
        if (::unlink(b.path.c_str()) != 0 && errno != ENOENT) {
          Report(Wrap(SystemError("remove", b.path.string(), errno),
                      "failed to remove old log backup"));
        }
        return true;
      });
    }

    if (!settings.compress) return;
    std::ranges::sort(backups, {}, &Backup::time);
    for (const auto& b : backups) {
      if (b.compressed) continue;
      fs::path dst = b.path;
      dst += ".gz";
      if (auto r = CompressFile(b.path, dst); !r) {
        Report(Wrap(r.error(), "failed to compress log backup"));
      }
    }
  }

  // The first open is when leftovers of an earlier run get compressed or pruned.
  void HandleLeftoversOnce() {
    if (started) return;
    started = true;
    RequestBackgroundWork();
  }

  // A backup name that no earlier backup, plain or compressed, already has.
  fs::path BackupPath() {
    auto t = Clock::now();
    for (;;) {
      fs::path plain = dir / (prefix + Stamp(t) + ext);
      fs::path gz = plain;
      gz += ".gz";
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(plain, ec)) && !fs::exists(fs::symlink_status(gz, ec))) {
        return plain;
      }
      t += std::chrono::milliseconds(1);
    }
  }

  Result<> OpenNew() {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Fail(SystemError("mkdir", dir.string(), ec.value()));
    struct stat st {};
    if (::lstat(settings.path.c_str(), &st) == 0) {
      fs::path backup = BackupPath();
      if (::rename(settings.path.c_str(), backup.c_str()) != 0) {
        return Fail(SystemError("rename", settings.path.string(), errno));
      }
      RequestBackgroundWork();
    }
    // No O_TRUNC: should another process have created the file meanwhile, its lines stay.
    Fd fd(::open(settings.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.valid()) return Fail(SystemError("open", settings.path.string(), errno));
    if (::fstat(fd.get(), &st) != 0)
      return Fail(SystemError("stat", settings.path.string(), errno));
    file = std::move(fd);
    size = static_cast<std::uint64_t>(st.st_size);
    return {};
  }

  Result<> OpenExistingOrNew(std::uint64_t write_len) {
    HandleLeftoversOnce();
    struct stat st {};
    if (::stat(settings.path.c_str(), &st) != 0) {
      if (errno == ENOENT) return OpenNew();
      return Fail(SystemError("stat", settings.path.string(), errno));
    }
    auto existing = static_cast<std::uint64_t>(st.st_size);
    if (existing > 0 && existing + write_len > settings.max_size) return RotateLocked();
    Fd fd(::open(settings.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd.valid()) return Fail(SystemError("open", settings.path.string(), errno));
    if (::fstat(fd.get(), &st) != 0)
      return Fail(SystemError("stat", settings.path.string(), errno));
    file = std::move(fd);
    size = static_cast<std::uint64_t>(st.st_size);
    return {};
  }

  Result<> RotateLocked() {
    HandleLeftoversOnce();
    file.Close();
    size = 0;
    return OpenNew();
  }
};

RotatingFile::RotatingFile(RotatingFileSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(impl_->bg_mu);
    impl_->stopping = true;
    impl_->bg_wake.notify_all();
  }
  if (impl_->worker.joinable()) impl_->worker.join();
}

Result<> RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->file.valid()) {
    if (auto r = impl_->OpenExistingOrNew(bytes.size()); !r) return r;
  }
  if (impl_->size > 0 && impl_->size + bytes.size() > impl_->settings.max_size) {
    if (auto r = impl_->RotateLocked(); !r) return r;
  }
  if (int err = WriteAll(impl_->file.get(), bytes, &impl_->size); err != 0) {
    return Fail(SystemError("write", impl_->settings.path.string(), err));
  }
  return {};
}

Result<> RotatingFile::Rotate() {
  std::lock_guard lock(impl_->mu);
  return impl_->RotateLocked();
}

void RotatingFile::WaitIdle() {
  std::unique_lock lock(impl_->bg_mu);
  impl_->bg_idle.wait(lock, [&] { return !impl_->requested && !impl_->busy; });
}

}  // namespace orvane::log
