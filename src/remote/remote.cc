/*
 * Opens a file by its location and serves it as random reads or as seekable sources, through one
 * backend interface with an HTTP side and a local side. The opening functions choose the backend
 * from the location, then either wrap it in a File, which forwards to it and closes it on
 * destruction, or ask it for one source and let go of their own pointer. A local file and the
 * sources it makes share one atomic closed flag, so closing the file makes their later reads fail
 * although each source has opened the path for itself.
 */
#include "remote/remote.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "net/http_client.h"
#include "remote/backend.h"
#include "source/file.h"

namespace orvane::remote {
namespace {

// Forwards to a local source until the file is closed.
class GuardedSource final : public source::SeekSource {
 public:
  GuardedSource(std::unique_ptr<source::SeekSource> inner,
                std::shared_ptr<const std::atomic<bool>> closed, std::string location)
      : inner_(std::move(inner)), closed_(std::move(closed)), location_(std::move(location)) {}

  Result<std::size_t> Read(std::span<std::byte> buf) override {
    if (auto r = Check(); !r) return Fail(r.error());
    return inner_->Read(buf);
  }
  Result<std::byte> ReadByte() override {
    if (auto r = Check(); !r) return Fail(r.error());
    return inner_->ReadByte();
  }
  Result<std::int64_t> Resume(const source::SourceCheckpoint* checkpoint) override {
    if (auto r = Check(); !r) return Fail(r.error());
    return inner_->Resume(checkpoint);
  }
  // This call and the plain getters and setter below skip the closed check: they return no Result,
  // so they have no way to report it.
  void WantSave() override { inner_->WantSave(); }
  void SetSaveConsumer(source::SaveConsumer consumer) override {
    inner_->SetSaveConsumer(std::move(consumer));
  }
  std::int64_t Tell() const override { return inner_->Tell(); }
  std::int64_t Size() const override { return inner_->Size(); }
  Result<std::unique_ptr<source::SeekSource>> Section(std::int64_t start,
                                                      std::int64_t length) override {
    // The section is wrapped with the same flag, so closing the file also ends reads through
    // sections, and through sections of sections. Making one after the close is not refused here;
    // its first read is.
    auto section = inner_->Section(start, length);
    if (!section) return Fail(section.error());
    return std::make_unique<GuardedSource>(std::move(*section), closed_, location_);
  }

 private:
  // The flag is tested once, before the inner call. A read that has passed the test runs to its
  // end even if the file is closed meanwhile; the next one fails.
  Result<> Check() const {
    if (closed_->load()) return Fail(Errorf("{}: remote file is closed", location_));
    return {};
  }

  std::unique_ptr<source::SeekSource> inner_;
  // Shared ownership, because a source may outlive the LocalFile that made it and still has to
  // test the flag.
  std::shared_ptr<const std::atomic<bool>> closed_;
  std::string location_;
};

// Random reads share reader_ under mu_, while each source opens path_ again and depends only on
// the closed flag. Destroying this object does not set the flag; only Close does.
class LocalFile final : public File::Backend {
 public:
  // The initialisers depend on the order in which the members are declared: location_ is built
  // from path_, and size_ is asked of reader_ after the reader has been moved in. Moving size_
  // above reader_ would read a member not yet constructed.
  LocalFile(std::filesystem::path path, std::unique_ptr<source::ReaderAt> reader)
      : path_(std::move(path)),
        location_(path_.string()),
        reader_(std::move(reader)),
        size_(reader_->Size()) {}

  std::int64_t Size() const override { return size_; }
  const std::string& Location() const override { return location_; }

  Result<std::size_t> ReadAt(std::span<std::byte> buf, std::int64_t offset) override {
    // Readers hold the lock shared, so they run side by side, and Close cannot destroy the reader
    // under one of them.
    std::shared_lock lock(mu_);
    if (!reader_) return Fail(Errorf("{}: remote file is closed", location_));
    return reader_->ReadAt(buf, offset);
  }

  Result<std::unique_ptr<source::SeekSource>> NewSource() override {
    // No lock is needed: path_, location_ and size_ stay fixed after construction, and the flag is
    // atomic.
    if (closed_->load()) return Fail(Errorf("{}: remote file is closed", location_));
    auto src = source::OpenFile(path_);
    if (!src) return Fail(src.error());
    // The path is opened anew and may by now lead to different content. If the file had 100 bytes
    // at first and has 120 now, the source is refused, since its offsets would not agree with Size
    // and ReadAt.
    if ((*src)->Size() != size_) {
      return Fail(Errorf("{}: file changed while being read (size {} before, {} now)", location_,
                         size_, (*src)->Size()));
    }
    return std::make_unique<GuardedSource>(std::move(*src), closed_, location_);
  }

  // Nothing is kept: every read asks the file again.
  void DropCache() override {}

  void Close() override {
    // The flag goes first, so sources stop and new ones are refused while the exclusive lock still
    // waits for running ReadAt calls. A second Close changes nothing.
    closed_->store(true);
    std::unique_lock lock(mu_);
    reader_.reset();
  }

 private:
  std::filesystem::path path_;
  std::string location_;
  std::shared_mutex mu_;
  std::unique_ptr<source::ReaderAt> reader_;
  std::int64_t size_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// Only s is lowered, so prefix must be given in lower case. The cast matters because std::tolower
// is undefined for negative char values.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a file:// URL: an empty host or "localhost", then percent-decoded.
Result<std::filesystem::path> FileUrlPath(std::string_view url) {
  std::string_view rest = url.substr(std::string_view("file://").size());
  std::size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  if (slash == std::string_view::npos || !(host.empty() || host == "localhost")) {
    return Fail(Errorf("{}: only local file URLs can be opened", url));
  }
  std::string path;
  std::string_view encoded = rest.substr(slash);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // "%20" gives 2 * 16 + 0 = 32, a space. A percent sign without two hex digits after it is kept
    // as it stands. Decoded characters are not looked at again, so "%3F" puts a question mark into
    // the path, while a bare one ends it.
    if (encoded[i] == '%' && i + 2 < encoded.size() && HexValue(encoded[i + 1]) >= 0 &&
        HexValue(encoded[i + 2]) >= 0) {
      path.push_back(static_cast<char>(HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2])));
      i += 2;
    } else if (encoded[i] == '?' || encoded[i] == '#') {
      break;
    } else {
      path.push_back(encoded[i]);
    }
  }
  // "%00" decodes to a NUL, at which system calls taking C strings would end the path and so open
  // another file.
  if (path.find('\0') != std::string::npos) {
    return Fail(Errorf("{}: file URL holds a NUL byte", url));
  }
  return std::filesystem::path(path);
}

bool IsHttp(std::string_view location) {
  return StartsWithNoCase(location, "http://") || StartsWithNoCase(location, "https://");
}

Result<std::shared_ptr<File::Backend>> OpenHttpBackend(std::string_view url,
                                                       progress::Consumer consumer,
                                                       const Settings& settings) {
  // Before anything is opened: a server's "file:///etc/passwd" or bare path is
  // never read from the local disk.
  if (auto r = net::CheckHttpUrl(url); !r) return Fail(r.error());
  return internal::OpenHttp(std::string(url), std::move(consumer), settings);
}

Result<std::shared_ptr<File::Backend>> OpenLocalOrRemoteBackend(std::string_view location,
                                                                progress::Consumer consumer,
                                                                const Settings& settings) {
  if (IsHttp(location)) return OpenHttpBackend(location, std::move(consumer), settings);
  std::filesystem::path path;
  if (StartsWithNoCase(location, "file://")) {
    auto p = FileUrlPath(location);
    if (!p) return Fail(p.error());
    path = std::move(*p);
  } else if (auto colon = location.find("://");
             colon != std::string_view::npos && location.find('/') > colon) {
    return Fail(Errorf("{}: unsupported URL scheme", net::RedactUrl(location)));
  } else {
    path = std::filesystem::path(location);
  }
  auto reader = source::OpenFileReaderAt(path);
  if (!reader) return Fail(reader.error());
  return std::make_shared<LocalFile>(std::move(path), std::move(*reader));
}

}  // namespace

File::File(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
File::~File() { Close(); }

std::int64_t File::Size() const { return backend_->Size(); }

Result<std::size_t> File::ReadAt(std::span<std::byte> buf, std::int64_t offset) {
  return backend_->ReadAt(buf, offset);
}

Result<std::unique_ptr<source::SeekSource>> File::NewSource() { return backend_->NewSource(); }

void File::DropCache() { backend_->DropCache(); }

void File::Close() { backend_->Close(); }

const std::string& File::Location() const { return backend_->Location(); }

Result<std::unique_ptr<File>> Open(std::string_view url, progress::Consumer consumer,
                                   const Settings& settings) {
  auto backend = OpenHttpBackend(url, std::move(consumer), settings);
  if (!backend) return Fail(backend.error());
  return std::make_unique<File>(std::move(*backend));
}

Result<std::unique_ptr<source::SeekSource>> OpenSource(std::string_view url,
                                                       progress::Consumer consumer,
                                                       const Settings& settings) {
  auto backend = OpenHttpBackend(url, std::move(consumer), settings);
  if (!backend) return Fail(backend.error());
  // The source holds the backend; the backend closes when the last holder goes.
  return (*backend)->NewSource();
}

Result<std::unique_ptr<File>> OpenLocalOrRemote(std::string_view location,
                                                progress::Consumer consumer,
                                                const Settings& settings) {
  auto backend = OpenLocalOrRemoteBackend(location, std::move(consumer), settings);
  if (!backend) return Fail(backend.error());
  return std::make_unique<File>(std::move(*backend));
}

Result<std::unique_ptr<source::SeekSource>> OpenLocalOrRemoteSource(std::string_view location,
                                                                    progress::Consumer consumer,
                                                                    const Settings& settings) {
  auto backend = OpenLocalOrRemoteBackend(location, std::move(consumer), settings);
  if (!backend) return Fail(backend.error());
  // The local backend is destroyed on return without Close, so its flag stays false and the source
  // remains readable through its own share of it.
  return (*backend)->NewSource();
}

}  // namespace orvane::remote
