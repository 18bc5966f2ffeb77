// What the patch maker knows of the old build: each file's size and SHA-256, and
// the weak hash and MD5 of each of its 64 KiB blocks, looked up by weak hash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/error.h"
#include "patchengine/container/paths.h"
#include "patchengine/proto/patchengine.pb.h"
#include "patchengine/signature/hash.h"
#include "patchengine/wire/io.h"
#include "platform/file.h"
#include "sketch.h"

namespace orvane::publish::diff {

namespace pe = orvane::patchengine;
using pe::signature::kBlockSize;
using pe::signature::StrongHash;
using Sha256 = std::array<std::uint8_t, 32>;

// Receives the fraction done, from 0 to 1.
using ProgressFn = std::function<void(double)>;

// SHA-256 of a stream, one update at a time.
class Sha256Hasher {
 public:
  [[nodiscard]] static Result<Sha256Hasher> New();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  ~Sha256Hasher();

  [[nodiscard]] Result<> Update(std::span<const std::byte> bytes);
  // The digest of everything since the last Finish; the hasher starts over.
  [[nodiscard]] Result<Sha256> Finish();

 private:
  struct State;
  explicit Sha256Hasher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A file of a build folder opened for reading, without following a link at its
// place or anywhere on its path.
class FileReader final : public pe::Reader {
 public:
  [[nodiscard]] static Result<FileReader> Open(const std::filesystem::path& folder,
                                               std::string_view rel);

  [[nodiscard]] Result<std::size_t> Read(std::span<std::byte> buf) override;
  // Fills `buf` unless the file ends first; returns the bytes read.
  [[nodiscard]] Result<std::size_t> ReadFull(std::span<std::byte> buf);

 private:
  explicit FileReader(platform::File file) : file_(std::move(file)) {}
  platform::File file_;
};

// A reader over bytes held in memory.
class SpanReader final : public pe::Reader {
 public:
  explicit SpanReader(std::span<const std::byte> data) : data_(data) {}
  [[nodiscard]] Result<std::size_t> Read(std::span<std::byte> buf) override;

 private:
  std::span<const std::byte> data_;
};

// Reads all of the file `rel` below `folder`, which must hold exactly `size` bytes.
[[nodiscard]] Result<std::vector<std::byte>> ReadWholeFile(const std::filesystem::path& folder,
                                                           std::string_view rel, std::int64_t size);

// The SHA-256 of the file `rel` below `folder`, which must hold exactly `size`
// bytes.
[[nodiscard]] Result<Sha256> HashWholeFile(const std::filesystem::path& folder,
                                           std::string_view rel, std::int64_t size,
                                           std::span<std::byte> buffer);

class OldIndex {
 public:
  struct Block {
    std::uint32_t weak = 0;
    std::uint32_t file = 0;    // index in the old build's container
    std::uint32_t block = 0;   // block number in that file
    std::uint32_t length = 0;  // bytes in the block
    StrongHash strong{};
  };
  struct FileInfo {
    std::int64_t size = 0;
    Sha256 digest{};
    // The last block when it is shorter than a full block.
    std::optional<Block> tail;
    Sketch sketch;
  };

  // Reads every file of `container` below `folder`. `progress` may be empty.
  [[nodiscard]] static Result<OldIndex> Build(const std::filesystem::path& folder,
                                              const pe::Container& container,
                                              const ProgressFn& progress = {});

  // False when no full block has this weak hash; true means perhaps.
  [[nodiscard]] bool MayHold(std::uint32_t weak) const {
    std::uint32_t bit = FilterBit(weak);
    return (filter_[bit >> 6] >> (bit & 63) & 1) != 0;
  }
  // The full blocks with this weak hash, in file then block order.
  [[nodiscard]] std::span<const Block> Blocks(std::uint32_t weak) const;
  // Whether some file's short last block has `length` bytes.
  [[nodiscard]] bool HasTailLength(std::size_t length) const {
    return length < static_cast<std::size_t>(kBlockSize) &&
           (tail_lengths_[length >> 6] >> (length & 63) & 1) != 0;
  }
  // The short last blocks of `length` bytes with this weak hash.
  [[nodiscard]] std::span<const Block> Tails(std::size_t length, std::uint32_t weak) const;

  [[nodiscard]] const FileInfo& File(std::size_t index) const { return files_[index]; }
  // About the memory the index holds.
  [[nodiscard]] std::int64_t Memory() const;
  [[nodiscard]] std::size_t FileCount() const { return files_.size(); }
  // Whether some non-empty file has exactly `size` bytes.
  [[nodiscard]] bool HasSize(std::int64_t size) const { return by_size_.contains(size); }
  // An old file with this size and digest: `preferred` when it is one, else the
  // first in index order.
  [[nodiscard]] std::optional<std::uint32_t> FindIdentical(
      std::int64_t size, const Sha256& digest, std::optional<std::uint32_t> preferred) const;

 private:
  static constexpr unsigned kFilterBits = 23;
  static std::uint32_t FilterBit(std::uint32_t weak) {
    return (weak * 0x9E3779B1u) >> (32 - kFilterBits);
  }

  std::vector<FileInfo> files_;
  std::vector<Block> blocks_;  // sorted by weak hash, then file, then block
  std::vector<Block> tails_;   // sorted by length, then weak hash, then file
  std::vector<std::uint64_t> filter_;
  std::vector<std::uint64_t> tail_lengths_;
  std::unordered_map<std::int64_t, std::vector<std::uint32_t>> by_size_;
};

}  // namespace orvane::publish::diff
