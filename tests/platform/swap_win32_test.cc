#include <windows.h>

#include <algorithm>

#include "platform/fault.h"
#include "platform/processes.h"
#include "platform/trash.h"
#include "platform/win32_test_util.h"

namespace orvane::platform {
namespace {
namespace fs = std::filesystem;
using testing::ProbePath;
using testing::TempFolder;
using testing::U8Text;
using testing::WaitForExit;
using testing::WaitForFile;

// The probe's bytes; `mark` appended after the image makes another file that
// still runs (the loader ignores what follows the sections).
std::string ProbeBytes(std::string_view mark = {}) {
  auto bytes = ReadFile(ProbePath());
  if (!bytes) throw std::runtime_error(bytes.error().Message());
  return *bytes + std::string(mark);
}

// A running copy of the probe at `exe`, ended (exit code 1) when the test ends.
class RunningProbe {
 public:
  RunningProbe(const fs::path& exe, const fs::path& report) {
    auto started = StartDetached({.executable = exe, .args = {U8Text(report), "stay"}});
    if (!started) throw std::runtime_error(started.error().Message());
    pid_ = started->Pid();
    (void)started->Release();
    watch_ = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION,
                           FALSE, static_cast<DWORD>(pid_));
    ready_ = WaitForFile(report).has_value();
  }
  ~RunningProbe() { End(); }
  RunningProbe(const RunningProbe&) = delete;
  RunningProbe& operator=(const RunningProbe&) = delete;

  [[nodiscard]] bool Ready() const { return ready_ && watch_ != nullptr; }
  [[nodiscard]] int Pid() const { return pid_; }
  [[nodiscard]] bool Running() const { return ::WaitForSingleObject(watch_, 0) == WAIT_TIMEOUT; }
  void End() {
    if (watch_ == nullptr) return;
    ::TerminateProcess(watch_, 1);
    (void)WaitForExit(watch_);
    ::CloseHandle(watch_);
    watch_ = nullptr;
  }

 private:
  int pid_ = 0;
  HANDLE watch_ = nullptr;
  bool ready_ = false;
};

TEST(Win32Swap, NewExecutableTakesThePlaceOfTheRunningOne) {
  TempFolder dir;
  const fs::path exe = dir / L"orvane-updater.exe";
  const fs::path old = dir / L"orvane-updater.exe.old";
  const fs::path fresh = dir / L"updater-staging" / L"orvane-updater.exe";
  ASSERT_OK(WriteFileAtomic(exe, ProbeBytes()));
  RunningProbe running(exe, dir / L"report");
  ASSERT_TRUE(running.Ready());
  // The running updater builds its successor.
  ASSERT_OK(MakeDirs(fresh.parent_path()));
  ASSERT_OK(WriteFileAtomic(fresh, ProbeBytes("next release")));
  // The system keeps a running executable in place.
  auto overwrite = WriteFileAtomic(exe, "clobbered");
  ASSERT_FALSE(overwrite) << "a running executable was replaced in place";
  EXPECT_TRUE(overwrite.error().Is(ErrorKind::kPermission)) << overwrite.error().Message();

  ASSERT_OK(SwapExecutable(fresh, exe, old));
  EXPECT_TRUE(running.Running());
  EXPECT_EQ(testing::ValueOf(ReadFile(exe)), ProbeBytes("next release"));
  EXPECT_EQ(testing::ValueOf(ReadFile(old)), ProbeBytes());
  EXPECT_FALSE(Stat(fresh));

  // The previous executable cannot go while it runs: it is hidden instead.
  auto removed = Remove(old);
  ASSERT_FALSE(removed) << "a running executable was removed";
  EXPECT_TRUE(removed.error().Is(ErrorKind::kPermission)) << removed.error().Message();
  ASSERT_OK(HideFile(old));
  const DWORD attrs = ::GetFileAttributesW(old.c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attrs & FILE_ATTRIBUTE_HIDDEN, 0U);

  // The old process runs the previous file, not the one now at its name.
  auto process = Process::Open(running.Pid(), kProcessQueryInformation | kProcessVmRead);
  ASSERT_OK(process);
  auto runs_new = process->RunsFile(exe);
  ASSERT_OK(runs_new);
  EXPECT_FALSE(*runs_new);
  // Windows names a mapped image by its name now; Wine keeps the name it started
  // with, and so cannot see the renamed file as the one it runs.
  auto runs_old = process->RunsFile(old);
  ASSERT_OK(runs_old);
  auto started_as = process->ExecutablePath();
  ASSERT_OK(started_as);
  EXPECT_TRUE(*runs_old || *started_as == exe) << U8Text(*started_as);

  // The new executable runs.
  const fs::path report = dir / L"new-report";
  auto started = StartDetached({.executable = exe, .args = {U8Text(report), "exit"}});
  ASSERT_OK(started);
  EXPECT_TRUE(WaitForFile(report));
  ASSERT_OK(started->Release());

  running.End();
  EXPECT_OK(Remove(old));
}

TEST(Win32Swap, FailedMoveInPutsThePreviousExecutableBack) {
  TempFolder dir;
  const fs::path exe = dir / L"orvane-updater.exe";
  const fs::path old = dir / L"orvane-updater.exe.old";
  ASSERT_OK(WriteFileAtomic(exe, ProbeBytes()));
  RunningProbe running(exe, dir / L"report");
  ASSERT_TRUE(running.Ready());

  auto r = SwapExecutable(dir / L"missing" / L"orvane-updater.exe", exe, old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("failed to rename executable: rename ", 0), 0U)
      << r.error().Message();
  EXPECT_TRUE(r.error().Is(ErrorKind::kNotFound)) << r.error().Message();
  EXPECT_EQ(testing::ValueOf(ReadFile(exe)), ProbeBytes());
  EXPECT_FALSE(Stat(old));
  EXPECT_TRUE(running.Running());
}

TEST(Win32Swap, ReportsEachStepThatFails) {
  TempFolder dir;
  const fs::path exe = dir / L"orvane-updater.exe";
  const fs::path old = dir / L"orvane-updater.exe.old";
  const fs::path fresh = dir / L"new.exe";
  ASSERT_OK(WriteFileAtomic(exe, ProbeBytes()));
  ASSERT_OK(WriteFileAtomic(fresh, ProbeBytes("new")));
  struct Case {
    const char* what;
    std::vector<fs::path> failing;  // renames from these paths fail
    std::string_view message;
    bool exe_is_previous;  // false: the previous executable is left at `old`
  };
  const Case cases[] = {
      {"rename aside", {exe}, "failed to rename self: ", true},
      {"move in", {fresh}, "failed to rename executable: ", true},
      {"move in and roll back", {fresh, old}, "failed to rollback rename: ", false},
  };
  for (const Case& c : cases) {
    {
      ScopedFaultHook hook([&](const FaultPoint& at) -> std::optional<Fault> {
        for (const fs::path& p : c.failing) {
          if (at.op == FileOp::kRename && at.path == p) return Fault::kIo;
        }
        return std::nullopt;
      });
      auto r = SwapExecutable(fresh, exe, old);
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Message().rfind(c.message, 0), 0U)
          << c.what << ": " << r.error().Message();
    }
    EXPECT_EQ(Stat(exe).has_value(), c.exe_is_previous) << c.what;
    EXPECT_EQ(testing::ValueOf(ReadFile(fresh)), ProbeBytes("new")) << c.what;
    if (!c.exe_is_previous) ASSERT_OK(Rename(old, exe));
    EXPECT_EQ(testing::ValueOf(ReadFile(exe)), ProbeBytes()) << c.what;
    EXPECT_FALSE(Stat(old)) << c.what;
  }
}

TEST(Win32Swap, InstallExecutableReplacesARunningCopy) {
  TempFolder dir;
  const fs::path target = dir / L"orvane-updater.exe";
  const fs::path fresh = dir / L"fresh.exe";
  ASSERT_OK(WriteFileAtomic(target, ProbeBytes()));
  ASSERT_OK(WriteFileAtomic(fresh, ProbeBytes("copy")));
  RunningProbe running(target, dir / L"report");
  ASSERT_TRUE(running.Ready());

  ASSERT_OK(InstallExecutable(fresh, target));
  EXPECT_TRUE(running.Running());
  EXPECT_EQ(testing::ValueOf(ReadFile(target)), ProbeBytes("copy"));
  // The running copy was moved aside, out of sight until it can go.
  auto names = ListNames(dir.path());
  ASSERT_OK(names);
  for (const std::string& name : *names) {
    if (name == "orvane-updater.exe" || name == "fresh.exe" || name == "report") continue;
    EXPECT_TRUE(name.starts_with(TemporarySiblingPrefix(target))) << name;
    const fs::path aside = dir / testing::U8Path(name);
    EXPECT_NE(::GetFileAttributesW(aside.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0U) << name;
  }
  // A copy that cannot be made leaves the running one in place.
  auto failed = InstallExecutable(dir / L"missing.exe", target);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(testing::ValueOf(ReadFile(target)), ProbeBytes("copy"));
}

TEST(Win32Swap, InstallExecutablePutsTheRunningCopyBackWhenTheNewOneFails) {
  TempFolder dir;
  const fs::path target = dir / L"orvane-updater.exe";
  const fs::path fresh = dir / L"fresh.exe";
  ASSERT_OK(WriteFileAtomic(target, ProbeBytes()));
  ASSERT_OK(WriteFileAtomic(fresh, ProbeBytes("copy")));
  RunningProbe running(target, dir / L"report");
  ASSERT_TRUE(running.Ready());

  // The copy beside the running file is made, refused its place, and made again
  // once the running file is out of the way: that second copy runs out of room.
  const std::string temporaries = U8Text(target) + ".tmp-";
  int copies = 0;
  {
    ScopedFaultHook hook([&](const FaultPoint& at) -> std::optional<Fault> {
      if (at.op == FileOp::kCreate && U8Text(at.path).starts_with(temporaries) && ++copies == 2) {
        return Fault::kNoSpace;
      }
      return std::nullopt;
    });
    auto r = InstallExecutable(fresh, target);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::kNoSpace)) << r.error().Message();
  }
  EXPECT_EQ(copies, 2);
  EXPECT_TRUE(running.Running());
  EXPECT_EQ(testing::ValueOf(ReadFile(target)), ProbeBytes());
  // The running file is back under its name, and nothing else was left.
  std::vector<std::string> names = testing::ValueOf(ListNames(dir.path()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh.exe", "orvane-updater.exe", "report"}));
  auto process = Process::Open(running.Pid(), kProcessQueryInformation | kProcessVmRead);
  ASSERT_OK(process);
  EXPECT_TRUE(testing::ValueOf(process->RunsFile(target)));
}

TEST(Win32Swap, RunningExecutableMovesToTheTrash) {
  TempFolder dir;
  TempFolder trash;
  const fs::path exe = dir / L"orvane-updater.exe";
  ASSERT_OK(WriteFileAtomic(exe, ProbeBytes()));
  ASSERT_OK(WriteFileAtomic(trash / L"orvane-updater.exe", "earlier copy"));
  RunningProbe running(exe, dir / L"report");
  ASSERT_TRUE(running.Ready());
  ASSERT_OK(MoveExecutableAside(exe, trash / L"orvane-updater.exe"));
  EXPECT_TRUE(running.Running());
  EXPECT_FALSE(Stat(exe));
  EXPECT_EQ(testing::ValueOf(ReadFile(trash / L"orvane-updater.exe")), ProbeBytes());
  // The folder it ran from can go now.
  ASSERT_OK(Remove(dir / L"report"));
  EXPECT_OK(Remove(dir.path()));
  EXPECT_OK(MakeDirs(dir.path()));  // for the folder's own clean-up
}

}  // namespace
}  // namespace orvane::platform
