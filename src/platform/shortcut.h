// Application shortcuts in the user's shell.
//
// One record describes a shortcut; each backend writes it in its system's own form:
//   Windows  a .lnk file saved through the shell link object (IShellLinkW): every field
//            below but OnlyIfExists is the shortcut property of the same name, with
//            Arguments joined into one command line (each argument quoted where the
//            C runtime's parser needs it).
//   Linux    a freedesktop desktop entry (.desktop), mode 0755 so that desktops treat
//            it as a trusted launcher: Name is the file name without its suffix (the
//            name a .lnk shows), Exec the quoted target and arguments, Comment the
//            description, Icon and Path the icon file and the working folder, and
//            Type=Application, Terminal=false.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace orvane::platform {

// ".lnk" on Windows, ".desktop" on Linux.
extern const std::string_view kShortcutSuffix;

struct ShortcutSettings {
  std::filesystem::path ShortcutFilePath;  // ends in kShortcutSuffix
  std::filesystem::path TargetPath;        // absolute: the program started
  std::vector<std::string> Arguments;      // each passed to the program as one argument
  std::string Description;                 // tooltip
  std::filesystem::path IconLocation;      // absolute icon file; empty: none
  std::filesystem::path WorkingDirectory;  // absolute; empty: the shell's choice
  // Only rewrite a shortcut that exists already (one the user kept or pinned).
  bool OnlyIfExists = false;
};

// What CreateShortcut did when it succeeded.
struct ShortcutOutcome {
  // With OnlyIfExists: why the shortcut was left alone (it could not be examined,
  // usually because it does not exist). Empty when the shortcut was written.
  std::optional<Error> left_alone;
};

// Writes the shortcut, replacing an existing one whole (a reader never sees half a
// file), after creating its folder with missing parents. With OnlyIfExists, a
// shortcut that cannot be examined is left alone and the call succeeds, saying why
// in the outcome. Text that the shortcut format cannot carry (on Linux: bytes that
// are not UTF-8, control characters other than line breaks and tabs) is refused, as
// are relative target, icon and folder paths.
[[nodiscard]] Result<ShortcutOutcome> CreateShortcut(const ShortcutSettings& settings);

namespace internal {
// The backend's writer behind CreateShortcut: folder creation and the file itself.
[[nodiscard]] Result<> SaveShortcut(const ShortcutSettings& settings);
}  // namespace internal

}  // namespace orvane::platform
