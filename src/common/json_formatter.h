// The log line format: one compact JSON object per entry, followed by a line feed.
//
// Members: the time, the message and the level name under "time", "message" and
// "level" (or their names in field_map), and one member per field, encoded as
// common/json_writer.h describes. A field named "time", "message" or "level" is
// also copied to "fields.time", "fields.msg" or "fields.level", whatever field_map
// says; with the default names the standard member then overwrites the field, so its
// value survives only in the copy.
#pragma once

#include <map>
#include <string>

#include "log/log.h"

namespace orvane::common {

// The standard members that field_map can rename.
using FieldKey = std::string;
inline constexpr std::string_view kFieldKeyTime = "time";
inline constexpr std::string_view kFieldKeyMsg = "message";
inline constexpr std::string_view kFieldKeyLevel = "level";
using FieldMap = std::map<FieldKey, std::string, std::less<>>;

class JSONFormatter final : public log::Formatter {
 public:
  // Layout of the time member. Empty: RFC 3339 in local time with up to nine
  // fraction digits, trailing zeros dropped ("2021-03-04T05:06:07.1234Z",
  // "2021-03-04T08:06:07+03:00"). Otherwise a strftime(3) layout applied to the
  // local time, where %N also stands for the nine digits of the fraction of a second
  // and %1N to %9N for its first one to nine digits (%3N: milliseconds).
  std::string timestamp_format;
  // Leave the time member out.
  bool disable_timestamp = false;
  // Other names for the "time", "message" and "level" members.
  FieldMap field_map;

  // Fails with "failed to marshal fields to JSON, <cause>" when a field cannot be
  // encoded (a NaN, say).
  [[nodiscard]] Result<std::string> Format(const log::Entry& entry) override;

 private:
  [[nodiscard]] std::string Resolve(std::string_view key) const;
};

// The RFC 3339 text of `time` in the local zone, nanoseconds with trailing zeros
// dropped.
[[nodiscard]] std::string FormatRFC3339Nano(std::chrono::system_clock::time_point time);

// `time` in the local zone through a layout as JSONFormatter::timestamp_format
// describes.
[[nodiscard]] std::string FormatTimeLayout(std::chrono::system_clock::time_point time,
                                           std::string_view layout);

}  // namespace orvane::common
