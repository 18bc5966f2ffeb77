/*
 * Checks messages by descending into their embedded messages in field order and stopping at the
 * first failure. Each level wraps the failure below it in its own record, so the final error text
 * reads as a chain from the outer message inward.
 */
#include "proto/updater/validate.h"

#include <fmt/format.h>

namespace orvane::proto::updater {
namespace {

constexpr std::string_view kEmbeddedFailed = "embedded message failed validation";

// Validates an embedded message when present; a failure becomes a `Record` for
// `field` with the embedded error as its cause.
template <class Record, class Message>
Result<> CheckEmbedded(bool present, const Message& m, std::string field) {
  if (!present) return {};
  // Overload resolution on the type of `m` picks the check, which makes the descent recursive: an
  // upgrade path reaches its patches, and a patch its files.
  if (auto r = Validate(m); !r) {
    return Fail(MakeValidationError(
        Record(std::move(field), std::string(kEmbeddedFailed), r.error(), false)));
  }
  return {};
}

}  // namespace

std::string ValidationError::Error() const {
  // A bad archive file in a BuildInfo reads "invalid BuildInfo.ArchiveFile: embedded message
  // failed validation | caused by: " and then the inner error.
  return fmt::format("invalid {}{}.{}: {}{}", key_ ? "key for " : "", MessageName(), field_,
                     reason_, cause_ ? fmt::format(" | caused by: {}", *cause_) : std::string());
}

Result<> Validate(const File&) { return {}; }

Result<> Validate(const BuildInfo& m) {
  using R = BuildInfoValidationError;
  if (auto r = CheckEmbedded<R>(m.has_archive_file(), m.archive_file(), "ArchiveFile"); !r) {
    return r;
  }
  if (auto r =
          CheckEmbedded<R>(m.has_archive_patch_file(), m.archive_patch_file(), "ArchivePatchFile");
      !r) {
    return r;
  }
  return CheckEmbedded<R>(m.has_signature_file(), m.signature_file(), "SignatureFile");
}

Result<> Validate(const Patch& m) {
  using R = PatchValidationError;
  if (auto r = CheckEmbedded<R>(m.has_default_file(), m.default_file(), "DefaultFile"); !r) {
    return r;
  }
  return CheckEmbedded<R>(m.has_optimized_file(), m.optimized_file(), "OptimizedFile");
}

Result<> Validate(const UpgradePath& m) {
  for (int i = 0; i < m.patches_size(); ++i) {
    // List elements have no presence to test, hence `true`. The index counts from zero, so the
    // second patch is "Patches[1]".
    if (auto r = CheckEmbedded<UpgradePathValidationError>(true, m.patches(i),
                                                           fmt::format("Patches[{}]", i));
        !r) {
      return r;
    }
  }
  return {};
}

Result<> Validate(const GetLatestVersionRequest&) { return {}; }
Result<> Validate(const UpgradePathRequest&) { return {}; }
Result<> Validate(const GetVersionInfoRequest&) { return {}; }
Result<> Validate(const InstallationInfo&) { return {}; }

}  // namespace orvane::proto::updater
