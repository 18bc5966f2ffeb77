#include <windows.h>

#include <chrono>

#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/disk.h"
#include "platform/host.h"
#include "platform/letter_case.h"
#include "platform/local_time.h"
#include "platform/names.h"
#include "platform/signals.h"
#include "platform/temp_folder.h"
#include "platform/win32_test_util.h"

namespace orvane::platform {
namespace {
namespace fs = std::filesystem;
using testing::TempFolder;

TEST(Win32Host, LocalTimeAgreesWithItsOwnOffset) {
  using namespace std::chrono;
  std::vector<long> offsets;
  std::vector<std::string> zones;
  // A time with a fraction, and one half a year later (the other side of any
  // daylight saving change).
  for (const auto t : {sys_days(2024y / January / 15) + 13h + 14min + 15s + 123456789ns,
                       sys_days(2024y / July / 15) + 1h + 2min + 3s + 5ns}) {
    const LocalTime local = ToLocalTime(time_point_cast<system_clock::duration>(t));
    const auto as_local = sys_days(year(local.year) / local.month / local.day) + hours(local.hour) +
                          minutes(local.minute) + seconds(local.second);
    EXPECT_EQ((as_local - floor<seconds>(t)).count(), local.utc_offset_seconds);
    EXPECT_EQ(local.nanosecond, (t - floor<seconds>(t)).count());
    EXPECT_LE(std::abs(local.utc_offset_seconds), 14 * 3600L);
    offsets.push_back(local.utc_offset_seconds);
    zones.push_back(local.zone);
  }
  // The test runs in Central European time: winter +1 h, summer +2 h.
  if (const char* tz = std::getenv("TZ");
      tz != nullptr && std::string_view(tz) == "Europe/Berlin") {
    EXPECT_EQ(offsets, (std::vector<long>{3600, 7200}));
    EXPECT_NE(zones[0], zones[1]);
  }
}

TEST(Win32Host, NameSpaceAndScratchFolders) {
  const std::string name = HostName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('\0'), std::string::npos);

  TempFolder dir;
  auto space = AvailableSpace(dir.path());
  ASSERT_OK(space);
  EXPECT_GT(*space, 0);
  ASSERT_OK(WriteFileAtomic(dir / L"file", "x"));
  auto of_file = AvailableSpace(dir / L"file");
  ASSERT_OK(of_file);
  EXPECT_GT(*of_file, 0);
  auto missing = AvailableSpace(dir / L"missing" / L"deeper");
  EXPECT_FALSE(missing);

  auto a = MakeTemporaryFolder("orvane-scratch");
  auto b = MakeTemporaryFolder("orvane-scratch");
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->filename().native().starts_with(L"orvane-scratch-"));
  EXPECT_TRUE(testing::ValueOf(Stat(*a)).IsDirectory());
  EXPECT_OK(RemoveAll(*a));
  EXPECT_OK(RemoveAll(*b));
}

TEST(Win32Host, UsableProcessorsFollowTheAffinity) {
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system));
  const int all = UsableProcessors();
  EXPECT_GE(all, 1);
  EXPECT_LE(all, static_cast<int>(::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)));
  const DWORD_PTR lowest = process & (~process + 1);
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), lowest));
  const int held = UsableProcessors();
  ::SetProcessAffinityMask(::GetCurrentProcess(), process);
  EXPECT_EQ(held, 1);
}

TEST(Win32Host, StandardErrorTakesWholeWrites) {
  // Under the test runner standard error is a pipe or a file, no console.
  const std::string line(70000, 'x');
  EXPECT_OK(WriteStderr("platform test: a line on standard error\n"));
  EXPECT_OK(WriteStderr(line + "\n"));
  DWORD mode = 0;
  EXPECT_EQ(StderrIsTerminal(), ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0);
}

// On a console the text goes as UTF-16, so that it shows whatever the code page.
TEST(Win32Host, ConsoleShowsUtf8Text) {
  ::FreeConsole();
  if (!::AllocConsole()) GTEST_SKIP() << "no console (error " << ::GetLastError() << ")";
  HANDLE out =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  if (DWORD mode = 0; !::GetConsoleMode(out, &mode)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(out);
    ::FreeConsole();
    // Wine's console without a display hands out no usable screen buffer.
    GTEST_SKIP() << "the console has no usable screen buffer (error " << err << ")";
  }
  HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_ERROR_HANDLE, out);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(::GetConsoleScreenBufferInfo(out, &info));
  const COORD start = info.dwCursorPosition;
  EXPECT_TRUE(StderrIsTerminal());
  EXPECT_OK(WriteStderr("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"));
  wchar_t shown[6] = {};
  DWORD got = 0;
  const bool read = ::ReadConsoleOutputCharacterW(out, shown, 6, start, &got) != 0;
  ::SetStdHandle(STD_ERROR_HANDLE, saved);
  ::CloseHandle(out);
  ::FreeConsole();
  ASSERT_TRUE(read) << "the console's screen cannot be read back";
  EXPECT_EQ(std::wstring_view(shown, got), L"gr\u00FC\u00DF \u20AC");
}

TEST(Win32Host, StopSignalWakesTheWaitingThread) {
  ASSERT_OK(HoldStopSignals());
  // Ctrl+C reaches every process of the console: a console of our own keeps it
  // from the test runner's other processes.
  ::FreeConsole();
  if (!::AllocConsole() || !::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    GTEST_SKIP() << "no console to send Ctrl+C through (error " << ::GetLastError() << ")";
  }
  EXPECT_OK(WaitForStopSignal());
}

// Option names derive from one another by case: the system's tables must agree
// with Unicode beyond ASCII, and past the Basic Multilingual Plane too.
TEST(Win32Host, LetterCaseFollowsUnicode) {
  struct Case {
    char32_t c;
    bool upper, lower;
    char32_t to_upper, to_lower;
  };
  for (const Case& k :
       {Case{U'A', true, false, U'A', U'a'}, Case{U'z', false, true, U'Z', U'z'},
        Case{U'\u00C9', true, false, U'\u00C9', U'\u00E9'},
        Case{U'\u03C3', false, true, U'\u03A3', U'\u03C3'},
        Case{U'\u0416', true, false, U'\u0416', U'\u0436'},
        Case{U'\U00010428', false, true, U'\U00010400', U'\U00010428'},
        Case{U'7', false, false, U'7', U'7'}, Case{U'_', false, false, U'_', U'_'}}) {
    SCOPED_TRACE(static_cast<unsigned>(k.c));
    EXPECT_EQ(IsUpperCase(k.c), k.upper);
    EXPECT_EQ(IsLowerCase(k.c), k.lower);
    EXPECT_EQ(ToUpperCase(k.c), k.to_upper);
    EXPECT_EQ(ToLowerCase(k.c), k.to_lower);
  }
}

// The standard library reads narrow text byte by byte here; names kept as UTF-8
// text must come back as the same path.
TEST(Win32Host, PathsFromUtf8TextRoundTrip) {
  const fs::path p = PathFromUtf8("C:\\Users\\Ren\xC3\xA9\\\xF0\x9F\x98\x80.txt");
  EXPECT_EQ(p.native(), L"C:\\Users\\Ren\u00E9\\\U0001F600.txt");
  EXPECT_EQ(PathFromUtf8(p.string()), p);
  EXPECT_EQ(PathFromUtf8("a\xFF").native(), L"a\uFFFD");
}

// Without an X display Wine's desktop refuses windows: the console is used.
TEST(Win32Host, NoDisplayIsNoDesktop) {
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') GTEST_SKIP() << "an X display is named";
  EXPECT_FALSE(HasDesktop());
}

}  // namespace
}  // namespace orvane::platform
