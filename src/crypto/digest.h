// Message digests through OpenSSL, and OpenSSL's errors as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace orvane::crypto {

// One reusable digest state. Used by one thread at a time.
class Digest {
 public:
  // `algorithm` is OpenSSL's name ("MD5", "SHA256"). The algorithm is fetched once
  // here: an implicit fetch per use would look it up every time.
  [[nodiscard]] static Result<Digest> New(const char* algorithm);
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  ~Digest();

  [[nodiscard]] std::size_t Size() const;
  [[nodiscard]] Result<> Update(std::span<const std::byte> bytes);
  // Writes the digest of everything since the last Final into `out`, which holds
  // exactly Size() bytes, and starts over.
  [[nodiscard]] Result<> Final(std::span<std::uint8_t> out);

 private:
  struct State;
  explicit Digest(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The oldest error in OpenSSL's queue as text ("unknown error" when there is
// none); the queue is emptied.
[[nodiscard]] std::string OpenSslErrorText();

// `what`: OpenSslErrorText().
[[nodiscard]] Error OpenSslError(std::string_view what);

}  // namespace orvane::crypto
