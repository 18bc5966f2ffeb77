/*
 * Converts between nanosecond spans and texts such as "1h30m0s". Parsing strips the sign, then
 * sums number and unit pairs as an unsigned magnitude and applies the sign last. Formatting takes
 * the magnitude the same way, then builds the text from its right end, putting each larger unit in
 * front. Working unsigned lets both directions handle the most negative span, whose magnitude does
 * not fit the signed type.
 */
#include "common/duration.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace orvane::common {
namespace {

using std::uint64_t;

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// The magnitude of the most negative span; positive spans stop one below.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// Microseconds have three spellings: "us", and "s" after either the micro sign or the Greek letter
// mu. No size is 0, so the parser can use 0 for a unit it did not find.
constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
    {"ns", kNanosecond},
    {"us", kMicrosecond},
    {"\u00b5s", kMicrosecond},
    {"\u03bcs", kMicrosecond},
    {"ms", kMillisecond},
    {"s", kSecond},
    {"m", kMinute},
    {"h", kHour},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The %q form of messages.
std::string Quoted(std::string_view s) { return fmt::format("{:?}", s); }

Error Invalid(std::string_view text) { return Errorf("invalid duration {}", Quoted(text)); }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes too.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return Fail(Invalid(text));

  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return Fail(Invalid(text));

    // Whole part; overflow refuses the text.
    uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying, so the product plus a digit cannot wrap around 64 bits and
      // slip past the check after it.
      if (whole > kLimit / 10) return Fail(Invalid(text));
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return Fail(Invalid(text));
    }
    bool has_whole = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past what 64 bits hold only lose precision.
    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        // Surplus digits are still stepped over so that the unit is found after them; neither
        // fraction nor scale changes any more.
        if (overflow) continue;
        if (fraction > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = fraction * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      has_fraction = i > 0;
      s.remove_prefix(i);
    }
    if (!has_whole && !has_fraction) return Fail(Invalid(text));  // "." or ".s"

    // The unit runs up to the next digit or point, so "1h30m" yields "h" here and leaves "30m" for
    // the next round.
    for (i = 0; i < s.size() && s[i] != '.' && !IsDigit(s[i]); ++i) {
    }
    if (i == 0) return Fail(Errorf("missing unit in duration {}", Quoted(text)));
    std::string_view unit_name = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    for (const auto& [name, size] : kUnits) {
      if (name == unit_name) unit = size;
    }
    if (unit == 0) {
      return Fail(Errorf("unknown unit {} in duration {}", Quoted(unit_name), Quoted(text)));
    }

    // Dividing the limit avoids a product that could wrap.
    if (whole > kLimit / unit) return Fail(Invalid(text));
    uint64_t value = whole * unit;
    if (fraction > 0) {
      // For "1.5h" fraction is 5 and scale 10, so 5 * (3,600,000,000,000 / 10) adds
      // 1,800,000,000,000 ns, half an hour.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit) / scale));
      if (value > kLimit) return Fail(Invalid(text));
    }
    total += value;
    if (total > kLimit) return Fail(Invalid(text));
  }
  if (negative) {
    // -2^63 is representable; negate in unsigned arithmetic to avoid overflow.
    return std::chrono::nanoseconds{static_cast<std::int64_t>(~total + 1)};
  }
  // A positive span ends at 2^63 - 1, so the magnitude 2^63 is accepted only with a minus sign.
  if (total > kLimit - 1) return Fail(Invalid(text));
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

namespace {

// Writes v's lowest `precision` digits as a fraction (trailing zeros dropped) in
// front of `out` and returns what is left of v.
uint64_t PrependFraction(std::string& out, uint64_t v, int precision) {
  std::string digits;
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    auto digit = static_cast<char>('0' + v % 10);
    // Stays true from the first non-zero digit, counted from the right, so inner zeros are kept:
    // 1,050 with precision 3 gives ".05" and returns 1.
    significant = significant || digit != '0';
    if (significant) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (significant) out.insert(0, "." + digits);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  auto count = d.count();
  bool negative = count < 0;
  uint64_t u = static_cast<uint64_t>(count);
  // Two's complement negation in unsigned arithmetic; the lowest count becomes 2^63 without signed
  // overflow.
  if (negative) u = ~u + 1;

  std::string out;
  if (u < kSecond) {
    // Zero would otherwise fall into the nanosecond branch and print as "0ns".
    if (u == 0) return "0s";
    int precision = 0;
    if (u < kMicrosecond) {
      out = "ns";
    } else if (u < kMillisecond) {
      precision = 3;
      out = "\u00b5s";
    } else {
      precision = 6;
      out = "ms";
    }
    u = PrependFraction(out, u, precision);
    PrependInt(out, u);
  } else {
    // 5,400 seconds leaves 0 for "0s", then 90 minutes split into "30m" and "1h", giving
    // "1h30m0s". Hours are the largest unit and may exceed 24.
    out = "s";
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

}  // namespace orvane::common
