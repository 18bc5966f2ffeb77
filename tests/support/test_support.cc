/*
 * Gives tests throw-away folders, whole-file reads and writes, child processes with captured
 * output, and the parsing of HTTP Range headers. A process run settles the environment and the
 * argument list before it forks, so the child has only its descriptors and folder to set up before
 * it executes the program. In the parent, one thread feeds standard input while the calling thread
 * drains both outputs, and the child is reaped after that. The map UpdaterEnv builds has the form
 * ProcessOptions::env takes, where nullopt removes an inherited variable.
 */
#include "support/test_support.h"

#include <optional>
#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace orvane::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "orvane-test-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so it needs a writable string, and path_ can be
  // set only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // Tests may hand the folder to an unprivileged user; let it reach the folder.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

TempDir::~TempDir() {
  // The error_code overloads keep the walk and the removal from throwing out of a destructor.
  std::error_code ec;
  // Restore write access where a test took it away, so everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // The walk enters a folder on the next increment, so access added here takes effect before its
    // content is listed. Links are left out because fs::permissions follows them and would change
    // a folder outside this one.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& path, std::string_view content) {
  // A bare file name has an empty parent path, so there is nothing to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

namespace {

// Drains both pipes together so a chatty child never blocks on a full pipe.
void Drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Each ready pipe gets one read per poll, so a read finds data or end of file waiting and does
    // not block while the other pipe fills.
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so -1 retires this pipe while the other is still
        // drained.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  // Keying by name lets options.env replace an inherited variable instead of adding a second entry
  // for it.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : options.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // The pointers refer into env_strings, so they are taken only once it is complete: growing the
  // vector would move the strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = argv;
  if (options.uid) {
    // The "--" ends setpriv's own options, so the program's arguments reach it untouched.
    args.insert(args.begin(), {"setpriv", "--reuid=" + std::to_string(*options.uid),
                               "--regid=" + std::to_string(*options.uid), "--clear-groups", "--"});
  }
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // The child's copies on descriptors 0 to 2 lose the close-on-exec flag, and the originals close
  // at exec. Otherwise the child would hold the write end of its own standard input and never see
  // it end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // A folder that cannot be entered gives 127, like a program that cannot be started. _exit
    // skips the exit handlers and stdio buffers inherited from the test process.
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(127);
    ::execvpe(cargv[0], cargv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Writing from a separate thread avoids a deadlock: with a large input, the child may stop
  // reading until someone empties its output pipes. Closing the descriptor gives the child its end
  // of input.
  std::thread feeder([fd = in_pipe[1], text = options.stdin_text] {
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  ProcessResult result;
  // This returns once both pipes reach end of file, so a descendant that keeps an inherited output
  // open also keeps the call waiting. Waiting for the child first could hang on a full pipe.
  Drain(out_pipe[0], err_pipe[0], result.out, result.err);
  feeder.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL (9) gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

fs::path BuildPath(const fs::path& relative) {
  return fs::path(ORVANE_BUILD_DIR) / relative;
}

std::optional<unsigned> UnprivilegedUid() {
  if (::geteuid() != 0) return std::nullopt;
  return 65534;  // nobody
}

void GiveTo(const fs::path& path, unsigned uid) {
  // lchown changes a link itself and not what it points to; symlink_status below likewise keeps a
  // link to a folder from being walked.
  if (::lchown(path.c_str(), uid, uid) != 0) return;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it); it.increment(ec)) {
    (void)::lchown(it->path().c_str(), uid, uid);
  }
}

std::optional<ByteSpan> ParseRangeHeader(std::string_view v, std::int64_t size) {
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view s) -> std::optional<std::int64_t> {
    std::int64_t x = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
    // The whole text must be a number, so a list such as "bytes=0-9,20-29" is refused: its second
    // half reads "9,20-29".
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return x;
  };
  std::string_view a = v.substr(0, dash), b = v.substr(dash + 1);
  // A suffix range counts from the end: with 100 bytes, "-30" gives 70 to 99, and "-200" is
  // clamped to 0 to 99.
  if (a.empty()) {
    auto n = num(b);
    if (!n || *n == 0 || size == 0) return std::nullopt;
    return ByteSpan{std::max<std::int64_t>(0, size - *n), size - 1};
  }
  auto first = num(a);
  // The split is at the first dash, so this number has no sign. With a size of 0, every start is
  // refused here.
  if (!first || *first >= size) return std::nullopt;
  std::int64_t last = size - 1;
  if (!b.empty()) {
    auto l = num(b);
    if (!l || *l < *first) return std::nullopt;
    // An end past the file is cut, not refused: "90-200" of 100 bytes gives 90 to 99.
    last = std::min(*l, size - 1);
  }
  return ByteSpan{*first, last};
}

Environment UpdaterEnv(const std::filesystem::path& home, const std::string& server_url,
                       const std::filesystem::path& record) {
  return {
      {"HOME", home.string()},
      {"XDG_STATE_HOME", (home / "state").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"ORVANE_DATA_DIRECTORY", std::nullopt},
      {"ORVANE_UPDATER_SENTRY", std::nullopt},
      {"ORVANE_UPDATER_LOG_LEVEL", std::nullopt},
      {"ORVANE_UPDATER_SERVER_URL", server_url},
      {"ORVANE_CHANNEL", std::nullopt},
      {"ORVANE_UPDATER_CHANNEL", std::nullopt},
      {"SENTRY_DSN", std::nullopt},
      {"ORVANE_FAKE_APP_RECORD", record.string()},
      // Never the host's desktop: a test that wants windows names its own display.
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
  };
}

}  // namespace orvane::testing
