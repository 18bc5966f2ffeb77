#include "patchengine/pools/fs_pool.h"

#include "patchengine/container/paths.h"
#include "source/source.h"

namespace orvane::patchengine::pools {

Error IndexOutOfRange(std::int64_t index, const Container& container) {
  return Errorf("file index {} out of range (the container has {} files)", index,
                container.files_size());
}

Result<std::size_t> OsFile::Read(std::span<std::byte> buf) {
  if (!file_.IsOpen()) return Fail(Errorf("read {}: file is closed", Path().string()));
  // Returned early, because a read of 0 bytes further down means the end of the file.
  if (buf.empty()) return 0;
  auto n = file_.Read(buf);
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(source::EndOfStream());
  return *n;
}

Result<std::int64_t> OsFile::Seek(std::int64_t offset, Whence whence) {
  if (!file_.IsOpen()) return Fail(Errorf("seek {}: file is closed", Path().string()));
  const auto w = whence == Whence::kStart     ? platform::Whence::kSet
                 : whence == Whence::kCurrent ? platform::Whence::kCurrent
                                              : platform::Whence::kEnd;
  return file_.Seek(offset, w);
}

Result<> OsFile::Write(std::span<const std::byte> bytes) {
  if (!file_.IsOpen()) return Fail(Errorf("write {}: file is closed", Path().string()));
  return file_.Write(bytes);
}

Result<> OsFile::Close() { return file_.Close(); }

Result<std::int64_t> OsFile::Size() const {
  if (!file_.IsOpen()) return Fail(Errorf("stat {}: file is closed", Path().string()));
  auto info = file_.Info();
  if (!info) return Fail(info.error());
  return info->size;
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
  auto file = folders_.OpenFile((*f)->path(), platform::kReadOnly);
  if (!file) return Fail(file.error());
  reader_ = std::make_unique<OsFile>(std::move(*file));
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
  auto folder = folders_.Of(rel, /*create_parents=*/true, 0755);
  if (!folder) return Fail(folder.error());
  const platform::Dir* parent = *folder;
  const auto leaf = container::LeafOf(rel);

  auto found = parent->Stat(leaf);
  if (found) {
    // A folder goes with what it holds; a link goes, never what it points to. The
    // folder kept open is the parent, never below what goes.
    if (found->IsDirectory() || found->IsSymlink()) {
      if (auto r = parent->RemoveAll(leaf); !r) return Fail(r.error());
    }
  } else if (!found.error().Is(ErrorKind::kNotFound)) {
    return Fail(found.error());
  }

  const unsigned mode = ((*f)->mode() | 0644) & 0777;
  auto file = parent->OpenFile(leaf, platform::kCreateTruncate, mode);
  if (!file) return Fail(file.error());
  // An existing file keeps its mode through opening; give it the listed one.
  auto info = file->Info();
  if (!info) return Fail(info.error());
  if (info->mode != mode) {
    if (auto r = file->SetMode(mode); !r) return Fail(r.error());
  }
  return std::make_unique<OsFile>(std::move(*file));
}

Result<> FsPool::Close() {
  folders_.Forget();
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
  folders_.Forget();
  return container::FixExistingCase(container_, base_path_, params);
}

Result<std::filesystem::path> FsPool::GetPath(std::int64_t index) const {
  auto f = FileAt(index);
  if (!f) return Fail(f.error());
  // The result is a plain path that callers use by themselves, without the beneath-the-folder
  // opening used elsewhere here, so the listed path is validated first.
  if (auto r = container::ValidatePath((*f)->path()); !r) return Fail(r.error());
  return container::DiskPath(base_path_, (*f)->path());
}

Result<std::string> FsPool::GetRelativePath(std::int64_t index) const {
  auto f = FileAt(index);
  if (!f) return Fail(f.error());
  return (*f)->path();
}

}  // namespace orvane::patchengine::pools
