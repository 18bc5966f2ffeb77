// Extracting a build's zip archive into a folder: folders, files, symbolic links.
// The archive is read in place through a random-access file (a remote one reads
// only what extraction asks for).
//
// The archive is outside input, and the build's signature says what it may hold:
// before anything is written, every entry must be one the signature's container
// lists, of the same kind and size (a link with the same target), and no file is
// written past its listed size however much its entry inflates to. Entry names are
// checked too: a name that is absolute, has a ".." (or ".") element, a backslash or
// a NUL is refused, and every entry is reached below the output folder without
// following a symbolic link on the way, so no entry can write outside the folder,
// not even through a link that an earlier entry made.
//
// A ZipReader and its extraction are used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "patchengine/proto/patchengine.pb.h"
#include "progress/consumer.h"
#include "source/source.h"

namespace orvane::setup {

struct ExtractedEntry {
  std::string Name;  // as stored in the archive
  std::int64_t UncompressedSize = 0;
};

struct ExtractResult {
  std::vector<ExtractedEntry> Entries;  // in archive order

  // The sum of the entries' uncompressed sizes.
  [[nodiscard]] std::int64_t TotalSize() const;
};

class ZipReader {
 public:
  // Reads the archive's directory from `file`. `label` names the archive in errors.
  [[nodiscard]] static Result<std::unique_ptr<ZipReader>> Open(
      std::shared_ptr<source::ReaderAt> file, std::string label);
  virtual ~ZipReader() = default;

  // Extracts every entry, in archive order, into `dir` (made if missing), checked
  // against `build`, the container of the build's signature (see above). Modes
  // come from `build`, as every way of making a build gives them
  // (container::FileMode and DirMode): folders are filled while owner-writable and
  // get their listed modes last, deepest first. Progress fractions (bytes written
  // over the entries' total) go to `consumer`. The first failure ends the
  // extraction; what was written stays.
  [[nodiscard]] virtual Result<ExtractResult> ExtractAll(const std::filesystem::path& dir,
                                                         const patchengine::Container& build,
                                                         const progress::Consumer& consumer) = 0;
};

}  // namespace orvane::setup
