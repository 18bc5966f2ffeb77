/*
 * Reads a zip archive in place through libzip, whose reads and seeks come back through
 * SourceCallback to one IoState that fetches from the ReaderAt. Open builds that state, lets
 * libzip parse the directory, and copies it into ZipEntry records; OpenEntry then turns an entry
 * number into a decompressing reader. The archive, its readers and the callback share the IoState,
 * whose position, window and error slots have no lock. When the file itself fails, the cause is
 * parked there for ZipError to pick up, while bytes that libzip rejects become a
 * DamagedEntryError.
 */
#include "patchengine/healing/zip_archive.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace orvane::patchengine::healing {
// Splits on "/" and keeps a stack of elements: "a\.\b//../c" pushes a and b, pops b at "..", and
// gives "a/c". A trailing separator is lost, "/../x" becomes "/x", "../x" stays as it is, and an
// empty name becomes ".".
std::string NormalizeEntryName(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  bool rooted = !s.empty() && s.front() == '/';
  // These views point into `s`, which must stay unchanged until `out` is built.
  std::vector<std::string_view> parts;
  std::string_view rest(s);
  while (!rest.empty()) {
    std::size_t cut = rest.find('/');
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real element can be popped, so "../../a" keeps both leading "..". Above the root
      // there is nothing to climb to, so a rooted name drops the extra ones.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

namespace {

// The file type in the Unix mode that archives made on Unix keep in the upper
// half of an entry's external attributes (the st_mode layout, whatever system
// reads the archive).
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixDirectory = 0040000;
constexpr std::uint32_t kUnixSymlink = 0120000;

// The archive file as libzip sees it: a seekable read source. Small reads are served
// from a read-ahead window, so that libzip's many small reads become few large
// ones (each may be a range request).
struct IoState {
  // Also the threshold for bypassing the window: a read of this size or more gains nothing from
  // read-ahead.
  static constexpr std::size_t kWindow = 256 * 1024;

  std::shared_ptr<source::ReaderAt> file;
  std::int64_t size = 0;
  std::int64_t pos = 0;
  zip_error_t error{};
  std::optional<Error> last;  // the file's own failure behind the latest ZIP_ER_READ
  std::vector<std::byte> window;
  // The window holds file bytes from window_start up to, but not including, window_start +
  // window_len; a length of 0 means that nothing is cached yet.
  std::int64_t window_start = 0;
  std::size_t window_len = 0;

  IoState() { zip_error_init(&error); }
  ~IoState() { zip_error_fini(&error); }

  // Gives libzip's convention: a byte count, 0 at the end of the file, -1 on failure. A failure is
  // recorded twice, as a code that libzip can fetch and as the original error for ZipError.
  zip_int64_t Fill(std::span<std::byte> out, std::int64_t at) {
    auto n = file->ReadAt(out, at);
    if (!n) {
      if (n.error().RootKind() == ErrorKind::kEndOfStream) return 0;
      last = n.error();
      zip_error_set(&error, ZIP_ER_READ, EIO);
      return -1;
    }
    return static_cast<zip_int64_t>(*n);
  }

  // Advances `pos` by what it delivers, which may be less than `len`. With size 1000000 and pos
  // 999900, a request for 4096 bytes is cut to the 100 that remain.
  zip_int64_t Read(void* data, zip_uint64_t len) {
    if (pos >= size || len == 0) return 0;
    std::size_t want = static_cast<std::size_t>(
        std::min<zip_uint64_t>(len, static_cast<zip_uint64_t>(size - pos)));
    auto* dst = static_cast<std::byte*>(data);
    bool in_window = pos >= window_start &&
                     pos < window_start + static_cast<std::int64_t>(window_len);
    if (!in_window) {
      // Goes straight to the caller's buffer. The window is left alone and still describes the
      // bytes it holds.
      if (want >= kWindow) {
        zip_int64_t n = Fill({dst, want}, pos);
        if (n > 0) pos += n;
        return n;
      }
      window.resize(kWindow);
      std::size_t chunk = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(kWindow), size - pos));
      zip_int64_t n = Fill({window.data(), chunk}, pos);
      if (n <= 0) return n;
      window_start = pos;
      window_len = static_cast<std::size_t>(n);
    }
    // The copy stops at the window's end: with a window over 0 to 262144 and pos 262000, a request
    // for 4096 bytes yields 144, and the next call refills from 262144.
    std::size_t off = static_cast<std::size_t>(pos - window_start);
    std::size_t n = std::min(want, window_len - off);
    std::memcpy(dst, window.data() + off, n);
    pos += static_cast<std::int64_t>(n);
    return static_cast<zip_int64_t>(n);
  }
};

// `userdata` is a heap-allocated shared_ptr, libzip's own share of the state, so the IoState lives
// until both libzip and the last reader have let go.
zip_int64_t SourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* holder = static_cast<std::shared_ptr<IoState>*>(userdata);
  IoState& io = **holder;
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      io.pos = 0;
      return 0;
    case ZIP_SOURCE_READ:
      return io.Read(data, len);
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(io.size);
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&io.error, data, len);
    case ZIP_SOURCE_FREE:
      // Drops only libzip's share; Open and the readers may still hold theirs.
      delete holder;
      return 0;
    case ZIP_SOURCE_SEEK: {
      // Resolves the whence and offset in `data` against the position and size. An offset outside
      // the file sets io.error, and `pos` stays where it was.
      zip_int64_t at = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(io.pos),
                                                      static_cast<zip_uint64_t>(io.size), data,
                                                      len, &io.error);
      if (at < 0) return -1;
      io.pos = at;
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return io.pos;
    case ZIP_SOURCE_SUPPORTS:
      // Seek and tell make libzip treat the source as seekable, which it needs to find the
      // directory at the archive's end. The list must end with -1.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&io.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

struct ZipCloser {
  // Discarding releases the archive without trying to write any changes back.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// A libzip failure, with the file's own failure as cause when there was one.
Error ZipError(std::string context, std::string_view zip_text, IoState& io) {
  // Taking the stored failure empties the slot, so that a later libzip error is not blamed on it.
  if (io.last) {
    Error cause = *io.last;
    io.last.reset();
    return Wrap(std::move(cause), std::move(context));
  }
  return Errorf("{}: {}", context, zip_text);
}

// libzip's verdicts on an entry's bytes, as opposed to failures to get them.
bool IsDamage(int code) {
  return code == ZIP_ER_CRC || code == ZIP_ER_ZLIB || code == ZIP_ER_COMPRESSED_DATA ||
         code == ZIP_ER_INCONS || code == ZIP_ER_EOF;
}

class EntryReader final : public ZipEntryReader {
 public:
  EntryReader(std::unique_ptr<zip_file_t, ZipFileCloser> file, std::shared_ptr<IoState> io,
              std::string name, std::string label)
      : file_(std::move(file)), io_(std::move(io)), name_(std::move(name)),
        label_(std::move(label)) {}

  Result<std::size_t> Read(std::span<std::byte> buf) override {
    // Must come before zip_fread, whose 0 is read below as the end of the entry.
    if (buf.empty()) return 0;
    zip_int64_t n = zip_fread(file_.get(), buf.data(), buf.size());
    if (n < 0) {
      zip_error_t* error = zip_file_get_error(file_.get());
      std::string context = fmt::format("reading {} from {}", name_, label_);
      // A stored file failure takes precedence: the bytes never arrived, so nothing can be said
      // about damage.
      if (!io_->last && IsDamage(zip_error_code_zip(error))) {
        return Fail(Error::WithDetail(fmt::format("{}: {}", context, zip_error_strerror(error)),
                                      std::make_shared<DamagedEntryError>()));
      }
      return Fail(ZipError(std::move(context), zip_error_strerror(error), *io_));
    }
    if (n == 0) return Fail(source::EndOfStream());
    return static_cast<std::size_t>(n);
  }

 private:
  std::unique_ptr<zip_file_t, ZipFileCloser> file_;
  std::shared_ptr<IoState> io_;
  std::string name_;
  std::string label_;
};

class LibzipArchive final : public ZipArchive {
 public:
  LibzipArchive(std::unique_ptr<zip_t, ZipCloser> zip, std::shared_ptr<IoState> io,
                std::string label, std::vector<ZipEntry> entries)
      : entries_(std::move(entries)), io_(std::move(io)), label_(std::move(label)),
        zip_(std::move(zip)) {}

  const std::vector<ZipEntry>& Entries() const override { return entries_; }

  Result<std::unique_ptr<ZipEntryReader>> OpenEntry(std::uint64_t index) override {
    // An entry's number is also its position in entries_, because Open adds exactly one record per
    // number, in order.
    if (index >= entries_.size()) {
      return Fail(Errorf("{}: no entry number {}", label_, index));
    }
    const std::string& name = entries_[index].name;
    zip_file_t* f = zip_fopen_index(zip_.get(), index, 0);
    if (f == nullptr) {
      return Fail(ZipError(fmt::format("opening {} in {}", name, label_),
                           zip_error_strerror(zip_get_error(zip_.get())), *io_));
    }
    return std::make_unique<EntryReader>(std::unique_ptr<zip_file_t, ZipFileCloser>(f), io_,
                                         name, label_);
  }

 private:
  std::vector<ZipEntry> entries_;
  std::shared_ptr<IoState> io_;
  std::string label_;
  // Declared last: entry readers and libzip's own reads need the state above.
  std::unique_ptr<zip_t, ZipCloser> zip_;
};

}  // namespace

Result<std::unique_ptr<ZipArchive>> ZipArchive::Open(std::shared_ptr<source::ReaderAt> file,
                                                     std::string label) {
  auto io = std::make_shared<IoState>();
  // Asked for before `file` is moved from on the next line.
  io->size = file->Size();
  io->file = std::move(file);

  zip_error_t error;
  zip_error_init(&error);
  auto* holder = new std::shared_ptr<IoState>(io);
  zip_source_t* src = zip_source_function_create(SourceCallback, holder, &error);
  // No source exists yet to send ZIP_SOURCE_FREE, so the holder is deleted by hand.
  if (src == nullptr) {
    delete holder;
    Error err = Errorf("opening zip archive {}: {}", label, zip_error_strerror(&error));
    zip_error_fini(&error);
    return Fail(err);
  }
  zip_t* raw = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (raw == nullptr) {
    zip_source_free(src);  // not taken over on failure; frees `holder`
    // The local `io` outlives the holder just freed, so the file's failure can still be found. The
    // text must be taken before zip_error_fini.
    Error err = ZipError(fmt::format("opening zip archive {}", label), zip_error_strerror(&error),
                         *io);
    zip_error_fini(&error);
    return Fail(err);
  }
  zip_error_fini(&error);
  // From here the zip handle owns the source, so each early return below also frees the holder.
  std::unique_ptr<zip_t, ZipCloser> zip(raw);

  zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  std::vector<ZipEntry> entries;
  // A negative count would turn into a huge size in the cast.
  entries.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    // One unreadable record fails the whole open; skipping it would break the match between number
    // and position.
    if (zip_stat_index(zip.get(), index, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      return Fail(Errorf("reading zip archive {}: entry {}: {}", label, i,
                         zip_error_strerror(zip_get_error(zip.get()))));
    }
    ZipEntry e;
    e.index = index;
    e.name = st.name;
    e.size = (st.valid & ZIP_STAT_SIZE) != 0 ? static_cast<std::int64_t>(st.size) : 0;
    e.directory = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // Other systems give these attributes another meaning, so their entries keep mode 0 and are
    // never marked as links.
    if (zip_file_get_external_attributes(zip.get(), index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      // Attributes 0xA1FF0000 give mode 0120777 in octal; its type bits, 0120000, mark a link.
      const std::uint32_t mode = attributes >> 16;
      e.mode = mode;
      e.symlink = (mode & kUnixTypeMask) == kUnixSymlink;
      if ((mode & kUnixTypeMask) == kUnixDirectory) e.directory = true;
    }
    entries.push_back(std::move(e));
  }
  return std::unique_ptr<ZipArchive>(
      new LibzipArchive(std::move(zip), std::move(io), std::move(label), std::move(entries)));
}

}  // namespace orvane::patchengine::healing
