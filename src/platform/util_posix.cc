#include "platform/util_posix.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/names.h"
#include "platform/os_error.h"

namespace orvane::platform::internal {
namespace fs = std::filesystem;

namespace {

// "a/b/../c/" -> "a/c": the form callers compare and show.
fs::path Clean(const fs::path& p) {
  // lexically_normal works on the text alone, without following symbolic links, and keeps a
  // trailing slash. The next step drops that slash but leaves "/" as it is, since the root has no
  // relative part.
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// Tries the folder itself first and climbs only on ENOENT. With only /a present, /a/b/c fails, the
// recursion makes /a/b, and the second mkdir makes /a/b/c. Expects a path already passed through
// Clean.
Result<> MakeFoldersClean(const fs::path& folder, mode_t mode) {
  if (::mkdir(folder.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == ENOENT && folder.has_relative_path() && folder.parent_path() != folder) {
    if (auto r = MakeFoldersClean(folder.parent_path(), mode); !r) return r;
    if (::mkdir(folder.c_str(), mode) == 0) return {};
    err = errno;
  }
  // Also reached when another process makes the folder between the two mkdir calls. stat follows
  // symbolic links, so a link to a folder counts as one.
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
      return Fail(LastOsError("create folder", folder.native()));
    if (S_ISDIR(st.st_mode)) return {};
    err = ENOTDIR;
  }
  return Fail(OsError("create folder", folder.native(), static_cast<NativeError>(err)));
}

}  // namespace

// The self-check keeps an object from closing its own descriptor; Take empties `other`, so that
// two owners never close the same number.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Take();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<> UniqueFd::Close(std::string_view what) {
  // close(2) releases the descriptor even when it fails, so it is never retried.
  if (fd_ < 0) return {};
  // Take clears fd_ before the result is known, so the destructor cannot close a number that
  // another thread may have been given since. EINTR counts as success because the descriptor is
  // gone.
  int rc = ::close(Take());
  if (rc != 0 && errno != EINTR) return Fail(LastOsError("close", what));
  return {};
}

Result<fs::path> HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return Clean(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; the buffer then starts at 16384 bytes and
  // doubles on each ERANGE, to 32768 and so on.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int err = 0;
  while ((err = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (err != 0)
    return Fail(OsError("look up the home folder of user " + std::to_string(::getuid()), "",
                        static_cast<NativeError>(err)));
  // A user without an entry is not an error to getpwuid_r: it returns 0 and leaves `found` null.
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return Fail(Errorf(ErrorKind::kNotFound,
                       "no home folder: HOME is not set and user {} has no home in the password "
                       "database",
                       ::getuid()));
  }
  return Clean(found->pw_dir);
}

Result<fs::path> XdgBaseFolder(const char* env_name, std::string_view fallback) {
  if (const char* value = std::getenv(env_name); value != nullptr && value[0] == '/') {
    return Clean(value);
  }
  auto home = HomeFolder();
  if (!home) return Fail(home.error());
  return Clean(*home / fallback);
}

// Reads the text line by line without stopping at a match, so a later usable line replaces the
// result while an unusable one leaves it alone. For name DESKTOP and home /home/u, the value
// "$HOME/Desktop" gives /home/u/Desktop.
fs::path ParseUserDir(std::string_view user_dirs, std::string_view name, const fs::path& home) {
  // The file is written by xdg-user-dirs-update as shell assignments, one per line:
  //   XDG_DESKTOP_DIR="$HOME/Desktop"   or   XDG_DESKTOP_DIR="/absolute/path"
  // with "\" escaping the next character. Anything else is skipped, as its own parser does.
  const std::string key = "XDG_" + std::string(name) + "_DIR";
  fs::path result;
  while (!user_dirs.empty()) {
    std::size_t eol = user_dirs.find('\n');
    std::string_view line = user_dirs.substr(0, eol);
    user_dirs.remove_prefix(eol == std::string_view::npos ? user_dirs.size() : eol + 1);

    auto skip_blanks = [&line] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    skip_blanks();
    // Also turns away longer names that merely begin with the key, such as XDG_DESKTOP_DIRS.
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);

    bool under_home = false;
    if (line.starts_with("$HOME")) {
      line.remove_prefix(5);
      if (line.starts_with('/')) {
        line.remove_prefix(1);
      } else if (!line.starts_with('"')) {
        continue;  // "$HOMEX" is no home folder
      }
      under_home = true;
    } else if (!line.starts_with('/')) {
      continue;  // relative paths are not allowed
    }

    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') {
        closed = true;
        break;
      }
      // Steps over the backslash so that the next character is taken literally: an escaped quote
      // joins the value instead of ending it.
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value.push_back(line[i]);
    }
    if (!closed) continue;
    // "$HOME" and "$HOME/" both leave the value empty and give the home folder itself.
    result = Clean(under_home ? (value.empty() ? home : home / value) : fs::path(value));
  }
  return result;
}

Result<> MakeFolders(const fs::path& folder, mode_t mode) {
  return MakeFoldersClean(Clean(folder), mode);
}

Result<std::optional<std::string>> ReadFileIfExists(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    // Only a missing file counts as absent; a file that exists but cannot be opened is an error,
    // so callers don't mistake it for none.
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(LastOsError("open", path.native()));
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(LastOsError("read", path.native()));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(content));
}

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one,
    // such as a stray continuation byte.
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    if (len == 0 || i + len > s.size()) return false;
    // Keeps the lead byte's payload bits. For C3 A9 the length is 2 and the mask 0x1F, leaving 3;
    // the loop then makes (3 << 6) | 0x29 = 0xE9.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin holds the smallest code point that needs each length, which catches overlong forms: C0
    // 80 decodes to 0, below 0x80.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

Result<> WriteAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(LastOsError("write", what));
    }
    // write may take fewer bytes than offered; the loop goes on with the rest. After an error, the
    // part already written stays in the file.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace orvane::platform::internal

namespace orvane::platform {

std::filesystem::path PathFromUtf8(std::string_view utf8) { return std::filesystem::path(utf8); }

}  // namespace orvane::platform
