// Names and paths as text: the checks and the clean form shared by everything that
// turns outside input (versions, entry names) into a place on disk.
#pragma once

#include <filesystem>
#include <string_view>

namespace orvane::platform {

// True for a name that stays one element below its folder once joined: not empty,
// not "." or "..", no "/", "\\" or NUL. (Both separators are refused on every
// system, so a name means the same everywhere.)
[[nodiscard]] bool IsPlainName(std::string_view name);

// The lexically normal form without a trailing separator: "a/b/../c/" is "a/c".
// The form paths are compared and shown in.
[[nodiscard]] std::filesystem::path CleanPath(const std::filesystem::path& path);

// The path that UTF-8 text names: how names from builds, versions and folders kept
// as text become paths. (On Windows the standard library reads narrow text in the
// C runtime's code page, not as UTF-8, while path::string() writes UTF-8.) POSIX
// paths are bytes and are taken as they are; on Windows ill-formed UTF-8 becomes
// U+FFFD.
[[nodiscard]] std::filesystem::path PathFromUtf8(std::string_view utf8);

}  // namespace orvane::platform
