/*
 * Implements Digest, RandomBytes and the error helpers on OpenSSL's EVP and RAND calls. New
 * fetches the algorithm and starts a context; Update feeds that context, and Final reads the
 * result and starts it again, so one Digest serves many messages in turn. Failed digest calls take
 * their message from OpenSSL's error queue.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "crypto/digest.h"
#include "crypto/openssl_error.h"

namespace orvane::crypto {

std::string OpenSslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  // Cuts a longer text to fit and still ends it with a zero byte.
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Error OpenSslError(std::string_view what) { return Errorf("{}: {}", what, OpenSslErrorText()); }

struct Digest::State {
  std::string name;
  EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  // Both calls accept null, so New can return early with a partly filled State.
  ~State() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

Digest::Digest(std::unique_ptr<State> state) : state_(std::move(state)) {}
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

Result<Digest> Digest::New(const char* algorithm) {
  auto state = std::make_unique<State>();
  state->name = algorithm;
  state->md = EVP_MD_fetch(nullptr, algorithm, nullptr);
  if (state->md == nullptr) return Fail(OpenSslError(fmt::format("{} unavailable", algorithm)));
  state->ctx = EVP_MD_CTX_new();
  if (state->ctx == nullptr) return Fail(OpenSslError(fmt::format("{} context", algorithm)));
  if (EVP_DigestInit_ex2(state->ctx, state->md, nullptr) != 1) {
    return Fail(OpenSslError(fmt::format("{} init", algorithm)));
  }
  return Digest(std::move(state));
}

std::size_t Digest::Size() const { return static_cast<std::size_t>(EVP_MD_get_size(state_->md)); }

Result<> Digest::Update(std::span<const std::byte> bytes) {
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) {
    return Fail(OpenSslError(fmt::format("{} update", state_->name)));
  }
  return {};
}

Result<> Digest::Final(std::span<std::uint8_t> out) {
  if (out.size() != Size()) {
    return Fail(Errorf("{} digest is {} bytes, not {}", state_->name, Size(), out.size()));
  }
  unsigned int len = 0;
  // A length other than the caller's size also fails; with nothing in OpenSSL's queue the message
  // then ends in "unknown error".
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 || len != out.size()) {
    return Fail(OpenSslError(fmt::format("{} final", state_->name)));
  }
  // A finished context takes no more data until it is started again. If this fails, `out` already
  // holds the digest but the caller gets an error.
  if (EVP_DigestInit_ex2(state_->ctx, state_->md, nullptr) != 1) {
    return Fail(OpenSslError(fmt::format("{} init", state_->name)));
  }
  return {};
}

Result<> RandomBytes(std::span<std::uint8_t> out) {
  if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Fail(Errorf("the secure random source gave no bytes"));
  }
  return {};
}

}  // namespace orvane::crypto
