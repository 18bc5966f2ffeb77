// Sample builds and helpers shared by the publisher's tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace orvane::publish::testing {

inline constexpr const char* kApp = "org.tarnwick.orvane";
inline constexpr const char* kChannel = "linux-amd64";

// A small application build for `version`: an executable script, a library-sized
// binary file (several 64 KiB blocks, partly changed from version to version),
// nested folders, a text file and a symbolic link. Versions share most bytes, as
// real builds do, so patches between them reuse blocks.
void MakeBuild(const std::filesystem::path& dir, std::string_view version);

// Every folder, file (mode and content) and symbolic link below `root`, one per
// line in path order: equal texts mean equal trees.
std::string Describe(const std::filesystem::path& root);

// Applies the patch at `location` (a path or URL) to `old_folder` (empty: to
// nothing) with the patch engine, writing `out`.
[[nodiscard]] Result<> ApplyPatchAt(std::string_view location, const std::filesystem::path& old_folder,
                                    const std::filesystem::path& out);

}  // namespace orvane::publish::testing
