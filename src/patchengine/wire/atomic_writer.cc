/*
 * Forwards framed output to an atomic file: creation errors are passed to the caller, and writes
 * go straight through without buffering in this layer.
 */
#include "patchengine/wire/atomic_writer.h"

namespace orvane::patchengine {

Result<AtomicFileWriter> AtomicFileWriter::Create(const std::filesystem::path& target,
                                                  unsigned mode) {
  auto file = platform::AtomicFile::Create(target, mode);
  if (!file) return Fail(file.error());
  return AtomicFileWriter(std::move(*file));
}

Result<> AtomicFileWriter::Write(std::span<const std::byte> bytes) { return file_.Write(bytes); }

}  // namespace orvane::patchengine
