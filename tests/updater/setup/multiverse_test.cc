/*
 * Drives a Multiverse over a real temporary folder and checks what it leaves there: the state
 * file, the version folders, staging and the log. The usual path is to write a build into staging,
 * queue it as ready, which moves it to its app folder, and promote it, which makes it current and
 * drops the previous one. Opening the same base folder again proves that a result reached the disk
 * and is not just held in memory. The last tests write the remains of killed runs by hand before
 * taking the lock, and fork a child where another process or user is needed.
 */
#include "updater/setup/multiverse.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/fs.h"
#include "platform/lock.h"
#include "support/log_capture.h"
#include "updater/installation_info.h"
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
  // Opening reads the state but does not take the lock, so several instances may live on one base
  // folder; changes made through one are not seen by another that is already open until it locks.
  std::unique_ptr<Multiverse> Open(ValidateHandler validate = nullptr) {
    auto mv = NewMultiverse({.AppName = "Orvane", .BaseDir = base.string(), .OnValidate = validate});
    EXPECT_TRUE(mv.has_value());
    return std::move(*mv);
  }
  // A finished build in staging, ready to be queued.
  BuildFolder Staged(const std::string& version) {
    // Every version is written to this same folder, so a build has to be queued before the next
    // one is staged. The content carries the version, which lets a later read of Orvane tell whose
    // build a folder holds.
    fs::path dir = base / "staging";
    WriteFile(dir / "Orvane", "build " + version);
    return {version, dir.string()};
  }
  std::string App(const std::string& version) { return (base / ("app-" + version)).string(); }
  // Writes a well-formed state file without going through QueueReady, so a test can record
  // versions that QueueReady would refuse, or versions that have no folder.
  void WriteState(const std::string& installed, const std::string& ready) {
    updater::InstallationInfo info;
    info.set_installed_version(installed);
    info.set_ready_version(ready);
    WriteFile(base / "state", *updater::MarshalInstallationInfo(info));
  }
  // Sorted because a directory listing has no promised order, and the result is compared whole
  // with a sorted list.
  std::vector<std::string> Names() {
    auto names = platform::ListNames(base);
    EXPECT_TRUE(names.has_value());
    std::sort(names->begin(), names->end());
    return *names;
  }

  LogCapture logs;
  // Must stay declared before base, whose initializer uses it.
  TempDir tmp;
  // Two levels below tmp, so that ../../victim taken from here is tmp/victim, still inside the
  // temporary folder.
  fs::path base = tmp / "Tarnwick" / "Orvane";
};

TEST_F(MultiverseTest, ParamsMustNameAppAndBaseDir) {
  // Both fields are empty here and the AppName message wins: AppName is checked first.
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
  // An empty ready version means that nothing is ready, so asking for the empty string must not
  // match it.
  EXPECT_FALSE(mv->ReadyPendingIs(""));
  EXPECT_EQ(mv->String(), "(" + base.string() + ")(current = \"\", ready = \"\")");
  EXPECT_EQ(ERROR_MESSAGE(mv->MakeReadyCurrent()), "No ready to make current");
}

TEST_F(MultiverseTest, DamagedStateFilesAreIgnored) {
  // The cases fail on different checks: five bytes are too few; a wrong first letter spoils the
  // eight-byte magic; then, after the magic and 32 more bytes, a length byte of 0 is refused,
  // while a length of 1 followed by one byte gets as far as the signature.
  const std::pair<std::string, std::string> cases[] = {
      {"short", "invalid size"},
      {std::string("XRVANINS") + std::string(40, '\0'), "mismatched magic"},
      {std::string("ORVANINS") + std::string(33, '\0'), "invalid length"},
      {std::string("ORVANINS") + std::string(32, '\0') + "\x01" + "x", "mismatched signature"},
  };
  for (const auto& [bytes, why] : cases) {
    WriteFile(base / "state", bytes);
    auto mv = Open();
    // The log is captured across the whole loop, so the reason is part of the text searched for;
    // otherwise the first case's line would satisfy the later ones.
    EXPECT_TRUE(logs.Contains("Ignoring: failed unmarshalling multiverse state file: " + why)) << why;
    EXPECT_FALSE(mv->GetCurrentVersion().has_value());
  }
}

// Versions name folders that are started, moved and removed: a state naming
// anything else is damaged, and nothing it names is used.
TEST_F(MultiverseTest, StateVersionsThatAreNotPlainNamesDamageTheState) {
  WriteFile(tmp / "victim" / "Orvane", "not ours");
  // One bad name discards the whole state: in the second pair the installed 1.0 is a fine name,
  // yet no current version may be reported. In the last pair the empty installed version is legal
  // and the ready "." does the damage.
  const std::pair<std::string, std::string> cases[] = {
      {"../../victim", ""}, {"1.0", "../../victim"}, {"a/b", ""}, {"..", ""}, {"", "."}};
  for (const auto& [installed, ready] : cases) {
    SCOPED_TRACE(installed + " | " + ready);
    WriteState(installed, ready);
    auto mv = Open();
    EXPECT_TRUE(logs.Contains("Ignoring: multiverse state file is damaged: "));
    ASSERT_TRUE(mv->StateDamage().has_value());
    EXPECT_THAT(mv->StateDamage()->Message(), ::testing::HasSubstr("cannot name a folder"));
    EXPECT_FALSE(mv->GetCurrentVersion().has_value());
    EXPECT_FALSE(mv->HasReadyPending());
    ASSERT_OK(mv->Lock({}));  // clears leftovers, but no version folder on a damaged state's word
  }
  EXPECT_EQ(ReadFile(tmp / "victim" / "Orvane"), "not ours");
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
  // Without an ApplicationsDir a version has the same folder, app-1.0, when ready and when
  // current, so promoting it moves nothing and only the record changes.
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
  // The old current is moved aside before it is deleted, so an interrupted promotion still has a
  // build to go back to; Lock looks for this .old name when it restores one.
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
  // The second round puts a plain file where the folder was, so a check that the path merely
  // exists would not be enough.
  for (bool file_instead : {false, true}) {
    SCOPED_TRACE(file_instead);
    // Without this the second round would start with 2.0 installed, and queuing 2.0 again would be
    // refused.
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
    // The ready record has to be gone from the state file too, or the next process would try the
    // same promotion and fail again.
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
  // There is nothing to move to .old, so the backup fails, is logged and the promotion goes on. A
  // current folder that exists but cannot be moved stops the promotion instead.
  EXPECT_TRUE(logs.Contains("Was going to back up current's folder, but got: "));
  EXPECT_TRUE(logs.Contains("This means the state didn't match what was actually on disk"));
  EXPECT_TRUE(logs.Contains("Let's just go with the ready version and cross fingers"));
  EXPECT_EQ(Open()->GetCurrentVersion()->Version, "2.0");
}

TEST_F(MultiverseTest, ReplacingAReadyVersionLeavesItsFolderAndClearsLeftovers) {
  auto mv = Open();
  ASSERT_OK(mv->QueueReady(Staged("1.0")));
  // A folder the state does not name, as a queueing cut short could leave. It must be cleared and
  // not merged into, or the new build would contain files that are not its own.
  WriteFile(fs::path(App("2.0")) / "stale", "leftover");
  ASSERT_OK(mv->QueueReady(Staged("2.0")));
  EXPECT_TRUE(logs.Contains("Replacing ready (1.0) with (2.0)"));
  // Queuing drops only the record of 1.0. Its folder is now named by nothing in the state, which
  // is the kind of folder Lock removes.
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
    // The bad name goes into the version alone, while the path stays the valid staging folder, so
    // the refusal can come only from the version. The string with a NUL is built with an explicit
    // length of 3, because the literal alone would end after "v".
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
  // The message shows which folder the handler was given: the queued app-1.0, not staging.
  EXPECT_EQ(ERROR_MESSAGE(mv->MakeReadyCurrent()), "while validating new version: bad build in app-1.0");
  // A build that fails validation stays ready, unlike a ready version whose folder is missing,
  // which is forgotten.
  EXPECT_TRUE(mv->ReadyPendingIs("1.0"));
  EXPECT_FALSE(mv->GetCurrentVersion().has_value());

  auto unchecked = Open();
  // Succeeds although no version is current here: with no handler there is nothing to ask.
  ASSERT_OK(unchecked->ValidateCurrent());
  EXPECT_TRUE(logs.Contains("No validate handler, assuming good!"));
}

TEST_F(MultiverseTest, ApplicationsDirHoldsTheCurrentVersion) {
  fs::path apps = tmp / "Applications";
  // Here the current build lives under a fixed name made from AppName, so the second promotion has
  // to free the path that 1.0 occupies before 2.0 can take it.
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
  // Looks at the first call's path after the second call. fs::is_empty throws for a missing path,
  // so the folder must have been made again in the same place, without the partial file.
  EXPECT_TRUE(fs::is_empty(*staging));
  ASSERT_OK(mv->CleanStagingFolder());
  EXPECT_FALSE(fs::exists(*staging));
  // Cleaning a staging folder that is already gone is a success, so a caller need not know whether
  // one was made.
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
  // The child owns the folder after GiveTo, so these owner bits bind it: it can list the folder
  // and reach the state, but renaming an entry needs write permission. Root would pass over the
  // bits, hence the child.
  fs::permissions(base, fs::perms::owner_read | fs::perms::owner_exec);
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, since a process that has given up root may no longer change it. Exit
    // code 3 tells a failed switch from a promotion that wrongly succeeded, which gives 1.
    if (setgid(*uid) != 0 || setuid(*uid) != 0) _exit(3);
    auto child = NewMultiverse({.AppName = "Orvane", .BaseDir = base.string()});
    // The code is 0 when the promotion fails as expected. _exit skips the destructors and exit
    // handlers the child inherited, so it does not clean up the parent's temporary folder.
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

// A killed run leaves things only this program makes; the next holder of the lock
// removes them, and puts back a current build that was moved aside.
TEST_F(MultiverseTest, LockClearsWhatInterruptedRunsLeft) {
  // One interrupted run: what the state file says, what lies in the base folder, and the exact
  // listing expected once the lock is taken.
  struct Case {
    std::string name;
    std::string installed, ready;
    std::vector<std::string> before;  // folders made in the base folder ("f:" a file)
    std::vector<std::string> after;   // everything left, sorted
  };
  // The state decides what an .old folder is worth. With 2.0 installed, app-1.0.old is waste; with
  // 1.0 installed and no app-1.0, it is the current build and gets its name back; app-2.0.old
  // beside a whole app-2.0 is waste again. Among the temporaries, state.tmp-0123 goes without
  // being listed in TemporaryPrefixes, while orvane-updater and app.ico stay because they lack the
  // .tmp- part. The updater.lock in each result comes from taking the lock.
  const Case cases[] = {
      {"promotion cut after the state was saved", "2.0", "", {"app-1.0.old", "app-2.0"},
       {"app-2.0", "state", "updater.lock"}},
      {"promotion cut before the state was saved", "1.0", "2.0", {"app-1.0.old", "app-2.0"},
       {"app-1.0", "app-2.0", "state", "updater.lock"}},
      {"queueing cut before the state was saved", "1.0", "", {"app-1.0", "app-3.0", "staging"},
       {"app-1.0", "state", "updater.lock"}},
      {"temporaries", "1.0", "",
       {"app-1.0", "f:state.tmp-0123", "f:orvane-updater.tmp-4567", "f:orvane-updater", "f:app.ico"},
       {"app-1.0", "app.ico", "orvane-updater", "state", "updater.lock"}},
      {"both versions named", "1.0", "2.0", {"app-1.0", "app-2.0", "app-2.0.old"},
       {"app-1.0", "app-2.0", "state", "updater.lock"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base);
    WriteState(c.installed, c.ready);
    for (const std::string& entry : c.before) {
      if (entry.starts_with("f:")) {
        WriteFile(base / entry.substr(2), "x");
      } else {
        WriteFile(base / entry / "Orvane", "build " + entry);
      }
    }
    // Open passes no TemporaryPrefixes, so the parameters are spelled out here.
    auto mv = NewMultiverse({.AppName = "Orvane",
                             .BaseDir = base.string(),
                             .TemporaryPrefixes = {"orvane-updater.tmp-"}});
    ASSERT_OK(mv);
    ASSERT_OK((*mv)->Lock({}));
    EXPECT_EQ(Names(), c.after);
    EXPECT_EQ((*mv)->GetCurrentVersion()->Version, c.installed);
  }
  // The restored folder is the one that was moved aside.
  fs::remove_all(base);
  WriteState("1.0", "2.0");
  // The content differs from the ready build's, so the check below can tell a restored folder from
  // one filled with 2.0.
  WriteFile(base / "app-1.0.old" / "Orvane", "the current build");
  WriteFile(base / "app-2.0" / "Orvane", "build 2.0");
  auto mv = Open();
  ASSERT_OK(mv->Lock({}));
  EXPECT_TRUE(logs.Contains("Restoring (" + App("1.0") + ".old) to (" + App("1.0") + ")"));
  EXPECT_EQ(ReadFile(base / "app-1.0" / "Orvane"), "the current build");
}

// One process at a time: a second waits as long as it was told, reporting as it
// waits, and reads the state again once it holds the lock.
TEST_F(MultiverseTest, TheLockIsHeldByOneAtATime) {
  auto first = Open();
  ASSERT_OK(first->Lock({}));
  auto second = Open();
  // A busy lock is a successful answer of false, not an error. It is refused even inside one
  // process, because the lock belongs to the Multiverse object that took it.
  auto tried = second->TryLock();
  ASSERT_OK(tried);
  EXPECT_FALSE(*tried);

  std::vector<std::chrono::seconds> reports;
  auto waited = second->Lock({.timeout = std::chrono::milliseconds(300),
                              .onWait = [&](std::chrono::seconds s) { reports.push_back(s); }});
  ASSERT_FALSE(waited.has_value());
  // A wait that runs out is an error of its own kind, where TryLock would answer false.
  EXPECT_TRUE(waited.error().Is(ErrorKind::kBusy));
  EXPECT_THAT(waited.error().Message(),
              ::testing::HasSubstr("another orvane-updater is working on (" + base.string() + ")"));
  ASSERT_EQ(reports.size(), 1u);  // once as the wait begins

  // The first holder changes the state, then lets go.
  ASSERT_OK(first->QueueReady(Staged("1.0")));
  // Destroying the holder is what releases the lock.
  first.reset();
  ASSERT_OK(second->Lock({.timeout = std::chrono::seconds(5)}));
  EXPECT_TRUE(second->ReadyPendingIs("1.0"));
  tried = second->TryLock();  // held already
  ASSERT_OK(tried);
  EXPECT_TRUE(*tried);

  // Another process cannot have it meanwhile.
  pid_t pid = fork();
  if (pid == 0) {
    // Goes straight to the lock file, since the exclusion has to work between processes. The code
    // is 0 only when the call itself succeeded and yielded no lock; an error or a granted lock
    // gives 1.
    auto lock = platform::FileLock::TryLock(base / "updater.lock");
    _exit(lock && !lock->has_value() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace orvane::setup
