// Registering the installed application with the user's shell: the uninstall entry
// and the shortcuts' places. The post-install steps that use them are nativeCore
// operations (native_core.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "errors/error.h"
#include "updater/updaterconfig/config.h"

namespace orvane::native {

// The per-user uninstall entries; the application's own is the subkey AppGUID.
inline constexpr std::string_view kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// One shortcut that post-install keeps up to date and uninstall removes.
struct shortcutSpec {
  std::filesystem::path Path;
  bool OnlyIfExists = false;  // only rewritten when the user kept it (the taskbar pin)
};

// Writes the uninstall entry of HKEY_CURRENT_USER\<kUninstallKey>\<AppGUID> for the
// build `version` installed in `baseDir`, and "app.ico" from the embedded icon into
// `baseDir`. A missing or unwritable icon is logged and leaves out "DisplayIcon";
// any other failure is returned, with the values before it already written.
[[nodiscard]] Result<> CreateUninstallRegistryEntry(const updaterconfig::Config& config,
                                                    const std::string& baseDir,
                                                    const std::string& version);

// Deletes the application's uninstall entry.
[[nodiscard]] Result<> RemoveUninstallerRegistryKey(const updaterconfig::Config& config);

// The bytes below `dir`: every entry's size, found without following links; folders
// count 0 and entries that cannot be read are skipped.
[[nodiscard]] std::int64_t folderSize(const std::filesystem::path& dir);

}  // namespace orvane::native
