// Eight lanes with AVX-512's 256-bit forms: one instruction for each round function
// and for each rotation, where AVX2 takes three.
#include <immintrin.h>

#include "patchengine/signature/md5_rounds.h"

namespace orvane::patchengine::signature::md5 {
namespace {

struct Avx512 : Lanes256 {
  template <int S>
  static V Rotl(V x) {
    return _mm256_rol_epi32(x, S);
  }
  // Truth tables over (b, c, d): b ? c : d, d ? b : c, b ^ c ^ d, c ^ (b | ~d).
  static V F(V b, V c, V d) { return _mm256_ternarylogic_epi32(b, c, d, 0xca); }
  static V G(V b, V c, V d) { return _mm256_ternarylogic_epi32(d, b, c, 0xca); }
  static V H(V b, V c, V d) { return _mm256_ternarylogic_epi32(b, c, d, 0x96); }
  static V I(V b, V c, V d) { return _mm256_ternarylogic_epi32(b, c, d, 0x39); }
};

}  // namespace

void DigestsAvx512(const std::uint8_t* const* messages, const std::size_t* lengths,
                   std::uint8_t (*digests)[16]) {
  Digests<Twice<Avx512>>(messages, lengths, digests);
}

}  // namespace orvane::patchengine::signature::md5
