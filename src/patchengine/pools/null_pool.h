// The null pool: a container whose files exist nowhere, for patching from nothing.
#pragma once

#include <memory>

#include "patchengine/pools/pool.h"

namespace orvane::patchengine::pools {

// Sizes are 0; readers deliver as many zero bytes as the container lists for the
// file; writers discard what they are given.
class NullPool final : public WritablePool {
 public:
  // `container` must outlive the pool.
  explicit NullPool(const Container& container);
  explicit NullPool(Container&&) = delete;
  ~NullPool() override;

  [[nodiscard]] Result<std::int64_t> GetSize(std::int64_t index) override;
  [[nodiscard]] Result<Reader*> GetReader(std::int64_t index) override;
  [[nodiscard]] Result<ReadSeeker*> GetReadSeeker(std::int64_t index) override;
  [[nodiscard]] Result<std::unique_ptr<WriteCloser>> GetWriter(std::int64_t index) override;
  [[nodiscard]] Result<> Close() override { return {}; }

 private:
  class ZeroReader;
  const Container& container_;
  std::unique_ptr<ZeroReader> reader_;
  std::int64_t reader_index_ = -1;
};

}  // namespace orvane::patchengine::pools
