// The built orvane-updater installing, launching and upgrading from a loopback
// channel, with the console standing in for the install window.
#include "build_settings.h"
#include "platform/registry.h"
#include "updater/native/console_fixture.h"

namespace orvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(ConsoleInstallTest, BareCommandInstallsRegistersAndStartsTheLatestBuild) {
  channel.AddBuild("1.0", Build("1.0"));
  channel.SetLatest("1.0");
  auto r = Run({});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  EXPECT_THAT(r.err, HasSubstr("Orvane Setup - 1.0\n"));
  EXPECT_THAT(r.err, HasSubstr("] Warming up...\n"));
  EXPECT_THAT(r.err, HasSubstr("% done - Downloading and installing @ "));
  EXPECT_THAT(r.err, HasSubstr("[##############################] All done!\n"));
  EXPECT_THAT(r.err, HasSubstr("Installed Orvane 1.0\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("\r")));  // not a terminal: plain lines

  EXPECT_EQ(DescribeTree(BaseDir() / "app-1.0"), DescribeTree(channel.BuildDir("1.0")));
  EXPECT_EQ(State(), StateIs("1.0", ""));
  EXPECT_FALSE(fs::exists(BaseDir() / "staging"));
  auto runs = WaitForRuns(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_THAT(runs[0], HasSubstr("exe=" + (BaseDir() / "app-1.0" / "Orvane").string()));

  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Showing install GUI"));
  EXPECT_THAT(log, HasSubstr("Copying self to ("));  // post-install
  EXPECT_THAT(log, HasSubstr("Attempting to kill all old instances of Orvane"));
  EXPECT_THAT(log, HasSubstr("Launching (1.0) from (" + (BaseDir() / "app-1.0").string()));
}

TEST_F(ConsoleInstallTest, TerminalGetsOneRedrawnLine) {
  channel.AddBuild("1.0", Build("1.0"));
  channel.SetLatest("1.0");
  // script(1) gives the updater a terminal and copies what it writes.
  std::string command = BuildPath("src/cmd/orvane-updater/orvane-updater").string() + " install";
  ProcessOptions options;
  options.env = env;
  auto r = RunProcess({"script", "-qefc", command, "/dev/null"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\r[                              ] Warming up...\x1b[K"));
  EXPECT_THAT(r.out, HasSubstr("\r[##############################] All done!\x1b[K"));
  EXPECT_THAT(r.out, HasSubstr("Installed Orvane 1.0"));
  EXPECT_EQ(State(), StateIs("1.0", ""));
}

TEST_F(ConsoleInstallTest, FailuresEndInTheErrorReport) {
  // The warm-up fails.
  channel.Answer("/latest", 404, "{}");
  auto r = Run({"install"});
  EXPECT_EQ(r.exit_code, 1);
  // The report gives the whole message first, then the innermost error and each
  // context on its own line.
  EXPECT_THAT(r.err, HasSubstr("Something went wrong\r\n\r\nOrvane-setup, "));
  EXPECT_THAT(r.err, HasSubstr("\r\n\r\nError during warm-up: error while getting latest "
                               "version: invalid status code for GET "));
  EXPECT_THAT(r.err, HasSubstr("\r\ninvalid status code for GET "));
  EXPECT_THAT(r.err, HasSubstr("\r\nerror while getting latest version\r\n"));
  EXPECT_THAT(r.err, HasSubstr("\r\nError during warm-up\r\n"));
  EXPECT_FALSE(fs::exists(BaseDir() / "app-1.0"));

  // The install fails half-way: the archive is not the signature's build.
  BuildSpec other = Build("1.0");
  other.files["resources/data.bin"] = RandomBytes(200 * 1024, 2);
  channel.AddBuild("1.0", Build("1.0"));
  channel.AddBuild("1.0-other", other);
  *channel.Info("1.0").mutable_archive_file() = channel.Info("1.0-other").archive_file();
  channel.SetLatest("1.0");
  r = Run({"install"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Orvane Setup - 1.0\n"));
  EXPECT_THAT(r.err, HasSubstr("\r\n\r\nError during warm-up: while installing: "));
  EXPECT_THAT(r.err, HasSubstr("\r\narchive and signature disagree on resources/data.bin"));
  EXPECT_THAT(r.err, HasSubstr("\r\nwhile installing\r\n"));
  EXPECT_THAT(r.err, HasSubstr("\r\nError during warm-up\r\n"));
  EXPECT_FALSE(fs::exists(BaseDir() / "staging"));
  EXPECT_FALSE(fs::exists(BaseDir() / "app-1.0"));
  EXPECT_FALSE(fs::exists(record));  // nothing was started
  EXPECT_THAT(Log(),
              HasSubstr("Fatal error: archive and signature disagree on resources/data.bin"));
}

// The base folder comes from the registry's install location when it strays from
// the default; one that cannot be installed into is reported before anything is
// downloaded or written.
TEST_F(ConsoleInstallTest, AnUnusableInstallLocationIsReportedAndNothingInstalled) {
  channel.AddBuild("1.0", Build("1.0"));
  channel.SetLatest("1.0");
  auto uid = UnprivilegedUid();
  const fs::path locked = tmp / "locked";
  struct Case {
    std::string location;
    bool unprivileged;
    std::string message;
  };
  const Case cases[] = {
      {"", false,
       "Error: Please choose a non-empty install location.\n"
       "The install location has been reset to the default.\n"},
      {"relative/Orvane", false,
       "Error: \"relative/Orvane\" is not a valid install location.\n"
       "The install location has been reset to the default.\n"},
      {(locked / "Orvane").string(), true,
       "Error: You do not have permission to install to folder \"" +
           (locked / "Orvane").string() + "\".\nThe install location has been reset to the default.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    if (c.unprivileged && !uid) continue;  // root may write anywhere
    {
      ScopedEnv config({{"XDG_CONFIG_HOME", (home / "config").string()}});
      auto key = platform::RegistryKey::CreateCurrentUser(
          std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") +
              build_settings::kAppGUID,
          platform::kKeyAllAccess);
      ASSERT_OK(key);
      ASSERT_OK(key->SetString("InstallLocation", c.location));
    }
    std::optional<unsigned> as;
    if (c.unprivileged) {
      GiveTo(tmp.path(), *uid);
      fs::create_directory(locked);  // root's, 0755
      as = uid;
    }
    auto r = Run({"install"}, as);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(locked / "Orvane"));
    EXPECT_FALSE(fs::exists(BaseDir()));
    EXPECT_FALSE(fs::exists(record));
  }
}

TEST_F(ConsoleInstallTest, LaunchStartsTheCurrentVersionUpgradesAndTheNextLaunchPromotes) {
  channel.AddBuild("1.0", Build("1.0"));
  channel.SetLatest("1.0");
  ASSERT_EQ(Run({"install"}).exit_code, 0);
  ASSERT_EQ(WaitForRuns(1).size(), 1u);

  channel.AddBuild("2.0", Build("2.0"));
  channel.SetLatest("2.0");
  channel.SetUpgradePath("1.0", "2.0", {channel.AddPatch("1.0", "2.0")});
  auto r = Run({"launch"});
  EXPECT_THAT(r.err, Not(HasSubstr("failed to launch")));
  EXPECT_THAT(r.err, Not(HasSubstr("failed to upgrade:")));
  auto runs = WaitForRuns(2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_THAT(runs[1], HasSubstr("exe=" + (BaseDir() / "app-1.0" / "Orvane").string()));
  EXPECT_EQ(State(), StateIs("1.0", "2.0"));
  EXPECT_EQ(DescribeTree(BaseDir() / "app-2.0"), DescribeTree(channel.BuildDir("2.0")));
  EXPECT_THAT(Log(), HasSubstr("Patching went fine!"));
  EXPECT_EQ(channel.Requests(channel.FileName("archive", "2.0")), 0);

  r = Run({"launch"});
  EXPECT_THAT(r.err, Not(HasSubstr("failed to upgrade:")));
  runs = WaitForRuns(3);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_THAT(runs[2], HasSubstr("exe=" + (BaseDir() / "app-2.0" / "Orvane").string()));
  EXPECT_EQ(State(), StateIs("2.0", ""));
  EXPECT_FALSE(fs::exists(BaseDir() / "app-1.0"));
  EXPECT_THAT(Log(), HasSubstr("We're up-to-date!"));
}

TEST_F(ConsoleInstallTest, UpgradeAloneQueuesTheNextVersionWithoutStartingIt) {
  channel.AddBuild("1.0", Build("1.0"));
  channel.SetLatest("1.0");
  ASSERT_EQ(Run({"install"}).exit_code, 0);
  ASSERT_EQ(WaitForRuns(1).size(), 1u);

  channel.AddBuild("2.0", Build("2.0"));
  channel.SetLatest("2.0");  // no upgrade path: the archive
  auto r = Run({"upgrade"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(State(), StateIs("1.0", "2.0"));
  EXPECT_EQ(DescribeTree(BaseDir() / "app-2.0"), DescribeTree(channel.BuildDir("2.0")));
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Overall extract speed: "));
  EXPECT_THAT(log, HasSubstr("Copying self to ("));  // post-install refreshed
  // Only the install started the application.
  auto launches = [](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("Launching ("); at != std::string::npos;
         at = text.find("Launching (", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(launches(log), 1u);

  // Again: the ready version is the latest, nothing is downloaded.
  const int requests = channel.Requests(channel.FileName("archive", "2.0"));
  r = Run({"upgrade"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(
      Log(),
      HasSubstr("Current is behind, but we have a ready version and it is the latest! (2.0)"));
  EXPECT_EQ(channel.Requests(channel.FileName("archive", "2.0")), requests);
}

// The refresh after an upgrade cannot replace the updater's copy: the upgrade is
// kept, the report is shown once, and the command ends there with status 1.
TEST_F(ConsoleInstallTest, AnUpdaterCopyThatFailsAfterAnUpgradeEndsInTheReport) {
  channel.AddBuild("1.0", Build("1.0"));
  channel.SetLatest("1.0");
  ASSERT_EQ(Run({"install"}).exit_code, 0);
  ASSERT_EQ(WaitForRuns(1).size(), 1u);
  // The copy's place is taken by a folder.
  fs::remove(BaseDir() / "orvane-updater");
  fs::create_directories(BaseDir() / "orvane-updater");

  struct Case {
    std::string command;
    std::string current;  // after the command: a launch promotes the ready version first
    std::string version;  // published, and ready after the command
    std::size_t runs;     // the application's starts so far
  };
  const Case cases[] = {{"upgrade", "1.0", "2.0", 1}, {"launch", "2.0", "3.0", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    channel.AddBuild(c.version, Build(c.version));
    channel.SetLatest(c.version);
    auto r = Run({c.command});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("Something went wrong\r\n\r\nOrvane-setup, "));
    EXPECT_THAT(r.err, HasSubstr("\r\nwhile creating copy of self in install folder\r\n"));
    EXPECT_EQ(r.err.find("Something went wrong\r\n"), r.err.rfind("Something went wrong\r\n"));
    // Neither the command line's failure nor the self-upgrade that follows a launch.
    EXPECT_THAT(r.err, Not(HasSubstr("Error: ")));
    EXPECT_THAT(r.err, Not(HasSubstr("failed to upgrade self")));
    EXPECT_EQ(State(), StateIs(c.current, c.version));
    EXPECT_EQ(WaitForRuns(c.runs).size(), c.runs);
    EXPECT_THAT(Log(), HasSubstr("Fatal error: rename "));
  }
}

}  // namespace
}  // namespace orvane::testing
