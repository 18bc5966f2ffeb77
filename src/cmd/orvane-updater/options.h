// The updater's options, filled from flags, environment variables and defaults.
#pragma once

#include <string>

#include "build_settings.h"
#include "common/log_level.h"
#include "common/options.h"

namespace orvane::cmd {

struct UpdaterOptions {
  common::LogLevel LogLevel{log::Level::kDebug};
  std::string ServerURL = build_settings::kServerURL;
  std::string Channel;
  std::string UpdaterChannel;
};

// The process-wide options record.
UpdaterOptions& Options();

}  // namespace orvane::cmd
