#include "updater/consumer.h"

#include "log/log.h"

namespace orvane::updater {
namespace {

log::Level LevelOf(std::string_view name) {
  auto level = log::ParseLevel(name);
  if (!level) return log::Level::kInfo;
  // A report is never a reason to end the process, whatever level it names.
  if (*level == log::Level::kFatal || *level == log::Level::kPanic) return log::Level::kError;
  return *level;
}

}  // namespace

progress::Consumer NewConsumer() {
  progress::Consumer consumer;
  consumer.OnMessage = [](std::string_view level, std::string_view message) {
    log::Default().Log(LevelOf(level), std::string(message));
  };
  return consumer;
}

}  // namespace orvane::updater
