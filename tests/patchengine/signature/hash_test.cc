/*
 * Checks the two hashes of a block, a 32-bit weak sum and an MD5 digest, and how a file is divided
 * into blocks. The weak hash has several implementations, chosen by processor support, and each
 * supported one is compared with a slow version written from the formula. Fixed vectors anchor
 * both hashes, so an error shared by the fast and slow forms would still show.
 */
#include "patchengine/signature/hash.h"

#include <string>
#include <vector>

#include "support/test_support.h"

namespace orvane::patchengine::signature {
namespace {

// A view, not a copy: the string must outlive the span.
std::span<const std::byte> Bytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

std::string Hex(const StrongHash& h) {
  std::string out;
  for (auto b : h) out += fmt::format("{:02x}", b);
  return out;
}

// The sums written out as defined, for comparison with the one-pass form.
std::uint32_t WeakHashByDefinition(std::span<const std::byte> d) {
  // a is the plain sum and b weights the first byte by n and the last by 1. For "abc", a = 97 + 98
  // + 99 = 294 (0x126) and b = 3 * 97 + 2 * 98 + 99 = 586 (0x24A), giving 0x024A0126. Reducing
  // once at the end is enough, as 64 bits hold the sums for the lengths used here.
  std::uint64_t a = 0, b = 0, n = d.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    auto v = static_cast<std::uint64_t>(d[i]);
    a += v;
    b += (n - i) * v;
  }
  return static_cast<std::uint32_t>((b % 65536) << 16 | (a % 65536));
}

TEST(WeakHashTest, HandComputedVectors) {
  EXPECT_EQ(WeakHash(Bytes("abc")), 0x024A0126u);
  EXPECT_EQ(WeakHash({}), 0u);
  // The largest sums a full block can have. a = 65536 * 255 is 0 modulo 65536, and b = 255 * 32768
  // * 65537 leaves 32768, so the upper half is 0x8000.
  std::string ff(65536, '\xff');
  EXPECT_EQ(WeakHash(Bytes(ff)), 0x80000000u);
  // One byte: a = b = the byte.
  EXPECT_EQ(WeakHash(Bytes("\x01")), 0x00010001u);
}

TEST(WeakHashTest, MatchesTheDefinitionForEveryTailLength) {
  std::string data;
  std::uint32_t x = 12345;
  for (int i = 0; i < 70000; ++i) {
    // A fixed seed makes failures repeatable. The top byte is used because the low bits of such a
    // generator repeat after short cycles.
    x = x * 1103515245 + 12345;
    data += static_cast<char>(x >> 24);
  }
  // Every way the processor supports, over lengths around the 4-, 16- and 32-byte
  // steps, from aligned and unaligned starts.
  for (auto path : {WeakHashPath::kScalar, WeakHashPath::kSse2, WeakHashPath::kAvx2}) {
    if (!Supported(path)) continue;
    for (std::size_t start : {0u, 1u, 7u}) {
      // The furthest block ends at 7 + 69000 = 69007, inside the 70000 bytes, so substr does not
      // shorten any of them.
      for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u,
                            1000u, 65535u, 65536u, 69000u}) {
        auto block = Bytes(std::string_view(data).substr(start, n));
        EXPECT_EQ(WeakHashBy(path, block), WeakHashByDefinition(block))
            << "path " << static_cast<int>(path) << ", " << n << " bytes from " << start;
      }
    }
    std::string ff(65536, '\xff');
    EXPECT_EQ(WeakHashBy(path, Bytes(ff)), 0x80000000u) << static_cast<int>(path);
  }
  // Unsupported paths are skipped above; this makes sure that at least one was compared.
  EXPECT_TRUE(Supported(WeakHashPath::kScalar));
}

TEST(HashContextTest, Md5OfBlocksWithOneReusedContext) {
  auto ctx = HashContext::New();
  ASSERT_OK(ctx);
  auto empty = ctx->HashBlock({});
  ASSERT_OK(empty);
  EXPECT_EQ(empty->weak, 0u);
  EXPECT_EQ(Hex(empty->strong), "d41d8cd98f00b204e9800998ecf8427e");
  auto abc = ctx->HashBlock(Bytes("abc"));
  ASSERT_OK(abc);
  EXPECT_EQ(abc->weak, 0x024A0126u);
  EXPECT_EQ(Hex(abc->strong), "900150983cd24fb0d6963f7d28e17f72");
  // The state is reset between blocks: the same block hashes the same again.
  auto again = ctx->HashBlock({});
  ASSERT_OK(again);
  EXPECT_EQ(Hex(again->strong), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(BlockTest, CountsAndLengths) {
  // An empty file still counts as one block, of length 0, so it has a hash like other files.
  EXPECT_EQ(BlockCount(0), 1);
  EXPECT_EQ(BlockCount(1), 1);
  EXPECT_EQ(BlockCount(65536), 1);
  EXPECT_EQ(BlockCount(65537), 2);
  EXPECT_EQ(BlockLength(65537, 0), 65536);
  EXPECT_EQ(BlockLength(65537, 1), 1);
  EXPECT_EQ(BlockLength(65536, 0), 65536);
  EXPECT_EQ(BlockLength(0, 0), 0);
}

}  // namespace
}  // namespace orvane::patchengine::signature
