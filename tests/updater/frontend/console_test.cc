#include "updater/frontend/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "support/log_capture.h"
#include "support/test_support.h"

namespace orvane::frontend {
namespace {

using ::orvane::testing::LogCapture;
using ::orvane::testing::ReadFile;
using ::orvane::testing::TempDir;
using ::testing::ElementsAre;

// What `body` writes to standard error.
template <class F>
std::string Stderr(F&& body) {
  TempDir tmp;
  const auto path = tmp / "stderr";
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(file, 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return ReadFile(path);
}

setup::InstallSource Source(const std::string& version) {
  setup::InstallSource s;
  s.BuildInfo.set_version(version);
  return s;
}

std::string Bar(int filled, std::string_view label) {
  return "[" + std::string(filled, '#') + std::string(30 - filled, ' ') + "] " + std::string(label);
}

// Without a terminal: one line per whole percent, and a label that had no progress
// of its own shown when the next one comes.
TEST(ConsoleFrontEndTest, PlainOutputHasOneLinePerPercentAndEachBareLabel) {
  ConsoleFrontEnd ui("Orvane", /*terminal=*/false);
  std::string out = Stderr([&] {
    ui.ShowSource(Source("1.0"));
    ui.ShowProgressLabel("Warming up...");
    ui.ShowProgressLabel("50% done");
    ui.ShowProgress(0.5);
    ui.ShowProgressLabel("50% done again");
    ui.ShowProgress(0.505);  // the same whole percent: nothing new
    ui.ShowProgressLabel("All done!");
    ui.ShowProgress(1.0);
    ui.ShowInstalled(Source("1.0"));
  });
  EXPECT_EQ(out, "Orvane Setup - 1.0\n" + Bar(0, "Warming up...") + "\n" + Bar(15, "50% done") +
                     "\n" + Bar(30, "All done!") + "\nInstalled Orvane 1.0\n");
}

TEST(ConsoleFrontEndTest, PlainOutputShowsAPendingLabelBeforeTheEndOrAMessage) {
  struct Case {
    std::string name;
    std::function<void(ConsoleFrontEnd&)> end;
    std::string tail;
  };
  const Case cases[] = {
      {"failed", [](ConsoleFrontEnd& ui) { ui.ShowFailed(Errorf("x")); }, ""},
      {"installed", [](ConsoleFrontEnd& ui) { ui.ShowInstalled(Source("2.0")); },
       "Installed Orvane 2.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleFrontEnd ui("Orvane", false);
    std::string out = Stderr([&] {
      ui.ShowProgressLabel("Warming up...");
      c.end(ui);
    });
    EXPECT_EQ(out, Bar(0, "Warming up...") + "\n" + c.tail);
  }
  ConsoleFrontEnd ui("Orvane", false);
  EXPECT_EQ(Stderr([&] { ui.ShowMessage("Error", "Please choose\nanother folder."); }),
            "Error: Please choose\nanother folder.\n");
}

// On a terminal the bar is redrawn in place; whatever comes next starts a new line.
TEST(ConsoleFrontEndTest, TerminalRedrawsOneLineAndEndsItBeforeOtherOutput) {
  ConsoleFrontEnd ui("Orvane", /*terminal=*/true);
  std::string out = Stderr([&] {
    ui.ShowProgressLabel("Warming up...");
    ui.ShowSource(Source("1.0"));
    ui.ShowProgressLabel("1% done");
    ui.ShowProgress(0.1);
    ui.ShowMessage("Note", "text");
    ui.ShowProgress(1.0);
    ui.ShowFailed(Errorf("x"));
    ui.ShowFailed(Errorf("x"));  // no line open: nothing
  });
  EXPECT_EQ(out, "\r" + Bar(0, "Warming up...") + "\x1b[K\nOrvane Setup - 1.0\n\r" +
                     Bar(0, "1% done") + "\x1b[K\r" + Bar(3, "1% done") + "\x1b[K\nNote: text\n\r" +
                     Bar(30, "1% done") + "\x1b[K\n");
}

TEST(ConsoleFrontEndTest, TheErrorReportIsItsTextAndTheSupportAddress) {
  ConsoleFrontEnd ui("Orvane", false);
  Result<> shown;
  std::string out = Stderr([&] {
    shown = ui.ShowErrorReport(
        {.title = "Something went wrong", .text = "a\r\nb", .support_url = "https://x/support/"});
  });
  EXPECT_OK(shown);
  EXPECT_EQ(out, "a\r\nb\r\n\r\nOpen support: https://x/support/\r\n");
}

TEST(ConsoleFrontEndTest, TheWelcomeSaysTheConsoleStandsInForTheWindow) {
  LogCapture logs;
  ConsoleFrontEnd ui("Orvane", false);
  EXPECT_EQ(Stderr([&] { ui.ShowWelcome(); }), "");
  EXPECT_THAT(logs.Lines(),
              ElementsAre("info No window can be shown, installing from the console"));
}

// Work posted from other threads runs in order on the thread that runs the loop,
// which stops as soon as `done` says so and leaves later work for the next run.
TEST(ConsoleFrontEndTest, TheLoopRunsPostedWorkInOrderUntilDone) {
  ConsoleFrontEnd ui("Orvane", false);
  std::vector<int> ran;
  const auto loop = std::this_thread::get_id();
  bool elsewhere = false;
  std::thread poster([&] {
    for (int i = 0; i < 5; ++i) {
      ui.Post([&, i] {
        ran.push_back(i);
        elsewhere = elsewhere || std::this_thread::get_id() != loop;
      });
    }
  });
  ui.Run([&] { return ran.size() == 3; });
  poster.join();
  EXPECT_THAT(ran, ElementsAre(0, 1, 2));
  EXPECT_FALSE(elsewhere);

  // Done before anything runs: nothing runs, and the loop does not wait.
  ui.Run([] { return true; });
  EXPECT_THAT(ran, ElementsAre(0, 1, 2));
  ui.Run([&] { return ran.size() == 5; });
  EXPECT_THAT(ran, ElementsAre(0, 1, 2, 3, 4));
}

}  // namespace
}  // namespace orvane::frontend
