// Runs the built orvane-updater in temporary user folders, as a user would.
#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "support/http_capture.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "platform/registry.h"
#include "updater/setup/multiverse.h"
#include "build_settings.h"
#include "version/version.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

class UpdaterTest : public ::testing::Test {
 protected:
  // A server URL refused before any request: an upgrade fails at once, whatever the
  // network, without the retries that a server not answering would get.
  UpdaterTest() { env = testing::UpdaterEnv(home, "ftp://127.0.0.1:1/", record); }

  ProcessResult Run(std::vector<std::string> args, ProcessOptions options = {}) {
    args.insert(args.begin(), testing::BuildPath("src/cmd/orvane-updater/orvane-updater").string());
    for (const auto& [k, v] : env) options.env.try_emplace(k, v);
    return testing::RunProcess(args, options);
  }

  fs::path DataDir() const { return home / "state" / "Tarnwick" / "Orvane"; }
  fs::path LogFile() const { return DataDir() / "logs" / "updater.txt"; }
  fs::path BaseDir() const { return home / "data" / "Tarnwick" / "Orvane"; }

  // A version folder holding the stand-in application.
  void MakeBuild(const fs::path& dir) {
    fs::create_directories(dir);
    fs::copy_file(testing::BuildPath("tests/orvane_fake_app"), dir / "Orvane");
  }

  // The application records each run; it is detached, so give it a moment. It
  // creates the record before it writes its line: wait for the line.
  std::string WaitForRecord() {
    std::string text;
    for (int i = 0; i < 200; ++i) {
      text = fs::exists(record) ? ReadFile(record) : "";
      if (text.ends_with('\n')) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
  }

  testing::LogCapture quiet;  // multiverse set-up below logs through the test's logger
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path record = tmp / "app-runs.txt";
  std::map<std::string, std::optional<std::string>> env;
};

TEST_F(UpdaterTest, VersionFlagPrintsNameAndVersionText) {
  auto r = Run({"--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "orvane-updater version " + version::VersionText() + "\n");
  EXPECT_THAT(r.out, ::testing::EndsWith("\n\n"));
}

TEST_F(UpdaterTest, HelpListsVisibleFlagsAndCommandsOnly) {
  auto r = Run({"--help"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* shown : {"--log-level", "--channel", "--updater-channel", "install", "launch",
                            "upgrade", "uninstall", "self-upgrade",
                            "(environment ORVANE_UPDATER_LOG_LEVEL)"}) {
    EXPECT_THAT(r.out, HasSubstr(shown));
  }
  EXPECT_THAT(r.out, Not(HasSubstr("server-url")));
  EXPECT_THAT(r.out, Not(HasSubstr("finish-self-upgrade")));
  // Commands sorted by name.
  std::vector<std::size_t> at;
  for (const char* command : {"  install ", "  launch ", "  self-upgrade ", "  uninstall ", "  upgrade "}) {
    at.push_back(r.out.find(command));
    EXPECT_NE(at.back(), std::string::npos) << command;
  }
  EXPECT_TRUE(std::ranges::is_sorted(at)) << r.out;
}

// A short run that rotates the log still ends with the backup compressed: the
// background work is finished before the process goes.
TEST_F(UpdaterTest, ARunThatRotatesTheLogLeavesItsBackupCompressed) {
  // Random bytes compress slowly: without waiting, the process would end first.
  std::string old_lines(10 * 1024 * 1024 - 64, '\0');
  std::mt19937 random(3);
  for (char& c : old_lines) c = static_cast<char>(random());
  WriteFile(LogFile(), old_lines);
  auto r = Run({"launch"});  // nothing installed: fails at once
  EXPECT_EQ(r.exit_code, 1);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(LogFile().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_TRUE(names[0].starts_with("updater-") && names[0].ends_with(".txt.gz")) << names[0];
  EXPECT_EQ(names[1], "updater.txt");
  const std::string gz = ReadFile(LogFile().parent_path() / names[0]);
  ASSERT_GE(gz.size(), 2u);
  EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
}

TEST_F(UpdaterTest, DataFolderThatCannotBeCreatedEndsWith132) {
  WriteFile(tmp / "a-file", "x");
  ProcessOptions opts;
  opts.env["ORVANE_DATA_DIRECTORY"] = (tmp / "a-file" / "data").string();
  auto r = Run({"launch"}, opts);
  EXPECT_EQ(r.exit_code, 132);
  EXPECT_THAT(r.out, ::testing::StartsWith("failed to create data directory: "));
  EXPECT_THAT(r.out, Not(::testing::EndsWith("\n")));

  // The logs folder is created inside the given data folder.
  fs::create_directories(tmp / "data");
  WriteFile(tmp / "data" / "logs", "not a folder");
  opts.env["ORVANE_DATA_DIRECTORY"] = (tmp / "data").string();
  r = Run({"launch"}, opts);
  EXPECT_EQ(r.exit_code, 132);
  EXPECT_THAT(r.out, ::testing::StartsWith("failed to create logs directory: "));
}

TEST_F(UpdaterTest, DataFolderThatCannotBeDeterminedEndsWith134) {
  WriteFile(tmp / "a-file", "x");
  ProcessOptions opts;
  opts.env["XDG_STATE_HOME"] = (tmp / "a-file" / "state").string();
  auto r = Run({"launch"}, opts);
  EXPECT_EQ(r.exit_code, 134);
  EXPECT_THAT(r.out, ::testing::StartsWith("getting data directory failed: failed to get local app data path: "));
}

TEST_F(UpdaterTest, DataFolderIsUsableByAnOrdinaryUser) {
  auto uid = testing::UnprivilegedUid();
  if (!uid) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  testing::GiveTo(tmp.path(), *uid);
  ProcessOptions opts;
  opts.uid = uid;
  auto r = Run({"upgrade"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  // The folders were created by the user and the log could be written in them.
  std::string log = ReadFile(LogFile());
  EXPECT_THAT(log, HasSubstr("Initial base dir"));
  EXPECT_THAT(log, HasSubstr("\"level\":\"fatal\""));
}

TEST_F(UpdaterTest, BadCommandLinesEndWithCode1AndTheParsersMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"bogus"}, "bogus"},
      {{"launch", "extra"}, "extra"},
      {{"finish-self-upgrade"}, "pid"},
      {{"finish-self-upgrade", "1", "2"}, "2"},
      {{"finish-self-upgrade", "abc"}, "invalid pid: parsing \"abc\": invalid syntax"},
      {{"--log-level", "verbose", "launch"}, "verbose"},
      {{"--no-such-flag"}, "--no-such-flag"},
      // An empty value stays empty rather than taking the next argument.
      {{"--log-level=", "info"}, "not a valid log Level: \"\""},
      {{"self-upgrade", "--force=maybe"}, "maybe"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, 1) << line << r.err;
    EXPECT_THAT(r.err, HasSubstr("Error: ")) << line;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << line;
    // The failure is logged at fatal level in the log file as well.
    EXPECT_THAT(ReadFile(LogFile()), HasSubstr("\"level\":\"fatal\"")) << line;
    fs::remove(LogFile());
  }
}

TEST_F(UpdaterTest, LogLevelComesFromFlagThenEnvironmentThenDefault) {
  const std::string debug_line = "\"level\":\"debug\",\"message\":\"orvane-updater ";
  auto r = Run({"upgrade"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(ReadFile(LogFile()), HasSubstr(debug_line));  // debug is the default
  EXPECT_THAT(r.err, HasSubstr(debug_line));                // standard error gets the same lines

  fs::remove(LogFile());
  ProcessOptions info;
  info.env["ORVANE_UPDATER_LOG_LEVEL"] = "INFO";
  r = Run({"upgrade"}, info);
  EXPECT_THAT(ReadFile(LogFile()), Not(HasSubstr(debug_line)));
  EXPECT_THAT(ReadFile(LogFile()), HasSubstr("\"level\":\"info\""));

  fs::remove(LogFile());
  r = Run({"upgrade", "--log-level", "error"}, info);
  EXPECT_THAT(ReadFile(LogFile()), Not(HasSubstr("\"level\":\"info\"")));
  EXPECT_THAT(ReadFile(LogFile()), HasSubstr("\"level\":\"fatal\""));

  fs::remove(LogFile());
  ProcessOptions bad;
  bad.env["ORVANE_UPDATER_LOG_LEVEL"] = "";  // present but empty is a value, and not a level
  r = Run({"upgrade"}, bad);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(ReadFile(LogFile()), Not(HasSubstr("Initial base dir")));  // the command never ran
}

TEST_F(UpdaterTest, LogLinesAreJsonObjectsWithTimeLevelAndMessage) {
  auto r = Run({"upgrade"});
  std::string log = ReadFile(LogFile());
  ASSERT_FALSE(log.empty());
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_THAT(line, ::testing::MatchesRegex(R"re(\{.*"level":"[a-z]+","message":".*","time":"[0-9T:.+-]+(Z|[+-][0-9:]+)"\})re"))
        << line;
  }
  EXPECT_THAT(log, HasSubstr("\"level\":\"error\",\"message\":\"Could not get registry base dir\""));
}

TEST_F(UpdaterTest, FatalEntryIsReportedBeforeTheProcessEnds) {
  testing::HttpCapture server;
  ProcessOptions opts;
  opts.env["ORVANE_UPDATER_SENTRY"] = "1";
  opts.env["SENTRY_DSN"] = "http://publickey@127.0.0.1:" + std::to_string(server.port()) + "/42";
  auto r = Run({"upgrade"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  // No waiting here: a fatal entry is delivered before the process may end.
  auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  const auto& event = requests.back();
  EXPECT_EQ(event.path, "/api/42/store/");
  EXPECT_THAT(event.body, HasSubstr("\"level\":\"fatal\""));
  // The failed command's error is the event's exception.
  EXPECT_THAT(event.body, HasSubstr("\"exception\""));
  EXPECT_THAT(r.err, HasSubstr("Error: "));
  // Without the switch nothing is sent.
  opts.env.erase("ORVANE_UPDATER_SENTRY");
  r = Run({"upgrade"}, opts);
  EXPECT_EQ(server.Requests().size(), requests.size());
}

class LaunchTest : public UpdaterTest {
 protected:
  // Launch goes on to upgrade: a loopback update server says the latest build is
  // 2.0, so after a promotion to 2.0 there is nothing newer; the latest updater is
  // this one.
  LaunchTest() {
    server.Get("/api/v1/updater/apps/org.tarnwick.orvane/channels/linux-amd64/latest",
               [this](const httplib::Request&, httplib::Response& res) {
                 ++latest_requests;
                 res.set_content(R"({"version":"2.0"})", "application/json");
               });
    server.Get("/api/v1/updater/apps/org.tarnwick.orvane-updater/channels/linux-amd64/latest",
               [](const httplib::Request&, httplib::Response& res) {
                 res.set_content(fmt::format(R"({{"version":"{}"}})", version::UpdaterVersion()),
                                 "application/json");
               });
    int port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    env["ORVANE_UPDATER_SERVER_URL"] = "http://127.0.0.1:" + std::to_string(port);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      env[name] = std::nullopt;
    }
  }
  ~LaunchTest() override {
    server.stop();
    thread.join();
  }

  // Installs `current` and queues `ready` (either may be empty).
  void Prepare(const std::string& current, const std::string& ready) {
    auto mv = *setup::NewMultiverse({.AppName = "Orvane", .BaseDir = BaseDir().string()});
    auto queue = [&](const std::string& version) {
      MakeBuild(BaseDir() / "staging");
      ASSERT_OK(mv->QueueReady({version, (BaseDir() / "staging").string()}));
    };
    if (!current.empty()) {
      queue(current);
      ASSERT_OK(mv->MakeReadyCurrent());
    }
    if (!ready.empty()) queue(ready);
  }
  std::string State() {
    return (*setup::NewMultiverse({.AppName = "Orvane", .BaseDir = BaseDir().string()}))->String();
  }

  httplib::Server server;
  std::thread thread;
  std::atomic<int> latest_requests = 0;  // each upgrade asks once
};

TEST_F(LaunchTest, PromotesTheReadyVersionAndStartsIt) {
  Prepare("1.0", "2.0");
  auto r = Run({"launch"});
  std::string ran = WaitForRecord();
  EXPECT_THAT(ran, HasSubstr("exe=" + (BaseDir() / "app-2.0" / "Orvane").string()));
  EXPECT_THAT(ran, HasSubstr("cwd=" + (BaseDir() / "app-2.0").string() + " args=0"));
  EXPECT_FALSE(fs::exists(BaseDir() / "app-1.0"));
  EXPECT_FALSE(fs::exists(BaseDir() / "app-1.0.old"));
  EXPECT_EQ(State(), "(" + BaseDir().string() + ")(current = \"2.0\", ready = \"\")");
  // The upgrade that follows finds 2.0 the latest, and the updater is current too.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string log = ReadFile(LogFile());
  EXPECT_THAT(log, HasSubstr("Launching (2.0) from (" + (BaseDir() / "app-2.0").string()));
  EXPECT_THAT(log, HasSubstr("We're up-to-date!"));
  EXPECT_THAT(log, HasSubstr("Already up-to-date"));
  EXPECT_EQ(latest_requests, 1);
}

TEST_F(LaunchTest, StartsTheCurrentVersionWhenNothingIsReady) {
  Prepare("1.0", "");
  Run({"launch"});
  EXPECT_THAT(WaitForRecord(), HasSubstr("exe=" + (BaseDir() / "app-1.0" / "Orvane").string()));
}

TEST_F(LaunchTest, NothingInstalledFails) {
  for (const std::string state : {"", "damaged"}) {
    if (!state.empty()) WriteFile(BaseDir() / "state", state);
    auto r = Run({"launch"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: failed to launch: no current version installed"));
  }
  EXPECT_THAT(ReadFile(LogFile()), HasSubstr("Ignoring: failed unmarshalling multiverse state file: invalid size"));

  // A version that is only ready is not promoted by launch.
  fs::remove(BaseDir() / "state");
  Prepare("", "1.0");
  auto r = Run({"launch"});
  EXPECT_THAT(r.err, HasSubstr("no current version installed"));
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(LaunchTest, MissingApplicationShowsTheErrorReport) {
  Prepare("1.0", "");
  fs::remove(BaseDir() / "app-1.0" / "Orvane");
  auto r = Run({"launch"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Something went wrong\r\n\r\nOrvane-setup, SNAPSHOT\r\n\r\n"));
  EXPECT_THAT(r.err, HasSubstr("Encountered a problem while launching Orvane"));
  EXPECT_THAT(r.err, HasSubstr("/support/"));
  EXPECT_THAT(ReadFile(LogFile()), HasSubstr("Fatal error: "));
  // The report is all: no upgrade follows, and no failed command line either.
  EXPECT_EQ(latest_requests, 0);
  EXPECT_EQ(r.err.find("Something went wrong\r\n"), r.err.rfind("Something went wrong\r\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("Error: ")));
  EXPECT_THAT(ReadFile(LogFile()), Not(HasSubstr("\"level\":\"fatal\"")));
}

TEST_F(LaunchTest, RegistryInstallLocationChoosesTheBaseFolder) {
  fs::path elsewhere = tmp / "elsewhere";
  {
    // The test writes the entry into the same per-user registry the updater reads.
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    auto key = platform::RegistryKey::CreateCurrentUser(
        std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") +
            build_settings::kAppGUID,
        platform::kKeyAllAccess);
    ASSERT_OK(key);
    ASSERT_OK(key->SetString("InstallLocation", elsewhere.string()));
  }
  auto r = Run({"launch"});
  std::string log = ReadFile(LogFile());
  EXPECT_THAT(log, HasSubstr("Registry base dir: (" + elsewhere.string() + ")"));
  EXPECT_THAT(log, HasSubstr("Strays from defaults, taking it into account"));
  EXPECT_THAT(log, HasSubstr("Initial base dir: (" + elsewhere.string() + ")"));
}

}  // namespace
}  // namespace orvane
