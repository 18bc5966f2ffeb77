// Sources over bytes held in memory: for small files and for tests.
#pragma once

#include <memory>
#include <string>

#include "source/source.h"

namespace orvane::source {

// A seekable source over `data`, positioned at 0. Checkpoints are offsets. Sections
// share the bytes.
[[nodiscard]] std::unique_ptr<SeekSource> NewMemorySource(std::string data);

// A random-access reader over `data`.
[[nodiscard]] std::unique_ptr<ReaderAt> NewMemoryReaderAt(std::string data);

}  // namespace orvane::source
