// Block operations for one new file: rsync-style matching of its 64 KiB windows
// against the blocks of the old build, giving BLOCK_RANGE operations for what the
// old build holds and DATA operations for the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "errors/error.h"
#include "old_index.h"
#include "patchengine/proto/patchengine.pb.h"
#include "patchengine/signature/hash.h"
#include "patchengine/wire/io.h"
#include "patchengine/wire/wire.h"

namespace orvane::publish::diff {

// DATA operations carry at most this many bytes each.
inline constexpr std::size_t kMaxDataSize = std::size_t{64} * 1024;

struct OpStats {
  std::int64_t literal = 0;  // bytes carried in DATA operations
  std::int64_t reused = 0;   // bytes copied from old blocks
  std::int64_t ops = 0;      // operations written, the end marker not counted
};

// Writes the SyncOp frames of one RSYNC entry: DATA runs cut to kMaxDataSize, and
// consecutive blocks of one old file merged into one BLOCK_RANGE.
class OpWriter {
 public:
  explicit OpWriter(pe::wire::WriteContext& out) : out_(out) {}

  [[nodiscard]] Result<> Data(std::span<const std::byte> bytes);
  // Block `block` of old file `file`, `length` bytes long (a short last block
  // counts its own length).
  [[nodiscard]] Result<> Block(std::uint32_t file, std::uint32_t block, std::uint32_t length);
  // Flushes the pending range and writes the end marker. An entry with no
  // operation gets one empty DATA operation first: that is an empty file.
  [[nodiscard]] Result<> End();

  // The block that would extend the pending range, if there is one.
  [[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> NextBlock() const;
  [[nodiscard]] const OpStats& Stats() const { return stats_; }

 private:
  Result<> Flush();
  Result<> Write();

  pe::wire::WriteContext& out_;
  pe::SyncOp op_;
  struct Range {
    std::uint32_t file, block, span;
  };
  std::optional<Range> pending_;
  OpStats stats_;
};

// Matches new files against an old build. Holds a read buffer reused from file to
// file; used by one thread at a time.
class BlockMatcher {
 public:
  // `index` and `hasher` must outlive the matcher.
  BlockMatcher(const OldIndex& index, pe::signature::HashContext& hasher);

  // Writes the operations and the end marker of the new file read from `in`, which
  // must hold exactly `size` bytes (`shown` names it in errors). Among equal old
  // blocks, the one that extends the current range wins, then one of old file
  // `same_path`. `advanced` (may be empty) gets the bytes of the new file done.
  // The memory a matcher holds from its construction on.
  [[nodiscard]] static std::int64_t Memory();

  [[nodiscard]] Result<OpStats> WriteOps(pe::Reader& in, std::int64_t size, std::string_view shown,
                                         std::optional<std::uint32_t> same_path,
                                         pe::wire::WriteContext& out,
                                         const std::function<void(std::int64_t)>& advanced = {});

 private:
  const OldIndex& index_;
  pe::signature::HashContext& hasher_;
  std::vector<std::byte> buf_;
  std::vector<std::uint32_t> suffix_weak_;
};

}  // namespace orvane::publish::diff
