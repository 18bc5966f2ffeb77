// Errors the user must see. An operation that cannot go on in a way the user must
// be told about marks its error with ForUser and returns it like any other; the
// command runner finds the mark, shows the report through its front-end and ends
// the process. Nothing below the runner ends the process.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"
#include "updater/frontend/frontend.h"

namespace orvane::frontend {

// `err` marked for the user, with the same message. Wrapping it later keeps the
// mark. An error that carries a mark already is returned as it is: the first
// failure marked is the one the user sees.
[[nodiscard]] Error ForUser(Error err);

// The marked error in `err`'s chain, as it was when marked; nullptr when there is
// none. Valid while `err` is.
[[nodiscard]] const Error* ShownToUser(const Error& err);

// "Something went wrong\n\n<app>-setup, <revision>\n\n<err>" with every "\n" turned
// into "\r\n", where <err> is the error's whole message, then its details: where
// each part of the chain arose and the stack.
[[nodiscard]] std::string BuildErrorReportText(std::string_view app_name, std::string_view revision,
                                               const Error& err);

// When `err` carries a marked error: logs it ("Fatal error: %+v"), shows its report
// through `ui` (logging a report that cannot be shown) and returns true. Returns
// false, doing nothing, for any other error.
[[nodiscard]] bool ReportToUser(FrontEnd& ui, std::string_view app_name, const Error& err);

}  // namespace orvane::frontend
