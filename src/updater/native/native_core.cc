#include "updater/native/native_core.h"

#include "log/log.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "updater/frontend/user_error.h"
#include "updater/setup/installer.h"

namespace orvane::native {
namespace {
namespace fs = std::filesystem;
}  // namespace

Result<Folders> GetFolders() {
  Folders f;
  const std::pair<platform::KnownFolder, fs::path*> lookups[] = {
      {platform::KnownFolder::kUserProgramFiles, &f.UserProgramFiles},
      {platform::KnownFolder::kUserPinned, &f.UserPinned},
      {platform::KnownFolder::kDesktop, &f.Desktop},
      {platform::KnownFolder::kPrograms, &f.Programs},
  };
  for (auto [folder, out] : lookups) {
    auto path = platform::GetKnownFolderPath(folder);
    if (!path) return Fail(path.error());
    *out = std::move(*path);
  }
  return f;
}

Result<std::string> GetRegistryInstallDir(const updaterconfig::Config& config) {
  auto uninstall = platform::RegistryKey::OpenCurrentUser(kUninstallKey, platform::kKeyEnumerateSubKeys);
  if (!uninstall) return Fail(uninstall.error());
  auto app = uninstall->OpenSubKey(config.AppGUID, platform::kKeyRead);
  if (!app) return Fail(app.error());
  return app->GetString("InstallLocation");
}

Result<std::unique_ptr<Core>> NewCore(updaterconfig::Config config) {
  auto folders = GetFolders();
  if (!folders) return Fail(Wrap(folders.error(), "During setup initialization"));
  auto core = std::make_unique<nativeCore>(std::move(config), std::move(*folders));

  std::string base =
      platform::CleanPath(core->folders().UserProgramFiles / core->config().Windows->ProgramPath)
          .string();
  if (auto registry = GetRegistryInstallDir(core->config()); !registry) {
    log::WithError(registry.error()).Errorf("Could not get registry base dir");
  } else {
    log::Infof("Default base dir:  ({})", base);
    log::Infof("Registry base dir: ({})", *registry);
    if (*registry == base) {
      log::Infof("Same as default, moving on");
    } else {
      log::Infof("Strays from defaults, taking it into account");
      base = *registry;
    }
  }
  log::Infof("Initial base dir: ({})", base);
  core->setBaseDir(std::move(base));
  return std::unique_ptr<Core>(std::move(core));
}

Result<std::unique_ptr<setup::Multiverse>> nativeCore::newMultiverse() const {
  return setup::NewMultiverse({.AppName = config_.AppName, .BaseDir = baseDir_});
}

std::string nativeCore::exeName() const { return platform::ExecutableName(config_.AppFilename); }

Result<> nativeCore::Install(frontend::FrontEnd& ui) {
  log::Infof("Showing install GUI");
  return RunInstall(*this, ui);
}

Result<> nativeCore::Uninstall() {
  return Fail(Errorf("uninstalling is not available in this build yet"));
}

Result<> nativeCore::Upgrade() {
  auto mv = newMultiverse();
  if (!mv) return Fail(mv.error());
  auto installer = setup::NewInstaller({
      .AppID = config_.AppID,
      .ChannelName = config_.ChannelName,
      .UpdaterServerURL = config_.UpdaterServerURL,
  });
  if (!installer) return Fail(installer.error());
  auto result = (*installer)->Upgrade(**mv);
  if (!result) return Fail(result.error());
  // The new version is only ready; the shortcuts the user kept are refreshed now.
  if (result->DidUpgrade) return doPostInstall(**mv, /*onlyIfExists=*/true);
  return {};
}

Result<> nativeCore::Launch() {
  log::Infof("Launch preferred, looking for a valid app folder");
  auto mv = newMultiverse();
  if (!mv) return Fail(Errorf("failed to create multiverse: {}", mv.error()));
  if (!(*mv)->GetCurrentVersion()) return Fail(Errorf("no current version installed"));
  if (auto r = tryLaunchCurrent(**mv); !r) return Fail(Wrap(r.error(), "failed to launch"));
  return {};
}

Result<> nativeCore::tryLaunchCurrent(setup::Multiverse& mv) {
  if (mv.HasReadyPending()) {
    log::Infof("Has ready pending, trying to make it current...");
    if (auto r = mv.MakeReadyCurrent(); !r) {
      // The application may still run from the current folder; try again next time.
      log::Infof("Could not make ready current: {:+}", r.error());
    }
  }
  auto current = mv.GetCurrentVersion();
  if (!current) return {};

  fs::path exe = fs::path(current->Path) / exeName();
  log::Infof("Launching ({}) from ({}) using ({})", current->Version, current->Path, exe.string());
  auto process = platform::StartDetached({.executable = exe, .args = {}, .working_dir = current->Path});
  if (!process) {
    return Fail(frontend::ForUser(
        Wrapf(process.error(), "Encountered a problem while launching {}", config_.AppName)));
  }
  if (auto r = process->Release(); !r) {
    return Fail(frontend::ForUser(
        Wrapf(r.error(), "Encountered a problem while launching {}", config_.AppName)));
  }
  return {};
}

Result<std::string> CopySelf(const std::string& destination) {
  log::Infof("Copying self to ({})", destination);
  auto self = platform::SelfExecutablePath();
  if (!self) return Fail(Wrap(self.error(), "while getting self path"));
  std::string from = platform::CleanPath(*self).string();
  std::string to = platform::CleanPath(destination).string();
  if (from == to) {
    log::Infof("Wait, no, ({}) is precisely what we're running off of, skipping...", to);
    return to;
  }
  // The old copy may be running (a launch still upgrading), and a copy cut short
  // must not be left for the shortcuts.
  if (auto r = platform::InstallExecutable(from, to); !r) {
    return Fail(Wrap(r.error(), "while creating copy of self in install folder"));
  }
  return to;
}

}  // namespace orvane::native
