// The logging progress consumer that downloads and patch-engine work report to.
#pragma once

#include "progress/consumer.h"

namespace orvane::updater {

// A consumer whose message handler writes each message to the process-wide log at
// the level its name gives ("debug", "info", "warning", "error"; any other name at
// info). Its other handlers are unset: callers add the ones they need.
[[nodiscard]] progress::Consumer NewConsumer();

}  // namespace orvane::updater
