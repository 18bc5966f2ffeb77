#include "text/units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace orvane::text {
namespace {

constexpr std::int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024, kTiB = kGiB * 1024;

TEST(UnitsTest, ByteSize) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  for (const auto& c : {
           Case{0, "0 B"},
           Case{1, "1 B"},
           Case{1024, "1024 B"},
           Case{1025, "1.00 KiB"},
           Case{1536, "1.50 KiB"},
           Case{kMiB, "1024.00 KiB"},  // a unit is used only when the count exceeds it
           Case{kMiB + 1, "1.00 MiB"},
           Case{10 * kMiB, "10.00 MiB"},
           Case{kGiB, "1024.00 MiB"},
           Case{kGiB + kGiB / 4, "1.25 GiB"},
           Case{kTiB, "1024.00 GiB"},
           Case{3 * kTiB, "3.00 TiB"},
           Case{5000 * kTiB, "5000.00 TiB"},
       }) {
    EXPECT_EQ(ByteSize(c.bytes), c.text) << c.bytes;
  }
}

TEST(UnitsTest, ByteRate) {
  struct Case {
    std::int64_t bytes;
    double seconds;
    const char* text;
  };
  for (const auto& c : {
           // Half of a 10 MiB build two seconds after the start.
           Case{5 * kMiB, 2.0, "2.50 MiB/s"},
           Case{1000, 3.0, "333 B/s"},  // truncated, not rounded
           Case{2049, 2.0, "1024 B/s"},
           Case{2052, 2.0, "1.00 KiB/s"},
           Case{0, 5.0, "0 B/s"},
           Case{100, 0.0, "0 B/s"},
           Case{100, -1.0, "0 B/s"},
           Case{100, std::nan(""), "0 B/s"},
       }) {
    EXPECT_EQ(ByteRate(c.bytes, c.seconds), c.text) << c.bytes << " in " << c.seconds;
  }
}

TEST(UnitsTest, Duration) {
  struct Case {
    double seconds;
    const char* text;
  };
  for (const auto& c : {
           Case{0, "a few seconds"},
           Case{2.9, "a few seconds"},
           Case{3, "3s"},
           Case{59.4, "59s"},
           Case{59.6, "60s"},
           Case{60, "1m0s "},
           Case{61.25, "1m1.25s "},
           Case{3600, "1h0m0s "},
           Case{3723.5, "1h2m3.5s "},
           Case{3723.000000001, "1h2m3.000000001s "},
           Case{86400, "24h0m0s "},  // exactly a day is not more than one
           Case{86400 + 3723.5, "1d1h2m3.5s "},
           Case{2 * 86400 + 59, "2d59s "},
           Case{3 * 86400 + 120, "3d2m0s "},
           Case{10 * 86400 + 0.5, "10d0.5s "},
       }) {
    EXPECT_EQ(Duration(c.seconds), c.text) << c.seconds;
  }
}

}  // namespace
}  // namespace orvane::text
