// How the built orvane-updater keeps one installation whole: one process at a time,
// what interrupted runs left behind, a state file naming folders outside the base
// folder, the room on the disk, and instances of a version being replaced.
#include <signal.h>
#include <sys/statvfs.h>

#include "build_settings.h"
#include "platform/lock.h"
#include "platform/registry.h"
#include "updater/installation_info.h"
#include "updater/native/console_fixture.h"

namespace orvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ReliabilityTest : public ConsoleInstallTest {
 protected:
  void Publish(const std::string& version, BuildSpec build) {
    channel.AddBuild(version, std::move(build));
    channel.SetLatest(version);
  }
  void Install(const std::string& version) {
    Publish(version, Build(version));
    auto r = Run({"install"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void WriteState(const std::string& installed, const std::string& ready) {
    updater::InstallationInfo info;
    info.set_installed_version(installed);
    info.set_ready_version(ready);
    WriteFile(BaseDir() / "state", *updater::MarshalInstallationInfo(info));
  }
  std::string DisplayVersion() {
    ScopedEnv config({{"XDG_CONFIG_HOME", (home / "config").string()}});
    auto key = platform::RegistryKey::OpenCurrentUser(
        std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") +
            build_settings::kAppGUID,
        platform::kKeyRead);
    if (!key) return "(no entry)";
    auto version = key->GetString("DisplayVersion");
    return version ? *version : "(no version)";
  }
  int Downloads(const std::string& version) {
    return channel.Requests(channel.FileName("archive", version)) +
           channel.Requests(channel.FileName("signature", version));
  }
};

// A version from the state file names a folder that is started, moved and
// removed: one that reaches outside the base folder makes the state damaged, and
// nothing it names is touched or started.
TEST_F(ReliabilityTest, AStateNamingFoldersOutsideTheBaseFolderIsDamaged) {
  Install("1.0");
  ASSERT_EQ(WaitForRuns(1).size(), 1u);
  // "app-" + this, below the base folder, is <home>/victim.
  const std::string outside = "x/../../../../victim";
  const fs::path victim = home / "victim";
  WriteFile(victim / "Orvane", ReadFile(BuildPath("tests/orvane_fake_app")));
  fs::permissions(victim / "Orvane", fs::perms::owner_all);

  const std::pair<std::string, std::string> states[] = {{outside, ""}, {"1.0", outside}};
  for (const auto& [installed, ready] : states) {
    SCOPED_TRACE(installed + " | " + ready);
    WriteState(installed, ready);
    auto r = Run({"launch"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("no current version installed: multiverse state file is damaged: "));
    EXPECT_THAT(r.err, HasSubstr("version \"" + outside + "\" cannot name a folder"));
    EXPECT_TRUE(fs::exists(victim / "Orvane"));
    EXPECT_TRUE(fs::exists(BaseDir() / "app-1.0" / "Orvane"));
  }
  EXPECT_EQ(WaitForRuns(1).size(), 1u);  // only the install started anything

  // An install repairs it.
  auto r = Run({"install"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(State(), StateIs("1.0", ""));
  EXPECT_EQ(DescribeTree(BaseDir() / "app-1.0"), DescribeTree(channel.BuildDir("1.0")));
  EXPECT_TRUE(fs::exists(victim / "Orvane"));
}

// Commands that change the installation take turns: one that finds it busy waits
// as long as it is told and then says why it gives up; a launch never waits, and
// leaves promotion and upgrade to the one at work.
TEST_F(ReliabilityTest, OneCommandAtATimeChangesTheInstallation) {
  Install("1.0");
  ASSERT_EQ(WaitForRuns(1).size(), 1u);
  EXPECT_EQ(DisplayVersion(), "1.0");
  Publish("2.0", Build("2.0"));
  env["ORVANE_UPDATER_LOCK_WAIT"] = "1";
  const fs::path lockFile = BaseDir() / "updater.lock";
  {
    auto held = platform::FileLock::TryLock(lockFile);
    ASSERT_OK(held);
    ASSERT_TRUE(held->has_value());
    for (const char* command : {"upgrade", "install"}) {
      SCOPED_TRACE(command);
      auto r = Run({command});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_THAT(r.err, HasSubstr("another orvane-updater is working on (" + BaseDir().string() +
                                   "); waited 1 s for it to finish, try again later"));
      EXPECT_EQ(State(), StateIs("1.0", ""));
    }
    EXPECT_THAT(Log(), HasSubstr("Waiting for another orvane-updater to finish with ("));
    EXPECT_EQ(Downloads("2.0"), 0);
  }

  ASSERT_EQ(Run({"upgrade"}).exit_code, 0);
  ASSERT_EQ(State(), StateIs("1.0", "2.0"));
  Publish("3.0", Build("3.0"));
  {
    auto held = platform::FileLock::TryLock(lockFile);
    ASSERT_OK(held);
    ASSERT_TRUE(held->has_value());
    auto r = Run({"launch"});
    EXPECT_THAT(r.err, Not(HasSubstr("failed to launch")));
    EXPECT_THAT(r.err, Not(HasSubstr("failed to upgrade:")));
    auto runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_THAT(runs[1], HasSubstr("exe=" + (BaseDir() / "app-1.0" / "Orvane").string()));
    EXPECT_EQ(State(), StateIs("1.0", "2.0"));
    std::string log = Log();
    EXPECT_THAT(log, HasSubstr("Another orvane-updater is working on (" + BaseDir().string() +
                               "), launching the current version as it is"));
    EXPECT_THAT(log, HasSubstr("leaving the upgrade to it"));
    EXPECT_EQ(Downloads("3.0"), 0);
  }

  // Free again: the launch promotes, and the uninstall entry names what runs.
  auto r = Run({"launch"});
  EXPECT_THAT(r.err, Not(HasSubstr("failed to upgrade:")));
  auto runs = WaitForRuns(3);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_THAT(runs[2], HasSubstr("exe=" + (BaseDir() / "app-2.0" / "Orvane").string()));
  EXPECT_EQ(State(), StateIs("2.0", "3.0"));
  EXPECT_EQ(DisplayVersion(), "2.0");
}

TEST_F(ReliabilityTest, TwoInstallsAtOnceBothSucceed) {
  Publish("1.0", Build("1.0"));
  ProcessResult first, second;
  std::thread other([&] { first = Run({"install"}); });
  second = Run({"install"});
  other.join();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(State(), StateIs("1.0", ""));
  EXPECT_EQ(DescribeTree(BaseDir() / "app-1.0"), DescribeTree(channel.BuildDir("1.0")));
  EXPECT_FALSE(fs::exists(BaseDir() / "staging"));
  EXPECT_EQ(WaitForRuns(2).size(), 2u);
}

TEST_F(ReliabilityTest, WhatKilledRunsLeftGoesWithTheNextCommand) {
  Install("1.0");
  const char* leftovers[] = {"orvane-updater.tmp-0123456789abcdef", "state.tmp-fedcba9876543210",
                             "staging/app-2.0/Orvane", "app-0.9.old/Orvane", "app-1.5/Orvane"};
  for (const char* path : leftovers) WriteFile(BaseDir() / path, "left behind");
  auto r = Run({"upgrade"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* path : leftovers) {
    EXPECT_FALSE(fs::exists(BaseDir() / fs::path(path).begin()->string())) << path;
  }
  EXPECT_EQ(DescribeTree(BaseDir() / "app-1.0"), DescribeTree(channel.BuildDir("1.0")));
  EXPECT_TRUE(fs::exists(BaseDir() / "orvane-updater"));
  EXPECT_THAT(Log(), HasSubstr("Removing leftover ("));
}

// On a nearly full disk an upgrade that cannot fit says so before it downloads,
// and one that fits is not failed by a copy of the updater it does not need.
TEST_F(ReliabilityTest, AnUpgradeChecksTheRoomItNeedsAndCopiesTheUpdaterOnlyWhenItChanged) {
  const fs::path data = home / "data";
  fs::create_directories(data);
  auto mounted = RunProcess({"mount", "-t", "tmpfs", "-o", "size=512m", "tmpfs", data.string()});
  if (mounted.exit_code != 0) GTEST_SKIP() << "cannot mount a small file system: " << mounted.err;
  struct Unmount {
    fs::path path;
    ~Unmount() { RunProcess({"umount", "-l", path.string()}); }
  } unmount{data};
  auto used = [&] {
    struct statvfs fs {};
    EXPECT_EQ(::statvfs(data.c_str(), &fs), 0);
    return static_cast<std::int64_t>(fs.f_blocks - fs.f_bfree) * static_cast<std::int64_t>(fs.f_frsize);
  };
  auto leaveFree = [&](std::int64_t bytes) {
    auto r = RunProcess({"mount", "-o", "remount,size=" + std::to_string(used() + bytes), data.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };

  Install("1.0");
  BuildSpec big = Build("2.0");
  big.files["resources/big.bin"] = RandomBytes(4 << 20, 7);
  Publish("2.0", big);

  leaveFree(1 << 20);
  auto r = Run({"upgrade"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("not enough free space to upgrade to 2.0: it needs "));
  EXPECT_THAT(r.err, HasSubstr(" MiB, (" + BaseDir().string() + ") has "));
  EXPECT_EQ(channel.Requests(channel.FileName("archive", "2.0")), 0);
  EXPECT_EQ(State(), StateIs("1.0", ""));

  // Room for 2.0, none for another copy of the updater (which is far larger).
  leaveFree(6 << 20);
  r = Run({"upgrade"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(State(), StateIs("1.0", "2.0"));
  EXPECT_THAT(Log(), HasSubstr("/orvane-updater) already is this updater, not copying"));
}

// Replacing an installed version ends its running instances while they can still
// be found by their folder.
TEST_F(ReliabilityTest, InstallEndsInstancesOfTheVersionItReplaces) {
  env["ORVANE_FAKE_APP_LINGER"] = "120";
  Install("1.0");
  ASSERT_EQ(WaitForRuns(1).size(), 1u);
  const fs::path exe = BaseDir() / "app-1.0" / "Orvane";
  std::optional<pid_t> instance;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) == exe) instance = std::stoi(entry.path().filename());
  }
  ASSERT_TRUE(instance.has_value()) << "1.0 should still run";

  env["ORVANE_FAKE_APP_LINGER"] = std::nullopt;
  Publish("2.0", Build("2.0"));
  auto r = Run({"install"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(Log(), HasSubstr("Should kill " + std::to_string(*instance)));
  // Ended: gone, or a zombie that nobody reaped yet (no executable any more).
  const fs::path proc = "/proc/" + std::to_string(*instance) + "/exe";
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    std::error_code ec;
    (void)fs::read_symlink(proc, ec);
    ended = static_cast<bool>(ec);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) ::kill(*instance, SIGKILL);
  EXPECT_TRUE(ended);
  EXPECT_EQ(State(), StateIs("2.0", ""));
}

}  // namespace
}  // namespace orvane::testing
