// Applying one patch as `orvane-publish apply` does, for the patch benchmarks'
// child processes: 0, or 1 with the error on stderr.
#pragma once

#include <fmt/format.h>

#include <filesystem>

#include "patchengine/patcher/patcher.h"
#include "source/file.h"

namespace orvane::bench {

inline int ApplyOnce(const char* patch, const std::filesystem::path& old_dir,
                     const std::filesystem::path& out) {
  auto source = source::OpenFile(patch);
  if (!source) {
    fmt::print(stderr, "apply: {}\n", source.error().Message());
    return 1;
  }
  auto r = patchengine::patcher::ApplyPatch(**source, old_dir, out, {});
  if (!r) {
    fmt::print(stderr, "apply: {}\n", r.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace orvane::bench
