/*
 * Runs GetKnownFolderPath and internal::HomeFolder with an environment that points into a
 * temporary folder, so that results and created folders can be compared with exact paths. The
 * fixture clears the variables before each test and puts the old values back afterwards; a test
 * sets just those it needs and then calls the code in the same process. Cases in one table share
 * one temporary folder, so what an earlier case created is still there for a later one. The
 * environment and the umask belong to the whole process, so these tests must not run in parallel
 * threads.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "support/test_support.h"
#include "platform/util_posix.h"

namespace orvane::platform {
namespace {
namespace fs = std::filesystem;
using ::orvane::testing::TempDir;
using ::orvane::testing::WriteFile;

// Points HOME and the XDG variables into a temporary folder and restores them after.
class KnownFoldersTest : public ::testing::Test {
 protected:
  KnownFoldersTest() {
    // Each value is saved before it is cleared, so the destructor can undo whatever a test sets
    // later.
    for (const char* name : {"HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      // The value is copied into a string because the pointer from getenv need not survive a later
      // setenv or unsetenv. An empty optional records "not set", which is different from set to an
      // empty string.
      saved_[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    // This comes after the loop, which would otherwise save the temporary path as the old HOME.
    // Only the variable is set; the folder is not created here.
    Set("HOME", home().string());
    // Fixes the modes the tests expect whatever umask the runner has: a folder requested with 0777
    // ends up as 0777 & ~022 = 0755.
    old_umask_ = ::umask(022);
  }
  // A variable that was set but empty comes back empty, and one that was missing is removed again.
  ~KnownFoldersTest() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    ::umask(old_umask_);
  }

  static void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  fs::path home() const { return tmp_ / "home"; }

  TempDir tmp_;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
  mode_t old_umask_ = 022;
};

// Returns the permission bits without the file type, so 040755 gives 0755. A path that cannot be
// examined gives 0, which fails a comparison with 0755 instead of needing its own check.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(KnownFoldersTest, FoldersFollowTheXdgVariablesAndAreCreated) {
  struct Case {
    const char* what;
    KnownFolder folder;
    // Only values that begin with a slash are placed below the temporary folder; others reach the
    // variable unchanged, to test relative values.
    std::map<std::string, std::string> env;  // values relative to the temporary folder
    std::string expected;                    // relative to the temporary folder
  };
  const Case cases[] = {
      {"state default", KnownFolder::kLocalAppData, {}, "home/.local/state"},
      {"state set", KnownFolder::kLocalAppData, {{"XDG_STATE_HOME", "/st"}}, "st"},
      {"state relative is ignored",
       KnownFolder::kLocalAppData,
       {{"XDG_STATE_HOME", "rel"}},
       "home/.local/state"},
      {"state with a trailing slash",
       KnownFolder::kLocalAppData,
       {{"XDG_STATE_HOME", "/st2/"}},
       "st2"},
      {"programs default", KnownFolder::kUserProgramFiles, {}, "home/.local/share"},
      {"programs set", KnownFolder::kUserProgramFiles, {{"XDG_DATA_HOME", "/data"}}, "data"},
      {"programs relative is ignored",
       KnownFolder::kUserProgramFiles,
       {{"XDG_DATA_HOME", "data"}},
       "home/.local/share"},
      {"pinned default", KnownFolder::kUserPinned, {}, "home/.local/share/user-pinned"},
      {"pinned set", KnownFolder::kUserPinned, {{"XDG_DATA_HOME", "/data"}}, "data/user-pinned"},
      {"start menu default", KnownFolder::kPrograms, {}, "home/.local/share/applications"},
      {"start menu set", KnownFolder::kPrograms, {{"XDG_DATA_HOME", "/data"}}, "data/applications"},
      {"desktop without user-dirs", KnownFolder::kDesktop, {}, "home/Desktop"},
      {"desktop, config elsewhere and empty",
       KnownFolder::kDesktop,
       {{"XDG_CONFIG_HOME", "/cfg"}},
       "home/Desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this a variable from the previous case would still apply. HOME is left alone, as the
    // defaults are resolved against it.
    for (const char* name : {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      ::unsetenv(name);
    }
    for (const auto& [name, value] : c.env) {
      // The strings are concatenated because joining with the path operator would drop the
      // temporary folder when the right side is absolute. "/st" becomes the temporary path
      // followed by "/st", while "rel" stays relative.
      Set(name.c_str(), value.starts_with('/') ? tmp_.path().string() + value : value);
    }
    fs::path expected = tmp_ / c.expected;
    auto got = GetKnownFolderPath(c.folder);
    ASSERT_OK(got);
    // Paths compare element by element, and a trailing slash counts as an extra empty element. The
    // "/st2/" case therefore passes only if the slash has been removed from the result.
    EXPECT_EQ(*got, expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(ModeOf(expected), 0755u);
  }
}

TEST_F(KnownFoldersTest, DesktopComesFromUserDirs) {
  struct Case {
    const char* what;
    std::string user_dirs;  // "@" stands for the temporary folder
    std::string expected;   // relative to the temporary folder
  };
  const Case cases[] = {
      {"under home", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "home/Schreibtisch"},
      {"absolute, among comments and other folders",
       "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
       "XDG_DESKTOP_DIR=\"@/elsewhere/desk\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n",
       "elsewhere/desk"},
      {"escaped quote and backslash", "XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\" \\\\ 1\"\n",
       "home/My \"Desk\" \\ 1"},
      {"blanks around the equals sign", "  XDG_DESKTOP_DIR =\t\"$HOME/Spaced\"\n", "home/Spaced"},
      {"home itself", "XDG_DESKTOP_DIR=\"$HOME\"\n", "home"},
      {"the last assignment wins",
       "XDG_DESKTOP_DIR=\"$HOME/First\"\nXDG_DESKTOP_DIR=\"$HOME/Second\"\n", "home/Second"},
      {"relative path is ignored", "XDG_DESKTOP_DIR=\"Desk\"\n", "home/Desktop"},
      {"$HOMEx is not home", "XDG_DESKTOP_DIR=\"$HOMEx/Desk\"\n", "home/Desktop"},
      {"unquoted is ignored", "XDG_DESKTOP_DIR=$HOME/Desk\n", "home/Desktop"},
      {"unterminated is ignored", "XDG_DESKTOP_DIR=\"$HOME/Desk\n", "home/Desktop"},
      {"a longer name is another folder", "XDG_DESKTOP_DIRS=\"$HOME/Desk\"\n", "home/Desktop"},
      {"commented out", "# XDG_DESKTOP_DIR=\"$HOME/Desk\"\n", "home/Desktop"},
      {"no final line break", "XDG_DESKTOP_DIR=\"$HOME/Last\"", "home/Last"},
  };
  // Set once for all cases. Since only the file's content changes between them, the differing
  // results also show that the file is read again on each call.
  Set("XDG_CONFIG_HOME", (tmp_ / "config").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.user_dirs;
    // Replaces the first "@" only, so a case can use the mark once.
    if (auto at = text.find('@'); at != std::string::npos)
      text.replace(at, 1, tmp_.path().string());
    WriteFile(tmp_ / "config/user-dirs.dirs", text);
    auto got = GetKnownFolderPath(KnownFolder::kDesktop);
    ASSERT_OK(got);
    EXPECT_EQ(*got, tmp_ / c.expected);
    EXPECT_TRUE(fs::is_directory(tmp_ / c.expected));
  }
}

TEST_F(KnownFoldersTest, MissingParentsAreCreatedWithMode0755) {
  Set("XDG_DATA_HOME", (tmp_ / "a/b/c").string());
  auto got = GetKnownFolderPath(KnownFolder::kPrograms);
  ASSERT_OK(got);
  // Every level is checked, not just the last, because parents created along the way could get a
  // different mode from the folder asked for.
  for (const char* p : {"a", "a/b", "a/b/c", "a/b/c/applications"}) {
    EXPECT_EQ(ModeOf(tmp_ / p), 0755u) << p;
  }
  // Asking again finds the folder in place.
  ASSERT_OK(GetKnownFolderPath(KnownFolder::kPrograms));
}

TEST_F(KnownFoldersTest, AFileInTheWayIsAnErrorNamingIt) {
  WriteFile(tmp_ / "blocker", "not a folder");
  // Here the file sits exactly where the wanted folder belongs; the second half puts it further
  // up, where a parent is needed.
  Set("XDG_STATE_HOME", (tmp_ / "blocker").string());
  EXPECT_THAT(ERROR_MESSAGE(GetKnownFolderPath(KnownFolder::kLocalAppData)),
              ::testing::AllOf(::testing::HasSubstr((tmp_ / "blocker").string()),
                               ::testing::HasSubstr("local application data")));

  Set("XDG_DATA_HOME", (tmp_ / "blocker/below").string());
  EXPECT_THAT(ERROR_MESSAGE(GetKnownFolderPath(KnownFolder::kPrograms)),
              ::testing::HasSubstr((tmp_ / "blocker").string()));
}

TEST_F(KnownFoldersTest, UnreadableUserDirsIsAnError) {
  Set("XDG_CONFIG_HOME", (tmp_ / "config").string());
  // A missing file merely leads to the default desktop, but one that exists and cannot be read
  // must be reported, with its path.
  fs::create_directories(tmp_ / "config/user-dirs.dirs");  // a folder cannot be read as a file
  EXPECT_THAT(ERROR_MESSAGE(GetKnownFolderPath(KnownFolder::kDesktop)),
              ::testing::HasSubstr((tmp_ / "config/user-dirs.dirs").string()));
}

TEST_F(KnownFoldersTest, HomeFallsBackToThePasswordDatabase) {
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // The cast gives the list one element type; a bare nullptr would not deduce together with the
  // string literals. Null stands for an unset HOME, and all three values must lead to the password
  // database.
  for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    SCOPED_TRACE(home != nullptr ? home : "(unset)");
    if (home != nullptr)
      Set("HOME", home);
    else
      ::unsetenv("HOME");
    auto got = internal::HomeFolder();
    ASSERT_OK(got);
    EXPECT_EQ(*got, fs::path(pw->pw_dir).lexically_normal());
  }
  // An absolute HOME takes precedence over the database entry.
  Set("HOME", (tmp_ / "home").string());
  auto got = internal::HomeFolder();
  ASSERT_OK(got);
  EXPECT_EQ(*got, tmp_ / "home");
}

}  // namespace
}  // namespace orvane::platform
