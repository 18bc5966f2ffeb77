// Post-install: the updater's copy, the uninstall entry, the icon, the tile manifest
// and the shortcuts.
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "log/log.h"
#include "platform/file.h"
#include "platform/local_time.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/shortcut.h"
#include "updater/frontend/user_error.h"
#include "updater/native/desktop_integration.h"
#include "updater/native/native_core.h"

namespace orvane::native {
namespace {

namespace fs = std::filesystem;

// The Start menu draws the tile from this file beside the executable the shortcuts
// start: dark grey, light text, the name shown on the medium tile.
constexpr std::string_view kVisualElementsManifest =
    "<Application xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
    "  <VisualElements\n"
    "    BackgroundColor=\"#2E2B2C\"\n"
    "    ShowNameOnSquare150x150Logo=\"on\"\n"
    "    ForegroundText=\"light\"/>\n"
    "</Application>";
// An edit that changes the manifest's length stops the build until this number is changed with it.
static_assert(kVisualElementsManifest.size() == 196);

constexpr std::string_view kIconName = "app.ico";

// Writes `data` to `path`, replacing what was there, and leaves the file with `mode`.
Result<> WriteFileWithMode(const std::string& path, std::string_view data, unsigned mode) {
  auto file = platform::File::Open(platform::PathFromUtf8(path), platform::kCreateTruncate, mode);
  if (!file) return Fail(file.error());
  if (auto r = file->SetMode(mode); !r) return r;
  if (auto r = file->Write(data); !r) return r;
  return file->Close();
}

// Today's local date as YYYYMMDD.
std::string InstallDate() {
  // Zero padding keeps the text at eight characters: month 3 and day 7 end it with 0307.
  const platform::LocalTime now = platform::ToLocalTime(std::chrono::system_clock::now());
  return fmt::format("{:04}{:02}{:02}", now.year, now.month, now.day);
}

}  // namespace

// Adds up file sizes in bytes below `dir`. Whatever cannot be opened, listed or examined is
// skipped, so the total may be low but the call never fails; an unreadable `dir` gives 0.
std::int64_t folderSize(const fs::path& dir) {
  // Folders are walked one at a time from a list, so deep trees hold one open folder.
  std::int64_t total = 0;
  std::vector<fs::path> pending{dir};
  while (!pending.empty()) {
    // Moved out before the entry is popped, because the loop below adds to the same list while it
    // still needs this path.
    fs::path path = std::move(pending.back());
    pending.pop_back();
    auto folder = platform::Dir::Open(path);
    if (!folder) continue;
    auto names = folder->List();
    if (!names) continue;
    for (const std::string& name : *names) {
      auto info = folder->Stat(name);  // a link is counted as a link
      if (!info) continue;
      if (info->IsDirectory()) {
        pending.push_back(path / name);
      } else {
        total += info->size;
      }
    }
  }
  return total;
}

Result<> CreateUninstallRegistryEntry(const updaterconfig::Config& config,
                                      const std::string& baseDir, const std::string& version) {
  log::Debugf("Creating uninstall key under ({}\\{})", kUninstallKey, config.AppGUID);
  // Creates the parent key when it is missing, so the first application registered for a user does
  // not fail here.
  auto uninstall = platform::RegistryKey::CreateCurrentUser(kUninstallKey, platform::kKeyCreateSubKey);
  if (!uninstall) return Fail(uninstall.error());
  auto key = uninstall->CreateSubKey(config.AppGUID, platform::kKeyWrite);
  if (!key) return Fail(key.error());

  const fs::path base(baseDir);
  const std::string updater = (base / platform::ExecutableName(config.UpdaterFilename)).string();
  // The quotes keep a path with spaces in one piece: /my apps/up becomes "/my apps/up" uninstall.
  const std::string uninstallCommand = fmt::format("\"{}\" uninstall", updater);

  // clang-format off
  std::vector<std::pair<std::string_view, std::string>> strings = {
      {"DisplayName", config.AppName},
      {"DisplayVersion", version},
      {"InstallDate", InstallDate()},
      {"InstallLocation", baseDir},
      {"Publisher", config.AppPublisher},
      {"QuietUninstallString", uninstallCommand},
      {"UninstallString", uninstallCommand},
      {"URLUpdateInfo", config.UpdateInfoURL},
  };
  // clang-format on

  Result<std::string_view> icon =
      config.Assets != nullptr
          ? config.Assets->ReadFile(config.IconFilename)
          : Fail(Errorf(ErrorKind::kNotFound, "open {}: no embedded files", config.IconFilename));
  // A missing icon costs only the DisplayIcon value; the rest of the entry is still written.
  if (!icon) {
    log::WithError(icon.error()).Errorf("icon not found at {} :()", config.IconFilename);
  } else {
    const std::string iconPath = (base / kIconName).string();
    log::Debugf("Copying icon to {}", iconPath);
    if (auto written = WriteFileWithMode(iconPath, *icon, 0644); !written) {
      log::WithError(written.error()).Errorf("could not write icon");
    } else {
      // Added only after the file was written, so this run does not register an icon it failed to
      // create.
      strings.emplace_back("DisplayIcon", iconPath);
    }
  }

  // In KiB, as the shell shows it; the copy and the icon are there already.
  const std::int64_t kib = folderSize(base) / 1024;
  // Capped before narrowing, because the registry value has 32 bits: 4294967296 KiB would
  // otherwise wrap to 0. The division rounds down, so a folder of 1023 bytes is listed as 0.
  const auto estimatedSize = static_cast<std::uint32_t>(
      std::min<std::int64_t>(kib, std::numeric_limits<std::uint32_t>::max()));

  // Stops at the first value that cannot be set and leaves the earlier ones in place. Writing the
  // entry again overwrites them, so a repeated call completes it.
  for (const auto& [name, value] : strings) {
    if (auto r = key->SetString(name, value); !r) return r;
  }
  const std::pair<std::string_view, std::uint32_t> dwords[] = {
      {"EstimatedSize", estimatedSize},
      {"NoModify", 1},
      {"NoRepair", 1},
      {"Language", 1033},
  };
  for (const auto& [name, value] : dwords) {
    if (auto r = key->SetDword(name, value); !r) return r;
  }
  return {};
}

// Deletes only the application's own subkey; the parent is shared with other programs. The parent
// is opened by creating it, so its absence is not an error in itself.
Result<> RemoveUninstallerRegistryKey(const updaterconfig::Config& config) {
  auto uninstall = platform::RegistryKey::CreateCurrentUser(kUninstallKey, platform::kKeyWrite);
  if (!uninstall) return Fail(uninstall.error());
  return uninstall->DeleteSubKey(config.AppGUID);
}

// The taskbar pin is marked OnlyIfExists because pinning is left to the user: an existing pin is
// refreshed, but none is added. The start menu shortcut sits in a folder named after the
// publisher.
std::vector<shortcutSpec> nativeCore::shortcutSpecs() const {
  const std::string file = config_.AppName + std::string(platform::kShortcutSuffix);
  return {
      {.Path = folders_.Desktop / file, .OnlyIfExists = false},
      {.Path = folders_.Programs / config_.AppPublisher / file, .OnlyIfExists = false},
      {.Path = folders_.UserPinned / "TaskBar" / file, .OnlyIfExists = true},
  };
}

std::string nativeCore::visualElementsManifestPath() const {
  return (platform::PathFromUtf8(baseDir_) /
          fmt::format("{}.VisualElementsManifest.xml", config_.UpdaterFilename))
      .string();
}

Result<> nativeCore::writeVisualElementsManifest() const {
  const std::string path = visualElementsManifestPath();
  log::Infof("Writing visual elements manifest ({})", path);
  return WriteFileWithMode(path, kVisualElementsManifest, 0644);
}

Result<> nativeCore::doPostInstall(setup::Multiverse& mv, bool onlyIfExists) {
  auto current = mv.GetCurrentVersion();
  if (!current) return Fail(Errorf("internal error (in post-install with a nil currentBuild)"));

  const fs::path base(baseDir_);
  auto updater = CopySelf((base / platform::ExecutableName(config_.UpdaterFilename)).string());
  if (!updater) return Fail(frontend::ForUser(updater.error()));

  if (auto r = CreateUninstallRegistryEntry(config_, baseDir_, current->Version); !r) {
    log::Infof("While creating registry entry: {:+}", r.error());
    log::Infof("Ignoring uninstall registry entry creation error and continuing...");
  }

  if (auto r = writeVisualElementsManifest(); !r) return r;

  for (const shortcutSpec& spec : shortcutSpecs()) {
    log::Infof("Creating shortcut ({})...", spec.Path.string());
    const platform::ShortcutSettings settings{
        .ShortcutFilePath = spec.Path,
        .TargetPath = *updater,
        .Arguments = {"launch"},
        .Description = config_.AppDescription,
        .IconLocation = base / kIconName,
        .WorkingDirectory = platform::CleanPath(base).string(),
        .OnlyIfExists = spec.OnlyIfExists || onlyIfExists,
    };
    auto r = platform::CreateShortcut(settings);
    if (!r) {
      log::Infof("While creating shortcut: {:+}", r.error());
      log::Infof("Ignoring shortcut creation error and continuing...");
    } else if (r->left_alone) {
      log::Infof("Not updating shortcut ({}): {}", settings.ShortcutFilePath.string(),
                 *r->left_alone);
    }
  }
  return {};
}

}  // namespace orvane::native
