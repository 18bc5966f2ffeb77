// Reading zip archives (stored and Deflate entries) from a random-access file, local
// or remote. The archive is read in place: nothing is downloaded or copied whole.
//
// A ZipArchive and the entry readers it opens are used by one thread at a time; the
// file underneath may be shared with other users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "patchengine/wire/io.h"
#include "source/source.h"

namespace orvane::patchengine::healing {

// An entry name in the form the archive's entries are looked up by: backslashes
// become "/", repeated separators and "." elements go, ".." elements are resolved
// lexically (a leading ".." stays, so such a name matches no folder path).
[[nodiscard]] std::string NormalizeEntryName(std::string_view name);

struct ZipEntry {
  std::uint64_t index = 0;  // the entry's number in the archive
  std::string name;         // as stored (UTF-8)
  std::int64_t size = 0;    // uncompressed size, as the archive states it
  bool directory = false;
  bool symlink = false;     // unix mode bits in the external attributes say so
  std::uint32_t mode = 0;   // those unix mode bits; 0 when the archive has none
};

// A decompressing reader of one entry. The archive must outlive it. At the end of
// the entry (after its checksum was verified): an error of kind kEndOfStream.
// Bytes that the archive's own checks refuse (a CRC mismatch, data that does not
// decompress) fail with an error carrying DamagedEntryError.
class ZipEntryReader : public Reader {};

// The entry's bytes were damaged, at rest or on their way: read again from a
// network, they may come out whole.
class DamagedEntryError : public ErrorDetail {
 public:
  [[nodiscard]] std::string_view TypeName() const override { return "DamagedEntryError"; }
};

class ZipArchive {
 public:
  // Reads the archive's directory from `file`. `label` names the archive in errors.
  [[nodiscard]] static Result<std::unique_ptr<ZipArchive>> Open(
      std::shared_ptr<source::ReaderAt> file, std::string label);
  virtual ~ZipArchive() = default;

  [[nodiscard]] virtual const std::vector<ZipEntry>& Entries() const = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<ZipEntryReader>> OpenEntry(
      std::uint64_t index) = 0;
};

}  // namespace orvane::patchengine::healing
