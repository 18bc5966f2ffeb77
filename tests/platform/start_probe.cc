// Started by the process tests: writes how it was started to the file or FIFO named
// by its first argument, one "key=value" line each, then one "arg=" line per further
// argument.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Link(const char* path) {
  char buf[4096];
  ssize_t n = ::readlink(path, buf, sizeof buf);
  return n < 0 ? std::string("(error)") : std::string(buf, static_cast<std::size_t>(n));
}

// The descriptors open beyond the three standard streams, as " 4 7".
std::string OtherFds() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "(error)";
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != ::dirfd(d)) out += " " + std::to_string(fd);
  }
  ::closedir(d);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string report;
  char cwd[4096];
  report += "cwd=" + std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "(error)") + "\n";
  report += "pid=" + std::to_string(::getpid()) + "\n";
  report += "ppid=" + std::to_string(::getppid()) + "\n";
  report += "sid=" + std::to_string(::getsid(0)) + "\n";
  const char* var = std::getenv("PLATFORM_PROBE_VAR");
  report += "env=" + std::string(var != nullptr ? var : "(unset)") + "\n";
  report += "stdin=" + Link("/proc/self/fd/0") + "\n";
  report += "stdout=" + Link("/proc/self/fd/1") + "\n";
  report += "stderr=" + Link("/proc/self/fd/2") + "\n";
  report += "fds=" + OtherFds() + "\n";
  for (int i = 2; i < argc; ++i) report += "arg=" + std::string(argv[i]) + "\n";

  int fd = ::open(argv[1], O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 3;
  std::string_view rest = report;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) return 4;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::close(fd) == 0 ? 0 : 5;
}
