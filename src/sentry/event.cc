/*
 * Turns an in-memory event into the JSON text sent to the error-reporting service, and supplies
 * values for building one. ToJson walks the event and adds a key only where there is something to
 * say; free-form values go through a variant visitor that calls itself for nested lists and maps
 * and hands protocol messages to protobuf's own JSON printer. The identifier, the stack order and
 * the time format come from separate functions, and ToJson calls only the last of these: it writes
 * identifiers and frames as they stand in the event. No state is kept between calls.
 */
#include "sentry/event.h"

#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

#include "crypto/random.h"

namespace orvane::sentry {
namespace {

using nlohmann::json;

// Merges the lambdas into one callable, so that std::visit picks among them by ordinary overload
// resolution. An exact match beats a conversion: a bool reaches the bool lambda, not one of the
// integer ones.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Declared ahead because MapJson and ValueJson call each other.
json ValueJson(const log::Value& value);

json MapJson(const log::ValueMap& map) {
  json out = json::object();
  for (const auto& [k, v] : map) out[k] = ValueJson(v);
  return out;
}

// Prints the message to text and parses it back, so that it nests in the event as a JSON value
// instead of a string full of escaped quotes.
json ProtoJson(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  // Keys stay as spelled in the .proto file: user_id, not the default userId.
  options.preserve_proto_field_names = true;
  std::string text;
  if (google::protobuf::util::MessageToJsonString(message, &text, options).ok()) {
    // With exceptions off, unparsable text gives a discarded value, which leads to the text form
    // below.
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) return parsed;
  }
  // Some messages (an Any of an unknown type) have no JSON mapping; their text form
  // still tells the reader what was there.
  return message.ShortDebugString();
}

json ValueJson(const log::Value& value) {
  return std::visit(
      Overloaded{
          [](std::monostate) -> json { return nullptr; },
          [](bool b) -> json { return b; },
          [](std::int64_t i) -> json { return i; },
          [](std::uint64_t u) -> json { return u; },
          [](double d) -> json { return d; },  // NaN and infinities are written as null
          [](const std::string& s) -> json { return s; },
          [](const Error& e) -> json { return e.Message(); },
          [](const log::ProtoMessage& m) -> json { return m ? ProtoJson(*m) : json(nullptr); },
          [](const log::ValueList& list) -> json {
            json out = json::array();
            for (const auto& v : list) out.push_back(ValueJson(v));
            return out;
          },
          [](const log::ValueMap& map) -> json { return MapJson(map); },
      },
      value.storage());
}

// Unknown parts of a frame are left out, but the frame itself is still added, as {} if need be, so
// the depth and order of the stack hold.
json FramesJson(const Stacktrace& trace) {
  json frames = json::array();
  for (const Frame& f : trace.frames) {
    json frame = json::object();
    if (!f.function.empty()) frame["function"] = f.function;
    if (!f.filename.empty()) frame["filename"] = f.filename;
    if (f.lineno != 0) frame["lineno"] = f.lineno;
    // Written as a hexadecimal string, not a number: 4096 becomes "0x1000".
    if (f.instruction_addr != 0)
      frame["instruction_addr"] = fmt::format("{:#x}", f.instruction_addr);
    frames.push_back(std::move(frame));
  }
  return json{{"frames", std::move(frames)}};
}

void PutIfSet(json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

}  // namespace

std::string ToJson(const Event& event) {
  json out = json::object();
  PutIfSet(out, "event_id", event.event_id);
  // The default time point, the clock's epoch, stands for "not set".
  if (event.timestamp != std::chrono::system_clock::time_point{}) {
    out["timestamp"] = FormatTimestamp(event.timestamp);
  }
  PutIfSet(out, "level", event.level);
  PutIfSet(out, "message", event.message);
  PutIfSet(out, "release", event.release);
  PutIfSet(out, "environment", event.environment);
  PutIfSet(out, "server_name", event.server_name);
  PutIfSet(out, "platform", event.platform);
  // The name alone decides: a version without a name is dropped, while a name without a version is
  // written with an empty one.
  if (!event.sdk.name.empty()) {
    out["sdk"] = json{{"name", event.sdk.name}, {"version", event.sdk.version}};
  }
  if (!event.contexts.empty()) {
    json contexts = json::object();
    for (const auto& [name, ctx] : event.contexts) contexts[name] = MapJson(ctx);
    out["contexts"] = std::move(contexts);
  }
  if (!event.extra.empty()) out["extra"] = MapJson(event.extra);
  if (!event.tags.empty()) out["tags"] = event.tags;
  if (!event.modules.empty()) out["modules"] = event.modules;
  if (!event.exception.empty()) {
    json values = json::array();
    for (const Exception& e : event.exception) {
      json ex{{"type", e.type}, {"value", e.value}};
      // An absent stack leaves the key out; a present but empty one is written as {"frames": []}.
      if (e.stacktrace) ex["stacktrace"] = FramesJson(*e.stacktrace);
      values.push_back(std::move(ex));
    }
    out["exception"] = json{{"values", std::move(values)}};
  }
  if (!event.threads.empty()) {
    json values = json::array();
    for (const Thread& t : event.threads) {
      values.push_back(json{{"current", t.current}, {"stacktrace", FramesJson(t.stacktrace)}});
    }
    out["threads"] = json{{"values", std::move(values)}};
  }
  // Compact output on one line, with non-ASCII text left as UTF-8. The replace handler matters:
  // the default one throws on a string that is not valid UTF-8.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::string> NewEventId() {
  std::uint8_t b[16];
  if (auto r = crypto::RandomBytes(b); !r) {
    return Fail(Errorf("no secure random bytes for event id"));
  }
  // The service reads the identifier as a version 4 UUID without hyphens.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits become 10, so 0xff turns into 0xbf and the 17th digit is 8, 9, a or b. The
  // line above turns 0xff into 0x4f, making the 13th digit 4.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (std::uint8_t c : b) {
    // High half first, so 0x4f reads "4f"; 16 bytes give the 32 digits reserved.
    id.push_back(kHex[c >> 4]);
    id.push_back(kHex[c & 0xf]);
  }
  return id;
}

// Walks the input backwards: frames c, b, a, with c innermost, come out as a, b, c.
Stacktrace StacktraceOf(const std::vector<StackFrame>& innermost_first) {
  Stacktrace trace;
  trace.frames.reserve(innermost_first.size());
  for (auto it = innermost_first.rbegin(); it != innermost_first.rend(); ++it) {
    trace.frames.push_back(
        Frame{it->function, it->file, it->line, reinterpret_cast<std::uintptr_t>(it->address)});
  }
  return trace;
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down rather than towards zero, which keeps the time of day non-negative before 1970:
  // half a second before the epoch gives 1969-12-31 and 23:59:59.500000.
  const auto micros = floor<microseconds>(t);
  const auto day = floor<days>(micros);
  const year_month_day ymd{day};
  const hh_mm_ss hms{micros - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

}  // namespace orvane::sentry
