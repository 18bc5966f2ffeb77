// `orvane-updater uninstall` through the built executable: it removes what the
// installer put on the machine and nothing else.
#include "build_settings.h"
#include "platform/registry.h"
#include "updater/native/console_fixture.h"

namespace orvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class UninstallTest : public ConsoleInstallTest {
 protected:
  UninstallTest() {
    // The updater's copy is moved to the user's own temporary folder.
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    env["XDG_RUNTIME_DIR"] = run.string();
  }
  void Install(const std::string& version) {
    channel.AddBuild(version, Build(version));
    channel.SetLatest(version);
    auto r = Run({"install"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::vector<fs::path> Shortcuts() const {
    return {home / "Desktop" / "Orvane.desktop",
            home / "data" / "applications" / "Tarnwick" / "Orvane.desktop"};
  }
  bool RegistryEntryExists() {
    ScopedEnv config({{"XDG_CONFIG_HOME", (home / "config").string()}});
    return platform::RegistryKey::OpenCurrentUser(
               std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") +
                   build_settings::kAppGUID,
               platform::kKeyRead)
        .has_value();
  }
  fs::path Trash() const { return run / ".setup-trash" / "orvane-updater"; }

  fs::path run = tmp / "run";
};

TEST_F(UninstallTest, RemovesEverythingTheInstallerPutThere) {
  Install("1.0");
  ASSERT_EQ(WaitForRuns(1).size(), 1u);
  // A second version folder, ready to become current.
  channel.AddBuild("2.0", Build("2.0"));
  channel.SetLatest("2.0");
  ASSERT_EQ(Run({"upgrade"}).exit_code, 0);
  ASSERT_TRUE(fs::exists(BaseDir() / "app-2.0"));
  for (const fs::path& shortcut : Shortcuts()) ASSERT_TRUE(fs::exists(shortcut)) << shortcut;
  ASSERT_TRUE(RegistryEntryExists());
  const std::string updater = ReadFile(BaseDir() / "orvane-updater");

  auto r = Run({"uninstall"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(BaseDir()));
  for (const fs::path& shortcut : Shortcuts()) EXPECT_FALSE(fs::exists(shortcut)) << shortcut;
  EXPECT_FALSE(RegistryEntryExists());
  EXPECT_EQ(ReadFile(Trash()), updater);
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Uninstall was requested..."));
  EXPECT_THAT(log, HasSubstr("delete (" + (BaseDir() / "app-1.0").string() + ")/"));
  EXPECT_THAT(log, HasSubstr("delete (" + (BaseDir() / "app-2.0").string() + ")/"));
  EXPECT_THAT(log, HasSubstr("delete (" + (BaseDir() / "state").string() + ")"));
  EXPECT_THAT(log, HasSubstr("Ooh, clean uninstall. Neat!"));
  // The log folder stays.
  EXPECT_TRUE(fs::exists(home / "state" / "Tarnwick" / "Orvane" / "logs" / "updater.txt"));

  // Again: nothing left to remove is no failure.
  r = Run({"uninstall"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  log = Log();
  EXPECT_THAT(log, HasSubstr("While removing uninstaller entry: "));
  EXPECT_THAT(log, HasSubstr("(continuing anyway)"));
}

// What the user put in the base folder stays, and so does the folder.
TEST_F(UninstallTest, KeepsWhatItDoesNotKnow) {
  Install("1.0");
  WriteFile(BaseDir() / "notes.txt", "mine");
  auto r = Run({"uninstall"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(BaseDir() / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(BaseDir() / "app-1.0"));
  EXPECT_FALSE(fs::exists(BaseDir() / "orvane-updater"));
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("keep (" + (BaseDir() / "notes.txt").string() + ")"));
  EXPECT_THAT(log, HasSubstr("Yup, it's staying"));
  EXPECT_THAT(log, Not(HasSubstr("Neat!")));
}

// The running application is ended first, so that its folder can go.
TEST_F(UninstallTest, EndsTheRunningApplication) {
  env["ORVANE_FAKE_APP_LINGER"] = "120";
  Install("1.0");
  ASSERT_EQ(WaitForRuns(1).size(), 1u);
  auto r = Run({"uninstall"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(Log(), HasSubstr("Should kill "));
  EXPECT_FALSE(fs::exists(BaseDir()));
}

}  // namespace
}  // namespace orvane::testing
