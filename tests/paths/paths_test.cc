/*
 * Checks where the data directory is looked for: an environment variable first, then the XDG state
 * folder, then the state folder below the home. Each case sets its variables through Env, which
 * puts the old values back at the end of the scope, so cases do not affect each other. The
 * environment belongs to the whole process, so nothing else may rely on these variables meanwhile.
 */
#include "paths/paths.h"

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace orvane::paths {
namespace {
namespace fs = std::filesystem;
using ::orvane::testing::TempDir;
using ::orvane::testing::WriteFile;

// Sets (a value) or removes (nullopt) environment variables while it lives.
class Env {
 public:
  explicit Env(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied before Set runs, because the pointer from getenv may not survive a
      // change to the environment. A variable that was absent is kept as nullopt and is removed
      // again at the end.
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      Set(name, value);
    }
  }
  ~Env() {
    for (const auto& [name, value] : saved_) Set(name, value);
  }
  // A copy would restore the same variables a second time, perhaps over newer values.
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DataDirectoryTest, TheVariableWinsElseTheStateFolderIsUsedAndMade) {
  TempDir tmp;
  const std::string home = (tmp / "home").string();
  const std::string state = (tmp / "state").string();
  const struct {
    std::string what;
    std::optional<std::string> variable;  // ORVANE_DATA_DIRECTORY
    std::optional<std::string> xdg_state;
    // An empty variable still counts as set and gives an empty path; only an absent one leads on
    // to the state folders.
    fs::path want;
  } cases[] = {
      {"the variable", "/somewhere/else", state, "/somewhere/else"},
      {"the variable, even empty", "", state, ""},
      {"the XDG state folder", std::nullopt, state, tmp / "state" / "Tarnwick" / "Orvane"},
      {"the home's state folder", std::nullopt, std::nullopt,
       tmp / "home" / ".local" / "state" / "Tarnwick" / "Orvane"},
      {"a relative XDG value is ignored", std::nullopt, "relative/state",
       tmp / "home" / ".local" / "state" / "Tarnwick" / "Orvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env env({{"ORVANE_DATA_DIRECTORY", c.variable}, {"XDG_STATE_HOME", c.xdg_state},
             {"HOME", home}});
    auto dir = DataDirectory();
    ASSERT_OK(dir);
    EXPECT_EQ(*dir, c.want);
    // For .local/state/Tarnwick/Orvane, going up two parents gives .local/state, the folder that
    // must exist after the call.
    if (!c.variable) {
      // The known folder is made; the data folder below it is left to its users.
      EXPECT_TRUE(fs::is_directory(c.want.parent_path().parent_path()));
    }
  }
  // A path taken from the variable is returned as given, without being created.
  EXPECT_FALSE(fs::exists("/somewhere/else"));
}

TEST(DataDirectoryTest, AStateFolderThatCannotBeMadeIsAnError) {
  TempDir tmp;
  // A plain file stands where a parent folder is needed, so creating the state folder fails even
  // for root, whom permissions would not stop.
  WriteFile(tmp / "file", "in the way");
  Env env({{"ORVANE_DATA_DIRECTORY", std::nullopt},
           {"XDG_STATE_HOME", (tmp / "file" / "state").string()}});
  auto dir = DataDirectory();
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error().Message(),
              ::testing::StartsWith("failed to get local app data path: get local application "
                                    "data folder: "));
  EXPECT_THAT(dir.error().Message(), ::testing::HasSubstr((tmp / "file").string()));
}

}  // namespace
}  // namespace orvane::paths
