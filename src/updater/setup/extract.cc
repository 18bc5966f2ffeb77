#include "updater/setup/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "files/files.h"
#include "patchengine/container/paths.h"
#include "text/quote.h"

namespace orvane::setup {
namespace {

namespace container = patchengine::container;

// A link's target is a short text; a larger entry is not one.
constexpr zip_uint64_t kMaxLinkTarget = 4096;
constexpr std::size_t kCopyBuffer = 64 * 1024;

// The archive file as libzip sees it: a seekable read source. The remote file
// already turns small reads that follow one another into one stream.
struct IoState {
  source::ReaderAt* file = nullptr;
  std::int64_t size = 0;
  std::int64_t pos = 0;
  zip_error_t error{};
  std::optional<Error> last;  // the file's own failure behind the latest ZIP_ER_READ

  IoState() { zip_error_init(&error); }
  ~IoState() { zip_error_fini(&error); }
  IoState(const IoState&) = delete;
  IoState& operator=(const IoState&) = delete;

  zip_int64_t Read(void* data, zip_uint64_t len) {
    if (pos >= size || len == 0) return 0;
    auto want = static_cast<std::size_t>(
        std::min<zip_uint64_t>(len, static_cast<zip_uint64_t>(size - pos)));
    auto n = file->ReadAt({static_cast<std::byte*>(data), want}, pos);
    if (!n) {
      if (n.error().RootKind() == ErrorKind::kEndOfStream) return 0;
      last = n.error();
      zip_error_set(&error, ZIP_ER_READ, EIO);
      return -1;
    }
    pos += static_cast<std::int64_t>(*n);
    return static_cast<zip_int64_t>(*n);
  }
};

zip_int64_t SourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* io = static_cast<IoState*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      io->pos = 0;
      return 0;
    case ZIP_SOURCE_READ:
      return io->Read(data, len);
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(io->size);
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&io->error, data, len);
    case ZIP_SOURCE_FREE:
      return 0;  // the state belongs to the reader
    case ZIP_SOURCE_SEEK: {
      zip_int64_t at = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(io->pos),
                                                      static_cast<zip_uint64_t>(io->size), data,
                                                      len, &io->error);
      if (at < 0) return -1;
      io->pos = at;
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return io->pos;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&io->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// A libzip failure, with the file's own failure as cause when there was one.
Error ZipError(std::string context, std::string_view zip_text, IoState& io) {
  if (io.last) {
    Error cause = *io.last;
    io.last.reset();
    return Wrap(std::move(cause), std::move(context));
  }
  return Errorf("{}: {}", context, zip_text);
}

enum class Kind { kFile, kDir, kSymlink };

struct Item {
  zip_uint64_t index = 0;
  std::string name;  // as stored
  std::string rel;   // the path below the output folder
  std::int64_t size = 0;
  Kind kind = Kind::kFile;
  mode_t perm = 0644;
};

Result<> WriteAll(int fd, std::span<const std::byte> bytes, const std::string& shown) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("write", shown, errno));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

class LibzipReader final : public ZipReader {
 public:
  LibzipReader(std::unique_ptr<IoState> io, std::unique_ptr<zip_t, ZipCloser> zip,
               std::vector<Item> items)
      : io_(std::move(io)), zip_(std::move(zip)), items_(std::move(items)) {}

  Result<ExtractResult> ExtractAll(const std::filesystem::path& dir,
                                   const progress::Consumer& consumer) override {
    if (auto r = files::MakeDirs(dir); !r) return Fail(r.error());
    std::int64_t total = 0;
    for (const auto& item : items_) total += std::max<std::int64_t>(item.size, 0);
    ExtractResult result;
    std::int64_t done = 0;
    std::vector<std::byte> buf(kCopyBuffer);
    for (const auto& item : items_) {
      auto extracted = Extract(dir, item, buf, [&](std::int64_t n) {
        done += n;
        if (total > 0) consumer.Progress(static_cast<double>(done) / static_cast<double>(total));
      });
      if (!extracted) {
        return Fail(Wrapf(extracted.error(), "while extracting {}", text::Quote(item.name)));
      }
      result.Entries.push_back({item.name, item.size});
    }
    consumer.Progress(1.0);
    return result;
  }

 private:
  template <class OnBytes>
  Result<> Extract(const std::filesystem::path& dir, const Item& item, std::vector<std::byte>& buf,
                   OnBytes&& on_bytes) {
    if (auto r = container::ValidatePath(item.rel); !r) return r;
    std::string shown = container::DiskPath(dir, item.rel).string();
    if (item.kind == Kind::kDir) {
      auto fd = container::OpenDirBeneath(dir, item.rel, /*create=*/true);
      if (!fd) return Fail(fd.error());
      return {};
    }

    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(zip_.get(), item.index, 0));
    if (!in) {
      return Fail(ZipError("opening entry", zip_error_strerror(zip_get_error(zip_.get())), *io_));
    }
    auto read = [&](std::span<std::byte> into) -> Result<std::size_t> {
      zip_int64_t n = zip_fread(in.get(), into.data(), into.size());
      if (n < 0) {
        return Fail(
            ZipError("reading entry", zip_error_strerror(zip_file_get_error(in.get())), *io_));
      }
      return static_cast<std::size_t>(n);
    };

    if (item.kind == Kind::kSymlink) {
      if (static_cast<zip_uint64_t>(item.size) > kMaxLinkTarget) {
        return Fail(Errorf("symbolic link target of {} bytes is too long", item.size));
      }
      std::string target;
      for (;;) {
        auto n = read(buf);
        if (!n) return Fail(n.error());
        if (*n == 0) break;
        target.append(reinterpret_cast<const char*>(buf.data()), *n);
        if (target.size() > kMaxLinkTarget) {
          return Fail(Errorf("symbolic link target is too long"));
        }
      }
      if (target.empty() || target.find('\0') != std::string::npos) {
        return Fail(Errorf("invalid symbolic link target {}", text::Quote(target)));
      }
      auto parent = container::OpenParentBeneath(dir, item.rel, /*create_parents=*/true);
      if (!parent) return Fail(parent.error());
      const std::string leaf(container::LeafOf(item.rel));
      if (::symlinkat(target.c_str(), parent->get(), leaf.c_str()) != 0) {
        return Fail(SystemError("symlink", shown, errno));
      }
      on_bytes(static_cast<std::int64_t>(target.size()));
      return {};
    }

    auto out = container::OpenFileBeneath(dir, item.rel, O_WRONLY | O_CREAT | O_TRUNC, item.perm,
                                          /*create_parents=*/true);
    if (!out) return Fail(out.error());
    // The umask must not take bits that the build needs (an executable stays one).
    if (::fchmod(out->get(), item.perm) != 0) return Fail(SystemError("chmod", shown, errno));
    for (;;) {
      auto n = read(buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      if (auto r = WriteAll(out->get(), std::span(buf).first(*n), shown); !r) return r;
      on_bytes(static_cast<std::int64_t>(*n));
    }
    return out->Close(shown);
  }

  // Declared first: libzip reads through it until the archive is discarded.
  std::unique_ptr<IoState> io_;
  std::unique_ptr<zip_t, ZipCloser> zip_;
  std::vector<Item> items_;
};

}  // namespace

std::int64_t ExtractResult::TotalSize() const {
  std::int64_t sum = 0;
  for (const auto& e : Entries) sum += e.UncompressedSize;
  return sum;
}

Result<std::unique_ptr<ZipReader>> ZipReader::Open(source::ReaderAt& file, std::int64_t size) {
  auto io = std::make_unique<IoState>();
  io->file = &file;
  io->size = size;

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_function_create(SourceCallback, io.get(), &error);
  if (src == nullptr) {
    Error err = Errorf("opening zip archive: {}", zip_error_strerror(&error));
    zip_error_fini(&error);
    return Fail(err);
  }
  zip_t* raw = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (raw == nullptr) {
    zip_source_free(src);  // not taken over on failure
    Error err = ZipError("opening zip archive", zip_error_strerror(&error), *io);
    zip_error_fini(&error);
    return Fail(err);
  }
  zip_error_fini(&error);
  std::unique_ptr<zip_t, ZipCloser> zip(raw);

  zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  std::vector<Item> items;
  items.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), index, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      return Fail(Errorf("reading zip archive: entry {}: {}", i,
                         zip_error_strerror(zip_get_error(zip.get()))));
    }
    Item item;
    item.index = index;
    item.name = st.name;
    item.size = (st.valid & ZIP_STAT_SIZE) != 0 ? static_cast<std::int64_t>(st.size) : 0;
    item.kind = !item.name.empty() && item.name.back() == '/' ? Kind::kDir : Kind::kFile;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip.get(), index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      auto mode = static_cast<mode_t>(attributes >> 16);
      if (S_ISLNK(mode)) item.kind = Kind::kSymlink;
      if (S_ISDIR(mode)) item.kind = Kind::kDir;
      // Only permission bits: no set-id or sticky bits from an archive.
      item.perm = (mode & 0777) | 0644;
    }
    item.rel = item.name;
    // A folder's name ends with one "/"; anything else about the name stays for
    // the path check to judge.
    if (item.kind == Kind::kDir && item.rel.size() > 1 && item.rel.back() == '/') {
      item.rel.pop_back();
    }
    items.push_back(std::move(item));
  }
  return std::unique_ptr<ZipReader>(
      new LibzipReader(std::move(io), std::move(zip), std::move(items)));
}

}  // namespace orvane::setup
