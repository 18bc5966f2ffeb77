// Bowls: where a patcher puts the files of the new build. A bowl hands out one
// writer per new file and copies unchanged files from the old build in one piece.
// The fresh bowl (fresh_bowl.h) writes the new build into a folder of its own.
//
// A bowl and its writers are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "errors/error.h"
#include "patchengine/wire/io.h"

namespace orvane::patchengine::bowl {

// Where an entry writer can continue: the bytes written so far.
struct WriterCheckpoint {
  std::int64_t Offset = 0;
};

// Where a bowl can continue; a fresh bowl needs nothing.
struct BowlCheckpoint {};

// Where bytes handed to a writer come from: old file OldFile (an index of the old
// build's container) from byte OldOffset on.
struct Origin {
  std::int64_t OldFile = 0;
  std::int64_t OldOffset = 0;
};

// An unchanged file: old file TargetIndex becomes new file SourceIndex.
struct Transposition {
  std::int64_t TargetIndex = 0;
  std::int64_t SourceIndex = 0;
};

// Writes one new file. Nothing is touched before Resume; Close releases the file
// on every path, and its owner closes it when the entry ends.
class EntryWriter : public WriteCloser {
 public:
  // Releases the open file, if any. A failure of the close is returned.
  [[nodiscard]] Result<> Close() override = 0;
  // Called once the entry is complete.
  [[nodiscard]] virtual Result<> Finalize() = 0;
  // Opens the file and positions it at `checkpoint` (nullptr: the start); returns
  // the offset writing continues at.
  [[nodiscard]] virtual Result<std::int64_t> Resume(const WriterCheckpoint* checkpoint) = 0;
  // Flushes what was written to disk and says where writing stands.
  [[nodiscard]] virtual Result<WriterCheckpoint> Save() = 0;
  // Bytes written since Resume.
  [[nodiscard]] virtual std::int64_t Tell() const = 0;
  // Writes all of `bytes` at the current position. Before Resume it fails with
  // "tried to write to source before Resume() was called".
  [[nodiscard]] Result<> Write(std::span<const std::byte> bytes) override = 0;
  // Write, for bytes just read from the old build as `origin` says. A bowl that
  // checks what it is given may take blocks of them as the old build was found to
  // hold them; the others write them like any bytes.
  [[nodiscard]] virtual Result<> WriteFrom(std::span<const std::byte> bytes, const Origin& origin) {
    (void)origin;
    return Write(bytes);
  }
};

// A writer that hands what it is given to `entry` as the bytes of old file
// `old_file` from `old_offset` on, in order.
class OriginWriter final : public Writer {
 public:
  OriginWriter(EntryWriter& entry, std::int64_t old_file, std::int64_t old_offset)
      : entry_(entry), origin_{old_file, old_offset} {}
  [[nodiscard]] Result<> Write(std::span<const std::byte> bytes) override {
    auto r = entry_.WriteFrom(bytes, origin_);
    origin_.OldOffset += static_cast<std::int64_t>(bytes.size());
    return r;
  }

 private:
  EntryWriter& entry_;
  Origin origin_;
};

class Bowl {
 public:
  virtual ~Bowl() = default;
  [[nodiscard]] virtual Result<> Close() = 0;
  // Completes the new build once every entry has been written.
  [[nodiscard]] virtual Result<> Commit() = 0;
  // A new writer for new file `index`.
  [[nodiscard]] virtual Result<std::unique_ptr<EntryWriter>> GetWriter(std::int64_t index) = 0;
  [[nodiscard]] virtual Result<> Resume(const BowlCheckpoint* checkpoint) = 0;
  [[nodiscard]] virtual Result<BowlCheckpoint> Save() = 0;
  // Copies an unchanged file from the old build.
  [[nodiscard]] virtual Result<> Transpose(const Transposition& transposition) = 0;
};

}  // namespace orvane::patchengine::bowl
