/*
 * Parsing and naming both go through the logger, so the option keeps no list of level names
 * itself.
 */
#include "common/log_level.h"

namespace orvane::common {

Result<> LogLevel::Set(std::string_view text) {
  auto parsed = log::ParseLevel(text);
  if (!parsed) return Fail(Errorf("not a valid log Level: {:?}", text));
  level_ = *parsed;
  return {};
}

std::string LogLevel::String() const { return std::string(log::LevelName(level_)); }

}  // namespace orvane::common
