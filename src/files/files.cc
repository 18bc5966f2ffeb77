/*
 * Wraps POSIX file calls so that a failure comes back as an Error naming the operation and the
 * path. An AtomicFile owns a descriptor and a temporary name: Create obtains both, Write fills the
 * file, and Commit flushes, closes and renames, after which the object owns neither. Whatever it
 * still owns when it dies is closed and unlinked, so its error paths can simply return.
 */
#include "files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace orvane::files {
namespace fs = std::filesystem;

Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path.string(), errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the code of the failed read is kept first.
      int e = errno;
      ::close(fd);
      return Fail(SystemError("read", path.string(), e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<> MakeDirs(const fs::path& path, unsigned mode) {
  if (path.empty()) return Fail(SystemError("mkdir", "", ENOENT));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir", path.string(), ENOTDIR));
  }
  fs::path parent = path.parent_path();
  // A root such as "/" is its own parent and a bare name has an empty one; both end the recursion.
  if (!parent.empty() && parent != path) {
    if (auto r = MakeDirs(parent, mode); !r) return r;
  }
  // EEXIST counts as success: another process may create the folder after the stat, and for "a/b/"
  // the recursion on "a/b" has already made it.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(SystemError("mkdir", path.string(), errno));
  }
  return {};
}

Result<> RemoveAll(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Fail(SystemError("remove", path.string(), ec.value()));
  return {};
}

Result<> Rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(SystemError("rename", fmt::format("{} {}", from.string(), to.string()), errno));
  }
  return {};
}

Result<AtomicFile> AtomicFile::Create(const fs::path& target, unsigned mode) {
  // The temporary file lives beside the target so that the final rename stays on
  // one volume and is atomic.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path temp = target;
    temp += fmt::format(".tmp-{:016x}", rng());
    // O_EXCL refuses an existing name, so a clash gives EEXIST and the loop draws another suffix.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      AtomicFile file(target, std::move(temp), fd);
      // open applied the umask: 0644 under 077 gives 0600, and fchmod restores 0644. On failure
      // the destructor of file removes the temporary file.
      if (::fchmod(fd, mode) != 0) return Fail(SystemError("chmod", file.temp_.string(), errno));
      return file;
    }
    if (errno != EEXIST) return Fail(SystemError("open", temp.string(), errno));
  }
  return Fail(Errorf("open {}: no free temporary name", target.string()));
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), fd_(other.fd_) {
  // Without this the moved-from object's destructor would close the descriptor and unlink the file
  // that now belong to the new one.
  other.fd_ = -1;
  other.temp_.clear();
}

AtomicFile::~AtomicFile() { Abandon(); }

void AtomicFile::Abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Result<> AtomicFile::Write(std::string_view bytes) {
  if (fd_ < 0) return Fail(Errorf("write {}: file already closed", target_.string()));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("write", temp_.string(), errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<> AtomicFile::Commit() {
  if (fd_ < 0) return Fail(Errorf("commit {}: file already closed", target_.string()));
  if (::fsync(fd_) != 0) return Fail(SystemError("fsync", temp_.string(), errno));
  int fd = fd_;
  // Given up before close, so that Abandon cannot close the same number again if close fails.
  // temp_ stays set until the rename succeeds, so a failure before that still gets the file
  // removed.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(SystemError("close", temp_.string(), errno));
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    return Fail(SystemError("rename", temp_.string(), errno));
  }
  temp_.clear();
  // Make the rename itself durable.
  fs::path dir = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The target already has its new content here, so a failure to open or flush the folder is not
  // reported.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<> WriteFileAtomic(const fs::path& target, std::string_view bytes, unsigned mode) {
  auto file = AtomicFile::Create(target, mode);
  if (!file) return Fail(file.error());
  if (auto r = file->Write(bytes); !r) return r;
  return file->Commit();
}

}  // namespace orvane::files
