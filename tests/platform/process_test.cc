/*
 * Starts programs detached from this process on a system with /proc and checks what they were
 * given. The main test opens a FIFO, hands its path to a probe program, and compares the report
 * the probe writes there with what the spec asked for. Starts that must fail go through one table
 * of paths, expected message parts and error kinds. After every start, good or bad, /proc is
 * searched for zombie children, since an intermediate process that nobody waited for would remain
 * there.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "platform/probe_report.h"

namespace orvane::platform {
namespace {
namespace fs = std::filesystem;
using ::orvane::testing::TempDir;
using ::orvane::testing::WriteFile;
using ::orvane::platform::probe::ParseReport;
using ::orvane::platform::probe::ReadFifo;
using ::testing::HasSubstr;

// Process ids of this process's children that are zombies, from /proc.
std::vector<int> ZombieChildren() {
  std::vector<int> zombies;
  const int self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only names made wholly of digits are processes; entries such as "self" or "meminfo" are
    // passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read (ESRCH): it is no zombie.
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;
    }
    // "pid (comm) state ppid ...": comm may hold anything, so parse after its last ')'.
    auto close = stat.rfind(')');
    // A stat file that could not be opened leaves the text empty without an exception, and is
    // dropped here.
    if (close == std::string::npos) continue;
    // From "42 (a) b) Z 7 ..." this keeps " Z 7 ...", giving state 'Z' and parent 7.
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == self && state == 'Z') zombies.push_back(std::stoi(name));
  }
  return zombies;
}


TEST(ProcessTest, ExecutableNamesHaveNoSuffixAndTheSelfPathIsOurs) {
  EXPECT_EQ(kExecutableSuffix, "");
  EXPECT_EQ(ExecutableName("Orvane"), "Orvane");
  auto self = SelfExecutablePath();
  ASSERT_OK(self);
  EXPECT_TRUE(self->is_absolute());
  // The file name of this test's own binary, so renaming the build target means changing it here.
  EXPECT_EQ(self->filename(), "platform_test");
  EXPECT_TRUE(fs::is_regular_file(*self));
}

TEST(ProcessTest, StartsADetachedProgramInItsFolderWithNullStreams) {
  TempDir tmp;
  const fs::path work = tmp / "work dir";
  fs::create_directories(work);
  const fs::path fifo = tmp / "report";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read end is opened before the start: O_NONBLOCK lets that succeed with no writer yet, and
  // the probe then finds a reader waiting.
  int read_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(read_fd, 0);
  ASSERT_EQ(::setenv("PLATFORM_PROBE_VAR", "inherited value", 1), 0);
  // A descriptor this process leaves inheritable, as libraries' sockets often are.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);

  ProcessSpec spec;
  spec.executable = PLATFORM_START_PROBE;
  // The first argument tells the probe where to report. The others would be split, lost or
  // expanded if they passed through a shell.
  spec.args = {fifo.string(), "two words", "", "$HOME;*|`x`"};
  spec.working_dir = work;
  auto started = StartDetached(spec);
  ::unsetenv("PLATFORM_PROBE_VAR");
  ::close(leaky);
  ASSERT_OK(started);
  const int pid = started->Pid();
  EXPECT_OK(started->Release());
  // The intermediate process was reaped, and the program is not our child.
  EXPECT_THAT(ZombieChildren(), ::testing::IsEmpty());

  const std::string text = ReadFifo(read_fd);
  ::close(read_fd);
  auto report = ParseReport(text);
  auto one = [&](const std::string& key) {
    auto it = report.find(key);
    return it == report.end() ? std::string("(missing)") : it->second;
  };
  // The reported folder has its links resolved, so the expected one is resolved too.
  EXPECT_EQ(one("cwd"), fs::canonical(work).string()) << text;
  EXPECT_EQ(one("pid"), std::to_string(pid));
  EXPECT_NE(one("ppid"), std::to_string(::getpid()));
  EXPECT_NE(one("sid"), std::to_string(::getsid(0)));
  EXPECT_EQ(one("env"), "inherited value");
  EXPECT_EQ(one("stdin"), "/dev/null");
  EXPECT_EQ(one("stdout"), "/dev/null");
  EXPECT_EQ(one("stderr"), "/dev/null");
  EXPECT_EQ(one("fds"), "") << "the program inherited descriptors";
  std::vector<std::string> args;
  // Arguments share the key "arg", and one() would give just one of them.
  for (auto [it, end] = report.equal_range("arg"); it != end; ++it) args.push_back(it->second);
  EXPECT_THAT(args, ::testing::ElementsAre("two words", "", "$HOME;*|`x`"));
  EXPECT_THAT(ZombieChildren(), ::testing::IsEmpty());
}

TEST(ProcessTest, AStartThatFailsIsAnErrorNamingThePath) {
  TempDir tmp;
  WriteFile(tmp / "plain", "#!/bin/sh\nexit 0\n");
  // With no execute bit set at all, even root may not run it.
  fs::permissions(tmp / "plain", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(tmp / "folder");

  struct Case {
    const char* what;
    fs::path executable;
    fs::path working_dir;
    std::vector<std::string> in_message;
    ErrorKind kind;
  };
  // The last case names a program that can start, so its error can come only from the working
  // folder, and the message has to name both paths.
  const Case cases[] = {
      {"missing executable",
       tmp / "absent",
       {},
       {"start " + (tmp / "absent").string()},
       ErrorKind::kNotFound},
      {"not executable",
       tmp / "plain",
       {},
       {"start " + (tmp / "plain").string(), "permission denied"},
       ErrorKind::kPermission},
      {"a folder",
       tmp / "folder",
       {},
       {"start " + (tmp / "folder").string()},
       ErrorKind::kPermission},
      {"missing working folder",
       PLATFORM_START_PROBE,
       tmp / "gone",
       {std::string("start ") + PLATFORM_START_PROBE, "working folder " + (tmp / "gone").string()},
       ErrorKind::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessSpec spec;
    spec.executable = c.executable;
    spec.args = {(tmp / "unused").string()};
    spec.working_dir = c.working_dir;
    auto started = StartDetached(spec);
    ASSERT_FALSE(started.has_value());
    for (const auto& part : c.in_message) EXPECT_THAT(started.error().Message(), HasSubstr(part));
    EXPECT_TRUE(started.error().Is(c.kind)) << started.error().Message();
    // A failed start has to reap its intermediate process as well.
    EXPECT_THAT(ZombieChildren(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace orvane::platform
