#include "updater/setup/multiverse.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/names.h"
#include "platform/os_error.h"
#include "log/log.h"
#include "text/quote.h"

namespace orvane::setup {
namespace {

namespace fs = std::filesystem;
using updater::InstallationInfo;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kStaging = "staging";
constexpr std::string_view kStateFile = "state";
// Used both to build folder names and to recognise them during cleanup, so a folder with this
// prefix that the state does not name is removed.
constexpr std::string_view kVersionPrefix = "app-";
// Has to equal the suffix MakeReadyCurrent adds to the folder it moves aside, or cleanup could not
// recognise an interrupted switch.
constexpr std::string_view kBackupSuffix = ".old";
constexpr auto kLockPoll = std::chrono::milliseconds(100);
constexpr auto kLockReport = std::chrono::seconds(5);

// Folders are compared as strings further down, so both sides must be in the same cleaned form.
std::string Clean(const fs::path& p) { return platform::CleanPath(p).string(); }

std::string Join(std::string_view dir, std::string_view name) {
  return Clean(platform::PathFromUtf8(dir) / platform::PathFromUtf8(name));
}

class multiverse final : public Multiverse {
 public:
  explicit multiverse(MultiverseParams params) : params_(std::move(params)) {}

  const MultiverseParams& params() const { return params_; }

  // Reads without the lock, so the result is provisional until TryLock or Lock reads the state
  // again. A missing file is a normal first run; any other failure is kept as damage and leaves
  // the state empty.
  void Load() {
    auto r = readState();
    if (r) {
      log::Infof("{}", String());
      return;
    }
    if (r.error().RootKind() == ErrorKind::kNotFound) {
      log::Infof("No multiverse information yet");
    } else {
      log::Infof("Ignoring: {}", r.error());
      damage_ = r.error();
    }
  }

  const std::optional<Error>& StateDamage() const override { return damage_; }

  const std::string& BaseDir() const override { return params_.BaseDir; }

  Result<bool> TryLock() override {
    // A lock already held is reported at once, without reading the state or cleaning again.
    if (lock_) return true;
    auto got = acquire();
    // Passes on both an error and a plain false, which means that another process holds the lock.
    if (!got || !*got) return got;
    afterLock();
    return true;
  }

  Result<> Lock(const LockWait& wait) override {
    if (lock_) return {};
    // The lock is tried before the time is checked, so a timeout of zero means exactly one try and
    // no onWait call. With 120 s, onWait is called at about 0, 5, 10 s and so on until the lock is
    // free or the time is up.
    const Clock::time_point start = Clock::now();
    Clock::time_point report = start;
    for (;;) {
      auto got = acquire();
      if (!got) return Fail(got.error());
      if (*got) break;
      const auto waited = Clock::now() - start;
      if (waited >= wait.timeout) {
        return Fail(Errorf(ErrorKind::kBusy,
                           "another orvane-updater is working on ({}); waited {} s for it to "
                           "finish, try again later",
                           params_.BaseDir,
                           std::chrono::duration_cast<std::chrono::seconds>(waited).count()));
      }
      if (Clock::now() >= report) {
        if (wait.onWait) wait.onWait(std::chrono::duration_cast<std::chrono::seconds>(waited));
        // Stepping from the last due time, not from now, keeps the reports from drifting by the
        // polling delay.
        report += kLockReport;
      }
      // A stop request is noticed after a failed try, so within about one polling interval.
      if (wait.stop.stop_requested()) return Fail(Errorf(ErrorKind::kCancelled, "cancelled"));
      std::this_thread::sleep_for(kLockPoll);
    }
    afterLock();
    return {};
  }

  Result<> CleanStagingFolder() override { return platform::RemoveAll(stagingFolderPath()); }

  std::optional<BuildFolder> GetCurrentVersion() const override {
    // Goes by the record alone: the folder may be gone from the disk, which MakeReadyCurrent
    // checks for itself.
    if (state_.installed_version().empty()) return std::nullopt;
    return BuildFolder{state_.installed_version(), makePathForCurrent(state_.installed_version())};
  }

  bool HasReadyPending() const override { return !state_.ready_version().empty(); }

  bool ReadyPendingIs(std::string_view version) const override {
    // The first test keeps an empty version from matching when nothing is ready.
    return !state_.ready_version().empty() && state_.ready_version() == version;
  }

  std::string String() const override {
    return fmt::format("({})(current = {}, ready = {})", params_.BaseDir,
                       text::Quote(state_.installed_version()), text::Quote(state_.ready_version()));
  }

  Result<std::string> MakeStagingFolder() override {
    std::string staging = stagingFolderPath();
    // Emptied first, so that files of an abandoned build cannot end up in the new one.
    if (auto r = platform::RemoveAll(staging); !r) return Fail(r.error());
    if (auto r = platform::MakeDirs(staging, 0755); !r) return Fail(r.error());
    return staging;
  }

  Result<> ValidateCurrent() override {
    // Meant for when a version is installed, since the path is built from the recorded name.
    return validateDir(makePathForCurrent(state_.installed_version()));
  }

  Result<> QueueReady(const BuildFolder& build) override {
    if (!state_.ready_version().empty()) {
      log::Infof("Replacing ready ({}) with ({})", state_.ready_version(), build.Version);
    } else {
      log::Infof("Queuing ready ({})", build.Version);
    }
    if (!platform::PathFromUtf8(build.Path).is_absolute()) {
      return Fail(Errorf("Internal error: Ready BuildFolder must have absolute path, but got ({})",
                         build.Path));
    }
    // Versions come from the update server and name folders: one plain name only.
    if (!platform::IsPlainName(build.Version)) {
      return Fail(Errorf("Internal error: version {} cannot name a folder", text::Quote(build.Version)));
    }
    // Queuing the installed version would delete the installed build below.
    if (!state_.installed_version().empty() && build.Version == state_.installed_version() &&
        makePathForCurrent(build.Version) == Join(params_.BaseDir, versionToBasename(build.Version))) {
      return Fail(Errorf("Internal error: Ready version ({}) is the installed version", build.Version));
    }

    std::string dest = Join(params_.BaseDir, versionToBasename(build.Version));
    log::Infof("Storing in ({})", dest);
    // A build already in its place must not be removed as a leftover.
    if (Clean(build.Path) != dest) {
      if (auto r = platform::RemoveAll(dest); !r) {
        return Fail(Wrap(r.error(), "making sure ready version's folder does not exist"));
      }
      if (auto r = platform::Rename(build.Path, dest); !r) {
        return Fail(Wrap(r.error(), "moving ready version to its proper place"));
      }
    }
    state_.set_ready_version(build.Version);
    if (auto r = saveState(); !r) {
      return Fail(Wrap(r.error(), "updating multiverse state with new ready"));
    }
    return {};
  }

  Result<> MakeReadyCurrent() override {
    if (state_.ready_version().empty()) return Fail(Errorf("No ready to make current"));
    const std::string ready = state_.ready_version();
    log::Infof("Attempting to make ({}) the current version over ({})", ready,
               state_.installed_version());

    std::string ready_dir = Join(params_.BaseDir, versionToBasename(ready));
    if (auto r = validateDir(ready_dir); !r) return r;
    // Moving the current folder aside for a ready folder that is not there would
    // leave no build at all. The record is dropped, so that the next upgrade
    // builds the version again.
    auto ready_info = platform::Stat(ready_dir);
    if (!ready_info || !ready_info->IsDirectory()) {
      Error missing = ready_info ? platform::OsError("stat", ready_dir, ENOTDIR) : ready_info.error();
      state_.clear_ready_version();
      if (auto r = saveState(); !r) log::WithError(r.error()).Warnf("Could not forget the ready version");
      return Fail(Wrapf(std::move(missing), "ready version ({}) has no folder", ready));
    }

    std::optional<std::string> current_dir, backup_dir;
    if (auto current = GetCurrentVersion()) {
      if (auto info = platform::Stat(current->Path); !info) {
        log::Infof("Was going to back up current's folder, but got: {}", info.error());
        log::Infof("This means the state didn't match what was actually on disk");
        log::Infof("Let's just go with the ready version and cross fingers");
      } else {
        current_dir = current->Path;
        backup_dir = current->Path + ".old";
        log::Infof("Renaming ({}) to ({})", *current_dir, *backup_dir);
        if (auto r = platform::Rename(*current_dir, *backup_dir); !r) return r;
      }
    }

    std::string dest = makePathForCurrent(ready);
    if (dest == ready_dir) {
      log::Infof("({}) already at right location", ready_dir);
    } else {
      log::Infof("Renaming ({}) to ({})", ready_dir, dest);
      auto moved = platform::MakeDirs(platform::PathFromUtf8(dest).parent_path(), 0755);
      if (moved) moved = platform::Rename(ready_dir, dest);
      if (!moved) {
        if (backup_dir) (void)platform::Rename(*backup_dir, *current_dir);
        return moved;
      }
    }

    // The state names the new version before the old folder goes: a state that
    // cannot be saved puts both folders back, so it never names a removed build.
    const std::string previous = state_.installed_version();
    state_.set_installed_version(ready);
    state_.clear_ready_version();
    if (auto saved = saveState(); !saved) {
      state_.set_installed_version(previous);
      state_.set_ready_version(ready);
      if (dest != ready_dir) (void)platform::Rename(dest, ready_dir);
      if (backup_dir) (void)platform::Rename(*backup_dir, *current_dir);
      return saved;
    }
    if (backup_dir) {
      log::Infof("Cleaning up ({})", *backup_dir);
      (void)platform::RemoveAll(*backup_dir);
    }
    return {};
  }

 private:
  std::string statePath() const { return Join(params_.BaseDir, kStateFile); }
  std::string stagingFolderPath() const { return Join(params_.BaseDir, kStaging); }
  static std::string versionToBasename(std::string_view version) {
    return std::string(kVersionPrefix) + std::string(version);
  }
  std::string makePathForCurrent(std::string_view version) const {
    // Here the path does not depend on the version: the application keeps one fixed place and each
    // switch replaces what is there.
    if (!params_.ApplicationsDir.empty()) {
      return Join(params_.ApplicationsDir, params_.AppName + ".app");
    }
    return Join(params_.BaseDir, versionToBasename(version));
  }

  Result<> validateDir(const std::string& dir) {
    // Without a handler every folder passes, even one that does not exist, so MakeReadyCurrent
    // checks for the folder separately.
    if (!params_.OnValidate) {
      log::Infof("No validate handler, assuming good!");
      return {};
    }
    log::Infof("Validating ({}) ...", dir);
    if (auto r = params_.OnValidate(dir); !r) {
      return Fail(Wrap(r.error(), "while validating new version"));
    }
    return {};
  }

  Result<bool> acquire() {
    // The lock file lives in the base folder, which on a first install does not exist yet.
    if (auto r = platform::MakeDirs(params_.BaseDir, 0755); !r) {
      return Fail(Wrap(r.error(), "creating the base folder"));
    }
    auto lock = platform::FileLock::TryLock(Join(params_.BaseDir, kInstallationLockFile));
    if (!lock) return Fail(Wrap(lock.error(), "locking the installation"));
    // Held by someone else is an ordinary answer, not an error; Lock tries again on it and stops
    // on errors.
    if (!*lock) return false;
    lock_ = std::move(**lock);
    return true;
  }

  // Another process may have changed everything while we waited.
  void afterLock() {
    const std::string before = String();
    // Cleared first because readState leaves the old values when it fails, and a state from before
    // the wait could name builds that are gone.
    state_.Clear();
    damage_.reset();
    // No state file means that nothing is installed, which is not damage. The difference matters
    // to the cleanup, which spares version folders when there is damage.
    if (auto r = readState(); !r && r.error().RootKind() != ErrorKind::kNotFound) {
      log::Infof("Ignoring: {}", r.error());
      damage_ = r.error();
    }
    if (String() != before) log::Infof("{}", String());
    // Safe only under the lock, as another process could still be filling the staging folder.
    cleanLeftovers();
  }

  // Only names this program makes are touched, and version folders only when the
  // state could be read: a damaged state cannot tell a leftover from the current build.
  void cleanLeftovers() {
    // With 2.0 installed and 2.1 ready, app-2.0 and app-2.1 stay, while staging, app-1.9 and
    // app-1.9.old go. The backup app-2.0.old goes too if app-2.0 exists; if not, it is renamed
    // back.
    auto names = platform::ListNames(params_.BaseDir);
    if (!names) {
      log::Warnf("Could not look for leftovers in ({}): {}", params_.BaseDir, names.error());
      return;
    }
    auto remove = [](const std::string& path) {
      log::Infof("Removing leftover ({})", path);
      if (auto r = platform::RemoveAll(path); !r) {
        log::Warnf("Could not remove leftover ({}): {}", path, r.error());
      }
    };
    std::vector<std::string> temporaries = params_.TemporaryPrefixes;
    // Adds the temporary files of saveState, which remain when a save is cut off before its
    // commit.
    temporaries.push_back(platform::TemporarySiblingPrefix(statePath()));
    for (const std::string& name : *names) {
      const std::string path = Join(params_.BaseDir, name);
      if (name == kStaging) {
        remove(path);
        continue;
      }
      if (std::ranges::any_of(temporaries, [&](const auto& p) { return name.starts_with(p); })) {
        remove(path);
        continue;
      }
      if (damage_ || !name.starts_with(kVersionPrefix)) continue;
      std::string_view version = std::string_view(name).substr(kVersionPrefix.size());
      // Compared before the suffix is looked at, so a recorded version whose own name ends in .old
      // is kept.
      if (version == state_.installed_version() || version == state_.ready_version()) continue;
      if (version.ends_with(kBackupSuffix)) {
        version.remove_suffix(kBackupSuffix.size());
        const std::string home = Join(params_.BaseDir, versionToBasename(version));
        // All three must hold: the backup is of the recorded version, that version belongs in the
        // base folder, and nothing stands in its place.
        if (version == state_.installed_version() && makePathForCurrent(version) == home &&
            !platform::LinkStat(home)) {
          // Cut off between moving the current folder aside and recording its
          // successor: this is the current build.
          log::Infof("Restoring ({}) to ({})", path, home);
          if (auto r = platform::Rename(path, home); !r) {
            log::Warnf("Could not restore ({}): {}", path, r.error());
          }
          // Skips the removal even when the rename failed, because this may be the only copy of
          // the installed build.
          continue;
        }
      }
      remove(path);
    }
  }

  Result<> readState() {
    auto bytes = platform::ReadFile(statePath());
    // The wrapped error keeps its root kind, by which callers tell a missing file from a damaged
    // one.
    if (!bytes) return Fail(Wrap(bytes.error(), "reading multiverse state file"));
    auto info = updater::UnmarshalInstallationInfo(*bytes);
    if (!info) return Fail(Wrap(info.error(), "failed unmarshalling multiverse state file"));
    // The versions name folders that are started, moved and removed: anything but
    // one plain name could reach outside the base folder.
    for (auto [what, version] : {std::pair{"installed", &info->installed_version()},
                                 std::pair{"ready", &info->ready_version()}}) {
      // An empty version is valid and means that there is none.
      if (!version->empty() && !platform::IsPlainName(*version)) {
        return Fail(Errorf("multiverse state file is damaged: {} version {} cannot name a folder",
                           what, text::Quote(*version)));
      }
    }
    // Assigned only after every check has passed, so a failed read leaves the state in memory
    // untouched.
    state_ = std::move(*info);
    return {};
  }

  Result<> saveState() {
    auto bytes = updater::MarshalInstallationInfo(state_);
    if (!bytes) return Fail(Wrap(bytes.error(), "marshalling multiverse state file"));
    std::string path = statePath();
    if (auto r = platform::MakeDirs(platform::PathFromUtf8(path).parent_path(), 0755); !r) {
      return Fail(Wrap(r.error(), "creating folder for multiverse state file"));
    }
    auto file = platform::AtomicFile::Create(path, 0644);
    if (!file) return Fail(Wrap(file.error(), "creating multiverse state file"));
    if (auto r = file->Write(*bytes); !r) return Fail(Wrap(r.error(), "writing multiverse state file"));
    if (auto r = file->Commit(); !r) return Fail(Wrap(r.error(), "committing multiverse state file"));
    return {};
  }

  MultiverseParams params_;
  InstallationInfo state_;
  std::optional<Error> damage_;  // why the state file was ignored
  // Set while the lock is held. Nothing here resets it, so a lock once gained lasts as long as the
  // object.
  std::optional<platform::FileLock> lock_;
};

}  // namespace

Result<std::unique_ptr<Multiverse>> NewMultiverse(MultiverseParams params) {
  if (params.AppName.empty()) return Fail(Errorf("MultiverseParams.AppName cannot be empty"));
  if (params.BaseDir.empty()) return Fail(Errorf("MultiverseParams.BaseDir cannot be empty"));
  // Kept as the concrete type until the end, because Load is not part of the interface.
  auto mv = std::make_unique<multiverse>(std::move(params));
  log::Infof("Initializing ({}) multiverse @ ({})", mv->params().AppName, mv->params().BaseDir);
  // A damaged state file does not make this fail; callers learn of it through StateDamage.
  mv->Load();
  return std::unique_ptr<Multiverse>(std::move(mv));
}

// Expects a bare name from the base folder, not a path. Any name starting with app- counts,
// whether or not the state knows that version: app-1.4.old does, application does not.
bool IsInstallationEntry(std::string_view name) {
  return name == kStateFile || name.starts_with(platform::TemporarySiblingPrefix(kStateFile)) ||
         name.starts_with(kVersionPrefix) || name == kStaging || name == kInstallationLockFile;
}

}  // namespace orvane::setup
