// Making patches: the file that turns one build folder (the old build, the
// target) into another (the new build, the source).
//
// Layout written: magic, PatchHeader (Brotli), then compressed: the old build's
// container, the new build's container, and one entry per new file in index
// order:
// - an empty file: RSYNC with one empty DATA;
// - a file identical to some old file (size and SHA-256): RSYNC with one
//   BLOCK_RANGE over all of that file's blocks, which appliers copy whole;
// - otherwise RSYNC with BLOCK_RANGE operations for the 64 KiB windows that some
//   old file holds as a block (never past an old file's last block) and DATA for
//   the rest, or, when it compresses smaller, BSDIFF against the old file of the
//   same path (both files at most DiffOptions::bsdiff_limit bytes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "errors/error.h"
#include "patchengine/proto/patchengine.pb.h"
#include "patchengine/wire/io.h"

namespace orvane::publish::diff {

// Binary differences hold both files, the block-operation entry they compete with
// and a suffix array (4 bytes per old byte) in memory: up to about 7 times the
// limit at the peak. Suffix sorting runs at some 15 to 50 MB/s, so the limit also
// bounds the time one file can take.
inline constexpr std::int64_t kDefaultBsdiffLimit = 64LL * 1024 * 1024;
inline constexpr int kDefaultQuality = 9;

struct DiffOptions {
  // Brotli quality of the compressed section.
  int quality = kDefaultQuality;
  // Files larger than this (old or new) get block operations only. 0 turns binary
  // differences off.
  std::int64_t bsdiff_limit = kDefaultBsdiffLimit;
  // Receives the phase ("indexing", "diffing") and the fraction of it done.
  std::function<void(std::string_view phase, double fraction)> progress;
};

struct DiffStats {
  std::int64_t files = 0;          // files of the new build
  std::int64_t whole_copies = 0;   // identical to an old file
  std::int64_t rsync_entries = 0;  // block operations (whole copies not counted)
  std::int64_t bsdiff_entries = 0;
  std::int64_t reused_bytes = 0;   // new bytes taken from old blocks and whole copies
  std::int64_t literal_bytes = 0;  // new bytes carried in DATA operations
  std::int64_t bsdiff_bytes = 0;   // new bytes made by binary differences
  std::int64_t patch_bytes = 0;    // bytes of the patch written
};

// Writes the patch from the build described by `old_container` in `old_folder`
// to the one described by `new_container` in `new_folder`. Both containers must
// be free of case conflicts (appliers refuse them). Files that no longer match
// their container fail the patch.
[[nodiscard]] Result<DiffStats> WritePatch(const std::filesystem::path& old_folder,
                                           const patchengine::Container& old_container,
                                           const std::filesystem::path& new_folder,
                                           const patchengine::Container& new_container,
                                           patchengine::Writer& out,
                                           const DiffOptions& options = {});

// WritePatch into the file `out`, which is replaced only when the patch is
// complete.
[[nodiscard]] Result<DiffStats> WritePatchFile(const std::filesystem::path& old_folder,
                                               const patchengine::Container& old_container,
                                               const std::filesystem::path& new_folder,
                                               const patchengine::Container& new_container,
                                               const std::filesystem::path& out,
                                               const DiffOptions& options = {});

// Walks both folders and writes the patch into the file `out`, as above.
[[nodiscard]] Result<DiffStats> WritePatchFile(const std::filesystem::path& old_folder,
                                               const std::filesystem::path& new_folder,
                                               const std::filesystem::path& out,
                                               const DiffOptions& options = {});

}  // namespace orvane::publish::diff
