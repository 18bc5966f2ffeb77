// Somewhere for an executable that must leave its folder while it may still run:
// uninstalling removes the folder the updater itself may run from.
#pragma once

#include <filesystem>

#include "errors/error.h"

namespace orvane::platform {

// ".setup-trash" in the user's own temporary folder (on POSIX one only the user may
// enter, not the shared one, where another user could have put something at that
// name). Not made here.
[[nodiscard]] Result<std::filesystem::path> TrashFolder();

// Moves the executable `from` to `to`, replacing a file there, even while it runs.
// Where the two are on different volumes, POSIX removes `from` instead: a running
// program keeps its file until it ends.
[[nodiscard]] Result<> MoveExecutableAside(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

}  // namespace orvane::platform
