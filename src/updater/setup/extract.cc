#include "updater/setup/extract.h"

#include <algorithm>

#include "platform/file.h"
#include "platform/fs.h"
#include "patchengine/container/paths.h"
#include "patchengine/healing/zip_archive.h"
#include "text/quote.h"

namespace orvane::setup {
namespace {

namespace container = patchengine::container;
using patchengine::healing::ZipArchive;
using patchengine::healing::ZipEntry;

// A link's target is a short text; a larger entry is not one.
constexpr std::int64_t kMaxLinkTarget = 4096;
constexpr std::size_t kCopyBuffer = 64 * 1024;

enum class Kind { kFile, kDir, kSymlink };

struct Item {
  std::uint64_t index = 0;
  std::string name;  // as stored
  std::string rel;   // the path below the output folder
  std::int64_t size = 0;
  Kind kind = Kind::kFile;
  unsigned perm = 0644;
};

Item ItemOf(const ZipEntry& e) {
  Item item{.index = e.index, .name = e.name, .size = e.size};
  item.kind = e.symlink ? Kind::kSymlink : e.directory ? Kind::kDir : Kind::kFile;
  // Only permission bits: no set-id or sticky bits from an archive.
  if (e.mode != 0) item.perm = static_cast<unsigned>((e.mode & 0777) | 0644);
  item.rel = item.name;
  // A folder's name ends with one "/"; anything else about the name stays for the
  // path check to judge.
  if (item.kind == Kind::kDir && item.rel.size() > 1 && item.rel.back() == '/') {
    item.rel.pop_back();
  }
  return item;
}

// Reads into `buf`; 0 at the entry's end.
Result<std::size_t> ReadSome(patchengine::Reader& in, std::span<std::byte> buf) {
  auto n = in.Read(buf);
  if (!n && n.error().Is(ErrorKind::kEndOfStream) && !n.error().Is(ErrorKind::kUnexpectedEnd)) {
    return 0;
  }
  return n;
}

class LibzipReader final : public ZipReader {
 public:
  LibzipReader(std::unique_ptr<ZipArchive> archive, std::vector<Item> items)
      : archive_(std::move(archive)), items_(std::move(items)) {}

  Result<ExtractResult> ExtractAll(const std::filesystem::path& dir,
                                   const progress::Consumer& consumer) override {
    if (auto r = platform::MakeDirs(dir); !r) return Fail(r.error());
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
    // Entry names never choose where to write: the name is checked, and every
    // folder on the way is opened beneath the output without following links.
    if (auto r = container::ValidatePath(item.rel); !r) return r;
    if (item.kind == Kind::kDir) {
      auto made = platform::Dir::OpenBeneath(dir, item.rel, /*create=*/true);
      if (!made) return Fail(made.error());
      return {};
    }
    if (item.kind == Kind::kSymlink && item.size > kMaxLinkTarget) {
      return Fail(Errorf("symbolic link target of {} bytes is too long", item.size));
    }
    auto in = archive_->OpenEntry(item.index);
    if (!in) return Fail(in.error());

    if (item.kind == Kind::kSymlink) {
      std::string target;
      for (;;) {
        auto n = ReadSome(**in, buf);
        if (!n) return Fail(n.error());
        if (*n == 0) break;
        target.append(reinterpret_cast<const char*>(buf.data()), *n);
        if (std::ssize(target) > kMaxLinkTarget) {
          return Fail(Errorf("symbolic link target is too long"));
        }
      }
      if (target.empty() || target.find('\0') != std::string::npos) {
        return Fail(Errorf("invalid symbolic link target {}", text::Quote(target)));
      }
      auto parent = platform::Dir::OpenBeneath(dir, container::ParentOf(item.rel), /*create=*/true);
      if (!parent) return Fail(parent.error());
      if (auto r = parent->Symlink(container::LeafOf(item.rel), target); !r) return r;
      on_bytes(static_cast<std::int64_t>(target.size()));
      return {};
    }

    auto parent = platform::Dir::OpenBeneath(dir, container::ParentOf(item.rel), /*create=*/true);
    if (!parent) return Fail(parent.error());
    auto out = parent->OpenFile(container::LeafOf(item.rel), platform::kCreateTruncate, item.perm);
    if (!out) return Fail(out.error());
    // The umask must not take bits that the build needs (an executable stays one).
    if (auto r = out->SetMode(item.perm); !r) return r;
    for (;;) {
      auto n = ReadSome(**in, buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      if (auto r = out->Write(std::span<const std::byte>(buf).first(*n)); !r) return r;
      on_bytes(static_cast<std::int64_t>(*n));
    }
    return out->Close();
  }

  std::unique_ptr<ZipArchive> archive_;
  std::vector<Item> items_;
};

}  // namespace

std::int64_t ExtractResult::TotalSize() const {
  std::int64_t sum = 0;
  for (const auto& e : Entries) sum += e.UncompressedSize;
  return sum;
}

Result<std::unique_ptr<ZipReader>> ZipReader::Open(std::shared_ptr<source::ReaderAt> file,
                                                   std::string label) {
  auto archive = ZipArchive::Open(std::move(file), std::move(label));
  if (!archive) return Fail(archive.error());
  std::vector<Item> items;
  items.reserve((*archive)->Entries().size());
  for (const auto& e : (*archive)->Entries()) items.push_back(ItemOf(e));
  return std::unique_ptr<ZipReader>(new LibzipReader(std::move(*archive), std::move(items)));
}

}  // namespace orvane::setup
