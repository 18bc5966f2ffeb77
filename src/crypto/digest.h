// Message digests: OpenSSL's on Linux, the system's (CNG) on Windows.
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
  // `algorithm`: "MD5", "SHA1" or "SHA256". The algorithm is looked up once here:
  // a lookup per use would cost more than hashing a small block.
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

// The SHA-256 digest of `bytes`, as 32 raw bytes.
[[nodiscard]] Result<std::string> Sha256(std::string_view bytes);

}  // namespace orvane::crypto
