// Signature files: a build's container and, for every file, the weak and strong
// hash of each 64 KiB block. Read before validating a folder against the build.
//
// Layout: the signature magic, a SignatureHeader frame, then a compressed section
// holding a Container frame and one BlockHash frame per block of every file, in
// file order then block order (one for an empty file).
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "patchengine/proto/patchengine.pb.h"
#include "patchengine/signature/hash.h"
#include "source/source.h"

namespace orvane::patchengine::signature {

// One block's hashes, as read from a signature. A build of many files holds one
// per file at least, so the file and block are known by position only.
struct BlockHashRecord {
  std::uint32_t WeakHash = 0;
  // Length of the file's last block when shorter than a full block; 0 otherwise
  // (and for the block of an empty file).
  std::int32_t ShortSize = 0;
  signature::StrongHash StrongHash{};
};

struct SignatureInfo {
  patchengine::Container Container;
  // File order, then block order.
  std::vector<BlockHashRecord> Hashes;
};

// Lookup form for validation. Refers to the records and the container of the
// SignatureInfo it was computed from, which must outlive it.
class HashInfo {
 public:
  HashInfo(const patchengine::Container& container, std::span<const BlockHashRecord> hashes,
           std::vector<std::size_t> starts)
      : container_(&container), hashes_(hashes), starts_(std::move(starts)) {}

  // File `index`'s records in block order: none for an empty file or an index
  // outside the container.
  [[nodiscard]] std::span<const BlockHashRecord> Group(std::int64_t index) const {
    if (index < 0 || static_cast<std::size_t>(index) + 1 >= starts_.size()) return {};
    const auto i = static_cast<std::size_t>(index);
    if (container_->files(static_cast<int>(index)).size() == 0) return {};
    return hashes_.subspan(starts_[i], starts_[i + 1] - starts_[i]);
  }

 private:
  const patchengine::Container* container_;
  std::span<const BlockHashRecord> hashes_;
  std::vector<std::size_t> starts_;  // file i's records are [starts_[i], starts_[i + 1])
};

// Reads a signature file from `source`, positioned at its start. A signature that
// ends early is not an error here (ComputeHashInfo finds the shortfall); `stop`
// ends the read with "cancelled" before the next file.
[[nodiscard]] Result<SignatureInfo> ReadSignature(std::stop_token stop, source::SeekSource& source);

// Fails with "expected to have %d hashes in signature, had %d" when the records do
// not match the container's files.
[[nodiscard]] Result<HashInfo> ComputeHashInfo(const SignatureInfo& info);

}  // namespace orvane::patchengine::signature
