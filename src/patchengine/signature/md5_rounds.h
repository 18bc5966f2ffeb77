// MD5 over the lanes of a vector unit: one message per lane, of any lengths.
// Included by one unit per instruction set, each compiled for it. Everything here has
// internal linkage and uses no library templates, so no unit's instructions can leak
// into code that runs on a processor without them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace orvane::patchengine::signature::md5 {
namespace {

// The per-step additive constants: floor(|sin(i + 1)| * 2^32).
constexpr std::uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// One step: a = b + rotl(a + f(b, c, d) + m + k, s). The round functions come from
// Ops, which may have a single instruction for each.
#define ORVANE_MD5_STEP(f, a, b, c, d, m, i, s) \
  a = Ops::Add(b, Ops::template Rotl<s>(      \
                      Ops::Add(Ops::Add(a, Ops::f(b, c, d)), Ops::Add(m, Ops::Set1(kK[i])))))

// Folds 64 bytes of every lane (word j of all lanes in w[j]) into the state.
template <class Ops>
[[gnu::always_inline]] inline void Compress(typename Ops::V s[4], const typename Ops::V w[16]) {
  typename Ops::V a = s[0], b = s[1], c = s[2], d = s[3];
  ORVANE_MD5_STEP(F, a, b, c, d, w[0], 0, 7);
  ORVANE_MD5_STEP(F, d, a, b, c, w[1], 1, 12);
  ORVANE_MD5_STEP(F, c, d, a, b, w[2], 2, 17);
  ORVANE_MD5_STEP(F, b, c, d, a, w[3], 3, 22);
  ORVANE_MD5_STEP(F, a, b, c, d, w[4], 4, 7);
  ORVANE_MD5_STEP(F, d, a, b, c, w[5], 5, 12);
  ORVANE_MD5_STEP(F, c, d, a, b, w[6], 6, 17);
  ORVANE_MD5_STEP(F, b, c, d, a, w[7], 7, 22);
  ORVANE_MD5_STEP(F, a, b, c, d, w[8], 8, 7);
  ORVANE_MD5_STEP(F, d, a, b, c, w[9], 9, 12);
  ORVANE_MD5_STEP(F, c, d, a, b, w[10], 10, 17);
  ORVANE_MD5_STEP(F, b, c, d, a, w[11], 11, 22);
  ORVANE_MD5_STEP(F, a, b, c, d, w[12], 12, 7);
  ORVANE_MD5_STEP(F, d, a, b, c, w[13], 13, 12);
  ORVANE_MD5_STEP(F, c, d, a, b, w[14], 14, 17);
  ORVANE_MD5_STEP(F, b, c, d, a, w[15], 15, 22);

  ORVANE_MD5_STEP(G, a, b, c, d, w[1], 16, 5);
  ORVANE_MD5_STEP(G, d, a, b, c, w[6], 17, 9);
  ORVANE_MD5_STEP(G, c, d, a, b, w[11], 18, 14);
  ORVANE_MD5_STEP(G, b, c, d, a, w[0], 19, 20);
  ORVANE_MD5_STEP(G, a, b, c, d, w[5], 20, 5);
  ORVANE_MD5_STEP(G, d, a, b, c, w[10], 21, 9);
  ORVANE_MD5_STEP(G, c, d, a, b, w[15], 22, 14);
  ORVANE_MD5_STEP(G, b, c, d, a, w[4], 23, 20);
  ORVANE_MD5_STEP(G, a, b, c, d, w[9], 24, 5);
  ORVANE_MD5_STEP(G, d, a, b, c, w[14], 25, 9);
  ORVANE_MD5_STEP(G, c, d, a, b, w[3], 26, 14);
  ORVANE_MD5_STEP(G, b, c, d, a, w[8], 27, 20);
  ORVANE_MD5_STEP(G, a, b, c, d, w[13], 28, 5);
  ORVANE_MD5_STEP(G, d, a, b, c, w[2], 29, 9);
  ORVANE_MD5_STEP(G, c, d, a, b, w[7], 30, 14);
  ORVANE_MD5_STEP(G, b, c, d, a, w[12], 31, 20);

  ORVANE_MD5_STEP(H, a, b, c, d, w[5], 32, 4);
  ORVANE_MD5_STEP(H, d, a, b, c, w[8], 33, 11);
  ORVANE_MD5_STEP(H, c, d, a, b, w[11], 34, 16);
  ORVANE_MD5_STEP(H, b, c, d, a, w[14], 35, 23);
  ORVANE_MD5_STEP(H, a, b, c, d, w[1], 36, 4);
  ORVANE_MD5_STEP(H, d, a, b, c, w[4], 37, 11);
  ORVANE_MD5_STEP(H, c, d, a, b, w[7], 38, 16);
  ORVANE_MD5_STEP(H, b, c, d, a, w[10], 39, 23);
  ORVANE_MD5_STEP(H, a, b, c, d, w[13], 40, 4);
  ORVANE_MD5_STEP(H, d, a, b, c, w[0], 41, 11);
  ORVANE_MD5_STEP(H, c, d, a, b, w[3], 42, 16);
  ORVANE_MD5_STEP(H, b, c, d, a, w[6], 43, 23);
  ORVANE_MD5_STEP(H, a, b, c, d, w[9], 44, 4);
  ORVANE_MD5_STEP(H, d, a, b, c, w[12], 45, 11);
  ORVANE_MD5_STEP(H, c, d, a, b, w[15], 46, 16);
  ORVANE_MD5_STEP(H, b, c, d, a, w[2], 47, 23);

  ORVANE_MD5_STEP(I, a, b, c, d, w[0], 48, 6);
  ORVANE_MD5_STEP(I, d, a, b, c, w[7], 49, 10);
  ORVANE_MD5_STEP(I, c, d, a, b, w[14], 50, 15);
  ORVANE_MD5_STEP(I, b, c, d, a, w[5], 51, 21);
  ORVANE_MD5_STEP(I, a, b, c, d, w[12], 52, 6);
  ORVANE_MD5_STEP(I, d, a, b, c, w[3], 53, 10);
  ORVANE_MD5_STEP(I, c, d, a, b, w[10], 54, 15);
  ORVANE_MD5_STEP(I, b, c, d, a, w[1], 55, 21);
  ORVANE_MD5_STEP(I, a, b, c, d, w[8], 56, 6);
  ORVANE_MD5_STEP(I, d, a, b, c, w[15], 57, 10);
  ORVANE_MD5_STEP(I, c, d, a, b, w[6], 58, 15);
  ORVANE_MD5_STEP(I, b, c, d, a, w[13], 59, 21);
  ORVANE_MD5_STEP(I, a, b, c, d, w[4], 60, 6);
  ORVANE_MD5_STEP(I, d, a, b, c, w[11], 61, 10);
  ORVANE_MD5_STEP(I, c, d, a, b, w[2], 62, 15);
  ORVANE_MD5_STEP(I, b, c, d, a, w[9], 63, 21);
  s[0] = Ops::Add(s[0], a);
  s[1] = Ops::Add(s[1], b);
  s[2] = Ops::Add(s[2], c);
  s[3] = Ops::Add(s[3], d);
}

#undef ORVANE_MD5_STEP

#if defined(__AVX2__)
// Word j of every lane into w[j]: two 8x8 transposes of 32-bit words.
void Transpose8(const std::uint8_t* const* p, std::size_t at, __m256i w[16]) {
  for (int half = 0; half < 2; ++half) {
    __m256i r[8];
    for (int lane = 0; lane < 8; ++lane) {
      r[lane] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[lane] + at + 32 * half));
    }
    __m256i t[8], u[8];
    for (int i = 0; i < 4; ++i) {
      t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
      t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    // u[k] (k < 4) holds words k and k + 4 of lanes 0-3; u[k + 4] those of lanes 4-7.
    for (int g = 0; g < 2; ++g) {
      __m256i* v = t + 4 * g;
      u[4 * g + 0] = _mm256_unpacklo_epi64(v[0], v[2]);
      u[4 * g + 1] = _mm256_unpackhi_epi64(v[0], v[2]);
      u[4 * g + 2] = _mm256_unpacklo_epi64(v[1], v[3]);
      u[4 * g + 3] = _mm256_unpackhi_epi64(v[1], v[3]);
    }
    __m256i* out = w + 8 * half;
    for (int k = 0; k < 4; ++k) {
      out[k] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x20);
      out[k + 4] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x31);
    }
  }
}

// What the two 256-bit sets share: eight lanes, their loads and stores.
struct Lanes256 {
  using V = __m256i;
  static constexpr std::size_t kLanes = 8;

  static V Set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static V Add(V a, V b) { return _mm256_add_epi32(a, b); }
  static void Load(const std::uint8_t* const* p, std::size_t at, V w[16]) {
    Transpose8(p, at, w);
  }
  static void Store(std::uint32_t* out, V x) {
    _mm256_store_si256(reinterpret_cast<V*>(out), x);
  }
};
#endif

// Two sets of lanes stepped together. One set's steps form a single chain of
// dependent instructions; a second, independent chain fills the processor's idle
// units while the first waits.
template <class Ops>
struct Twice {
  using One = typename Ops::V;
  struct V {
    One lo, hi;
  };
  static constexpr std::size_t kLanes = 2 * Ops::kLanes;

  static V Set1(std::uint32_t x) { return {Ops::Set1(x), Ops::Set1(x)}; }
  static V Add(V a, V b) { return {Ops::Add(a.lo, b.lo), Ops::Add(a.hi, b.hi)}; }
  template <int S>
  static V Rotl(V x) {
    return {Ops::template Rotl<S>(x.lo), Ops::template Rotl<S>(x.hi)};
  }
  static V F(V b, V c, V d) { return {Ops::F(b.lo, c.lo, d.lo), Ops::F(b.hi, c.hi, d.hi)}; }
  static V G(V b, V c, V d) { return {Ops::G(b.lo, c.lo, d.lo), Ops::G(b.hi, c.hi, d.hi)}; }
  static V H(V b, V c, V d) { return {Ops::H(b.lo, c.lo, d.lo), Ops::H(b.hi, c.hi, d.hi)}; }
  static V I(V b, V c, V d) { return {Ops::I(b.lo, c.lo, d.lo), Ops::I(b.hi, c.hi, d.hi)}; }
  static void Load(const std::uint8_t* const* p, std::size_t at, V w[16]) {
    One lo[16], hi[16];
    Ops::Load(p, at, lo);
    Ops::Load(p + Ops::kLanes, at, hi);
    for (int j = 0; j < 16; ++j) w[j] = {lo[j], hi[j]};
  }
  static void Store(std::uint32_t* out, V x) {
    Ops::Store(out, x.lo);
    Ops::Store(out + Ops::kLanes, x.hi);
  }
};

// The MD5 of Ops::kLanes messages, message i of lengths[i] bytes into digest i.
// Lanes step through 64-byte pieces together: the message's own, then its padding
// (the tail, 0x80, zeros, the length in bits in the last 8 bytes of 64 or 128),
// then, once a shorter message is done, a piece of zeros whose result is dropped.
// Each digest is taken as its lane's last piece is folded in.
template <class Ops>
[[gnu::always_inline]] inline void Digests(const std::uint8_t* const* messages,
                                           const std::size_t* lengths,
                                           std::uint8_t (*digests)[16]) {
  using V = typename Ops::V;
  constexpr std::size_t kLanes = Ops::kLanes;
  V s[4] = {Ops::Set1(0x67452301), Ops::Set1(0xefcdab89), Ops::Set1(0x98badcfe),
            Ops::Set1(0x10325476)};
  V w[16];
  alignas(64) std::uint8_t tails[kLanes][128];
  alignas(64) static constexpr std::uint8_t kIdle[64] = {};
  std::size_t whole[kLanes];   // pieces of the message itself
  std::size_t pieces[kLanes];  // with the padding
  std::size_t most = 0;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    const std::size_t length = lengths[lane];
    whole[lane] = length / 64;
    const std::size_t rest = length - whole[lane] * 64;
    const std::size_t tail_size = rest < 56 ? 64 : 128;
    pieces[lane] = whole[lane] + tail_size / 64;
    if (pieces[lane] > most) most = pieces[lane];
    std::uint8_t* t = tails[lane];
    // An empty message may have no storage at all.
    if (rest != 0) std::memcpy(t, messages[lane] + whole[lane] * 64, rest);
    t[rest] = 0x80;
    std::memset(t + rest + 1, 0, tail_size - rest - 1);
    const std::uint64_t bits = static_cast<std::uint64_t>(length) * 8;
    for (int i = 0; i < 8; ++i) t[tail_size - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  alignas(64) std::uint32_t words[4][kLanes];
  const std::uint8_t* piece[kLanes];
  for (std::size_t at = 0; at < most; ++at) {
    bool ends = false;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      piece[lane] = at < whole[lane]    ? messages[lane] + at * 64
                    : at < pieces[lane] ? tails[lane] + (at - whole[lane]) * 64
                                        : kIdle;
      ends |= pieces[lane] == at + 1;
    }
    Ops::Load(piece, 0, w);
    Compress<Ops>(s, w);
    if (!ends) continue;
    for (int i = 0; i < 4; ++i) Ops::Store(words[i], s[i]);
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      if (pieces[lane] != at + 1) continue;
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          digests[lane][4 * i + j] = static_cast<std::uint8_t>(words[i][lane] >> (8 * j));
        }
      }
    }
  }
}

}  // namespace

// The units' entry points; each takes exactly its lane count of messages and lengths.
void DigestsSse2(const std::uint8_t* const* messages, const std::size_t* lengths,
                 std::uint8_t (*digests)[16]);
void DigestsAvx2(const std::uint8_t* const* messages, const std::size_t* lengths,
                 std::uint8_t (*digests)[16]);
void DigestsAvx512(const std::uint8_t* const* messages, const std::size_t* lengths,
                   std::uint8_t (*digests)[16]);

}  // namespace orvane::patchengine::signature::md5
