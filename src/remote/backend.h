// What a remote::File forwards to: one implementation for local files and one for
// HTTP. Internal to the facility.
#pragma once

#include <memory>
#include <string>

#include "remote/remote.h"

namespace orvane::remote {

class File::Backend {
 public:
  virtual ~Backend() = default;
  [[nodiscard]] virtual std::int64_t Size() const = 0;
  [[nodiscard]] virtual Result<std::size_t> ReadAt(std::span<std::byte> buf,
                                                   std::int64_t offset) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<source::SeekSource>> NewSource() = 0;
  virtual void DropCache() = 0;
  virtual void Close() = 0;
  [[nodiscard]] virtual const std::string& Location() const = 0;
};

namespace internal {

// Opens an http or https URL.
[[nodiscard]] Result<std::shared_ptr<File::Backend>> OpenHttp(std::string url,
                                                              progress::Consumer consumer,
                                                              const Settings& settings);

// A Content-Range value: "bytes first-last/total", "bytes first-last/*" or, for an
// unsatisfiable range, "bytes */total" (first and last are then -1).
struct ContentRange {
  std::int64_t first = -1;
  std::int64_t last = -1;
  std::optional<std::int64_t> total;
};
[[nodiscard]] std::optional<ContentRange> ParseContentRange(std::string_view value);

}  // namespace internal
}  // namespace orvane::remote
