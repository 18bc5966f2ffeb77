// Patch files and their application. A patch turns the folder of an old build into
// the folder of a new one; it carries both builds' containers and, for every file
// of the new build in order, a recipe: rsync-style block operations (whole 64 KiB
// blocks of any old file, literal bytes) or a binary difference against one old
// file. The patch is read once, front to back, as a stream; old files are read
// through a pool and new files are written through a bowl.
//
// The builds are named from the patch maker's side: the target is the old build
// (read), the source is the new build (written).
//
// A patcher, its pools and its bowl are used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "errors/error.h"
#include "patchengine/bowl/bowl.h"
#include "patchengine/bowl/checked_bowl.h"
#include "patchengine/pools/pool.h"
#include "patchengine/proto/patchengine.pb.h"
#include "patchengine/signature/signature.h"
#include "progress/consumer.h"
#include "source/source.h"

namespace orvane::patchengine::patcher {

inline constexpr std::int64_t kBlockSize = 64 * 1024;
// Whole blocks: a block range written at a block boundary reaches the bowl one
// block or more at a time.
inline constexpr auto kCopyBufferSize = static_cast<std::size_t>(4 * kBlockSize);

// A block operation in memory.
struct Operation {
  enum class OpType { kBlockRange = 0, kData = 1 };
  OpType Type = OpType::kBlockRange;
  std::int64_t FileIndex = 0;   // BLOCK_RANGE: the old file
  std::int64_t BlockIndex = 0;  // BLOCK_RANGE: the first block
  std::int64_t BlockSpan = 0;   // BLOCK_RANGE: the number of blocks
  std::string Data;             // DATA: the bytes to append
};

// The operation `op` stands for. Any type but BLOCK_RANGE and DATA fails with
// "unknown sync op type: %s".
[[nodiscard]] Result<Operation> ToOperation(const SyncOp& op);
// Same, moving the bytes of a DATA out of `op` instead of copying them.
[[nodiscard]] Result<Operation> ToOperation(SyncOp&& op);

// The number of bytes a BLOCK_RANGE copies from an old file of `old_size` bytes:
// whole blocks, except that the last block of a range reaching beyond the file
// counts as old_size mod 64 KiB bytes. Never negative. The range must be valid
// (non-negative, 64 KiB × (block_index + block_span) within int64).
[[nodiscard]] std::int64_t BlockRangeLength(std::int64_t old_size, std::int64_t block_index,
                                            std::int64_t block_span);

class Patcher {
 public:
  virtual ~Patcher() = default;
  // The old build's container, as read from the patch.
  [[nodiscard]] virtual const Container& GetTargetContainer() const = 0;
  // The new build's container, as read from the patch.
  [[nodiscard]] virtual const Container& GetSourceContainer() const = 0;
  // Applies every entry, from the first, reading old files from `target_pool` and
  // writing new ones through `bowl`. Runs once. The first failure ends it; files
  // written before stay in the bowl. Checkpoints are never taken.
  [[nodiscard]] virtual Result<> Resume(pools::Pool& target_pool, bowl::Bowl& bowl) = 0;
};

// Containers the caller already holds for the patch's two builds, for instance
// from their signatures. A build of many files has a large container: one of the
// patch that encodes exactly as one of these is not held a second time, and the
// patcher refers to the caller's instead, which must then outlive it.
struct KnownContainers {
  const Container* OldBuild = nullptr;
  const Container* NewBuild = nullptr;
};

// Reads a patch up to both containers and checks them: letter-case conflicts
// (container::AssertCaseInsensitiveSafe), paths that could leave their folder
// (container::ValidatePaths) and negative file sizes. `patch` must outlive the
// patcher and stays the caller's to close. Debug messages and per-file labels go
// to `consumer`.
[[nodiscard]] Result<std::unique_ptr<Patcher>> New(source::SeekSource& patch,
                                                   const progress::Consumer& consumer,
                                                   KnownContainers known = {});

// Applies `patch` to the build in `old_folder`, writing the new build into
// `out_folder` (New, a file-system pool over the old folder, a fresh bowl,
// Resume, Commit). An empty `old_folder` applies the patch to nothing (null pool).
// The old folder is only read. A failure leaves a partial `out_folder` behind.
[[nodiscard]] Result<> ApplyPatch(source::SeekSource& patch,
                                  const std::filesystem::path& old_folder,
                                  const std::filesystem::path& out_folder,
                                  const progress::Consumer& consumer);

// Same, checking the new build against `signature` as it is written
// (bowl::NewCheckedBowl): a build that would not match it fails, the failure
// wrapped with `context`, and a success needs no further validation.
[[nodiscard]] Result<> ApplyPatchChecked(source::SeekSource& patch,
                                         const std::filesystem::path& old_folder,
                                         const std::filesystem::path& out_folder,
                                         const progress::Consumer& consumer,
                                         const signature::SignatureInfo& signature,
                                         std::string context);

struct CheckOptions {
  const signature::SignatureInfo* Signature = nullptr;  // required
  std::string Context;
  // `old_folder` as a check against its own signature just found it: blocks taken
  // from it whole need no second hashing (bowl::NewCheckedBowl).
  const bowl::VerifiedOldBuild* Old = nullptr;
  bowl::CheckStats* Stats = nullptr;  // filled when given
};

// ApplyPatchChecked with every option.
[[nodiscard]] Result<> ApplyPatchChecked(source::SeekSource& patch,
                                         const std::filesystem::path& old_folder,
                                         const std::filesystem::path& out_folder,
                                         const progress::Consumer& consumer,
                                         const CheckOptions& check);

}  // namespace orvane::patchengine::patcher
