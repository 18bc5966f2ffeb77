/*
 * Serves an old file from fixed-size chunks held in one block of storage. Read and ReadView turn
 * the position into a chunk number and ask GetChunk for it, which finds it through the index or
 * evicts, loads and records it. The index, the recency list and the slot bookkeeping must change
 * together: cached chunks plus freed slots always add up to unused_. Reset must come before any
 * read.
 */
#include "patchengine/bsdiff/lru_file.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "source/source.h"

namespace orvane::patchengine::bsdiff {

// The storage starts uninitialised, which works because GetChunk hands out a slot only once the
// chunk's full length has been read into it.
LruFile::LruFile()
    : storage_(std::make_unique_for_overwrite<std::byte[]>(kNumEntries * kChunkSize)) {}

Result<> LruFile::Reset(ReadSeeker& old) {
  auto end = old.Seek(0, Whence::kEnd);
  if (!end) return Fail(end.error());
  // Assigned only after the seek to the end succeeded, so a failed Reset leaves the earlier file
  // and its cached chunks in place.
  old_ = &old;
  size_ = *end;
  offset_ = 0;
  // Many small entries each reset the cache: nothing here is per slot.
  unused_ = 0;
  freed_.clear();
  recency_.clear();
  index_.clear();
  stats_ = {};
  return {};
}

Result<std::int64_t> LruFile::Seek(std::int64_t offset, Whence whence) {
  std::int64_t base = 0;
  if (whence == Whence::kCurrent) base = offset_;
  if (whence == Whence::kEnd) base = size_;
  std::int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target)) {
    target = offset < 0 ? std::numeric_limits<std::int64_t>::min()
                        : std::numeric_limits<std::int64_t>::max();
  }
  // The size itself is a valid position, where the next read reports the end of the stream: in a
  // file of 100 bytes, 100 is accepted and 101 is refused.
  if (target < 0 || target > size_) {
    offset_ = 0;
    return Fail(Errorf("invalid seek to {}, must be in [{},{}]", target, 0, size_));
  }
  offset_ = target;
  return offset_;
}

std::optional<std::size_t> LruFile::LowestFree() const {
  std::optional<std::size_t> lowest;
  if (unused_ < kNumEntries) lowest = unused_;
  if (!freed_.empty()) {
    const std::size_t f = *std::ranges::min_element(freed_);
    if (!lowest || f < *lowest) lowest = f;
  }
  return lowest;
}

// Only the last chunk can be short: a file of 70000 bytes has chunks of 32768, 32768 and 4464
// bytes. The chunk must start before the end of the file, which callers ensure by checking offset_
// first.
std::int64_t LruFile::ChunkLength(std::int64_t c) const {
  return std::min(size_, (c + 1) * kChunkSize) - c * kChunkSize;
}

Result<std::size_t> LruFile::Read(std::span<std::byte> buf) {
  if (buf.empty()) return 0;
  if (old_ == nullptr) return Fail(Errorf("lrufile: read before Reset"));
  if (offset_ >= size_) return Fail(source::EndOfStream());
  std::size_t done = 0;
  // Goes on across chunks, unlike ReadView: 20 bytes from position 32760 are 8 from chunk 0 and 12
  // from chunk 1. The count is short only when the file ends first.
  while (done < buf.size() && offset_ < size_) {
    const std::int64_t c = offset_ / kChunkSize;
    auto chunk = GetChunk(c);
    if (!chunk) return Fail(chunk.error());
    const auto within = static_cast<std::size_t>(offset_ - c * kChunkSize);
    const std::size_t n = std::min(chunk->size() - within, buf.size() - done);
    std::memcpy(buf.data() + done, chunk->data() + within, n);
    done += n;
    offset_ += static_cast<std::int64_t>(n);
  }
  return done;
}

Result<std::span<const std::byte>> LruFile::ReadView(std::size_t max) {
  if (old_ == nullptr) return Fail(Errorf("lrufile: read before Reset"));
  if (offset_ >= size_) return Fail(source::EndOfStream());
  if (max == 0) return std::span<const std::byte>();
  const std::int64_t c = offset_ / kChunkSize;
  auto chunk = GetChunk(c);
  if (!chunk) return Fail(chunk.error());
  const auto within = static_cast<std::size_t>(offset_ - c * kChunkSize);
  auto view = chunk->subspan(within, std::min(chunk->size() - within, max));
  offset_ += static_cast<std::int64_t>(view.size());
  return view;
}

Result<std::span<const std::byte>> LruFile::GetChunk(std::int64_t c) {
  const auto length = static_cast<std::size_t>(ChunkLength(c));
  if (auto it = index_.find(c); it != index_.end()) {
    ++stats_.Hits;
    // Splicing moves the list node itself, so the iterator kept in the index stays valid.
    recency_.splice(recency_.begin(), recency_, it->second.recency);
    return std::span<const std::byte>(storage_.get() + it->second.slot * kChunkSize, length);
  }

  ++stats_.Misses;
  // Evicting before looking for a slot guarantees that one is free when the cache is full.
  if (index_.size() == kNumEntries) {
    const std::int64_t victim = recency_.back();
    recency_.pop_back();
    const std::size_t slot = index_.at(victim).slot;
    index_.erase(victim);
    freed_.push_back(slot);
  }
  const std::optional<std::size_t> free = LowestFree();
  if (!free) return Fail(Errorf("internal error: could not find room in lrufile cache"));
  const std::size_t slot = *free;

  std::span<std::byte> room(storage_.get() + slot * kChunkSize, length);
  if (auto s = old_->Seek(c * kChunkSize, Whence::kStart); !s) return Fail(s.error());
  std::size_t got = 0;
  // A reader may deliver less than was asked for, so reading goes on until the chunk is complete
  // or the file ends.
  while (got < length) {
    auto n = old_->Read(room.subspan(got));
    if (!n) {
      if (n.error().Is(ErrorKind::kEndOfStream)) break;
      return Fail(n.error());
    }
    got += *n;
  }
  // The size was learnt when the cache was reset; a file that has shrunk since
  // would leave stale bytes of another chunk in the slot.
  if (got < length) {
    return Fail(Errorf("old file ended at byte {}, before its size of {} bytes",
                       c * kChunkSize + static_cast<std::int64_t>(got), size_));
  }

  // The slot is claimed only now, after a complete read. On the failures above it stays free,
  // either at unused_ or in freed_, and the next miss can take it.
  if (slot == unused_) {
    ++unused_;
  } else {
    std::erase(freed_, slot);
  }
  recency_.push_front(c);
  index_.emplace(c, Cached{.recency = recency_.begin(), .slot = slot});
  return std::span<const std::byte>(room);
}

}  // namespace orvane::patchengine::bsdiff
