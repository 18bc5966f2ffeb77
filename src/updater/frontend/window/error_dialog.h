// The error dialog: the report's text, the support link and "OK", built from
// kErrorDialog (declarations.h). Used on the windows' thread only.
#pragma once

#include <wx/window.h>

#include "errors/error.h"
#include "updater/frontend/frontend.h"

namespace orvane::frontend::window {

// Shows `report` modally, owned by `owner` (may be null), centred, with no text
// selected; returns once the user has closed it. An error when the dialog could
// not be created.
[[nodiscard]] Result<> ShowErrorDialog(wxWindow* owner, const ErrorReport& report);

}  // namespace orvane::frontend::window
