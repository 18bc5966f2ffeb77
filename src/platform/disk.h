// Room on the disk: checked before a download that must fit beside what is there.
#pragma once

#include <cstdint>
#include <filesystem>

#include "errors/error.h"

namespace orvane::platform {

// The bytes an ordinary user can still write on the file system that holds
// `path` (an existing file or folder).
[[nodiscard]] Result<std::int64_t> AvailableSpace(const std::filesystem::path& path);

}  // namespace orvane::platform
