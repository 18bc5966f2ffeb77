/*
 * Checks how an error is marked for the user, found again and reported. ForUser puts the mark on
 * an error, ShownToUser looks for it beneath later wraps, and BuildErrorReportText turns an error
 * into the dialog's text. ReportToUser joins these steps: for a marked error it logs, hands the
 * report to the front-end and returns true, while an unmarked one gives false. A recording
 * front-end and a log capture stand at the two ends, so both outputs can be compared.
 */
#include "updater/frontend/user_error.h"

#include "build/build_info.h"
#include "build_settings.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "updater/frontend/recording_frontend.h"

namespace orvane::frontend {
namespace {

using ::orvane::testing::LogCapture;
using ::orvane::testing::RecordingFrontEnd;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(UserErrorTest, TheMarkKeepsTheMessageAndTravelsUpThroughWraps) {
  const Error inner = Wrap(Errorf(ErrorKind::kNotFound, "open app: no such file"), "launching");
  const Error marked = ForUser(inner);
  EXPECT_EQ(marked.Message(), "launching: open app: no such file");

  // The same context twice must appear twice: wraps are not merged, and neither hides the mark
  // beneath them.
  const Error up = Wrap(Wrap(marked, "failed to launch"), "failed to launch");
  EXPECT_EQ(up.Message(), "failed to launch: failed to launch: launching: open app: no such file");
  const Error* shown = ShownToUser(up);
  ASSERT_NE(shown, nullptr);
  // What is shown is the error as it was marked, its chain and kinds intact.
  EXPECT_EQ(shown->Message(), "launching: open app: no such file");
  EXPECT_TRUE(shown->Is(ErrorKind::kNotFound));
  EXPECT_EQ(shown->Root().Message(), "open app: no such file");
}

TEST(UserErrorTest, UnmarkedErrorsAreNotForTheUserAndTheFirstMarkWins) {
  EXPECT_EQ(ShownToUser(Errorf("no current version installed")), nullptr);
  EXPECT_EQ(ShownToUser(Wrap(Errorf("x"), "y")), nullptr);

  // Two marks in one chain: the outer covers "Error during installation: copy failed", the inner
  // only "copy failed". The inner, earlier one is returned, so marking again further up does not
  // change what the user sees.
  const Error first = ForUser(Errorf("copy failed"));
  const Error again = ForUser(Wrap(first, "Error during installation"));
  const Error* shown = ShownToUser(again);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->Message(), "copy failed");
}

TEST(UserErrorTest, TheReportTextLeadsWithTheWholeMessageThenItsDetailsInWindowsLineBreaks) {
  const Error err = Wrap(Wrap(Errorf("disk full"), "while installing"), "Error during warm-up");
  const std::string text = BuildErrorReportText("Orvane", "abc123", err);
  // The message chain as the user reads it comes first, then where each part arose.
  EXPECT_THAT(text, StartsWith("Something went wrong\r\n\r\nOrvane-setup, abc123\r\n\r\n"
                               "Error during warm-up: while installing: disk full\r\n"
                               "disk full\r\n    at "));
  // Offset of a context standing on a line of its own with its "wrapped at" line below, or npos.
  // The summary line holds the same words but cannot match.
  const auto wrapped = [&](std::string_view context) {
    return text.find(fmt::format("\r\n{}\r\n    wrapped at ", context));
  };
  // Both must be found before the comparison: npos is the largest offset, so a missing outer
  // context would pass as coming later.
  ASSERT_NE(wrapped("while installing"), std::string::npos);
  ASSERT_NE(wrapped("Error during warm-up"), std::string::npos);
  EXPECT_LT(wrapped("while installing"), wrapped("Error during warm-up"));
  // The details are the detailed form, every line break as "\r\n".
  std::string expected = fmt::format("Error during warm-up: while installing: disk full\n{:+}", err);
  std::string crlf;
  for (char c : expected) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_THAT(text, ::testing::EndsWith(crlf));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      EXPECT_EQ(text[i - 1], '\r') << "bare line feed at " << i;
    }
  }
  // An error without wraps: its message, then where it arose.
  EXPECT_THAT(BuildErrorReportText("Orvane", "abc123", Errorf("boom")),
              StartsWith("Something went wrong\r\n\r\nOrvane-setup, abc123\r\n\r\nboom\r\nboom\r\n    at "));
}

TEST(UserErrorTest, AMarkedErrorIsLoggedAndItsReportShownOnce) {
  LogCapture logs;
  RecordingFrontEnd ui;
  // The mark sits between two contexts: "launching Orvane" is inside it and gets reported, "failed
  // to launch" is outside and must reach neither the report nor the log.
  const Error inner = Wrapf(Errorf("permission denied"), "launching {}", "Orvane");
  ASSERT_TRUE(ReportToUser(ui, "Orvane", Wrap(ForUser(inner), "failed to launch")));

  const std::string text = BuildErrorReportText("Orvane", build::Revision(), inner);
  EXPECT_THAT(ui.calls, ElementsAre("report Something went wrong|" + text + "|https://" +
                                    std::string(build_settings::kSupportHost) + "/support/"));
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("info Fatal error: permission denied\n    at "));
  EXPECT_THAT(lines[0], HasSubstr("\nlaunching Orvane\n    wrapped at "));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("failed to launch")));
  EXPECT_EQ(lines[1], "info Showing error report");
}

TEST(UserErrorTest, AReportThatCannotBeShownIsLogged) {
  LogCapture logs;
  RecordingFrontEnd ui;
  // The front-end still records the call before failing, hence one call below. The error counts as
  // reported all the same, and the failure becomes a third log line after the usual two.
  ui.report_failure = Errorf("write /dev/stderr: broken pipe");
  ASSERT_TRUE(ReportToUser(ui, "Orvane", ForUser(Errorf("boom"))));
  EXPECT_EQ(ui.calls.size(), 1u);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[2], StartsWith("info Error in dialog: write /dev/stderr: broken pipe\n"));
}

TEST(UserErrorTest, OtherErrorsAreLeftToTheCaller) {
  LogCapture logs;
  RecordingFrontEnd ui;
  // False comes with no log line and no front-end call, so telling anyone about this error is up
  // to the caller.
  EXPECT_FALSE(ReportToUser(ui, "Orvane", Wrap(Errorf("no current version installed"), "x")));
  EXPECT_THAT(ui.calls, IsEmpty());
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

}  // namespace
}  // namespace orvane::frontend
