// The compressed section of framed files, and the decompressors that open it.
#pragma once

#include <memory>

#include "errors/error.h"
#include "patchengine/proto/patchengine.pb.h"
#include "patchengine/wire/wire.h"
#include "source/source.h"

namespace orvane::patchengine::wire {

class Decompressor {
 public:
  virtual ~Decompressor() = default;
  // A resumable source of the bytes that `compressed` decompresses to. The result
  // owns `compressed`.
  [[nodiscard]] virtual Result<std::unique_ptr<source::Source>> Apply(
      std::unique_ptr<source::Source> compressed) = 0;
};

// Enters `decompressor` for `algorithm`, replacing (with a line on standard error)
// the one entered before. BROTLI is entered from the start. Thread-safe.
void RegisterDecompressor(CompressionAlgorithm algorithm,
                          std::shared_ptr<Decompressor> decompressor);

// The decompressor entered for `algorithm`, or nullptr.
[[nodiscard]] std::shared_ptr<Decompressor> FindDecompressor(CompressionAlgorithm algorithm);

// The algorithm's name ("BROTLI"), or its number when it has none.
[[nodiscard]] std::string AlgorithmName(CompressionAlgorithm algorithm);

struct DecompressOptions {
  // Decompress on a thread of its own, ahead of the reader (NewReadAheadSource):
  // for a reader that has work of its own to do with every message.
  bool ReadAhead = false;
};

// A context over the decompressed rest of the stream that `context` reads: the
// compressed section runs from the source's position to its end. The source must
// be a SeekSource. `settings` is the header's compression (nullptr: none given).
// The new context counts offsets from 0; `context` is not to be read any more.
[[nodiscard]] Result<std::unique_ptr<ReadContext>> DecompressWire(
    ReadContext& context, const CompressionSettings* settings, DecompressOptions options = {});

}  // namespace orvane::patchengine::wire
