// Validation of the update messages. The schema attaches no rule to any field, so
// every message validates; the error records exist for rules that a later schema
// may add, and describe the first offending field of a message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "proto/updater/updater.pb.h"

namespace orvane::proto::updater {

// What the three records share. Found in an error with
// Error::Find<BuildInfoValidationError>() (or the other two).
class ValidationError : public ErrorDetail {
 public:
  ValidationError(std::string field, std::string reason, std::optional<::orvane::Error> cause,
                  bool key)
      : field_(std::move(field)), reason_(std::move(reason)), cause_(std::move(cause)), key_(key) {}

  // The offending field in its capitalised form ("ArchiveFile"), or "Patches[<i>]".
  [[nodiscard]] const std::string& Field() const { return field_; }
  [[nodiscard]] const std::string& Reason() const { return reason_; }
  // The embedded message's validation error, if that is what failed.
  [[nodiscard]] const std::optional<::orvane::Error>& Cause() const { return cause_; }
  // True when a map key rather than a value failed.
  [[nodiscard]] bool Key() const { return key_; }
  // The record's type name, e.g. "BuildInfoValidationError".
  [[nodiscard]] virtual std::string_view ErrorName() const = 0;
  // "invalid [key for ]<Message>.<Field>: <Reason>[ | caused by: <Cause>]".
  [[nodiscard]] std::string Error() const;

  [[nodiscard]] std::string_view TypeName() const override { return ErrorName(); }

 protected:
  [[nodiscard]] virtual std::string_view MessageName() const = 0;

 private:
  std::string field_;
  std::string reason_;
  std::optional<::orvane::Error> cause_;
  bool key_;
};

class BuildInfoValidationError final : public ValidationError {
 public:
  using ValidationError::ValidationError;
  [[nodiscard]] std::string_view ErrorName() const override { return "BuildInfoValidationError"; }

 protected:
  [[nodiscard]] std::string_view MessageName() const override { return "BuildInfo"; }
};

class PatchValidationError final : public ValidationError {
 public:
  using ValidationError::ValidationError;
  [[nodiscard]] std::string_view ErrorName() const override { return "PatchValidationError"; }

 protected:
  [[nodiscard]] std::string_view MessageName() const override { return "Patch"; }
};

class UpgradePathValidationError final : public ValidationError {
 public:
  using ValidationError::ValidationError;
  [[nodiscard]] std::string_view ErrorName() const override { return "UpgradePathValidationError"; }

 protected:
  [[nodiscard]] std::string_view MessageName() const override { return "UpgradePath"; }
};

// An error whose message is the record's Error() text and whose detail is the record.
template <class Record>
requires std::is_base_of_v<ValidationError, Record>
[[nodiscard]] ::orvane::Error MakeValidationError(Record record) {
  auto detail = std::make_shared<const Record>(std::move(record));
  std::string message = detail->Error();
  return ::orvane::Error::WithDetail(std::move(message), std::move(detail));
}

// Each returns the first failure of the message's fields, in field order, or nothing.
// Absent embedded messages validate.
[[nodiscard]] Result<> Validate(const File& m);
[[nodiscard]] Result<> Validate(const BuildInfo& m);
[[nodiscard]] Result<> Validate(const Patch& m);
[[nodiscard]] Result<> Validate(const UpgradePath& m);
[[nodiscard]] Result<> Validate(const GetLatestVersionRequest& m);
[[nodiscard]] Result<> Validate(const UpgradePathRequest& m);
[[nodiscard]] Result<> Validate(const GetVersionInfoRequest& m);
[[nodiscard]] Result<> Validate(const InstallationInfo& m);

}  // namespace orvane::proto::updater
