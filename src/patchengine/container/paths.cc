/*
 * Decides which container paths are acceptable and turns accepted ones into opened folders and
 * files below a base folder. ValidatePath judges one path by its text alone; ValidatePaths adds a
 * check across entries, against the container's own links. The open functions build on one
 * another: a file is opened through its parent, and the parent through OpenDirBeneath, which hands
 * platform::Dir a path with single separators. ParentFolders keeps the last opened folder, so that
 * a run of files in one folder reuses it. LowerCase yields the key by which paths are compared
 * without regard to case.
 */
#include "patchengine/container/paths.h"
#include "platform/names.h"

#include <limits>
#include <locale>
#include <stdexcept>
#include <unordered_map>

namespace orvane::patchengine::container {
namespace {

// The debug format adds the quotes and escapes control characters, so a newline in a path cannot
// break up the message.
std::string Quoted(std::string_view s) { return fmt::format("{:?}", s); }

// Splits on "/", keeping empty elements.
template <class F>
void ForEachElement(std::string_view path, F&& f) {
  // "a//b" yields "a", "" and "b"; "a/" yields "a" and "". On the last round `slash` is npos and
  // substr takes all that is left.
  for (;;) {
    auto slash = path.find('/');
    f(path.substr(0, slash));
    if (slash == std::string_view::npos) return;
    path.remove_prefix(slash + 1);
  }
}

// The case mapping of the UTF-8 C locale, whatever the process's own locale;
// nullptr where the system lacks it (then only ASCII letters are mapped).
const std::ctype<wchar_t>* WideCase() {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      // The locale is static because the facet lives only as long as some locale holds it; a local
      // one would leave the returned pointer dangling. An unknown locale name throws
      // runtime_error.
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (const std::runtime_error&) {
      return nullptr;
    }
  }();
  return facet;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when it is not valid.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  // `i` must lie within `s`. The bytes C3 84 give length 2: 0x03 from the first, then 0x03 << 6 |
  // 0x04 = 0xC4. `cp` may be overwritten even when the answer is 0, so callers look at the length
  // first.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  std::size_t len;
  char32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  // `min` rejects overlong forms: C0 AF decodes to 0x2F, a slash, which is below 0x80 and must not
  // pass as a two-byte sequence. Surrogates and values past the end of Unicode are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The reverse of DecodeUtf8 for a valid code point: 0xE4 becomes C3 A4.
void EncodeUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

Result<> ValidatePath(std::string_view path) {
  auto refuse = [&](std::string_view why) {
    return Fail(Errorf("refusing path {}: {}", Quoted(path), why));
  };
  if (path.empty()) return refuse("it is empty");
  // System calls taking C strings would stop at the NUL and act on a shorter path than the one
  // checked.
  if (path.find('\0') != std::string_view::npos) return refuse("it has a NUL byte");
  // Windows treats a backslash as a separator, which would hide elements from the split on "/"
  // below.
  if (path.find('\\') != std::string_view::npos) return refuse("it has a backslash");
  if (path.front() == '/') return refuse("it is absolute");
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return refuse("it starts with a drive");
  }
  // The walk cannot be ended early, so the finding is kept in a flag. Whole elements are compared:
  // "..." and "a..b" are allowed. Empty elements are allowed too; OpenDirBeneath drops them.
  bool dots = false;
  ForEachElement(path, [&](std::string_view e) { dots = dots || e == "." || e == ".."; });
  if (dots) return refuse("it has a \".\" or \"..\" element");
  return {};
}

Result<> ValidatePaths(const Container& container) {
  for (int i = 0; i < container.dirs_size(); ++i) {
    if (auto r = ValidatePath(container.dirs(i).path()); !r)
      return Fail(Wrapf(r.error(), "dir {}", i));
  }
  for (int i = 0; i < container.files_size(); ++i) {
    if (auto r = ValidatePath(container.files(i).path()); !r) {
      return Fail(Wrapf(r.error(), "file {}", i));
    }
  }
  for (int i = 0; i < container.symlinks_size(); ++i) {
    if (auto r = ValidatePath(container.symlinks(i).path()); !r) {
      return Fail(Wrapf(r.error(), "symlink {}", i));
    }
  }
  if (container.symlinks_size() == 0) return {};

  // The values point at the container's own strings, so that a message can show the link as it was
  // spelled.
  std::unordered_map<std::string, const std::string*> links;
  for (const auto& s : container.symlinks()) links.emplace(LowerCase(s.path()), &s.path());
  auto below_link = [&](const std::string& path) -> Result<> {
    auto lower = LowerCase(path);
    // For "a/b/c" this looks up "a" and then "a/b", never the full path, so a link is not found to
    // lie below itself. The prefixes are cut from the lowered text because lowering can change
    // byte lengths.
    for (auto slash = lower.find('/'); slash != std::string::npos;
         slash = lower.find('/', slash + 1)) {
      auto it = links.find(lower.substr(0, slash));
      if (it != links.end()) {
        return Fail(Errorf("refusing path {}: it lies below the symbolic link {}", Quoted(path),
                           Quoted(*it->second)));
      }
    }
    return {};
  };
  for (int i = 0; i < container.dirs_size(); ++i) {
    if (auto r = below_link(container.dirs(i).path()); !r)
      return Fail(Wrapf(r.error(), "dir {}", i));
  }
  for (int i = 0; i < container.files_size(); ++i) {
    if (auto r = below_link(container.files(i).path()); !r) {
      return Fail(Wrapf(r.error(), "file {}", i));
    }
  }
  for (int i = 0; i < container.symlinks_size(); ++i) {
    if (auto r = below_link(container.symlinks(i).path()); !r) {
      return Fail(Wrapf(r.error(), "symlink {}", i));
    }
  }
  return {};
}

// Works on the text alone, without looking at the disk or checking `rel`.
std::filesystem::path DiskPath(const std::filesystem::path& base, std::string_view rel) {
  // "/" is already the separator here; lexically_normal folds repeated ones.
  return (base / platform::PathFromUtf8(rel)).lexically_normal();
}

std::string LowerCase(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  const std::ctype<wchar_t>* wide = WideCase();
  for (std::size_t i = 0; i < path.size();) {
    char32_t cp = 0;
    std::size_t len = DecodeUtf8(path, i, cp);
    // One undecodable byte is copied and decoding starts again at the next, so a broken sequence
    // does not swallow the letters after it.
    if (len == 0) {
      out += path[i++];
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
    } else if (wide != nullptr &&
               cp <= static_cast<char32_t>(std::numeric_limits<wchar_t>::max())) {
      // Where wchar_t has 16 bits, code points above 0xFFFF cannot be handed to the facet and are
      // copied unchanged instead.
      EncodeUtf8(static_cast<char32_t>(wide->tolower(static_cast<wchar_t>(cp))), out);
    } else {
      out.append(path.substr(i, len));
    }
    i += len;
  }
  return out;
}

// The result is a view into `rel` and lives no longer than the text behind it.
std::string_view ParentOf(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
}

std::string_view LeafOf(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

Result<platform::Dir> OpenDirBeneath(const std::filesystem::path& base, std::string_view rel,
                                     bool create, unsigned mode) {
  // The empty path means the base itself. It has to be answered before ValidatePath, which refuses
  // empty paths.
  if (rel.empty()) return platform::Dir::OpenBeneath(base, "");
  if (auto r = ValidatePath(rel); !r) return Fail(r.error());
  // The layer takes single separators only.
  std::string walk;
  walk.reserve(rel.size());
  ForEachElement(rel, [&](std::string_view element) {
    if (element.empty()) return;
    if (!walk.empty()) walk += '/';
    walk += element;
  });
  return platform::Dir::OpenBeneath(base, walk, create, mode);
}

Result<platform::Dir> OpenParentBeneath(const std::filesystem::path& base, std::string_view rel,
                                        bool create_parents, unsigned mode) {
  // The whole path is checked, not just the parent: "a/.." has the harmless parent "a", but its
  // leaf would lead elsewhere.
  if (auto r = ValidatePath(rel); !r) return Fail(r.error());
  return OpenDirBeneath(base, ParentOf(rel), create_parents, mode);
}

Result<platform::File> OpenFileBeneath(const std::filesystem::path& base, std::string_view rel,
                                       platform::OpenFlags flags, unsigned mode,
                                       bool create_parents) {
  // `mode` is meant for the file alone; parent folders made on the way get the default mode.
  auto parent = OpenParentBeneath(base, rel, create_parents);
  if (!parent) return Fail(parent.error());
  return parent->OpenFile(LeafOf(rel), flags, mode);
}

Result<const platform::Dir*> ParentFolders::Of(std::string_view rel, bool create_parents,
                                               unsigned mode) {
  if (auto r = ValidatePath(rel); !r) return Fail(r.error());
  const std::string_view parent = ParentOf(rel);
  // Parents are compared as plain text. When the kept folder matches, `create_parents` and `mode`
  // have no effect.
  if (!dir_ || parent != dir_rel_) {
    // Dropped before the new folder is opened: should that fail, no folder stays behind under a
    // name it does not belong to.
    dir_.reset();
    auto dir = OpenDirBeneath(base_, parent, create_parents, mode);
    if (!dir) return Fail(dir.error());
    dir_ = std::move(*dir);
    dir_rel_ = parent;
  }
  return &*dir_;
}

Result<platform::File> ParentFolders::OpenFile(std::string_view rel, platform::OpenFlags flags,
                                               unsigned mode, bool create_parents) {
  auto parent = Of(rel, create_parents);
  if (!parent) return Fail(parent.error());
  return (*parent)->OpenFile(LeafOf(rel), flags, mode);
}

}  // namespace orvane::patchengine::container
