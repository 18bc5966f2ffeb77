/*
 * Appends log lines to one file and, when the next line would push it past the size limit, renames
 * it to a time-stamped backup and starts a new one. Write and Rotate work under mu, which guards
 * the open file, its size and started; the first of them to run, and each rotation that renames a
 * file, asks a background thread for a pass. That thread, created on the first request, prunes and
 * compresses backups using settings and name parts fixed at construction, so it does without mu.
 * Where both locks are held, mu is taken before bg_mu.
 */
#include "log/rotating_file.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/processes.h"

namespace orvane::log {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// The backup time layout, 2006-01-02T15-04-05.000, is 23 characters long.
constexpr std::size_t kStampLength = 23;

// Gives UTC rounded down to the millisecond, such as 2024-03-05T07-08-09.045, with dashes for the
// colons that Windows does not allow in file names. The zero padding gives the fixed length that
// ParseStamp and the backup scan count on.
std::string Stamp(Clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{ms - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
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
  // ok() rejects dates such as 30 February. A second of 60 passes and carries into the next
  // minute.
  if (!ymd.ok() || *hour > 23 || *min > 59 || *sec > 60) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(*hour) + std::chrono::minutes(*min) +
         std::chrono::seconds(*sec) + std::chrono::milliseconds(*ms);
}

bool ProcessAlive(long pid) {
  // The range is checked before the narrowing to int, which could otherwise turn a large number
  // into the id of some other process.
  if (pid <= 0 || pid > std::numeric_limits<int>::max()) return false;
  return platform::ProcessExists(static_cast<int>(pid));
}

// gzip-compresses `src` into `dst` through a temporary file beside it; `dst` appears
// only complete and synced, and `src` is removed only after that.
Result<> CompressFile(const fs::path& src, const fs::path& dst) {
  auto in = platform::File::Open(src, platform::kReadOnly);
  if (!in) {
    if (in.error().Is(ErrorKind::kNotFound)) return {};  // another run got there first
    return Fail(in.error());
  }
  auto info = in->Info();
  if (!info) return Fail(info.error());

  fs::path tmp = dst;
  tmp += fmt::format(".{}.tmp", platform::CurrentProcessId());
  // The process id in the name keeps two processes compressing the same backup apart and lets
  // PruneAndCompress find out whether the owner still runs. The source's mode is passed on to the
  // copy.
  auto out = platform::File::Open(tmp, platform::kCreateTruncate, info->mode);
  if (!out) return Fail(out.error());
  // From here on a failure must not leave the temporary file behind.
  struct TmpGuard {
    const fs::path& path;
    bool keep = false;
    ~TmpGuard() {
      if (!keep) (void)platform::Remove(path);
    }
  } guard{tmp};

  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(orvane::Errorf("deflateInit2 failed"));
  }
  struct ZGuard {
    z_stream& z;
    ~ZGuard() { deflateEnd(&z); }
  } zguard{z};

  std::vector<std::byte> inbuf(64 * 1024), outbuf(64 * 1024);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    auto n = in->Read(inbuf);
    if (!n) return Fail(n.error());
    // An empty read marks the end of the input; that last round with Z_FINISH writes out what zlib
    // still holds, even for an empty source.
    flush = *n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(inbuf.data());
    z.avail_in = static_cast<uInt>(*n);
    // A full output buffer means more may be waiting, so deflate runs again until it leaves room.
    // Such an extra call may return Z_BUF_ERROR, which is harmless, hence the test for
    // Z_STREAM_ERROR alone.
    do {
      z.next_out = reinterpret_cast<Bytef*>(outbuf.data());
      z.avail_out = static_cast<uInt>(outbuf.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return Fail(orvane::Errorf("deflate failed on {}", src.string()));
      const std::size_t have = outbuf.size() - z.avail_out;
      if (auto r = out->Write(std::span(outbuf).first(have)); !r) return r;
    } while (z.avail_out == 0);
  }
  if (auto r = out->Sync(); !r) return r;
  if (auto r = out->Close(); !r) return r;
  if (auto r = platform::Rename(tmp, dst); !r) return r;
  guard.keep = true;
  if (auto r = platform::Remove(src); !r && !r.error().Is(ErrorKind::kNotFound)) return r;
  return {};
}

}  // namespace

struct RotatingFile::Impl {
  explicit Impl(RotatingFileSettings s) : settings(std::move(s)) {
    // "logs/updater.txt" gives dir "logs", prefix "updater-" and ext ".txt"; a bare "updater.txt"
    // gets dir ".".
    dir = settings.path.has_parent_path() ? settings.path.parent_path() : fs::path(".");
    prefix = settings.path.stem().string() + "-";
    ext = settings.path.extension().string();
  }

  RotatingFileSettings settings;
  fs::path dir;
  std::string prefix;  // "updater-"
  std::string ext;     // ".txt"

  std::mutex mu;  // the open file
  platform::File file;
  std::uint64_t size = 0;
  bool started = false;  // the first open has happened

  std::mutex bg_mu;  // the background thread's state
  std::condition_variable bg_wake;
  std::condition_variable bg_idle;
  // Set by a request and cleared when a pass begins, so requests made during a pass merge into one
  // further pass.
  bool requested = false;
  bool busy = false;
  bool stopping = false;
  std::thread worker;

  // Runs on the background thread with neither lock held, so the callback must cope with being
  // called from there.
  void Report(const Error& err) {
    if (settings.on_background_error) {
      settings.on_background_error(err);
      return;
    }
    (void)platform::WriteStderr(err.Message() + "\n");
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
      // requested is tested first, so work asked for before the stop is still done.
      if (!requested) return;  // stopping with nothing left to do
      requested = false;
      // Set under the same lock that cleared requested, so WaitIdle cannot see both flags false
      // before the pass has run.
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
    auto names = platform::ListNames(dir);
    if (!names) {
      if (!names.error().Is(ErrorKind::kNotFound)) {
        Report(Wrap(names.error(), "failed to look for log backups"));
      }
      return;
    }
    const std::string gz_ext = ext + ".gz";
    for (const std::string& name : *names) {
      // The length test keeps the substr calls below in range: "updater-notes.txt" has 17
      // characters, fewer than the 8 + 23 needed, and is left alone.
      if (!name.starts_with(prefix) || name.size() < prefix.size() + kStampLength) continue;
      auto time = ParseStamp(std::string_view(name).substr(prefix.size(), kStampLength));
      if (!time) continue;
      std::string_view rest = std::string_view(name).substr(prefix.size() + kStampLength);
      if (rest == ext) {
        backups.push_back({dir / name, *time, false});
      } else if (rest == gz_ext) {
        backups.push_back({dir / name, *time, true});
      } else if (rest.starts_with(gz_ext + ".") && rest.ends_with(".tmp")) {
        // A temporary file of a compression that did not finish.
        std::string_view pid_text = rest.substr(gz_ext.size() + 1);
        pid_text.remove_suffix(4);
        long pid = 0;
        auto [p, perr] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        bool parsed = perr == std::errc() && p == pid_text.data() + pid_text.size();
        // A file that carries this process's id, or that of a live one, may still be in use, so it
        // stays.
        if (parsed && pid != platform::CurrentProcessId() && !ProcessAlive(pid)) {
          (void)platform::Remove(dir / name);
        }
      }
    }

    // Age comes from the stamp in the name, not from the file's own times. A max_age of zero or
    // less turns pruning by age off.
    if (settings.max_age.count() > 0) {
      auto cutoff = Clock::now() - settings.max_age;
      std::erase_if(backups, [&](const Backup& b) {
        if (b.time >= cutoff) return false;
        if (auto r = platform::Remove(b.path); !r && !r.error().Is(ErrorKind::kNotFound)) {
          Report(Wrap(r.error(), "failed to remove old log backup"));
        }
        // Dropped from the list even when the removal failed, so it is not compressed below; a
        // later pass finds it again by name.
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
      // Both forms count: compression leaves just the .gz, and a reused stamp would later
      // overwrite it. If the name ending in .045 is taken, .046 is tried.
      if (!Present(plain) && !Present(gz)) return plain;
      t += std::chrono::milliseconds(1);
    }
  }

  // Whether something, even a dangling link, has the name; a name that cannot be
  // examined counts as free (using it will say why).
  static bool Present(const fs::path& path) { return platform::LinkStat(path).has_value(); }

  // Opens the file for appending (creating it with `flags`) and takes its size.
  Result<> Adopt(platform::OpenFlags flags) {
    auto opened = platform::File::Open(settings.path, flags | platform::OpenFlags::kAppend, 0644);
    if (!opened) return Fail(opened.error());
    auto info = opened->Info();
    if (!info) return Fail(info.error());
    file = std::move(*opened);
    size = static_cast<std::uint64_t>(info->size);
    return {};
  }

  Result<> OpenNew() {
    if (auto r = platform::MakeDirs(dir); !r) return r;
    if (Present(settings.path)) {
      if (auto r = platform::Rename(settings.path, BackupPath()); !r) return r;
      RequestBackgroundWork();
    }
    // No truncation: should another process have created the file meanwhile, its
    // lines stay.
    return Adopt(platform::OpenFlags::kCreate);
  }

  Result<> OpenExistingOrNew(std::uint64_t write_len) {
    HandleLeftoversOnce();
    auto info = platform::Stat(settings.path);
    if (!info) {
      if (info.error().Is(ErrorKind::kNotFound)) return OpenNew();
      return Fail(info.error());
    }
    auto existing = static_cast<std::uint64_t>(info->size);
    // With a max_size of 100 and 90 bytes in the file, a line of 20 rotates (110) and a line of 10
    // does not (100). An empty file takes a line of any length, as rotating would gain no room.
    if (existing > 0 && existing + write_len > settings.max_size) return RotateLocked();
    return Adopt(platform::OpenFlags::kWrite);
  }

  // The caller holds mu. If OpenNew fails, no file is open and the next Write starts again at
  // OpenExistingOrNew.
  Result<> RotateLocked() {
    HandleLeftoversOnce();
    (void)file.Close();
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
  // Joined after bg_mu is released, because the worker needs that lock to see the stop.
  if (impl_->worker.joinable()) impl_->worker.join();
}

Result<> RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->file.IsOpen()) {
    if (auto r = impl_->OpenExistingOrNew(bytes.size()); !r) return r;
  }
  if (impl_->size > 0 && impl_->size + bytes.size() > impl_->settings.max_size) {
    if (auto r = impl_->RotateLocked(); !r) return r;
  }
  if (auto r = impl_->file.Write(bytes); !r) {
    // Part of the bytes may have gone in: the next rotation decision needs the real size.
    if (auto info = impl_->file.Info()) impl_->size = static_cast<std::uint64_t>(info->size);
    return r;
  }
  // Adds this object's own writes to the size found at opening; lines from other processes are not
  // counted until the size is next read from the file.
  impl_->size += bytes.size();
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
