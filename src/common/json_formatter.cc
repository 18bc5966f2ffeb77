#include "common/json_formatter.h"

#include <ctime>

#include "common/json_writer.h"

namespace orvane::common {
namespace {

struct LocalTime {
  std::tm tm{};
  long nanos = 0;
};

LocalTime ToLocal(std::chrono::system_clock::time_point time) {
  auto secs = std::chrono::floor<std::chrono::seconds>(time);
  LocalTime lt;
  lt.nanos =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(time - secs).count());
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  ::localtime_r(&t, &lt.tm);
  return lt;
}

std::string NineDigits(long nanos) { return fmt::format("{:09d}", nanos); }

}  // namespace

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point time) {
  LocalTime lt = ToLocal(time);
  const std::tm& tm = lt.tm;
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (lt.nanos != 0) {
    std::string digits = NineDigits(lt.nanos);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  long offset_minutes = tm.tm_gmtoff / 60;
  if (offset_minutes == 0) {
    out += 'Z';
  } else {
    char sign = offset_minutes < 0 ? '-' : '+';
    long m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    out += fmt::format("{}{:02d}:{:02d}", sign, m / 60, m % 60);
  }
  return out;
}

std::string FormatTimeLayout(std::chrono::system_clock::time_point time, std::string_view layout) {
  LocalTime lt = ToLocal(time);
  // Expand the fraction conversions first; strftime knows nothing of them.
  std::string expanded;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    char c = layout[i];
    if (c != '%' || i + 1 == layout.size()) {
      expanded += c;
      continue;
    }
    char next = layout[i + 1];
    if (next == 'N') {
      expanded += NineDigits(lt.nanos);
      ++i;
    } else if (next >= '1' && next <= '9' && i + 2 < layout.size() && layout[i + 2] == 'N') {
      expanded += NineDigits(lt.nanos).substr(0, static_cast<std::size_t>(next - '0'));
      i += 2;
    } else {
      expanded += c;
      expanded += next;
      ++i;
    }
  }
  // A trailing blank tells an empty result apart from a buffer that was too small.
  expanded += ' ';
  std::string buf(expanded.size() * 4 + 64, '\0');
  for (;;) {
    std::size_t n = std::strftime(buf.data(), buf.size(), expanded.c_str(), &lt.tm);
    if (n > 0) {
      buf.resize(n - 1);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string JSONFormatter::Resolve(std::string_view key) const {
  auto it = field_map.find(key);
  return it != field_map.end() ? it->second : std::string(key);
}

Result<std::string> JSONFormatter::Format(const log::Entry& entry) {
  std::map<std::string_view, const log::Value*> data;
  for (const auto& [key, value] : entry.fields) data[key] = &value;

  // The fixed names, whatever field_map says: the copies must not depend on renames.
  static constexpr std::pair<std::string_view, std::string_view> kClashes[] = {
      {"time", "fields.time"}, {"message", "fields.msg"}, {"level", "fields.level"}};
  for (const auto& [name, copy] : kClashes) {
    if (auto it = entry.fields.find(std::string(name)); it != entry.fields.end()) {
      data[copy] = &it->second;
    }
  }

  const std::string time_key = Resolve(kFieldKeyTime);
  const std::string msg_key = Resolve(kFieldKeyMsg);
  const std::string level_key = Resolve(kFieldKeyLevel);
  log::Value time_value;
  if (!disable_timestamp) {
    time_value = timestamp_format.empty() ? FormatRFC3339Nano(entry.time)
                                          : FormatTimeLayout(entry.time, timestamp_format);
    data[time_key] = &time_value;
  }
  const log::Value msg_value(entry.message);
  data[msg_key] = &msg_value;
  const log::Value level_value(log::LevelName(entry.level));
  data[level_key] = &level_value;

  JSONWriter w;
  w.Put('{');
  bool first = true;
  for (const auto& [key, value] : data) {
    if (!first) w.Put(',');
    first = false;
    w.WriteString(key);
    w.Put(':');
    if (auto r = w.WriteValue(*value); !r) {
      return Fail(Errorf("failed to marshal fields to JSON, {}", r.error()));
    }
  }
  w.Put('}');
  w.Put('\n');
  return w.Take();
}

}  // namespace orvane::common
