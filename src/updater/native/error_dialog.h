// The report shown when an operation cannot recover: its text, and the surface that
// shows it. Until the window toolkit arrives, the report is written to standard
// error; the surface is the one place a window slots in.
#pragma once

#include <optional>
#include <string>

#include "errors/error.h"

namespace orvane::native {

struct ErrorReport {
  std::string title;        // "Something went wrong"
  std::string text;         // line breaks as "\r\n", as the native text box wants them
  std::string support_url;  // "https://<support host>/support/"
};

// "Something went wrong\n\n<app>-setup, <revision>\n\n<%+v of err>" with every "\n"
// turned into "\r\n"; an empty error prints as "<nil>".
[[nodiscard]] std::string BuildErrorReportText(std::string_view app_name, std::string_view revision,
                                               const std::optional<Error>& err);

// Shows the report and returns when the user has dismissed it; an error when the
// surface could not be created.
[[nodiscard]] Result<> ShowErrorReport(const ErrorReport& report);

}  // namespace orvane::native
