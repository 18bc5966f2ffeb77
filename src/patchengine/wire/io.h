// Plain readers and writers of the patch engine: the files that pools hand out
// and the destinations that framed files are written to. Unlike sources they have
// no checkpoints; a reader that can seek is a ReadSeeker.
//
// Each object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace orvane::patchengine {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most buf.size() bytes, at least one unless buf is empty. At the end of
  // the data: an error of kind kEndOfStream and no bytes.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<std::byte> buf) = 0;
};

enum class Whence { kStart, kCurrent, kEnd };

class ReadSeeker : public Reader {
 public:
  // Moves the read position and returns it, counted from the start. A position
  // before the start fails; one past the end reads as the end.
  [[nodiscard]] virtual Result<std::int64_t> Seek(std::int64_t offset, Whence whence) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` or fails.
  [[nodiscard]] virtual Result<> Write(std::span<const std::byte> bytes) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  // Releases what the object holds; later calls do nothing.
  [[nodiscard]] virtual Result<> Close() = 0;
};

class WriteCloser : public Writer, public Closer {};

// Collects what is written in `data`: a message framed in memory, a recipe weighed
// before it is written out. Writing after Close fails.
class StringWriter final : public WriteCloser {
 public:
  [[nodiscard]] Result<> Write(std::span<const std::byte> bytes) override;
  [[nodiscard]] Result<> Close() override {
    closed = true;
    return {};
  }

  std::string data;
  bool closed = false;
};

inline std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Copies `src` to its end into `dst` through `buffer`; returns the bytes copied.
[[nodiscard]] Result<std::int64_t> Copy(Writer& dst, Reader& src, std::span<std::byte> buffer);

// Copies at most `n` bytes; a reader that ends first ends the copy without an
// error. Returns the bytes copied.
[[nodiscard]] Result<std::int64_t> CopyN(Writer& dst, Reader& src, std::int64_t n,
                                         std::span<std::byte> buffer);

}  // namespace orvane::patchengine
