// Writes a build folder as the build's zip archive.
#pragma once

#include <filesystem>
#include <functional>

#include "errors/error.h"
#include "patchengine/proto/patchengine.pb.h"

namespace orvane::publish {

struct ArchiveStats {
  std::int64_t files = 0, dirs = 0, symlinks = 0, bytes = 0;
};

// Writes the build that `container` describes (signature::WalkFolder of `folder`,
// the description its signature is made from) into a new zip archive at `out`:
// paths with "/", folders as "name/" entries, files Deflate-compressed with their
// permission bits, links stored as links (their target as content, the link type
// in the Unix attributes). Entries are sorted by path so the same folder always
// gives the same archive. Files are read below `folder` without following links;
// one that no longer has the container's size fails. `progress` gets 0..1.
[[nodiscard]] Result<ArchiveStats> WriteArchive(const std::filesystem::path& folder,
                                                const patchengine::Container& container,
                                                const std::filesystem::path& out,
                                                const std::function<void(double)>& progress = {});

// Walks `folder` and writes its archive, as above.
[[nodiscard]] Result<ArchiveStats> WriteArchive(const std::filesystem::path& folder,
                                                const std::filesystem::path& out,
                                                const std::function<void(double)>& progress = {});

}  // namespace orvane::publish
