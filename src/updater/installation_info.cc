/*
 * Converts InstallationInfo to and from a state file whose header carries a digest of the payload.
 * Writing serializes first, since digest and length both depend on those bytes. Reading checks
 * size, magic, length field and digest in that order, and parses only a payload whose digest
 * matches.
 */
#include "updater/installation_info.h"

#include <cstdint>
#include <cstring>

#include "crypto/digest.h"

namespace orvane::updater {
namespace {

constexpr std::string_view kMagic = "ORVANINS";
constexpr std::size_t kDigestOffset = 8;
constexpr std::size_t kDigestSize = 32;                             // SHA-256
constexpr std::size_t kLengthOffset = kDigestOffset + kDigestSize;  // 40

// Low seven bits go first, with the high bit set on all but the last byte: 300 becomes AC 02.
void AppendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Reads a base-128 varint of at most 10 bytes; returns its length in bytes, 0 when
// malformed or cut off.
std::size_t ReadVarint(std::string_view in, std::uint64_t& value) {
  value = 0;
  for (std::size_t i = 0; i < in.size() && i < 10; ++i) {
    auto b = static_cast<std::uint8_t>(in[i]);
    // Nine bytes have filled 63 bits, so the tenth may add only one.
    if (i == 9 && b > 1) return 0;  // would overflow 64 bits
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return i + 1;
  }
  return 0;
}

}  // namespace

Result<std::string> MarshalInstallationInfo(const InstallationInfo& info) {
  std::string payload;
  if (!info.SerializeToString(&payload)) {
    return Fail(
        Wrap(Errorf("protobuf serialization failed"), "failed to marshal installation info"));
  }
  std::string out;
  // 10 is the longest varint a 64-bit length can need.
  out.reserve(kLengthOffset + 10 + payload.size());
  auto digest = crypto::Sha256(payload);
  if (!digest) return Fail(Wrap(digest.error(), "failed to marshal installation info"));
  out += kMagic;
  out += *digest;
  AppendVarint(out, payload.size());
  out += payload;
  return out;
}

Result<InstallationInfo> UnmarshalInstallationInfo(std::string_view bytes) {
  // At least 41 bytes: the fixed header and one length byte. This keeps the fixed offsets below
  // within the input.
  if (bytes.size() < kLengthOffset + 1) return Fail(Errorf("invalid size"));
  if (bytes.substr(0, kMagic.size()) != kMagic) return Fail(Errorf("mismatched magic"));
  std::uint64_t length = 0;
  std::size_t k = ReadVarint(bytes.substr(kLengthOffset), length);
  if (k == 0 || length == 0) return Fail(Errorf("invalid length"));
  // k never exceeds the bytes left after the header, so this substr cannot throw.
  std::string_view payload = bytes.substr(kLengthOffset + k);
  auto digest = crypto::Sha256(payload);
  if (!digest) return Fail(digest.error());
  if (*digest != bytes.substr(kDigestOffset, kDigestSize)) {
    return Fail(Errorf("mismatched signature"));
  }
  InstallationInfo info;
  if (!info.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return Fail(Wrap(Errorf("malformed protobuf wire data"), "failed to decode"));
  }
  return info;
}

}  // namespace orvane::updater
