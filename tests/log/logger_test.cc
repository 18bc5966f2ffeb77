#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "log/log.h"
#include "log/log_test_util.h"
#include "log/rotating_file.h"
#include "support/test_support.h"

namespace orvane::log {
namespace {

namespace fs = std::filesystem;
using orvane::testing::ProcessOptions;
using orvane::testing::ReadFile;
using orvane::testing::RunProcess;
using orvane::testing::TempDir;
using testing::Gunzip;
using testing::HelperPath;
using testing::Lines;
using testing::ListDir;

// Keeps every line it is given.
class CaptureWriter final : public Writer {
 public:
  Result<> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(bytes);
    return {};
  }
  // Returns a copy taken under the lock, so the caller can compare it while writes go on.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class FailingWriter final : public Writer {
 public:
  Result<> Write(std::string_view) override { return Fail(orvane::Errorf("disk on fire")); }
};

// "<level> <message>", counting how often it ran.
class CountingFormatter final : public Formatter {
 public:
  // Keeps a reference, so the counter must outlive every use of the formatter.
  explicit CountingFormatter(std::atomic<int>& count) : count_(count) {}
  Result<std::string> Format(const Entry& e) override {
    // Counted before the failure check, so a failed attempt is included.
    ++count_;
    if (e.fields.contains("unformattable")) return Fail(orvane::Errorf("cannot format this"));
    return fmt::format("{} {}\n", LevelName(e.level), e.message);
  }

 private:
  std::atomic<int>& count_;
};

// What this process writes to standard error while it lives.
class StderrCapture {
 public:
  // Flushes first, so text buffered earlier still goes to the real standard error, then keeps a
  // duplicate of the descriptor to restore later.
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  // Restores standard error even when a test returns early.
  ~StderrCapture() { Stop(); }
  // Can be called again: after the first call file_ is null and the stored text is returned, which
  // also makes the destructor's call harmless.
  std::string Stop() {
    if (file_ == nullptr) return text_;
    // Must come before the descriptor is switched back, or buffered text would miss the capture.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // The duplicated descriptor shares its file offset with file_, so the offset stands after the
    // captured text until it is rewound.
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
    std::fclose(file_);
    file_ = nullptr;
    return text_;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
  std::string text_;
};

TEST(LevelTest, NamesAndParsing) {
  const std::pair<Level, const char*> names[] = {
      {Level::kPanic, "panic"},     {Level::kFatal, "fatal"}, {Level::kError, "error"},
      {Level::kWarning, "warning"}, {Level::kInfo, "info"},   {Level::kDebug, "debug"},
      {Level::kTrace, "trace"}};
  for (auto [level, name] : names) {
    EXPECT_EQ(LevelName(level), name);
    EXPECT_EQ(ParseLevel(name), level);
  }
  // The levels run from 0 to 6, so 7 is the first value without a name.
  EXPECT_EQ(LevelName(static_cast<Level>(7)), "unknown");
  // Parsing ignores case and takes "warn" as a second spelling of "warning".
  EXPECT_EQ(ParseLevel("WARN"), Level::kWarning);
  EXPECT_EQ(ParseLevel("Debug"), Level::kDebug);
  EXPECT_EQ(ParseLevel("verbose"), std::nullopt);
}

TEST(LoggerTest, WritesOnlyEntriesAtOrAboveTheLevel) {
  Logger logger;
  EXPECT_EQ(logger.GetLevel(), Level::kInfo);
  // A smaller number is more severe. With limit 2, levels 0, 1 and 2 are written and 3 to 6 are
  // dropped. Logf at the fatal and panic levels merely logs here; the loop carries on after it.
  for (std::uint32_t limit = 0; limit <= 6; ++limit) {
    std::atomic<int> formatted = 0;
    auto out = std::make_shared<CaptureWriter>();
    // Replaced in each round before anything is logged, because the previous formatter refers to a
    // counter that no longer exists.
    logger.SetFormatter(std::make_unique<CountingFormatter>(formatted));
    logger.SetOutput(out);
    logger.SetLevel(static_cast<Level>(limit));
    std::vector<std::string> want;
    for (std::uint32_t level = 0; level <= 6; ++level) {
      auto l = static_cast<Level>(level);
      logger.WithField("n", level).Logf(l, "entry {}", level);
      if (level <= limit) want.push_back(fmt::format("{} entry {}\n", LevelName(l), level));
    }
    EXPECT_EQ(out->lines(), want) << "level " << limit;
    // Filtered entries are never formatted.
    EXPECT_EQ(formatted.load(), static_cast<int>(want.size()));
  }
}

// Records each entry it sees and how many entries had been formatted by then.
class RecordingHook final : public Hook {
 public:
  RecordingHook(std::atomic<int>& formatted, bool fail) : formatted_(formatted), fail_(fail) {}
  std::vector<Level> Levels() const override { return {Level::kWarning, Level::kError}; }
  Result<> Fire(const Entry& e) override {
    // Reading the counter here shows whether the current entry was formatted before or after the
    // hook ran.
    seen.push_back({e.message, e.level, e.fields.contains("k"), formatted_.load()});
    if (fail_) return Fail(orvane::Errorf("hook broke"));
    return {};
  }
  struct Seen {
    std::string message;
    Level level;
    bool had_field;
    int formatted_before;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;

 private:
  std::atomic<int>& formatted_;
  bool fail_;
};

TEST(LoggerTest, HooksSeeTheirLevelsBeforeFormatting) {
  Logger logger;
  std::atomic<int> formatted = 0;
  auto out = std::make_shared<CaptureWriter>();
  logger.SetFormatter(std::make_unique<CountingFormatter>(formatted));
  logger.SetOutput(out);
  // The debug and trace entries must pass the logger, so that their absence from the hooks is due
  // to Levels.
  logger.SetLevel(Level::kTrace);
  auto hook = std::make_shared<RecordingHook>(formatted, false);
  auto failing = std::make_shared<RecordingHook>(formatted, true);
  logger.AddHook(hook);
  logger.AddHook(failing);

  StderrCapture err;
  logger.WithField("k", 1).Infof("one");
  logger.WithField("k", 2).Warnf("two {}", 2);
  logger.Log(Level::kDebug, "three");
  logger.WithField("k", 3).Errorf("four");
  logger.Log(Level::kTrace, "five");
  std::string err_text = err.Stop();

  // "two 2" sees a count of 1, for "one" alone. "four" sees 3, for "one", "two 2" and "three"; its
  // own formatting has not happened yet.
  const std::vector<RecordingHook::Seen> want = {{"two 2", Level::kWarning, true, 1},
                                                 {"four", Level::kError, true, 3}};
  EXPECT_EQ(hook->seen, want);
  EXPECT_EQ(failing->seen, want);
  // A failing hook is reported and the entry is still written.
  EXPECT_EQ(err_text, "Failed to fire hook: hook broke\nFailed to fire hook: hook broke\n");
  EXPECT_EQ(out->lines(),
            (std::vector<std::string>{"info one\n", "warning two 2\n", "debug three\n",
                                      "error four\n", "trace five\n"}));

  // Drops the hooks: the error entry below is of a level the hook asks for, yet it must not be
  // seen.
  logger.Reset();
  hook->seen.clear();
  logger.SetOutput(out);
  logger.Errorf("after reset");
  EXPECT_TRUE(hook->seen.empty());
}

TEST(LoggerTest, FailuresAreReportedOnStandardErrorAndLoggingGoesOn) {
  Logger logger;
  std::atomic<int> formatted = 0;
  auto out = std::make_shared<CaptureWriter>();
  logger.SetFormatter(std::make_unique<CountingFormatter>(formatted));

  StderrCapture err;
  // The first destination fails: the second never sees the line.
  logger.SetOutput(std::make_shared<TeeWriter>(
      std::vector<std::shared_ptr<Writer>>{std::make_shared<FailingWriter>(), out}));
  // TeeWriter stops at the first writer that fails, so this line is missing from the second one as
  // well.
  logger.Infof("lost");
  // Fails in the formatter, so no writer is called and a single message results.
  logger.WithField("unformattable", true).Infof("also lost");
  logger.SetOutput(out);
  logger.Infof("kept");
  EXPECT_EQ(err.Stop(),
            "Failed to write to log, disk on fire\nFailed to obtain reader, cannot format this\n");
  EXPECT_EQ(out->lines(), std::vector<std::string>{"info kept\n"});
}

TEST(LoggerTest, ConcurrentEntriesStayWholeAcrossRotations) {
  TempDir dir;
  constexpr int kThreads = 6;
  constexpr int kPerThread = 400;
  const fs::path path = dir / "logs" / "updater.txt";
  {
    Logger logger;
    // The 2400 lines come to about 153,000 bytes, so files of at most 8192 bytes must number at
    // least 19, well above the 10 checked below.
    auto file =
        std::make_shared<RotatingFile>(RotatingFileSettings{.path = path, .max_size = 8192});
    logger.SetOutput(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kPerThread; ++i) {
          logger.WithField("t", t).Infof("thread {} entry {} {}", t, i, std::string(40, 'x'));
        }
      });
    }
    for (auto& th : threads) th.join();
    // Waits for the background work while the file still exists; leaving the scope then releases
    // both owners of it.
    file->WaitIdle();
  }  // the file's background work is done once it is gone

  std::string all;
  int files = 0;
  for (const auto& name : ListDir(path.parent_path())) {
    fs::path p = path.parent_path() / name;
    std::string content = name.ends_with(".gz") ? Gunzip(p) : ReadFile(p);
    // Measured after decompression, so the limit applies to the logged text and not to the size of
    // a backup on disk.
    EXPECT_LE(content.size(), 8192u) << name;
    EXPECT_TRUE(content.empty() || content.back() == '\n') << name;
    all += content;
    ++files;
  }
  EXPECT_GT(files, 10);  // rotated many times, every backup compressed
  std::set<std::string> unique;
  // Must match the entire line, so two interleaved entries fail it. The "t" field has no place in
  // it either: the default format prints level and message only.
  const std::regex line_re(R"(info thread (\d) entry (\d+) x{40})");
  for (const auto& line : Lines(all)) {
    EXPECT_TRUE(std::regex_match(line, line_re)) << line;
    unique.insert(line);
  }
  // Nothing was lost if all 2400 lines are present, and the equal totals in the next check rule
  // out duplicates.
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(Lines(all).size(), unique.size());
}

TEST(LoggerTest, FileWriteFailureKeepsTheLineFromStandardError) {
  TempDir dir;
  // Permission bits do not stop root, so the child runs as another user whenever one is available.
  auto uid = orvane::testing::UnprivilegedUid();
  if (uid) orvane::testing::GiveTo(dir.path(), *uid);
  // Read-only, so the unprivileged child cannot create the log file.
  fs::create_directories(dir / "data" / "logs");
  fs::permissions(dir / "data" / "logs",
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const fs::path file = dir / "data" / "logs" / "updater.txt";

  ProcessOptions opts;
  opts.uid = uid;
  auto r = RunProcess({HelperPath().string(), "log", file.string(), "first", "second"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string report =
      "Failed to write to log, open " + file.string() + ": permission denied\n";
  // One report per message, and neither message itself: the file comes first in the tee, so its
  // failure keeps the line from standard error.
  EXPECT_EQ(r.err, report + report);
  EXPECT_FALSE(fs::exists(file));

  // Where the file can be written, both destinations get every line, the file first.
  const fs::path ok_file = dir / "mine" / "logs" / "updater.txt";
  // Runs without the options, as the test's own user, and the log's missing directories are
  // created on the way.
  r = RunProcess({HelperPath().string(), "log", ok_file.string(), "first", "second"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "info first\ninfo second\n");
  EXPECT_EQ(ReadFile(ok_file), "info first\ninfo second\n");
}

// Fatalf ends the process, hence the child. Exit code 1 also proves that it did not return, since
// the helper would then fall through to its usage text and exit with 2.
TEST(LoggerTest, FatalLogsCallsHooksAndExitsWithOne) {
  auto r = RunProcess({HelperPath().string(), "fatal", "Cannot go on"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "hook saw Cannot go on\n");
  EXPECT_EQ(r.err, "fatal Cannot go on\n");
}

}  // namespace
}  // namespace orvane::log
