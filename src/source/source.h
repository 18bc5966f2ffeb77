// Byte sources that the patch engine reads: resumable (they can stop at a
// checkpoint and continue from it later, in another process even) and seekable
// (they know their size and position and hand out sections of themselves).
// Local files, remote files and decompressors are sources.
//
// A source is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <utility>

#include "errors/error.h"

namespace orvane::source {

// Where a source can continue reading. `offset` is the position reading continues
// at; `state` is the source's own data (empty for plain seekable sources).
struct SourceCheckpoint {
  std::int64_t offset = 0;
  std::string state;
};

using SaveConsumer = std::function<Result<>(const SourceCheckpoint&)>;

class Source {
 public:
  virtual ~Source() = default;

  // Reads at most buf.size() bytes, at least one unless buf is empty. At the end of
  // the data: an error of kind kEndOfStream and no bytes.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<std::byte> buf) = 0;
  [[nodiscard]] virtual Result<std::byte> ReadByte() = 0;

  // Positions the source at `checkpoint` (nullptr: the start) and returns the offset
  // reading continues at, which may be earlier than the checkpoint's.
  [[nodiscard]] virtual Result<std::int64_t> Resume(const SourceCheckpoint* checkpoint) = 0;
  // Asks for a checkpoint at the next opportunity, delivered to the save consumer.
  virtual void WantSave() = 0;
  virtual void SetSaveConsumer(SaveConsumer consumer) = 0;
};

class SeekSource : public Source {
 public:
  // Bytes delivered so far, whatever the source buffers internally.
  [[nodiscard]] virtual std::int64_t Tell() const = 0;
  [[nodiscard]] virtual std::int64_t Size() const = 0;
  // A source over [start, start + length) whose offsets count from `start`. The
  // section is independent of this source's position and may outlive it.
  [[nodiscard]] virtual Result<std::unique_ptr<SeekSource>> Section(std::int64_t start,
                                                                    std::int64_t length) = 0;
};

// A file read at arbitrary offsets (zip readers use one). Safe to call from several
// threads at once.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  [[nodiscard]] virtual std::int64_t Size() const = 0;
  // Fills `buf` from `offset`; fewer bytes only at the end of the file (then the
  // count is returned without error). Past the end: kEndOfStream.
  [[nodiscard]] virtual Result<std::size_t> ReadAt(std::span<std::byte> buf,
                                                   std::int64_t offset) = 0;
};

// The error a source returns at the end of its data ("EOF", kind kEndOfStream).
[[nodiscard]] Error EndOfStream(std::source_location where = std::source_location::current());
// Whether `e` is that clean end, not data cut short (kUnexpectedEnd).
[[nodiscard]] bool IsEndOfStream(const Error& e);

// The want-save bookkeeping of sources whose checkpoint is simply their offset: a
// wanted checkpoint is delivered at the start of the next read (of any kind) and
// states the offset that read starts at.
class OffsetCheckpoints {
 public:
  void Want() { wanted_ = true; }
  // Drops a request not yet answered (a resume makes it stale).
  void Cancel() { wanted_ = false; }
  void SetConsumer(SaveConsumer consumer) { consumer_ = std::move(consumer); }
  // Call before every read. The consumer's failure fails that read.
  [[nodiscard]] Result<> BeforeRead(std::int64_t offset) {
    if (!wanted_) return {};
    return Deliver(offset);
  }

 private:
  Result<> Deliver(std::int64_t offset);

  bool wanted_ = false;
  SaveConsumer consumer_;
};

// The offset a checkpoint of an offset-checkpointing source stands for, checked
// against the source's size; nullptr is the start.
[[nodiscard]] Result<std::int64_t> CheckpointOffset(const SourceCheckpoint* checkpoint,
                                                    std::int64_t size);

// A seekable source over `length` bytes whose checkpoints are plain offsets: the
// position, the size, resuming and checkpoint requests are the same for all of
// them. Subclasses read at pos_ and call checkpoints_.BeforeRead first.
class OffsetSource : public SeekSource {
 public:
  [[nodiscard]] Result<std::int64_t> Resume(const SourceCheckpoint* checkpoint) override;
  void WantSave() override { checkpoints_.Want(); }
  void SetSaveConsumer(SaveConsumer consumer) override {
    checkpoints_.SetConsumer(std::move(consumer));
  }
  [[nodiscard]] std::int64_t Tell() const override { return pos_; }
  [[nodiscard]] std::int64_t Size() const override { return length_; }

 protected:
  explicit OffsetSource(std::int64_t length) : length_(length) {}
  // Fails unless [start, start + length) lies within the source.
  [[nodiscard]] Result<> CheckSection(std::int64_t start, std::int64_t length) const;

  std::int64_t length_;
  std::int64_t pos_ = 0;
  OffsetCheckpoints checkpoints_;
};

// Reads exactly buf.size() bytes: kEndOfStream when none came, kUnexpectedEnd when
// the data ended part-way.
[[nodiscard]] Result<> ReadFull(Source& src, std::span<std::byte> buf);

// Reads and drops `n` bytes.
[[nodiscard]] Result<> Discard(Source& src, std::int64_t n);

}  // namespace orvane::source
