#include "patchengine/pools/fs_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "source/source.h"

namespace orvane::patchengine::pools {

Error IndexOutOfRange(std::int64_t index, const Container& container) {
  return Errorf("file index {} out of range (the container has {} files)", index,
                container.files_size());
}

Result<std::size_t> OsFile::Read(std::span<std::byte> buf) {
  if (!fd_) return Fail(Errorf("read {}: file is closed", path_.string()));
  if (buf.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", path_.string(), errno));
    if (n == 0) return Fail(source::EndOfStream());
    return static_cast<std::size_t>(n);
  }
}

Result<std::int64_t> OsFile::Seek(std::int64_t offset, Whence whence) {
  if (!fd_) return Fail(Errorf("seek {}: file is closed", path_.string()));
  int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  off_t at = ::lseek(fd_.get(), static_cast<off_t>(offset), w);
  if (at < 0) return Fail(SystemError("seek", path_.string(), errno));
  return static_cast<std::int64_t>(at);
}

Result<> OsFile::Write(std::span<const std::byte> bytes) {
  if (!fd_) return Fail(Errorf("write {}: file is closed", path_.string()));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("write", path_.string(), errno));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<> OsFile::Close() { return fd_.Close(path_.string()); }

Result<std::int64_t> OsFile::Size() const {
  struct stat st {};
  if (!fd_) return Fail(Errorf("stat {}: file is closed", path_.string()));
  if (::fstat(fd_.get(), &st) != 0) return Fail(SystemError("stat", path_.string(), errno));
  return static_cast<std::int64_t>(st.st_size);
}

Result<const File*> FsPool::FileAt(std::int64_t index) const {
  if (index < 0 || index >= container_.files_size()) {
    return Fail(IndexOutOfRange(index, container_));
  }
  return &container_.files(static_cast<int>(index));
}

Result<std::int64_t> FsPool::GetSize(std::int64_t index) {
  auto f = FileAt(index);
  if (!f) return Fail(f.error());
  return (*f)->size();
}

Result<ReadSeeker*> FsPool::GetReadSeeker(std::int64_t index) {
  if (unique_reader_) return unique_reader_.get();
  if (reader_ && index == reader_index_) return reader_.get();

  auto f = FileAt(index);
  if (!f) return Fail(f.error());
  if (reader_) {
    auto closed = reader_->Close();
    reader_.reset();
    reader_index_ = -1;
    if (!closed) return Fail(closed.error());
  }
  auto fd = container::OpenFileBeneath(base_path_, (*f)->path(), O_RDONLY);
  if (!fd) return Fail(fd.error());
  reader_ = std::make_unique<OsFile>(std::move(*fd), container::DiskPath(base_path_, (*f)->path()));
  reader_index_ = index;
  return reader_.get();
}

Result<Reader*> FsPool::GetReader(std::int64_t index) {
  auto r = GetReadSeeker(index);
  if (!r) return Fail(r.error());
  if (auto s = (*r)->Seek(0, Whence::kStart); !s) return Fail(s.error());
  return *r;
}

Result<std::unique_ptr<WriteCloser>> FsPool::GetWriter(std::int64_t index) {
  auto f = FileAt(index);
  if (!f) return Fail(f.error());
  const std::string& rel = (*f)->path();
  const auto path = container::DiskPath(base_path_, rel);
  const auto shown = path.string();

  auto parent = container::OpenParentBeneath(base_path_, rel, /*create_parents=*/true, 0755);
  if (!parent) return Fail(parent.error());
  const std::string leaf(container::LeafOf(rel));

  struct stat st {};
  if (::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (auto r = container::RemoveAllAt(parent->get(), leaf, shown); !r) return Fail(r.error());
    } else if (S_ISLNK(st.st_mode)) {
      if (::unlinkat(parent->get(), leaf.c_str(), 0) != 0) {
        return Fail(SystemError("remove", shown, errno));
      }
    }
  } else if (errno != ENOENT) {
    return Fail(SystemError("stat", shown, errno));
  }

  const auto mode = static_cast<mode_t>(((*f)->mode() | 0644) & 0777);
  container::UniqueFd fd(::openat(parent->get(), leaf.c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Fail(SystemError("open", shown, errno));
  // An existing file keeps its mode through open(2); give it the listed one.
  if (::fstat(fd.get(), &st) != 0) return Fail(SystemError("stat", shown, errno));
  if ((st.st_mode & 0777) != mode && ::fchmod(fd.get(), mode) != 0) {
    return Fail(SystemError("chmod", shown, errno));
  }
  return std::make_unique<OsFile>(std::move(fd), path);
}

Result<> FsPool::Close() {
  Result<> result;
  if (reader_) {
    result = reader_->Close();
    reader_.reset();
  }
  reader_index_ = -1;
  if (auto* closer = dynamic_cast<Closer*>(unique_reader_.get())) {
    auto r = closer->Close();
    if (result && !r) result = r;
  }
  return result;
}

Result<> FsPool::FixExistingCase(const container::CaseFixParams& params) {
  return container::FixExistingCase(container_, base_path_, params);
}

Result<std::filesystem::path> FsPool::GetPath(std::int64_t index) const {
  auto f = FileAt(index);
  if (!f) return Fail(f.error());
  if (auto r = container::ValidatePath((*f)->path()); !r) return Fail(r.error());
  return container::DiskPath(base_path_, (*f)->path());
}

Result<std::string> FsPool::GetRelativePath(std::int64_t index) const {
  auto f = FileAt(index);
  if (!f) return Fail(f.error());
  return (*f)->path();
}

}  // namespace orvane::patchengine::pools
