// Digests and random bytes from Windows' own cryptography (CNG).
#include <windows.h>
// bcrypt.h needs the types windows.h defines.
#include <bcrypt.h>

#include <string>
#include <string_view>

#include "crypto/digest.h"
#include "crypto/random.h"

namespace orvane::crypto {
namespace {

// NTSTATUS is signed: warnings and errors have the top bit set and are negative, while zero and
// informational codes count as success.
bool Succeeded(NTSTATUS status) { return status >= 0; }

// The cast keeps the code from printing as a negative number; the width of 10 includes the "0x",
// so 0xC0000001 prints as "0xc0000001".
Error CngError(std::string_view what, NTSTATUS status) {
  return Errorf("{}: status {:#010x}", what, static_cast<unsigned long>(status));
}

// Names match exactly, case included; anything else gives null, which New reports as unavailable.
const wchar_t* AlgorithmId(std::string_view name) {
  if (name == "MD5") return BCRYPT_MD5_ALGORITHM;
  if (name == "SHA1") return BCRYPT_SHA1_ALGORITHM;
  if (name == "SHA256") return BCRYPT_SHA256_ALGORITHM;
  return nullptr;
}

}  // namespace

// Owns both handles. The null checks let New return at any step with a partly filled State, and
// the hash goes before the provider it was created from.
struct Digest::State {
  std::string name;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::size_t size = 0;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Digest::Digest(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, as unique_ptr needs in order to delete it. A moved-from
// Digest has no state and can only be assigned to or destroyed.
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

Result<Digest> Digest::New(const char* algorithm) {
  const wchar_t* id = AlgorithmId(algorithm);
  if (id == nullptr) return Fail(Errorf("{} unavailable", algorithm));
  auto state = std::make_unique<State>();
  state->name = algorithm;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&state->algorithm, id, nullptr, 0);
  if (!Succeeded(status)) return Fail(CngError(fmt::format("{} unavailable", algorithm), status));
  DWORD size = 0;
  ULONG got = 0;
  status = BCryptGetProperty(state->algorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&size),
                             sizeof size, &got, 0);
  if (!Succeeded(status)) return Fail(CngError(fmt::format("{} size", algorithm), status));
  state->size = size;
  // A reusable hash object starts over by itself after each BCryptFinishHash.
  status = BCryptCreateHash(state->algorithm, &state->hash, nullptr, 0, nullptr, 0,
                            BCRYPT_HASH_REUSABLE_FLAG);
  if (!Succeeded(status)) return Fail(CngError(fmt::format("{} init", algorithm), status));
  return Digest(std::move(state));
}

std::size_t Digest::Size() const { return state_->size; }

Result<> Digest::Update(std::span<const std::byte> bytes) {
  // BCryptHashData takes at most 4 GiB - 1 at a time.
  constexpr std::size_t kMaxChunk = 1u << 30;
  // Empty input makes no call and succeeds. 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB; a
  // failure midway leaves the earlier pieces hashed.
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kMaxChunk);
    NTSTATUS status =
        BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data())),
                       static_cast<ULONG>(n), 0);
    if (!Succeeded(status)) return Fail(CngError(fmt::format("{} update", state_->name), status));
    bytes = bytes.subspan(n);
  }
  return {};
}

Result<> Digest::Final(std::span<std::uint8_t> out) {
  // The size must match exactly: a SHA256 digest needs 32 bytes, so 20 or 64 is refused before the
  // hash is touched.
  if (out.size() != Size()) {
    return Fail(Errorf("{} digest is {} bytes, not {}", state_->name, Size(), out.size()));
  }
  NTSTATUS status = BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0);
  if (!Succeeded(status)) return Fail(CngError(fmt::format("{} final", state_->name), status));
  return {};
}

Result<> RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  // The flag selects the system-preferred generator and requires the algorithm handle to be null.
  NTSTATUS status = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                    BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!Succeeded(status)) {
    return Fail(Errorf("the secure random source gave no bytes: status {:#010x}",
                       static_cast<unsigned long>(status)));
  }
  return {};
}

}  // namespace orvane::crypto
