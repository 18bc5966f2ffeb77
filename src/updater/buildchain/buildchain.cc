#include "updater/buildchain/buildchain.h"

#include <set>
#include <stop_token>
#include <utility>

#include "log/log.h"
#include "patchengine/patcher/patcher.h"
#include "patchengine/signature/signature.h"
#include "patchengine/signature/writer.h"
#include "patchengine/validation/validator.h"
#include "platform/fs.h"
#include "remote/remote.h"
#include "text/quote.h"
#include "text/units.h"
#include "updater/consumer.h"

namespace orvane::buildchain {
namespace {

namespace fs = std::filesystem;
namespace pe = patchengine;

enum class EntryKind { kDir, kFile, kSymlink };

std::string_view KindName(EntryKind kind) {
  switch (kind) {
    case EntryKind::kDir:
      return "folder";
    case EntryKind::kFile:
      return "file";
    case EntryKind::kSymlink:
      return "symbolic link";
  }
  return "entry";
}

// The stop source is local and nothing requests a stop, so the read runs until it finishes or
// fails. The opened source lives only for this call.
Result<pe::signature::SignatureInfo> ReadSignature(const std::string& url,
                                                   const progress::Consumer& consumer) {
  auto source = remote::OpenSource(url, consumer);
  if (!source) return Fail(source.error());
  std::stop_source never;
  return pe::signature::ReadSignature(never.get_token(), **source);
}

// Validates `folder` against `signature`, stopping at the first wound.
Result<> ValidateFailFast(const pe::signature::SignatureInfo& signature, const fs::path& folder,
                          const progress::Consumer& consumer) {
  pe::validation::ValidatorContext vctx;
  vctx.Consumer = consumer;
  vctx.FailFast = true;
  std::stop_source never;
  return vctx.Validate(never.get_token(), folder, signature);
}

// Every entry of `found` must be listed in `want`, with the same kind.
Result<> CheckNothingMore(const pe::Container& want, const pe::Container& found) {
  // The kind is part of the key, so a path that changed kind fails too: with a folder "data"
  // listed, a file found at "data" looks up {"data", kFile}, which is absent. Entries listed but
  // not found pass here and are left to the validator.
  std::set<std::pair<std::string, EntryKind>> listed;
  for (const auto& d : want.dirs()) listed.emplace(d.path(), EntryKind::kDir);
  for (const auto& f : want.files()) listed.emplace(f.path(), EntryKind::kFile);
  for (const auto& s : want.symlinks()) listed.emplace(s.path(), EntryKind::kSymlink);
  auto check = [&](const std::string& path, EntryKind kind) -> Result<> {
    if (listed.contains({path, kind})) return {};
    return Fail(Errorf("{} {} is not part of the build", KindName(kind), text::Quote(path)));
  };
  for (const auto& d : found.dirs()) {
    if (auto r = check(d.path(), EntryKind::kDir); !r) return r;
  }
  for (const auto& f : found.files()) {
    if (auto r = check(f.path(), EntryKind::kFile); !r) return r;
  }
  for (const auto& s : found.symlinks()) {
    if (auto r = check(s.path(), EntryKind::kSymlink); !r) return r;
  }
  return {};
}

// The walk and the listing check come first, so an unlisted entry ends the check before the
// validator starts on the folder.
Result<> VerifyAgainst(const proto::updater::BuildInfo& build,
                       const pe::signature::SignatureInfo& signature, const fs::path& folder,
                       const progress::Consumer& consumer) {
  log::Infof("Checking ({}) against the signature of {}", folder.string(), build.version());
  auto found = pe::signature::WalkFolder(folder);
  if (!found) return Fail(found.error());
  if (auto r = CheckNothingMore(signature.Container, *found); !r) return r;
  return ValidateFailFast(signature, folder, consumer);
}

}  // namespace

Result<fs::path> Apply(const Chain& chain) {
  fs::path previous = chain.from;
  for (std::size_t i = 0; i < chain.steps.size(); ++i) {
    const Step& step = chain.steps[i];
    auto output = chain.output(step, i);
    if (!output) return Fail(output.error());
    log::Infof("Upgrading to {}...", step.version);
    log::Infof("Using patch ({})", text::ByteSize(step.file.size()));
    progress::Consumer consumer = updater::NewConsumer();
    log::Infof("☁ {}", step.file.url());
    auto source = remote::OpenSource(step.file.url(), consumer);
    if (!source) return Fail(source.error());
    // Serves the old files from `previous` (nothing when empty) and writes a fresh
    // folder; the patch closes when this step ends.
    Result<> applied;
    if (chain.check != nullptr && i + 1 == chain.steps.size()) {
      log::Infof("Checking ({}) against the signature of {}", output->string(), step.version);
      pe::bowl::CheckStats stats;
      pe::patcher::CheckOptions check{
          .Signature = chain.check,
          .Context = fmt::format("while checking version {} against its signature", step.version),
          .Stats = &stats};
      // Only the folder the check found intact, and only while nothing else wrote.
      if (i == 0 && chain.installed != nullptr && chain.installed->verified.Folder == previous) {
        check.Old = &chain.installed->verified;
      }
      applied = pe::patcher::ApplyPatchChecked(**source, previous, *output, consumer, check);
      if (applied) {
        log::Infof("Checked {} blocks: {} hashed, {} verified in ({}) already",
                   stats.HashedBlocks + stats.VerifiedBlocks, stats.HashedBlocks,
                   stats.VerifiedBlocks, previous.string());
      }
    } else {
      applied = pe::patcher::ApplyPatch(**source, previous, *output, consumer);
    }
    if (!applied) return Fail(applied.error());
    if (i > 0) {
      if (auto r = platform::RemoveAll(previous); !r) {
        log::Warnf("Could not remove ({}) between patches: {}", previous.string(), r.error());
      }
    }
    previous = std::move(*output);
  }
  return previous;
}

// Goes straight to the validator without CheckNothingMore, so unlike Verify it makes no walk of
// its own for entries the signature does not list.
Result<> CheckInstalled(const proto::updater::File& signature, const fs::path& folder) {
  progress::Consumer consumer = updater::NewConsumer();
  log::Infof("☁ {}", signature.url());
  auto info = ReadSignature(signature.url(), consumer);
  if (!info) return Fail(info.error());
  return ValidateFailFast(*info, folder, consumer);
}

Result<std::unique_ptr<InstalledCheck>> CheckInstalledFor(const proto::updater::File& signature,
                                                          const fs::path& folder) {
  progress::Consumer consumer = updater::NewConsumer();
  log::Infof("☁ {}", signature.url());
  auto info = ReadSignature(signature.url(), consumer);
  if (!info) return Fail(info.error());
  auto check = std::make_unique<InstalledCheck>();
  check->signature = std::move(*info);
  // Stamped before they are read: an equal stamp later means nothing wrote since.
  check->verified = {.Folder = folder,
                     .Signature = &check->signature,
                     .Stamps = pe::bowl::StampFiles(folder, check->signature.Container)};
  if (auto r = ValidateFailFast(check->signature, folder, consumer); !r) return Fail(r.error());
  return check;
}

Result<pe::signature::SignatureInfo> ReadBuildSignature(const proto::updater::BuildInfo& build) {
  if (!build.has_signature_file()) {
    return Fail(Errorf("build {} has no signature file", build.version()));
  }
  progress::Consumer consumer = updater::NewConsumer();
  auto signature = ReadSignature(build.signature_file().url(), consumer);
  if (!signature) {
    return Fail(
        Wrapf(signature.error(), "while reading the signature of version {}", build.version()));
  }
  return signature;
}

Result<> Verify(const proto::updater::BuildInfo& build, const fs::path& folder) {
  // The lambda gathers each way to fail, a missing signature file included, so that one place
  // below adds the version to the error.
  auto verify = [&]() -> Result<> {
    if (!build.has_signature_file()) return Fail(Errorf("the build has no signature file"));
    progress::Consumer consumer = updater::NewConsumer();
    auto signature = ReadSignature(build.signature_file().url(), consumer);
    if (!signature) return Fail(signature.error());
    return VerifyAgainst(build, *signature, folder, consumer);
  };
  if (auto r = verify(); !r) {
    return Fail(
        Wrapf(r.error(), "while checking version {} against its signature", build.version()));
  }
  return {};
}

Result<> Verify(const proto::updater::BuildInfo& build,
                const pe::signature::SignatureInfo& signature, const fs::path& folder) {
  progress::Consumer consumer = updater::NewConsumer();
  if (auto r = VerifyAgainst(build, signature, folder, consumer); !r) {
    return Fail(
        Wrapf(r.error(), "while checking version {} against its signature", build.version()));
  }
  return {};
}

}  // namespace orvane::buildchain
