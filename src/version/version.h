// The updater's own release version and the version text of the command line.
#pragma once

#include <string>
#include <string_view>

namespace orvane::version {

// The updater's release version; the revision identifier when the build sets none.
[[nodiscard]] std::string_view UpdaterVersion();

// "<revision> built at <build time>\n".
[[nodiscard]] std::string VersionText();

}  // namespace orvane::version
