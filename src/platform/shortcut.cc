#include "platform/shortcut.h"

#include <sys/stat.h>

#include <cerrno>

#include "log/log.h"

namespace orvane::platform {

Result<> CreateShortcut(const ShortcutSettings& settings) {
  if (settings.OnlyIfExists) {
    struct stat st {};
    if (::stat(settings.ShortcutFilePath.c_str(), &st) != 0) {
      Error why = SystemError("stat", settings.ShortcutFilePath.native(), errno);
      log::Infof("Not updating shortcut ({}): {}", settings.ShortcutFilePath.native(), why);
      return {};
    }
  }
  return internal::SaveShortcut(settings);
}

}  // namespace orvane::platform
