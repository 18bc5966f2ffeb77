#include "source/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace orvane::source {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

// One open descriptor shared by a source, its sections and readers.
class Fd {
 public:
  Fd(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // Fills buf from `offset` unless the file ends first; returns the count read.
  [[nodiscard]] Result<std::size_t> ReadAt(std::span<std::byte> buf, std::int64_t offset) const {
    std::size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done,
                          static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SystemError("read", path_.string(), errno));
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  // Same, but a file shorter than it was at opening is an error.
  [[nodiscard]] Result<> ReadExactly(std::span<std::byte> buf, std::int64_t offset) const {
    auto n = ReadAt(buf, offset);
    if (!n) return Fail(n.error());
    if (*n < buf.size()) {
      return Fail(Shrunk(offset + static_cast<std::int64_t>(*n),
                         offset + static_cast<std::int64_t>(buf.size())));
    }
    return {};
  }

  // The file ended at `at` although it had `expected` bytes when opened.
  [[nodiscard]] Error Shrunk(std::int64_t at, std::int64_t expected) const {
    return Errorf(ErrorKind::kUnexpectedEnd, "{}: file ended at {}, expected {} bytes",
                  path_.string(), at, expected);
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

struct Opened {
  std::shared_ptr<const Fd> fd;
  std::int64_t size = 0;
};

Result<Opened> OpenFd(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path.string(), errno));
  auto owner = std::make_shared<const Fd>(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SystemError("stat", path.string(), errno));
  if (S_ISDIR(st.st_mode)) return Fail(SystemError("read", path.string(), EISDIR));
  return Opened{std::move(owner), static_cast<std::int64_t>(st.st_size)};
}

class FileSource final : public OffsetSource {
 public:
  FileSource(std::shared_ptr<const Fd> fd, std::int64_t base, std::int64_t length)
      : OffsetSource(length), fd_(std::move(fd)), base_(base) {}

  Result<std::size_t> Read(std::span<std::byte> buf) override {
    if (auto r = checkpoints_.BeforeRead(pos_); !r) return Fail(r.error());
    if (buf.empty()) return 0;
    if (pos_ >= length_) return Fail(EndOfStream());
    if (!Buffered()) {
      auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), length_ - pos_));
      // Large reads skip the buffer: one copy fewer.
      if (want >= kBufferSize) {
        if (auto r = fd_->ReadExactly(buf.first(want), base_ + pos_); !r) return Fail(r.error());
        pos_ += static_cast<std::int64_t>(want);
        return want;
      }
      if (auto r = Fill(); !r) return Fail(r.error());
    }
    auto at = static_cast<std::size_t>(pos_ - buf_start_);
    std::size_t n = std::min(buf.size(), buf_len_ - at);
    std::memcpy(buf.data(), buffer_.data() + at, n);
    pos_ += static_cast<std::int64_t>(n);
    return n;
  }

  Result<std::byte> ReadByte() override {
    if (auto r = checkpoints_.BeforeRead(pos_); !r) return Fail(r.error());
    if (pos_ >= length_) return Fail(EndOfStream());
    if (!Buffered()) {
      if (auto r = Fill(); !r) return Fail(r.error());
    }
    return buffer_[static_cast<std::size_t>(pos_++ - buf_start_)];
  }

  Result<std::unique_ptr<SeekSource>> Section(std::int64_t start, std::int64_t length) override {
    if (auto r = CheckSection(start, length); !r) return Fail(r.error());
    return std::make_unique<FileSource>(fd_, base_ + start, length);
  }

 private:
  bool Buffered() const { return pos_ >= buf_start_ && pos_ < buf_start_ + std::int64_t(buf_len_); }

  Result<> Fill() {
    buffer_.resize(kBufferSize);
    buf_len_ = 0;
    auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kBufferSize), length_ - pos_));
    // Whatever arrived is served; only a read that gets nothing is the file's end.
    auto got = fd_->ReadAt(std::span(buffer_).first(n), base_ + pos_);
    if (!got) return Fail(got.error());
    if (*got == 0) return Fail(fd_->Shrunk(base_ + pos_, base_ + length_));
    buf_start_ = pos_;
    buf_len_ = *got;
    return {};
  }

  std::shared_ptr<const Fd> fd_;
  std::int64_t base_;  // where the source starts in the file
  std::vector<std::byte> buffer_;
  std::int64_t buf_start_ = 0;  // source offset of buffer_[0]
  std::size_t buf_len_ = 0;
};

class FileReaderAt final : public ReaderAt {
 public:
  FileReaderAt(std::shared_ptr<const Fd> fd, std::int64_t size) : fd_(std::move(fd)), size_(size) {}

  std::int64_t Size() const override { return size_; }

  Result<std::size_t> ReadAt(std::span<std::byte> buf, std::int64_t offset) override {
    if (offset < 0) return Fail(Errorf("read at negative offset {}", offset));
    if (buf.empty()) return 0;
    if (offset >= size_) return Fail(EndOfStream());
    auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size_ - offset));
    if (auto r = fd_->ReadExactly(buf.first(n), offset); !r) return Fail(r.error());
    return n;
  }

 private:
  std::shared_ptr<const Fd> fd_;
  std::int64_t size_;
};

}  // namespace

Result<std::unique_ptr<SeekSource>> OpenFile(const std::filesystem::path& path) {
  auto opened = OpenFd(path);
  if (!opened) return Fail(opened.error());
  return std::make_unique<FileSource>(std::move(opened->fd), 0, opened->size);
}

Result<std::unique_ptr<ReaderAt>> OpenFileReaderAt(const std::filesystem::path& path) {
  auto opened = OpenFd(path);
  if (!opened) return Fail(opened.error());
  return std::make_unique<FileReaderAt>(std::move(opened->fd), opened->size);
}

}  // namespace orvane::source
