// The pool factory: the right pool for a path, given the container it holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "patchengine/pools/pool.h"

namespace orvane::patchengine::pools {

// Opens the zip archive at `path` (`size` bytes) as a read-only pool over
// `container`, which outlives the pool.
using ZipPoolOpener = std::function<Result<std::unique_ptr<Pool>>(
    const Container& container, const std::filesystem::path& path, std::int64_t size)>;

// Installs the opener used for ".zip" files, replacing the one before (empty:
// none). The zip pool lives with the healer, which installs it; the factory does
// not depend on it. Thread-safe.
void SetZipPoolOpener(ZipPoolOpener opener);

// "/dev/null": a file-system pool over that path. A folder: a file-system pool over
// it. A file named *.zip (in any case): the zip pool, or an error when no opener
// is installed. Any other file: a file-system pool over its folder whose every
// read goes to that file. Failing to open or inspect the path is returned.
// `container` must outlive the pool.
[[nodiscard]] Result<std::unique_ptr<Pool>> NewPool(const Container& container,
                                                    const std::filesystem::path& path);
Result<std::unique_ptr<Pool>> NewPool(Container&&, const std::filesystem::path&) = delete;

}  // namespace orvane::patchengine::pools
