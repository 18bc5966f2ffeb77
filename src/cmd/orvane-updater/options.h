// The updater's options, filled from flags, environment variables and defaults.
#pragma once

#include <string>
#include <vector>

#include "build_settings.h"
#include "common/log_level.h"
#include "common/options.h"

namespace orvane::cmd {

// Starts with debug logging, the build's server address and empty channels. Channel feeds the
// configuration of the application's updates, UpdaterChannel that of the updater's own.
struct UpdaterOptions {
  common::LogLevel LogLevel{log::Level::kDebug};
  std::string ServerURL = build_settings::kServerURL;
  std::string Channel;
  std::string UpdaterChannel;

  // Ties each member of `o` to its environment variable and flag. A new member needs an entry here
  // too, or neither source can set it.
  static std::vector<common::OptionField> OptionFields(UpdaterOptions& o) {
    using common::Field;
    return {
        Field("LogLevel", o.LogLevel,
              {.env = "ORVANE_UPDATER_LOG_LEVEL",
               .flag = "log-level",
               .desc = "the log level. Valid values (case-insensitive): panic, fatal, error, "
                       "warn, warning, info, debug."}),
        Field("ServerURL", o.ServerURL, {.env = "ORVANE_UPDATER_SERVER_URL", .flag = "server-url"}),
        Field("Channel", o.Channel, {.env = "ORVANE_CHANNEL", .flag = "channel"}),
        Field("UpdaterChannel", o.UpdaterChannel,
              {.env = "ORVANE_UPDATER_CHANNEL", .flag = "updater-channel"}),
    };
  }
};

// The process-wide options record.
UpdaterOptions& Options();

}  // namespace orvane::cmd
