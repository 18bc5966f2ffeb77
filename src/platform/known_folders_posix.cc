// Known folders on Linux, after the XDG base-directory and user-dirs rules:
//   kLocalAppData      $XDG_STATE_HOME               (~/.local/state)
//   kUserProgramFiles  $XDG_DATA_HOME                (~/.local/share)
//   kUserPinned        $XDG_DATA_HOME/user-pinned
//   kDesktop           XDG_DESKTOP_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (~/Desktop)
//   kPrograms          $XDG_DATA_HOME/applications   (where desktop entries live)
#include "platform/known_folders.h"
#include "platform/util_posix.h"

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

// The home folder is resolved first because it serves twice: ParseUserDir receives it, and the
// fallback is built on it. So a failed lookup ends the call even when user-dirs.dirs could name
// the desktop.
Result<fs::path> DesktopFolder() {
  auto home = internal::HomeFolder();
  if (!home) return Fail(home.error());
  auto config = internal::XdgBaseFolder("XDG_CONFIG_HOME", ".config");
  if (!config) return Fail(config.error());
  fs::path user_dirs = *config / "user-dirs.dirs";
  auto text = internal::ReadFileIfExists(user_dirs);
  if (!text) return Fail(text.error());
  // Two cases fall through to "Desktop" below home: no text was returned for the file, or parsing
  // it gave an empty path. A read error has already returned, so it is not mistaken for a missing
  // setting.
  if (*text) {
    fs::path desktop = internal::ParseUserDir(**text, "DESKTOP", *home);
    if (!desktop.empty()) return desktop;
  }
  return *home / "Desktop";
}

// `name` has to be relative: joining an absolute path with `/` would discard the data folder.
Result<fs::path> DataSubfolder(std::string_view name) {
  auto data = internal::XdgBaseFolder("XDG_DATA_HOME", ".local/share");
  if (!data) return Fail(data.error());
  return *data / name;
}

Result<fs::path> Locate(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kLocalAppData:
      return internal::XdgBaseFolder("XDG_STATE_HOME", ".local/state");
    case KnownFolder::kUserProgramFiles:
      return internal::XdgBaseFolder("XDG_DATA_HOME", ".local/share");
    case KnownFolder::kUserPinned:
      return DataSubfolder("user-pinned");
    case KnownFolder::kDesktop:
      return DesktopFolder();
    case KnownFolder::kPrograms:
      return DataSubfolder("applications");
  }
  // Reached only by a value outside the enumerators, such as a cast integer. With no default label
  // in the switch, compilers can warn when a new enumerator lacks a case.
  return Fail(Errorf("unknown known folder {}", static_cast<int>(folder)));
}

// Fills the "get {} folder" context, as in "get desktop folder". The "unknown" fallback lets the
// error for a value that Locate refuses be wrapped as well.
std::string_view FolderName(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kLocalAppData:
      return "local application data";
    case KnownFolder::kUserProgramFiles:
      return "user program files";
    case KnownFolder::kUserPinned:
      return "user pinned";
    case KnownFolder::kDesktop:
      return "desktop";
    case KnownFolder::kPrograms:
      return "programs";
  }
  return "unknown";
}

}  // namespace

Result<fs::path> GetKnownFolderPath(KnownFolder folder) {
  auto path = Locate(folder);
  if (!path) return Fail(Wrapf(path.error(), "get {} folder", FolderName(folder)));
  // A path is handed out only once MakeFolders has succeeded on it.
  if (auto made = internal::MakeFolders(*path); !made) {
    return Fail(Wrapf(made.error(), "get {} folder", FolderName(folder)));
  }
  return path;
}

}  // namespace orvane::platform
