// Uninstall: removes what the installer put on the machine and nothing else.
#include <chrono>
#include <thread>

#include "log/log.h"
#include "platform/fs.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/trash.h"
#include "updater/frontend/user_error.h"
#include "updater/native/desktop_integration.h"
#include "updater/native/native_core.h"
#include "updater/native/process_termination.h"

namespace orvane::native {
namespace {

namespace fs = std::filesystem;

// Counts tries, not retries: a folder that stays in use is tried four times with three one-second
// waits between, so it holds up the uninstall for about three seconds.
constexpr int kFolderAttempts = 4;
constexpr auto kRetryDelay = std::chrono::seconds(1);

// For failures that must not stop the uninstall: the error is logged and the caller goes on with
// the next thing to remove.
void warn(const Error& err) {
  log::Infof("warning: {:+}", err);
  log::Infof("(continuing anyway)");
}

}  // namespace

// Processes ended just before may still hold files in a version folder: those get
// a few tries a second apart.
Result<> nativeCore::sweepBaseFolder() const {
  auto names = platform::ListNames(baseDir_);
  if (!names) {
    if (names.error().Is(ErrorKind::kNotFound)) return {};
    return Fail(names.error());
  }
  const std::string manifest =
      platform::PathFromUtf8(visualElementsManifestPath()).filename().string();
  for (const std::string& name : *names) {
    const std::string path =
        (platform::PathFromUtf8(baseDir_) / platform::PathFromUtf8(name)).string();
    if (name == "app.ico" || name == "state" || name == manifest ||
        name == setup::kInstallationLockFile) {
      log::Infof("delete ({})", path);
      if (auto r = platform::Remove(path); !r) warn(r.error());
    } else if (name.starts_with("app-")) {
      for (int attempt = 1;; ++attempt) {
        log::Infof("delete ({})/", path);
        auto r = platform::RemoveAll(path);
        if (r) break;
        if (attempt == kFolderAttempts) {
          warn(r.error());
          break;
        }
        log::Infof("retrying in 1 second...");
        std::this_thread::sleep_for(kRetryDelay);
      }
    } else {
      log::Infof("keep ({})", path);
    }
  }
  return {};
}

Result<> nativeCore::moveUpdaterAside() const {
  log::Infof("Renaming self to temp directory...");
  auto trash = platform::TrashFolder();
  if (!trash) return Fail(trash.error());
  if (auto r = platform::MakeDirs(*trash, 0755); !r) return r;
  const std::string file = platform::ExecutableName(config_.UpdaterFilename);
  const fs::path from = platform::PathFromUtf8(baseDir_) / file;
  const fs::path to = *trash / file;
  log::Infof("We'll leave file at ({}), best we can do, sorry :(", to.string());
  return platform::MoveExecutableAside(from, to);
}

Result<> nativeCore::Uninstall() {
  log::Infof("Uninstall was requested...");
  auto mv = newMultiverse();
  if (!mv) return Fail(mv.error());
  // Nothing else may change the installation while it goes.
  if (auto r = (*mv)->Lock(lockWait()); !r) return r;

  std::vector<std::string> running;
  if (auto current = (*mv)->GetCurrentVersion()) {
    running.push_back((platform::PathFromUtf8(current->Path) / exeName()).string());
  }
  if (auto r = KillAll(running); !r) log::Infof("While killing processes: {:+}", r.error());

  for (const shortcutSpec& spec : shortcutSpecs()) {
    log::Infof("remove ({})", spec.Path.string());
    if (auto r = platform::Remove(spec.Path); !r) warn(r.error());
  }

  if (auto r = sweepBaseFolder(); !r) return Fail(frontend::ForUser(r.error()));

  log::Infof("Removing uninstaller entry...");
  if (auto r = RemoveUninstallerRegistryKey(config_); !r) {
    log::Infof("While removing uninstaller entry: {:+}", r.error());
    log::Infof("(Note: these aren't critical)");
  }

  if (auto r = moveUpdaterAside(); !r) {
    warn(r.error());
    return {};
  }
  // The lock's file went with the sweep; letting go of the lock closes its handle,
  // without which a system that deletes open files only at their last close (Wine,
  // FAT volumes) keeps the folder from going.
  mv->reset();
  log::Infof("Attempting to remove folder (will fail if we've kept files)");
  if (auto removed = platform::Remove(baseDir_)) {
    log::Infof("Ooh, clean uninstall. Neat!");
  } else {
    log::WithError(removed.error()).Infof("Yup, it's staying");
  }
  return {};
}

}  // namespace orvane::native
