#include "archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

Error ZipError(std::string_view what, zip_t* z) {
  return Errorf("{}: {}", what, zip_strerror(z));
}

struct Entry {
  std::string name;  // relative, "/"-separated
  fs::path path;
  struct stat st;
};

Result<std::vector<Entry>> Walk(const fs::path& folder) {
  std::vector<Entry> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    Entry e;
    e.path = it->path();
    e.name = it->path().lexically_relative(folder).generic_string();
    if (::lstat(e.path.c_str(), &e.st) != 0) return Fail(SystemError("lstat", e.path.string(), errno));
    if (!S_ISDIR(e.st.st_mode) && !S_ISREG(e.st.st_mode) && !S_ISLNK(e.st.st_mode)) {
      return Fail(Errorf("{}: not a file, folder or symbolic link", e.path.string()));
    }
    entries.push_back(std::move(e));
  }
  if (ec) return Fail(SystemError("walk", folder.string(), ec.value()));
  std::ranges::sort(entries, {}, &Entry::name);
  return entries;
}

}  // namespace

Result<ArchiveStats> WriteArchive(const fs::path& folder, const fs::path& out,
                                  const std::function<void(double)>& progress) {
  struct stat root {};
  if (::stat(folder.c_str(), &root) != 0) return Fail(SystemError("stat", folder.string(), errno));
  if (!S_ISDIR(root.st_mode)) return Fail(Errorf("{}: not a folder", folder.string()));
  auto entries = Walk(folder);
  if (!entries) return Fail(entries.error());

  int zerr = 0;
  ZipPtr zip(zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr));
  if (!zip) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    Error err = Errorf("open {}: {}", out.string(), zip_error_strerror(&e));
    zip_error_fini(&e);
    return Fail(err);
  }

  ArchiveStats stats;
  std::deque<std::string> link_targets;  // libzip reads them at close time
  for (const Entry& e : *entries) {
    zip_int64_t index = -1;
    zip_uint32_t attributes = static_cast<zip_uint32_t>(e.st.st_mode) << 16;
    if (S_ISDIR(e.st.st_mode)) {
      index = zip_dir_add(zip.get(), e.name.c_str(), ZIP_FL_ENC_UTF_8);
      ++stats.dirs;
    } else if (S_ISLNK(e.st.st_mode)) {
      std::error_code ec;
      link_targets.push_back(fs::read_symlink(e.path, ec).string());
      if (ec) return Fail(SystemError("readlink", e.path.string(), ec.value()));
      zip_source_t* src = zip_source_buffer(zip.get(), link_targets.back().data(), link_targets.back().size(), 0);
      if (src == nullptr) return Fail(ZipError("zip_source_buffer", zip.get()));
      index = zip_file_add(zip.get(), e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(src);
      else zip_set_file_compression(zip.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
      ++stats.symlinks;
    } else {
      zip_source_t* src = zip_source_file(zip.get(), e.path.c_str(), 0, -1);
      if (src == nullptr) return Fail(ZipError(e.path.string(), zip.get()));
      index = zip_file_add(zip.get(), e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(src);
      else zip_set_file_compression(zip.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
      ++stats.files;
      stats.bytes += e.st.st_size;
    }
    if (index < 0) return Fail(ZipError(e.name, zip.get()));
    if (zip_file_set_external_attributes(zip.get(), static_cast<zip_uint64_t>(index), 0,
                                         ZIP_OPSYS_UNIX, attributes) != 0) {
      return Fail(ZipError(e.name, zip.get()));
    }
  }

  if (progress) {
    zip_register_progress_callback_with_state(
        zip.get(), 0.01,
        [](zip_t*, double p, void* ud) { (*static_cast<const std::function<void(double)>*>(ud))(p); },
        nullptr, const_cast<std::function<void(double)>*>(&progress));
  }
  // Writes to a temporary file beside `out` and renames it in place.
  if (zip_close(zip.get()) != 0) return Fail(ZipError("write " + out.string(), zip.get()));
  (void)zip.release();
  return stats;
}

}  // namespace orvane::publish
