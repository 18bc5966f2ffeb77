/*
 * Builds a zip archive of a folder's directories, files and symbolic links through libzip. Entries
 * are at first only registered with the archive handle: file contents are read when zip_close
 * runs, so the folder and the container must stay unchanged until then. An early return lets
 * ZipDiscard drop the handle with its pending entries. After a successful close the handle is
 * released and the temporary file is renamed over the output.
 */
#include "patchengine/healing/zip_writer.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <string>

namespace orvane::patchengine::healing {
namespace {

struct ZipDiscard {
  // zip_discard frees the handle without writing, where zip_close would write out the entries
  // added so far.
  void operator()(zip_t* z) const { zip_discard(z); }
};

std::filesystem::path OnDisk(const std::filesystem::path& folder, const std::string& path) {
  return folder / std::filesystem::path(path).make_preferred();
}

Error ArchiveError(zip_t* z, std::string_view what, std::string_view name) {
  return Errorf("writing zip archive: {} {}: {}", what, name,
                zip_error_strerror(zip_get_error(z)));
}

// With UNIX as the host system, the upper 16 bits of the attributes hold the mode: 0100644, a
// regular file, is 0x81A4 and is stored as 0x81A40000.
Result<> SetUnixMode(zip_t* z, zip_int64_t index, mode_t mode, std::string_view name) {
  if (zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(mode) << 16) != 0) {
    return Fail(ArchiveError(z, "setting the mode of", name));
  }
  return {};
}

}  // namespace

Result<> WriteZipArchive(const std::filesystem::path& folder, const Container& container,
                         const std::filesystem::path& output) {
  std::filesystem::path temp = output;
  // The suffix keeps the file in the output's folder, since rename cannot cross file systems, and
  // the process id keeps two processes apart.
  temp += fmt::format(".tmp-{}", ::getpid());
  int code = 0;
  std::unique_ptr<zip_t, ZipDiscard> z(
      zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!z) {
    // There is no handle to ask, so the message comes from the code; it must be formatted before
    // zip_error_fini frees its text.
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    Error err = Errorf("writing zip archive {}: {}", temp.string(), zip_error_strerror(&e));
    zip_error_fini(&e);
    return Fail(err);
  }

  for (const Dir& d : container.dirs()) {
    zip_int64_t i = zip_dir_add(z.get(), d.path().c_str(), ZIP_FL_ENC_UTF_8);
    if (i < 0) return Fail(ArchiveError(z.get(), "adding directory", d.path()));
    if (auto r = SetUnixMode(z.get(), i, S_IFDIR | (d.mode() & 07777), d.path()); !r) return r;
  }
  for (const File& f : container.files()) {
    std::filesystem::path p = OnDisk(folder, f.path());
    // Read when the archive is written, one file at a time.
    zip_source_t* src = zip_source_file(z.get(), p.c_str(), 0, -1);
    if (src == nullptr) return Fail(ArchiveError(z.get(), "reading", p.string()));
    zip_int64_t i = zip_file_add(z.get(), f.path().c_str(), src, ZIP_FL_ENC_UTF_8);
    if (i < 0) {
      // The archive takes over a source only when zip_file_add succeeds; after a failure, such as
      // a name already added, it must be freed here.
      zip_source_free(src);
      return Fail(ArchiveError(z.get(), "adding file", f.path()));
    }
    if (zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 0) != 0) {
      return Fail(ArchiveError(z.get(), "compressing", f.path()));
    }
    if (auto r = SetUnixMode(z.get(), i, S_IFREG | (f.mode() & 07777), f.path()); !r) return r;
  }
  for (const Symlink& l : container.symlinks()) {
    // libzip reads the buffer when the archive is written; `container` outlives that.
    zip_source_t* src = zip_source_buffer(z.get(), l.dest().data(), l.dest().size(), 0);
    if (src == nullptr) return Fail(ArchiveError(z.get(), "adding symlink", l.path()));
    zip_int64_t i = zip_file_add(z.get(), l.path().c_str(), src, ZIP_FL_ENC_UTF_8);
    if (i < 0) {
      zip_source_free(src);
      return Fail(ArchiveError(z.get(), "adding symlink", l.path()));
    }
    if (zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0) != 0) {
      return Fail(ArchiveError(z.get(), "storing", l.path()));
    }
    if (auto r = SetUnixMode(z.get(), i, S_IFLNK | 0777, l.path()); !r) return r;
  }

  // A failed zip_close leaves the handle allocated, so `z` keeps it and discards it on return.
  if (zip_close(z.get()) != 0) {
    Error err = Errorf("writing zip archive {}: {}", output.string(),
                       zip_error_strerror(zip_get_error(z.get())));
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return Fail(err);
  }
  z.release();  // zip_close freed it
  if (::rename(temp.c_str(), output.c_str()) != 0) {
    // Saved first, because removing the file may change errno.
    int e = errno;
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return Fail(SystemError("rename", output.string(), e));
  }
  return {};
}

}  // namespace orvane::patchengine::healing
