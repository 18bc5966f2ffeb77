// The platform-facing core behind the commands that touch the installed
// application: it chooses the base folder, installs through a front-end, starts the
// current version and runs upgrades. One core lives for one command. It never ends
// the process: an error the user must see comes back marked for the user
// (frontend/user_error.h) for the command runner to show.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "errors/error.h"
#include "updater/frontend/frontend.h"
#include "updater/setup/multiverse.h"
#include "updater/updaterconfig/config.h"

namespace orvane::native {

// What an upgrade does when another process is working on the installation.
enum class WhenBusy {
  kWait,  // wait up to the configured time, then fail
  kSkip,  // leave the upgrade to the other process (after a launch)
};

class Core {
 public:
  virtual ~Core() = default;
  // Installs the latest build, shown through `ui` (see RunInstall, install_flow.h).
  [[nodiscard]] virtual Result<> Install(frontend::FrontEnd& ui) = 0;
  // Starts the current version, promoting a ready one first when it can. An
  // application that cannot be started is an error for the user.
  [[nodiscard]] virtual Result<> Launch() = 0;
  [[nodiscard]] virtual Result<> Uninstall() = 0;
  // Queues the latest build as ready and, when it did, refreshes the registration
  // (post-install); an updater copy that cannot be made is an error for the user.
  [[nodiscard]] virtual Result<> Upgrade(WhenBusy busy) = 0;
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
// there), replacing an older copy in one step even while it runs, and returns the
// cleaned destination.
[[nodiscard]] Result<std::string> CopySelf(const std::string& destination);

}  // namespace orvane::native
