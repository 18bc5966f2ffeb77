#include "platform/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "platform/process.h"

extern char** environ;

namespace orvane::platform {
namespace {
namespace fs = std::filesystem;
using ::orvane::testing::TempDir;
using ::testing::Contains;

// `cat` started from `program`, reading a pipe we hold: it runs until we close the
// pipe or end it, and is reaped by the destructor. posix_spawn returns once the
// program runs, so /proc already shows it.
class Cat {
 public:
  explicit Cat(const fs::path& program) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ), 0) << path;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    input_ = fds[1];
  }
  ~Cat() {
    if (input_ >= 0) ::close(input_);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
  }
  [[nodiscard]] int pid() const { return pid_; }
  // Closes its input and waits until it has exited, without reaping it.
  void EndWithoutReaping() {
    ::close(input_);
    input_ = -1;
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT), 0);
  }
  // Reaps it; its wait status.
  int Wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool reaped_ = false;
};

constexpr std::uint32_t kQuery = kProcessQueryInformation | kProcessVmRead;

TEST(ProcessesTest, ListsProcessesAndReadsTheirExecutables) {
  Cat cat("/bin/cat");
  auto pids = ListProcesses();
  ASSERT_OK(pids);
  EXPECT_THAT(*pids, Contains(CurrentProcessId()));
  EXPECT_THAT(*pids, Contains(cat.pid()));
  EXPECT_EQ(CurrentProcessId(), ::getpid());

  auto self = Process::Open(CurrentProcessId(), kQuery);
  ASSERT_OK(self);
  EXPECT_EQ(self->ExecutablePath().value_or("?"), SelfExecutablePath().value_or("!"));

  auto process = Process::Open(cat.pid(), kQuery);
  ASSERT_OK(process);
  EXPECT_EQ(process->Pid(), cat.pid());
  // The system reports the executable with links resolved.
  EXPECT_EQ(process->ExecutablePath().value_or("?"), fs::canonical("/bin/cat"));
}

TEST(ProcessesTest, TerminatingKillsTheProcessAndAnEndedOneIsNotFound) {
  Cat cat("/bin/cat");
  auto process = Process::Open(cat.pid(), kProcessTerminate);
  ASSERT_OK(process);
  ASSERT_OK(process->Terminate(1));
  int status = cat.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  // The handle still names the ended process, never one that took its identifier.
  auto again = process->Terminate(1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::kNotFound)) << again.error().Message();
}

TEST(ProcessesTest, AProcessThatHasExitedCannotBeOpenedOrInspected) {
  Cat cat("/bin/cat");
  auto before = Process::Open(cat.pid(), kQuery);
  ASSERT_OK(before);
  cat.EndWithoutReaping();  // a zombie: its identifier and /proc folder are still there

  auto opened = Process::Open(cat.pid(), kQuery);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(ErrorKind::kNotFound)) << opened.error().Message();
  auto exe = before->ExecutablePath();
  ASSERT_FALSE(exe);
  EXPECT_TRUE(exe.error().Is(ErrorKind::kNotFound)) << exe.error().Message();
}

TEST(ProcessesTest, AHandleOnlyDoesWhatItWasOpenedFor) {
  Cat cat("/bin/cat");
  auto terminate_only = Process::Open(cat.pid(), kProcessTerminate);
  ASSERT_OK(terminate_only);
  auto exe = terminate_only->ExecutablePath();
  ASSERT_FALSE(exe);
  EXPECT_TRUE(exe.error().Is(ErrorKind::kPermission));

  auto query_only = Process::Open(cat.pid(), kQuery);
  ASSERT_OK(query_only);
  auto ended = query_only->Terminate(1);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(ErrorKind::kPermission));
  EXPECT_OK(query_only->ExecutablePath());
}

// An executable replaced or deleted after the start still names the path the
// process was started from; a file really named "... (deleted)" keeps its name.
TEST(ProcessesTest, AReplacedExecutableStillGivesItsPath) {
  TempDir tmp;
  const fs::path replaced = tmp / "replaced";
  const fs::path deleted = tmp / "deleted";
  const fs::path literal = tmp / "named (deleted)";
  for (const fs::path& p : {replaced, deleted, literal}) fs::copy_file("/bin/cat", p);

  Cat a(replaced), b(deleted), c(literal);
  fs::copy_file("/bin/cat", tmp / "new");
  fs::rename(tmp / "new", replaced);
  fs::remove(deleted);

  for (auto [cat, path] : {std::pair{&a, replaced}, {&b, deleted}, {&c, literal}}) {
    auto process = Process::Open(cat->pid(), kQuery);
    ASSERT_OK(process);
    EXPECT_EQ(process->ExecutablePath().value_or("?"), path);
  }
}

TEST(ProcessesTest, OpeningNoProcessIsNotFound) {
  for (int pid : {0, -1}) {
    auto opened = Process::Open(pid, kQuery);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().Is(ErrorKind::kNotFound));
  }
}

}  // namespace
}  // namespace orvane::platform
