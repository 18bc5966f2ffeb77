// Four lanes in SSE2, which every x86-64 processor has.
#include <emmintrin.h>

#include "patchengine/signature/md5_rounds.h"

namespace orvane::patchengine::signature::md5 {
namespace {

struct Sse2 {
  using V = __m128i;
  static constexpr std::size_t kLanes = 4;

  static V Set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  static V Add(V a, V b) { return _mm_add_epi32(a, b); }
  template <int S>
  static V Rotl(V x) {
    return _mm_or_si128(_mm_slli_epi32(x, S), _mm_srli_epi32(x, 32 - S));
  }
  static V F(V b, V c, V d) { return _mm_xor_si128(d, _mm_and_si128(b, _mm_xor_si128(c, d))); }
  static V G(V b, V c, V d) { return _mm_xor_si128(c, _mm_and_si128(d, _mm_xor_si128(b, c))); }
  static V H(V b, V c, V d) { return _mm_xor_si128(_mm_xor_si128(b, c), d); }
  static V I(V b, V c, V d) {
    return _mm_xor_si128(c, _mm_or_si128(b, _mm_xor_si128(d, _mm_set1_epi32(-1))));
  }

  // Word j of every lane into w[j]: four 4x4 transposes.
  static void Load(const std::uint8_t* const* p, std::size_t at, V w[16]) {
    for (int q = 0; q < 4; ++q) {
      V r[4];
      for (int lane = 0; lane < 4; ++lane) {
        r[lane] = _mm_loadu_si128(reinterpret_cast<const V*>(p[lane] + at + 16 * q));
      }
      V t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpackhi_epi32(r[0], r[1]);
      V t2 = _mm_unpacklo_epi32(r[2], r[3]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
      w[4 * q + 0] = _mm_unpacklo_epi64(t0, t2);
      w[4 * q + 1] = _mm_unpackhi_epi64(t0, t2);
      w[4 * q + 2] = _mm_unpacklo_epi64(t1, t3);
      w[4 * q + 3] = _mm_unpackhi_epi64(t1, t3);
    }
  }
  static void Store(std::uint32_t* out, V x) { _mm_store_si128(reinterpret_cast<V*>(out), x); }
};

}  // namespace

void DigestsSse2(const std::uint8_t* const* messages, const std::size_t* lengths,
                 std::uint8_t (*digests)[16]) {
  Digests<Twice<Sse2>>(messages, lengths, digests);
}

}  // namespace orvane::patchengine::signature::md5
