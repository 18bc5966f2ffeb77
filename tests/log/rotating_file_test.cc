#include "log/rotating_file.h"

#include <fmt/chrono.h>
#include <fmt/ranges.h>

#include <regex>

#include "log/log_test_util.h"
#include "platform/fault.h"
#include "support/test_support.h"

namespace orvane::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using orvane::testing::ProcessOptions;
using orvane::testing::ReadFile;
using orvane::testing::RunProcess;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;
using testing::Gunzip;
using testing::HelperPath;
using testing::ListDir;

// The backup name for a rotation at `t`, as the tests expect it.
std::string BackupName(system_clock::time_point t, std::string_view suffix = ".txt") {
  auto ms = floor<milliseconds>(t);
  return fmt::format("updater-{:%Y-%m-%dT%H-%M-%S}.{:03d}{}", floor<seconds>(ms),
                     (ms - floor<seconds>(ms)).count(), suffix);
}

const std::regex kBackupRe(R"(updater-(\d{4})-(\d\d)-(\d\d)T(\d\d)-(\d\d)-(\d\d)\.(\d{3})\.txt)");

system_clock::time_point TimeOfBackup(const std::string& name) {
  std::smatch m;
  if (!std::regex_match(name, m, kBackupRe)) {
    ADD_FAILURE() << name << " is not a backup name";
    return {};
  }
  auto n = [&](int i) { return std::stoi(m[i].str()); };
  return sys_days(year(n(1)) / n(2) / n(3)) + hours(n(4)) + minutes(n(5)) + seconds(n(6)) +
         milliseconds(n(7));
}

TEST(RotatingFileTest, CreatesFolderAndFileOnFirstWrite) {
  TempDir dir;
  const fs::path path = dir / "a" / "b" / "updater.txt";
  RotatingFile file({.path = path});
  EXPECT_FALSE(fs::exists(dir / "a"));
  ASSERT_OK(file.Write("one\n"));
  ASSERT_OK(file.Write("two\n"));
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST(RotatingFileTest, RotatesWhenAWriteWouldPassTheLimit) {
  TempDir dir;
  const fs::path path = dir / "updater.txt";
  RotatingFile file({.path = path, .max_size = 100, .compress = false});
  const std::string forty(39, 'a');
  ASSERT_OK(file.Write(forty + "\n"));
  ASSERT_OK(file.Write(forty + "\n"));
  ASSERT_OK(file.Write(std::string(19, 'b') + "\n"));  // exactly at the limit: stays
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"updater.txt"});

  auto before = floor<milliseconds>(system_clock::now());
  ASSERT_OK(file.Write("c\n"));
  auto after = system_clock::now();
  file.WaitIdle();

  auto names = ListDir(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "updater.txt");
  auto when = TimeOfBackup(names[0]);
  EXPECT_GE(when, before);
  EXPECT_LE(when, after);
  EXPECT_EQ(ReadFile(dir / names[0]), forty + "\n" + forty + "\n" + std::string(19, 'b') + "\n");
  EXPECT_EQ(ReadFile(path), "c\n");
}

TEST(RotatingFileTest, ExistingFileIsAppendedOrRotatedOnOpen) {
  TempDir dir;
  const fs::path path = dir / "updater.txt";
  WriteFile(path, "old\n");
  {
    RotatingFile file({.path = path, .max_size = 10, .compress = false});
    ASSERT_OK(file.Write("new\n"));
    EXPECT_EQ(ReadFile(path), "old\nnew\n");
  }
  RotatingFile file({.path = path, .max_size = 10, .compress = false});
  ASSERT_OK(file.Write("more\n"));  // 8 + 5 > 10
  file.WaitIdle();
  auto names = ListDir(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(ReadFile(dir / names[0]), "old\nnew\n");
  EXPECT_EQ(ReadFile(path), "more\n");
}

TEST(RotatingFileTest, OversizedWriteGoesWholeIntoAFileOfItsOwn) {
  TempDir dir;
  const fs::path path = dir / "updater.txt";
  RotatingFile file({.path = path, .max_size = 10, .compress = false});
  const std::string big(25, 'z');
  ASSERT_OK(file.Write(big));  // an empty file takes it as it is
  ASSERT_OK(file.Write("x"));
  ASSERT_OK(file.Write("y"));
  ASSERT_OK(file.Write(big));
  file.WaitIdle();
  std::vector<std::string> contents;
  for (const auto& name : ListDir(dir.path())) contents.push_back(ReadFile(dir / name));
  // Backups sort by time; the live file comes last.
  EXPECT_EQ(contents, (std::vector<std::string>{big, "xy", big}));
}

TEST(RotatingFileTest, BackupsAreCompressedToTheSameBytes) {
  TempDir dir;
  const fs::path path = dir / "updater.txt";
  std::string first, second;
  for (int i = 0; i < 3000; ++i)
    first += fmt::format("line {} of the first file\n", i * 7919 % 3001);
  for (int i = 0; i < 100; ++i) second += static_cast<char>(i * 37);  // binary bytes too
  RotatingFile file({.path = path, .max_size = first.size()});
  ASSERT_OK(file.Write(first));
  ASSERT_OK(file.Write(second));
  ASSERT_OK(file.Rotate());
  ASSERT_OK(file.Write("third"));
  file.WaitIdle();

  auto names = ListDir(dir.path());
  ASSERT_EQ(names.size(), 3u) << fmt::format("{}", fmt::join(names, " "));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(names[i].ends_with(".txt.gz")) << names[i];
    TimeOfBackup(names[i].substr(0, names[i].size() - 3));
  }
  EXPECT_EQ(Gunzip(dir / names[0]), first);
  EXPECT_EQ(Gunzip(dir / names[1]), second);
  EXPECT_EQ(ReadFile(path), "third");
}

TEST(RotatingFileTest, RotationsInOneMillisecondKeepEveryBackup) {
  TempDir dir;
  RotatingFile file({.path = dir / "updater.txt", .max_size = 1000});
  for (int i = 0; i < 6; ++i) {
    ASSERT_OK(file.Write(fmt::format("content {}", i)));
    ASSERT_OK(file.Rotate());
  }
  file.WaitIdle();
  auto names = ListDir(dir.path());
  ASSERT_EQ(names.size(), 7u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Gunzip(dir / names[i]), fmt::format("content {}", i));
  EXPECT_EQ(names[6], "updater.txt");
}

TEST(RotatingFileTest, PrunesOldBackupsAndCompressesLeftovers) {
  TempDir dir;
  const auto now = system_clock::now();
  const std::string old_plain = BackupName(now - hours(49));
  const std::string old_gz = BackupName(now - hours(100), ".txt.gz");
  const std::string recent_gz = BackupName(now - hours(47), ".txt.gz");
  const std::string leftover = BackupName(now - hours(1));
  // A compression cut off by the end of its process, and one of a live process.
  const std::string dead_tmp = BackupName(now - hours(2), ".txt.gz.999999999.tmp");
  const std::string live_tmp = BackupName(now - hours(2), ".txt.gz.1.tmp");
  for (const auto& name : {old_plain, old_gz, recent_gz, dead_tmp, live_tmp}) {
    WriteFile(dir / name, "x");
  }
  WriteFile(dir / leftover, "left over\n");
  for (const char* other :
       {"other.txt", "updater-garbage.txt", "updater-2001-02-30T00-00-00.000.txt"}) {
    WriteFile(dir / other, "keep");
  }

  RotatingFile file({.path = dir / "updater.txt", .max_age = hours(48)});
  ASSERT_OK(file.Write("start\n"));
  file.WaitIdle();

  std::vector<std::string> want = {leftover + ".gz",
                                   live_tmp,
                                   "other.txt",
                                   recent_gz,
                                   "updater-2001-02-30T00-00-00.000.txt",
                                   "updater-garbage.txt",
                                   "updater.txt"};
  std::ranges::sort(want);
  EXPECT_EQ(ListDir(dir.path()), want);
  EXPECT_EQ(Gunzip(dir / (leftover + ".gz")), "left over\n");
}

TEST(RotatingFileTest, BackgroundFailuresAreReported) {
  TempDir dir;
  const std::string leftover = BackupName(system_clock::now());
  // A folder in the way of the compressed file: the rename cannot replace it.
  fs::create_directories(dir / (leftover + ".gz") / "inside");
  WriteFile(dir / leftover, "data");
  std::vector<std::string> reports;
  RotatingFile file({.path = dir / "updater.txt", .on_background_error = [&](const Error& e) {
                       reports.push_back(e.Message());
                     }});
  ASSERT_OK(file.Write("start\n"));
  file.WaitIdle();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], ::testing::StartsWith("failed to compress log backup: rename "));
  // Nothing lost, nothing half-done left behind.
  EXPECT_EQ(ReadFile(dir / leftover), "data");
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{leftover, leftover + ".gz", "updater.txt"}));
}

// Faults of the disk reach the writer as the system would report them; the file
// stays usable and its size is known however much of a failed write went in.
TEST(RotatingFileTest, FailedWritesAreReportedAndTheNextWriteTriesAgain) {
  TempDir dir;
  const fs::path path = dir / "updater.txt";
  RotatingFile file({.path = path, .max_size = 100, .compress = false});
  ASSERT_OK(file.Write("first\n"));
  {
    platform::ScopedFaultHook hook([&](const platform::FaultPoint& p) -> std::optional<platform::Fault> {
      if (p.op == platform::FileOp::kWrite && p.path == path) return platform::Fault::kNoSpace;
      return std::nullopt;
    });
    auto r = file.Write("lost\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "write " + path.string() + ": no space left on device");
    EXPECT_TRUE(r.error().Is(ErrorKind::kNoSpace));
  }
  ASSERT_OK(file.Write("second\n"));
  EXPECT_EQ(ReadFile(path), "first\nsecond\n");

  // 13 bytes, then half of 60: 43. Another 60 pass the limit of 100 only if the half
  // that went in is counted.
  {
    platform::ScopedFaultHook hook([&](const platform::FaultPoint& p) -> std::optional<platform::Fault> {
      if (p.op == platform::FileOp::kWrite && p.path == path) return platform::Fault::kShortWrite;
      return std::nullopt;
    });
    EXPECT_TRUE(file.Write(std::string(60, 'h')).error().Is(ErrorKind::kNoSpace));
  }
  EXPECT_EQ(ReadFile(path), "first\nsecond\n" + std::string(30, 'h'));
  ASSERT_OK(file.Write(std::string(60, 'n')));
  file.WaitIdle();
  auto names = ListDir(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(ReadFile(dir / names[0]), "first\nsecond\n" + std::string(30, 'h'));
  EXPECT_EQ(ReadFile(path), std::string(60, 'n'));
}

TEST(RotatingFileTest, CompressionThatFailsLeavesTheBackupAndNoTemporaryFile) {
  TempDir dir;
  const std::string leftover = BackupName(system_clock::now() - hours(1));
  WriteFile(dir / leftover, "keep me\n");
  const struct {
    platform::FileOp op;
    platform::Fault fault;
    std::string want;  // the report, after "failed to compress log backup: "
  } cases[] = {
      {platform::FileOp::kWrite, platform::Fault::kShortWrite, "write "},
      {platform::FileOp::kSync, platform::Fault::kIo, "sync "},
      {platform::FileOp::kRename, platform::Fault::kPermission, "rename "},
      {platform::FileOp::kCreate, platform::Fault::kNoSpace, "open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<std::string> reports;
    platform::ScopedFaultHook hook([&](const platform::FaultPoint& p) -> std::optional<platform::Fault> {
      if (p.op == c.op && p.path.filename().string().starts_with(leftover + ".gz")) return c.fault;
      return std::nullopt;
    });
    RotatingFile file({.path = dir / "updater.txt", .on_background_error = [&](const Error& e) {
                         reports.push_back(e.Message());
                       }});
    ASSERT_OK(file.Write("start\n"));
    file.WaitIdle();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0], ::testing::StartsWith("failed to compress log backup: " + c.want +
                                                  (dir / leftover).string() + ".gz"));
    EXPECT_EQ(ReadFile(dir / leftover), "keep me\n");
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{leftover, "updater.txt"}));
  }
  // Without faults the same backup is compressed at the next start.
  RotatingFile file({.path = dir / "updater.txt"});
  ASSERT_OK(file.Write("again\n"));
  file.WaitIdle();
  EXPECT_EQ(Gunzip(dir / (leftover + ".gz")), "keep me\n");
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{leftover + ".gz", "updater.txt"}));
}

TEST(RotatingFileTest, UnwritableFolderIsAnErrorForAnUnprivilegedUser) {
  TempDir dir;
  auto uid = orvane::testing::UnprivilegedUid();
  // The child may read these folders but not write them.
  fs::create_directories(dir / "data" / "logs");
  fs::create_directories(dir / "other");
  for (const char* d : {"data/logs", "other"}) {
    fs::permissions(dir / d, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec);
  }
  struct Case {
    fs::path file;
    std::string want;
  } cases[] = {
      {dir / "data" / "logs" / "updater.txt",
       "open " + (dir / "data" / "logs" / "updater.txt").string() + ": permission denied"},
      {dir / "other" / "logs" / "updater.txt",
       "mkdir " + (dir / "other" / "logs").string() + ": permission denied"},
  };
  for (const auto& c : cases) {
    ProcessOptions opts;
    opts.uid = uid;
    auto r = RunProcess({HelperPath().string(), "write", c.file.string(), "line\n"}, opts);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, c.want);
    EXPECT_FALSE(fs::exists(c.file));
  }
}

}  // namespace
}  // namespace orvane::log
