#include "patchengine/signature/hash.h"

#include <algorithm>
#include <memory>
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

constexpr Md5Path kVectorPaths[] = {Md5Path::kSse2, Md5Path::kAvx2, Md5Path::kAvx512};

// Each block in storage of its own, exactly its length (none for an empty block), so
// that the address sanitizer sees any read past a block's end.
class OwnCopies {
 public:
  std::span<const std::byte> Add(std::span<const std::byte> block) {
    copies_.push_back(block.empty() ? nullptr : std::make_unique<std::byte[]>(block.size()));
    std::copy(block.begin(), block.end(), copies_.back().get());
    return {copies_.back().get(), block.size()};
  }

 private:
  std::vector<std::unique_ptr<std::byte[]>> copies_;
};

TEST(Md5LanesTest, EveryLaneMatchesTheDigestAtEveryPaddingLength) {
  auto ctx = HashContext::New();
  ASSERT_OK(ctx);
  const std::string data = testing::Pattern(9 * 70000);
  int tried = 0;
  for (auto path : kVectorPaths) {
    if (!Supported(path)) continue;
    ++tried;
    const std::size_t lanes = Lanes(path);
    // Around the padding's edges (55/56 bytes left: one or two final blocks), and a
    // full group or fewer messages than lanes.
    for (std::size_t length : {0u, 1u, 3u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u,
                               128u, 1000u, 65536u, 69999u}) {
      for (std::size_t n : {std::size_t{1}, lanes - 1, lanes}) {
        std::vector<std::span<const std::byte>> messages;
        // Lanes start at unaligned, overlapping offsets: each lane reads its own bytes.
        for (std::size_t i = 0; i < n; ++i) {
          messages.push_back(Bytes(data).subspan(7 * i + i * i, length));
        }
        std::vector<StrongHash> out(n);
        Md5Lanes(path, messages, out);
        for (std::size_t i = 0; i < n; ++i) {
          auto want = ctx->HashBlock(messages[i]);
          ASSERT_OK(want);
          EXPECT_EQ(Hex(out[i]), Hex(want->strong))
              << "path " << static_cast<int>(path) << ", lane " << i << " of " << n << ", "
              << length << " bytes";
        }
      }
    }
    // Lengths differ from lane to lane: each lane ends on a piece of its own, from
    // the first to the last, in both orders, and around the padding's edges.
    std::vector<std::size_t> mixed = {0, 65536, 1, 55, 56, 64, 119, 120, 128, 129, 1000, 4095,
                                      69999, 3, 63, 65535};
    for (int turn = 0; turn < 2; ++turn) {
      OwnCopies copies;
      std::vector<std::span<const std::byte>> messages;
      for (std::size_t i = 0; i < lanes; ++i) {
        messages.push_back(copies.Add(Bytes(data).subspan(11 * i, mixed[i % mixed.size()])));
      }
      std::vector<StrongHash> out(lanes);
      Md5Lanes(path, messages, out);
      for (std::size_t i = 0; i < lanes; ++i) {
        auto want = ctx->HashBlock(messages[i]);
        ASSERT_OK(want);
        EXPECT_EQ(Hex(out[i]), Hex(want->strong)) << "path " << static_cast<int>(path)
                                                  << ", lane " << i << ", "
                                                  << messages[i].size() << " bytes";
      }
      std::reverse(mixed.begin(), mixed.end());
    }
    std::vector<std::span<const std::byte>> abc(Lanes(path), Bytes("abc"));
    std::vector<StrongHash> out(abc.size());
    Md5Lanes(path, abc, out);
    EXPECT_EQ(Hex(out.back()), "900150983cd24fb0d6963f7d28e17f72");
  }
#if defined(__x86_64__)
  EXPECT_GT(tried, 0) << "every x86-64 processor has SSE2";
#endif
  EXPECT_EQ(Lanes(Md5Path::kOneByOne), 1u);
}

TEST(HashContextTest, EachBlockHashesTheSameEveryWayWhateverTheMix) {
  auto ctx = HashContext::New();
  ASSERT_OK(ctx);
  const std::string data = testing::Pattern(40 * 65536);
  constexpr std::size_t W = 65536;
  auto repeat = [](std::size_t n, std::size_t len) { return std::vector<std::size_t>(n, len); };
  auto join = [](std::initializer_list<std::vector<std::size_t>> parts) {
    std::vector<std::size_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Lengths of the blocks to hash: whole groups of lanes, a part group, whole blocks
  // few enough to go one by one, short blocks among whole ones, none.
  const std::vector<std::size_t> cases[] = {
      {},
      {0},
      {W},
      repeat(16, W),
      join({repeat(17, W), {100}}),
      repeat(9, W),
      join({{W, 5, W, W, 0}, repeat(13, W), {W - 1}}),
      join({{1}, repeat(3, W)}),
      // Files' last blocks of every length, with a few whole blocks that go one by
      // one ahead of them, and groups of short blocks alone.
      join({repeat(3, W), {40000, 30000, 1, 0, 9000, 65535, 777, 64, 55, 56, 20000, 20001,
                           3000, 100, 5, 60000, 12345, 2, 31999}}),
      {100, 200, 300, 400, 64, 63, 120, 121, 5000, 1, 2, 3},
      join({repeat(15, W), {0}, repeat(3, 0), {56, 55}}),
      join({repeat(20, 4096), {W}, repeat(5, 500)}),
  };
  for (const auto& lengths : cases) {
    OwnCopies copies;
    std::vector<std::span<const std::byte>> blocks;
    std::vector<BlockHashes> want;
    std::size_t at = 0;
    for (std::size_t len : lengths) {
      blocks.push_back(copies.Add(Bytes(std::string_view(data).substr(at, len))));
      auto h = ctx->HashBlock(blocks.back());
      ASSERT_OK(h);
      want.push_back(*h);
      at += len / 2 + 13;  // overlapping, unaligned: every block its own bytes
    }
    for (auto path : {Md5Path::kOneByOne, Md5Path::kSse2, Md5Path::kAvx2, Md5Path::kAvx512}) {
      if (!Supported(path)) continue;
      std::vector<BlockHashes> got(blocks.size());
      ASSERT_OK(ctx->HashEachBy(path, blocks, got));
      for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(got[k].weak, want[k].weak) << lengths.size() << " blocks, block " << k;
        EXPECT_EQ(Hex(got[k].strong), Hex(want[k].strong))
            << lengths.size() << " blocks, block " << k << ", path " << static_cast<int>(path);
      }
    }
  }
  std::vector<BlockHashes> two(2);
  std::span<const std::byte> one[] = {Bytes("abc")};
  EXPECT_FALSE(ctx->HashEach(one, two));
}

TEST(HashContextTest, BlocksOfABufferFromItsStart) {
  auto ctx = HashContext::New();
  ASSERT_OK(ctx);
  const std::string data = testing::Pattern(17 * 65536 + 100);
  for (std::size_t size : {std::size_t{0}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{65537}, std::size_t{16 * 65536}, data.size()}) {
    auto part = Bytes(data).first(size);
    std::vector<BlockHashes> got(static_cast<std::size_t>(BlockCount(static_cast<std::int64_t>(size))));
    ASSERT_OK(ctx->HashBlocks(part, got));
    for (std::size_t k = 0; k < got.size(); ++k) {
      auto want = ctx->HashBlock(
          part.subspan(k * 65536, static_cast<std::size_t>(BlockLength(static_cast<std::int64_t>(size), static_cast<std::int64_t>(k)))));
      ASSERT_OK(want);
      EXPECT_EQ(Hex(got[k].strong), Hex(want->strong)) << size << " bytes, block " << k;
      EXPECT_EQ(got[k].weak, want->weak) << size << " bytes, block " << k;
    }
  }
  std::vector<BlockHashes> wrong(2);
  EXPECT_FALSE(ctx->HashBlocks(Bytes(data).first(65536), wrong));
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
