/*
 * Reports the build settings' version, or the revision when that is empty; the version text uses
 * the revision and build time.
 */
#include "version/version.h"

#include <fmt/format.h>

#include "build/build_info.h"
#include "build_settings.h"

namespace orvane::version {

std::string_view UpdaterVersion() {
  std::string_view v = build_settings::kVersion;
  return v.empty() ? build::Revision() : v;
}

std::string VersionText() { return fmt::format("{} built at {}\n", build::Revision(), build::BuildTime()); }

}  // namespace orvane::version
