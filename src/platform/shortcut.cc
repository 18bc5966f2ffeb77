/*
 * Looks for the shortcut first only when OnlyIfExists is set, turning a failed Stat into success
 * with left_alone filled; otherwise the backend's SaveShortcut does the writing.
 */
#include "platform/shortcut.h"

#include "platform/fs.h"

namespace orvane::platform {

Result<ShortcutOutcome> CreateShortcut(const ShortcutSettings& settings) {
  if (settings.OnlyIfExists) {
    if (auto info = Stat(settings.ShortcutFilePath); !info) {
      return ShortcutOutcome{.left_alone = info.error()};
    }
  }
  if (auto r = internal::SaveShortcut(settings); !r) return Fail(r.error());
  return ShortcutOutcome{};
}

}  // namespace orvane::platform
