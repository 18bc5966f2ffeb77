#include "patchengine/patcher/patcher.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "patchengine/bowl/checked_bowl.h"
#include "patchengine/bowl/fresh_bowl.h"
#include "patchengine/bsdiff/entry.h"
#include "patchengine/container/container.h"
#include "patchengine/container/paths.h"
#include "patchengine/pools/fs_pool.h"
#include "patchengine/pools/null_pool.h"
#include "patchengine/wire/compression.h"
#include "patchengine/wire/wire.h"
#include "text/units.h"

namespace orvane::patchengine::patcher {
namespace {

// A number the enum doesn't know has an empty name, so messages show the number instead.
std::string TypeName(SyncOp::Type type) {
  const std::string& name = SyncOp_Type_Name(type);
  return name.empty() ? std::to_string(static_cast<int>(type)) : name;
}

// ceil(size / block) without overflow; size is not negative.
std::int64_t BlockCount(std::int64_t size) {
  // Adding kBlockSize - 1 before dividing could overflow near the int64 limit. 65536 bytes give 1
  // block, 65537 give 2 and 0 gives 0.
  return size / kBlockSize + (size % kBlockSize != 0 ? 1 : 0);
}

// An unchanged file: the entry's first operation takes every block of an old file
// of the same size.
bool IsWholeFileCopy(const SyncOp& first, const Container& target, const File& file) {
  // The old file's index comes from the patch and is range-checked before it is used. A file of
  // 150000 bytes needs a span of 3; a smaller or larger span sends the entry through the ordinary
  // block path.
  if (first.type() != SyncOp::BLOCK_RANGE || first.block_index() != 0) return false;
  if (first.file_index() < 0 || first.file_index() >= target.files_size()) return false;
  const File& old = target.files(static_cast<int>(first.file_index()));
  return old.size() == file.size() && first.block_span() == BlockCount(file.size());
}

Error SizeMismatch(const File& file, std::int64_t written) {
  return Errorf(
      "corrupted patch: expected '{}' to be {} ({} bytes) after patching, but it's {} ({} bytes)",
      file.path(), text::ByteSize(file.size()), file.size(), text::ByteSize(written), written);
}

// Runs before a patcher exists, because BlockCount and the size comparisons while patching rely on
// sizes that are not negative.
Result<> CheckSizes(const Container& container, std::string_view build) {
  for (int i = 0; i < container.files_size(); ++i) {
    const File& f = container.files(i);
    if (f.size() < 0) {
      return Fail(Errorf("corrupted patch: file {} ({}) of the {} build has a negative size ({})",
                         i, f.path(), build, f.size()));
    }
  }
  return {};
}

// A container read from the patch, or the caller's equal one in its place.
class HeldContainer {
 public:
  explicit HeldContainer(const Container* known) : shared_(known) {}
  explicit HeldContainer(Container&& read) : own_(std::move(read)) {}
  [[nodiscard]] const Container& Get() const { return shared_ != nullptr ? *shared_ : own_; }

 private:
  Container own_;
  const Container* shared_ = nullptr;
};

// Reads the next frame as a container. One that is `known` byte for byte, as it
// serializes, is not parsed at all: a build of many files would leave the copy's
// memory behind, freed but scattered over the heap. (A patch written by another
// encoder may spell an equal container otherwise; it is then held twice.)
Result<HeldContainer> ReadContainer(wire::ReadContext& rctx, const Container* known) {
  auto body = rctx.ReadFrame();
  if (!body) return Fail(body.error());
  if (known != nullptr && known->ByteSizeLong() == body->size()) {
    const std::string bytes = known->SerializeAsString();
    if (bytes.empty() || std::memcmp(bytes.data(), body->data(), bytes.size()) == 0) {
      return HeldContainer(known);
    }
  }
  Container read;
  if (auto r = wire::ParseMessage(*body, read); !r) return Fail(r.error());
  return HeldContainer(std::move(read));
}

class SavingPatcher final : public Patcher {
 public:
  SavingPatcher(std::unique_ptr<wire::ReadContext> rctx, progress::Consumer consumer,
                PatchHeader header, HeldContainer target, HeldContainer source)
      : rctx_(std::move(rctx)),
        consumer_(std::move(consumer)),
        header_(std::move(header)),
        held_target_(std::move(target)),
        held_source_(std::move(source)) {}

  const Container& GetTargetContainer() const override { return target_container_; }
  const Container& GetSourceContainer() const override { return source_container_; }

  Result<> Resume(pools::Pool& target_pool, bowl::Bowl& bowl) override {
    if (resumed_) return Fail(Errorf("patcher: Resume called twice"));
    // Set before the work starts, so a failed run can't be repeated either: the patch stream has
    // already moved past the entries it read.
    resumed_ = true;
    const int count = source_container_.files_size();
    consumer_.Debugf("↺ Resuming from file {} / {}", 0, count);
    for (int i = 0; i < count; ++i) {
      if (auto r = ApplyEntry(i, target_pool, bowl); !r) return r;
    }
    return {};
  }

 private:
  // Reads the next frame of the entry of new file i. A patch that ends here is
  // truncated: the failure keeps its kind and says where.
  Result<> ReadFrame(google::protobuf::MessageLite& message, int i) {
    auto r = rctx_->ReadMessage(message);
    if (!r) return Fail(Wrapf(r.error(), "reading the patch entry of file {}", i));
    return {};
  }

  Result<> ApplyEntry(int i, pools::Pool& target_pool, bowl::Bowl& bowl) {
    SyncHeader header;
    if (auto r = ReadFrame(header, i); !r) return r;
    // The header repeats the file's index, which shows that the stream and the loop over the new
    // build's files are still in step.
    if (header.file_index() != i) {
      return Fail(Errorf("corrupted patch or internal error: expected file {}, got file {}", i,
                         header.file_index()));
    }
    const File& file = source_container_.files(i);
    if (header.type() != SyncHeader::RSYNC && header.type() != SyncHeader::BSDIFF) {
      return Fail(Errorf("unknown patch series kind {} for '{}'", static_cast<int>(header.type()),
                         file.path()));
    }
    consumer_.ProgressLabel(file.path());

    if (header.type() == SyncHeader::BSDIFF) {
      return bsdiff::ApplyEntry(bsdiff_context_, {.Rctx = *rctx_,
                                                  .TargetContainer = target_container_,
                                                  .SourceContainer = source_container_,
                                                  .TargetPool = target_pool,
                                                  .Bowl = bowl,
                                                  .FileIndex = i,
                                                  .Consumer = consumer_});
    }
    return ApplyRsync(i, file, target_pool, bowl);
  }

  Result<> ApplyRsync(int i, const File& file, pools::Pool& target_pool, bowl::Bowl& bowl) {
    SyncOp op;
    if (auto r = ReadFrame(op, i); !r) return r;

    if (IsWholeFileCopy(op, target_container_, file)) {
      // The bowl is told which old file becomes the new one and no writer is opened, so the size
      // checks of WriteRsync don't apply here; IsWholeFileCopy has already compared the sizes.
      if (auto r = bowl.Transpose({.TargetIndex = op.file_index(), .SourceIndex = i}); !r) {
        return r;
      }
      // The rest of the entry is read and ignored up to the end marker, so that the next frame is
      // the next file's header. A stream that ends first fails in ReadFrame.
      for (;;) {
        if (auto r = ReadFrame(op, i); !r) return r;
        if (op.type() == SyncOp::HEY_YOU_DID_IT) return {};
        consumer_.Debugf("{} has trailing {} op after full-file op", file.path(),
                         TypeName(op.type()));
      }
    }

    consumer_.Debugf("→ Patching (RSync) ({})", file.path());
    auto writer = bowl.GetWriter(i);
    if (!writer) return Fail(writer.error());
    auto written = WriteRsync(op, i, file, target_pool, **writer);
    // The writer is closed whether or not writing worked, and a writing error is returned in
    // preference to a closing one.
    auto closed = (*writer)->Close();
    if (!written) return written;
    return closed;
  }

  // Applies `first` and the operations after it up to the end marker.
  Result<> WriteRsync(SyncOp& op, int i, const File& file, pools::Pool& target_pool,
                      bowl::EntryWriter& writer) {
    // A null checkpoint starts the file from its beginning; this comes before the first Write or
    // Tell.
    if (auto r = writer.Resume(nullptr); !r) return Fail(r.error());
    // Allocated for the first entry that needs it, then reused by later ones.
    if (buffer_.empty()) buffer_.resize(kCopyBufferSize);
    for (;;) {
      // `op` may lose its data to the move and is not looked at again until ReadFrame refills it.
      // An end marker as the very first operation fails here as an unknown type, so an empty new
      // file also needs one real operation.
      auto operation = ToOperation(std::move(op));
      if (!operation) return Fail(operation.error());
      if (auto r = ApplyOperation(*operation, file, target_pool, writer); !r) return r;
      // Checked after each operation, so a recipe that writes too much stops early and not at its
      // end marker.
      if (writer.Tell() > file.size()) {
        return Fail(Errorf("corrupted patch: '{}' grows past its expected size of {} ({} bytes)",
                           file.path(), text::ByteSize(file.size()), file.size()));
      }
      if (auto r = ReadFrame(op, i); !r) return r;
      if (op.type() == SyncOp::HEY_YOU_DID_IT) break;
    }
    // The layout gave the file its listed size: a recipe that wrote less would
    // leave zero bytes at the end and pass for a good file.
    if (writer.Tell() != file.size()) return Fail(SizeMismatch(file, writer.Tell()));
    return writer.Finalize();
  }

  Result<> ApplyOperation(const Operation& op, const File& file, pools::Pool& target_pool,
                          bowl::EntryWriter& writer) {
    if (op.Type == Operation::OpType::kData) return writer.Write(AsBytes(op.Data));

    if (op.BlockIndex < 0 || op.BlockSpan < 0 ||
        op.BlockIndex > std::numeric_limits<std::int64_t>::max() / kBlockSize - op.BlockSpan) {
      return Fail(Errorf("corrupted patch: invalid block range (block {}, span {}) of old file {}",
                         op.BlockIndex, op.BlockSpan, op.FileIndex));
    }
    auto old_size = target_pool.GetSize(op.FileIndex);
    if (!old_size) return Fail(old_size.error());
    // An empty file still has its one block of no bytes.
    const std::int64_t blocks =
        std::max<std::int64_t>(1, BlockCount(std::max<std::int64_t>(0, *old_size)));
    if (op.BlockIndex >= blocks) {
      return Fail(Errorf("corrupted patch: block {} is past the end of old file {} ({} blocks)",
                         op.BlockIndex, op.FileIndex, blocks));
    }
    const std::int64_t length = BlockRangeLength(*old_size, op.BlockIndex, op.BlockSpan);

    auto reader = target_pool.GetReadSeeker(op.FileIndex);
    if (!reader) return Fail(reader.error());
    if (auto s = (*reader)->Seek(kBlockSize * op.BlockIndex, Whence::kStart); !s) {
      return Fail(s.error());
    }
    // One byte past the listed size is enough to tell that the recipe is wrong.
    const std::int64_t room = file.size() - writer.Tell() + 1;
    bowl::OriginWriter from_old(writer, op.FileIndex, kBlockSize * op.BlockIndex);
    auto copied = CopyN(from_old, **reader, std::min(length, room), buffer_);
    if (!copied)
      return Fail(Wrapf(copied.error(), "While copying {} bytes", kBlockSize * op.BlockSpan));
    return {};
  }

  std::unique_ptr<wire::ReadContext> rctx_;
  progress::Consumer consumer_;
  PatchHeader header_;
  HeldContainer held_target_;
  HeldContainer held_source_;
  const Container& target_container_ = held_target_.Get();
  const Container& source_container_ = held_source_.Get();
  std::vector<std::byte> buffer_;  // the block-operation context's copy buffer
  std::unique_ptr<bsdiff::PatchContext> bsdiff_context_;
  bool resumed_ = false;
};

}  // namespace

Result<Operation> ToOperation(const SyncOp& op) {
  switch (op.type()) {
    case SyncOp::BLOCK_RANGE:
      return Operation{.Type = Operation::OpType::kBlockRange,
                       .FileIndex = op.file_index(),
                       .BlockIndex = op.block_index(),
                       .BlockSpan = op.block_span()};
    case SyncOp::DATA:
      return Operation{.Type = Operation::OpType::kData, .Data = op.data()};
    // The end marker lands here too, so callers must recognize it before converting.
    default:
      return Fail(Errorf("unknown sync op type: {}", TypeName(op.type())));
  }
}

Result<Operation> ToOperation(SyncOp&& op) {
  // Only DATA owns bytes worth moving; the cast picks the copying overload for the other types.
  if (op.type() != SyncOp::DATA) return ToOperation(static_cast<const SyncOp&>(op));
  return Operation{.Type = Operation::OpType::kData, .Data = std::move(*op.mutable_data())};
}

std::int64_t BlockRangeLength(std::int64_t old_size, std::int64_t block_index,
                              std::int64_t block_span) {
  // For 150000 old bytes, block 1 and span 2, the range would end at 196608, so the last block
  // counts 150000 mod 65536 = 18928 bytes and the result is 18928 + 65536 = 84464. A span of 0
  // takes one block off again and gives 0, with the maximum catching a short last block.
  std::int64_t last = kBlockSize;
  if (old_size < kBlockSize * (block_index + block_span)) last = old_size % kBlockSize;
  return std::max<std::int64_t>(0, last + kBlockSize * (block_span - 1));
}

Result<std::unique_ptr<Patcher>> New(source::SeekSource& patch, const progress::Consumer& consumer,
                                     KnownContainers known) {
  auto at = patch.Resume(nullptr);
  if (!at) return Fail(at.error());
  if (*at != 0) return Fail(Errorf("expected source to resume at 0, got {}", *at));

  std::unique_ptr<wire::ReadContext> rctx;
  PatchHeader header;
  {
    wire::ReadContext outer(patch);
    if (auto r = outer.ExpectMagic(wire::kPatchMagic); !r) return Fail(r.error());
    if (auto r = outer.ReadMessage(header); !r) {
      return Fail(Wrap(r.error(), "reading the patch header"));
    }
    // The section is decoded ahead on a second thread while the entries are
    // applied: decoding is most of an apply's work, and the rest overlaps it.
    auto inner = wire::DecompressWire(
        outer, header.has_compression() ? &header.compression() : nullptr, {.ReadAhead = true});
    if (!inner) return Fail(inner.error());
    rctx = std::move(*inner);
  }

  auto held_target = ReadContainer(*rctx, known.OldBuild);
  if (!held_target) return Fail(Wrap(held_target.error(), "reading the old build's container"));
  auto held_source = ReadContainer(*rctx, known.NewBuild);
  if (!held_source) return Fail(Wrap(held_source.error(), "reading the new build's container"));
  const Container& target = held_target->Get();
  const Container& source = held_source->Get();

  consumer.Debugf("→ Created patcher");
  consumer.Debugf("before: {}", container::Stats(target));
  consumer.Debugf(" after: {}", container::Stats(source));

  if (auto r = container::AssertCaseInsensitiveSafe(target); !r) return Fail(r.error());
  if (auto r = container::AssertCaseInsensitiveSafe(source); !r) return Fail(r.error());
  if (auto r = container::ValidatePaths(target); !r) return Fail(r.error());
  if (auto r = container::ValidatePaths(source); !r) return Fail(r.error());
  if (auto r = CheckSizes(target, "old"); !r) return Fail(r.error());
  if (auto r = CheckSizes(source, "new"); !r) return Fail(r.error());

  return std::make_unique<SavingPatcher>(std::move(rctx), consumer, std::move(header),
                                         std::move(*held_target), std::move(*held_source));
}

namespace {

Result<> Apply(source::SeekSource& patch, const std::filesystem::path& old_folder,
               const std::filesystem::path& out_folder, const progress::Consumer& consumer,
               const CheckOptions* check) {
  KnownContainers known;
  if (check != nullptr && check->Signature != nullptr) {
    known.NewBuild = &check->Signature->Container;
    if (check->Old != nullptr && check->Old->Signature != nullptr) {
      known.OldBuild = &check->Old->Signature->Container;
    }
  }
  auto p = New(patch, consumer, known);
  if (!p) return Fail(p.error());
  const Container& target = (*p)->GetTargetContainer();
  const Container& source = (*p)->GetSourceContainer();

  std::unique_ptr<pools::Pool> pool;
  if (old_folder.empty()) {
    pool = std::make_unique<pools::NullPool>(target);
  } else {
    pool = std::make_unique<pools::FsPool>(target, old_folder);
  }

  auto applied = [&]() -> Result<> {
    auto bowl = bowl::NewFreshBowl({.TargetContainer = &target,
                                    .SourceContainer = &source,
                                    .TargetPool = pool.get(),
                                    .OutputFolder = out_folder});
    if (!bowl) return Fail(bowl.error());
    if (check != nullptr) {
      if (check->Signature == nullptr) return Fail(Errorf("checked apply: no signature"));
      // Only what was verified in the very folder the patch reads is taken.
      const bowl::VerifiedOldBuild* old =
          check->Old != nullptr && !old_folder.empty() && check->Old->Folder == old_folder
              ? check->Old
              : nullptr;
      bowl = bowl::NewCheckedBowl(std::move(*bowl), source, target, *pool, *check->Signature,
                                  check->Context, old, check->Stats);
      if (!bowl) return Fail(bowl.error());
    }
    auto resumed = (*p)->Resume(*pool, **bowl);
    if (!resumed) {
      (void)(*bowl)->Close();
      return resumed;
    }
    auto committed = (*bowl)->Commit();
    auto closed = (*bowl)->Close();
    if (!committed) return committed;
    return closed;
  }();
  auto pool_closed = pool->Close();
  if (!applied) return applied;
  return pool_closed;
}

}  // namespace

Result<> ApplyPatch(source::SeekSource& patch, const std::filesystem::path& old_folder,
                    const std::filesystem::path& out_folder, const progress::Consumer& consumer) {
  return Apply(patch, old_folder, out_folder, consumer, nullptr);
}

Result<> ApplyPatchChecked(source::SeekSource& patch, const std::filesystem::path& old_folder,
                           const std::filesystem::path& out_folder,
                           const progress::Consumer& consumer,
                           const signature::SignatureInfo& signature, std::string context) {
  const CheckOptions check{.Signature = &signature, .Context = std::move(context)};
  return Apply(patch, old_folder, out_folder, consumer, &check);
}

Result<> ApplyPatchChecked(source::SeekSource& patch, const std::filesystem::path& old_folder,
                           const std::filesystem::path& out_folder,
                           const progress::Consumer& consumer, const CheckOptions& check) {
  return Apply(patch, old_folder, out_folder, consumer, &check);
}

}  // namespace orvane::patchengine::patcher
