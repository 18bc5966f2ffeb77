// Brotli compression of the compressed section of framed files that we write.
#pragma once

#include <memory>

#include "patchengine/wire/io.h"

namespace orvane::patchengine::signature {

// The quality signatures are written with: hashes hardly compress, the container's
// paths do, and a higher quality costs time for nothing.
inline constexpr int kDefaultQuality = 9;

// The encoder's default window: 4 MiB.
inline constexpr int kDefaultWindowBits = 22;

// A writer that Brotli-compresses everything written to it into `destination`,
// which must outlive it, with a window of 2^window_bits bytes (10 to 24: streams
// that any decoder reads). Close finishes the stream; it does not close
// `destination`. Without a Close the stream is unfinished.
[[nodiscard]] std::unique_ptr<WriteCloser> NewBrotliWriter(Writer& destination,
                                                          int quality = kDefaultQuality,
                                                          int window_bits = kDefaultWindowBits);

}  // namespace orvane::patchengine::signature
