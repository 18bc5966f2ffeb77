// An event as the error-reporting service stores it, and its JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "log/value.h"

namespace orvane::sentry {

struct Frame {
  std::string function;
  std::string filename;
  unsigned lineno = 0;             // 0: unknown
  std::uintptr_t instruction_addr = 0;  // 0: unknown
};

// Frames in the service's order: the outermost call first, the innermost last.
struct Stacktrace {
  std::vector<Frame> frames;
};

struct Exception {
  std::string type;
  std::string value;
  std::optional<Stacktrace> stacktrace;
};

struct Thread {
  bool current = false;
  Stacktrace stacktrace;
};

struct Sdk {
  std::string name;
  std::string version;
};

// Members left empty are left out of the JSON, except the ones the hub fills in
// when it captures the event (identifier, time, platform, client description and
// the release, environment and server name of its options).
struct Event {
  std::string event_id;  // 32 lower-case hex digits
  std::chrono::system_clock::time_point timestamp{};
  std::string level;  // "debug", "info", "warning", "error" or "fatal"
  std::string message;
  std::string release;
  std::string environment;
  std::string server_name;
  std::string platform;
  Sdk sdk;
  std::map<std::string, log::ValueMap> contexts;
  log::ValueMap extra;
  std::map<std::string, std::string> tags;
  std::map<std::string, std::string> modules;
  std::vector<Exception> exception;
  std::vector<Thread> threads;
};

// The body posted to the store endpoint. Error values are written as their
// message, protocol messages in their JSON mapping, bytes that are not UTF-8 as
// U+FFFD.
[[nodiscard]] std::string ToJson(const Event& event);

// A fresh identifier from the system's secure random source.
[[nodiscard]] Result<std::string> NewEventId();

// An error's recorded stack (innermost first) in the service's order.
[[nodiscard]] Stacktrace StacktraceOf(const std::vector<StackFrame>& innermost_first);

// UTC, with microseconds: "2020-07-28T18:28:53.123456Z".
[[nodiscard]] std::string FormatTimestamp(std::chrono::system_clock::time_point t);

}  // namespace orvane::sentry
