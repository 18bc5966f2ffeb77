// The platform-facing core behind the commands that touch the installed
// application: it chooses the base folder, starts the current version, runs
// upgrades and reports fatal errors to the user. One core lives for one command.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "updater/setup/multiverse.h"
#include "updater/updaterconfig/config.h"

namespace orvane::native {

class Core {
 public:
  virtual ~Core() = default;
  // Shows the error to the user, then ends the process with status 1.
  [[noreturn]] virtual void ErrorDialog(const std::optional<Error>& err) = 0;
  [[nodiscard]] virtual Result<> Install() = 0;
  [[nodiscard]] virtual Result<> Launch() = 0;
  [[nodiscard]] virtual Result<> Uninstall() = 0;
  [[nodiscard]] virtual Result<> Upgrade() = 0;
};

// The user's shell folders, looked up once per core.
struct Folders {
  std::filesystem::path UserProgramFiles;
  std::filesystem::path UserPinned;
  std::filesystem::path Desktop;
  std::filesystem::path Programs;
};

// Looks the four folders up (creating missing ones); the first failure is returned.
[[nodiscard]] Result<Folders> GetFolders();

// The "InstallLocation" of the application's uninstall entry.
[[nodiscard]] Result<std::string> GetRegistryInstallDir(const updaterconfig::Config& config);

[[nodiscard]] Result<std::unique_ptr<Core>> NewCore(updaterconfig::Config config);

// Copies the running executable to `destination` (nothing to do when we run from
// there) and returns the cleaned destination.
[[nodiscard]] Result<std::string> CopySelf(const std::string& destination);

// The names of a folder's entries in the order the file system gives them.
[[nodiscard]] Result<std::vector<std::string>> readdirnames(const std::string& dir);

}  // namespace orvane::native
