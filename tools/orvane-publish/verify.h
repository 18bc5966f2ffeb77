// Signing a build folder and checking a folder against a signature, through the
// patch engine's validator: the `sign` and `verify` commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "patchengine/proto/patchengine.pb.h"

namespace orvane::publish {

// Receives the phase of the work and the fraction of it done.
using ProgressFn = std::function<void(std::string_view phase, double fraction)>;

// Writes the signature of `folder` into the file `out` (replaced only when complete)
// and returns the folder's container.
[[nodiscard]] Result<patchengine::Container> Sign(const std::filesystem::path& folder,
                                                  const std::filesystem::path& out,
                                                  const ProgressFn& progress = {});

struct VerifyOptions {
  std::filesystem::path folder;
  std::string signature;  // a path or an http(s) URL
  // Also keep the wounds in this file (the engine's wounds-file format); none when
  // the folder is intact.
  std::filesystem::path wounds_file;
  // Repair the folder from the build's zip archive at this path or URL, creating
  // the folder when it is missing. Excludes `wounds_file`.
  std::string heal_from;
  ProgressFn progress;
  // The path of each file queued for healing.
  std::function<void(std::string_view path)> on_heal;
  // The validator's and healer's diagnostics ("debug", "info", ...).
  std::function<void(std::string_view level, std::string_view message)> on_message;
};

struct VerifyResult {
  patchengine::Container container;  // the signature's
  // Every wound found, as text ("~64.00 KiB wound 128.00 KiB into bin/app"), in the
  // order found. When healing these are not listed: see healed_files.
  std::vector<std::string> wounds;
  std::int64_t corrupted_bytes = 0;  // summed sizes of the wounds
  bool healed = false;               // healing ran to its end: the folder now matches
  std::int64_t healed_files = 0;     // files rewritten from the archive
  std::int64_t healed_bytes = 0;
};

// Checks `options.folder` against the signature. A folder with wounds is a
// successful check with a non-empty `wounds`; errors are failures to check at all.
[[nodiscard]] Result<VerifyResult> Verify(const VerifyOptions& options);

// The wounds kept in a wounds file, as text.
[[nodiscard]] Result<std::vector<std::string>> ReadWoundsFile(const std::filesystem::path& path);

}  // namespace orvane::publish
