/*
 * Builds wounds and their texts, and holds both ends of the wound stream: an aggregator that feeds
 * the queue in batches and three consumers that drain it. Each consumer pops until the queue gives
 * nothing, skips healthy wounds and counts the others before it acts on them. A wound given to the
 * aggregator can wait in the pending run and then in the batch before it is queued, so a producer
 * has to end with Flush.
 */
#include "patchengine/wounds/wounds.h"

#include <vector>

#include "patchengine/wire/wire.h"
#include "platform/file.h"
#include "text/units.h"

namespace orvane::patchengine::wounds {
namespace {

Wound MakeWound(WoundKind kind, std::int64_t index, std::int64_t start, std::int64_t end) {
  Wound w;
  w.set_kind(kind);
  w.set_index(index);
  w.set_start(start);
  w.set_end(end);
  return w;
}

template <class List>
std::string PathAt(const List& list, std::int64_t index) {
  // An index outside the container still yields a text, such as "#7", so a malformed wound can be
  // reported without reading out of bounds.
  if (index < 0 || index >= list.size()) return fmt::format("#{}", index);
  return list[static_cast<int>(index)].path();
}

// The wounds file, written through a buffer and closed on every path.
class FileWriter final : public Writer {
 public:
  explicit FileWriter(platform::File file) : file_(std::move(file)) { buf_.reserve(kBuffer); }

  Result<> Write(std::span<const std::byte> bytes) override {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    // The check follows the append, so the buffer may exceed kBuffer for a moment and a large
    // write is not split.
    if (buf_.size() >= kBuffer) return Flush();
    return {};
  }

  // The file is closed even when the flush fails, and the flush error is the one returned since it
  // came first.
  Result<> Close() {
    auto flushed = Flush();
    auto closed = file_.Close();
    if (!flushed) return flushed;
    return closed;
  }

 private:
  static constexpr std::size_t kBuffer = 64 * 1024;

  Result<> Flush() {
    if (auto r = file_.Write(buf_); !r) return r;
    buf_.clear();
    return {};
  }

  platform::File file_;
  std::vector<std::byte> buf_;
};

}  // namespace

Wound FileWound(std::int64_t index, std::int64_t start, std::int64_t end) {
  return MakeWound(FILE, index, start, end);
}
Wound ClosedFileWound(std::int64_t index, std::int64_t start, std::int64_t end) {
  return MakeWound(CLOSED_FILE, index, start, end);
}
// The empty range gives size 0: a directory or symlink wound sets HasWounds but adds nothing to
// TotalCorrupted.
Wound DirWound(std::int64_t index) { return MakeWound(DIR, index, 0, 0); }
Wound SymlinkWound(std::int64_t index) { return MakeWound(SYMLINK, index, 0, 0); }

std::string PrettyString(const Wound& w, const Container& c) {
  switch (w.kind()) {
    case FILE:
      return fmt::format("~{} wound {} into {}", text::ByteSize(Size(w)), text::ByteSize(w.start()),
                         PathAt(c.files(), w.index()));
    case SYMLINK: {
      std::string dest;
      if (w.index() >= 0 && w.index() < c.symlinks_size()) {
        dest = c.symlinks(static_cast<int>(w.index())).dest();
      }
      return fmt::format("symlink wound ({} should point to {})", PathAt(c.symlinks(), w.index()),
                         dest);
    }
    case DIR:
      return fmt::format("directory wound ({} should exist)", PathAt(c.dirs(), w.index()));
    default:
      return fmt::format("unknown wound ({})", static_cast<int>(w.kind()));
  }
}

Error NewErrHasWound(const Wound& wound, const Container& container) {
  std::string text = PrettyString(wound, container);
  // The container is copied into the error, which may outlive the caller's reference.
  return Error::WithDetail(
      std::move(text),
      std::make_shared<ErrHasWound>(wound, std::make_shared<const Container>(container)));
}

Result<> WoundsGuardian::Do(std::stop_token stop, const Container& container, WoundQueue& wounds) {
  // Pop also gives nothing when a stop is requested while the queue is empty, so a stopped run
  // ends as a success here.
  while (auto w = wounds.Pop(stop)) {
    if (Healthy(*w)) continue;
    // Counted before failing, so HasWounds and TotalCorrupted hold after the error too.
    Count(*w);
    return Fail(NewErrHasWound(*w, container));
  }
  return {};
}

Result<> WoundsWriter::Do(std::stop_token stop, const Container& container, WoundQueue& wounds) {
  std::unique_ptr<FileWriter> file;
  std::unique_ptr<wire::WriteContext> ctx;
  while (auto w = wounds.Pop(stop)) {
    if (Healthy(*w)) continue;
    Count(*w);
    // The magic, header and container must precede the first Wound frame, so they are written
    // together with the creation of the file.
    if (!file) {
      auto made =
          platform::File::Open(path_, platform::OpenFlags::kRead | platform::kCreateTruncate, 0666);
      if (!made) return Fail(Wrapf(made.error(), "create wounds file"));
      file = std::make_unique<FileWriter>(std::move(*made));
      // The context borrows the writer, which is declared first and so destroyed last. FileWriter
      // is not a Closer, so the context's Close would do nothing; the file is closed directly
      // below.
      ctx = std::make_unique<wire::WriteContext>(*file);
      if (auto r = ctx->WriteMagic(wire::kWoundsMagic); !r) return r;
      if (auto r = ctx->WriteMessage(WoundsHeader()); !r) return r;
      if (auto r = ctx->WriteMessage(container); !r) return r;
    }
    if (auto r = ctx->WriteMessage(*w); !r) return r;
  }
  if (file) return file->Close();
  return {};
}

Result<> WoundsPrinter::Do(std::stop_token stop, const Container& container, WoundQueue& wounds) {
  while (auto w = wounds.Pop(stop)) {
    if (Healthy(*w)) continue;
    Count(*w);
    consumer_.Debug(PrettyString(*w, container));
  }
  return {};
}

void WoundAggregator::Send(const Wound& w) {
  batch_.push_back(w);
  if (batch_.size() >= kBatch) SendBatch();
}

void WoundAggregator::SendBatch() {
  // PutAll moves the wounds out and fails once the queue is closed or a stop is requested. The
  // batch is cleared either way, so wounds that did not get in are dropped and none is sent twice.
  if (batch_.empty()) return;
  (void)out_.PutAll(batch_, stop_);
  batch_.clear();
}

void WoundAggregator::Push(const Wound& w) {
  if (w.kind() != FILE) {
    // The held run was pushed earlier, so it goes out first to keep the order of the wounds.
    if (pending_set_) {
      pending_set_ = false;
      Send(pending_);
    }
    Send(w);
    return;
  }
  if (!pending_set_) {
    pending_ = w;
    pending_set_ = true;
    return;
  }
  if (w.index() == pending_.index() && w.start() >= pending_.end() &&
      w.start() >= pending_.start()) {
    pending_.set_end(w.end());
    // A run is sent as soon as it reaches max_, and the next FILE wound starts a new one. With
    // max_ = 131072, a pending 0 to 65536 extended to 131072 goes out here.
    if (Size(pending_) >= max_) {
      pending_set_ = false;
      Send(pending_);
    }
    return;
  }
  // The new wound takes the place of the run just sent, so pending_set_ stays true.
  Send(pending_);
  pending_ = w;
}

// The run goes into the batch before the batch is sent; in the other order it would stay behind.
// Calling this with nothing held back does nothing.
void WoundAggregator::Flush() {
  if (pending_set_) {
    pending_set_ = false;
    Send(pending_);
  }
  SendBatch();
}

}  // namespace orvane::patchengine::wounds
