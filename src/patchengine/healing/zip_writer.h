// Writing a build's zip archive: the archive that healing installs from.
#pragma once

#include <filesystem>

#include "errors/error.h"
#include "patchengine/proto/patchengine.pb.h"

namespace orvane::patchengine::healing {

// Writes to `output` a zip archive of the entries of `container`, read from
// `folder`: one "path/" entry per directory, one Deflate entry per file, and one
// entry per symbolic link holding its target, marked as a link by the unix mode in
// its external attributes. Entries are named by their container paths, and files
// are streamed from disk when the archive is written. The archive is written to a
// temporary file beside `output` and renamed over it when complete.
[[nodiscard]] Result<> WriteZipArchive(const std::filesystem::path& folder,
                                       const Container& container,
                                       const std::filesystem::path& output);

}  // namespace orvane::patchengine::healing
