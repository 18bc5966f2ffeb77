#include "patchengine/bsdiff/context.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "patchengine/bsdiff/adder.h"

namespace orvane::patchengine::bsdiff {

Result<std::unique_ptr<IndividualPatchContext>> PatchContext::NewIndividualPatchContext(
    ReadSeeker& old, std::int64_t old_offset, Writer& output) {
  if (auto r = cache_.Reset(old); !r) return Fail(r.error());
  return std::make_unique<IndividualPatchContext>(*this, old_offset, output);
}

namespace {

// Where the first and one past the last non-zero byte of `bytes` are; {n, n} when
// all are zero.
std::pair<std::size_t, std::size_t> NonZeroSpan(std::span<const std::byte> bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::uint8_t any = 0;
  // A plain reduction first, which the compiler vectorizes: runs that add nothing
  // are the common case.
  for (std::size_t k = 0; k < n; ++k) any |= p[k];
  if (any == 0) return {n, n};
  std::size_t first = 0;
  while (p[first] == 0) ++first;
  std::size_t last = n;
  while (p[last - 1] == 0) --last;
  return {first, last};
}

}  // namespace

Result<> IndividualPatchContext::AddWithOrigins(std::span<const std::byte> add) {
  const std::size_t total = add.size();
  LruFile& cache = ctx_->cache_;
  std::span<std::byte> buffer(ctx_->buffer_);
  while (!add.empty()) {
    const std::size_t want = std::min(add.size(), buffer.size());
    std::size_t got = 0;
    while (got < want) {
      auto n = cache.Read(buffer.subspan(got, want - got));
      if (!n) {
        if (n.error().Is(ErrorKind::kEndOfStream)) break;
        return Fail(n.error());
      }
      got += *n;
    }
    if (got == 0) {
      return Fail(
          Errorf("bsdiff-add: expected to copy {} bytes but copied {}", total, total - add.size()));
    }
    const std::span<const std::byte> piece = add.first(got);
    auto [first, last] = NonZeroSpan(piece);
    auto* out = reinterpret_cast<std::uint8_t*>(buffer.data());
    const auto* plus = reinterpret_cast<const std::uint8_t*>(piece.data());
    for (std::size_t k = first; k < last; ++k) out[k] = static_cast<std::uint8_t>(out[k] + plus[k]);
    if (first > 0) {
      if (auto r = origins_->WriteFrom(buffer.first(first), {old_file_, OldOffset}); !r) return r;
    }
    if (last > first) {
      if (auto r = origins_->Write(buffer.subspan(first, last - first)); !r) return r;
    }
    if (got > last) {
      if (auto r = origins_->WriteFrom(buffer.subspan(last, got - last),
                                       {old_file_, OldOffset + static_cast<std::int64_t>(last)});
          !r) {
        return r;
      }
    }
    OldOffset += static_cast<std::int64_t>(got);
    add = add.subspan(got);
  }
  return {};
}

Result<> IndividualPatchContext::Apply(const Control& control) {
  LruFile& cache = ctx_->cache_;
  // Every control seeks, even one without a difference run: that is where an
  // out-of-range position left by the previous control is caught.
  if (auto s = cache.Seek(OldOffset, Whence::kStart); !s) return Fail(s.error());

  const std::string& add = control.add();
  if (!add.empty() && origins_ != nullptr) {
    if (auto r = AddWithOrigins(AsBytes(add)); !r) return r;
  } else if (!add.empty()) {
    const auto n = static_cast<std::int64_t>(add.size());
    AdderReader adder(AsBytes(add), cache);
    auto copied = CopyN(*output_, adder, n, ctx_->buffer_);
    if (!copied) return Fail(copied.error());
    if (*copied != n) {
      return Fail(Errorf("bsdiff-add: expected to copy {} bytes but copied {}", n, *copied));
    }
    OldOffset += n;  // within [0, size] after a full run
  }

  if (!control.copy().empty()) {
    if (auto w = output_->Write(AsBytes(control.copy())); !w) return Fail(w.error());
  }

  // A hostile seek may overflow; the next control's seek then refuses the
  // saturated position with the usual message.
  if (__builtin_add_overflow(OldOffset, control.seek(), &OldOffset)) {
    OldOffset = control.seek() < 0 ? std::numeric_limits<std::int64_t>::min()
                                   : std::numeric_limits<std::int64_t>::max();
  }
  return {};
}

}  // namespace orvane::patchengine::bsdiff
