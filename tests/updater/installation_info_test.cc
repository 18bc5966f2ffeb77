/*
 * Pins the byte layout of the installation state file and the order in which the reader checks it.
 * A file is eight magic bytes, the raw SHA-256 of the payload, a varint length and a protobuf
 * payload. The tests build expected files by hand from these parts, so a change to the writer and
 * reader together still shows up. Refusals come in the order size, magic, length, digest,
 * decoding.
 */
#include "updater/installation_info.h"

#include <openssl/sha.h>

#include "support/test_support.h"

namespace orvane::updater {
namespace {

std::string Sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  // The size is passed because the digest is raw bytes and may contain zeros.
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

InstallationInfo Info(std::string installed, std::string ready) {
  InstallationInfo i;
  i.set_installed_version(std::move(installed));
  i.set_ready_version(std::move(ready));
  return i;
}

TEST(InstallationInfo, InstalledVersionOnlyIsTheFortyEightByteFile) {
  auto bytes = MarshalInstallationInfo(Info("1.2.3", ""));
  ASSERT_OK(bytes);
  // 0x0A is the tag of string field 1 and 5 its length. The version is a separate literal, since
  // "\x05" followed by "1" would read as one longer hex escape.
  const std::string payload = std::string("\x0A\x05", 2) + "1.2.3";
  EXPECT_EQ(*bytes, "ORVANINS" + Sha256(payload) + "\x07" + payload);
  // 8 magic + 32 digest + 1 length + 7 payload bytes; the empty ready version takes no space.
  EXPECT_EQ(bytes->size(), 48u);

  auto back = UnmarshalInstallationInfo(*bytes);
  ASSERT_OK(back);
  EXPECT_EQ(back->installed_version(), "1.2.3");
  EXPECT_EQ(back->ready_version(), "");
}

TEST(InstallationInfo, RoundTripsBothFieldsAndLongPayloads) {
  // A payload over 127 bytes needs a two-byte length.
  for (const auto& info : {Info("1.0", "2.0"), Info(std::string(200, 'v'), "w")}) {
    auto bytes = MarshalInstallationInfo(info);
    ASSERT_OK(bytes);
    auto back = UnmarshalInstallationInfo(*bytes);
    ASSERT_OK(back);
    EXPECT_EQ(back->installed_version(), info.installed_version());
    EXPECT_EQ(back->ready_version(), info.ready_version());
  }
}

TEST(InstallationInfo, EmptyStateIsFortyOneBytesAndReadsBackAsInvalidLength) {
  auto bytes = MarshalInstallationInfo(Info("", ""));
  ASSERT_OK(bytes);
  EXPECT_EQ(*bytes, "ORVANINS" + Sha256("") + std::string(1, '\0'));
  // The digest is right for an empty payload, so the zero length alone causes the refusal.
  EXPECT_EQ(ERROR_MESSAGE(UnmarshalInstallationInfo(*bytes)), "invalid length");
}

TEST(InstallationInfo, DamagedFilesAreRefusedWithTheFirstFailedCheck) {
  const std::string good = *MarshalInstallationInfo(Info("1.2.3", "1.2.4"));
  auto with = [&](std::size_t at, char c) {
    std::string s = good;
    s[at] = c;
    return s;
  };
  struct Case {
    std::string name, bytes, message;
  };
  // Offsets follow the layout: digest at 8, length at 40, payload from 41. Each 0x80 byte promises
  // another varint byte, so one alone is cut off, and ten exceed what a 64-bit varint may have. A
  // payload cut short fails on the digest, as its length is not compared.
  const Case cases[] = {
      {"empty", "", "invalid size"},
      {"forty bytes", good.substr(0, 40), "invalid size"},
      {"wrong magic", with(0, 'X'), "mismatched magic"},
      {"wrong magic beats short payload", "XRVANINS" + std::string(33, '\x01'), "mismatched magic"},
      {"zero length", with(40, '\0'), "invalid length"},
      {"varint cut off", good.substr(0, 40) + "\x80", "invalid length"},
      {"varint too long", good.substr(0, 40) + std::string(10, '\x80') + "\x01", "invalid length"},
      {"flipped digest", with(8, static_cast<char>(good[8] ^ 1)), "mismatched signature"},
      {"flipped payload", with(good.size() - 1, 'x'), "mismatched signature"},
      {"truncated payload", good.substr(0, good.size() - 1), "mismatched signature"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ERROR_MESSAGE(UnmarshalInstallationInfo(c.bytes)), c.message) << c.name;
  }
}

TEST(InstallationInfo, LengthValueIsIgnoredWhenTheDigestMatches) {
  const std::string payload = std::string("\x0A\x01", 2) + "v" + std::string("\x12\x01", 2) + "w";
  // The payload has 6 bytes, so both 1 and 127 are wrong, yet nonzero and complete as one-byte
  // varints.
  for (char length : {'\x01', '\x7f'}) {
    auto back = UnmarshalInstallationInfo("ORVANINS" + Sha256(payload) + length + payload);
    ASSERT_OK(back);
    EXPECT_EQ(back->installed_version(), "v");
    EXPECT_EQ(back->ready_version(), "w");
  }
}

TEST(InstallationInfo, PayloadThatIsNotAMessageFailsToDecode) {
  const std::string payload = "\x0A\x09short";  // a string field longer than the input
  // The field claims 9 bytes and has 5. The digest must match here, or the reader would stop
  // before decoding.
  std::string msg = ERROR_MESSAGE(UnmarshalInstallationInfo("ORVANINS" + Sha256(payload) + "\x07" + payload));
  EXPECT_THAT(msg, ::testing::StartsWith("failed to decode: "));

  // Unknown fields are skipped.
  const std::string extra = std::string("\x0A\x01v\x1a\x01z", 6);
  // 0x1A is the tag of field 3, (3 << 3) | 2, which the message does not know; field 1 is still
  // read.
  auto back = UnmarshalInstallationInfo("ORVANINS" + Sha256(extra) + "\x06" + extra);
  ASSERT_OK(back);
  EXPECT_EQ(back->installed_version(), "v");
}

}  // namespace
}  // namespace orvane::updater
