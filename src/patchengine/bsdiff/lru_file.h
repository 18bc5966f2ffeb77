// The old file of a binary difference, read through a cache of fixed-size chunks
// with least-recently-used eviction. Difference runs jump back and forth over the
// old file; the cache turns that into reads of whole chunks, each at most once
// while it stays cached, and bounds the memory spent on the old file.
//
// Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "errors/error.h"
#include "patchengine/wire/io.h"

namespace orvane::patchengine::bsdiff {

inline constexpr std::int64_t kChunkSize = 32 * 1024;
inline constexpr std::size_t kNumEntries = 1024;

struct CacheStats {
  std::int64_t Hits = 0;
  std::int64_t Misses = 0;
};

class LruFile final : public ReadSeeker {
 public:
  // Allocates the storage (kNumEntries chunks, 32 MiB) once; pages are touched
  // only as chunks are filled.
  LruFile();
  LruFile(const LruFile&) = delete;
  LruFile& operator=(const LruFile&) = delete;

  // Serves `old` from now on (it must outlive its use): learns its size by seeking
  // to its end, empties the cache and zeroes the statistics.
  [[nodiscard]] Result<> Reset(ReadSeeker& old);

  // Reads from the position; kEndOfStream (no bytes) at the end of the old file.
  [[nodiscard]] Result<std::size_t> Read(std::span<std::byte> buf) override;
  // Read without a copy: at most `max` bytes from the position, as the cache holds
  // them (never past the end of a chunk), valid until the next call on the cache.
  // kEndOfStream (no bytes) at the end of the old file.
  [[nodiscard]] Result<std::span<const std::byte>> ReadView(std::size_t max);
  // A position outside [0, size] fails with "invalid seek to %d, must be in
  // [%d,%d]" and moves the position to 0.
  [[nodiscard]] Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override;

  [[nodiscard]] CacheStats Stats() const { return stats_; }
  [[nodiscard]] std::int64_t Size() const { return size_; }

 private:
  struct Cached {
    std::list<std::int64_t>::iterator recency;
    std::size_t slot;
  };
  // The storage of chunk `c`, read from the old file on a miss.
  [[nodiscard]] Result<std::span<const std::byte>> GetChunk(std::int64_t c);
  [[nodiscard]] std::int64_t ChunkLength(std::int64_t c) const;

  // The lowest free slot. Slots are taken lowest first: from a reset on, the
  // ones never taken; once all are, the one each eviction frees.
  [[nodiscard]] std::optional<std::size_t> LowestFree() const;

  std::unique_ptr<std::byte[]> storage_;
  std::size_t unused_ = 0;           // slots [unused_, kNumEntries) not taken since the reset
  std::vector<std::size_t> freed_;  // freed by evictions and not taken again
  std::list<std::int64_t> recency_;  // chunk numbers, most recently used first
  std::unordered_map<std::int64_t, Cached> index_;

  ReadSeeker* old_ = nullptr;
  std::int64_t size_ = 0;
  std::int64_t offset_ = 0;
  CacheStats stats_;
};

}  // namespace orvane::patchengine::bsdiff
