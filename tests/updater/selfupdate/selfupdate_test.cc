// The real orvane-updater, copied into a folder of its own, updating itself from a
// loopback channel of updater builds. A "release" of the updater here is this very
// executable with a trailer of its own appended (the system loader ignores bytes
// past the program), so each release runs, differs from the others, and a patch
// between two is small; a full upgrade moves the whole executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fmt/format.h>

#include <functional>
#include <random>
#include <set>
#include <thread>

#include "platform/lock.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "updater/selfupdate/selfupdate.h"
#include "updater/setup/test_channel.h"
#include "version/version.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  return lines;
}

const std::string& ThisUpdater() {
  static const std::string bytes = ReadFile(BuildPath("src/cmd/orvane-updater/orvane-updater"));
  return bytes;
}

std::string Release(const std::string& version) {
  return ThisUpdater() + "\nrelease " + version + "\n";
}

ino_t Inode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class SelfUpgradeTest : public ::testing::Test {
 protected:
  SelfUpgradeTest() {
    fs::create_directories(folder);
    WriteFile(exe, ThisUpdater());
    fs::permissions(exe, fs::perms(0755));
    WriteFile(folder / "notes.txt", running);
    env = UpdaterEnv(home, host.url(), tmp / "app-runs.txt");
    env["ORVANE_UPDATER_LOG_LEVEL"] = "debug";
  }

  // The running build: the executable and a note beside it.
  BuildSpec Running() const {
    BuildSpec b;
    b.files = {{"orvane-updater", ThisUpdater()}, {"notes.txt", running}};
    b.modes = {{"orvane-updater", 0755}};
    return b;
  }
  static BuildSpec Next(const std::string& version) {
    BuildSpec b;
    b.files = {{"orvane-updater", Release(version)},
               {"notes.txt", version},
               {"tools/helper.txt", "helper of " + version}};
    b.modes = {{"orvane-updater", 0755}};
    b.links = {{"notes-link", "notes.txt"}};
    return b;
  }

  // Publishes the running build, 3.0.0 and 3.0.1 (3.0.1 the latest, with its archive
  // patch), and the patches running→3.0.0→3.0.1.
  void PublishReleases() {
    updater.AddBuild(running, Running(), /*with_archive=*/false);
    updater.AddBuild("3.0.0", Next("3.0.0"), false);
    updater.AddBuild("3.0.1", Next("3.0.1"), false);
    updater.AddArchivePatch("3.0.1");
    updater.SetLatest("3.0.1");
  }
  void PublishChain() {
    updater.SetUpgradePath(running, "3.0.1",
                           {updater.AddPatch(running, "3.0.0"), updater.AddPatch("3.0.0", "3.0.1")});
  }

  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), exe.string());
    ProcessOptions options;
    options.env = env;
    return RunProcess(args, options);
  }

  std::string Log() const {
    return ReadFile(home / "state" / "Tarnwick" / "Orvane" / "logs" / "updater.txt");
  }
  // The finishing run is started detached: wait until it has ended (its start is
  // logged; it is gone once no process runs the executable with its arguments).
  void WaitForFinishingRun() {
    for (int i = 0; i < 200; ++i) {
      bool running_now = false;
      for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string cmdline;
        try {
          cmdline = ReadFile(entry.path() / "cmdline");
        } catch (...) {
          continue;
        }
        if (cmdline.find("finish-self-upgrade") != std::string::npos &&
            cmdline.find(exe.string()) != std::string::npos) {
          running_now = true;
        }
      }
      if (!running_now && i > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the finishing run did not end";
  }

  // Files the server sent, by name.
  int Sent(const std::string& kind, const std::string& version) {
    return updater.Requests(updater.FileName(kind, version));
  }

  void ExpectNoLeftovers() {
    EXPECT_FALSE(fs::exists(folder / "updater-staging"));
    EXPECT_FALSE(fs::exists(fs::path(exe.string() + ".old")));
  }

  const std::string running{version::UpdaterVersion()};
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path folder = tmp / "F";
  fs::path exe = folder / "orvane-updater";
  ScopedEnv no_proxies = WithoutProxies();
  TestChannel host{"org.tarnwick.orvane", "linux-amd64"};
  TestChannel updater{host, std::string(selfupdate::kUpdaterAppID), "linux-amd64"};
  Environment env;
};

TEST_F(SelfUpgradeTest, UpToDateDownloadsNothingAndClearsLeftovers) {
  // What a run killed after its swap leaves behind.
  fs::create_directories(folder / "updater-staging" / "0123456789abcdef");
  WriteFile(folder / "orvane-updater.old", "previous");
  auto r = Run({"self-upgrade"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Already up-to-date"));
  ExpectNoLeftovers();
  for (const std::string& path : host.Paths()) {
    EXPECT_THAT(path, HasSubstr("/org.tarnwick.orvane-updater/channels/linux-amd64/latest"));
  }
  EXPECT_EQ(ReadFile(exe), ThisUpdater());
}

// A chain of two patches: two output folders, the second reading the first; only the
// last is copied into the folder, the executable swapped in under the running one.
TEST_F(SelfUpgradeTest, FollowsTheChainOfPatches) {
  PublishReleases();
  PublishChain();
  const ino_t before = Inode(exe);
  auto r = Run({"self-upgrade"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  WaitForFinishingRun();

  EXPECT_EQ(ReadFile(exe), Release("3.0.1"));
  EXPECT_NE(Inode(exe), before);
  EXPECT_TRUE(fs::status(exe).permissions() == fs::perms(0755));
  EXPECT_EQ(ReadFile(folder / "notes.txt"), "3.0.1");
  EXPECT_EQ(ReadFile(folder / "tools" / "helper.txt"), "helper of 3.0.1");
  EXPECT_TRUE(fs::is_symlink(folder / "notes-link"));
  EXPECT_EQ(fs::read_symlink(folder / "notes-link"), "notes.txt");
  ExpectNoLeftovers();

  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Starting patch upgrade"));
  EXPECT_THAT(log, HasSubstr("Upgrading to 3.0.0..."));
  EXPECT_THAT(log, HasSubstr("Upgrading to 3.0.1..."));
  EXPECT_THAT(log, Not(HasSubstr("Starting full upgrade")));
  EXPECT_EQ(Sent("archive-patch", "3.0.1"), 0);
  EXPECT_GT(Sent("signature", running), 0);  // the folder was checked first
  // Two output folders, named by 16 hexadecimal digits.
  std::set<std::string> outputs;
  for (std::size_t at = 0; (at = log.find("updater-staging/", at)) != std::string::npos; ++at) {
    std::string name = log.substr(at + 16, 16);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    outputs.insert(name);
  }
  EXPECT_EQ(outputs.size(), 2U);

  // The new executable works, and finds itself up to date once the server agrees.
  updater.SetLatest(running);
  r = Run({"--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("orvane-updater version"));
}

TEST_F(SelfUpgradeTest, ForceBuildsTheSameVersionAgain) {
  updater.AddBuild(running, Running(), /*with_archive=*/false);
  updater.SetLatest(running);
  updater.SetUpgradePath(running, running, {updater.AddPatch(running, running)});
  WriteFile(folder / "stray.txt", "a file of the folder that no build lists");

  auto r = Run({"self-upgrade"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const ino_t before = Inode(exe);
  r = Run({"self-upgrade", "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  WaitForFinishingRun();
  EXPECT_NE(Inode(exe), before);
  EXPECT_EQ(ReadFile(exe), ThisUpdater());
  EXPECT_EQ(ReadFile(folder / "stray.txt"), "a file of the folder that no build lists");
  EXPECT_THAT(Log(), HasSubstr("Upgrading to " + running + "..."));
  ExpectNoLeftovers();
}

// No patch chain (404): the archive patch builds the release from nothing; neither
// the running build's info nor its signature is asked for.
TEST_F(SelfUpgradeTest, WithoutAnUpgradePathTheArchivePatchIsApplied) {
  PublishReleases();
  auto r = Run({"self-upgrade"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  WaitForFinishingRun();
  EXPECT_EQ(ReadFile(exe), Release("3.0.1"));
  EXPECT_EQ(ReadFile(folder / "notes.txt"), "3.0.1");
  EXPECT_GT(Sent("archive-patch", "3.0.1"), 0);
  EXPECT_EQ(Sent("signature", running), 0);
  for (const std::string& path : host.Paths()) {
    EXPECT_THAT(path, Not(HasSubstr("/versions/" + running + "/info")));
  }
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Starting full upgrade"));
  EXPECT_THAT(log, Not(HasSubstr("Failed to do patch upgrade")));
  ExpectNoLeftovers();
}

// A folder that is not an intact copy of the running build is never patched: the
// failure is logged with what was planned, and the full upgrade runs instead.
TEST_F(SelfUpgradeTest, ADamagedFolderFallsBackToTheFullUpgrade) {
  PublishReleases();
  PublishChain();
  WriteFile(folder / "notes.txt", "changed by hand");
  auto r = Run({"self-upgrade"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  WaitForFinishingRun();
  EXPECT_EQ(ReadFile(exe), Release("3.0.1"));
  EXPECT_EQ(Sent("patch", running + "-3.0.0"), 0);

  std::string failed;
  for (const std::string& line : Lines(Log())) {
    if (line.find("\"message\":\"Failed to do patch upgrade\"") != std::string::npos) failed = line;
  }
  ASSERT_FALSE(failed.empty());
  EXPECT_THAT(failed, HasSubstr("\"level\":\"error\""));
  EXPECT_THAT(failed, HasSubstr("\"error\":"));
  EXPECT_THAT(failed, HasSubstr("\"latest\":{"));
  EXPECT_THAT(failed, HasSubstr("\"upgrade_path\":{"));
  EXPECT_THAT(Log(), HasSubstr("Starting full upgrade"));
}

// Nothing that does not match its build's signature is put in place: the patch
// upgrade and the full upgrade both fail, and the running updater stays.
TEST_F(SelfUpgradeTest, ABuildThatDoesNotMatchItsSignatureChangesNothing) {
  PublishReleases();
  PublishChain();
  // 3.0.1 announced with the signature of 3.0.0.
  *updater.Info("3.0.1").mutable_signature_file() = updater.Info("3.0.0").signature_file();
  updater.Publish("3.0.1");
  updater.SetLatest("3.0.1");
  const ino_t before = Inode(exe);

  auto r = Run({"self-upgrade"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("failed to do patch and full upgrade"));
  EXPECT_THAT(r.err, HasSubstr("against its signature"));
  EXPECT_EQ(Inode(exe), before);
  EXPECT_EQ(ReadFile(exe), ThisUpdater());
  EXPECT_EQ(ReadFile(folder / "notes.txt"), running);
  ExpectNoLeftovers();
}

// Builds that would reach outside the folder or over the installation's own files
// are refused before anything is copied or swapped.
TEST_F(SelfUpgradeTest, HostileBuildsAreRefused) {
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  struct Case {
    std::string name;
    std::function<void(BuildSpec&)> edit;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"an entry named state", [](BuildSpec& b) { b.files["state"] = "not yours"; }, [] {}},
      {"a version folder", [](BuildSpec& b) { b.files["app-9.9/x"] = "not yours"; }, [] {}},
      {"a folder where the folder has a link out",
       [](BuildSpec& b) { b.files["tools/helper.txt"] = "written through the link"; },
       [&] { fs::create_directory_symlink(outside, folder / "tools"); }},
  };
  updater.AddBuild(running, Running(), /*with_archive=*/false);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string version = "4.0." + std::to_string(n++);
    BuildSpec spec = Next(version);
    c.edit(spec);
    updater.AddBuild(version, spec, /*with_archive=*/false);
    updater.SetUpgradePath(running, version, {updater.AddPatch(running, version)});
    updater.SetLatest(version);
    WriteFile(folder / "state", "mine");
    c.prepare();
    const ino_t before = Inode(exe);

    auto r = Run({"self-upgrade"});
    // The patch upgrade is refused; the full upgrade has no archive patch to apply.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("failed to do patch and full upgrade"));
    std::string refused;
    for (const std::string& line : Lines(Log())) {
      if (line.find("Failed to do patch upgrade") != std::string::npos) refused = line;
    }
    EXPECT_THAT(refused, HasSubstr("failed to copy directory"));
    EXPECT_EQ(Inode(exe), before);
    EXPECT_EQ(ReadFile(folder / "state"), "mine");
    EXPECT_FALSE(fs::exists(folder / "app-9.9"));
    EXPECT_TRUE(fs::is_empty(outside));
    ExpectNoLeftovers();
    fs::remove(folder / "tools");
  }
}

// A build info without the file a plan needs is a clear error, never a crash.
TEST_F(SelfUpgradeTest, MissingFilesAreReportedByName) {
  updater.AddBuild(running, Running(), /*with_archive=*/false);
  updater.AddBuild("3.0.1", Next("3.0.1"), false);
  updater.SetLatest("3.0.1");

  // No chain and no archive patch.
  auto r = Run({"self-upgrade"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("failed to do full upgrade: build 3.0.1 has no archive patch file"));

  // A chain whose patch names no file, and a running build without a signature.
  proto::updater::Patch empty;
  empty.set_version("3.0.1");
  updater.SetUpgradePath(running, "3.0.1", {empty});
  r = Run({"self-upgrade"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("failed to do patch and full upgrade"));
  EXPECT_THAT(Log(), HasSubstr("the patch to version 3.0.1 has no file"));

  updater.Info(running).clear_signature_file();
  updater.Publish(running);
  r = Run({"self-upgrade"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(Log(), HasSubstr("build " + running + " has no signature file"));
  EXPECT_EQ(ReadFile(exe), ThisUpdater());
  ExpectNoLeftovers();
}

// Two self-upgrades in one folder: the second leaves the work to the first.
TEST_F(SelfUpgradeTest, AnotherUpdaterAtWorkInTheFolderIsLeftAlone) {
  PublishReleases();
  auto lock = platform::FileLock::TryLock(folder / "updater.lock");
  ASSERT_TRUE(lock && lock->has_value());
  auto r = Run({"self-upgrade"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(Log(), HasSubstr("leaving the self-upgrade to it"));
  EXPECT_EQ(ReadFile(exe), ThisUpdater());
  EXPECT_EQ(Sent("archive-patch", "3.0.1"), 0);
}

TEST_F(SelfUpgradeTest, FinishingEndsOnlyThePreviousUpdater) {
  const fs::path old = exe.string() + ".old";
  auto sleeper = [&](const fs::path& program) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  auto alive = [](pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  };
  auto reap = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };

  // A process that has gone: the old copy is removed all the same.
  WriteFile(old, "previous");
  pid_t gone = sleeper("/bin/true");
  ::waitpid(gone, nullptr, 0);
  auto r = Run({"finish-self-upgrade", std::to_string(gone)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(old));

  // A live process that runs another program survives.
  pid_t other = sleeper("/bin/sleep");
  r = Run({"finish-self-upgrade", std::to_string(other)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(alive(other));
  EXPECT_THAT(Log(), HasSubstr("not the previous orvane-updater: leaving it alone"));
  reap(other);

  // A process still running the replaced executable is ended: a copy of sleep at
  // the other executable's place, replaced as a self-upgrade replaces it.
  const fs::path peer_folder = tmp / "peer";
  fs::create_directories(peer_folder);
  const fs::path peer = peer_folder / "orvane-updater";
  fs::copy_file("/bin/sleep", peer);
  pid_t previous = sleeper(peer);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it exec
  fs::copy_file(exe, peer_folder / "new");
  fs::rename(peer_folder / "new", peer);
  ProcessOptions options;
  options.env = env;
  r = RunProcess({peer.string(), "finish-self-upgrade", std::to_string(previous)}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  int status = 0;
  ASSERT_EQ(::waitpid(previous, &status, 0), previous);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_THAT(Log(), HasSubstr("Killing " + std::to_string(previous)));
}

TEST_F(SelfUpgradeTest, FinishingRefusesWhatIsNotAProcessNumber) {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  for (const std::string& pid : std::vector<std::string>{
           "", "0", "-1", "-" + std::to_string(child), "abc", "12x", "99999999999999999999"}) {
    SCOPED_TRACE(pid);
    auto r = Run({"finish-self-upgrade", pid});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("invalid pid"));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);  // no group was signalled
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A self-upgrade killed at any moment leaves an updater at E that runs, and the next
// self-upgrade finishes the work and clears what the killed one left.
TEST_F(SelfUpgradeTest, AKillAtAnyMomentLeavesAWorkingUpdater) {
  PublishReleases();
  PublishChain();
  // How long a whole run takes here, to spread the kills over it.
  const auto start = std::chrono::steady_clock::now();
  auto r = Run({"self-upgrade"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const double whole =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  WaitForFinishingRun();

  std::uint32_t seed = std::random_device{}();
  if (const char* s = std::getenv("ORVANE_CAMPAIGN_SEED")) seed = std::stoul(s);
  std::printf("self-upgrade kill campaign seed %u (ORVANE_CAMPAIGN_SEED)\n", seed);
  std::mt19937 rng(seed);
  constexpr int kKills = 8;
  for (int i = 0; i < kKills; ++i) {
    // Back to the running build, then kill somewhere in the i-th slice of the run.
    fs::remove(exe);
    WriteFile(exe, ThisUpdater());
    fs::permissions(exe, fs::perms(0755));
    WriteFile(folder / "notes.txt", running);
    const double at = whole * (i + std::uniform_real_distribution<double>(0, 1)(rng)) / kKills;
    SCOPED_TRACE(fmt::format("killed after {:.3f} s of {:.3f}", at, whole));
    ProcessOptions options;
    options.env = env;
    auto killed = RunProcess({"timeout", "--signal=KILL", fmt::format("{:.3f}", std::max(at, 0.001)),
                              exe.string(), "self-upgrade"},
                             options);
    WaitForFinishingRun();
    const std::string now = ReadFile(exe);
    EXPECT_TRUE(now == ThisUpdater() || now == Release("3.0.1"));
    auto version = Run({"--version"});
    EXPECT_EQ(version.exit_code, 0) << version.err;

    auto again = Run({"self-upgrade"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    WaitForFinishingRun();
    EXPECT_EQ(ReadFile(exe), Release("3.0.1"));
    ExpectNoLeftovers();
    (void)killed;
  }
}

}  // namespace
}  // namespace orvane::testing
