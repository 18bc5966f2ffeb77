// A bowl that checks the new build against its signature as it is written: every
// block of every file is hashed on its way to the disk and compared with the
// signature's, so the finished folder needs no second reading. The layout (files
// and their sizes, folders, links and their targets) is compared with the
// signature's container before anything is written. Blocks copied from an old
// build that was just verified against its own signature can be taken as they
// are (see NewCheckedBowl).
//
// Used by one thread at a time, like the bowl it wraps.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "patchengine/bowl/bowl.h"
#include "patchengine/pools/pool.h"
#include "patchengine/proto/patchengine.pb.h"
#include "patchengine/signature/signature.h"

namespace orvane::patchengine::bowl {

// What a file was before a check read it. Writes to a file change its
// modification time; an equal stamp later means that what was read then is what
// is there now.
struct FileStamp {
  std::int64_t Size = 0;
  std::chrono::system_clock::time_point Modified;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A file written this soon before its stamp could be written again without its
// time changing (file systems keep coarse times, down to 2 seconds): it is not
// taken as verified.
inline constexpr std::chrono::seconds kSettled{3};

// The stamps of the files of `container` under `folder`, taken now, before a check
// reads them: none for a file that is missing, not a regular file, not of its
// listed size, or modified less than kSettled before now.
[[nodiscard]] std::vector<std::optional<FileStamp>> StampFiles(const std::filesystem::path& folder,
                                                               const Container& container);

// The old build's folder as a fail-fast check against its own signature has just
// found it intact: its blocks hold what `Signature` lists. Stamps are StampFiles'
// of the signature's container, taken before the check.
struct VerifiedOldBuild {
  std::filesystem::path Folder;
  const signature::SignatureInfo* Signature = nullptr;
  std::vector<std::optional<FileStamp>> Stamps;
};

// How the blocks of the new build were checked.
struct CheckStats {
  std::int64_t HashedBlocks = 0;
  // Blocks that are verified blocks of the old build, at a block boundary of both
  // files, with the same hashes in both signatures: not hashed again.
  std::int64_t VerifiedBlocks = 0;
};

// Wraps `inner`, which writes the build `source` (the patch's new build), reading
// unchanged files from `target_pool` (over the build `target`). `signature` must
// outlive the bowl. Every failure of the check is wrapped with `context` (for
// instance "while checking version 2.0 against its signature"). A build whose
// layout differs from the signature's fails here. Commit fails unless every file
// was written and checked.
//
// With `old` (which must outlive the bowl too, and describe the folder the pool
// reads), a block written from old bytes (EntryWriter::WriteFrom) that are a whole
// block of a file with an unchanged stamp, landing at a block of the new file that
// the new signature lists with the same hashes, is taken as checked. Commit then
// stamps those old files again and fails if any changed while the build was made.
// `stats`, when given, is filled as blocks are checked.
[[nodiscard]] Result<std::unique_ptr<Bowl>> NewCheckedBowl(
    std::unique_ptr<Bowl> inner, const Container& source, const Container& target,
    pools::Pool& target_pool, const signature::SignatureInfo& signature, std::string context,
    const VerifiedOldBuild* old = nullptr, CheckStats* stats = nullptr);

}  // namespace orvane::patchengine::bowl
