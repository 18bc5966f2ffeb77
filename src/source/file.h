// Sources over local files: a buffered seekable source and a random-access reader,
// both reading at offsets so that sections and threads never share a file position.
#pragma once

#include <filesystem>
#include <memory>

#include "source/source.h"

namespace orvane::source {

// A seekable source over the whole file, positioned at 0. Its size is the file's
// size when it was opened. Checkpoints are offsets.
[[nodiscard]] Result<std::unique_ptr<SeekSource>> OpenFile(const std::filesystem::path& path);

// A random-access reader over the file, safe for several threads at once.
[[nodiscard]] Result<std::unique_ptr<ReaderAt>> OpenFileReaderAt(const std::filesystem::path& path);

}  // namespace orvane::source
