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

}  // namespace orvane::platform
