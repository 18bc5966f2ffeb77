#include "patchengine/pools/factory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "patchengine/container/paths.h"
#include "patchengine/pools/fs_pool.h"

namespace orvane::patchengine::pools {
namespace {

std::mutex opener_mu;
ZipPoolOpener& Opener() {
  static ZipPoolOpener* opener = new ZipPoolOpener;
  return *opener;
}

}  // namespace

void SetZipPoolOpener(ZipPoolOpener opener) {
  std::lock_guard lock(opener_mu);
  Opener() = std::move(opener);
}

Result<std::unique_ptr<Pool>> NewPool(const Container& container,
                                      const std::filesystem::path& path) {
  if (path == "/dev/null") return std::make_unique<FsPool>(container, path);

  container::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(SystemError("open", path.string(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SystemError("stat", path.string(), errno));

  if (S_ISDIR(st.st_mode)) {
    if (auto r = fd.Close(path.string()); !r) return Fail(r.error());
    return std::make_unique<FsPool>(container, path);
  }

  if (container::LowerCase(path.filename().string()).ends_with(".zip")) {
    ZipPoolOpener opener;
    {
      std::lock_guard lock(opener_mu);
      opener = Opener();
    }
    if (!opener) {
      return Fail(
          Errorf("cannot open ({}) as a zip archive: no zip pool is installed", path.string()));
    }
    if (auto r = fd.Close(path.string()); !r) return Fail(r.error());
    return opener(container, path, static_cast<std::int64_t>(st.st_size));
  }

  auto folder = path.parent_path();
  if (folder.empty()) folder = ".";
  auto pool = std::make_unique<FsPool>(container, folder);
  pool->SetUniqueReader(std::make_unique<OsFile>(std::move(fd), path));
  return pool;
}

}  // namespace orvane::patchengine::pools
