#include "patchengine/signature/hash.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvane::patchengine::signature {

std::uint32_t WeakHash(std::span<const std::byte> block) {
  // b gains the running sum a after every byte, which weights byte i by n - i.
  // Sums wrap mod 2^32, which reduces to the same values mod 2^16.
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(block.data());
  const std::size_t n = block.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  // 16 bytes per step: b += 16 * a + sum (16 - j) * d[j], a += sum d[j]. The
  // weighted sums go through 16-bit lanes (at most 16 * 255 * 2 per madd pair).
  if (n >= 16) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i weights_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i weights_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i sum = zero;       // a, in the two 64-bit halves of a byte-sum
    __m128i prefix = zero;    // a before each step, summed
    __m128i weighted = zero;  // sum (16 - j) * d[j], in four 32-bit lanes
    for (; i + 16 <= n; i += 16) {
      __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      prefix = _mm_add_epi32(prefix, sum);
      sum = _mm_add_epi32(sum, _mm_sad_epu8(d, zero));
      weighted = _mm_add_epi32(weighted,
                               _mm_madd_epi16(_mm_unpacklo_epi8(d, zero), weights_lo));
      weighted = _mm_add_epi32(weighted,
                               _mm_madd_epi16(_mm_unpackhi_epi8(d, zero), weights_hi));
    }
    auto lanes = [](__m128i v) {
      alignas(16) std::uint32_t x[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(x), v);
      return x[0] + x[1] + x[2] + x[3];
    };
    // The byte-sums land in lanes 0 and 2; lanes 1 and 3 stay zero.
    a = lanes(sum);
    b = 16 * lanes(prefix) + lanes(weighted);
  }
#endif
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

namespace {

Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Errorf("{}: {}", what, text);
}

}  // namespace

struct HashContext::State {
  EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  ~State() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

HashContext::HashContext(std::unique_ptr<State> state) : state_(std::move(state)) {}
HashContext::~HashContext() = default;
HashContext::HashContext(HashContext&&) noexcept = default;
HashContext& HashContext::operator=(HashContext&&) noexcept = default;

Result<HashContext> HashContext::New() {
  auto state = std::make_unique<State>();
  // Fetched once: an implicit fetch per block would look the algorithm up each time.
  state->md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (state->md == nullptr) return Fail(OpenSslError("md5 unavailable"));
  state->ctx = EVP_MD_CTX_new();
  if (state->ctx == nullptr) return Fail(OpenSslError("md5 context"));
  return HashContext(std::move(state));
}

Result<BlockHashes> HashContext::HashBlock(std::span<const std::byte> block) {
  BlockHashes out;
  out.weak = WeakHash(block);
  unsigned int len = 0;
  if (EVP_DigestInit_ex(state_->ctx, state_->md, nullptr) != 1 ||
      EVP_DigestUpdate(state_->ctx, block.data(), block.size()) != 1 ||
      EVP_DigestFinal_ex(state_->ctx, out.strong.data(), &len) != 1 || len != out.strong.size()) {
    return Fail(OpenSslError("md5 of block"));
  }
  return out;
}

}  // namespace orvane::patchengine::signature
