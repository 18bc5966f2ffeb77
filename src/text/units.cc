#include "text/units.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace orvane::text {

std::string ByteSize(std::int64_t bytes) {
  constexpr std::int64_t kKiB = std::int64_t{1} << 10;
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  constexpr std::int64_t kTiB = std::int64_t{1} << 40;
  auto in = [bytes](std::int64_t unit) {
    return static_cast<double>(bytes) / static_cast<double>(unit);
  };
  if (bytes > kTiB) return fmt::format("{:.2f} TiB", in(kTiB));
  if (bytes > kGiB) return fmt::format("{:.2f} GiB", in(kGiB));
  if (bytes > kMiB) return fmt::format("{:.2f} MiB", in(kMiB));
  if (bytes < kKiB + 1) return fmt::format("{} B", bytes);
  return fmt::format("{:.2f} KiB", in(kKiB));
}

std::string ByteRate(std::int64_t bytes, double seconds) {
  if (!(seconds > 0)) return ByteSize(0) + "/s";
  double rate = std::trunc(static_cast<double>(bytes) / seconds);
  // A rate beyond what int64 holds would be undefined to convert; nothing real is that fast.
  if (!(rate < 9.2e18)) rate = 9.2e18;
  return ByteSize(static_cast<std::int64_t>(rate)) + "/s";
}

namespace {

// Hours, minutes and seconds of a non-negative nanosecond count: "1h2m3.5s",
// "2m0s", "59.25s", "0s"; leading zero units are left out, inner ones kept.
std::string HourMinuteSecond(std::int64_t nanos) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  std::int64_t hours = nanos / (3600 * kSecond);
  nanos -= hours * 3600 * kSecond;
  std::int64_t minutes = nanos / (60 * kSecond);
  nanos -= minutes * 60 * kSecond;
  std::int64_t secs = nanos / kSecond;
  std::int64_t frac = nanos % kSecond;

  std::string out;
  if (hours > 0) out += fmt::format("{}h", hours);
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  out += fmt::format("{}", secs);
  if (frac > 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  out += "s";
  return out;
}

}  // namespace

std::string Duration(double seconds) {
  if (!(seconds >= 3)) return "a few seconds";
  if (seconds < 60) return fmt::format("{:.0f}s", seconds);

  constexpr double kDay = 86400;
  // Beyond what a nanosecond count holds, whole days are all that matter.
  constexpr double kMaxSeconds = 9.2e9;
  if (!(seconds < kMaxSeconds)) seconds = kMaxSeconds;
  std::string out;
  if (seconds > kDay) {
    double days = std::floor(seconds / kDay);
    out = fmt::format("{}d", static_cast<std::int64_t>(days));
    seconds -= days * kDay;
  }
  auto nanos = static_cast<std::int64_t>(std::llround(seconds * 1e9));
  out += HourMinuteSecond(nanos);
  out += " ";
  return out;
}

}  // namespace orvane::text
