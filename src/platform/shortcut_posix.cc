// Shortcuts on Linux: freedesktop desktop entries.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/os_error.h"
#include "platform/shortcut.h"
#include "platform/util_posix.h"

namespace orvane::platform {
namespace fs = std::filesystem;
using internal::UniqueFd;

const std::string_view kShortcutSuffix = ".desktop";

namespace {

// Text that a desktop entry can carry: UTF-8 whose only control characters are the
// ones the format has escapes for.
Result<> CheckText(std::string_view what, std::string_view s) {
  if (!internal::IsValidUtf8(s)) return Fail(Errorf("{} is not UTF-8", what));
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t' && c != '\r') || u == 0x7F) {
      return Fail(Errorf("{} holds the control character {:#04x}", what, u));
    }
  }
  return {};
}

// The escapes of string values; a leading blank would otherwise be trimmed away.
std::string EscapeValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += s[i];
    }
  }
  return out;
}

// One argument of Exec, before the value escapes: quoted when it holds a character
// the format reserves (or is empty), with " ` $ \ escaped inside the quotes; a
// literal % is always doubled, as it would start a field code.
std::string QuoteExecArgument(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`";
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

Result<std::string> DesktopEntry(const ShortcutSettings& s) {
  const std::string name = s.ShortcutFilePath.stem().native();
  if (name.empty()) return Fail(Errorf("shortcut {:?} has no name", s.ShortcutFilePath.native()));
  if (!s.TargetPath.is_absolute()) {
    return Fail(Errorf("shortcut target {:?} is not an absolute path", s.TargetPath.native()));
  }
  for (const fs::path* p : {&s.IconLocation, &s.WorkingDirectory}) {
    if (!p->empty() && !p->is_absolute()) {
      return Fail(Errorf("shortcut path {:?} is not an absolute path", p->native()));
    }
  }
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"shortcut name", name},
      {"shortcut description", s.Description},
      {"shortcut icon path", s.IconLocation.native()},
      {"shortcut folder", s.WorkingDirectory.native()},
      {"shortcut target", s.TargetPath.native()},
  };
  for (auto [what, text] : texts) {
    if (auto r = CheckText(what, text); !r) return Fail(r.error());
  }

  std::string exec = QuoteExecArgument(s.TargetPath.native());
  for (const std::string& arg : s.Arguments) {
    if (auto r = CheckText("shortcut argument", arg); !r) return Fail(r.error());
    exec += ' ';
    exec += QuoteExecArgument(arg);
  }

  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + EscapeValue(name) + "\n";
  if (!s.Description.empty()) text += "Comment=" + EscapeValue(s.Description) + "\n";
  if (!s.IconLocation.empty()) text += "Icon=" + EscapeValue(s.IconLocation.native()) + "\n";
  text += "Exec=" + EscapeValue(exec) + "\n";
  if (!s.WorkingDirectory.empty()) {
    text += "Path=" + EscapeValue(s.WorkingDirectory.native()) + "\n";
  }
  text += "Terminal=false\n";
  return text;
}

// Writes `text` beside `path` and renames it over `path`, so that a desktop watching
// the folder never reads half an entry.
Result<> ReplaceFile(const fs::path& path, std::string_view text, mode_t mode) {
  std::string temp = (path.parent_path() / ("." + path.filename().native() + ".XXXXXX")).native();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.Valid()) return Fail(LastOsError("create", temp));
  auto written = [&]() -> Result<> {
    if (::fchmod(fd.Get(), mode) != 0) return Fail(LastOsError("chmod", temp));
    if (auto r = internal::WriteAll(fd.Get(), text, temp); !r) return r;
    if (::fsync(fd.Get()) != 0) return Fail(LastOsError("sync", temp));
    if (auto r = fd.Close(temp); !r) return r;
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      return Fail(LastOsError("rename", path.native()));
    }
    return {};
  }();
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace

namespace internal {

Result<> SaveShortcut(const ShortcutSettings& settings) {
  const fs::path& file = settings.ShortcutFilePath;
  auto text = DesktopEntry(settings);
  if (!text) return Fail(Wrapf(text.error(), "create shortcut {}", file.native()));
  if (file.has_parent_path()) {
    if (auto r = MakeFolders(file.parent_path()); !r) {
      return Fail(Wrapf(r.error(), "create shortcut {}", file.native()));
    }
  }
  // Executable: desktops refuse to start entries on the desktop that are not.
  if (auto r = ReplaceFile(file, *text, 0755); !r) {
    return Fail(Wrapf(r.error(), "create shortcut {}", file.native()));
  }
  return {};
}

}  // namespace internal
}  // namespace orvane::platform
