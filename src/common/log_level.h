// The log level as an option value: set from a level name on the command line or
// in the environment, shown by name in the help text.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"
#include "log/log.h"

namespace orvane::common {

class LogLevel {
 public:
  constexpr LogLevel() = default;
  constexpr LogLevel(log::Level level) : level_(level) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] constexpr log::Level level() const { return level_; }

  // Accepts panic, fatal, error, warn, warning, info, debug and trace in any case;
  // any other text is an error naming it, and the level stays as it was.
  [[nodiscard]] Result<> Set(std::string_view text);
  // The level's name; "unknown" for a number outside the logger's levels.
  [[nodiscard]] std::string String() const;
  // The value kind the help text shows.
  [[nodiscard]] std::string Type() const { return "string"; }

  friend constexpr bool operator==(LogLevel, LogLevel) = default;

 private:
  log::Level level_ = log::Level::kDebug;
};

}  // namespace orvane::common
