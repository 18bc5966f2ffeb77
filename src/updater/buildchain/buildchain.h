// Building a version from what the update server publishes, and checking it.
//
// A chain of patches is applied one after the other, each reading the folder the
// one before wrote (the first reads an installed folder, or nothing for a build's
// archive patch); the result is checked against the build's signature before
// anybody runs it. The application's upgrade and the updater's own update both
// build this way; they differ only in where the folders go and which of a
// patch's files they download, which the caller says.
//
// Everything runs on the caller's thread; patches and signatures are read in place
// with HTTP range requests.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "patchengine/bowl/checked_bowl.h"
#include "patchengine/signature/signature.h"
#include "proto/updater/updater.pb.h"

namespace orvane::buildchain {

// One patch of a chain: the version it produces and the file to apply.
struct Step {
  std::string version;
  proto::updater::File file;
};

// An installed folder as CheckInstalledFor found it intact, with its signature.
struct InstalledCheck {
  patchengine::signature::SignatureInfo signature;
  patchengine::bowl::VerifiedOldBuild verified;  // refers to `signature`: not copied
  InstalledCheck() = default;
  InstalledCheck(const InstalledCheck&) = delete;
  InstalledCheck& operator=(const InstalledCheck&) = delete;
};

struct Chain {
  // The folder the first patch reads; empty: nothing (a build's archive patch).
  std::filesystem::path from;
  std::vector<Step> steps;
  // The folder step `index` writes; it must not exist yet.
  std::function<Result<std::filesystem::path>(const Step& step, std::size_t index)> output;
  // When set, the last step's folder is checked against this signature (of the
  // last step's version) as it is written, which Verify would otherwise do once it
  // is finished: one pass instead of two. Must outlive Apply.
  const patchengine::signature::SignatureInfo* check = nullptr;
  // When set (with `check`), `from` as CheckInstalledFor just found it: a checked
  // first step that is also the last takes the blocks it copies whole from there
  // as checked, instead of hashing them again. Must outlive Apply.
  const InstalledCheck* installed = nullptr;
};

// Applies the chain and returns the last folder written (`from` when there are
// no steps). Logs "Upgrading to %s...", "Using patch (%s)" and "☁ %s" for each
// step, and "Checking (%s) against the signature of %s" before a checked last
// step, whose failures of the check are wrapped as Verify's are. A folder between two steps is
// removed once the next step has read it, so that at most two builds take room at a time. A failure
// returns at once; folders written so far stay for the caller to remove with its staging folder.
[[nodiscard]] Result<std::filesystem::path> Apply(const Chain& chain);

// Checks that an installed `folder` still is the build `signature` describes,
// stopping at the first difference: a folder that was changed is never patched.
[[nodiscard]] Result<> CheckInstalled(const proto::updater::File& signature,
                                      const std::filesystem::path& folder);
// Same, keeping what the check found for the patch that reads `folder` next: the
// signature and each file's stamp from before it was read.
[[nodiscard]] Result<std::unique_ptr<InstalledCheck>> CheckInstalledFor(
    const proto::updater::File& signature, const std::filesystem::path& folder);

// The build's signature: what the build holds (its container) and the hashes
// that check it.
[[nodiscard]] Result<patchengine::signature::SignatureInfo> ReadBuildSignature(
    const proto::updater::BuildInfo& build);

// Nothing downloaded runs unchecked: `folder` must hold exactly what `build`'s
// signature lists (no entry more, none missing or different). Logs "Checking (%s)
// against the signature of %s"; failures are wrapped "while checking version %s
// against its signature".
[[nodiscard]] Result<> Verify(const proto::updater::BuildInfo& build,
                              const std::filesystem::path& folder);
// Same, with the build's signature already read.
[[nodiscard]] Result<> Verify(const proto::updater::BuildInfo& build,
                              const patchengine::signature::SignatureInfo& signature,
                              const std::filesystem::path& folder);

}  // namespace orvane::buildchain
