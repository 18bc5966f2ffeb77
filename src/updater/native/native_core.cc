#include "updater/native/native_core.h"

#include <algorithm>
#include <vector>

#include "log/log.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "updater/native/desktop_integration.h"
#include "platform/known_folders.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "updater/frontend/user_error.h"
#include "updater/setup/installer.h"

namespace orvane::native {
namespace {
namespace fs = std::filesystem;

// Whether `installed` is already a usable copy of `self`: the same bytes and
// executable. Anything that cannot be read counts as different.
bool SameExecutable(const fs::path& self, const fs::path& installed) {
  auto a = platform::File::Open(self, platform::kReadOnly);
  // A link at the installed path must not pass for a copy. It is not followed, so even a link to
  // identical bytes counts as different and CopySelf goes on to install a real file.
  auto b = platform::File::Open(installed, platform::kReadOnly | platform::OpenFlags::kNoFollow);
  if (!a || !b) return false;
  auto ia = a->Info();
  auto ib = b->Info();
  // Comparing sizes first spares reading files that cannot match. A copy without the owner's
  // execute bit (0100) counts as different even when its bytes are equal, since the shortcuts have
  // to start it.
  if (!ia || !ib || !ib->IsRegular() || ia->size != ib->size || (ib->mode & 0100) == 0) {
    return false;
  }
  std::vector<std::byte> bufA(1 << 20), bufB(1 << 20);
  // Both files are read at the same offset, up to 1 MiB a step: with full reads, 2.5 MiB takes
  // three steps. Reading nothing before the recorded size means a file has shrunk; that counts as
  // different and keeps the loop from running forever.
  for (std::int64_t offset = 0; offset < ia->size;) {
    auto na = a->ReadAt(bufA, offset);
    auto nb = b->ReadAt(bufB, offset);
    if (!na || !nb || *na == 0 || *na != *nb) return false;
    if (!std::equal(bufA.begin(), bufA.begin() + static_cast<std::ptrdiff_t>(*na), bufB.begin())) {
      return false;
    }
    offset += static_cast<std::int64_t>(*na);
  }
  return true;
}

}  // namespace

Result<Folders> GetFolders() {
  Folders f;
  // Each folder is paired with the field it fills, so another folder needs both a field and an
  // entry here. The first failed lookup discards the whole result, and NewCore fails with it.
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

// Reads back the InstallLocation that CreateUninstallRegistryEntry stored, which is how an install
// outside the default folder is found again. It creates no keys, so a user without an entry gets
// an error.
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
  // A failed lookup is normal before the first install and leaves the default in place. A recorded
  // folder that differs from the default wins, so later commands work where the application was
  // installed.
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
  const fs::path updater =
      platform::PathFromUtf8(baseDir_) / platform::ExecutableName(config_.UpdaterFilename);
  return setup::NewMultiverse({
      .AppName = config_.AppName,
      .BaseDir = baseDir_,
      // A copy of the updater cut short leaves its temporary file beside it.
      .TemporaryPrefixes = {platform::TemporarySiblingPrefix(updater)},
  });
}

// The callback keeps a pointer to this core, so the returned value must not outlive it.
setup::LockWait nativeCore::lockWait() const {
  return {
      .timeout = config_.LockWait,
      .onWait =
          [this](std::chrono::seconds waited) {
            log::Infof("Waiting for another orvane-updater to finish with ({}) ({} s so far)",
                       baseDir_, waited.count());
          },
  };
}

std::string nativeCore::exeName() const { return platform::ExecutableName(config_.AppFilename); }

Result<> nativeCore::Install(frontend::FrontEnd& ui) {
  log::Infof("Showing install GUI");
  return RunInstall(*this, ui);
}

Result<> nativeCore::Upgrade(WhenBusy busy) {
  auto mv = newMultiverse();
  if (!mv) return Fail(mv.error());
  // The lock comes before any work on the version folders. With kWait, failing to get it is an
  // error; otherwise a lock held elsewhere counts as success, and only an attempt that itself
  // failed is returned.
  if (busy == WhenBusy::kWait) {
    if (auto r = (*mv)->Lock(lockWait()); !r) return r;
  } else if (auto locked = (*mv)->TryLock(); !locked) {
    return Fail(locked.error());
  } else if (!*locked) {
    log::Infof("Another orvane-updater is working on ({}), leaving the upgrade to it", baseDir_);
    return {};
  }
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
  // tryLaunchCurrent treats a missing version as success, so without this check Launch would
  // report success with nothing started. Recorded state damage is preferred as the error because
  // it says why there is no version.
  if (!(*mv)->GetCurrentVersion()) {
    if (const auto& damage = (*mv)->StateDamage()) {
      return Fail(Wrap(*damage, "no current version installed"));
    }
    return Fail(Errorf("no current version installed"));
  }
  if (auto r = tryLaunchCurrent(**mv); !r) return Fail(Wrap(r.error(), "failed to launch"));
  return {};
}

Result<> nativeCore::tryLaunchCurrent(setup::Multiverse& mv) {
  if (mv.HasReadyPending()) {
    log::Infof("Has ready pending, trying to make it current...");
    // Starting the application never waits: another updater at work means the
    // promotion waits for the next launch instead.
    auto locked = mv.TryLock();
    if (!locked) {
      log::Infof("Could not make ready current: {:+}", locked.error());
    } else if (!*locked) {
      log::Infof("Another orvane-updater is working on ({}), launching the current version as it is",
                 baseDir_);
    } else if (mv.HasReadyPending()) {
      if (auto r = mv.MakeReadyCurrent(); !r) {
        // The application may still run from the current folder; try again next time.
        log::Infof("Could not make ready current: {:+}", r.error());
      } else if (auto current = mv.GetCurrentVersion()) {
        // The uninstall entry names the version that runs.
        if (auto entry = CreateUninstallRegistryEntry(config_, baseDir_, current->Version); !entry) {
          log::Infof("While refreshing registry entry: {:+}", entry.error());
        }
      }
    }
  }
  auto current = mv.GetCurrentVersion();
  if (!current) return {};

  fs::path exe = platform::PathFromUtf8(current->Path) / exeName();
  log::Infof("Launching ({}) from ({}) using ({})", current->Version, current->Path, exe.string());
  auto process = platform::StartDetached(
      {.executable = exe, .args = {}, .working_dir = platform::PathFromUtf8(current->Path)});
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
  const fs::path from_path = platform::CleanPath(*self);
  const fs::path to_path = platform::CleanPath(platform::PathFromUtf8(destination));
  std::string from = from_path.string();
  std::string to = to_path.string();
  if (from == to) {
    log::Infof("Wait, no, ({}) is precisely what we're running off of, skipping...", to);
    return to;
  }
  // Every upgrade comes here: on a nearly full disk, a copy that is not needed must
  // not fail a command whose upgrade succeeded.
  if (SameExecutable(from_path, to_path)) {
    log::Infof("({}) already is this updater, not copying", to);
    return to;
  }
  // The old copy may be running (a launch still upgrading), and a copy cut short
  // must not be left for the shortcuts.
  if (auto r = platform::InstallExecutable(from_path, to_path); !r) {
    return Fail(Wrap(r.error(), "while creating copy of self in install folder"));
  }
  return to;
}

}  // namespace orvane::native
