// Pools: numbered views of the files of one container. File i of a pool is file i
// of its container, wherever the pool keeps it (a folder, a zip archive, nowhere).
// The patch engine never opens build files by path; it asks a pool.
//
// A pool is used by one thread at a time. Readers it hands out belong to it and
// stay valid until it opens another file or closes; writers belong to the caller.
#pragma once

#include <cstdint>
#include <memory>

#include "errors/error.h"
#include "patchengine/container/container.h"
#include "patchengine/wire/io.h"

namespace orvane::patchengine::pools {

class Pool {
 public:
  virtual ~Pool() = default;
  // The size of file `index` as the pool sees it.
  [[nodiscard]] virtual Result<std::int64_t> GetSize(std::int64_t index) = 0;
  // A reader of file `index` positioned at its start.
  [[nodiscard]] virtual Result<Reader*> GetReader(std::int64_t index) = 0;
  // A reader of file `index` that can seek; asking again for the same file gives
  // the same reader where it stands.
  [[nodiscard]] virtual Result<ReadSeeker*> GetReadSeeker(std::int64_t index) = 0;
  // Releases open files.
  [[nodiscard]] virtual Result<> Close() = 0;
};

class WritablePool : public Pool {
 public:
  // A writer that creates or replaces file `index`; the caller closes it.
  [[nodiscard]] virtual Result<std::unique_ptr<WriteCloser>> GetWriter(std::int64_t index) = 0;
};

// A pool over a folder that can rename entries whose letter case differs from
// its container (see container::FixExistingCase).
class CaseFixerPool {
 public:
  virtual ~CaseFixerPool() = default;
  [[nodiscard]] virtual Result<> FixExistingCase(const container::CaseFixParams& params) = 0;
};

// The error for an index outside the container's files.
[[nodiscard]] Error IndexOutOfRange(std::int64_t index, const Container& container);

}  // namespace orvane::patchengine::pools
