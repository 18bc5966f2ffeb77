// Brotli (RFC 7932) decompression as a source of its own.
#pragma once

#include <memory>

#include "patchengine/wire/compression.h"
#include "source/source.h"

namespace orvane::patchengine::wire {

// A source of the bytes that the Brotli stream in `compressed` decodes to. It reads
// `compressed` only when the decoder asks for more input, and never past the end
// of the stream's data that the decoder needs.
//
// Checkpoints: a wanted checkpoint is delivered at the start of the next read and
// holds the decompressed offset there. Brotli's state cannot be saved, so resuming
// (from a checkpoint or from none) restarts decoding at the start of `compressed`
// and reports offset 0; a ReadContext then skips forward to its checkpoint.
// `compressed` must therefore resume at 0 when asked.
[[nodiscard]] std::unique_ptr<source::Source> NewBrotliSource(
    std::unique_ptr<source::Source> compressed);

class BrotliDecompressor final : public Decompressor {
 public:
  [[nodiscard]] Result<std::unique_ptr<source::Source>> Apply(
      std::unique_ptr<source::Source> compressed) override {
    return NewBrotliSource(std::move(compressed));
  }
};

}  // namespace orvane::patchengine::wire
