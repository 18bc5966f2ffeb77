#include "patchengine/signature/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "patchengine/container/paths.h"
#include "patchengine/signature/hash.h"
#include "patchengine/wire/wire.h"

namespace orvane::patchengine::signature {
namespace {

namespace fs = std::filesystem;

// Reads are a whole number of blocks, so blocks are hashed where they were read.
constexpr std::size_t kReadSize = 16 * static_cast<std::size_t>(kBlockSize);

class Walker {
 public:
  explicit Walker(fs::path root) : root_(std::move(root)) {}

  Result<> Walk(const std::string& rel) {
    fs::path dir = rel.empty() ? root_ : root_ / fs::path(rel);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return Fail(SystemError("open folder", dir.string(), ec.value()));
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return Fail(SystemError("read folder", dir.string(), ec.value()));
    std::ranges::sort(names);
    for (const std::string& name : names) {
      std::string path = rel.empty() ? name : rel + "/" + name;
      fs::path full = root_ / fs::path(path);
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) return Fail(SystemError("stat", full.string(), errno));
      if (S_ISDIR(st.st_mode)) {
        Dir* d = container_.add_dirs();
        d->set_path(path);
        d->set_mode(st.st_mode & 0777);
        if (auto r = Walk(path); !r) return r;
      } else if (S_ISREG(st.st_mode)) {
        File* f = container_.add_files();
        f->set_path(path);
        f->set_mode(st.st_mode & 0777);
        f->set_size(st.st_size);
        container_.set_size(container_.size() + st.st_size);
      } else if (S_ISLNK(st.st_mode)) {
        std::error_code lec;
        fs::path dest = fs::read_symlink(full, lec);
        if (lec) return Fail(SystemError("readlink", full.string(), lec.value()));
        Symlink* l = container_.add_symlinks();
        l->set_path(path);
        l->set_mode(st.st_mode & 0777);
        l->set_dest(dest.string());
      } else {
        return Fail(Errorf("{} is neither a file, a folder nor a symbolic link", full.string()));
      }
    }
    return {};
  }

  Container Take() { return std::move(container_); }

 private:
  fs::path root_;
  Container container_;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

Result<std::size_t> ReadSome(int fd, std::span<std::byte> buf, const fs::path& path) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read", path.string(), errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

class SignatureWriter {
 public:
  SignatureWriter(wire::WriteContext& ctx, HashContext& hasher) : ctx_(ctx), hasher_(hasher) {}

  Result<> Block(std::span<const std::byte> block) {
    auto h = hasher_.HashBlock(block);
    if (!h) return Fail(h.error());
    message_.set_weak_hash(h->weak);
    message_.set_strong_hash(h->strong.data(), h->strong.size());
    return ctx_.WriteMessage(message_);
  }

  // Hashes the file at `path`, which must hold exactly `size` bytes.
  Result<> HashFile(const fs::path& path, std::int64_t size, std::vector<std::byte>& buf) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return Fail(SystemError("open", path.string(), errno));
    std::int64_t total = 0;
    for (;;) {
      auto n = ReadSome(fd.get(), buf, path);
      if (!n) return Fail(n.error());
      total += static_cast<std::int64_t>(*n);
      if (total > size) break;
      std::span<const std::byte> data(buf.data(), *n);
      while (!data.empty()) {
        std::size_t len = std::min(data.size(), static_cast<std::size_t>(kBlockSize));
        if (auto r = Block(data.first(len)); !r) return r;
        data = data.subspan(len);
      }
      if (*n < buf.size()) break;  // the end of the file
    }
    if (total != size) {
      return Fail(Errorf("{} changed while its signature was written: {} bytes{}, expected {}",
                         path.string(), total, total > size ? " or more" : "", size));
    }
    if (size == 0) return Block({});
    return {};
  }

 private:
  wire::WriteContext& ctx_;
  HashContext& hasher_;
  BlockHash message_;
};

// Writes to an AtomicFile.
class AtomicFileWriter final : public Writer {
 public:
  explicit AtomicFileWriter(platform::AtomicFile& file) : file_(file) {}
  Result<> Write(std::span<const std::byte> bytes) override {
    return file_.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

 private:
  platform::AtomicFile& file_;
};

}  // namespace

Result<Container> WalkFolder(const fs::path& folder) {
  Walker walker(folder);
  if (auto r = walker.Walk(""); !r) return Fail(r.error());
  Container c = walker.Take();
  // A name that is fine here (a backslash in it, say) may not be elsewhere.
  if (auto r = container::ValidatePaths(c); !r) {
    return Fail(Wrapf(r.error(), "describing {}", folder.string()));
  }
  return c;
}

Result<> WriteSignature(const fs::path& folder, const Container& container, Writer& out,
                        int quality) {
  auto hasher = HashContext::New();
  if (!hasher) return Fail(hasher.error());

  wire::WriteContext outer(out);
  if (auto r = outer.WriteMagic(wire::kSignatureMagic); !r) return r;
  SignatureHeader header;
  header.mutable_compression()->set_algorithm(BROTLI);
  header.mutable_compression()->set_quality(quality);
  if (auto r = outer.WriteMessage(header); !r) return r;

  auto compressed = NewBrotliWriter(out, quality);
  wire::WriteContext inner(*compressed);
  if (auto r = inner.WriteMessage(container); !r) return r;
  SignatureWriter writer(inner, *hasher);
  std::vector<std::byte> buf(kReadSize);
  for (const File& f : container.files()) {
    fs::path path = folder / fs::path(f.path()).make_preferred();
    if (auto r = writer.HashFile(path, f.size(), buf); !r) return r;
  }
  return compressed->Close();
}

Result<Container> WriteSignature(const fs::path& folder, Writer& out, int quality) {
  auto container = WalkFolder(folder);
  if (!container) return Fail(container.error());
  if (auto r = WriteSignature(folder, *container, out, quality); !r) return Fail(r.error());
  return container;
}

Result<Container> WriteSignatureFile(const fs::path& folder, const fs::path& output,
                                     int quality) {
  auto container = WalkFolder(folder);
  if (!container) return Fail(container.error());
  auto file = platform::AtomicFile::Create(output);
  if (!file) return Fail(file.error());
  AtomicFileWriter writer(*file);
  if (auto r = WriteSignature(folder, *container, writer, quality); !r) return Fail(r.error());
  if (auto r = file->Commit(); !r) return Fail(r.error());
  return container;
}

}  // namespace orvane::patchengine::signature
