// Texts for sizes, transfer rates and durations, as labels and log lines show them.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::text {

// "%d B" up to 1024 bytes; otherwise two decimals in the largest of KiB, MiB, GiB
// and TiB that the count exceeds (1,048,576 is "1024.00 KiB").
[[nodiscard]] std::string ByteSize(std::int64_t bytes);

// ByteSize of the average rate, truncated to whole bytes per second, then "/s".
// No time elapsed (or a negative one) gives "0 B/s": there is no rate yet.
[[nodiscard]] std::string ByteRate(std::int64_t bytes, double seconds);

// "a few seconds" under 3 s, "%.0fs" under a minute; from a minute on, whole days
// as "%dd" when more than one day, then hours, minutes and seconds with the
// seconds' fraction to the nanosecond ("1h2m3.5s"), then one space.
[[nodiscard]] std::string Duration(double seconds);

}  // namespace orvane::text
