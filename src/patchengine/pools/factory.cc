#include "patchengine/pools/factory.h"

#include <mutex>

#include "patchengine/container/paths.h"
#include "patchengine/pools/fs_pool.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace orvane::patchengine::pools {
namespace {

std::mutex opener_mu;
ZipPoolOpener& Opener() {
  // Allocated and never freed, so it stays usable while other static objects are destroyed at
  // exit.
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
  // Windows opens no folder as a file: ask first.
  if (auto facts = platform::Stat(path); facts && facts->IsDirectory()) {
    return std::make_unique<FsPool>(container, path);
  }

  auto file = platform::File::Open(path, platform::kReadOnly);
  if (!file) return Fail(file.error());
  auto info = file->Info();
  if (!info) return Fail(info.error());

  if (info->IsDirectory()) {
    if (auto r = file->Close(); !r) return Fail(r.error());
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
    if (auto r = file->Close(); !r) return Fail(r.error());
    return opener(container, path, info->size);
  }

  auto folder = path.parent_path();
  if (folder.empty()) folder = ".";
  auto pool = std::make_unique<FsPool>(container, folder);
  pool->SetUniqueReader(std::make_unique<OsFile>(std::move(*file)));
  return pool;
}

}  // namespace orvane::patchengine::pools
