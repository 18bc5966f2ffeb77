/*
 * Holds the one options record, created with its defaults on first use.
 */
#include "cmd/orvane-updater/options.h"

namespace orvane::cmd {

UpdaterOptions& Options() {
  static UpdaterOptions options;
  return options;
}

}  // namespace orvane::cmd
