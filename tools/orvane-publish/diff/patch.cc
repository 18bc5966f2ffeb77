#include "patch.h"

#include <brotli/encode.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "block_ops.h"
#include "bsdiff.h"
#include "old_index.h"
#include "patchengine/container/container.h"
#include "patchengine/signature/compress.h"
#include "patchengine/signature/writer.h"
#include "patchengine/wire/atomic_writer.h"
#include "patchengine/wire/wire.h"

namespace orvane::publish::diff {
namespace {

namespace fs = std::filesystem;

// Binary differences give up after this many compared bytes per byte of input.
constexpr std::int64_t kBsdiffWorkPerByte = 128;
// Candidate entries are compared by what they carry: literal bytes, and the
// difference bytes that are not zero. When one carries less than a quarter of
// the other it wins; otherwise both are compressed at this quality, close enough
// to the final compression's ranking and much faster.
constexpr int kClearWin = 4;
constexpr int kEstimateQuality = 5;
constexpr std::size_t kHashBufferSize = std::size_t{1024} * 1024;

class CountingWriter final : public pe::Writer {
 public:
  explicit CountingWriter(pe::Writer& dest) : dest_(dest) {}
  Result<> Write(std::span<const std::byte> bytes) override {
    if (auto r = dest_.Write(bytes); !r) return r;
    count_ += static_cast<std::int64_t>(bytes.size());
    return {};
  }
  [[nodiscard]] std::int64_t Count() const { return count_; }

 private:
  pe::Writer& dest_;
  std::int64_t count_ = 0;
};


Result<std::size_t> CompressedSize(std::string_view bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64);
  std::size_t size = out.size();
  if (BrotliEncoderCompress(kEstimateQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                            bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                            &size, out.data()) == 0) {
    return Fail(Errorf("brotli: cannot compress {} bytes", bytes.size()));
  }
  return size;
}

// Protocol Buffers strings must be UTF-8: a name that is not could be written but
// never read back.
bool IsUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned c = p[i];
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    if (len == 0 || i + len > n) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

Result<> CheckContainer(const pe::Container& c, std::string_view which) {
  auto check = [&](std::string_view what, std::string_view text) -> Result<> {
    if (!IsUtf8(text)) return Fail(Errorf("{} build: {} {:?} is not UTF-8", which, what, text));
    return {};
  };
  for (const auto& d : c.dirs()) {
    if (auto r = check("path", d.path()); !r) return r;
  }
  for (const auto& f : c.files()) {
    if (auto r = check("path", f.path()); !r) return r;
  }
  for (const auto& l : c.symlinks()) {
    if (auto r = check("path", l.path()); !r) return r;
    if (auto r = check("link target", l.dest()); !r) return r;
  }
  if (auto r = pe::container::AssertCaseInsensitiveSafe(c); !r) {
    return Fail(Wrapf(r.error(), "{} build", which));
  }
  return {};
}

std::span<const std::uint8_t> AsU8(const std::vector<std::byte>& v) {
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
}

class PatchMaker {
 public:
  PatchMaker(const fs::path& old_folder, const pe::Container& old_container,
             const fs::path& new_folder, const pe::Container& new_container,
             const DiffOptions& options, OldIndex& index, pe::signature::HashContext& hasher)
      : old_folder_(old_folder),
        old_(old_container),
        new_folder_(new_folder),
        new_(new_container),
        options_(options),
        index_(index),
        matcher_(index, hasher),
        hash_buffer_(kHashBufferSize) {
    for (int i = 0; i < old_.files_size(); ++i) {
      old_by_path_.emplace(old_.files(i).path(), static_cast<std::uint32_t>(i));
    }
  }

  Result<> Entries(pe::wire::WriteContext& out) {
    total_ = std::max<std::int64_t>(1, new_.size());
    for (int i = 0; i < new_.files_size(); ++i) {
      if (auto r = Entry(i, out); !r) return Fail(Wrapf(r.error(), "{}", new_.files(i).path()));
      done_ += new_.files(i).size();
      Progress(0);
      ++stats_.files;
    }
    return {};
  }

  DiffStats& Stats() { return stats_; }

 private:
  void Progress(std::int64_t in_file) {
    if (options_.progress) {
      options_.progress("diffing",
                        static_cast<double>(done_ + in_file) / static_cast<double>(total_));
    }
  }

  Result<> Header(pe::wire::WriteContext& out, pe::SyncHeader::Type type, int i) {
    pe::SyncHeader header;
    header.set_type(type);
    header.set_file_index(i);
    return out.WriteMessage(header);
  }

  Result<> Entry(int i, pe::wire::WriteContext& out) {
    const pe::File& f = new_.files(i);
    std::optional<std::uint32_t> same;
    if (auto it = old_by_path_.find(f.path()); it != old_by_path_.end()) same = it->second;

    if (f.size() == 0) {
      if (auto r = Header(out, pe::SyncHeader::RSYNC, i); !r) return r;
      OpWriter ops(out);
      ++stats_.rsync_entries;
      return ops.End();
    }

    if (index_.HasSize(f.size())) {
      auto digest = HashWholeFile(new_folder_, f.path(), f.size(), hash_buffer_);
      if (!digest) return Fail(digest.error());
      if (auto j = index_.FindIdentical(f.size(), *digest, same)) {
        if (auto r = Header(out, pe::SyncHeader::RSYNC, i); !r) return r;
        pe::SyncOp op;
        op.set_type(pe::SyncOp::BLOCK_RANGE);
        op.set_file_index(*j);
        op.set_block_index(0);
        op.set_block_span((f.size() + kBlockSize - 1) / kBlockSize);
        if (auto r = out.WriteMessage(op); !r) return r;
        op.Clear();
        op.set_type(pe::SyncOp::HEY_YOU_DID_IT);
        ++stats_.whole_copies;
        stats_.reused_bytes += f.size();
        return out.WriteMessage(op);
      }
    }

    auto advanced = [this](std::int64_t n) { Progress(n); };
    std::int64_t limit = options_.bsdiff_limit;
    bool try_bsdiff = limit > 0 && same && f.size() <= limit && index_.File(*same).size > 0 &&
                      index_.File(*same).size <= limit;
    if (!try_bsdiff) {
      auto in = FileReader::Open(new_folder_, f.path());
      if (!in) return Fail(in.error());
      if (auto r = Header(out, pe::SyncHeader::RSYNC, i); !r) return r;
      auto ops = matcher_.WriteOps(*in, f.size(), Shown(f.path()), same, out, advanced);
      if (!ops) return Fail(ops.error());
      Count(*ops);
      return {};
    }

    // Small enough for binary differences: make both entries and keep the one
    // that compresses smaller.
    auto new_data = ReadWholeFile(new_folder_, f.path(), f.size());
    if (!new_data) return Fail(new_data.error());
    pe::StringWriter rsync;
    pe::wire::WriteContext rsync_out(rsync);
    if (auto r = Header(rsync_out, pe::SyncHeader::RSYNC, i); !r) return r;
    SpanReader reader(*new_data);
    auto ops = matcher_.WriteOps(reader, f.size(), Shown(f.path()), same, rsync_out, advanced);
    if (!ops) return Fail(ops.error());
    if (ops->literal > 0) {
      auto chosen = TryBsdiff(i, *same, *new_data, rsync.data, ops->literal);
      if (!chosen) return Fail(chosen.error());
      if (!chosen->empty()) {
        ++stats_.bsdiff_entries;
        stats_.bsdiff_bytes += f.size();
        return out.GetWriter().Write(std::as_bytes(std::span(*chosen)));
      }
    }
    Count(*ops);
    return out.GetWriter().Write(std::as_bytes(std::span(rsync.data)));
  }

  // The BSDIFF entry when it compresses smaller than `rsync`, else nothing.
  Result<std::string> TryBsdiff(int i, std::uint32_t old_index,
                                const std::vector<std::byte>& new_data, std::string_view rsync,
                                std::int64_t rsync_literal) {
    const pe::File& old_file = old_.files(static_cast<int>(old_index));
    auto old_data = ReadWholeFile(old_folder_, old_file.path(), old_file.size());
    if (!old_data) return Fail(old_data.error());
    pe::StringWriter bsdiff;
    pe::wire::WriteContext bsdiff_out(bsdiff);
    if (auto r = Header(bsdiff_out, pe::SyncHeader::BSDIFF, i); !r) return Fail(r.error());
    pe::BsdiffHeader header;
    header.set_target_index(old_index);
    if (auto r = bsdiff_out.WriteMessage(header); !r) return Fail(r.error());
    std::int64_t work =
        kBsdiffWorkPerByte * (old_file.size() + static_cast<std::int64_t>(new_data.size()));
    auto controls = WriteBsdiffControls(AsU8(*old_data), AsU8(new_data), bsdiff_out, work);
    if (!controls) return Fail(controls.error());
    if (!*controls) return std::string();
    pe::SyncOp end;
    end.set_type(pe::SyncOp::HEY_YOU_DID_IT);
    if (auto r = bsdiff_out.WriteMessage(end); !r) return Fail(r.error());

    std::int64_t carried = (*controls)->copy + (*controls)->add_nonzero;
    if (carried * kClearWin < rsync_literal) return std::move(bsdiff.data);
    if (rsync_literal * kClearWin < carried) return std::string();
    auto rsync_size = CompressedSize(rsync);
    if (!rsync_size) return Fail(rsync_size.error());
    auto bsdiff_size = CompressedSize(bsdiff.data);
    if (!bsdiff_size) return Fail(bsdiff_size.error());
    if (*bsdiff_size >= *rsync_size) return std::string();
    return std::move(bsdiff.data);
  }

  void Count(const OpStats& ops) {
    ++stats_.rsync_entries;
    stats_.reused_bytes += ops.reused;
    stats_.literal_bytes += ops.literal;
  }

  std::string Shown(const std::string& rel) const {
    return pe::container::DiskPath(new_folder_, rel).string();
  }

  const fs::path& old_folder_;
  const pe::Container& old_;
  const fs::path& new_folder_;
  const pe::Container& new_;
  const DiffOptions& options_;
  OldIndex& index_;
  BlockMatcher matcher_;
  std::vector<std::byte> hash_buffer_;
  std::unordered_map<std::string, std::uint32_t> old_by_path_;
  DiffStats stats_;
  std::int64_t total_ = 1;
  std::int64_t done_ = 0;
};

}  // namespace

Result<DiffStats> WritePatch(const fs::path& old_folder, const pe::Container& old_container,
                             const fs::path& new_folder, const pe::Container& new_container,
                             pe::Writer& out, const DiffOptions& options) {
  if (auto r = CheckContainer(old_container, "old"); !r) return Fail(r.error());
  if (auto r = CheckContainer(new_container, "new"); !r) return Fail(r.error());

  ProgressFn indexing;
  if (options.progress) indexing = [&](double f) { options.progress("indexing", f); };
  auto index = OldIndex::Build(old_folder, old_container, indexing);
  if (!index) return Fail(index.error());
  auto hasher = pe::signature::HashContext::New();
  if (!hasher) return Fail(hasher.error());

  CountingWriter counted(out);
  pe::wire::WriteContext plain(counted);
  if (auto r = plain.WriteMagic(pe::wire::kPatchMagic); !r) return Fail(r.error());
  pe::PatchHeader header;
  header.mutable_compression()->set_algorithm(pe::BROTLI);
  header.mutable_compression()->set_quality(options.quality);
  if (auto r = plain.WriteMessage(header); !r) return Fail(r.error());

  auto compressed = pe::signature::NewBrotliWriter(counted, options.quality);
  pe::wire::WriteContext body(*compressed);
  if (auto r = body.WriteMessage(old_container); !r) return Fail(r.error());
  if (auto r = body.WriteMessage(new_container); !r) return Fail(r.error());
  PatchMaker maker(old_folder, old_container, new_folder, new_container, options, *index, *hasher);
  if (auto r = maker.Entries(body); !r) return Fail(r.error());
  if (auto r = compressed->Close(); !r) return Fail(r.error());
  DiffStats stats = maker.Stats();
  stats.patch_bytes = counted.Count();
  return stats;
}

Result<DiffStats> WritePatchFile(const fs::path& old_folder, const pe::Container& old_container,
                                 const fs::path& new_folder, const pe::Container& new_container,
                                 const fs::path& out, const DiffOptions& options) {
  auto writer = pe::AtomicFileWriter::Create(out);
  if (!writer) return Fail(writer.error());
  auto stats = WritePatch(old_folder, old_container, new_folder, new_container, *writer, options);
  if (!stats) return Fail(stats.error());
  if (auto r = writer->Commit(); !r) return Fail(r.error());
  return stats;
}

Result<DiffStats> WritePatchFile(const fs::path& old_folder, const fs::path& new_folder,
                                 const fs::path& out, const DiffOptions& options) {
  auto old_container = pe::signature::WalkFolder(old_folder);
  if (!old_container) return Fail(Wrapf(old_container.error(), "old build"));
  auto new_container = pe::signature::WalkFolder(new_folder);
  if (!new_container) return Fail(Wrapf(new_container.error(), "new build"));
  return WritePatchFile(old_folder, *old_container, new_folder, *new_container, out, options);
}

}  // namespace orvane::publish::diff
