#include "build/build_info.h"

#include <charconv>

#include "build_settings.h"
#include "text/quote.h"

namespace orvane::build {
namespace {

constexpr std::string_view kSnapshot = "SNAPSHOT";
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Reads exactly `width` decimal digits at `pos`.
bool Digits(std::string_view s, std::size_t pos, std::size_t width, int& out) {
  // This bound must hold before the pointers below are formed.
  if (pos + width > s.size()) return false;
  auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + width, out);
  // from_chars stops early at a character it cannot use, so "1:" with width 2 parses as 1;
  // comparing the end pointer refuses it.
  return ec == std::errc() && p == s.data() + pos + width;
}

}  // namespace

std::string_view Revision() {
  std::string_view r = build_settings::kRevision;
  return r.empty() ? kSnapshot : r;
}

std::string_view BuildTime() {
  std::string_view t = build_settings::kBuildTime;
  return t.empty() ? kZeroTime : t;
}

std::string_view ReleaseEnvironment(std::string_view revision) {
  return revision == kSnapshot ? "development" : "production";
}

Result<Time> ParseRFC3339(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("parsing time {} as RFC 3339: {}", text::Quote(text), why));
  };
  int year, month, day, hour, minute, second;
  // The length test comes before the first index into text, so the fixed positions up to 18 exist
  // once it passes.
  if (!Digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !Digits(text, 11, 2, hour) || text[13] != ':' ||
      !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second)) {
    return bad("expected YYYY-MM-DDTHH:MM:SS");
  }
  using namespace std::chrono;
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the month lacks, such as 30 February, which the digit checks let through.
  if (!date.ok()) return bad("day out of range");
  if (hour > 23 || minute > 59 || second > 59) return bad("time of day out of range");

  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t ns = 0, scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // ".25" adds 2 * 100,000,000 and 5 * 10,000,000, giving 250,000,000 ns. After nine digits
      // scale has become 0.
      ns += (text[pos] - '0') * scale;  // digits beyond nanoseconds are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("missing fraction digits");
    fraction = nanoseconds(ns);
  }
  minutes offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad("bad zone offset");
    }
    offset = hours(oh) + minutes(om);
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad("missing zone");
  }
  if (pos != text.size()) return bad("extra text after the zone");

  sys_seconds t = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  // The offset is subtracted to reach UTC: 12:00:00+02:00 becomes 10:00:00.
  return Time{t - offset, static_cast<std::int32_t>(fraction.count())};
}

}  // namespace orvane::build
