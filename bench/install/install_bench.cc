// Measures the updater end to end on a generated build served over loopback HTTP by
// `orvane-publish serve`, against curl and unzip:
//  1. `orvane-updater install` into a fresh home (the whole build downloaded and
//     healed from the archive) against curl of the same archive plus unzip of it;
//  2. `orvane-publish release` of a second version (10% of the 64 KiB blocks edited,
//     some files moved), which also makes the patch from the first, against `zip -r`
//     of the same folder plus `orvane-publish diff` alone; then `orvane-updater
//     upgrade` to it, made by the patch, against applying the same patch alone
//     (`orvane-publish apply`) and against curl of the new archive;
//  3. `orvane-updater launch` up to the start of the application against starting
//     the application directly, best of several runs.
// Every command runs as a child process: wall time, CPU time (user and system) and
// peak resident memory come from wait4. Where allowed (root), the benchmark runs in
// a network namespace of its own, so that the loopback counters give the bytes each
// step really moved. The page cache stays warm; dirty pages are written back
// before each measured step so that one step's writes do not slow the next.
//
// The sample application inside the build is this program: started as "Orvane" with
// ORVANE_INSTALL_BENCH_STAMP set, it appends the monotonic clock (nanoseconds) and
// its working folder to that file and exits.
//
// Usage: install_bench [size in MiB, default 1024] [work folder, default /tmp]
// Everything lives in a new folder below the work folder, removed at the end unless
// BENCH_KEEP=1.
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "text/units.h"
#include "version/version.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 65536;
constexpr const char* kApp = "org.tarnwick.orvane";
constexpr const char* kChannel = "linux-amd64";
constexpr const char* kAppFile = "Orvane";
constexpr const char* kStampVar = "ORVANE_INSTALL_BENCH_STAMP";
constexpr const char* kUpdaterApp = "org.tarnwick.orvane-updater";
constexpr int kLaunchRuns = 7;

long long MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The sample application: one line per start, the clock and the working folder,
// written in one call.
int RecordStart(const char* stamp_file) {
  long long now = MonotonicNs();
  std::error_code ec;
  std::string line = fmt::format("{} {}\n", now, fs::current_path(ec).string());
  int fd = ::open(stamp_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 3;
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok ? 0 : 4;
}

// What a failure must undo: the server and the work folder.
struct Global {
  fs::path dir;
  pid_t server = -1;
} g;

void Cleanup() {
  if (g.server > 0) {
    ::kill(g.server, SIGTERM);
    ::waitpid(g.server, nullptr, 0);
    g.server = -1;
  }
  if (!g.dir.empty()) {
    if (std::getenv("BENCH_KEEP") != nullptr) {
      fmt::print("Kept {}\n", g.dir.string());
    } else {
      std::error_code ec;
      fs::remove_all(g.dir, ec);
    }
    g.dir.clear();
  }
}

[[noreturn]] void Die(const std::string& why) {
  std::fflush(stdout);
  fmt::print(stderr, "install_bench: {}\n", why);
  Cleanup();
  std::exit(1);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string Tail(const fs::path& p, std::size_t lines) {
  std::string text = ReadFile(p);
  std::size_t at = text.size();
  for (std::size_t n = 0; at > 0 && n <= lines;) {
    --at;
    if (text[at] == '\n') ++n;
  }
  return text.substr(at);
}

struct Run {
  double seconds = 0;
  double cpu = 0;     // user and system time: other work on the machine hardly moves it
  long peak_kib = 0;  // the child's peak resident set
  int status = 0;
  long long start_ns = 0;  // the monotonic clock just before the fork
};

struct Spec {
  std::vector<std::string> argv;
  fs::path out = "/dev/null";  // the child's standard output
  fs::path err;                // its standard error; empty: ours
  fs::path cwd;                // empty: ours
};

// Runs the command to its end; any exit status is returned.
Run Spawn(const Spec& spec) {
  std::vector<char*> args;
  for (const auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* out = spec.out.c_str();
  const char* err = spec.err.empty() ? nullptr : spec.err.c_str();
  const char* cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  std::fflush(stdout);
  std::fflush(stderr);
  ::malloc_trim(0);  // the child starts with our resident set
  Run r;
  r.start_ns = MonotonicNs();
  pid_t pid = ::fork();
  if (pid < 0) Die(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    int in_fd = ::open("/dev/null", O_RDONLY);
    int out_fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in_fd < 0 || out_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0) ::_exit(126);
    if (err != nullptr) {
      int err_fd = ::open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err_fd < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
    }
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  rusage usage{};
  if (::wait4(pid, &r.status, 0, &usage) < 0) Die(fmt::format("wait4: {}", std::strerror(errno)));
  r.seconds = static_cast<double>(MonotonicNs() - r.start_ns) / 1e9;
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  r.cpu = secs(usage.ru_utime) + secs(usage.ru_stime);
  r.peak_kib = usage.ru_maxrss;
  return r;
}

bool Succeeded(const Run& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

// Runs the command, which must succeed.
Run Exec(const Spec& spec) {
  Run r = Spawn(spec);
  if (!Succeeded(r)) {
    std::string detail = spec.err.empty() ? std::string() : fmt::format("\n{}", Tail(spec.err, 8));
    Die(fmt::format("{} failed (status {}){}", spec.argv[0], r.status, detail));
  }
  return r;
}

void Add(Run& total, const Run& r) {
  total.seconds += r.seconds;
  total.cpu += r.cpu;
  total.peak_kib = std::max(total.peak_kib, r.peak_kib);
}

// Build-like bytes that barely compress: mostly random (compressed resources,
// media), with some text among them.
std::string Content(std::size_t n, std::mt19937_64& rng) {
  static const char* kWords[] = {"orvane ",    "update ",  "patch ",  "block ", "archive ",
                                 "signature ", "version ", "folder ", "\n",     "window "};
  std::string s;
  s.reserve(n + 8192);
  while (s.size() < n) {
    std::size_t piece = 512 + rng() % 8192;
    if (rng() % 8 != 0) {
      for (std::size_t i = 0; i < piece; i += 8) {
        std::uint64_t x = rng();
        s.append(reinterpret_cast<const char*>(&x), 8);
      }
    } else {
      while (piece > 0) {
        const char* w = kWords[rng() % std::size(kWords)];
        s += w;
        piece -= std::min(piece, std::strlen(w));
      }
    }
  }
  s.resize(n);
  return s;
}

// Two large files, a dozen middle-sized ones, and the rest in many small files
// (256 bytes to 1 MiB, spread evenly on a log scale).
std::vector<std::pair<std::string, std::size_t>> Layout(std::size_t total) {
  std::vector<std::pair<std::string, std::size_t>> files;
  for (int i = 0; i < 2; ++i) files.emplace_back(fmt::format("resources/pack{}.pak", i), total / 6);
  for (int i = 0; i < 12; ++i) files.emplace_back(fmt::format("lib/libpart{}.so", i), total / 48);
  std::size_t rest = total - 2 * (total / 6) - 12 * (total / 48);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> log_size(std::log(256.0), std::log(1048576.0));
  for (int i = 0; rest > 0; ++i) {
    std::size_t size = std::min(rest, static_cast<std::size_t>(std::exp(log_size(rng))));
    files.emplace_back(fmt::format("data/d{}/g{}/f{}.dat", i % 24, (i / 24) % 6, i), size);
    rest -= size;
  }
  return files;
}

struct Builds {
  std::size_t bytes = 0, files = 0, blocks = 0, edited_blocks = 0, moved = 0;
};

// Version 1.0 and version 2.0: in 2.0 about one 64 KiB block in ten has a short run
// of new bytes and one file in a hundred lives in another folder. Both hold this
// program as the application. Written a piece at a time: this program's resident
// set is what every child starts with (fork), and it counts in their peaks.
Builds MakeBuilds(const fs::path& v1, const fs::path& v2, std::size_t total) {
  constexpr std::size_t kPiece = 16 * kBlock;
  Builds b;
  std::mt19937_64 rng(42);
  for (const auto& [path, size] : Layout(total)) {
    std::string where = path;
    if (rng() % 100 == 0) {
      where = "moved/" + path;
      ++b.moved;
    }
    fs::create_directories((v1 / path).parent_path());
    fs::create_directories((v2 / where).parent_path());
    std::ofstream out1(v1 / path, std::ios::binary), out2(v2 / where, std::ios::binary);
    for (std::size_t done = 0; done < size;) {
      std::string data = Content(std::min(kPiece, size - done), rng);
      out1.write(data.data(), static_cast<std::streamsize>(data.size()));
      for (std::size_t at = 0; at < data.size(); at += kBlock) {
        ++b.blocks;
        if (rng() % 10 != 0) continue;
        ++b.edited_blocks;
        std::size_t span = std::min(kBlock, data.size() - at);
        std::size_t len = std::min<std::size_t>(1 + rng() % 200, span);
        std::size_t off = at + rng() % (span - len + 1);
        for (std::size_t i = 0; i < len; ++i) data[off + i] = static_cast<char>(rng());
      }
      out2.write(data.data(), static_cast<std::streamsize>(data.size()));
      done += data.size();
    }
    if (!out1.flush() || !out2.flush()) Die(fmt::format("cannot write {}", path));
    b.bytes += size;
    ++b.files;
  }
  fs::path self = fs::read_symlink("/proc/self/exe");
  for (const auto& v : {v1, v2}) {
    fs::copy_file(self, v / kAppFile, fs::copy_options::overwrite_existing);
    fs::permissions(v / kAppFile, fs::perms(0755));
  }
  b.bytes += fs::file_size(self);
  ++b.files;
  return b;
}

bool SameFile(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0) return false;
    if (x.gcount() == 0 || !x || !y) return !x && !y && x.eof() && y.eof();
  }
}

// Every file of `a` and `b`, compared byte for byte, and the application's mode.
bool SameTree(const fs::path& a, const fs::path& b) {
  std::vector<std::string> left, right;
  for (auto& e : fs::recursive_directory_iterator(a))
    left.push_back(e.path().lexically_relative(a).string());
  for (auto& e : fs::recursive_directory_iterator(b))
    right.push_back(e.path().lexically_relative(b).string());
  std::ranges::sort(left);
  std::ranges::sort(right);
  if (left != right) return false;
  for (const auto& rel : left) {
    if (fs::is_regular_file(a / rel) && !SameFile(a / rel, b / rel)) return false;
  }
  return (fs::status(a / kAppFile).permissions() & fs::perms::owner_exec) != fs::perms::none &&
         (fs::status(b / kAppFile).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

std::string Size(double bytes) { return orvane::text::ByteSize(static_cast<std::int64_t>(bytes)); }

// Bytes received on the loopback interface so far, or -1 when they would count
// other programs' traffic too (no network namespace of our own).
long long LoopbackBytes(bool own_network) {
  if (!own_network) return -1;
  std::istringstream in(ReadFile("/proc/self/net/dev"));
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name == "lo") return std::atoll(line.c_str() + colon + 1);
  }
  return -1;
}

// A network namespace of our own, where only this benchmark talks over loopback;
// false when not allowed (the traffic is then not counted).
bool OwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) ::close(fd);
  if (!up) Die("cannot bring up the loopback interface in the new network namespace");
  return true;
}

// What one step asked of the server: from its request log (one line per response,
// `addr "GET /path" status length`), the responses' lengths, a response the client
// left unread counting in full; and from the loopback counters, the bytes that
// really went over it, both ways, headers included.
struct Traffic {
  int requests = 0;
  long long asked = 0;
  long long wire = -1;
};

class TrafficMeter {
 public:
  TrafficMeter(fs::path log, bool own_network)
      : log_(std::move(log)), own_network_(own_network), wire_(LoopbackBytes(own_network)) {}

  // The traffic since the last call.
  Traffic Take() {
    // The log line is written after the response went out: give the server a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string text = ReadFile(log_);
    Traffic t;
    std::istringstream lines(text.substr(std::min(offset_, text.size())));
    offset_ = text.size();
    for (std::string line; std::getline(lines, line);) {
      auto space = line.rfind(' ');
      if (space == std::string::npos || line.find("\"GET ") == std::string::npos) continue;
      ++t.requests;
      t.asked += std::atoll(line.c_str() + space + 1);
    }
    long long wire = LoopbackBytes(own_network_);
    if (wire >= 0) t.wire = wire - wire_;
    wire_ = wire;
    return t;
  }

 private:
  fs::path log_;
  bool own_network_;
  long long wire_;
  std::size_t offset_ = 0;
};

std::string Describe(const Traffic& t) {
  std::string s = fmt::format("{} requests for {}", t.requests, Size(static_cast<double>(t.asked)));
  if (t.wire >= 0) s += fmt::format(", {} over loopback", Size(static_cast<double>(t.wire)));
  return s;
}

// The bytes a step really downloaded: over loopback when counted, else asked for.
double Downloaded(const Traffic& t) { return static_cast<double>(t.wire >= 0 ? t.wire : t.asked); }

// Starts `orvane-publish serve` on a free loopback port; returns its URL.
std::string StartServer(const std::string& publish, const fs::path& root, const fs::path& out,
                        const fs::path& log) {
  std::vector<std::string> argv = {publish, "serve",  root.string(), "--port",
                                   "0",     "--bind", "127.0.0.1"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    int in_fd = ::open("/dev/null", O_RDONLY);
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 ||
        ::dup2(err_fd, 2) < 0)
      ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  g.server = pid;
  for (int i = 0; i < 200; ++i) {
    std::string text = ReadFile(out);
    auto at = text.find(" at http://");
    auto end = text.find("/\n", at == std::string::npos ? 0 : at);
    if (at != std::string::npos && end != std::string::npos)
      return text.substr(at + 4, end - at - 4);
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      g.server = -1;
      Die("orvane-publish serve ended:\n" + Tail(log, 5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Die("orvane-publish serve did not start");
}

struct Start {
  long long ns = 0;  // the monotonic clock
  fs::path folder;   // the working folder
};

// Waits for the application's first start recorded in `stamp_file`.
std::optional<Start> WaitForStart(const fs::path& stamp_file) {
  for (int i = 0; i < 200; ++i) {
    std::istringstream in(ReadFile(stamp_file));
    Start s;
    std::string folder;
    if (in >> s.ns && std::getline(in >> std::ws, folder)) {
      s.folder = folder;
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return std::nullopt;
}

void Line(const std::string& what, const Run& r, const std::string& extra = {}) {
  fmt::print("  {:<34} {:9.3f} s wall {:9.3f} s cpu  peak {:>10}  {}\n", what, r.seconds, r.cpu,
             Size(static_cast<double>(r.peak_kib) * 1024.0), extra);
}

// A forked child shares our private memory until it execs, and that counts in its
// peak.
long OwnPrivateKib() {
  ::malloc_trim(0);
  std::istringstream in(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("RssAnon:")) return std::atol(line.c_str() + 8);
  }
  return 0;
}

std::string Ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : "-"; }

bool Contains(const fs::path& file, std::string_view text) {
  return ReadFile(file).find(text) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* stamp = std::getenv(kStampVar);
      stamp != nullptr && fs::path(argv[0]).filename() == kAppFile) {
    return RecordStart(stamp);
  }
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  fs::path parent = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  if (mib < 16) {
    fmt::print(stderr, "usage: install_bench [size in MiB, at least 16] [work folder]\n");
    return 2;
  }
  const std::string updater = ORVANE_UPDATER_EXE, publish = ORVANE_PUBLISH_EXE;
  std::string tmpl = (fs::absolute(parent) / "orvane-install-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    fmt::print(stderr, "install_bench: cannot make a folder in {}\n", parent.string());
    return 1;
  }
  g.dir = tmpl;
  const fs::path dir = g.dir;
  const bool own_network = OwnNetwork();
  ::signal(SIGINT, [](int) {
    Cleanup();
    ::_exit(130);
  });

  // A home of its own: the updater writes its base folder, log, registry and
  // shortcuts there; proxies and error reporting are kept out.
  const fs::path home = dir / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  for (const char* var : {"ORVANE_DATA_DIRECTORY", "ORVANE_UPDATER_SENTRY", "SENTRY_DSN",
                          "ORVANE_CA_BUNDLE", "ORVANE_UPDATER_LOG_LEVEL", "http_proxy",
                          "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(var);
  }
  const fs::path base = home / ".local/share/Tarnwick/Orvane";

  // The builds.
  const fs::path v1 = dir / "build-1.0", v2 = dir / "build-2.0";
  auto gen_start = MonotonicNs();
  Builds b = MakeBuilds(v1, v2, mib << 20);
  fmt::print(
      "Build: {} in {} files; version 2.0: {} of {} blocks of 64 KiB edited, {} files moved "
      "({:.0f} s to generate)\n",
      Size(static_cast<double>(b.bytes)), b.files, b.edited_blocks, b.blocks, b.moved,
      static_cast<double>(MonotonicNs() - gen_start) / 1e9);

  // The channel and its server.
  const fs::path root = dir / "channel";
  fs::create_directories(root);
  const fs::path server_log = dir / "requests.txt";
  const std::string url = StartServer(publish, root, dir / "serve.txt", server_log);
  TrafficMeter meter(server_log, own_network);
  ::setenv("ORVANE_UPDATER_SERVER_URL", url.c_str(), 1);
  ::setenv("ORVANE_CHANNEL", kChannel, 1);
  ::setenv("ORVANE_UPDATER_CHANNEL", kChannel, 1);
  const std::string builds_rel = fmt::format("builds/{}/{}/versions", kApp, kChannel);
  auto archive_url = [&](const char* v) {
    return fmt::format("{}/{}/{}/archive.zip", url, builds_rel, v);
  };
  auto version_file = [&](const char* v, const char* name) { return root / builds_rel / v / name; };

  Run release1 = Exec({.argv = {publish, "release", root.string(), kApp, kChannel, "1.0",
                                v1.string(), "--base-url", url},
                       .err = dir / "release-1.0.txt"});
  fmt::print("Published 1.0 at {}: archive {} ({:.1f} s, {:.1f} s cpu)\n", url,
             Size(static_cast<double>(fs::file_size(version_file("1.0", "archive.zip")))),
             release1.seconds, release1.cpu);

  // The updater's own channel holds this very updater, so that launch, which ends
  // with the updater's own update, finds it current.
  const fs::path self_build = dir / "updater-build";
  fs::create_directories(self_build);
  fs::copy_file(updater, self_build / "orvane-updater");
  Exec({.argv = {publish, "release", root.string(), kUpdaterApp, kChannel,
                 std::string(orvane::version::UpdaterVersion()), self_build.string(), "--base-url",
                 url},
        .err = dir / "release-updater.txt"});

  // 1. Installing into the fresh home, against curl and unzip of the archive.
  ::setenv(kStampVar, (dir / "install.stamp").c_str(), 1);
  ::sync();
  Run install = Exec({.argv = {updater, "install"}, .err = dir / "install.txt"});
  Traffic install_traffic = meter.Take();
  auto install_start = WaitForStart(dir / "install.stamp");
  bool install_started = install_start && install_start->folder == base / "app-1.0";
  bool install_same = SameTree(base / "app-1.0", v1);

  const fs::path zip1 = dir / "curl-1.0.zip", unzipped = dir / "unzip-1.0";
  ::sync();
  Run curl1 = Exec({.argv = {"curl", "-sS", "-f", "-o", zip1.string(), archive_url("1.0")},
                    .err = dir / "curl.txt"});
  Run unzip1 = Exec(
      {.argv = {"unzip", "-q", zip1.string(), "-d", unzipped.string()}, .err = dir / "unzip.txt"});
  Traffic curl1_traffic = meter.Take();
  bool unzip_same = SameTree(unzipped, v1);
  Run curl_unzip;
  Add(curl_unzip, curl1);
  Add(curl_unzip, unzip1);
  fs::remove_all(unzipped);
  fs::remove(zip1);

  fmt::print("\n1. Install of 1.0 into an empty home:\n");
  Line("orvane-updater install", install,
       fmt::format("{}; {}{}", Describe(install_traffic),
                   install_same ? "result identical" : "RESULT DIFFERS",
                   install_started ? ", 1.0 started" : ", 1.0 NOT STARTED"));
  Line("curl -o archive.zip", curl1, Describe(curl1_traffic));
  Line("unzip -q", unzip1, unzip_same ? "result identical" : "RESULT DIFFERS");
  Line("curl + unzip", curl_unzip);

  // 2. Upgrading to 2.0, against downloading its archive.
  ::sync();
  Run release2 =
      Exec({.argv = {publish, "release", root.string(), kApp, kChannel, "2.0", v2.string()},
            .err = dir / "release-2.0.txt"});
  // Its peers: `zip -r` of the same folder, and the patch from 1.0 made alone.
  const fs::path zip_peer = dir / "zip-2.0.zip", diff_peer = dir / "diff-2.0.patch";
  ::sync();
  Run zip_r = Exec(
      {.argv = {"zip", "-q", "-r", zip_peer.string(), "."}, .err = dir / "zip.txt", .cwd = v2});
  ::sync();
  Run diff_alone = Exec({.argv = {publish, "diff", v1.string(), v2.string(), diff_peer.string()},
                         .err = dir / "diff.txt"});
  const double zip_bytes = static_cast<double>(fs::file_size(zip_peer));
  fs::remove(zip_peer);
  fs::remove(diff_peer);
  Run zip_diff;
  Add(zip_diff, zip_r);
  Add(zip_diff, diff_alone);
  const double patch_bytes =
      static_cast<double>(fs::file_size(version_file("2.0", "from-1.0.patch")));
  const double archive2_bytes =
      static_cast<double>(fs::file_size(version_file("2.0", "archive.zip")));
  const double signature2_bytes =
      static_cast<double>(fs::file_size(version_file("2.0", "signature")));
  fmt::print(
      "\nPublished 2.0: archive {}, patch from 1.0 {}, signature {} ({:.1f} s, {:.1f} s cpu)\n",
      Size(archive2_bytes), Size(patch_bytes), Size(signature2_bytes), release2.seconds,
      release2.cpu);
  Line("orvane-publish release 2.0", release2, "signature, archive, both patches");
  Line("zip -q -r", zip_r, fmt::format("{}", Size(zip_bytes)));
  Line("orvane-publish diff 1.0 2.0", diff_alone);
  Line("zip -r + diff", zip_diff);

  ::sync();
  Run upgrade = Exec({.argv = {updater, "upgrade"}, .err = dir / "upgrade.txt"});
  Traffic upgrade_traffic = meter.Take();
  std::string how = Contains(dir / "upgrade.txt", "Patching went fine") ? "by patch"
                    : Contains(dir / "upgrade.txt", "using archive")    ? "BY ARCHIVE"
                                                                        : "by ?";
  // The new version waits, ready, beside the current one.
  bool upgrade_same = fs::exists(base / "app-2.0") && SameTree(base / "app-2.0", v2);

  // The same patch applied alone, to the same current folder.
  const fs::path applied = dir / "apply-2.0";
  ::sync();
  Run apply = Exec({.argv = {publish, "apply", version_file("2.0", "from-1.0.patch").string(),
                             (base / "app-1.0").string(), applied.string()},
                    .err = dir / "apply.txt"});
  bool apply_same = SameTree(applied, v2);
  fs::remove_all(applied);

  const fs::path zip2 = dir / "curl-2.0.zip";
  ::sync();
  Run curl2 = Exec({.argv = {"curl", "-sS", "-f", "-o", zip2.string(), archive_url("2.0")},
                    .err = dir / "curl.txt"});
  Traffic curl2_traffic = meter.Take();
  fs::remove(zip2);
  fs::remove_all(v1);
  fs::remove_all(v2);

  fmt::print("2. Upgrade from 1.0 to 2.0:\n");
  Line("orvane-updater upgrade", upgrade,
       fmt::format("{}; {}; {}", how, Describe(upgrade_traffic),
                   upgrade_same ? "result identical" : "RESULT DIFFERS"));
  Line("orvane-publish apply (patch alone)", apply,
       apply_same ? "result identical" : "RESULT DIFFERS");
  Line("curl -o archive.zip", curl2, Describe(curl2_traffic));

  // 3. Launching: from the start of the command to the application's start. The
  // first launch also makes 2.0 current (it starts 2.0, which has become current
  // where it stood); the rest only start it.
  const fs::path app_dir = base / "app-2.0";
  auto launch = [&](const fs::path& stamp_file, const fs::path& err) {
    ::setenv(kStampVar, stamp_file.c_str(), 1);
    Run r = Spawn({.argv = {updater, "launch"}, .err = err});
    if (!Succeeded(r)) {
      Die(fmt::format("orvane-updater launch failed (status {})\n{}", r.status, Tail(err, 8)));
    }
    auto started = WaitForStart(stamp_file);
    if (!started) Die("orvane-updater launch did not start the application");
    if (started->folder != app_dir)
      Die("orvane-updater launch started " + started->folder.string());
    return std::pair{r, static_cast<double>(started->ns - r.start_ns) / 1e9};
  };
  ::sync();
  auto [first_launch, first_to_start] = launch(dir / "launch-0.stamp", dir / "launch-0.txt");
  bool promoted = !fs::exists(base / "app-1.0");

  // Best wall and CPU times, highest peak.
  Run launch_best{.seconds = 1e9, .cpu = 1e9}, direct_best{.seconds = 1e9, .cpu = 1e9};
  double launch_to_start = 1e9, direct_to_start = 1e9;
  for (int i = 1; i <= kLaunchRuns; ++i) {
    ::sync();
    auto [r, to_start] = launch(dir / fmt::format("launch-{}.stamp", i), dir / "launch.txt");
    launch_to_start = std::min(launch_to_start, to_start);
    launch_best.seconds = std::min(launch_best.seconds, r.seconds);
    launch_best.cpu = std::min(launch_best.cpu, r.cpu);
    launch_best.peak_kib = std::max(launch_best.peak_kib, r.peak_kib);

    fs::path stamp_file = dir / fmt::format("direct-{}.stamp", i);
    ::setenv(kStampVar, stamp_file.c_str(), 1);
    Run d = Exec({.argv = {(app_dir / kAppFile).string()}, .cwd = app_dir});
    auto started = WaitForStart(stamp_file);
    if (!started) Die("the application did not record its start");
    direct_to_start =
        std::min(direct_to_start, static_cast<double>(started->ns - d.start_ns) / 1e9);
    direct_best.seconds = std::min(direct_best.seconds, d.seconds);
    direct_best.cpu = std::min(direct_best.cpu, d.cpu);
    direct_best.peak_kib = std::max(direct_best.peak_kib, d.peak_kib);
  }

  fmt::print("3. Launch (to the application's start; best of {}):\n", kLaunchRuns);
  Line("first launch, making 2.0 current", first_launch,
       fmt::format("started after {:.1f} ms{}", first_to_start * 1e3,
                   promoted ? "" : "; 2.0 NOT MADE CURRENT"));
  Line("orvane-updater launch", launch_best,
       fmt::format("started after {:.1f} ms (the whole command also checks for an upgrade)",
                   launch_to_start * 1e3));
  Line("the application directly", direct_best,
       fmt::format("started after {:.1f} ms", direct_to_start * 1e3));

  fmt::print(
      "  (a peak can hold up to {} of this program's memory, shared at the fork.\n"
      "  \"Requests for\": the lengths of the server's responses, a response left unread\n"
      "  counting in full{})\n",
      Size(static_cast<double>(OwnPrivateKib()) * 1024.0),
      own_network
          ? ";\n  \"over loopback\": the bytes that went over it, both ways, headers included"
          : "");
  fmt::print("\nRatios:\n");
  fmt::print("  install / (curl + unzip):   wall {}, cpu {}\n",
             Ratio(install.seconds, curl_unzip.seconds), Ratio(install.cpu, curl_unzip.cpu));
  fmt::print("  upgrade / curl of archive:  wall {}, cpu {}; bytes downloaded {:.3g} ({} / {})\n",
             Ratio(upgrade.seconds, curl2.seconds), Ratio(upgrade.cpu, curl2.cpu),
             Downloaded(upgrade_traffic) / Downloaded(curl2_traffic),
             Size(Downloaded(upgrade_traffic)), Size(Downloaded(curl2_traffic)));
  fmt::print("  upgrade / apply alone:      wall {}, cpu {}; peak {} / {}\n",
             Ratio(upgrade.seconds, apply.seconds), Ratio(upgrade.cpu, apply.cpu),
             Size(static_cast<double>(upgrade.peak_kib) * 1024.0),
             Size(static_cast<double>(apply.peak_kib) * 1024.0));
  fmt::print("  release / (zip -r + diff):  wall {}, cpu {}\n",
             Ratio(release2.seconds, zip_diff.seconds), Ratio(release2.cpu, zip_diff.cpu));
  fmt::print("  patch / archive of 2.0:     {:.3g} ({} / {})\n", patch_bytes / archive2_bytes,
             Size(patch_bytes), Size(archive2_bytes));
  fmt::print(
      "  launch / direct start:      {} ({:.1f} ms / {:.1f} ms, to the application's start)\n",
      Ratio(launch_to_start, direct_to_start), launch_to_start * 1e3, direct_to_start * 1e3);

  bool ok = install_same && install_started && unzip_same && upgrade_same && apply_same && promoted;
  Cleanup();
  return ok ? 0 : 1;
}
