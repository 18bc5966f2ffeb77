// The whole install flow in this process: the real core and installer against a
// loopback channel, shown through a front-end that records every call, and the
// runner's report of a failure. Nothing here may end the process.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "build/build_info.h"
#include "build_settings.h"
#include "support/log_capture.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "updater/frontend/recording_frontend.h"
#include "updater/frontend/user_error.h"
#include "updater/native/native_core.h"
#include "updater/setup/test_channel.h"

namespace orvane::native {
namespace {

namespace fs = std::filesystem;
using ::orvane::testing::BuildSpec;
using ::orvane::testing::ReadFile;
using ::orvane::testing::RecordingFrontEnd;
using ::orvane::testing::ScopedEnv;
using ::orvane::testing::TempDir;
using ::orvane::testing::TestChannel;
using ::orvane::testing::WriteFile;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The calls with every run of labels and progress folded into one "progress".
std::vector<std::string> Shape(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const std::string& c : calls) {
    std::string s = c.starts_with("label ") || c.starts_with("progress ") ? "progress" : c;
    // Reports and failures are matched by their start; the rest of them is checked apart.
    if (s.starts_with("report ")) s = "report";
    if (s.starts_with("failed ")) s = "failed";
    if (out.empty() || out.back() != s || s != "progress") out.push_back(std::move(s));
  }
  return out;
}

class InstallFlowTest : public ::testing::Test {
 protected:
  InstallFlowTest()
      : core_(Config(channel_.url()), Folders{.UserProgramFiles = tmp_ / "programfiles",
                                              .UserPinned = tmp_ / "user-pinned",
                                              .Desktop = tmp_ / "Desktop",
                                              .Programs = tmp_ / "applications"}) {
    for (const fs::path& p :
         {core_.folders().UserPinned, core_.folders().Desktop, core_.folders().Programs}) {
      fs::create_directories(p);
    }
    core_.setBaseDir(base().string());
  }

  static updaterconfig::Config Config(const std::string& url) {
    return updaterconfig::NewConfig("", url);
  }

  // A build of the stand-in application, which records each start.
  static BuildSpec Build(const std::string& version, unsigned mode = 0755) {
    static const std::string app = ReadFile(testing::BuildPath("tests/orvane_fake_app"));
    BuildSpec b;
    b.files = {{"Orvane", app},
               {"resources/data.bin", testing::RandomBytes(64 * 1024, 1)},
               {"resources/version.txt", version}};
    b.modes = {{"Orvane", mode}};
    return b;
  }

  void Publish(const std::string& version, unsigned mode = 0755) {
    channel_.AddBuild(version, Build(version, mode));
    channel_.SetLatest(version);
  }

  // Installs through the recorder, then does what the runner does with a failure.
  // Returns the install's result; `reported` tells whether a report was due.
  Result<> Install(bool* reported = nullptr) {
    auto r = core_.Install(ui_);
    bool shown = !r && frontend::ReportToUser(ui_, core_.config().AppName, r.error());
    if (reported != nullptr) *reported = shown;
    return r;
  }

  // The stand-in application is started detached: wait for its first line.
  // The application creates its record before it writes its line: wait for the line.
  std::string WaitForRun() {
    std::string text;
    for (int i = 0; i < 400; ++i) {
      text = fs::exists(record_) ? ReadFile(record_) : "";
      if (text.ends_with('\n')) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
  }

  // The one report shown, split into title, text and support address.
  std::vector<std::string> Report() const {
    std::vector<std::string> reports;
    for (const auto& c : ui_.calls) {
      if (c.starts_with("report ")) reports.push_back(c.substr(7));
    }
    EXPECT_EQ(reports.size(), 1u);
    if (reports.size() != 1) return {"", "", ""};
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (std::size_t bar; (bar = reports[0].find('|', at)) != std::string::npos; at = bar + 1) {
      parts.push_back(reports[0].substr(at, bar - at));
    }
    parts.push_back(reports[0].substr(at));
    return parts;
  }

  fs::path base() const { return tmp_ / "Tarnwick Orvane"; }

  testing::LogCapture logs_{log::Level::kDebug};
  ScopedEnv no_proxies_ = testing::WithoutProxies();
  TempDir tmp_;
  fs::path record_ = tmp_ / "app-runs.txt";
  ScopedEnv env_{{{"XDG_CONFIG_HOME", (tmp_ / "config").string()},
                  {"ORVANE_FAKE_APP_RECORD", record_.string()}}};
  TestChannel channel_{"org.tarnwick.orvane", "linux-amd64"};
  nativeCore core_;
  RecordingFrontEnd ui_;
};

TEST_F(InstallFlowTest, AnInstallShowsWelcomeSourceProgressAndTheEndThenStartsTheApplication) {
  Publish("1.0");
  bool reported = true;
  ASSERT_OK(Install(&reported));
  EXPECT_FALSE(reported);

  EXPECT_THAT(Shape(ui_.calls), ElementsAre("welcome", "source 1.0", "progress", "installed 1.0"));
  // The install's own labels, first and last, and the bar filled before the end.
  std::vector<std::string> labels;
  std::string lastProgress;
  for (const auto& c : ui_.calls) {
    if (c.starts_with("label ")) labels.push_back(c);
    if (c.starts_with("progress ")) lastProgress = c;
  }
  ASSERT_GE(labels.size(), 2u);
  EXPECT_EQ(labels.front(), "label Warming up...");
  EXPECT_EQ(labels.back(), "label All done!");
  EXPECT_EQ(lastProgress, "progress 1.000000");

  // Post-install, ending old instances, then the start, in this order.
  EXPECT_THAT(WaitForRun(), HasSubstr("exe=" + (base() / "app-1.0" / "Orvane").string()));
  EXPECT_TRUE(fs::exists(base() / "orvane-updater"));
  EXPECT_TRUE(fs::exists(core_.folders().Desktop / "Orvane.desktop"));
  auto lines = logs_.Lines();
  auto at = [&](std::string_view text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
           lines.begin();
  };
  EXPECT_LT(at("Copying self to ("), at("Attempting to kill all old instances of Orvane"));
  EXPECT_LT(at("Attempting to kill all old instances of Orvane"), at("Launching (1.0) from ("));
  EXPECT_LT(at("Launching (1.0) from ("), static_cast<std::ptrdiff_t>(lines.size()));
  EXPECT_FALSE(logs_.Contains("Fatal error"));
}

// A refused folder is shown as a message, nothing is downloaded or written, and the
// command fails without an error report (the runner reports it as a failed command).
TEST_F(InstallFlowTest, ARefusedFolderIsShownOnceAndNothingIsDownloaded) {
  Publish("1.0");
  WriteFile(tmp_ / "a-file", "x");
  const std::string reset = "\nThe install location has been reset to the default.";
  struct Case {
    std::string dir;
    std::string message;
  };
  const Case cases[] = {
      {"", "Please choose a non-empty install location." + reset},
      {"relative/Orvane", "\"relative/Orvane\" is not a valid install location." + reset},
      // A folder that cannot even be made (a file is in the way) is not writable.
      {(tmp_ / "a-file" / "Orvane").string(), "You do not have permission to install to folder \"" +
                                                  (tmp_ / "a-file" / "Orvane").string() + "\"." +
                                                  reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    ui_.calls.clear();
    core_.setBaseDir(c.dir);
    bool reported = true;
    auto r = Install(&reported);
    EXPECT_EQ(ERROR_MESSAGE(r), "cannot install to \"" + c.dir + "\"");
    EXPECT_FALSE(reported);
    EXPECT_EQ(frontend::ShownToUser(r.error()), nullptr);
    EXPECT_THAT(ui_.calls, ElementsAre("welcome", "message Error: " + c.message));
  }
  EXPECT_THAT(channel_.Paths(), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(record_));
}

// A failure after the folder check: how to bring it about, what the front-end is
// shown, and the error the user sees ("{base}" stands for the base folder).
class InstallFailureTest;
struct FailureCase {
  std::string name;
  std::function<void(InstallFailureTest&)> arrange;
  std::vector<std::string> shape;
  std::string error;    // the start of the error shown
  std::string root;     // the start of its innermost message, which the report leads with
  std::string context;  // a line of the report
};

class InstallFailureTest : public InstallFlowTest,
                           public ::testing::WithParamInterface<FailureCase> {
 protected:
  std::string Expand(std::string text) const {
    const std::string key = "{base}";
    if (auto at = text.find(key); at != std::string::npos)
      text.replace(at, key.size(), base().string());
    return text;
  }

 public:
  static void Answer404(InstallFailureTest& t) { t.channel_.Answer("/latest", 404, "{}"); }
  static void NoAppName(InstallFailureTest& t) {
    t.Publish("1.0");
    updaterconfig::Config config = Config(t.channel_.url());
    config.AppName.clear();
    t.core_ = nativeCore(config, t.core_.folders());
    t.core_.setBaseDir(t.base().string());
  }
  static void WrongArchive(InstallFailureTest& t) {
    BuildSpec other = Build("1.0");
    other.files["resources/data.bin"] = testing::RandomBytes(64 * 1024, 2);
    t.channel_.AddBuild("1.0", Build("1.0"));
    t.channel_.AddBuild("1.0-other", other);
    *t.channel_.Info("1.0").mutable_archive_file() = t.channel_.Info("1.0-other").archive_file();
    t.channel_.Publish("1.0");
    t.channel_.SetLatest("1.0");
  }
  static void UpdaterCopyBlocked(InstallFailureTest& t) {
    t.Publish("1.0");
    fs::create_directories(t.base() / "orvane-updater");
  }
  static void ManifestBlocked(InstallFailureTest& t) {
    t.Publish("1.0");
    fs::create_directories(t.base() / "orvane-updater.VisualElementsManifest.xml");
  }
  static void NotExecutable(InstallFailureTest& t) { t.Publish("1.0", 0644); }
};

// Each failure is shown as such (or follows the finished install), comes back
// marked for the user, and its report is shown exactly once; the process goes on.
TEST_P(InstallFailureTest, EndsInOneReportAndComesBack) {
  const FailureCase& c = GetParam();
  c.arrange(*this);
  const std::string error = Expand(c.error);
  bool reported = false;
  auto r = Install(&reported);
  ASSERT_FALSE(r);
  EXPECT_TRUE(reported);
  const Error* shown = frontend::ShownToUser(r.error());
  ASSERT_NE(shown, nullptr);
  EXPECT_THAT(shown->Message(), StartsWith(error));
  EXPECT_THAT(Shape(ui_.calls), ::testing::ElementsAreArray(c.shape));

  // The report is the marked error's, not the one that came back with more context.
  auto report = Report();
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[0], "Something went wrong");
  EXPECT_EQ(report[1],
            frontend::BuildErrorReportText(core_.config().AppName, build::Revision(), *shown));
  EXPECT_THAT(report[1],
              StartsWith("Something went wrong\r\n\r\n" + core_.config().AppName + "-setup, "));
  // The whole message leads, then the details from the innermost error outwards.
  EXPECT_THAT(report[1], HasSubstr("\r\n\r\n" + shown->Message() + "\r\n" + Expand(c.root)));
  EXPECT_THAT(report[1], HasSubstr(c.context));
  EXPECT_EQ(report[2], "https://" + std::string(build_settings::kSupportHost) + "/support/");
  EXPECT_THAT(logs_.Lines(), Contains(StartsWith("info Fatal error: " + Expand(c.root))));
  EXPECT_THAT(logs_.Lines(), Contains("info Showing error report"));
  EXPECT_FALSE(fs::exists(record_));  // the application never ran

  // Work the installer posted after the end finds the flow gone and shows nothing.
  const auto calls = ui_.calls;
  ui_.Drain();
  EXPECT_EQ(ui_.calls, calls);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, InstallFailureTest,
    ::testing::Values(
        FailureCase{"WarmUp",
                    InstallFailureTest::Answer404,
                    {"welcome", "failed", "report"},
                    "Error during warm-up: error while getting latest version: invalid status code",
                    "invalid status code for GET ",
                    "\r\nError during warm-up\r\n"},
        FailureCase{"VersionFolders",
                    InstallFailureTest::NoAppName,
                    {"welcome", "failed", "report"},
                    "Error during installation: MultiverseParams.AppName cannot be empty",
                    "MultiverseParams.AppName cannot be empty",
                    "\r\nError during installation\r\n"},
        FailureCase{"Install",
                    InstallFailureTest::WrongArchive,
                    {"welcome", "source 1.0", "progress", "failed", "report"},
                    "Error during warm-up: while installing: ",
                    "archive and signature disagree on resources/data.bin",
                    "\r\nwhile installing\r\n"},
        FailureCase{"UpdaterCopy",
                    InstallFailureTest::UpdaterCopyBlocked,
                    {"welcome", "source 1.0", "progress", "installed 1.0", "report"},
                    "while creating copy of self in install folder: ",
                    "rename {base}/orvane-updater.tmp-",
                    "\r\nwhile creating copy of self in install folder\r\n"},
        FailureCase{"Manifest",
                    InstallFailureTest::ManifestBlocked,
                    {"welcome", "source 1.0", "progress", "installed 1.0", "report"},
                    "open {base}/orvane-updater.VisualElementsManifest.xml: is a directory",
                    "open {base}/orvane-updater.VisualElementsManifest.xml: is a directory",
                    "VisualElementsManifest.xml: is a directory\r\n"},
        FailureCase{"Launch",
                    InstallFailureTest::NotExecutable,
                    {"welcome", "source 1.0", "progress", "installed 1.0", "report"},
                    "Encountered a problem while launching Orvane: ",
                    "start {base}/app-1.0/Orvane: permission denied",
                    "\r\nEncountered a problem while launching Orvane\r\n"}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return p.param.name; });

}  // namespace
}  // namespace orvane::native
