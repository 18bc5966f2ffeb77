/*
 * Builds a zip archive with libzip from a list of items, adding each as a directory or a
 * buffer-backed file, then setting its compression and Unix mode. The archive is written out by
 * the closing call.
 */
#include "patchengine/healing/zip_maker.h"

#include <sys/stat.h>
#include <zip.h>

#include "support/test_support.h"

namespace orvane::testing {

void MakeZip(const std::filesystem::path& out, const std::vector<ZipItem>& items) {
  int code = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr) << "zip_open " << out << ": " << code;
  for (const ZipItem& item : items) {
    zip_int64_t i = -1;
    mode_t type = S_IFREG;
    if (item.kind == ZipItem::Kind::kDir) {
      i = zip_dir_add(z, item.name.c_str(), ZIP_FL_ENC_UTF_8);
      type = S_IFDIR;
    } else {
      // The items outlive zip_close, so libzip may read their bytes in place.
      zip_source_t* src = zip_source_buffer(z, item.content.data(), item.content.size(), 0);
      ASSERT_NE(src, nullptr);
      i = zip_file_add(z, item.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // A successful zip_file_add takes over the source; after a failed one it still belongs to
      // the caller.
      if (i < 0) zip_source_free(src);
      if (item.kind == ZipItem::Kind::kSymlink) type = S_IFLNK;
    }
    ASSERT_GE(i, 0) << item.name << ": " << zip_strerror(z);
    auto index = static_cast<zip_uint64_t>(i);
    if (item.kind != ZipItem::Kind::kDir) {
      ASSERT_EQ(zip_set_file_compression(z, index, item.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0),
                0);
    }
    // Unix type and permissions go in the upper 16 bits: a regular file with 0644 is 0x81A4,
    // stored as 0x81A40000.
    ASSERT_EQ(zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX,
                                               static_cast<zip_uint32_t>(type | item.mode) << 16),
              0);
  }
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

}  // namespace orvane::testing
