#include <windows.h>

#include <chrono>

#include "platform/console.h"
#include "platform/disk.h"
#include "platform/host.h"
#include "platform/local_time.h"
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
  auto missing = AvailableSpace(dir / L"missing" / L"deeper");
  EXPECT_FALSE(missing);

  auto a = MakeTemporaryFolder("orvane-scratch");
  auto b = MakeTemporaryFolder("orvane-scratch");
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->filename().native().starts_with(L"orvane-scratch-"));
  EXPECT_TRUE(Stat(*a)->IsDirectory());
  EXPECT_OK(RemoveAll(*a));
  EXPECT_OK(RemoveAll(*b));
}

TEST(Win32Host, StandardErrorTakesWholeWrites) {
  // Under the test runner standard error is a pipe or a file, no console.
  const std::string line(70000, 'x');
  EXPECT_OK(WriteStderr("platform test: a line on standard error\n"));
  EXPECT_OK(WriteStderr(line + "\n"));
  DWORD mode = 0;
  EXPECT_EQ(StderrIsTerminal(), ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0);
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

}  // namespace
}  // namespace orvane::platform
