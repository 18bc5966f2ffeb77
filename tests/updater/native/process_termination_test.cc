#include "updater/native/process_termination.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/test_support.h"
#include "updater/native/native_core.h"

extern char** environ;

namespace orvane::native {
namespace {
namespace fs = std::filesystem;
using ::orvane::testing::LogCapture;
using ::orvane::testing::RunProcess;
using ::orvane::testing::TempDir;
using ::orvane::testing::WriteFile;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A running copy of the sleeper, as this user or another one. It reports "ready"
// once it runs and lives until its input closes; the destructor ends and reaps it.
class Sleeper {
 public:
  explicit Sleeper(const fs::path& program, std::optional<unsigned> uid = std::nullopt) {
    std::vector<std::string> args;
    if (uid) {
      args = {"setpriv", "--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid),
              "--clear-groups", "--"};
    }
    args.push_back(program.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    EXPECT_EQ(::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0)
        << program;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];

    // Once it says so, the sleeper itself runs (not setpriv, not our fork).
    std::string said;
    char buf[16];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    EXPECT_EQ(said, "ready\n") << program << " did not start";
  }
  ~Sleeper() {
    ::close(input_);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  [[nodiscard]] int pid() const { return pid_; }
  // True while it has not ended (nothing was done to it).
  [[nodiscard]] bool Running() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  // Waits for it to end; true when SIGKILL ended it. One that was spared would never
  // end: the wait is bounded only so that such a failure does not hang the test.
  [[nodiscard]] bool Killed() {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    EXPECT_GE(pidfd, 0);
    pollfd p{pidfd, POLLIN, 0};
    bool ended = ::poll(&p, 1, 60000) == 1;
    ::close(pidfd);
    if (!ended) return false;
    int status = Wait();
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  int Wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    reaped_ = true;
    return status;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  bool reaped_ = false;
};

void Place(const fs::path& program, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::copy_file(program, at, fs::copy_options::overwrite_existing);
}

nativeCore CoreFor(const fs::path& base) {
  nativeCore core(updaterconfig::NewConfig("", ""), {});
  core.setBaseDir(base.string());
  return core;
}

std::vector<std::string> Complaints(const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  for (const auto& l : lines) {
    if (l.find("Couldn't") != std::string::npos || l.find("vanished") != std::string::npos) {
      found.push_back(l);
    }
  }
  return found;
}

TEST(KillAllPreviousTest, EndsOnlyInstancesStartedFromVersionFolders) {
  TempDir tmp;
  const fs::path base = tmp / "base";
  const fs::path ended[] = {
      base / "app-1.0" / "Orvane",
      base / "app-1.0.old" / "Orvane",  // leftovers count too
      base / "app-3.0" / "Orvane",      // replaced on disk after it started
  };
  const fs::path spared[] = {
      base / "app-2.0" / "orvane",          // another letter case
      base / "staging" / "Orvane",          // not a version folder
      base / "Orvane",                      // beside the version folders
      base / "app-4.0" / "sub" / "Orvane",  // subfolders are not searched
      tmp / "elsewhere" / "Orvane",         // a copy outside the base folder
  };
  for (const auto& p : ended) Place(NATIVE_SLEEPER, p);
  for (const auto& p : spared) Place(NATIVE_SLEEPER, p);
  WriteFile(base / "state", "state");
  WriteFile(base / "orvane-updater", "updater");
  WriteFile(base / "app-notes", "a file, not a folder");

  std::vector<std::unique_ptr<Sleeper>> toEnd, toSpare;
  for (const auto& p : ended) toEnd.push_back(std::make_unique<Sleeper>(p));
  for (const auto& p : spared) toSpare.push_back(std::make_unique<Sleeper>(p));
  Place(NATIVE_SLEEPER, tmp / "new");
  fs::rename(tmp / "new", ended[2]);

  LogCapture logs;
  CoreFor(base).killAllPrevious();

  for (std::size_t i = 0; i < toEnd.size(); ++i) EXPECT_TRUE(toEnd[i]->Killed()) << ended[i];
  for (std::size_t i = 0; i < toSpare.size(); ++i) EXPECT_TRUE(toSpare[i]->Running()) << spared[i];

  const auto lines = logs.Lines();
  EXPECT_THAT(lines, Contains("info Attempting to kill all old instances of Orvane"));
  EXPECT_THAT(lines, Contains("info Scanning (" + base.string() + ")"));
  EXPECT_THAT(lines, Contains("info Will look for a file named (Orvane)"));
  EXPECT_THAT(lines, Contains("info Scanning (" + (base / "state").string() + ")"));
  EXPECT_THAT(lines, Contains(HasSubstr("info Skipping dir (app-notes): ")));
  for (const auto& p : ended)
    EXPECT_THAT(lines, Contains("info Adding (" + p.string() + ") to kill list"));
  EXPECT_THAT(lines, Contains("info 3 paths in kill list"));
  EXPECT_THAT(lines, Contains("info 3 processes to kill"));
  for (const auto& s : toEnd) {
    EXPECT_THAT(lines, Contains("info Should kill " + std::to_string(s->pid())));
    EXPECT_THAT(lines, Contains("info Killing " + std::to_string(s->pid()) + "..."));
  }
  // Kernel threads and processes that come and go are passed over without a word.
  EXPECT_THAT(Complaints(lines), ::testing::IsEmpty());
}

TEST(KillAllPreviousTest, ABaseFolderReachedThroughALinkStillMatches) {
  TempDir tmp;
  Place(NATIVE_SLEEPER, tmp / "real" / "app-1.0" / "Orvane");
  fs::create_directory_symlink("real", tmp / "link");
  Sleeper sleeper(tmp / "real" / "app-1.0" / "Orvane");

  LogCapture logs;
  CoreFor(tmp / "link").killAllPrevious();
  EXPECT_TRUE(sleeper.Killed());
  EXPECT_THAT(logs.Lines(),
              Contains("info Adding (" + (tmp / "link" / "app-1.0" / "Orvane").string() +
                       ") to kill list"));
}

TEST(KillAllPreviousTest, WithNothingToFindNothingIsEnded) {
  TempDir tmp;
  {
    LogCapture logs;
    CoreFor(tmp / "missing").killAllPrevious();
    EXPECT_THAT(logs.Lines(), Contains(HasSubstr("info Skipping, could not list app dirs: open " +
                                                 (tmp / "missing").string())));
    EXPECT_THAT(logs.Lines(), Not(Contains(HasSubstr("processes to kill"))));
  }
  {
    // An empty list still looks at every process.
    fs::create_directories(tmp / "empty");
    LogCapture logs;
    CoreFor(tmp / "empty").killAllPrevious();
    EXPECT_THAT(logs.Lines(), Contains("info 0 paths in kill list"));
    EXPECT_THAT(logs.Lines(), Contains("info 0 processes to kill"));
  }
}

// The updater run from a version folder lists its own executable and lives on. (A
// copy of its own: ending every process of a shared test binary would end the
// tests that run beside this one.)
TEST(KillAllPreviousTest, TheUpdaterRunningFromAVersionFolderSparesItself) {
  TempDir tmp;
  const fs::path base = tmp / "base";
  Place(NATIVE_KILL_TOOL, base / "app-9" / "Orvane");
  Place(NATIVE_SLEEPER, base / "app-1.0" / "Orvane");
  Sleeper sleeper(base / "app-1.0" / "Orvane");

  auto r = RunProcess({(base / "app-9" / "Orvane").string(), base.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err,
              HasSubstr("Adding (" + (base / "app-9" / "Orvane").string() + ") to kill list"));
  EXPECT_THAT(r.err, HasSubstr("info 1 processes to kill"));
  EXPECT_TRUE(sleeper.Killed());
}

// An updater run by an ordinary user cannot inspect other users' processes: it
// passes them over silently and ends its own user's instance.
TEST(KillAllPreviousTest, AnotherUsersInstanceIsPassedOverSilently) {
  auto uid = ::orvane::testing::UnprivilegedUid();
  if (!uid) GTEST_SKIP() << "needs root to run processes as two users";
  TempDir tmp;
  const fs::path base = tmp / "base";
  const fs::path program = base / "app-1.0" / "Orvane";
  Place(NATIVE_SLEEPER, program);
  Place(NATIVE_KILL_TOOL, tmp / "tool" / "kill_tool");
  ::orvane::testing::GiveTo(tmp.path(), *uid);

  Sleeper others(program);  // ours, root's: not the tool's to inspect
  Sleeper own(program, uid);

  ::orvane::testing::ProcessOptions options;
  options.uid = uid;
  auto r = RunProcess({(tmp / "tool" / "kill_tool").string(), base.string()}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(own.Killed());
  EXPECT_TRUE(others.Running());
  EXPECT_THAT(r.err, HasSubstr("info 1 paths in kill list"));
  EXPECT_THAT(r.err, HasSubstr("info 1 processes to kill"));
  EXPECT_THAT(r.err, HasSubstr("info Killing " + std::to_string(own.pid()) + "..."));
  EXPECT_THAT(r.err, Not(HasSubstr("Couldn't")));
  EXPECT_THAT(r.err, Not(HasSubstr(std::to_string(others.pid()))));
}

}  // namespace
}  // namespace orvane::native
