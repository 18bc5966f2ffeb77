/*
 * Serves a container's files out of a zip archive, matching each file's path against the
 * normalised entry names. The constructor builds that index once, and EntryOf consults it for both
 * kinds of reader. The pool keeps at most one forward reader and one seekable temporary copy open,
 * each remembered by file index so that a repeated request reuses it. InstallZipPool hooks this
 * into the pool factory.
 */
#include "patchengine/healing/zip_pool.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "patchengine/pools/factory.h"
#include "platform/file.h"
#include "source/file.h"

namespace orvane::patchengine::healing {
namespace {

// An unnamed file in the temporary folder: gone from the disk when closed. The
// system's temporary folder, which is meant for bulk; the layer's private one
// when there is none.
Result<platform::File> AnonymousFile() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir.clear();
  return platform::File::CreateTemporary(dir);
}

}  // namespace

ZipPool::ZipPool(const Container& container, std::unique_ptr<ZipArchive> archive)
    : container_(container), archive_(std::move(archive)) {
  for (const ZipEntry& e : archive_->Entries()) {
    // A link's entry holds its target path as data, which must not be served as a file's content.
    if (e.directory || e.symlink) continue;
    entries_.insert_or_assign(NormalizeEntryName(e.name), e.index);
  }
}

ZipPool::~ZipPool() {
  // Readers go before the archive they read.
  reader_.reset();
  seeker_.reset();
}

Result<std::int64_t> ZipPool::GetSize(std::int64_t index) {
  if (index < 0 || index >= container_.files_size()) {
    return Fail(pools::IndexOutOfRange(index, container_));
  }
  return container_.files(static_cast<int>(index)).size();
}

Result<std::uint64_t> ZipPool::EntryOf(std::int64_t index, bool not_found_kind) {
  // Checked at full width, before the index is narrowed to int for the container.
  if (index < 0 || index >= container_.files_size()) {
    return Fail(pools::IndexOutOfRange(index, container_));
  }
  // The container path is looked up as it stands; only entry names were normalised. An entry
  // "data\a.bin" is thus found as "data/a.bin".
  const std::string& path = container_.files(static_cast<int>(index)).path();
  auto it = entries_.find(path);
  if (it == entries_.end()) {
    const char* verbose = std::getenv("VERBOSE_ZIP_POOL");
    if (verbose != nullptr && std::string_view(verbose) == "1") {
      std::fputs("\nzip contents:\n", stdout);
      for (const auto& [name, _] : entries_) std::fprintf(stdout, "\n- %s", name.c_str());
      std::fputs("\n", stdout);
    }
    return Fail(Errorf(not_found_kind ? ErrorKind::kNotFound : ErrorKind::kGeneric,
                       "file not found in zip: {}", path));
  }
  return it->second;
}

Result<Reader*> ZipPool::GetReader(std::int64_t index) {
  if (reader_ && index == reader_index_) return reader_.get();
  // The old reader and its index go before anything can fail, so a failed open leaves nothing to
  // be reused. Returning to an earlier file starts it again from its first byte.
  reader_.reset();
  reader_index_ = -1;
  auto entry = EntryOf(index, false);
  if (!entry) return Fail(entry.error());
  auto r = archive_->OpenEntry(*entry);
  if (!r) return Fail(r.error());
  reader_ = std::move(*r);
  reader_index_ = index;
  return reader_.get();
}

Result<ReadSeeker*> ZipPool::GetReadSeeker(std::int64_t index) {
  // The position is not reset: the caller gets the file wherever its last read or seek left it.
  if (seeker_ && index == seeker_index_) return seeker_.get();
  seeker_.reset();
  seeker_index_ = -1;
  auto entry = EntryOf(index, true);
  if (!entry) return Fail(entry.error());
  auto r = archive_->OpenEntry(*entry);
  if (!r) return Fail(r.error());
  auto spool = AnonymousFile();
  if (!spool) return Fail(spool.error());
  auto file = std::make_unique<pools::OsFile>(std::move(*spool));
  std::vector<std::byte> buf(256 * 1024);
  // The whole entry is unpacked before any of it is served, so damaged data fails here and not in
  // a later read.
  if (auto copied = Copy(*file, **r, buf); !copied) return Fail(copied.error());
  // Copying left the position at the end of the data.
  if (auto at = file->Seek(0, Whence::kStart); !at) return Fail(at.error());
  seeker_ = std::move(file);
  seeker_index_ = index;
  return seeker_.get();
}

// Both slots are emptied even when closing the temporary file fails, so a second call succeeds.
// The archive and index stay, and files can be requested again.
Result<> ZipPool::Close() {
  reader_.reset();
  reader_index_ = -1;
  if (seeker_) {
    auto closed = seeker_->Close();
    seeker_.reset();
    seeker_index_ = -1;
    if (!closed) return closed;
  }
  return {};
}

Result<std::unique_ptr<ZipPool>> OpenZipPool(const Container& container,
                                             std::shared_ptr<source::ReaderAt> file,
                                             std::string label) {
  auto archive = ZipArchive::Open(std::move(file), std::move(label));
  if (!archive) return Fail(archive.error());
  return std::make_unique<ZipPool>(container, std::move(*archive));
}

void InstallZipPool() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The opener passes on its `container` by reference, so the caller must keep it alive as long
    // as the pool.
    pools::SetZipPoolOpener([](const Container& container, const std::filesystem::path& path,
                               std::int64_t) -> Result<std::unique_ptr<pools::Pool>> {
      auto file = source::OpenFileReaderAt(path);
      if (!file) return Fail(file.error());
      auto pool = OpenZipPool(container, std::shared_ptr<source::ReaderAt>(std::move(*file)),
                              path.string());
      if (!pool) return Fail(pool.error());
      return std::unique_ptr<pools::Pool>(std::move(*pool));
    });
  });
}

}  // namespace orvane::patchengine::healing
