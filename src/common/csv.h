// One comma-separated record with the usual CSV quoting, as option values use it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace orvane::common {

// Reads `text` as one record: fields separated by ",", a field in double quotes may
// hold commas, line ends and doubled quotes (""). An empty text gives no fields.
// A bare quote inside an unquoted field, text after a closing quote, an unclosed
// quote, or a second record after a line end is an error.
[[nodiscard]] Result<std::vector<std::string>> readAsCSV(std::string_view text);

// Writes `fields` as one record without a line end, quoting a field only when it
// needs it (a comma, quote, line end, or leading blank).
[[nodiscard]] std::string writeAsCSV(const std::vector<std::string>& fields);

}  // namespace orvane::common
