#include "patchengine/signature/hash.h"

#include <algorithm>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "crypto/digest.h"
#include "patchengine/signature/md5_rounds.h"

namespace orvane::patchengine::signature {

namespace {

// The sums over the first `done` bytes of a block (a multiple of the step).
struct WeakSums {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::size_t done = 0;
};

// b gains the running sum a after every byte, which weights byte i by n - i.
// Sums wrap mod 2^32, which reduces to the same values mod 2^16. The vector forms
// take s bytes per step: b += s * a + sum (s - j) * d[j], a += sum d[j].

#if defined(__SSE2__)
WeakSums Sse2Sums(const std::uint8_t* p, std::size_t n) {
  // Weighted sums go through 16-bit lanes: at most 16 * 255 + 15 * 255 per pair.
  const __m128i zero = _mm_setzero_si128();
  const __m128i weights_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i weights_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  __m128i sum = zero;       // a: byte-sums land in 32-bit lanes 0 and 2
  __m128i prefix = zero;    // a before each step, summed
  __m128i weighted = zero;  // sum (16 - j) * d[j]
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    prefix = _mm_add_epi32(prefix, sum);
    sum = _mm_add_epi32(sum, _mm_sad_epu8(d, zero));
    weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(d, zero), weights_lo));
    weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(d, zero), weights_hi));
  }
  alignas(16) std::uint32_t s[4], pre[4], w[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(s), sum);
  _mm_store_si128(reinterpret_cast<__m128i*>(pre), prefix);
  _mm_store_si128(reinterpret_cast<__m128i*>(w), weighted);
  return {.a = s[0] + s[2],
          .b = 16 * (pre[0] + pre[2]) + w[0] + w[1] + w[2] + w[3],
          .done = i};
}
#endif

#if defined(__x86_64__)
__attribute__((target("avx2"))) WeakSums Avx2Sums(const std::uint8_t* p, std::size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20,
                                           19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6,
                                           5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i sum = zero;  // byte-sums land in 32-bit lanes 0, 2, 4 and 6
  __m256i prefix = zero;
  __m256i weighted = zero;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    prefix = _mm256_add_epi32(prefix, sum);
    sum = _mm256_add_epi32(sum, _mm256_sad_epu8(d, zero));
    // Unsigned bytes times signed weights, pairs summed: at most 255 * 63 < 2^15.
    weighted = _mm256_add_epi32(weighted,
                                _mm256_madd_epi16(_mm256_maddubs_epi16(d, weights), ones));
  }
  alignas(32) std::uint32_t s[8], pre[8], w[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(s), sum);
  _mm256_store_si256(reinterpret_cast<__m256i*>(pre), prefix);
  _mm256_store_si256(reinterpret_cast<__m256i*>(w), weighted);
  std::uint32_t wsum = 0;
  for (std::uint32_t x : w) wsum += x;
  return {.a = s[0] + s[2] + s[4] + s[6],
          .b = 32 * (pre[0] + pre[2] + pre[4] + pre[6]) + wsum,
          .done = i};
}

bool HasAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

bool HasAvx512() {
  static const bool yes =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  return yes;
}
#endif

std::uint32_t Finish(WeakSums sums, const std::uint8_t* p, std::size_t n) {
  std::uint32_t a = sums.a;
  std::uint32_t b = sums.b;
  std::size_t i = sums.done;
  // Four bytes per step keep the dependency chain short.
  for (; i + 4 <= n; i += 4) {
    std::uint32_t d0 = p[i], d1 = p[i + 1], d2 = p[i + 2], d3 = p[i + 3];
    b += 4 * a + 4 * d0 + 3 * d1 + 2 * d2 + d3;
    a += d0 + d1 + d2 + d3;
  }
  for (; i < n; ++i) {
    a += p[i];
    b += a;
  }
  return (b & 0xffff) << 16 | (a & 0xffff);
}

}  // namespace

bool Supported(WeakHashPath path) {
  switch (path) {
    case WeakHashPath::kScalar:
      return true;
    case WeakHashPath::kSse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case WeakHashPath::kAvx2:
#if defined(__x86_64__)
      return HasAvx2();
#else
      return false;
#endif
  }
  return false;
}

std::uint32_t WeakHashBy(WeakHashPath path, std::span<const std::byte> block) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(block.data());
  const std::size_t n = block.size();
  switch (path) {
#if defined(__x86_64__)
    case WeakHashPath::kAvx2:
      return Finish(Avx2Sums(p, n), p, n);
#endif
#if defined(__SSE2__)
    case WeakHashPath::kSse2:
      return Finish(Sse2Sums(p, n), p, n);
#endif
    default:
      return Finish({}, p, n);
  }
}

std::uint32_t WeakHash(std::span<const std::byte> block) {
#if defined(__x86_64__)
  if (HasAvx2()) return WeakHashBy(WeakHashPath::kAvx2, block);
#endif
#if defined(__SSE2__)
  return WeakHashBy(WeakHashPath::kSse2, block);
#else
  return WeakHashBy(WeakHashPath::kScalar, block);
#endif
}

bool Supported(Md5Path path) {
  switch (path) {
    case Md5Path::kOneByOne:
      return true;
#if defined(__x86_64__)
    case Md5Path::kSse2:
      return true;
    case Md5Path::kAvx2:
      return HasAvx2();
    case Md5Path::kAvx512:
      return HasAvx512();
#else
    default:
      return false;
#endif
  }
  return false;
}

std::size_t Lanes(Md5Path path) {
  switch (path) {
    case Md5Path::kOneByOne:
      return 1;
    case Md5Path::kSse2:
      return 8;
    case Md5Path::kAvx2:
    case Md5Path::kAvx512:
      return 16;
  }
  return 1;
}

Md5Path FastestMd5Path() {
  static const Md5Path fastest = [] {
    for (auto path : {Md5Path::kAvx512, Md5Path::kAvx2, Md5Path::kSse2}) {
      if (Supported(path)) return path;
    }
    return Md5Path::kOneByOne;
  }();
  return fastest;
}

void Md5Lanes(Md5Path path, std::span<const std::span<const std::byte>> messages,
              std::span<StrongHash> out) {
  constexpr std::size_t kMaxLanes = 16;
  // Unused lanes hash the first message again; their digests are dropped.
  const std::uint8_t* lanes[kMaxLanes];
  std::size_t lengths[kMaxLanes];
  for (std::size_t i = 0; i < kMaxLanes; ++i) {
    const auto& m = messages[i < messages.size() ? i : 0];
    lanes[i] = reinterpret_cast<const std::uint8_t*>(m.data());
    lengths[i] = m.size();
  }
  std::uint8_t digests[kMaxLanes][16];
  switch (path) {
#if defined(__x86_64__)
    case Md5Path::kSse2:
      md5::DigestsSse2(lanes, lengths, digests);
      break;
    case Md5Path::kAvx2:
      md5::DigestsAvx2(lanes, lengths, digests);
      break;
    case Md5Path::kAvx512:
      md5::DigestsAvx512(lanes, lengths, digests);
      break;
#endif
    default:
      return;
  }
  for (std::size_t i = 0; i < messages.size() && i < out.size(); ++i) {
    std::copy(std::begin(digests[i]), std::end(digests[i]), out[i].begin());
  }
}

struct HashContext::State {
  crypto::Digest md5;
  std::vector<std::span<const std::byte>> cut;  // scratch of HashBlocks
  std::vector<std::size_t> order;               // scratch of HashEachBy
};

HashContext::HashContext(std::unique_ptr<State> state) : state_(std::move(state)) {}
HashContext::~HashContext() = default;
HashContext::HashContext(HashContext&&) noexcept = default;
HashContext& HashContext::operator=(HashContext&&) noexcept = default;

Result<HashContext> HashContext::New() {
  auto md5 = crypto::Digest::New("MD5");
  if (!md5) return Fail(md5.error());
  return HashContext(std::make_unique<State>(State{.md5 = std::move(*md5)}));
}

Result<BlockHashes> HashContext::HashBlock(std::span<const std::byte> block) {
  BlockHashes out;
  out.weak = WeakHash(block);
  if (auto r = state_->md5.Update(block); !r) return Fail(r.error());
  if (auto r = state_->md5.Final(out.strong); !r) return Fail(r.error());
  return out;
}

Result<> HashContext::HashBlocks(std::span<const std::byte> data, std::span<BlockHashes> out) {
  constexpr auto kBlock = static_cast<std::size_t>(kBlockSize);
  auto& cut = state_->cut;
  cut.clear();
  for (std::size_t at = 0; at < data.size(); at += kBlock) {
    cut.push_back(data.subspan(at, std::min(kBlock, data.size() - at)));
  }
  if (cut.empty()) cut.push_back({});
  return HashEach(cut, out);
}

Result<> HashContext::HashEach(std::span<const std::span<const std::byte>> blocks,
                               std::span<BlockHashes> out) {
  return HashEachBy(FastestMd5Path(), blocks, out);
}

Result<> HashContext::HashEachBy(Md5Path path, std::span<const std::span<const std::byte>> blocks,
                                 std::span<BlockHashes> out) {
  if (out.size() != blocks.size()) {
    return Fail(Errorf("hashing blocks: {} results for {} blocks", out.size(), blocks.size()));
  }
  if (path == Md5Path::kOneByOne) {
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      auto h = HashBlock(blocks[k]);
      if (!h) return Fail(h.error());
      out[k] = *h;
    }
    return {};
  }
  const std::size_t lanes = Lanes(path);
  // MD5 works in 64-byte pieces, the padding included.
  auto pieces = [&](std::size_t k) { return (blocks[k].size() + 8) / 64 + 1; };
  // Longest first, so that each group of lanes holds blocks of like lengths.
  auto& order = state_->order;
  order.clear();
  for (std::size_t k = 0; k < blocks.size(); ++k) order.push_back(k);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::size_t x = blocks[a].size(), y = blocks[b].size();
    return x != y ? x > y : a < b;
  });
  std::span<const std::byte> messages[16];
  StrongHash digests[16];
  std::size_t at = 0;
  while (at < order.size()) {
    const std::size_t n = std::min(lanes, order.size() - at);
    std::size_t work = 0;
    for (std::size_t i = 0; i < n; ++i) work += pieces(order[at + i]);
    // A group costs its longest block in every lane; one whose blocks hold less than
    // a quarter of that costs more than its longest block alone, which goes one by one.
    if (work * 4 < pieces(order[at]) * lanes) {
      auto h = HashBlock(blocks[order[at]]);
      if (!h) return Fail(h.error());
      out[order[at]] = *h;
      ++at;
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) messages[i] = blocks[order[at + i]];
    Md5Lanes(path, std::span(messages, n), std::span(digests, n));
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = order[at + i];
      out[k] = {.weak = WeakHash(blocks[k]), .strong = digests[i]};
    }
    at += n;
  }
  return {};
}

}  // namespace orvane::patchengine::signature
