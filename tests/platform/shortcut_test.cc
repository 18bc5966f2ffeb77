/*
 * Tests CreateShortcut where a shortcut is a desktop entry file, by its exact text, its
 * permissions, a validator and a real launch. In the launch test CreateShortcut writes an entry,
 * gio starts the probe program it names, and the probe sends its folder and arguments back through
 * a FIFO for comparison with the settings. The other tests cover replacement, the OnlyIfExists
 * mode and refused settings, and they also check that no stray files or folders appear. Each test
 * works in a temporary folder of its own.
 */
#include "platform/shortcut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "platform/desktop_validate.h"
#include "platform/probe_report.h"

namespace orvane::platform {
namespace {
namespace fs = std::filesystem;
using ::orvane::platform::probe::ExpectValidDesktopEntry;
using ::orvane::platform::probe::FindProgram;
using ::orvane::platform::probe::ParseReport;
using ::orvane::platform::probe::ReadFifo;
using ::orvane::testing::ReadFile;
using ::orvane::testing::RunProcess;
using ::orvane::testing::TempDir;
using ::orvane::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Directory iteration has no defined order and the names are not sorted, so an exact list
// comparison is reliable only for a single entry, as in the tests here.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits: 0100755 becomes
// 0755. If stat fails, the zeroed struct yields 0 besides the recorded failure.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ShortcutTest, WritesAnExecutableDesktopEntryAndReplacesItWhole) {
  TempDir tmp;
  // The "Desktop" folder is not made here, so CreateShortcut has to create it.
  const fs::path file = tmp / "Desktop" / "Orvane.desktop";
  ShortcutSettings s{
      .ShortcutFilePath = file,
      .TargetPath = "/home/ann/.local/share/Tarnwick/Orvane/orvane-updater",
      .Arguments = {"launch"},
      .Description = "Orvane",
      .IconLocation = "/home/ann/.local/share/Tarnwick/Orvane/app.ico",
      .WorkingDirectory = "/home/ann/.local/share/Tarnwick/Orvane",
  };
  ASSERT_OK(CreateShortcut(s));
  // The whole text is compared, so the order of the keys, the fixed lines and the final newline
  // are all part of the check.
  EXPECT_EQ(ReadFile(file),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Orvane\n"
            "Comment=Orvane\n"
            "Icon=/home/ann/.local/share/Tarnwick/Orvane/app.ico\n"
            "Exec=/home/ann/.local/share/Tarnwick/Orvane/orvane-updater launch\n"
            "Path=/home/ann/.local/share/Tarnwick/Orvane\n"
            "Terminal=false\n");
  EXPECT_EQ(Mode(file), 0755u);
  ExpectValidDesktopEntry(file);

  // Rewriting replaces the entry and leaves nothing else behind; text that would be
  // trimmed or break the line is escaped.
  s.TargetPath = "/opt/Tarnwick Orvane/orvane-updater";
  // The leading space must become \s, the tab \t, the newline \n and the backslash a doubled one.
  // An unescaped newline would end the Comment line and turn the rest into a line of its own.
  s.Description = " two\tlines\nwith \\ backslash";
  s.IconLocation = "/opt/Tarnwick Orvane/app.ico";
  s.WorkingDirectory = "/opt/Tarnwick Orvane";
  ASSERT_OK(CreateShortcut(s));
  // The space in the path puts quotes around the program in Exec only; Icon and Path take the rest
  // of the line as it is.
  EXPECT_EQ(ReadFile(file),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Orvane\n"
            "Comment=\\stwo\\tlines\\nwith \\\\ backslash\n"
            "Icon=/opt/Tarnwick Orvane/app.ico\n"
            "Exec=\"/opt/Tarnwick Orvane/orvane-updater\" launch\n"
            "Path=/opt/Tarnwick Orvane\n"
            "Terminal=false\n");
  EXPECT_EQ(Mode(file), 0755u);
  // A temporary file left over from the replacement would show up as a second name.
  EXPECT_THAT(Names(file.parent_path()), ElementsAre("Orvane.desktop"));
  ExpectValidDesktopEntry(file);
}

// The entry's Exec and Path, read back by a real launcher (GLib's, through gio),
// start the program with exactly the arguments and folder we gave. GLib looks the
// program up before it expands "%%", so "%" is tried in arguments and folders only.
TEST(ShortcutTest, ARealLauncherStartsTheTargetWithTheGivenArgumentsAndFolder) {
  const auto gio = FindProgram("gio");
  if (!gio) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
  struct Case {
    std::string program_dir;
    std::string working_dir;
    std::vector<std::string> args;
  };
  // The values cover three layers of quoting: the entry's own escapes, the quoting rules of Exec
  // and its % codes. "%u" would be expanded or dropped unless written as "%%u", and the empty
  // string must arrive as an argument of its own. The probe reports one argument per line, so an
  // argument with a newline could not be checked this way.
  const Case cases[] = {
      {"plain", "work", {"launch"}},
      {"two words 'single' \"double\"", "work dir", {"two words", "", "it's"}},
      {"shell $HOME `id` \\ ;&|<>*?#~()",
       "50% done",
       {"$HOME;*|`x`", "back\\slash", "50%", "%u", "a\"b"}},
      {"Ørväne ✓", "tab\there", {"tab\there", "=x=", "[Desktop Entry]"}},
  };
  TempDir tmp;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program_dir);
    // A numbered folder per case keeps the FIFO, the program and the entry of one case apart from
    // the next, even after a case is abandoned.
    const fs::path root = tmp / std::to_string(n++);
    const fs::path program = root / c.program_dir / "probe";
    const fs::path work = root / c.working_dir;
    fs::create_directories(program.parent_path());
    fs::create_directories(work);
    fs::copy_file(PLATFORM_START_PROBE, program);
    const fs::path fifo = root / "report";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reading end must be open before the launch, because the probe's open for writing blocks
    // until a reader exists. O_NONBLOCK lets this open return without a writer, and O_CLOEXEC
    // keeps the descriptor out of gio and the probe.
    int read_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(read_fd, 0);

    const fs::path file = root / "Probe.desktop";
    // The probe takes its first argument as the place to write the report and lists only those
    // after it, so the FIFO path does not appear in the comparison below.
    std::vector<std::string> args = {fifo.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_OK(CreateShortcut({.ShortcutFilePath = file,
                              .TargetPath = program,
                              .Arguments = args,
                              .Description = "probe",
                              .WorkingDirectory = work}));
    ExpectValidDesktopEntry(file);

    auto launched = RunProcess({gio->string(), "launch", file.string()});
    // The descriptor is closed by hand on this path too, and the loop goes on so that one failed
    // launch does not hide the other cases.
    if (launched.exit_code != 0) {
      ::close(read_fd);
      ADD_FAILURE() << "gio launch failed: " << launched.err << "\n" << ReadFile(file);
      continue;
    }
    auto report = ParseReport(ReadFifo(read_fd));
    ::close(read_fd);
    auto cwd = report.find("cwd");
    // A report without a folder compares as "(missing)" instead of dereferencing the end iterator.
    EXPECT_EQ(cwd == report.end() ? "(missing)" : cwd->second, work.string()) << ReadFile(file);
    std::vector<std::string> got;
    // The report holds several values under the one key "arg"; they must come out in the order
    // given, since the vectors are compared element by element.
    for (auto [it, end] = report.equal_range("arg"); it != end; ++it) got.push_back(it->second);
    EXPECT_EQ(got, c.args) << ReadFile(file);
  }
}

TEST(ShortcutTest, OnlyIfExistsRewritesAnExistingShortcutAndLeavesAMissingOneAlone) {
  TempDir tmp;
  const fs::path file = tmp / "user-pinned" / "TaskBar" / "Orvane.desktop";
  ShortcutSettings s{.ShortcutFilePath = file,
                     .TargetPath = "/opt/orvane-updater",
                     .Arguments = {"launch"},
                     .OnlyIfExists = true};
  // A missing shortcut is not a failure here: the call succeeds and left_alone carries the
  // not-found error as the reason.
  auto missing = CreateShortcut(s);
  ASSERT_OK(missing);
  // Not even the parent folder may be created when nothing is written.
  EXPECT_FALSE(fs::exists(file.parent_path()));
  ASSERT_TRUE(missing->left_alone);
  EXPECT_EQ(missing->left_alone->Message(),
            "stat " + file.string() + ": no such file or directory");
  EXPECT_TRUE(missing->left_alone->Is(ErrorKind::kNotFound));

  // The old content is not a desktop entry, which shows that existence alone decides whether the
  // file is rewritten.
  WriteFile(file, "pinned by the user");
  auto existing = CreateShortcut(s);
  ASSERT_OK(existing);
  EXPECT_FALSE(existing->left_alone);
  EXPECT_THAT(ReadFile(file), HasSubstr("Exec=/opt/orvane-updater launch\n"));
  EXPECT_EQ(Mode(file), 0755u);
}

TEST(ShortcutTest, RefusesWhatADesktopEntryCannotCarry) {
  TempDir tmp;
  const fs::path file = tmp / "Orvane.desktop";
  // Valid in every field, so a case that changes one field can fail only for that reason.
  const ShortcutSettings good{.ShortcutFilePath = file,
                              .TargetPath = "/opt/orvane-updater",
                              .Arguments = {"launch"},
                              .Description = "Orvane",
                              .IconLocation = "/opt/app.ico",
                              .WorkingDirectory = "/opt"};
  struct Case {
    std::string name;
    ShortcutSettings settings;
    std::string message;
  };
  std::vector<Case> cases;
  // Each case starts from a new copy of the valid settings, so changes do not pile up. The
  // settings are built here and used only in the loop below.
  auto add = [&](std::string name, auto change, std::string message) {
    ShortcutSettings s = good;
    change(s);
    cases.push_back({std::move(name), std::move(s), std::move(message)});
  };
  add(
      "relative target", [](auto& s) { s.TargetPath = "orvane-updater"; },
      "shortcut target \"orvane-updater\" is not an absolute path");
  add(
      "relative icon", [](auto& s) { s.IconLocation = "app.ico"; },
      "shortcut path \"app.ico\" is not an absolute path");
  add(
      "control character", [](auto& s) { s.Description = "bell\a"; },
      "shortcut description holds the control character 0x07");
  add(
      "not UTF-8", [](auto& s) { s.TargetPath = "/opt/\xff/orvane-updater"; },
      "shortcut target is not UTF-8");
  // Length 7 counts the zero byte between "la" and "unch"; without it the argument would be just
  // "la" and pass as valid.
  add(
      "NUL in an argument", [](auto& s) { s.Arguments = {std::string("la\0unch", 7)}; },
      "shortcut argument holds the control character 0x00");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ERROR_MESSAGE(CreateShortcut(c.settings)),
              "create shortcut " + file.string() + ": " + c.message);
    // Refusal must come before the file is put in place.
    EXPECT_FALSE(fs::exists(file));
  }
  // The unchanged settings must succeed, so the refusals above were due to the changes. The folder
  // then holds this one file, which also rules out temporary files left by the refused calls.
  ASSERT_OK(CreateShortcut(good));
  EXPECT_THAT(Names(tmp.path()), ElementsAre("Orvane.desktop"));
}

}  // namespace
}  // namespace orvane::platform
