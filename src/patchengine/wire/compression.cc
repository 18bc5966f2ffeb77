/*
 * Turns the rest of a framed stream into a fresh ReadContext over its decompressed bytes.
 * DecompressWire cuts a section from the seekable source, wraps it in the decompressor looked up
 * in a process-wide table, optionally adds a read-ahead thread, and resumes the result at 0. The
 * table is guarded by its own mutex, so a custom algorithm must be entered before a stream using
 * it is opened.
 */
#include "patchengine/wire/compression.h"

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "patchengine/wire/brotli.h"
#include "patchengine/wire/read_ahead.h"

namespace orvane::patchengine::wire {
namespace {

struct Registry {
  std::mutex mu;
  std::map<CompressionAlgorithm, std::shared_ptr<Decompressor>> table;
};

Registry& GetRegistry() {
  // Initialised once even when first calls race, so BROTLI is entered without the lock. The
  // registry is never deleted, which keeps it usable during static destruction.
  static Registry* registry = [] {
    auto* r = new Registry;
    r->table[BROTLI] = std::make_shared<BrotliDecompressor>();
    return r;
  }();
  return *registry;
}

}  // namespace

void RegisterDecompressor(CompressionAlgorithm algorithm,
                          std::shared_ptr<Decompressor> decompressor) {
  auto& r = GetRegistry();
  std::lock_guard lock(r.mu);
  if (r.table.contains(algorithm)) {
    fmt::print(stderr, "RegisterCompressor: overwriting current decompressor for {}\n",
               AlgorithmName(algorithm));
  }
  r.table[algorithm] = std::move(decompressor);
}

std::shared_ptr<Decompressor> FindDecompressor(CompressionAlgorithm algorithm) {
  auto& r = GetRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.table.find(algorithm);
  // The shared_ptr is copied under the lock, so a decompressor in use survives being replaced in
  // the table.
  return it == r.table.end() ? nullptr : it->second;
}

std::string AlgorithmName(CompressionAlgorithm algorithm) {
  const std::string& name = CompressionAlgorithm_Name(algorithm);
  // Protobuf gives an empty name for a value outside the enum; 57, if unlisted, becomes "57".
  return name.empty() ? std::to_string(static_cast<int>(algorithm)) : name;
}

Result<std::unique_ptr<ReadContext>> DecompressWire(ReadContext& context,
                                                    const CompressionSettings* settings,
                                                    DecompressOptions options) {
  if (settings == nullptr) return Fail(Errorf("no compression specified"));

  auto* seekable = dynamic_cast<source::SeekSource*>(&context.GetSource());
  if (seekable == nullptr) {
    return Fail(Errorf("cannot open the compressed section: the source is not seekable"));
  }
  // The framing reader never reads ahead, so the section starts exactly here.
  auto start = seekable->Tell();
  // At position 40 of a 1000-byte source, the section is 960 bytes long.
  auto section = seekable->Section(start, seekable->Size() - start);
  if (!section) return Fail(section.error());

  std::unique_ptr<source::Source> stream = std::move(*section);
  // With NONE the section is read as it is, and ReadAhead has no effect.
  if (settings->algorithm() != NONE) {
    auto decompressor = FindDecompressor(settings->algorithm());
    if (!decompressor) {
      return Fail(
          Errorf("no decompressor registered for {}", AlgorithmName(settings->algorithm())));
    }
    auto applied = decompressor->Apply(std::move(stream));
    if (!applied) return Fail(applied.error());
    stream = std::move(*applied);
    if (options.ReadAhead) stream = NewReadAheadSource(std::move(stream));
  }

  auto offset = stream->Resume(nullptr);
  if (!offset) return Fail(offset.error());
  if (*offset != 0) return Fail(Errorf("expected source to resume at 0, got {}", *offset));
  return std::make_unique<ReadContext>(std::move(stream));
}

}  // namespace orvane::patchengine::wire
