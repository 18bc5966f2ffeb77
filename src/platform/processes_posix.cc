#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "platform/os_error.h"
#include "platform/processes.h"
#include "platform/util_posix.h"

namespace orvane::platform {
namespace fs = std::filesystem;
using internal::UniqueFd;

namespace {

// ESRCH means the process is gone: report it as a missing thing, like ENOENT.
Error ProcessError(std::string_view op, int pid, int err) {
  if (err == ESRCH) {
    return Errorf(ErrorKind::kNotFound, "{} process {}: the process has ended", op, pid);
  }
  return OsError(op, "process " + std::to_string(pid), static_cast<NativeError>(err));
}

std::optional<int> ParsePid(std::string_view name) {
  int pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

// True when the process behind `pidfd` has exited (pidfds poll readable then).
bool HasExited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

Result<std::string> ReadLinkAt(int dirfd, const char* name, int pid) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
    if (n < 0) return Fail(ProcessError("read the executable of", pid, errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);  // possibly cut short: try again with more room
  }
}

}  // namespace

struct Process::Impl {
  int pid = 0;
  std::uint32_t access = 0;
  UniqueFd pidfd;     // signals go to this very process
  UniqueFd proc_dir;  // /proc/<pid> of this very process; only when opened for querying
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<std::vector<int>> ListProcesses() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) {
    return Fail(Wrap(LastOsError("open", "/proc"), "Error retrieving process info."));
  }
  std::vector<int> pids;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    if (auto pid = ParsePid(e->d_name)) pids.push_back(*pid);
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0 && pids.empty()) {
    return Fail(Wrap(OsError("read", "/proc", static_cast<NativeError>(err)),
                     "Error retrieving process info."));
  }
  if (pids.empty()) return Fail(Errorf("Error retrieving process info."));
  return pids;
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

bool ProcessExists(int pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

Result<Process> Process::Open(int pid, std::uint32_t access) {
  if (pid <= 0) return Fail(Errorf(ErrorKind::kNotFound, "open process {}: no such process", pid));
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->access = access;
  impl->pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!impl->pidfd.Valid()) return Fail(ProcessError("open", pid, errno));
  if ((access & (kProcessQueryInformation | kProcessVmRead)) != 0) {
    std::string dir = "/proc/" + std::to_string(pid);
    impl->proc_dir = UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!impl->proc_dir.Valid()) {
      if (errno == ENOENT) return Fail(ProcessError("open", pid, ESRCH));
      return Fail(ProcessError("open", pid, errno));
    }
    // The identifier could have passed to a new process between the two opens; while
    // the pidfd's process has not exited, its identifier cannot have been reused.
    if (HasExited(impl->pidfd.Get())) return Fail(ProcessError("open", pid, ESRCH));
  }
  return Process(std::move(impl));
}

int Process::Pid() const { return impl_->pid; }

Result<fs::path> Process::ExecutablePath() const {
  constexpr std::uint32_t kNeeded = kProcessQueryInformation | kProcessVmRead;
  if ((impl_->access & kNeeded) != kNeeded) {
    return Fail(Errorf(ErrorKind::kPermission,
                       "read the executable of process {}: not opened for querying", impl_->pid));
  }
  auto link = ReadLinkAt(impl_->proc_dir.Get(), "exe", impl_->pid);
  if (!link) return Fail(link.error());

  // The kernel marks an executable that was deleted or replaced since the start with
  // " (deleted)"; the process was still started from the path before it. A file that
  // really has that name is the same file as the one the process runs.
  constexpr std::string_view kDeleted = " (deleted)";
  if (link->ends_with(kDeleted)) {
    struct stat running {};
    struct stat named {};
    bool same = ::fstatat(impl_->proc_dir.Get(), "exe", &running, 0) == 0 &&
                ::stat(link->c_str(), &named) == 0 && running.st_dev == named.st_dev &&
                running.st_ino == named.st_ino;
    if (!same) link->resize(link->size() - kDeleted.size());
  }
  return fs::path(std::move(*link));
}

Result<bool> Process::RunsFile(const fs::path& path) const {
  constexpr std::uint32_t kNeeded = kProcessQueryInformation | kProcessVmRead;
  if ((impl_->access & kNeeded) != kNeeded) {
    return Fail(Errorf(ErrorKind::kPermission,
                       "read the executable of process {}: not opened for querying", impl_->pid));
  }
  struct stat running {};
  if (::fstatat(impl_->proc_dir.Get(), "exe", &running, 0) != 0) {
    return Fail(ProcessError("read the executable of", impl_->pid, errno == ENOENT ? ESRCH : errno));
  }
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return Fail(LastOsError("stat", path.native()));
  return running.st_dev == named.st_dev && running.st_ino == named.st_ino;
}

Result<> Process::Terminate(unsigned /*exit_code*/) const {
  if ((impl_->access & kProcessTerminate) == 0) {
    return Fail(
        Errorf(ErrorKind::kPermission, "end process {}: not opened for ending", impl_->pid));
  }
  if (::syscall(SYS_pidfd_send_signal, impl_->pidfd.Get(), SIGKILL, nullptr, 0) != 0) {
    return Fail(ProcessError("end", impl_->pid, errno));
  }
  return {};
}

}  // namespace orvane::platform
