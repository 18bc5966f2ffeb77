/*
 * Runs the core's post-install step on real files and checks what it leaves on disk, in the
 * registry and in the log. Each test gets a fresh fixture whose core and multiverse share one base
 * folder; Install makes a version current there, and doPostInstall then reads that version. The
 * failure tests block one step and look at which results exist, which pins the order: updater
 * copy, registry entry with its icon, manifest, shortcuts. The last tests call the registry
 * helpers directly, without the rest of the step.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/test_support.h"
#include "updater/frontend/user_error.h"
#include "updater/native/desktop_integration.h"
#include "updater/native/native_core.h"
#include "platform/desktop_validate.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace orvane::native {
namespace {
namespace fs = std::filesystem;
using ::orvane::platform::probe::ExpectValidDesktopEntry;
using ::orvane::testing::LogCapture;
using ::orvane::testing::ReadFile;
using ::orvane::testing::TempDir;
using ::orvane::testing::WriteFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Compared byte for byte with the written manifest, so spacing and line ends count. The text is
// 196 bytes long and has no newline after the closing tag.
constexpr std::string_view kManifest =
    "<Application xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
    "  <VisualElements\n"
    "    BackgroundColor=\"#2E2B2C\"\n"
    "    ShowNameOnSquare150x150Logo=\"on\"\n"
    "    ForegroundText=\"light\"/>\n"
    "</Application>";

// The order matters: the tests compare this list with ValueNames() as a whole. It is not
// alphabetical, so a store that sorted its names would fail the comparison.
const std::vector<std::string> kValueNames = {
    "DisplayName", "DisplayVersion",       "InstallDate",     "InstallLocation",
    "Publisher",   "QuietUninstallString", "UninstallString", "URLUpdateInfo",
    "DisplayIcon", "EstimatedSize",        "NoModify",        "NoRepair",
    "Language"};

// The local date as eight digits, year first, in the form expected of InstallDate. With the
// closing null that takes 9 of the 16 bytes in the buffer.
std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &local);
  return buf;
}

// Follows links, as stat does. The mask drops the file type and keeps the permission bits with
// setuid, setgid and sticky, so a plain 0755 also proves that none of those three is set. A path
// that cannot be read fails the test and gives 0.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A folder that is missing or cannot be opened gives an empty list, because the error code keeps
// the iterator from throwing. An IsEmpty check therefore also passes for a folder that does not
// exist. The order of entries is unspecified, so ElementsAre suits just the lists of one name.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  return names;
}

// A core over a base folder with a space in its name and shell folders of its own;
// the registry is this test's own too (through XDG_CONFIG_HOME).
class PostInstallTest : public ::testing::Test {
 protected:
  PostInstallTest()
      : core_(updaterconfig::NewConfig("", ""), Folders{.UserProgramFiles = tmp_ / "programfiles",
                                                        .UserPinned = tmp_ / "user-pinned",
                                                        .Desktop = tmp_ / "Desktop",
                                                        .Programs = tmp_ / "applications"}) {
    // The old value is copied into a string before setenv, which may invalidate the pointer from
    // getenv. No value leaves saved_ empty, and the destructor then unsets the variable instead of
    // setting it to an empty text.
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_ = v;
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
    for (const fs::path& p :
         {core_.folders().UserPinned, core_.folders().Desktop, core_.folders().Programs}) {
      // Makes the top folders alone. The "Tarnwick" and "TaskBar" folders below them are left out,
      // so a test can tell whether post-install made them.
      fs::create_directories(p);
    }
    core_.setBaseDir(base().string());
    // Must name the same base folder as the core: versions are installed through mv_, while the
    // core writes its files around them.
    auto mv = setup::NewMultiverse({.AppName = "Orvane", .BaseDir = base().string()});
    // An ASSERT cannot be used here, since it returns from the function and a constructor does not
    // allow that. After a failure mv_ stays null.
    EXPECT_OK(mv);
    if (mv) mv_ = std::move(*mv);
  }
  ~PostInstallTest() override {
    // Runs before the members are destroyed, so the variable no longer points into tmp_ when that
    // folder goes away.
    if (saved_)
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }

  fs::path base() const { return tmp_ / "Tarnwick Orvane"; }
  fs::path desktopShortcut() const { return core_.folders().Desktop / "Orvane.desktop"; }
  fs::path programsShortcut() const {
    return core_.folders().Programs / "Tarnwick" / "Orvane.desktop";
  }
  fs::path pinnedShortcut() const {
    return core_.folders().UserPinned / "TaskBar" / "Orvane.desktop";
  }
  std::string entryPath() const {
    // Registry paths are joined with a backslash, on this platform too.
    return std::string(kUninstallKey) + "\\" + core_.config().AppGUID;
  }

  // Installs `version` as the current version.
  void Install(const std::string& version) {
    // The three calls depend on each other: the staging folder is filled first, then queued as the
    // ready version, then made current. A failing ASSERT leaves just this helper, and the calling
    // test goes on.
    auto staging = mv_->MakeStagingFolder();
    ASSERT_OK(staging);
    WriteFile(fs::path(*staging) / "Orvane", "application " + version);
    ASSERT_OK(mv_->QueueReady({.Version = version, .Path = *staging}));
    ASSERT_OK(mv_->MakeReadyCurrent());
  }

  // What every shortcut must hold for this base folder.
  std::string ExpectedShortcut() const {
    // The base folder has a space in its name. Exec is split into arguments, so its program path
    // needs the quotes; Icon and Path take the whole rest of the line and have none.
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Orvane\n"
        "Comment=Orvane\n"
        "Icon={0}/app.ico\n"
        "Exec=\"{0}/orvane-updater\" launch\n"
        "Path={0}\n"
        "Terminal=false\n",
        base().string());
  }

  // Declared before core_, whose initializer builds its folders from this path. Members are made
  // in the order of declaration, so moving it down would use it before it exists.
  TempDir tmp_;
  nativeCore core_;
  std::unique_ptr<setup::Multiverse> mv_;

 private:
  std::optional<std::string> saved_;
};

TEST_F(PostInstallTest, WritesTheCopyIconManifestEntryAndShortcuts) {
  Install("1.0");
  LogCapture logs;
  // The date is taken on both sides of the call, so a run that passes midnight still matches one
  // of the two.
  const std::string dayBefore = Today();
  ASSERT_OK(core_.doPostInstall(*mv_, false));
  const std::string dayAfter = Today();

  // The updater's copy, runnable, byte for byte.
  const fs::path updater = base() / "orvane-updater";
  // The updater copies the program it runs in, which here is the test binary itself.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(::orvane::testing::RunProcess({"cmp", self.string(), updater.string()}).exit_code, 0);
  EXPECT_EQ(Mode(updater), 0755u);

  // The asset goes by another name than the installed file: orvane.ico is written as app.ico.
  auto icon = updaterconfig::EmbeddedAssets().ReadFile("orvane.ico");
  ASSERT_OK(icon);
  EXPECT_EQ(ReadFile(base() / "app.ico"), *icon);
  EXPECT_EQ(Mode(base() / "app.ico"), 0644u);

  const fs::path manifest = base() / "orvane-updater.VisualElementsManifest.xml";
  EXPECT_EQ(core_.visualElementsManifestPath(), manifest.string());
  EXPECT_EQ(ReadFile(manifest), kManifest);
  EXPECT_EQ(ReadFile(manifest).size(), 196u);
  EXPECT_EQ(Mode(manifest), 0644u);

  // The entry: thirteen values in order, text and numbers as such.
  auto key = platform::RegistryKey::OpenCurrentUser(entryPath(), platform::kKeyRead);
  ASSERT_OK(key);
  EXPECT_EQ(key->ValueNames().value_or(std::vector<std::string>{}), kValueNames);
  const std::string uninstall = "\"" + (base() / "orvane-updater").string() + "\" uninstall";
  const std::pair<std::string, std::string> strings[] = {
      {"DisplayName", "Orvane"},
      {"DisplayVersion", "1.0"},
      {"InstallLocation", base().string()},
      {"Publisher", "Tarnwick"},
      {"QuietUninstallString", uninstall},
      {"UninstallString", uninstall},
      {"URLUpdateInfo", core_.config().UpdateInfoURL},
      {"DisplayIcon", (base() / "app.ico").string()},
  };
  for (const auto& [name, value] : strings) {
    // Each value is read both ways: the right type must give the value and the other type must
    // fail, so a number stored as text would be noticed.
    EXPECT_EQ(key->GetString(name).value_or("(no text)"), value) << name;
    EXPECT_FALSE(key->GetDword(name)) << name << " must be text";
  }
  EXPECT_THAT(key->GetString("InstallDate").value_or("?"), ::testing::AnyOf(dayBefore, dayAfter));
  // The size is taken before the manifest is written.
  std::int64_t bytes = 0;
  // The sum takes in the application, the updater's copy and the icon, so those must be in place
  // before the size is measured.
  for (const auto& e : fs::recursive_directory_iterator(base())) {
    if (e.is_regular_file() && e.path() != manifest)
      bytes += static_cast<std::int64_t>(e.file_size());
  }
  const std::pair<std::string, std::uint32_t> dwords[] = {
      {"EstimatedSize", static_cast<std::uint32_t>(bytes / 1024)},
      {"NoModify", 1},
      {"NoRepair", 1},
      {"Language", 1033},
  };
  for (const auto& [name, value] : dwords) {
    EXPECT_EQ(key->GetDword(name).value_or(0xDEADBEEF), value) << name;
    EXPECT_FALSE(key->GetString(name)) << name << " must be a number";
  }

  // Desktop and start menu shortcuts; no taskbar pin, since the user made none.
  for (const fs::path& shortcut : {desktopShortcut(), programsShortcut()}) {
    EXPECT_EQ(ReadFile(shortcut), ExpectedShortcut()) << shortcut;
    EXPECT_EQ(Mode(shortcut), 0755u) << shortcut;
    ExpectValidDesktopEntry(shortcut);
  }
  // The missing parent shows that a skipped shortcut does not even get its folder.
  EXPECT_FALSE(fs::exists(pinnedShortcut().parent_path()));
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("info Not updating shortcut (" +
                                               pinnedShortcut().string() + "): ")));
  EXPECT_THAT(logs.Lines(),
              Contains("info Creating shortcut (" + desktopShortcut().string() + ")..."));
}

TEST_F(PostInstallTest, ASecondPostInstallLeavesOneEntryAndOneShortcutEach) {
  Install("1.0");
  ASSERT_OK(core_.doPostInstall(*mv_, false));
  ASSERT_OK(core_.doPostInstall(*mv_, false));

  auto uninstall = platform::RegistryKey::OpenCurrentUser(kUninstallKey, platform::kKeyRead);
  ASSERT_OK(uninstall);
  // The subkey is named by the AppGUID, so a second run writes into the same key instead of adding
  // one beside it.
  EXPECT_THAT(uninstall->SubKeyNames().value_or(std::vector<std::string>{}),
              ElementsAre(core_.config().AppGUID));
  auto key = uninstall->OpenSubKey(core_.config().AppGUID, platform::kKeyRead);
  ASSERT_OK(key);
  EXPECT_EQ(key->ValueNames().value_or(std::vector<std::string>{}), kValueNames);
  // The second size counts the manifest of the first run.
  std::int64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(base())) {
    if (e.is_regular_file()) bytes += static_cast<std::int64_t>(e.file_size());
  }
  EXPECT_EQ(key->GetDword("EstimatedSize").value_or(0), static_cast<std::uint32_t>(bytes / 1024));

  EXPECT_THAT(Names(core_.folders().Desktop), ElementsAre("Orvane.desktop"));
  EXPECT_THAT(Names(programsShortcut().parent_path()), ElementsAre("Orvane.desktop"));
  EXPECT_THAT(Names(core_.folders().UserPinned), IsEmpty());
  EXPECT_EQ(ReadFile(desktopShortcut()), ExpectedShortcut());
}

TEST_F(PostInstallTest, TheRefreshAfterAnUpgradeRewritesOnlyShortcutsThatExist) {
  Install("1.0");
  // The pin has to be there before the first post-install. Its content does not matter: a shortcut
  // that exists is rewritten whole.
  WriteFile(pinnedShortcut(), "pinned by the user");
  ASSERT_OK(core_.doPostInstall(*mv_, false));
  EXPECT_EQ(ReadFile(pinnedShortcut()), ExpectedShortcut());

  // The user deletes the desktop shortcut; the start menu one gets damaged.
  fs::remove(desktopShortcut());
  WriteFile(programsShortcut(), "damaged");
  Install("2.0");
  WriteFile(pinnedShortcut(), "pinned again");
  // With true, the rule for the taskbar pin applies to the other shortcuts as well: the deleted
  // one stays away, while the damaged one, which still exists, is written again.
  ASSERT_OK(core_.doPostInstall(*mv_, true));

  EXPECT_FALSE(fs::exists(desktopShortcut()));
  EXPECT_EQ(ReadFile(programsShortcut()), ExpectedShortcut());
  EXPECT_EQ(ReadFile(pinnedShortcut()), ExpectedShortcut());
  auto key = platform::RegistryKey::OpenCurrentUser(entryPath(), platform::kKeyRead);
  ASSERT_OK(key);
  EXPECT_EQ(key->GetString("DisplayVersion").value_or("?"), "2.0");
}

TEST_F(PostInstallTest, AManifestThatCannotBeWrittenStopsBeforeTheShortcuts) {
  Install("1.0");
  // A folder in the manifest's place cannot be written over, even by root.
  fs::create_directories(core_.visualElementsManifestPath());
  auto r = core_.doPostInstall(*mv_, false);
  EXPECT_EQ(ERROR_MESSAGE(r), "open " + core_.visualElementsManifestPath() + ": is a directory");
  // The entry was made before the manifest failed and is not rolled back.
  EXPECT_OK(platform::RegistryKey::OpenCurrentUser(entryPath(), platform::kKeyRead));
  EXPECT_THAT(Names(core_.folders().Desktop), IsEmpty());
  EXPECT_THAT(Names(core_.folders().Programs), IsEmpty());
}

TEST_F(PostInstallTest, ARegistryThatCannotBeWrittenIsLoggedAndTheRestGoesOn) {
  Install("1.0");
  // A damaged store is reported, never overwritten.
  WriteFile(tmp_ / "config" / "orvane-updater" / "registry.json", "{damaged");
  LogCapture logs;
  ASSERT_OK(core_.doPostInstall(*mv_, false));
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("info While creating registry entry: ")));
  EXPECT_THAT(logs.Lines(),
              Contains("info Ignoring uninstall registry entry creation error and continuing..."));
  EXPECT_EQ(ReadFile(tmp_ / "config" / "orvane-updater" / "registry.json"), "{damaged");
  // Without the entry's key there is no icon either; manifest and shortcuts are there.
  EXPECT_FALSE(fs::exists(base() / "app.ico"));
  EXPECT_EQ(ReadFile(core_.visualElementsManifestPath()), kManifest);
  EXPECT_EQ(ReadFile(desktopShortcut()), ExpectedShortcut());
}

TEST_F(PostInstallTest, WithoutACurrentVersionNothingIsDone) {
  EXPECT_EQ(ERROR_MESSAGE(core_.doPostInstall(*mv_, false)),
            "internal error (in post-install with a nil currentBuild)");
  EXPECT_FALSE(fs::exists(base() / "orvane-updater"));
}

// Before and after an upgrade alike: the error comes back for the user to see, and
// nothing after the copy is done.
TEST_F(PostInstallTest, ACopyThatFailsIsReturnedForTheUserBeforeAnythingElse) {
  // Gives post-install a current version; without one it would stop earlier, with the internal
  // error of the test above.
  Install("1.0");
  // The copy's place is taken by a folder.
  fs::create_directories(base() / "orvane-updater");
  // Both rounds use the same base folder. That works because a failed round leaves nothing behind,
  // which the checks at the end of the first round confirm for the second.
  for (bool onlyIfExists : {false, true}) {
    auto r = core_.doPostInstall(*mv_, onlyIfExists);
    ASSERT_FALSE(r);
    const Error* shown = frontend::ShownToUser(r.error());
    ASSERT_NE(shown, nullptr);
    EXPECT_THAT(shown->Message(),
                ::testing::StartsWith("while creating copy of self in install folder: "));
    EXPECT_FALSE(platform::RegistryKey::OpenCurrentUser(entryPath(), platform::kKeyRead));
    EXPECT_FALSE(fs::exists(core_.visualElementsManifestPath()));
    EXPECT_THAT(Names(core_.folders().Desktop), IsEmpty());
    EXPECT_TRUE(fs::is_directory(base() / "orvane-updater"));
  }
}

// The copy in the base folder may be running (a launch still upgrading) while an
// install writes it again: the new copy replaces it in one step.
TEST_F(PostInstallTest, TheCopyIsReplacedEvenWhileTheOldOneRuns) {
  Install("1.0");
  const fs::path copy = base() / "orvane-updater";
  // A real program is needed at this path, because Linux refuses to open a running executable for
  // writing. Writing over the copy in place would fail, while a rename puts a new file under the
  // name and leaves the old one to its process.
  fs::copy_file("/bin/sleep", copy);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit if exec fails, so it never returns into the test or runs the
  // fixture's destructor on the shared folder.
  if (pid == 0) {
    ::execl(copy.c_str(), "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Running once /proc shows the copy as the child's program.
  auto running = [&] {
    // Between fork and exec the link still names the test binary, so the comparison is false until
    // the exec has happened.
    std::error_code ec;
    return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec) == copy;
  };
  // Waits at most about 5 seconds, 500 rounds of 10 ms.
  for (int i = 0; i < 500 && !running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Kept for later, since the link no longer equals the path once the file is replaced. The
  // assertions come after the kill and the wait, so a failure does not leave the child running.
  const bool was_running = running();
  auto done = core_.doPostInstall(*mv_, false);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(was_running);
  ASSERT_OK(done);
  auto self = platform::SelfExecutablePath();
  ASSERT_OK(self);
  EXPECT_EQ(ReadFile(copy), ReadFile(*self));
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // No temporary file is left beside it.
  EXPECT_THAT(Names(base()), ::testing::Not(Contains(HasSubstr(".tmp-"))));
}

TEST_F(PostInstallTest, TheShortcutsAreDesktopStartMenuAndTaskbarPin) {
  auto specs = core_.shortcutSpecs();
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].Path, desktopShortcut());
  EXPECT_FALSE(specs[0].OnlyIfExists);
  EXPECT_EQ(specs[1].Path, programsShortcut());
  EXPECT_FALSE(specs[1].OnlyIfExists);
  EXPECT_EQ(specs[2].Path, pinnedShortcut());
  EXPECT_TRUE(specs[2].OnlyIfExists);
}

TEST_F(PostInstallTest, TheEntryIsRemovedAndASecondRemovalFails) {
  Install("1.0");
  ASSERT_OK(core_.doPostInstall(*mv_, false));
  ASSERT_OK(RemoveUninstallerRegistryKey(core_.config()));
  EXPECT_FALSE(platform::RegistryKey::OpenCurrentUser(entryPath(), platform::kKeyRead));
  // Removal takes the application's own key and leaves the parent, which other entries would
  // share.
  EXPECT_OK(platform::RegistryKey::OpenCurrentUser(kUninstallKey, platform::kKeyRead));
  auto again = RemoveUninstallerRegistryKey(core_.config());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::kNotFound)) << again.error().Message();
}

// The size counts files in kibibytes, truncated; links are not followed, and a
// missing icon leaves out "DisplayIcon" while the other values are written.
TEST_F(PostInstallTest, TheSizeIsInKibibytesAndAMissingIconIsLeftOut) {
  // An empty asset set, so looking up the icon fails. The config holds a pointer to it, so it must
  // outlive that config.
  const updaterconfig::AssetSet noIcon;
  updaterconfig::Config config = core_.config();
  config.Assets = &noIcon;
  // One MiB outside the base folder: following the link would add 1024 to each size below.
  WriteFile(tmp_ / "elsewhere" / "big", std::string(1 << 20, 'x'));
  const std::string link = "../elsewhere/big";  // the link itself is 16 bytes
  struct Case {
    std::vector<std::pair<std::string, std::size_t>> files;
    std::uint32_t kib;
  };
  // The 16 bytes of the link count in each case. The first is 4000 + 5000 + 984 + 16 = 10000, and
  // 10000 / 1024 gives 9. Then 2032 + 16 = 2048 gives exactly 2, 1007 + 16 = 1023 gives 0, and
  // 1008 + 16 = 1024 gives 1.
  const Case cases[] = {
      {{{"a", 4000}, {"app-1.0/b", 5000}, {"app-1.0/sub/c", 984}}, 9},  // 10,000 bytes
      {{{"a", 2032}}, 2},
      {{{"a", 1007}}, 0},
      {{{"a", 1008}}, 1},
  };
  for (const Case& c : cases) {
    // Clears the last case's files and its link, since create_symlink throws if the name is taken.
    // The files are written first because they bring the base folder back for the link.
    fs::remove_all(base());
    for (const auto& [name, size] : c.files) WriteFile(base() / name, std::string(size, 'y'));
    fs::create_symlink(link, base() / "link");
    LogCapture logs;
    ASSERT_OK(CreateUninstallRegistryEntry(config, base().string(), "1.0"));
    auto key = platform::RegistryKey::OpenCurrentUser(entryPath(), platform::kKeyRead);
    ASSERT_OK(key);
    // The fallback cannot be 0, which is the right answer for the 1007-byte case: a missing value
    // would pass there.
    EXPECT_EQ(key->GetDword("EstimatedSize").value_or(0xDEADBEEF), c.kib);
    EXPECT_FALSE(key->GetString("DisplayIcon"));
    EXPECT_FALSE(fs::exists(base() / "app.ico"));
    EXPECT_THAT(logs.Lines(), Contains("error icon not found at orvane.ico :()"));
    ASSERT_OK(RemoveUninstallerRegistryKey(config));
  }
  // The loop removed its last entry, so one more is made to compare the whole list. Twelve names
  // remain, in their usual order.
  ASSERT_OK(CreateUninstallRegistryEntry(config, base().string(), "1.0"));
  auto key = platform::RegistryKey::OpenCurrentUser(entryPath(), platform::kKeyRead);
  ASSERT_OK(key);
  std::vector<std::string> without = kValueNames;
  std::erase(without, "DisplayIcon");
  EXPECT_EQ(key->ValueNames().value_or(std::vector<std::string>{}), without);
}

}  // namespace
}  // namespace orvane::native
