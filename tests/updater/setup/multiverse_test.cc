#include "updater/setup/multiverse.h"

#include <sys/wait.h>
#include <unistd.h>

#include "support/log_capture.h"
#include "support/test_support.h"

namespace orvane::setup {
namespace {

namespace fs = std::filesystem;
using orvane::testing::LogCapture;
using orvane::testing::ReadFile;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;

class MultiverseTest : public ::testing::Test {
 protected:
  std::unique_ptr<Multiverse> Open(ValidateHandler validate = nullptr) {
    auto mv = NewMultiverse({.AppName = "Orvane", .BaseDir = base.string(), .OnValidate = validate});
    EXPECT_TRUE(mv.has_value());
    return std::move(*mv);
  }
  // A finished build in staging, ready to be queued.
  BuildFolder Staged(const std::string& version) {
    fs::path dir = base / "staging";
    WriteFile(dir / "Orvane", "build " + version);
    return {version, dir.string()};
  }
  std::string App(const std::string& version) { return (base / ("app-" + version)).string(); }

  LogCapture logs;
  TempDir tmp;
  fs::path base = tmp / "Tarnwick" / "Orvane";
};

TEST_F(MultiverseTest, ParamsMustNameAppAndBaseDir) {
  EXPECT_EQ(ERROR_MESSAGE(NewMultiverse({.AppName = "", .BaseDir = ""})),
            "MultiverseParams.AppName cannot be empty");
  EXPECT_EQ(ERROR_MESSAGE(NewMultiverse({.AppName = "Orvane", .BaseDir = ""})),
            "MultiverseParams.BaseDir cannot be empty");
}

TEST_F(MultiverseTest, NoStateFileMeansNothingInstalled) {
  auto mv = Open();
  EXPECT_TRUE(logs.Contains("Initializing (Orvane) multiverse @ (" + base.string() + ")"));
  EXPECT_TRUE(logs.Contains("No multiverse information yet"));
  EXPECT_FALSE(mv->GetCurrentVersion().has_value());
  EXPECT_FALSE(mv->HasReadyPending());
  EXPECT_FALSE(mv->ReadyPendingIs(""));
  EXPECT_EQ(mv->String(), "(" + base.string() + ")(current = \"\", ready = \"\")");
  EXPECT_EQ(ERROR_MESSAGE(mv->MakeReadyCurrent()), "No ready to make current");
}

TEST_F(MultiverseTest, DamagedStateFilesAreIgnored) {
  const std::pair<std::string, std::string> cases[] = {
      {"short", "invalid size"},
      {std::string("XRVANINS") + std::string(40, '\0'), "mismatched magic"},
      {std::string("ORVANINS") + std::string(33, '\0'), "invalid length"},
      {std::string("ORVANINS") + std::string(32, '\0') + "\x01" + "x", "mismatched signature"},
  };
  for (const auto& [bytes, why] : cases) {
    WriteFile(base / "state", bytes);
    auto mv = Open();
    EXPECT_TRUE(logs.Contains("Ignoring: failed unmarshalling multiverse state file: " + why)) << why;
    EXPECT_FALSE(mv->GetCurrentVersion().has_value());
  }
}

TEST_F(MultiverseTest, QueueThenPromoteFirstInstall) {
  auto mv = Open();
  ASSERT_OK(mv->QueueReady(Staged("1.0")));
  EXPECT_TRUE(logs.Contains("Queuing ready (1.0)"));
  EXPECT_TRUE(logs.Contains("Storing in (" + App("1.0") + ")"));
  EXPECT_FALSE(fs::exists(base / "staging"));
  EXPECT_EQ(ReadFile(fs::path(App("1.0")) / "Orvane"), "build 1.0");
  EXPECT_TRUE(mv->ReadyPendingIs("1.0"));
  EXPECT_FALSE(mv->GetCurrentVersion().has_value());

  // A later process sees the queued version.
  EXPECT_TRUE(Open()->ReadyPendingIs("1.0"));

  ASSERT_OK(mv->MakeReadyCurrent());
  EXPECT_TRUE(logs.Contains("(" + App("1.0") + ") already at right location"));
  auto current = Open()->GetCurrentVersion();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->Version, "1.0");
  EXPECT_EQ(current->Path, App("1.0"));
  EXPECT_FALSE(mv->HasReadyPending());
}

TEST_F(MultiverseTest, PromotionReplacesAndRemovesTheOldCurrent) {
  auto mv = Open();
  ASSERT_OK(mv->QueueReady(Staged("1.0")));
  ASSERT_OK(mv->MakeReadyCurrent());
  ASSERT_OK(mv->QueueReady(Staged("2.0")));
  ASSERT_OK(mv->MakeReadyCurrent());
  EXPECT_TRUE(logs.Contains("Attempting to make (2.0) the current version over (1.0)"));
  EXPECT_TRUE(logs.Contains("Renaming (" + App("1.0") + ") to (" + App("1.0") + ".old)"));
  EXPECT_TRUE(logs.Contains("Cleaning up (" + App("1.0") + ".old)"));
  EXPECT_FALSE(fs::exists(App("1.0")));
  EXPECT_FALSE(fs::exists(App("1.0") + ".old"));
  EXPECT_TRUE(fs::exists(App("2.0")));
  EXPECT_EQ(Open()->String(), "(" + base.string() + ")(current = \"2.0\", ready = \"\")");
}

// A ready record whose folder is gone must not cost the installed build: the
// promotion fails before the current folder is touched, and the record goes.
TEST_F(MultiverseTest, ReadyVersionWithoutItsFolderIsForgottenAndTheCurrentKept) {
  for (bool file_instead : {false, true}) {
    SCOPED_TRACE(file_instead);
    fs::remove_all(base);
    auto mv = Open();
    ASSERT_OK(mv->QueueReady(Staged("2.0")));
    ASSERT_OK(mv->MakeReadyCurrent());
    ASSERT_OK(mv->QueueReady(Staged("3.0")));
    fs::remove_all(App("3.0"));
    if (file_instead) WriteFile(App("3.0"), "not a folder");

    auto r = mv->MakeReadyCurrent();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("ready version (3.0) has no folder"));
    EXPECT_EQ(ReadFile(fs::path(App("2.0")) / "Orvane"), "build 2.0");
    EXPECT_FALSE(fs::exists(App("2.0") + ".old"));
    EXPECT_EQ(mv->String(), "(" + base.string() + ")(current = \"2.0\", ready = \"\")");
    EXPECT_EQ(Open()->String(), mv->String());
  }
}

TEST_F(MultiverseTest, MissingCurrentFolderIsPromotedOverWithoutBackup) {
  auto mv = Open();
  ASSERT_OK(mv->QueueReady(Staged("1.0")));
  ASSERT_OK(mv->MakeReadyCurrent());
  fs::remove_all(App("1.0"));
  // The recorded version is reported even though its folder is gone.
  EXPECT_EQ(Open()->GetCurrentVersion()->Version, "1.0");

  ASSERT_OK(mv->QueueReady(Staged("2.0")));
  ASSERT_OK(mv->MakeReadyCurrent());
  EXPECT_TRUE(logs.Contains("Was going to back up current's folder, but got: "));
  EXPECT_TRUE(logs.Contains("This means the state didn't match what was actually on disk"));
  EXPECT_TRUE(logs.Contains("Let's just go with the ready version and cross fingers"));
  EXPECT_EQ(Open()->GetCurrentVersion()->Version, "2.0");
}

TEST_F(MultiverseTest, ReplacingAReadyVersionLeavesItsFolderAndClearsLeftovers) {
  auto mv = Open();
  ASSERT_OK(mv->QueueReady(Staged("1.0")));
  WriteFile(fs::path(App("2.0")) / "stale", "leftover");
  ASSERT_OK(mv->QueueReady(Staged("2.0")));
  EXPECT_TRUE(logs.Contains("Replacing ready (1.0) with (2.0)"));
  EXPECT_TRUE(fs::exists(App("1.0")));
  EXPECT_FALSE(fs::exists(fs::path(App("2.0")) / "stale"));
  EXPECT_EQ(ReadFile(fs::path(App("2.0")) / "Orvane"), "build 2.0");
  EXPECT_TRUE(mv->ReadyPendingIs("2.0"));
  EXPECT_FALSE(mv->ReadyPendingIs("1.0"));
}

TEST_F(MultiverseTest, QueueRefusesRelativePathsAndTheInstalledVersion) {
  auto mv = Open();
  EXPECT_EQ(ERROR_MESSAGE(mv->QueueReady({"1.0", "relative/dir"})),
            "Internal error: Ready BuildFolder must have absolute path, but got (relative/dir)");
  EXPECT_FALSE(mv->HasReadyPending());

  // Versions name folders; one that would lead elsewhere is refused.
  for (const std::string& bad : std::vector<std::string>{"", "..", "../../outside", "a/b", std::string("v\0x", 3)}) {
    EXPECT_THAT(ERROR_MESSAGE(mv->QueueReady(Staged(bad))), ::testing::HasSubstr("cannot name a folder"));
  }
  EXPECT_FALSE(fs::exists(tmp / "outside"));
  EXPECT_FALSE(mv->HasReadyPending());

  ASSERT_OK(mv->QueueReady(Staged("1.0")));
  ASSERT_OK(mv->MakeReadyCurrent());
  // Queuing the installed version again must not delete the installed build.
  EXPECT_FALSE(mv->QueueReady(Staged("1.0")).has_value());
  EXPECT_EQ(ReadFile(fs::path(App("1.0")) / "Orvane"), "build 1.0");
  EXPECT_FALSE(mv->HasReadyPending());
}

TEST_F(MultiverseTest, ValidationGuardsThePromotion) {
  auto mv = Open([](const fs::path& dir) -> Result<> {
    return Fail(Errorf("bad build in {}", dir.filename().string()));
  });
  ASSERT_OK(mv->QueueReady(Staged("1.0")));
  EXPECT_EQ(ERROR_MESSAGE(mv->MakeReadyCurrent()), "while validating new version: bad build in app-1.0");
  EXPECT_TRUE(mv->ReadyPendingIs("1.0"));
  EXPECT_FALSE(mv->GetCurrentVersion().has_value());

  auto unchecked = Open();
  ASSERT_OK(unchecked->ValidateCurrent());
  EXPECT_TRUE(logs.Contains("No validate handler, assuming good!"));
}

TEST_F(MultiverseTest, ApplicationsDirHoldsTheCurrentVersion) {
  fs::path apps = tmp / "Applications";
  auto mv = *NewMultiverse({.AppName = "Orvane", .BaseDir = base.string(), .ApplicationsDir = apps.string()});
  ASSERT_OK(mv->QueueReady(Staged("1.0")));
  ASSERT_OK(mv->MakeReadyCurrent());
  EXPECT_EQ(ReadFile(apps / "Orvane.app" / "Orvane"), "build 1.0");
  ASSERT_OK(mv->QueueReady(Staged("2.0")));
  ASSERT_OK(mv->MakeReadyCurrent());
  EXPECT_EQ(ReadFile(apps / "Orvane.app" / "Orvane"), "build 2.0");
  EXPECT_FALSE(fs::exists(apps / "Orvane.app.old"));
  EXPECT_EQ(mv->GetCurrentVersion()->Path, (apps / "Orvane.app").string());
}

TEST_F(MultiverseTest, StagingIsHandedOutEmptyAndCleaned) {
  auto mv = Open();
  auto staging = mv->MakeStagingFolder();
  ASSERT_OK(staging);
  WriteFile(fs::path(*staging) / "partial", "x");
  ASSERT_OK(mv->MakeStagingFolder());
  EXPECT_TRUE(fs::is_empty(*staging));
  ASSERT_OK(mv->CleanStagingFolder());
  EXPECT_FALSE(fs::exists(*staging));
  ASSERT_OK(mv->CleanStagingFolder());
}

// The old version stays current when its folder cannot be moved aside (on Windows:
// the application holds files in it; here: the base folder is read-only to us).
TEST_F(MultiverseTest, PromotionThatCannotMoveTheCurrentFolderChangesNothing) {
  auto uid = orvane::testing::UnprivilegedUid();
  if (!uid) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  auto mv = Open();
  ASSERT_OK(mv->QueueReady(Staged("1.0")));
  ASSERT_OK(mv->MakeReadyCurrent());
  ASSERT_OK(mv->QueueReady(Staged("2.0")));
  // Run the promotion in a child process as an unprivileged user.
  orvane::testing::GiveTo(tmp.path(), *uid);
  fs::permissions(base, fs::perms::owner_read | fs::perms::owner_exec);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(*uid) != 0 || setuid(*uid) != 0) _exit(3);
    auto child = NewMultiverse({.AppName = "Orvane", .BaseDir = base.string()});
    _exit(child && !(*child)->MakeReadyCurrent().has_value() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  fs::permissions(base, fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the promotion should have failed";
  auto after = Open();
  EXPECT_EQ(after->GetCurrentVersion()->Version, "1.0");
  EXPECT_TRUE(after->ReadyPendingIs("2.0"));
  EXPECT_TRUE(fs::exists(App("1.0")));
  EXPECT_TRUE(fs::exists(App("2.0")));
}

}  // namespace
}  // namespace orvane::setup
