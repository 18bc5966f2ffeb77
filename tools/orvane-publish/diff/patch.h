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
//   same path, or else the removed old file it most resembles by content (both
//   files at most DiffOptions::bsdiff_limit bytes).
//
// Entries are made by several threads and written in order; the compressed
// stream is written by the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "errors/error.h"
#include "patchengine/proto/patchengine.pb.h"
#include "patchengine/wire/io.h"
#include "section.h"

namespace orvane::publish::diff {

// Binary differences need both files, a suffix array of the old one (4 bytes per
// byte) and the two entries they compete with in memory: about 5 times the old
// file and 3 times the new one. Suffix arrays have 32-bit indexes, so old files
// up to 2 GiB - 1 get binary differences; larger ones get block operations.
inline constexpr std::int64_t kMaxBsdiffOld = (std::int64_t{1} << 31) - 1;
inline constexpr std::int64_t kDefaultBsdiffLimit = kMaxBsdiffOld;
// Quality 11 against 9: 12-18% smaller on binary differences of rebuilt
// executables and 7-11% on new executables (where 9 is 5% larger than zstd -19),
// at about 20 times the compression time, shared out over the section's pieces;
// pieces of literal bytes get 10 and those that hardly compress 5 (section.cc).
inline constexpr int kDefaultQuality = 11;
// One encoder pass at the speed of a good archiver, for patches whose size matters
// less than the time to make them.
inline constexpr int kFastQuality = 9;
inline constexpr int kDefaultWindowBits = 22;
// New builds from this size on get the larger pieces (section.h).
inline constexpr std::int64_t kLargeBuild = std::int64_t{128} << 20;
// Files are diffed concurrently within this much memory (estimated as above); a
// file that needs more on its own is diffed alone.
inline constexpr std::int64_t kDefaultMemoryBudget = std::int64_t{1536} << 20;

struct DiffOptions {
  // Brotli quality and window (2^bits bytes, at most 24) of the compressed section.
  int quality = kDefaultQuality;
  int window_bits = kDefaultWindowBits;
  // The section is compressed in pieces of this many bytes, on as many threads as
  // entries are made on (section.h). 0: kSmallPieceSize for new builds under
  // kLargeBuild bytes, else kDefaultPieceSize.
  std::size_t piece_size = 0;
  // Files larger than this (old or new) get block operations only. 0 turns binary
  // differences off.
  std::int64_t bsdiff_limit = kDefaultBsdiffLimit;
  // Files diffed at the same time; 0: one per processor.
  int threads = 0;
  std::int64_t memory_budget = kDefaultMemoryBudget;
  // Receives the phase ("indexing", "diffing") and the fraction of it done.
  std::function<void(std::string_view phase, double fraction)> progress;
};

struct DiffStats {
  std::int64_t files = 0;          // files of the new build
  std::int64_t whole_copies = 0;   // identical to an old file
  std::int64_t rsync_entries = 0;  // block operations (whole copies not counted)
  std::int64_t bsdiff_entries = 0;
  std::int64_t bsdiff_moved = 0;   // of which against an old file of another path
  std::int64_t reused_bytes = 0;   // new bytes taken from old blocks and whole copies
  std::int64_t literal_bytes = 0;  // new bytes carried in DATA operations
  std::int64_t bsdiff_bytes = 0;   // new bytes made by binary differences
  std::int64_t patch_bytes = 0;    // bytes of the patch written
};

// The most memory that making the entry of a new file of `new_size` bytes holds,
// when it may be diffed against an old file of `old_size` bytes (0: none, block
// operations only): its bytes, the entries it weighs and, for binary
// differences, the old file, its suffix array (4 bytes per byte) and what goes
// with it (bsdiff.h).
[[nodiscard]] std::int64_t EntryMemory(std::int64_t new_size, std::int64_t old_size);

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
