// The version-folder manager. One base folder holds every build in a folder of its
// own ("app-<version>"), a scratch folder "staging" and the state file "state",
// which records the current version and a version ready to become current.
//
// A Multiverse lives for one operation and is used by one thread at a time; every
// change is saved to the state file (atomically) before the operation returns.
// Processes keep out of each other's way through the installation's lock file
// ("updater.lock" in the base folder): whoever changes the base folder holds it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "errors/error.h"
#include "updater/installation_info.h"

namespace orvane::setup {

// Checks that a folder holds a good build.
using ValidateHandler = std::function<Result<>(const std::filesystem::path& dir)>;

struct MultiverseParams {
  std::string AppName;  // must not be empty
  std::string BaseDir;  // absolute; must not be empty
  // When set, the current version always lives in <ApplicationsDir>/<AppName>.app.
  std::string ApplicationsDir;
  ValidateHandler OnValidate;  // optional
  // Files directly in the base folder whose names start with one of these are the
  // caller's temporaries (an atomic replacement cut short); removed under the lock.
  std::vector<std::string> TemporaryPrefixes;
};

// The installation's lock file, in the base folder.
inline constexpr std::string_view kInstallationLockFile = "updater.lock";

// True for the names the installation keeps in its base folder: the state file and
// its temporary copies, version folders, "staging" and the lock file. Nothing else
// may write there under these names.
[[nodiscard]] bool IsInstallationEntry(std::string_view name);

// How long Lock waits for another process to let go of the installation.
struct LockWait {
  std::chrono::milliseconds timeout{0};
  // Called once the wait begins and about every 5 s after, with the time waited.
  std::function<void(std::chrono::seconds waited)> onWait;
  std::stop_token stop;
};

struct BuildFolder {
  std::string Version;
  std::string Path;
};

class Multiverse {
 public:
  virtual ~Multiverse() = default;

  // Takes the installation's lock for the Multiverse's lifetime, waiting as `wait`
  // says (kBusy when another process keeps it), then reads the state again and
  // clears what interrupted runs left behind: the staging folder, temporaries of
  // the state file and of TemporaryPrefixes, version folders the state does not
  // name, and "app-<v>.old" backups (one that is the current version's only copy
  // is put back instead).
  [[nodiscard]] virtual Result<> Lock(const LockWait& wait) = 0;
  // Same, without waiting: false when another process holds the lock.
  [[nodiscard]] virtual Result<bool> TryLock() = 0;
  // The base folder, as given.
  [[nodiscard]] virtual const std::string& BaseDir() const = 0;
  // Removes "staging" with everything in it.
  [[nodiscard]] virtual Result<> CleanStagingFolder() = 0;
  // Why the state file was ignored, when it was there but damaged.
  [[nodiscard]] virtual const std::optional<Error>& StateDamage() const = 0;
  // The recorded current version and its folder (the disk is not consulted).
  [[nodiscard]] virtual std::optional<BuildFolder> GetCurrentVersion() const = 0;
  [[nodiscard]] virtual bool HasReadyPending() const = 0;
  // Promotes the ready version to current, deleting the previous current folder.
  [[nodiscard]] virtual Result<> MakeReadyCurrent() = 0;
  // An empty "staging" folder, made anew.
  [[nodiscard]] virtual Result<std::string> MakeStagingFolder() = 0;
  // Moves a finished build to app-<version> and records it as ready.
  [[nodiscard]] virtual Result<> QueueReady(const BuildFolder& build) = 0;
  [[nodiscard]] virtual bool ReadyPendingIs(std::string_view version) const = 0;
  // "(<base>)(current = "<v>", ready = "<w>")".
  [[nodiscard]] virtual std::string String() const = 0;
  [[nodiscard]] virtual Result<> ValidateCurrent() = 0;
};

[[nodiscard]] Result<std::unique_ptr<Multiverse>> NewMultiverse(MultiverseParams params);

}  // namespace orvane::setup
