/*
 * Turns a container description and its folder into a zip archive in two stages. WriteArchive
 * first lists folders, files and links in one sorted sequence and registers each with libzip,
 * which reads no file contents yet. The contents flow during zip_close, when libzip calls back
 * into one FileSource per file, and these open their files through a shared BuildFiles. The
 * container, the sources and BuildFiles therefore have to live until the close is over. A read
 * failure is kept in BuildFiles, since libzip carries only an error code back.
 */
#include "archive.h"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "patchengine/container/paths.h"
#include "patchengine/signature/writer.h"
#include "platform/file.h"

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;
namespace pe = patchengine;

// The file type bits of the Unix mode, as zip's Unix external attributes carry
// them (above the permission bits, shifted 16 bits up).
constexpr zip_uint32_t kUnixDirectory = 0040000;
constexpr zip_uint32_t kUnixRegular = 0100000;
constexpr zip_uint32_t kUnixSymlink = 0120000;

// Discarding drops the pending changes and writes nothing, so an early return from WriteArchive
// leaves whatever was at the output path.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Reads the message out of the handle, so it must be called before the handle is closed or
// discarded.
Error ZipError(std::string_view what, zip_t* z) { return Errorf("{}: {}", what, zip_strerror(z)); }

// The build's files, reached below its folder without following a link. The
// folder of the last one stays open: entries of one folder come together.
class BuildFiles {
 public:
  // Keeps a reference to the path, not a copy, so the path must outlive this object.
  explicit BuildFiles(const fs::path& folder) : folder_(folder) {}

  // Opens a folder only when the parent differs from that of the previous call. The returned
  // pointer is good until a call with another parent replaces the folder.
  Result<const platform::Dir*> Parent(std::string_view rel) {
    const std::string_view parent = pe::container::ParentOf(rel);
    if (!dir_ || parent != dir_rel_) {
      // Cleared before the new open, so after a failure the next call tries again and does not get
      // the old folder under a new name.
      dir_.reset();
      auto dir = platform::Dir::OpenBeneath(folder_, parent);
      if (!dir) return Fail(dir.error());
      dir_ = std::move(*dir);
      dir_rel_ = parent;
    }
    return &*dir_;
  }

  // The first failure of a file source; libzip only learns that one failed.
  std::optional<Error> failure;

 private:
  const fs::path& folder_;
  std::optional<platform::Dir> dir_;
  std::string dir_rel_;
};

// A file of the build as a libzip source. libzip opens it when it writes its
// entry and closes it after, so no more than one file is open at a time.
class FileSource {
 public:
  FileSource(BuildFiles& files, const pe::File& entry) : files_(files), entry_(entry) {
    zip_error_init(&zerr_);
  }
  ~FileSource() { zip_error_fini(&zerr_); }
  // libzip holds the address of this object as its callback argument, so it must not be copied or
  // moved.
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  static zip_int64_t Callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<FileSource*>(self)->Command(data, len, cmd);
  }

 private:
  // Answers one request of libzip. A failing command stores its error in zerr_ and returns -1, and
  // libzip then fetches the details with ZIP_SOURCE_ERROR.
  zip_int64_t Command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_READABLE;
      case ZIP_SOURCE_STAT:
        return Stat(static_cast<zip_stat_t*>(data));
      case ZIP_SOURCE_OPEN:
        return Open();
      case ZIP_SOURCE_READ:
        return Read(std::span(static_cast<std::byte*>(data), static_cast<std::size_t>(len)));
      case ZIP_SOURCE_CLOSE:
        file_.reset();
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&zerr_, data, len);
      case ZIP_SOURCE_FREE:
        return 0;  // owned by WriteArchive
      default:
        zip_error_set(&zerr_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  // Only the first failure is kept, as later ones may merely follow from it. libzip gets a general
  // read error in its place.
  zip_int64_t Failed(Error e) {
    if (!files_.failure) files_.failure = std::move(e);
    zip_error_set(&zerr_, ZIP_ER_READ, 0);
    return -1;
  }

  // The size is the container's: the archive must hold what the signature
  // describes. The time is the file's own.
  zip_int64_t Stat(zip_stat_t* st) {
    auto dir = files_.Parent(entry_.path());
    if (!dir) return Failed(dir.error());
    auto info = (*dir)->Stat(pe::container::LeafOf(entry_.path()));
    if (!info) return Failed(info.error());
    zip_stat_init(st);
    st->size = static_cast<zip_uint64_t>(entry_.size());
    st->mtime = std::chrono::system_clock::to_time_t(info->modified);
    // libzip uses only the fields whose bits are set in `valid`.
    st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
    return sizeof(zip_stat_t);
  }

  zip_int64_t Open() {
    auto dir = files_.Parent(entry_.path());
    if (!dir) return Failed(dir.error());
    auto file = (*dir)->OpenFile(pe::container::LeafOf(entry_.path()), platform::kReadOnly);
    if (!file) return Failed(file.error());
    file_ = std::move(*file);
    // Counts from zero again on each open, so a source that is opened twice is checked in full
    // both times.
    read_ = 0;
    return 0;
  }

  zip_int64_t Read(std::span<std::byte> buf) {
    // One byte past the expected end tells a file that grew.
    const auto left = static_cast<std::uint64_t>(entry_.size() - read_);
    buf = buf.first(static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left + 1)));
    std::size_t done = 0;
    // A short read is not the end of the file, only a read of 0 bytes is. The check below takes an
    // unfilled buffer as the end, so the loop must go on until one of the two happens.
    while (done < buf.size()) {
      auto n = file_->Read(buf.subspan(done));
      if (!n) return Failed(n.error());
      if (*n == 0) break;
      done += *n;
    }
    read_ += static_cast<std::int64_t>(done);
    // Take an expected size of 10 and a large buffer, which is cut to 11 bytes. A file of 10 bytes
    // passes, one cut down to 7 ends early and fails, and one that grew fills all 11 and fails.
    // The next call asks for 1 byte, gets none and returns 0, which libzip takes as the end.
    if (read_ > entry_.size() || (done < buf.size() && read_ != entry_.size())) {
      return Failed(Errorf("{} changed while it was archived: {} bytes{}, expected {}",
                           file_->Path().string(), read_, read_ > entry_.size() ? " or more" : "",
                           entry_.size()));
    }
    return static_cast<zip_int64_t>(done);
  }

  BuildFiles& files_;
  const pe::File& entry_;
  std::optional<platform::File> file_;
  std::int64_t read_ = 0;
  zip_error_t zerr_;
};

enum class Kind { kDir, kFile, kSymlink };
// Points to the name inside the container, so the container must not change while entries are in
// use.
struct Entry {
  const std::string* name;
  Kind kind;
  int index;  // in the container's list of its kind
};

}  // namespace

Result<ArchiveStats> WriteArchive(const fs::path& folder, const pe::Container& container,
                                  const fs::path& out,
                                  const std::function<void(double)>& progress) {
  std::vector<Entry> entries;
  for (int i = 0; i < container.dirs_size(); ++i) {
    entries.push_back({&container.dirs(i).path(), Kind::kDir, i});
  }
  for (int i = 0; i < container.files_size(); ++i) {
    entries.push_back({&container.files(i).path(), Kind::kFile, i});
  }
  for (int i = 0; i < container.symlinks_size(); ++i) {
    entries.push_back({&container.symlinks(i).path(), Kind::kSymlink, i});
  }
  // A folder's path is a prefix of the paths below it and so sorts ahead of them.
  std::ranges::sort(entries, {}, [](const Entry& e) -> const std::string& { return *e.name; });

  // libzip reads the sources when the archive is closed: they outlive it.
  BuildFiles files(folder);
  // A deque leaves its elements in place as it grows, which keeps the addresses handed to libzip
  // valid.
  std::deque<FileSource> sources;
  int zerr = 0;
  ZipPtr zip(zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr));
  // Without a handle there is nothing for ZipError to ask, so the message is built from the bare
  // code.
  if (!zip) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    Error err = Errorf("open {}: {}", out.string(), zip_error_strerror(&e));
    zip_error_fini(&e);
    return Fail(err);
  }

  ArchiveStats stats;
  for (const Entry& e : entries) {
    zip_int64_t index = -1;
    zip_uint32_t mode = 0;
    if (e.kind == Kind::kDir) {
      index = zip_dir_add(zip.get(), e.name->c_str(), ZIP_FL_ENC_UTF_8);
      mode = kUnixDirectory | container.dirs(e.index).mode();
      ++stats.dirs;
    } else if (e.kind == Kind::kSymlink) {
      const pe::Symlink& link = container.symlinks(e.index);
      // The final 0 tells libzip not to free the buffer. It reads the target straight from the
      // container when the archive is closed.
      zip_source_t* src = zip_source_buffer(zip.get(), link.dest().data(), link.dest().size(), 0);
      if (src == nullptr) return Fail(ZipError("zip_source_buffer", zip.get()));
      index = zip_file_add(zip.get(), e.name->c_str(), src, ZIP_FL_ENC_UTF_8);
      // zip_file_add takes over the source only when it succeeds; after a failure it still belongs
      // to the caller.
      if (index < 0)
        zip_source_free(src);
      else
        zip_set_file_compression(zip.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
      mode = kUnixSymlink | link.mode();
      ++stats.symlinks;
    } else {
      const pe::File& f = container.files(e.index);
      FileSource& source = sources.emplace_back(files, f);
      // Nothing is opened for reading here: libzip gets the callback and the address of the source
      // to pass back to it.
      zip_source_t* src = zip_source_function(zip.get(), &FileSource::Callback, &source);
      if (src == nullptr) return Fail(ZipError(e.name->c_str(), zip.get()));
      index = zip_file_add(zip.get(), e.name->c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index < 0)
        zip_source_free(src);
      else
        zip_set_file_compression(zip.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
      mode = kUnixRegular | f.mode();
      ++stats.files;
      stats.bytes += f.size();
    }
    if (index < 0) return Fail(ZipError(*e.name, zip.get()));
    // The mode sits in the upper 16 bits: a regular file with permissions 0644 has mode 0100644,
    // or 0x81A4, stored as 0x81A40000. ZIP_OPSYS_UNIX tells an extractor to read it that way.
    if (zip_file_set_external_attributes(zip.get(), static_cast<zip_uint64_t>(index), 0,
                                         ZIP_OPSYS_UNIX, mode << 16) != 0) {
      return Fail(ZipError(*e.name, zip.get()));
    }
  }

  if (progress) {
    // The lambda captures nothing so that it converts to a C function pointer; the caller's
    // function travels as the user data and must stay valid until zip_close returns.
    zip_register_progress_callback_with_state(
        zip.get(), 0.01,
        [](zip_t*, double p, void* ud) {
          (*static_cast<const std::function<void(double)>*>(ud))(p);
        },
        nullptr, const_cast<std::function<void(double)>*>(&progress));
  }
  // Writes to a temporary file beside `out` and renames it in place.
  if (zip_close(zip.get()) != 0) {
    if (files.failure) return Fail(Wrapf(*files.failure, "write {}", out.string()));
    return Fail(ZipError("write " + out.string(), zip.get()));
  }
  (void)zip.release();
  return stats;
}

Result<ArchiveStats> WriteArchive(const fs::path& folder, const fs::path& out,
                                  const std::function<void(double)>& progress) {
  auto container = pe::signature::WalkFolder(folder);
  if (!container) return Fail(container.error());
  return WriteArchive(folder, *container, out, progress);
}

}  // namespace orvane::publish
