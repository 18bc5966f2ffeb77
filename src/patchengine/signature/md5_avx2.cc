// Eight lanes in AVX2. This unit alone is compiled for AVX2 (and the next one for
// AVX-512): it is called only when the processor has it.
#include <immintrin.h>

#include "patchengine/signature/md5_rounds.h"

namespace orvane::patchengine::signature::md5 {
namespace {

struct Avx2 : Lanes256 {
  template <int S>
  static V Rotl(V x) {
    return _mm256_or_si256(_mm256_slli_epi32(x, S), _mm256_srli_epi32(x, 32 - S));
  }
  static V F(V b, V c, V d) {
    return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
  }
  static V G(V b, V c, V d) {
    return _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c)));
  }
  static V H(V b, V c, V d) { return _mm256_xor_si256(_mm256_xor_si256(b, c), d); }
  static V I(V b, V c, V d) {
    return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
  }
};

}  // namespace

void DigestsAvx2(const std::uint8_t* const* messages, const std::size_t* lengths,
                 std::uint8_t (*digests)[16]) {
  Digests<Twice<Avx2>>(messages, lengths, digests);
}

}  // namespace orvane::patchengine::signature::md5
