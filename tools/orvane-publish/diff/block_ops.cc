#include "block_ops.h"

#include <algorithm>
#include <cstring>

namespace orvane::publish::diff {
namespace {

constexpr std::size_t kWindow = static_cast<std::size_t>(kBlockSize);
// Holds the window, the literal bytes not yet written (less than kMaxDataSize) and
// room to read ahead in large pieces.
// Each thread holds one, so it stays small: 2 MiB, still large reads.
constexpr std::size_t kBufferSize = std::size_t{2} * 1024 * 1024;
// How often the matcher reports progress, in bytes of the new file.
constexpr std::int64_t kReportEvery = std::int64_t{4} * 1024 * 1024;

std::uint32_t Weak(std::uint32_t a, std::uint32_t b) { return (b & 0xffff) << 16 | (a & 0xffff); }

// Among the blocks with the window's hashes: the one that extends the current
// range (so that runs stay one operation), else one of the file at the same path,
// else the first. Candidates are sorted by file and block, and common blocks (all
// zeros) can have thousands, hence the searches.
const OldIndex::Block* Choose(std::span<const OldIndex::Block> candidates, const StrongHash& strong,
                              std::optional<std::pair<std::uint32_t, std::uint32_t>> next,
                              std::optional<std::uint32_t> same_path) {
  auto key = [](const OldIndex::Block& c) { return std::pair(c.file, c.block); };
  if (next) {
    auto it = std::ranges::lower_bound(candidates, *next, {}, key);
    if (it != candidates.end() && key(*it) == *next && it->strong == strong) return &*it;
  }
  if (same_path) {
    for (auto it = std::ranges::lower_bound(candidates, std::pair(*same_path, 0u), {}, key);
         it != candidates.end() && it->file == *same_path; ++it) {
      if (it->strong == strong) return &*it;
    }
  }
  for (const OldIndex::Block& c : candidates) {
    if (c.strong == strong) return &c;
  }
  return nullptr;
}

}  // namespace

Result<> OpWriter::Write() {
  if (auto r = out_.WriteMessage(op_); !r) return r;
  ++stats_.ops;
  return {};
}

Result<> OpWriter::Flush() {
  if (!pending_) return {};
  op_.Clear();
  op_.set_type(pe::SyncOp::BLOCK_RANGE);
  op_.set_file_index(pending_->file);
  op_.set_block_index(pending_->block);
  op_.set_block_span(pending_->span);
  pending_.reset();
  return Write();
}

Result<> OpWriter::Data(std::span<const std::byte> bytes) {
  if (bytes.empty()) return {};
  if (auto r = Flush(); !r) return r;
  stats_.literal += static_cast<std::int64_t>(bytes.size());
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), kMaxDataSize);
    op_.Clear();
    op_.set_type(pe::SyncOp::DATA);
    op_.set_data(reinterpret_cast<const char*>(bytes.data()), n);
    if (auto r = Write(); !r) return r;
    bytes = bytes.subspan(n);
  }
  return {};
}

Result<> OpWriter::Block(std::uint32_t file, std::uint32_t block, std::uint32_t length) {
  stats_.reused += length;
  if (pending_ && pending_->file == file && pending_->block + pending_->span == block) {
    ++pending_->span;
    return {};
  }
  if (auto r = Flush(); !r) return r;
  pending_ = Range{file, block, 1};
  return {};
}

Result<> OpWriter::End() {
  if (auto r = Flush(); !r) return r;
  if (stats_.ops == 0) {
    op_.Clear();
    op_.set_type(pe::SyncOp::DATA);
    if (auto r = Write(); !r) return r;
  }
  op_.Clear();
  op_.set_type(pe::SyncOp::HEY_YOU_DID_IT);
  return out_.WriteMessage(op_);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> OpWriter::NextBlock() const {
  if (!pending_) return std::nullopt;
  return std::pair(pending_->file, pending_->block + pending_->span);
}

BlockMatcher::BlockMatcher(const OldIndex& index, pe::signature::HashContext& hasher)
    : index_(index), hasher_(hasher), buf_(kBufferSize), suffix_weak_(kWindow) {}

std::int64_t BlockMatcher::Memory() {
  return static_cast<std::int64_t>(kBufferSize + kWindow * sizeof(std::uint32_t));
}

Result<OpStats> BlockMatcher::WriteOps(pe::Reader& in, std::int64_t size, std::string_view shown,
                                       std::optional<std::uint32_t> same_path,
                                       pe::wire::WriteContext& out,
                                       const std::function<void(std::int64_t)>& advanced) {
  OpWriter ops(out);
  const auto W = static_cast<std::int64_t>(kWindow);

  // buf_ holds the new file's bytes [buf_off, buf_off + buf_len).
  std::int64_t buf_off = 0;
  std::size_t buf_len = 0;
  std::int64_t pos = 0;  // start of the window
  std::int64_t lit = 0;  // start of the literal bytes not yet written

  auto changed = [&](std::int64_t got) {
    return Errorf("{} changed while it was read: {} bytes{}, expected {}", shown, got,
                  got > size ? " or more" : "", size);
  };
  // Makes the bytes up to `upto` (at most the file's end) present in the buffer,
  // dropping what lies before `lit`.
  auto ensure = [&](std::int64_t upto) -> Result<> {
    upto = std::min(upto, size);
    if (buf_off + static_cast<std::int64_t>(buf_len) >= upto) return {};
    auto drop = static_cast<std::size_t>(lit - buf_off);
    if (drop > 0) {
      std::memmove(buf_.data(), buf_.data() + drop, buf_len - drop);
      buf_off = lit;
      buf_len -= drop;
    }
    std::int64_t end = buf_off + static_cast<std::int64_t>(buf_len);
    auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf_.size() - buf_len), size - end));
    std::size_t got = 0;
    while (got < want) {
      auto n = in.Read(std::span(buf_).subspan(buf_len + got, want - got));
      if (!n) {
        if (n.error().Is(ErrorKind::kEndOfStream)) break;
        return Fail(n.error());
      }
      got += *n;
    }
    buf_len += got;
    if (buf_off + static_cast<std::int64_t>(buf_len) < upto) {
      return Fail(changed(buf_off + static_cast<std::int64_t>(buf_len)));
    }
    return {};
  };
  auto at = [&](std::int64_t offset) {
    return reinterpret_cast<const std::uint8_t*>(buf_.data()) + (offset - buf_off);
  };
  auto bytes = [&](std::int64_t from, std::int64_t to) {
    return std::span<const std::byte>(buf_.data() + (from - buf_off),
                                      static_cast<std::size_t>(to - from));
  };
  auto flush_literal = [&](std::int64_t to) -> Result<> {
    auto r = ops.Data(bytes(lit, to));
    lit = to;
    return r;
  };
  std::int64_t next_report = kReportEvery;
  auto report = [&] {
    if (advanced && pos >= next_report) {
      advanced(pos);
      next_report = pos + kReportEvery;
    }
  };

  bool have_sums = false;
  std::uint32_t a = 0, b = 0;
  while (pos + W <= size) {
    if (auto r = ensure(pos + W + 1); !r) return Fail(r.error());
    const std::uint8_t* p = at(pos);
    if (!have_sums) {
      a = b = 0;
      for (std::int64_t i = 0; i < W; ++i) {
        a += p[i];
        b += a;
      }
      have_sums = true;
    }
    std::uint32_t weak = Weak(a, b);
    if (index_.MayHold(weak)) {
      auto candidates = index_.Blocks(weak);
      const OldIndex::Block* best = nullptr;
      if (!candidates.empty()) {
        auto h = hasher_.HashBlock(bytes(pos, pos + W));
        if (!h) return Fail(h.error());
        best = Choose(candidates, h->strong, ops.NextBlock(), same_path);
      }
      if (best != nullptr) {
        if (auto r = flush_literal(pos); !r) return Fail(r.error());
        if (auto r = ops.Block(best->file, best->block, best->length); !r) return Fail(r.error());
        pos += W;
        lit = pos;
        have_sums = false;
        // A run that reaches the old file's last full block may go on with its
        // short last block (appended data follows it in the new file).
        const auto& tail = index_.File(best->file).tail;
        if (tail && tail->block == best->block + 1 && pos + tail->length <= size) {
          if (auto r = ensure(pos + tail->length); !r) return Fail(r.error());
          auto h = hasher_.HashBlock(bytes(pos, pos + tail->length));
          if (!h) return Fail(h.error());
          if (h->weak == tail->weak && h->strong == tail->strong) {
            if (auto r = ops.Block(tail->file, tail->block, tail->length); !r)
              return Fail(r.error());
            pos += tail->length;
            lit = pos;
          }
        }
        report();
        continue;
      }
    }
    if (pos + W == size) break;
    std::uint32_t gone = p[0], come = p[W];
    a += come - gone;
    b += a - static_cast<std::uint32_t>(W) * gone;
    ++pos;
    if (pos - lit >= static_cast<std::int64_t>(kMaxDataSize)) {
      if (auto r = flush_literal(lit + static_cast<std::int64_t>(kMaxDataSize)); !r) {
        return Fail(r.error());
      }
    }
    report();
  }

  // The end of the file may be some old file's short last block.
  if (auto r = ensure(size); !r) return Fail(r.error());
  std::int64_t max_len = std::min(W - 1, size - lit);
  std::int64_t matched = 0;
  if (max_len > 0) {
    // Weak hashes of every suffix shorter than a block, growing to the left:
    // prepending byte x to a suffix of length L adds x to a and (L + 1)·x to b.
    a = b = 0;
    const std::uint8_t* end = at(size);
    for (std::int64_t len = 1; len <= max_len; ++len) {
      std::uint32_t x = end[-len];
      a += x;
      b += static_cast<std::uint32_t>(len) * x;
      suffix_weak_[static_cast<std::size_t>(len)] = Weak(a, b);
    }
    for (std::int64_t len = max_len; len > 0 && matched == 0; --len) {
      auto ulen = static_cast<std::size_t>(len);
      if (!index_.HasTailLength(ulen)) continue;
      auto candidates = index_.Tails(ulen, suffix_weak_[ulen]);
      if (candidates.empty()) continue;
      auto h = hasher_.HashBlock(bytes(size - len, size));
      if (!h) return Fail(h.error());
      const OldIndex::Block* best = nullptr;
      for (const OldIndex::Block& c : candidates) {
        if (c.strong != h->strong) continue;
        if (best == nullptr || (c.file == same_path && best->file != same_path)) best = &c;
      }
      if (best == nullptr) continue;
      if (auto r = flush_literal(size - len); !r) return Fail(r.error());
      if (auto r = ops.Block(best->file, best->block, best->length); !r) return Fail(r.error());
      lit = size;
      matched = len;
    }
  }
  if (auto r = flush_literal(size); !r) return Fail(r.error());

  // The file must end where the container says.
  std::byte extra{};
  if (auto n = in.Read(std::span(&extra, 1)); n) {
    return Fail(changed(size + 1));
  } else if (!n.error().Is(ErrorKind::kEndOfStream)) {
    return Fail(n.error());
  }
  if (auto r = ops.End(); !r) return Fail(r.error());
  if (advanced) advanced(size);
  return ops.Stats();
}

}  // namespace orvane::publish::diff
