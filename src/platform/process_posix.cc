#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/util_posix.h"

extern char** environ;

namespace orvane::platform {
namespace fs = std::filesystem;
using internal::UniqueFd;

const std::string_view kExecutableSuffix = "";

std::string ExecutableName(std::string_view base) {
  std::string name(base);
  name += kExecutableSuffix;
  return name;
}

Result<fs::path> SelfExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(LastOsError("read link", "/proc/self/exe"));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);  // possibly cut short: try again with more room
  }
}

namespace {

// The code that runs in our memory on a stack of its own before exec is left out
// of address-sanitizer instrumentation: its stack frames never return, and their
// poisoned red zones would outlive the stack.
#define ORVANE_UNINSTRUMENTED __attribute__((no_sanitize_address))

// What the starter processes tell the caller through the status pipe. Each report
// is one write far below PIPE_BUF, so reports from the two processes never mix.
enum class Stage : int { kPid, kSession, kFork, kWorkingDir, kNullDevice, kExec };
struct StatusReport {
  Stage stage;
  int value;  // the process id for kPid, else errno
};

ORVANE_UNINSTRUMENTED void Send(int fd, Stage stage, int value) {
  StatusReport r{stage, value};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

[[noreturn]] ORVANE_UNINSTRUMENTED void FailStart(int fd, Stage stage) {
  Send(fd, stage, errno);
  ::_exit(127);
}

// Runs in the program's process, in our memory, between its start and exec:
// async-signal-safe calls only, and nothing that writes memory we still use.
[[noreturn]] ORVANE_UNINSTRUMENTED void ExecGrandchild(int status_fd, const char* exe,
                                                       char* const* argv, const char* working_dir,
                                                       int fd_limit) {
  // Ignored signals and the blocked mask survive exec; the new program starts clean.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);  // fails harmlessly for signals reserved by libc
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (working_dir != nullptr && ::chdir(working_dir) != 0) FailStart(status_fd, Stage::kWorkingDir);
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) FailStart(status_fd, Stage::kNullDevice);
  for (int target = 0; target <= 2; ++target) {
    if (null_fd != target && ::dup2(null_fd, target) < 0) FailStart(status_fd, Stage::kNullDevice);
  }
  if (null_fd > 2) ::close(null_fd);
  // Nothing of ours beyond the standard streams reaches the program (libraries
  // leave sockets inheritable); the status pipe is close-on-exec already. Kernels
  // before 5.11 lack close_range: then every descriptor below the limit is marked.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < fd_limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(exe, argv, environ);
  FailStart(status_fd, Stage::kExec);
}

struct StartArgs {
  int status_fd;
  const char* exe;
  char* const* argv;
  const char* working_dir;
  int fd_limit;
  void* program_stack;
};

// The program's side of the start: runs on its own stack in our memory until exec.
ORVANE_UNINSTRUMENTED int ExecProgram(void* p) {
  const auto* a = static_cast<const StartArgs*>(p);
  ExecGrandchild(a->status_fd, a->exe, a->argv, a->working_dir, a->fd_limit);
}

// The intermediate process: a session of its own for the program, then gone.
ORVANE_UNINSTRUMENTED int StartProgram(void* p) {
  auto* a = static_cast<StartArgs*>(p);
  if (::setsid() < 0) FailStart(a->status_fd, Stage::kSession);
  pid_t program = ::clone(ExecProgram, a->program_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, a);
  if (program < 0) FailStart(a->status_fd, Stage::kFork);
  Send(a->status_fd, Stage::kPid, program);
  ::_exit(0);
}

// Two small stacks for the processes that run in our memory before exec.
class ChildStacks {
 public:
  static constexpr std::size_t kSize = 64 * 1024;

  static Result<ChildStacks> Map() {
    void* base = ::mmap(nullptr, 2 * kSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return Fail(LastOsError("map", "process start stacks"));
    return ChildStacks(static_cast<char*>(base));
  }
  ChildStacks(ChildStacks&& other) noexcept : base_(std::exchange(other.base_, nullptr)) {}
  ChildStacks& operator=(ChildStacks&&) = delete;
  ~ChildStacks() {
    if (base_ != nullptr) ::munmap(base_, 2 * kSize);
  }
  // Stacks grow down on every architecture we build for.
  [[nodiscard]] void* Top(int i) const { return base_ + (i + 1) * kSize; }

 private:
  explicit ChildStacks(char* base) : base_(base) {}
  char* base_;
};

Error StartError(const fs::path& exe, const fs::path& working_dir, const StatusReport& r) {
  switch (r.stage) {
    case Stage::kExec:
      return OsError("start", exe.native(), static_cast<NativeError>(r.value));
    case Stage::kWorkingDir:
      return Wrapf(
          OsError("enter working folder", working_dir.native(), static_cast<NativeError>(r.value)),
          "start {}", exe.native());
    case Stage::kNullDevice:
      return Wrapf(OsError("open", "/dev/null", static_cast<NativeError>(r.value)), "start {}",
                   exe.native());
    case Stage::kSession:
      return Wrapf(OsError("setsid", "", static_cast<NativeError>(r.value)), "start {}",
                   exe.native());
    case Stage::kFork:
    case Stage::kPid:
      break;
  }
  return Wrapf(OsError("fork", "", static_cast<NativeError>(r.value)), "start {}", exe.native());
}

}  // namespace

Result<> StartedProcess::Release() {
  // The double fork already handed the process to init: there is no handle to close.
  return {};
}

Result<StartedProcess> StartDetached(const ProcessSpec& spec) {
  if (spec.executable.empty()) return Fail(Errorf("start: no executable given"));
  // Resolve against our own folder now: the child changes folders before exec.
  std::error_code ec;
  const fs::path exe = fs::absolute(spec.executable, ec);
  if (ec)
    return Fail(OsError("start", spec.executable.native(), static_cast<NativeError>(ec.value())));

  std::vector<std::string> arg_text;
  arg_text.push_back(exe.native());
  for (const auto& a : spec.args) {
    if (a.find('\0') != std::string::npos) {
      return Fail(Errorf("start {}: argument {:?} holds a NUL character", exe.native(), a));
    }
    arg_text.push_back(a);
  }
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* working_dir = spec.working_dir.empty() ? nullptr : spec.working_dir.c_str();
  // Known before the fork: the grandchild may only make async-signal-safe calls.
  rlimit files{};
  const int fd_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                           ? static_cast<int>(files.rlim_cur)
                           : 65536;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Fail(Wrapf(LastOsError("pipe", ""), "start {}", exe.native()));
  }
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  // Double start: the intermediate process starts a new session, starts the program
  // and exits at once; we reap it here, and the program, now an orphan, is reaped by
  // init. Both share our memory until the program execs (as vfork does), so nothing
  // is copied: a fork of the whole updater costs more than the rest of a launch.
  // Close-on-exec makes the pipe reach end-of-file when exec succeeds.
  StartArgs args{.status_fd = write_end.Get(),
                 .exe = exe.c_str(),
                 .argv = argv.data(),
                 .working_dir = working_dir,
                 .fd_limit = fd_limit};
  auto stacks = ChildStacks::Map();
  if (!stacks) return Fail(Wrapf(stacks.error(), "start {}", exe.native()));
  args.program_stack = stacks->Top(1);
  // Until the program resets them, a signal would run our handlers on the shared
  // memory: hold every signal back while the children run.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t starter = ::clone(StartProgram, stacks->Top(0), CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (starter < 0) {
    return Fail(Wrapf(OsError("fork", "", static_cast<NativeError>(clone_errno)), "start {}",
                      exe.native()));
  }
  (void)write_end.Close("start status pipe");

  int status = 0;
  while (::waitpid(starter, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Wrapf(LastOsError("wait", ""), "start {}", exe.native()));
  }

  pid_t pid = -1;
  std::optional<StatusReport> failure;
  StatusReport r{};
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(read_end.Get(), reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrapf(LastOsError("read start status", ""), "start {}", exe.native()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got < sizeof r) continue;
    got = 0;
    if (r.stage == Stage::kPid) {
      pid = r.value;
    } else if (!failure) {
      failure = r;
    }
  }
  if (failure) return Fail(StartError(exe, spec.working_dir, *failure));
  if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Errorf("start {}: the starting process ended abnormally (status {:#x})",
                       exe.native(), status));
  }
  return StartedProcess(pid);
}

}  // namespace orvane::platform
