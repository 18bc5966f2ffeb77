/*
 * Opens a local file once and reads it by offset, either as a buffered seekable source or as a
 * random-access reader. Both hold the open file through a shared pointer, so a section can outlive
 * the source it came from. The size is taken at opening and bounds every later read; a file found
 * shorter than that gives an error instead of a normal end.
 */
#include "source/file.h"

#include <algorithm>

#include "platform/file.h"
#include "source/buffered.h"

namespace orvane::source {
namespace {

// Also the threshold from which a read goes past the buffer into the caller's memory.
constexpr std::size_t kBufferSize = 64 * 1024;

// One open file shared by a source, its sections and readers.
class SharedFile {
 public:
  explicit SharedFile(platform::File file) : file_(std::move(file)) {}

  // Fills buf from `offset` unless the file ends first; returns the count read.
  [[nodiscard]] Result<std::size_t> ReadAt(std::span<std::byte> buf, std::int64_t offset) const {
    return file_.ReadAt(buf, offset);
  }

  // Same, but a file shorter than it was at opening is an error.
  [[nodiscard]] Result<> ReadExactly(std::span<std::byte> buf, std::int64_t offset) const {
    auto n = ReadAt(buf, offset);
    if (!n) return Fail(n.error());
    if (*n < buf.size()) {
      // Reports where the data stopped and where the request would have ended: 40 of 100 bytes
      // read at offset 500 gives "ended at 540, expected 600".
      return Fail(Shrunk(offset + static_cast<std::int64_t>(*n),
                         offset + static_cast<std::int64_t>(buf.size())));
    }
    return {};
  }

  // The file ended at `at` although it had `expected` bytes when opened.
  [[nodiscard]] Error Shrunk(std::int64_t at, std::int64_t expected) const {
    return Errorf(ErrorKind::kUnexpectedEnd, "{}: file ended at {}, expected {} bytes",
                  file_.Path().string(), at, expected);
  }

 private:
  platform::File file_;
};

struct Opened {
  std::shared_ptr<const SharedFile> file;
  std::int64_t size = 0;
};

// The one way in for both public openers, so the directory check and the size come from the file
// already opened, not from a second look at the path.
Result<Opened> OpenShared(const std::filesystem::path& path) {
  auto file = platform::File::Open(path, platform::kReadOnly);
  if (!file) return Fail(file.error());
  auto info = file->Info();
  if (!info) return Fail(info.error());
  // Opening a folder for reading works; reading it does not.
  if (info->IsDirectory()) return Fail(Errorf("read {}: is a directory", path.string()));
  return Opened{std::make_shared<const SharedFile>(std::move(*file)), info->size};
}

// A window of the file, from base_ for length_ bytes. Positions count from the window's start, and
// base_ is added only when the file is read.
class FileSource final : public BufferedSource {
 public:
  FileSource(std::shared_ptr<const SharedFile> file, std::int64_t base, std::int64_t length)
      : BufferedSource(length, kBufferSize), file_(std::move(file)), base_(base) {}

  Result<std::unique_ptr<SeekSource>> Section(std::int64_t start, std::int64_t length) override {
    if (auto r = CheckSection(start, length); !r) return Fail(r.error());
    // Bases add up: a section at 100 of a section at 1000 starts at file offset 1100. The new
    // source has its own buffer, position and checkpoint requests.
    return std::make_unique<FileSource>(file_, base_ + start, length);
  }

 protected:
  Result<std::size_t> Fetch(std::span<std::byte> buf, std::int64_t pos) override {
    auto got = file_->ReadAt(buf, base_ + pos);
    if (!got) return Fail(got.error());
    // BufferedSource never asks for an empty range or one past length_, so zero bytes can only
    // mean that the file is now shorter.
    if (*got == 0) return Fail(file_->Shrunk(base_ + pos, base_ + length_));
    return *got;
  }

 private:
  std::shared_ptr<const SharedFile> file_;
  std::int64_t base_;  // where the source starts in the file
};

class FileReaderAt final : public ReaderAt {
 public:
  FileReaderAt(std::shared_ptr<const SharedFile> file, std::int64_t size)
      : file_(std::move(file)), size_(size) {}

  std::int64_t Size() const override { return size_; }

  Result<std::size_t> ReadAt(std::span<std::byte> buf, std::int64_t offset) override {
    if (offset < 0) return Fail(Errorf("read at negative offset {}", offset));
    // Tested before the end, so an empty read succeeds at any non-negative offset.
    if (buf.empty()) return 0;
    if (offset >= size_) return Fail(EndOfStream());
    auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size_ - offset));
    // The request is already cut to the opening size: 64 bytes at offset 90 of 100 become 10. A
    // shortfall beyond that is therefore an error, not a short count.
    if (auto r = file_->ReadExactly(buf.first(n), offset); !r) return Fail(r.error());
    return n;
  }

 private:
  std::shared_ptr<const SharedFile> file_;
  std::int64_t size_;
};

}  // namespace

Result<std::unique_ptr<SeekSource>> OpenFile(const std::filesystem::path& path) {
  auto opened = OpenShared(path);
  if (!opened) return Fail(opened.error());
  // Only the pointer is moved out; the size is a separate member and stays readable in the same
  // call.
  return std::make_unique<FileSource>(std::move(opened->file), 0, opened->size);
}

Result<std::unique_ptr<ReaderAt>> OpenFileReaderAt(const std::filesystem::path& path) {
  auto opened = OpenShared(path);
  if (!opened) return Fail(opened.error());
  return std::make_unique<FileReaderAt>(std::move(opened->file), opened->size);
}

}  // namespace orvane::source
