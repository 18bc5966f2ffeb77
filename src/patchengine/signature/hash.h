// Block hashing: the weak rolling-style checksum and the MD5 of 64 KiB blocks, as
// signatures record them and validators and healers compare them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "errors/error.h"

namespace orvane::patchengine::signature {

// Files are cut into blocks of this size from offset 0; the last block keeps the
// remainder, unpadded. An empty file has one empty block.
inline constexpr std::int64_t kBlockSize = 65536;

// Number of blocks a file of `size` bytes is cut into (1 for an empty file).
[[nodiscard]] constexpr std::int64_t BlockCount(std::int64_t size) {
  return size <= 0 ? 1 : (size + kBlockSize - 1) / kBlockSize;
}

// Length of block `block` of a file of `size` bytes.
[[nodiscard]] constexpr std::int64_t BlockLength(std::int64_t size, std::int64_t block) {
  std::int64_t start = block * kBlockSize;
  if (start >= size) return 0;
  return size - start < kBlockSize ? size - start : kBlockSize;
}

// The weak hash: a = sum of the bytes, b = sum of byte i weighted by n - i, both
// mod 65536; the result is b << 16 | a. One pass, two 32-bit sums.
[[nodiscard]] std::uint32_t WeakHash(std::span<const std::byte> block);

// The ways of computing the weak hash; WeakHash takes the fastest the processor
// has. All give the same results.
enum class WeakHashPath { kScalar, kSse2, kAvx2 };
[[nodiscard]] bool Supported(WeakHashPath path);
// The weak hash computed one given way, which must be supported.
[[nodiscard]] std::uint32_t WeakHashBy(WeakHashPath path, std::span<const std::byte> block);

inline constexpr std::size_t kStrongHashSize = 16;
using StrongHash = std::array<std::uint8_t, kStrongHashSize>;

struct BlockHashes {
  std::uint32_t weak = 0;
  StrongHash strong{};
};

// The ways of computing MD5. The vector forms hash several messages at once, one
// per lane: eight 64 KiB blocks cost about what one costs alone. Messages of
// different lengths share a call, each lane busy for its longest. All give the same
// results.
enum class Md5Path { kOneByOne, kSse2, kAvx2, kAvx512 };
[[nodiscard]] bool Supported(Md5Path path);
// How many messages one call of Md5Lanes takes on `path`: 1 for kOneByOne.
[[nodiscard]] std::size_t Lanes(Md5Path path);
// The fastest supported path.
[[nodiscard]] Md5Path FastestMd5Path();
// out[i] = MD5 of messages[i]; at most Lanes(path) of them, on a supported vector
// path.
void Md5Lanes(Md5Path path, std::span<const std::span<const std::byte>> messages,
              std::span<StrongHash> out);

// A hashing context: one reusable MD5 state. Used by one thread at a time.
class HashContext {
 public:
  [[nodiscard]] static Result<HashContext> New();
  HashContext(HashContext&&) noexcept;
  HashContext& operator=(HashContext&&) noexcept;
  ~HashContext();

  [[nodiscard]] Result<BlockHashes> HashBlock(std::span<const std::byte> block);
  // The hashes of the blocks `data` is cut into, from its start, into `out`: exactly
  // BlockCount(data.size()) of them.
  [[nodiscard]] Result<> HashBlocks(std::span<const std::byte> data, std::span<BlockHashes> out);
  // The hashes of each of `blocks` into `out`. Blocks of like lengths are hashed
  // together in the vector lanes, where that pays.
  [[nodiscard]] Result<> HashEach(std::span<const std::span<const std::byte>> blocks,
                                  std::span<BlockHashes> out);
  // The same, with MD5 computed one given, supported way.
  [[nodiscard]] Result<> HashEachBy(Md5Path path,
                                    std::span<const std::span<const std::byte>> blocks,
                                    std::span<BlockHashes> out);

 private:
  struct State;
  explicit HashContext(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvane::patchengine::signature
