/*
 * Fires log entries at a SentryHook and checks the JSON bodies a CaptureServer received for them.
 * The fixture binds one hub to that server; a typical test fires, flushes the hub with a generous
 * limit, then waits for the number of requests it expects. Fatal entries differ, because Fire
 * itself waits for their delivery up to the hook's time limit. The last fixture tests hold the
 * server's answer back to tell a Fire that waits from one that does not.
 */
#include "common/sentry_hook.h"

#include "sentry/capture_server.h"
#include "support/test_support.h"

namespace orvane::common {
namespace {

using ::orvane::testing::CaptureServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Levels the hook asks a logger for. Fire does not consult them: the level mapping test hands it
// info and debug entries directly and expects both to be sent.
const std::vector<log::Level> kReported = {log::Level::kWarning, log::Level::kError,
                                           log::Level::kFatal, log::Level::kPanic};

// Stamps the entry with the current time, so a test that compares timestamps has to keep the entry
// it fired.
log::Entry MakeEntry(log::Level level, std::string message, log::Fields fields = {}) {
  return log::Entry{std::chrono::system_clock::now(), level, std::move(message), std::move(fields)};
}

// The function's name matters: tests look for "DiskFull" in the innermost frame of the reported
// stack.
Error DiskFull() { return Error::New("disk full"); }

// Keeps the log lines of the logger tests off the test's output.
class DiscardWriter final : public log::Writer {
 public:
  Result<> Write(std::string_view) override { return {}; }
};

class SentryHookTest : public ::testing::Test {
 protected:
  // A failed bind is a fatal failure here, and GoogleTest then skips the test body.
  void SetUp() override {
    sentry::ClientOptions options;
    options.dsn = server.Dsn();
    options.release = "SNAPSHOT";
    options.environment = "development";
    ASSERT_OK(hub.Bind(options));
  }

  CaptureServer server;  // outlives the hub, whose connection it serves
  sentry::Hub hub;
  // Constructed before SetUp binds the hub, so the hook has to work with a hub that gets its
  // options later.
  SentryHook hook{hub, kReported};
};

TEST_F(SentryHookTest, ErrorFieldBecomesTheExceptionAndOtherFieldsStayExtra) {
  log::Entry entry = MakeEntry(log::Level::kError, "Failed to install",
                               {{"error", DiskFull()}, {"path", "C:/Orvane"}, {"tries", 3}});
  EXPECT_OK(hook.Fire(entry));
  EXPECT_TRUE(hub.Flush(10s));

  auto requests = server.WaitFor(1);
  ASSERT_EQ(requests.size(), 1u);
  nlohmann::json b = requests[0].body;
  EXPECT_EQ(b["message"], "Failed to install");
  EXPECT_EQ(b["level"], "error");
  EXPECT_EQ(b["timestamp"], sentry::FormatTimestamp(entry.time));
  EXPECT_EQ(b["release"], "SNAPSHOT");
  EXPECT_EQ(b["environment"], "development");
  // Compares the whole object, so the test also fails if the error field is left behind in
  // "extra".
  EXPECT_EQ(b["extra"], (nlohmann::json{{"path", "C:/Orvane"}, {"tries", 3}}));

  ASSERT_EQ(b["exception"]["values"].size(), 1u);
  nlohmann::json ex = b["exception"]["values"][0];
  EXPECT_EQ(ex["value"], "disk full");
  EXPECT_EQ(ex["type"], "Error");
  // Frames run from the outermost call to the innermost: the last one is DiskFull, the one before
  // it the test body that called it.
  nlohmann::json frames = ex["stacktrace"]["frames"];
  ASSERT_GE(frames.size(), 2u);
  EXPECT_THAT(frames.back()["function"].get<std::string>(), HasSubstr("DiskFull"));
  EXPECT_THAT(frames[frames.size() - 2]["function"].get<std::string>(),
              HasSubstr("ErrorFieldBecomesTheException"));
}

TEST_F(SentryHookTest, WrappedErrorReportsTheWholeMessageAndTheRootsStack) {
  // Each Wrap puts its text in front, so the outermost context comes first in the reported value,
  // while the stack remains the one captured in DiskFull.
  Error err = Wrap(Wrap(DiskFull(), "while writing file"), "failed to upgrade");
  EXPECT_OK(hook.Fire(MakeEntry(log::Level::kWarning, "Upgrade failed", {{"error", err}})));
  EXPECT_TRUE(hub.Flush(10s));

  auto requests = server.WaitFor(1);
  ASSERT_EQ(requests.size(), 1u);
  nlohmann::json ex = requests[0].body["exception"]["values"][0];
  EXPECT_EQ(ex["value"], "failed to upgrade: while writing file: disk full");
  EXPECT_EQ(ex["type"], err.TypeName());
  ASSERT_FALSE(ex["stacktrace"]["frames"].empty());
  EXPECT_THAT(ex["stacktrace"]["frames"].back()["function"].get<std::string>(),
              HasSubstr("DiskFull"));
  // The error was the entry's sole field; with nothing left over, the key is absent rather than an
  // empty object.
  EXPECT_FALSE(requests[0].body.contains("extra"));
}

TEST_F(SentryHookTest, ErrorFieldThatIsNoErrorValueStaysExtra) {
  // The key "error" alone does not make an exception; the field's value must be an Error, and
  // plain text is passed on like other fields.
  EXPECT_OK(hook.Fire(MakeEntry(log::Level::kError, "Odd", {{"error", "just text"}})));
  EXPECT_TRUE(hub.Flush(10s));
  auto requests = server.WaitFor(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].body.contains("exception"));
  EXPECT_EQ(requests[0].body["extra"]["error"], "just text");
}

TEST_F(SentryHookTest, LoggerLevelsMapToEventLevels) {
  // Panic has no event level of its own and shares "fatal", so the six cases yield five distinct
  // names.
  const std::pair<log::Level, std::string> cases[] = {
      {log::Level::kWarning, "warning"}, {log::Level::kError, "error"},
      {log::Level::kFatal, "fatal"},     {log::Level::kPanic, "fatal"},
      {log::Level::kInfo, "info"},       {log::Level::kDebug, "debug"},
  };
  for (const auto& [level, _] : cases) {
    EXPECT_OK(hook.Fire(MakeEntry(level, std::string(log::LevelName(level)))));
  }
  EXPECT_TRUE(hub.Flush(10s));
  auto requests = server.WaitFor(std::size(cases));
  ASSERT_EQ(requests.size(), std::size(cases));
  // Matching by index relies on requests arriving in the order the entries were fired.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].second);
    EXPECT_EQ(requests[i].body["message"], log::LevelName(cases[i].first));
    EXPECT_EQ(requests[i].body["level"], cases[i].second);
  }
}

TEST_F(SentryHookTest, OnlyWarningAndAboveReachTheHookThroughTheLogger) {
  EXPECT_EQ(hook.Levels(), kReported);
  log::Logger logger;
  logger.SetOutput(std::make_shared<DiscardWriter>());
  // Lets every level used here through the logger, which leaves the hook's own level list as the
  // thing that holds back the first three entries.
  logger.SetLevel(log::Level::kTrace);
  // The logger takes a shared_ptr, so this is a second hook on the fixture's hub instead of the
  // fixture's member.
  logger.AddHook(std::make_shared<SentryHook>(hub, kReported));
  logger.Log(log::Level::kTrace, "trace entry");
  logger.Log(log::Level::kDebug, "debug entry");
  logger.Log(log::Level::kInfo, "info entry");
  logger.Log(log::Level::kWarning, "warning entry");
  logger.Log(log::Level::kError, "error entry");
  EXPECT_TRUE(hub.Flush(10s));

  auto requests = server.WaitFor(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body["message"], "warning entry");
  EXPECT_EQ(requests[1].body["message"], "error entry");
}

TEST_F(SentryHookTest, FatalEntryIsDeliveredBeforeFireReturns) {
  EXPECT_OK(hook.Fire(MakeEntry(log::Level::kFatal, "Failed to launch", {{"error", DiskFull()}})));
  // No waiting here: the hook's own flush has already seen the request through.
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body["level"], "fatal");
  EXPECT_EQ(requests[0].body["message"], "Failed to launch");
}

TEST_F(SentryHookTest, FatalEntryGivesUpWhenTheServiceHangs) {
  // With the answer held back, Fire can return only by running into this 50 ms limit, and it still
  // reports success.
  SentryHook impatient(hub, kReported, 50ms);
  server.Hold();
  EXPECT_OK(impatient.Fire(MakeEntry(log::Level::kFatal, "Failed to launch")));
  // The request did reach the server; what is outstanding is the answer.
  server.WaitFor(1);
  // Fire came back although the service has not answered yet.
  EXPECT_FALSE(hub.Flush(0ms));
  server.Release();
  EXPECT_TRUE(hub.Flush(10s));
}

TEST_F(SentryHookTest, NonFatalEntriesDoNotWaitForDelivery) {
  // Were these entries flushed, this hook would wait for the held request until
  // the server's guard gives up and fails the test.
  SentryHook patient(hub, kReported, std::chrono::hours(1));
  // Panic belongs in this list: it is reported as "fatal", yet only a kFatal entry makes Fire
  // wait.
  for (log::Level level : {log::Level::kWarning, log::Level::kError, log::Level::kPanic}) {
    SCOPED_TRACE(log::LevelName(level));
    // The server keeps requests from earlier rounds, so the target is relative: the rounds wait
    // for 1, 2 and 3 requests in turn.
    std::size_t before = server.Requests().size();
    server.Hold();
    EXPECT_OK(patient.Fire(MakeEntry(level, "Something broke")));
    server.WaitFor(before + 1);
    // Fire came back while the service still holds the report.
    EXPECT_FALSE(hub.Flush(0ms));
    server.Release();
    EXPECT_TRUE(hub.Flush(10s));
  }
}

TEST(SentryHook, NeverFailsWithoutAServiceToReportTo) {
  // Never bound, so there is no service at all; even a fatal entry must return success.
  sentry::Hub disabled;
  SentryHook off(disabled, kReported);
  EXPECT_OK(off.Fire(MakeEntry(log::Level::kFatal, "Failed", {{"error", DiskFull()}})));

  sentry::Hub unreachable;
  sentry::ClientOptions options;
  options.dsn = ::orvane::testing::UnreachableDsn();
  ASSERT_OK(unreachable.Bind(options));
  SentryHook hook(unreachable, kReported);
  EXPECT_OK(hook.Fire(MakeEntry(log::Level::kError, "Failed", {{"error", DiskFull()}})));
  EXPECT_OK(hook.Fire(MakeEntry(log::Level::kFatal, "Failed", {{"error", DiskFull()}})));
  // True although nothing could be delivered: Flush tells that no report is pending any more, not
  // that one arrived.
  EXPECT_TRUE(unreachable.Flush(10s));
}

}  // namespace
}  // namespace orvane::common
