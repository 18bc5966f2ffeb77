// Measures validation and healing on one generated build folder:
//  1. validating the intact folder against its signature, against md5sum of every
//     file;
//  2. healing an empty folder from the build's local zip archive, against unzip of
//     the same archive;
//  3. the peak memory of each of our operations.
// Every measured command runs in a process of its own (this program started again
// for our operations, so that its figures hold nothing of this one), twice; the
// second, warm-cache run is the one shown. Dropping the page cache needs privileges
// a benchmark should not ask for.
//
// Usage: validate_bench [size in MiB, default 1024] [parent folder, default /tmp]
// The generated data lives in a new folder below the parent and is removed at the
// end, whatever the outcome, unless BENCH_KEEP=1: then it stays, and the commands
// that run one operation alone (for a profiler) are printed.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "patchengine/healing/healer.h"
#include "patchengine/signature/signature.h"
#include "patchengine/signature/writer.h"
#include "patchengine/validation/validator.h"
#include "platform/os_error.h"
#include "source/file.h"

namespace {

namespace fs = std::filesystem;
using orvane::Error;
using orvane::Errorf;
using orvane::Fail;
using orvane::Result;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double MiB(std::int64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kMiB); }

// ---- The generated build folder ----

// splitmix64: fast, and the same stream on every machine.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // In [lo, hi].
  std::int64_t Between(std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(Next() % static_cast<std::uint64_t>(hi - lo + 1));
  }

 private:
  std::uint64_t state_;
};

// Content that compresses about as well as a program's files do: 4 KiB pieces,
// some random bytes (code, packed assets), most of them text-like runs of words.
class ContentGenerator {
 public:
  explicit ContentGenerator(std::uint64_t seed) : rng_(seed) {}

  void Fill(std::span<char> out) {
    static constexpr std::array<std::string_view, 32> kWords = {
        "orvane ",  "update ", "patch ",  "block ", "archive ", "signature ", "version ", "folder ",
        "install ", "launch ", "heal ",   "wound ", "file ",    "index ",     "size ",    "hash ",
        "weak ",    "strong ", "zip ",    "entry ", "stream ",  "frame ",     "magic ",   "header ",
        "offset ",  "length ", "buffer ", "queue ", "\n",       "0x1f2e3d ",  "(null) ",  "{} "};
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::size_t piece = std::min<std::size_t>(4096, out.size() - pos);
      if (rng_.Next() % 10 < 4) {
        for (std::size_t i = 0; i < piece; i += 8) {
          std::uint64_t x = rng_.Next();
          std::memcpy(out.data() + pos + i, &x, std::min<std::size_t>(8, piece - i));
        }
      } else {
        std::size_t i = 0;
        while (i < piece) {
          std::uint64_t x = rng_.Next();
          for (int k = 0; k < 12 && i < piece; ++k, x >>= 5) {
            std::string_view w = kWords[x & 31];
            std::size_t n = std::min(w.size(), piece - i);
            std::memcpy(out.data() + pos + i, w.data(), n);
            i += n;
          }
        }
      }
      pos += piece;
    }
  }

 private:
  Rng rng_;
};

struct FolderStats {
  std::int64_t bytes = 0;
  std::int64_t small = 0, medium = 0, large = 0, empty = 0;
  std::int64_t dirs = 0, symlinks = 0;
  std::int64_t largest = 0;
};

Result<> WriteGenerated(const fs::path& path, std::int64_t size, std::uint64_t seed, mode_t mode,
                        std::vector<char>& buf) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Fail(orvane::platform::LastOsError("open", path.string()));
  ContentGenerator gen(seed);
  std::int64_t left = size;
  while (left > 0) {
    auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
    gen.Fill(std::span(buf).first(n));
    if (std::fwrite(buf.data(), 1, n, f) != n) {
      int err = errno;
      std::fclose(f);
      return Fail(
          orvane::platform::OsError("write", path.string(), static_cast<unsigned long>(err)));
    }
    left -= static_cast<std::int64_t>(n);
  }
  if (std::fclose(f) != 0) return Fail(orvane::platform::LastOsError("close", path.string()));
  if (::chmod(path.c_str(), mode) != 0)
    return Fail(orvane::platform::LastOsError("chmod", path.string()));
  return {};
}

// About half the bytes in a few large packs (100 MiB or more each when the size
// allows), a third in medium libraries and binaries of 1 to 16 MiB, the rest in
// thousands of small files of 1 to 64 KiB over a tree of folders; one empty file
// and one symbolic link.
Result<FolderStats> GenerateFolder(const fs::path& root, std::int64_t total) {
  FolderStats st;
  Rng rng(0x0F5E11);
  std::vector<char> buf(static_cast<std::size_t>(kMiB));
  std::uint64_t seed = 1;
  std::error_code ec;
  auto mkdir = [&](const fs::path& p) -> Result<> {
    if (!fs::create_directories(p, ec) && ec)
      return Fail(
          orvane::platform::OsError("mkdir", p.string(), static_cast<unsigned long>(ec.value())));
    return {};
  };
  for (const char* d : {"bin", "lib", "data/packs", "docs"}) {
    if (auto r = mkdir(root / d); !r) return Fail(r.error());
  }
  auto add = [&](const fs::path& p, std::int64_t size, mode_t mode) -> Result<> {
    if (auto r = WriteGenerated(p, size, seed++, mode, buf); !r) return r;
    st.bytes += size;
    st.largest = std::max(st.largest, size);
    return {};
  };

  const std::int64_t large_budget = total / 2;
  const std::int64_t medium_budget = total / 3;
  const std::int64_t small_budget = total - large_budget - medium_budget;

  // Large: not multiples of the block size, so every last block is a short one.
  std::int64_t large_count = std::max<std::int64_t>(1, large_budget / (160 * kMiB));
  for (std::int64_t i = 0; i < large_count; ++i) {
    std::int64_t size = large_budget / large_count - rng.Between(0, 65535);
    if (auto r = add(root / fmt::format("data/packs/pack{:02}.pak", i), size, 0644); !r)
      return Fail(r.error());
    ++st.large;
  }

  // Medium: the first is a versioned library that the symbolic link points to.
  std::int64_t medium = 0;
  for (int i = 0; medium < medium_budget; ++i) {
    std::int64_t size = std::min(rng.Between(1 * kMiB, 16 * kMiB), medium_budget - medium);
    fs::path p = i == 0       ? root / "lib/libcore.so.1"
                 : i % 3 == 0 ? root / fmt::format("bin/tool{:02}", i)
                              : root / fmt::format("lib/libpart{:02}.so", i);
    if (auto r = add(p, size, i % 3 == 0 ? 0755 : 0644); !r) return Fail(r.error());
    medium += size;
    ++st.medium;
  }
  if (::symlink("libcore.so.1", (root / "lib/libcore.so").c_str()) != 0) {
    return Fail(orvane::platform::LastOsError("symlink", (root / "lib/libcore.so").string()));
  }
  ++st.symlinks;

  // Small: spread over 16 asset folders and the docs.
  for (int k = 0; k < 16; ++k) {
    if (auto r = mkdir(root / fmt::format("data/assets/{:02x}", k)); !r) return Fail(r.error());
  }
  std::int64_t small = 0;
  for (int i = 0; small < small_budget; ++i) {
    std::int64_t size = std::min(rng.Between(1 * kKiB, 64 * kKiB), small_budget - small);
    fs::path p = i % 20 == 0 ? root / fmt::format("docs/page{:05}.txt", i)
                             : root / fmt::format("data/assets/{:02x}/asset{:05}.bin", i % 16, i);
    if (auto r = add(p, size, 0644); !r) return Fail(r.error());
    small += size;
    ++st.small;
  }
  if (auto r = add(root / "data/empty.flag", 0, 0644); !r) return Fail(r.error());
  ++st.empty;

  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory() && !it->is_symlink()) ++st.dirs;
  }
  if (ec)
    return Fail(
        orvane::platform::OsError("walk", root.string(), static_cast<unsigned long>(ec.value())));
  return st;
}

// ---- Our operations, each run as a process of its own ----

Result<orvane::patchengine::signature::SignatureInfo> LoadSignature(const fs::path& path) {
  auto src = orvane::source::OpenFile(path);
  if (!src) return Fail(src.error());
  return orvane::patchengine::signature::ReadSignature(std::stop_token{}, **src);
}

// Reads the signature and validates `folder` against it; a wound is a failure,
// the folder being intact.
Result<> RunValidate(const fs::path& sig, const fs::path& folder, bool fail_fast) {
  auto info = LoadSignature(sig);
  if (!info) return Fail(info.error());
  orvane::patchengine::validation::ValidatorContext ctx;
  ctx.FailFast = fail_fast;
  if (auto r = ctx.Validate(std::stop_token{}, folder, *info); !r) return r;
  if (ctx.WoundsConsumer->HasWounds()) {
    return Fail(
        Errorf("{} has wounds: {} bytes", folder.string(), ctx.WoundsConsumer->TotalCorrupted()));
  }
  return {};
}

// Reads the signature and heals `target` from the archive; every byte must have
// been written by the healer.
Result<> RunHeal(const fs::path& sig, const fs::path& zip, const fs::path& target) {
  auto info = LoadSignature(sig);
  if (!info) return Fail(info.error());
  orvane::patchengine::validation::ValidatorContext ctx;
  ctx.HealPath = "archive," + zip.string();
  if (auto r = ctx.Validate(std::stop_token{}, target, *info); !r) return r;
  auto* healer = dynamic_cast<orvane::patchengine::healing::Healer*>(ctx.WoundsConsumer.get());
  if (healer == nullptr) return Fail(Errorf("validation did not heal"));
  if (healer->TotalHealed() != info->Container.size()) {
    return Fail(Errorf("healed {} bytes of {}", healer->TotalHealed(), info->Container.size()));
  }
  return {};
}

// ---- Measuring ----

struct Measure {
  double wall = 0;           // seconds
  double cpu = 0;            // user + system seconds, with every descendant waited for
  std::int64_t max_rss = 0;  // bytes
};

// A measured process reports on this descriptor.
constexpr int kReportFd = 3;

double TimevalSeconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// The peak resident memory of this process since its program was started. Its
// rusage would not do: a forked child's maximum starts at the memory of the
// process that forked it, and exec keeps it.
std::int64_t PeakRss() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %lld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib < 0 ? -1 : kib * kKiB;
}

void Report(const Measure& m) {
  if (::fcntl(kReportFd, F_GETFD) == -1) return;  // not run by the benchmark
  std::string line = fmt::format("{:.6f} {:.6f} {}\n", m.wall, m.cpu, m.max_rss);
  (void)!::write(kReportFd, line.data(), line.size());
}

// One of our operations: its peak memory goes to the report; its times are the
// parent's to take.
int OperationMain(std::span<char*> args) {
  std::string_view op = args[0];
  Result<> r;
  if (op == "validate" && args.size() == 3) {
    r = RunValidate(args[1], args[2], false);
  } else if (op == "check" && args.size() == 3) {
    r = RunValidate(args[1], args[2], true);
  } else if (op == "heal" && args.size() == 4) {
    r = RunHeal(args[1], args[2], args[3]);
  } else if (op == "idle" && args.size() == 1) {
    r = {};
  } else {
    fmt::print(stderr, "unknown operation {}\n", op);
    return 2;
  }
  if (!r) {
    fmt::print(stderr, "{}: {:+}\n", op, r.error());
    return 1;
  }
  Report({.max_rss = PeakRss()});
  return 0;
}

// Runs another program and reports its times and the largest peak memory of it and
// its descendants. Started afresh so that what the program inherits is this small
// process, not the benchmark. `argv` ends with a null pointer.
int LaunchMain(char** argv) {
  ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);  // the program does not report
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) return 1;
  Report({.wall = Seconds(start),
          .cpu = TimevalSeconds(ru.ru_utime) + TimevalSeconds(ru.ru_stime),
          .max_rss = static_cast<std::int64_t>(ru.ru_maxrss) * kKiB});
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

struct Finished {
  Measure own;     // wall time from here, CPU time from its rusage
  Measure report;  // what it reported
};

// Runs `argv` and waits for it, reading its report.
Result<Finished> RunProcess(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(orvane::platform::LastOsError("pipe"));
  std::fflush(nullptr);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(orvane::platform::OsError("fork", "", static_cast<unsigned long>(err)));
  }
  if (pid == 0) {
    if (fds[1] == kReportFd) {
      ::fcntl(kReportFd, F_SETFD, 0);
    } else if (::dup2(fds[1], kReportFd) < 0) {
      _exit(127);
    }
    ::execv(cargv[0], cargv.data());
    _exit(127);
  }
  ::close(fds[1]);
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) return Fail(orvane::platform::LastOsError("wait4"));
  Finished f;
  f.own.wall = Seconds(start);
  f.own.cpu = TimevalSeconds(ru.ru_utime) + TimevalSeconds(ru.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Errorf("{} failed (status {:#x})", fmt::join(argv, " "), status));
  }
  long long rss = -1;
  if (std::sscanf(text.c_str(), "%lf %lf %lld", &f.report.wall, &f.report.cpu, &rss) != 3 ||
      rss < 0) {
    return Fail(Errorf("{} reported nothing usable: {:?}", fmt::join(argv, " "), text));
  }
  f.report.max_rss = rss;
  return f;
}

// Our operation `op`, run as this program started again.
Result<Measure> RunOperation(const fs::path& self, std::vector<std::string> args) {
  args.insert(args.begin(), {self.string(), "--run"});
  auto f = RunProcess(args);
  if (!f) return Fail(f.error());
  return Measure{.wall = f->own.wall, .cpu = f->own.cpu, .max_rss = f->report.max_rss};
}

// Another program, through the launcher.
Result<Measure> RunTool(const fs::path& self, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {self.string(), "--launch"});
  auto f = RunProcess(argv);
  if (!f) return Fail(f.error());
  return f->report;
}

// Single-quoted for sh, whatever the path holds.
std::string ShellQuote(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

Result<> MakeEmptyFolder(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec)
    return Fail(
        orvane::platform::OsError("remove", p.string(), static_cast<unsigned long>(ec.value())));
  if (!fs::create_directory(p, ec))
    return Fail(
        orvane::platform::OsError("mkdir", p.string(), static_cast<unsigned long>(ec.value())));
  return {};
}

// Runs `run` twice and returns the second measure. `prepare` runs before each run;
// then the dirty pages of earlier runs are written out, so that no run pays for
// another's writes.
template <class Run, class Prepare>
Result<Measure> Twice(Run run, Prepare prepare) {
  Result<Measure> m;
  for (int i = 0; i < 2; ++i) {
    if (auto r = prepare(); !r) return Fail(r.error());
    ::sync();
    m = run();
    if (!m) return m;
  }
  return m;
}

Result<> Nothing() { return {}; }

struct Row {
  std::string name;
  Measure m;
  bool per_data = true;  // the throughput column is the folder's size over the wall time
};

void PrintTable(const std::vector<Row>& rows, std::int64_t bytes) {
  fmt::print(
      "| Operation (second of two runs) | Wall | CPU (user+sys) | Throughput | Peak RSS |\n");
  fmt::print("|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    std::string rate =
        r.per_data && r.m.wall > 0 ? fmt::format("{:.0f} MiB/s", MiB(bytes) / r.m.wall) : "-";
    fmt::print("| {} | {:.2f} s | {:.2f} s | {} | {:.1f} MiB |\n", r.name, r.m.wall, r.m.cpu, rate,
               MiB(r.m.max_rss));
  }
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

int Bench(std::int64_t size_mib, const fs::path& parent) {
  std::error_code self_ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", self_ec);
  if (self_ec) {
    fmt::print(stderr, "/proc/self/exe: {}\n", self_ec.message());
    return 1;
  }
  for (const char* tool :
       {"/usr/bin/md5sum", "/usr/bin/unzip", "/usr/bin/find", "/usr/bin/xargs"}) {
    if (::access(tool, X_OK) != 0) {
      fmt::print(stderr, "{} is missing (scripts/install-deps.sh installs it)\n", tool);
      return 1;
    }
  }
  std::string tmpl = (parent / "validate_bench.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    fmt::print(stderr, "mkdtemp {}: {}\n", tmpl, std::strerror(errno));
    return 1;
  }
  const fs::path work = tmpl;
  // The generated data goes whatever happens below.
  struct Cleanup {
    fs::path p;
    fs::path self;
    ~Cleanup() {
      if (const char* keep = std::getenv("BENCH_KEEP");
          keep != nullptr && std::string_view(keep) == "1") {
        fmt::print(
            "Kept {}. One operation alone:\n  {} --run validate {} {}\n"
            "  {} --run heal {} {} <empty folder>\n",
            p.string(), self.string(), (p / "build.sig").string(), (p / "build").string(),
            self.string(), (p / "build.sig").string(), (p / "build.zip").string());
        return;
      }
      std::error_code ec;
      fs::remove_all(p, ec);
      if (ec) fmt::print(stderr, "could not remove {}: {}\n", p.string(), ec.message());
    }
  } cleanup{work, self};

  const fs::path folder = work / "build";
  const fs::path sig = work / "build.sig";
  const fs::path zip = work / "build.zip";
  const fs::path healed = work / "healed";
  const fs::path unzipped = work / "unzipped";

  auto fail = [](std::string_view what, const Error& e) {
    fmt::print(stderr, "{}: {:+}\n", what, e);
    return 1;
  };

  fmt::print("validate_bench: {} MiB build folder in {}\n", size_mib, work.string());
  auto t = Clock::now();
  auto st = GenerateFolder(folder, size_mib * kMiB);
  if (!st) return fail("generating the folder", st.error());
  fmt::print(
      "Folder: {:.1f} MiB in {} files ({} of 1-64 KiB, {} of 1-16 MiB, {} of {:.0f} MiB or so, "
      "{} empty), {} folders, {} symlink; generated in {:.1f} s\n",
      MiB(st->bytes), st->small + st->medium + st->large + st->empty, st->small, st->medium,
      st->large, MiB(st->largest), st->empty, st->dirs, st->symlinks, Seconds(t));

  t = Clock::now();
  auto container = orvane::patchengine::signature::WriteSignatureFile(folder, sig);
  if (!container) return fail("writing the signature", container.error());
  double sig_seconds = Seconds(t);
  t = Clock::now();
  auto archive = orvane::publish::WriteArchive(folder, zip);
  if (!archive) return fail("writing the archive", archive.error());
  double zip_seconds = Seconds(t);
  std::error_code ec;
  auto sig_size = static_cast<std::int64_t>(fs::file_size(sig, ec));
  auto zip_size = static_cast<std::int64_t>(fs::file_size(zip, ec));
  fmt::print("Signature: written in {:.1f} s, {:.1f} KiB\n", sig_seconds,
             static_cast<double>(sig_size) / kKiB);
  fmt::print("Archive (Deflate): written in {:.1f} s, {:.1f} MiB ({:.0f}% of the data)\n",
             zip_seconds, MiB(zip_size),
             100.0 * static_cast<double>(zip_size) /
                 static_cast<double>(std::max<std::int64_t>(st->bytes, 1)));
  fmt::print(
      "Every command below ran twice in a process of its own; the second, warm-cache run is\n"
      "shown (the page cache cannot be dropped without privileges). The machine was busy with\n"
      "other builds, so figures move between runs.\n\n");

  const std::string files = ShellQuote(folder.string());
  auto idle = RunOperation(self, {"idle"});
  if (!idle) return fail("idle run", idle.error());
  auto launcher = RunTool(self, {"/bin/true"});
  if (!launcher) return fail("launcher run", launcher.error());
  auto validate = Twice(
      [&] {
        return RunOperation(self, {"validate", sig.string(), folder.string()});
      },
      Nothing);
  if (!validate) return fail("validation", validate.error());
  auto md5 = Twice(
      [&] {
        return RunTool(self, {"/bin/sh", "-c",
                              "find " + files + " -type f -print0 | xargs -0 md5sum > /dev/null"});
      },
      Nothing);
  if (!md5) return fail("md5sum", md5.error());
  auto heal = Twice(
      [&] {
        return RunOperation(self, {"heal", sig.string(), zip.string(), healed.string()});
      },
      [&] { return MakeEmptyFolder(healed); });
  if (!heal) return fail("healing", heal.error());
  auto unzip = Twice(
      [&] {
        return RunTool(self, {"/usr/bin/unzip", "-q", zip.string(), "-d", unzipped.string()});
      },
      [&] { return MakeEmptyFolder(unzipped); });
  if (!unzip) return fail("unzip", unzip.error());

  // Both extracted folders must be the build; not timed.
  for (const auto& out : {healed, unzipped}) {
    if (auto r = RunOperation(self, {"check", sig.string(), out.string()}); !r) {
      return fail("checking " + out.string(), r.error());
    }
  }

  PrintTable({{"validate the intact folder (ours)", *validate},
              {"md5sum of every file (find, xargs)", *md5},
              {"heal an empty folder from the archive (ours)", *heal},
              {"unzip -q into an empty folder", *unzip},
              {"start-up only (ours, for reference)", *idle, false},
              {"/bin/true through the launcher (floor of the tools' figures)", *launcher, false}},
             st->bytes);
  fmt::print(
      "\nPeak RSS: ours is the operation's own (VmHWM of its process); the tools' is the largest\n"
      "of the command and its descendants (rusage), started from a small launcher.\n");

  // Wall times carry the goals; CPU times, less shaken by a busy machine, are shown
  // beside them.
  double speed = md5->wall / validate->wall;  // our speed as a share of md5sum's
  double heal_ratio = heal->wall / unzip->wall;
  constexpr std::int64_t kMemoryGoal = 64 * kMiB;
  fmt::print(
      "\nValidation runs at {:.0f}% of md5sum's speed (goal: at least 90%): {} "
      "(by CPU time: {:.0f}%)\n",
      100.0 * speed, Verdict(speed >= 0.9), 100.0 * md5->cpu / validate->cpu);
  fmt::print("Healing takes {:.2f}x unzip's time (goal: within 1.5x): {} (by CPU time: {:.2f}x)\n",
             heal_ratio, Verdict(heal_ratio <= 1.5), heal->cpu / unzip->cpu);
  fmt::print(
      "Peak memory: validation {:.1f} MiB, healing {:.1f} MiB (goal: under 64 MiB whatever "
      "the folder's size): {}\n",
      MiB(validate->max_rss), MiB(heal->max_rss),
      Verdict(validate->max_rss < kMemoryGoal && heal->max_rss < kMemoryGoal));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--launch") return LaunchMain(argv + 2);
  if (argc >= 3 && std::string_view(argv[1]) == "--run") {
    return OperationMain(std::span(argv + 2, static_cast<std::size_t>(argc - 2)));
  }
  std::int64_t size_mib = 1024;
  fs::path parent = "/tmp";
  if (argc > 1) {
    char* end = nullptr;
    size_mib = std::strtoll(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || size_mib < 1) {
      fmt::print(
          stderr,
          "usage: validate_bench [size in MiB, default 1024] [parent folder, default /tmp]\n");
      return 2;
    }
  }
  if (argc > 2) parent = argv[2];
  return Bench(size_mib, parent);
}
