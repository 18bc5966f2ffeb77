// The version-folder manager. One base folder holds every build in a folder of its
// own ("app-<version>"), a scratch folder "staging" and the state file "state",
// which records the current version and a version ready to become current.
//
// A Multiverse lives for one operation and is used by one thread at a time; every
// change is saved to the state file (atomically) before the operation returns.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
};

struct BuildFolder {
  std::string Version;
  std::string Path;
};

class Multiverse {
 public:
  virtual ~Multiverse() = default;

  // Removes "staging" with everything in it.
  [[nodiscard]] virtual Result<> CleanStagingFolder() = 0;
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
