// Shared by the POSIX backend's files; not part of the layer's interface.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "errors/error.h"
#include "platform/fault.h"
#include "platform/file.h"

namespace orvane::platform::internal {

// The errno an injected fault stands for.
[[nodiscard]] int InjectedErrno(Fault fault);
// The injected errno for this call, if the fault hook names a fault.
[[nodiscard]] std::optional<int> Injected(FileOp op, const std::filesystem::path& path);

[[nodiscard]] FileInfo InfoOf(const struct stat& st);

// A folder only this user can enter, for temporary files: $XDG_RUNTIME_DIR when it
// is set, else "orvane-updater-<uid>" in $TMPDIR (or /tmp), made 0700 and checked to
// be ours and closed to others before use.
[[nodiscard]] Result<std::filesystem::path> PrivateTempFolder();

}  // namespace orvane::platform::internal
