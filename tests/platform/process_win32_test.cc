/*
 * Starts a copy of a probe program on Windows and checks that arguments, working folder and
 * streams reach it intact, then that a running process can be listed, inspected and ended. The
 * probe takes a report path and a mode, "exit" or "stay", and the tests wait for its report file
 * before they look further. Opening a process fixes the rights of the resulting object, so the
 * last test opens one id several times with different rights.
 */
#include <windows.h>

#include "platform/processes.h"
#include "platform/win32_probe_report.h"
#include "platform/win32_test_util.h"

namespace orvane::platform {
namespace {
namespace fs = std::filesystem;
using testing::ParseProbeReport;
using testing::ProbePath;
using testing::TempFolder;
using testing::U8Text;
using testing::WaitForExit;
using testing::WaitForFile;

// Folds case one UTF-16 unit at a time, so that spellings Windows treats as one path, such as
// C:\Tmp and c:\tmp, compare equal.
std::wstring Lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(::towlower(c));
  return s;
}

// A copy of the probe in a folder whose name has a space, as user folders do.
fs::path ProbeCopy(const TempFolder& dir) {
  const fs::path copy = dir / L"with space" / L"probe.exe";
  // Throws because the ASSERT macros work only in functions returning void; GoogleTest reports the
  // exception as a failure of the calling test.
  if (auto r = MakeDirs(copy.parent_path()); !r) throw std::runtime_error(r.error().Message());
  if (auto r = InstallExecutable(ProbePath(), copy); !r) {
    throw std::runtime_error(r.error().Message());
  }
  return copy;
}

// The name becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores.
struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
};

class Win32Process : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(Win32Process, ArgumentsArriveIntact) {
  TempFolder dir;
  const fs::path probe = ProbeCopy(dir);
  const fs::path report = dir / L"report.txt";
  // The report leaves out these two leading arguments, which is why it is compared with the
  // parameter's list alone.
  std::vector<std::string> args = {U8Text(report), "exit"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  auto started = StartDetached({.executable = probe, .args = args, .working_dir = dir.path()});
  ASSERT_OK(started);
  EXPECT_GT(started->Pid(), 0);
  auto text = WaitForFile(report);
  ASSERT_TRUE(text) << "the probe wrote no report";
  auto r = ParseProbeReport(*text);
  // A report cut short stops the test here instead of showing up as a puzzling mismatch below.
  ASSERT_TRUE(r.complete) << *text;
  EXPECT_EQ(r.args, GetParam().args);
  EXPECT_EQ(r.cwd, U8Text(dir.path()));
  EXPECT_TRUE(r.null_streams);
  ASSERT_OK(started->Release());
  ASSERT_OK(started->Release());  // nothing left to close
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Win32Process,
    ::testing::Values(
        ArgsCase{"none", {}}, ArgsCase{"plain", {"launch", "--flag=value"}},
        ArgsCase{"spaces_and_tabs", {"two words", "tab\there", " leading", "trailing "}},
        ArgsCase{"empty", {"", "between", ""}},
        ArgsCase{"quotes", {"\"", "say \"hi\"", "\"\"", "a\"b"}},
        ArgsCase{"backslashes",
                 {"C:\\Program Files\\", "\\\\server\\share", "end\\\\", "\\\"", "a\\\\\"b", "\\"}},
        ArgsCase{"unicode_and_breaks",
                 {"gr\xC3\xBC\xC3\x9F", "\xF0\x9F\x98\x80", "line\nbreak", "%PATH%", "^&|<>"}}),
    [](const ::testing::TestParamInfo<ArgsCase>& c) { return std::string(c.param.name); });

TEST(Win32ProcessStart, FailuresNameThePathWithKinds) {
  TempFolder dir;
  auto missing = StartDetached({.executable = dir / L"missing.exe"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound)) << missing.error().Message();
  EXPECT_NE(missing.error().Message().find(U8Text(dir / L"missing.exe")), std::string::npos)
      << missing.error().Message();

  // The program itself exists, so kNotFound can refer only to the folder.
  auto bad_folder =
      StartDetached({.executable = ProbePath(), .args = {"x", "exit"}, .working_dir = dir / L"no"});
  ASSERT_FALSE(bad_folder);
  EXPECT_TRUE(bad_folder.error().Is(ErrorKind::kNotFound)) << bad_folder.error().Message();
  EXPECT_NE(bad_folder.error().Message().find(U8Text(dir / L"no")), std::string::npos)
      << bad_folder.error().Message();

  // The length 3 keeps the NUL and the 'b' in the string. A command line ends at its first NUL, so
  // this argument could not arrive whole and the start has to fail.
  auto nul = StartDetached({.executable = ProbePath(), .args = {std::string("a\0b", 3)}});
  EXPECT_FALSE(nul);
  EXPECT_TRUE(ExecutableName("orvane-updater") == "orvane-updater.exe");
}

TEST(Win32ProcessStart, SelfAndCurrentProcess) {
  auto self = SelfExecutablePath();
  ASSERT_OK(self);
  EXPECT_TRUE(self->is_absolute());
  EXPECT_EQ(Lower(self->filename().native()), L"platform_win32_test.exe");
  EXPECT_EQ(CurrentProcessId(), static_cast<int>(::GetCurrentProcessId()));
  EXPECT_TRUE(ProcessExists(CurrentProcessId()));
  auto me = Process::Open(CurrentProcessId(), kProcessQueryInformation | kProcessVmRead);
  ASSERT_OK(me);
  auto exe = me->ExecutablePath();
  ASSERT_OK(exe);
  EXPECT_EQ(Lower(exe->native()), Lower(self->native()));
}

TEST(Win32ProcessList, ListsInspectsAndEndsWithExitCodeOne) {
  TempFolder dir;
  const fs::path probe = ProbeCopy(dir);
  const fs::path report = dir / L"report.txt";
  // In "stay" mode the probe keeps running, so it is there to be inspected until Terminate ends
  // it.
  auto started = StartDetached({.executable = probe, .args = {U8Text(report), "stay"}});
  ASSERT_OK(started);
  ASSERT_TRUE(WaitForFile(report));
  const int pid = started->Pid();
  ASSERT_OK(started->Release());
  // Our own look at it, to see how it ends.
  HANDLE watch = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               static_cast<DWORD>(pid));
  ASSERT_NE(watch, nullptr);

  auto pids = ListProcesses();
  ASSERT_OK(pids);
  EXPECT_NE(std::find(pids->begin(), pids->end(), pid), pids->end());
  EXPECT_NE(std::find(pids->begin(), pids->end(), CurrentProcessId()), pids->end());
  EXPECT_TRUE(ProcessExists(pid));

  auto process = Process::Open(pid, kProcessTerminate | kProcessQueryInformation | kProcessVmRead);
  ASSERT_OK(process);
  EXPECT_EQ(process->Pid(), pid);
  auto exe = process->ExecutablePath();
  ASSERT_OK(exe);
  EXPECT_EQ(Lower(exe->native()), Lower(probe.native()));
  auto runs = process->RunsFile(probe);
  ASSERT_OK(runs);
  EXPECT_TRUE(*runs);
  auto other = process->RunsFile(ProbePath());  // same bytes, another file
  ASSERT_OK(other);
  EXPECT_FALSE(*other);

  // Rights are those it was opened with.
  auto query_only = Process::Open(pid, kProcessQueryInformation | kProcessVmRead);
  ASSERT_OK(query_only);
  auto refused = query_only->Terminate(1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kPermission));
  auto end_only = Process::Open(pid, kProcessTerminate);
  ASSERT_OK(end_only);
  EXPECT_TRUE(testing::FailsWith(end_only->ExecutablePath(), ErrorKind::kPermission));

  // This also shows that the refused Terminate above left the process running.
  ASSERT_OK(process->Terminate(1));
  auto code = WaitForExit(watch);
  ::CloseHandle(watch);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1U);

  // Windows can still open an ended process while some handle to it is held, so ProcessExists and
  // Open have to notice the exit and not just that the id resolves.
  EXPECT_FALSE(ProcessExists(pid));
  // Windows itself answers "access denied" when an ended process is terminated; callers get
  // kNotFound instead.
  auto again = process->Terminate(1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::kNotFound)) << again.error().Message();
  auto gone = Process::Open(pid, kProcessTerminate);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrorKind::kNotFound)) << gone.error().Message();
}

}  // namespace
}  // namespace orvane::platform
