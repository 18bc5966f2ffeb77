/*
 * Turns a log entry into one line of JSON, and a point in time into text. Format gathers pointers
 * to the entry's values in a sorted map, lets the standard members overwrite fields of the same
 * name, then feeds the map to a JSONWriter. The time text comes from FormatRFC3339Nano when no
 * layout is set and from FormatTimeLayout otherwise; both start from a platform::LocalTime. The
 * order of the writes to the map matters, because the last write to a name wins.
 */
#include "common/json_formatter.h"

#include <ctime>

#include "common/json_writer.h"
#include "platform/local_time.h"

namespace orvane::common {
namespace {

std::string NineDigits(long nanos) { return fmt::format("{:09d}", nanos); }

// "+hh:mm" (RFC 3339) or "+hhmm" (strftime's %z) for an offset east of UTC.
std::string Offset(long seconds, bool colon) {
  // The sign is split off first so that the divisions see a magnitude: -12600 gives m = 210 and
  // "-03:30", where a negative m would put a minus on the minutes too.
  const char sign = seconds < 0 ? '-' : '+';
  const long m = (seconds < 0 ? -seconds : seconds) / 60;
  return fmt::format("{}{:02d}{}{:02d}", sign, m / 60, colon ? ":" : "", m % 60);
}

// The calendar fields strftime reads, from the local time.
std::tm CalendarOf(const platform::LocalTime& lt) {
  using namespace std::chrono;
  const year_month_day ymd{year(lt.year), month(static_cast<unsigned>(lt.month)),
                           day(static_cast<unsigned>(lt.day))};
  const sys_days date{ymd};
  std::tm tm{};
  tm.tm_year = lt.year - 1900;
  tm.tm_mon = lt.month - 1;
  tm.tm_mday = lt.day;
  tm.tm_hour = lt.hour;
  tm.tm_min = lt.minute;
  tm.tm_sec = lt.second;
  tm.tm_wday = static_cast<int>(weekday(date).c_encoding());
  // Days since January 1, counted from zero as struct tm wants: 2021-03-04 gives 31 + 28 + 3 = 62.
  tm.tm_yday = static_cast<int>((date - sys_days{ymd.year() / January / 1}).count());
  tm.tm_isdst = -1;
  return tm;
}

}  // namespace

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point time) {
  const platform::LocalTime lt = platform::ToLocalTime(time);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", lt.year, lt.month,
                                lt.day, lt.hour, lt.minute, lt.second);
  if (lt.nanosecond != 0) {
    std::string digits = NineDigits(lt.nanosecond);
    // A nonzero fraction has a nonzero digit to find, so 123400000 becomes "1234". Zero would lose
    // all its digits and leave a bare point, hence the test above.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  // An offset of less than a minute either way also prints as "Z", since the text has no place for
  // seconds.
  out += lt.utc_offset_seconds / 60 == 0 ? std::string("Z") : Offset(lt.utc_offset_seconds, true);
  return out;
}

std::string FormatTimeLayout(std::chrono::system_clock::time_point time, std::string_view layout) {
  const platform::LocalTime lt = platform::ToLocalTime(time);
  // Expand the fraction and zone conversions first: strftime knows nothing of the
  // first, and the zone is the local time's, not what the calendar fields imply.
  std::string expanded;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    char c = layout[i];
    if (c != '%' || i + 1 == layout.size()) {
      expanded += c;
      continue;
    }
    char next = layout[i + 1];
    if (next == 'N') {
      expanded += NineDigits(lt.nanosecond);
      ++i;
    } else if (next >= '1' && next <= '9' && i + 2 < layout.size() && layout[i + 2] == 'N') {
      // The digits are cut, not rounded: 7999999 ns is "007999999", so %3N gives "007".
      expanded += NineDigits(lt.nanosecond).substr(0, static_cast<std::size_t>(next - '0'));
      i += 2;
    } else if (next == 'z' || next == 'Z') {
      std::string zone = next == 'z' ? Offset(lt.utc_offset_seconds, false) : lt.zone;
      // strftime would read a '%' of the zone's text as a conversion.
      for (std::size_t at = zone.find('%'); at != std::string::npos; at = zone.find('%', at + 2)) {
        // The search resumes two places on, past the doubled pair; one place on it would find the
        // same sign again without end.
        zone.insert(at, 1, '%');
      }
      expanded += zone;
      ++i;
    } else {
      // Both characters are copied together, so in "%%N" the second percent sign cannot start a
      // fraction conversion.
      expanded += c;
      expanded += next;
      ++i;
    }
  }
  const std::tm tm = CalendarOf(lt);
  // A trailing blank tells an empty result apart from a buffer that was too small.
  expanded += ' ';
  std::string buf(expanded.size() * 4 + 64, '\0');
  for (;;) {
    std::size_t n = std::strftime(buf.data(), buf.size(), expanded.c_str(), &tm);
    if (n > 0) {
      // The count leaves out the terminating null, so one less drops just the added blank.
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
  // The map holds only views and pointers. The entry, the resolved names and the standard values
  // must outlive the write loop, which is why time_value is declared outside its condition.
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
  // If field_map gives two standard members one name, the later assignment wins: message over
  // time, level over both.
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
