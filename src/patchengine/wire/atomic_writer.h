// Framed files written whole or not at all: a signature or a patch that a server
// may hand out while it is being made must never be seen half-written.
#pragma once

#include <filesystem>
#include <span>

#include "errors/error.h"
#include "patchengine/wire/io.h"
#include "platform/fs.h"

namespace orvane::patchengine {

// A Writer into a platform::AtomicFile: the bytes go to a temporary file beside
// `target`, which Commit puts in place. Destroyed without a Commit (a failure on
// the way), it leaves `target` as it was.
class AtomicFileWriter final : public Writer {
 public:
  [[nodiscard]] static Result<AtomicFileWriter> Create(const std::filesystem::path& target,
                                                       unsigned mode = 0644);

  [[nodiscard]] Result<> Write(std::span<const std::byte> bytes) override;
  [[nodiscard]] Result<> Commit() { return file_.Commit(); }
  [[nodiscard]] const std::filesystem::path& Target() const { return file_.Target(); }

 private:
  explicit AtomicFileWriter(platform::AtomicFile file) : file_(std::move(file)) {}
  platform::AtomicFile file_;
};

}  // namespace orvane::patchengine
