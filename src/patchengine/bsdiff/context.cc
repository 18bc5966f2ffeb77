/*
 * Turns the encoded controls of one binary difference into writes of the new file. A control
 * becomes a view of its frame, and applying it positions the old-file cache at OldOffset, writes
 * the difference run, then the literal run, and finally moves OldOffset. The cache and copy buffer
 * live in the PatchContext and are shared by its entries, so entries must run one after another:
 * starting one resets the cache under any earlier one.
 */
#include "patchengine/bsdiff/context.h"

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "patchengine/bsdiff/adder.h"

namespace orvane::patchengine::bsdiff {

Result<std::unique_ptr<IndividualPatchContext>> PatchContext::NewIndividualPatchContext(
    ReadSeeker& old, std::int64_t old_offset, Writer& output) {
  if (auto r = cache_.Reset(old); !r) return Fail(r.error());
  return std::make_unique<IndividualPatchContext>(*this, old_offset, output);
}

// Relies on Apply having just put the cache at OldOffset. From there ReadView and OldOffset
// advance by the same amount, so OldOffset is the old-file position of the view's first byte while
// that view is written.
Result<> IndividualPatchContext::AddWithOrigins(std::span<const std::byte> add) {
  const std::size_t total = add.size();
  LruFile& cache = ctx_->cache_;
  std::span<std::byte> buffer(ctx_->buffer_);
  while (!add.empty()) {
    // The old bytes as the cache holds them: stretches that add nothing go to the
    // writer from there, and the others are added into the buffer in one pass.
    auto old = cache.ReadView(add.size());
    if (!old) {
      if (!old.error().Is(ErrorKind::kEndOfStream)) return Fail(old.error());
      return Fail(
          Errorf("bsdiff-add: expected to copy {} bytes but copied {}", total, total - add.size()));
    }
    // A view stops at a chunk boundary, so a long run takes several rounds and the added bytes are
    // cut to match. With added bytes 0 0 5 0 7 0, first is 2 and last is 5: two bytes go out as
    // old file, three are added, one goes out as old file. The zero between 5 and 7 stays in the
    // added stretch. When all are zero, both equal got and only the first write happens.
    const std::size_t got = old->size();
    const std::span<const std::byte> piece = add.first(got);
    auto [first, last] = NonZeroSpan(piece);
    if (first > 0) {
      if (auto r = origins_->WriteFrom(old->first(first), {old_file_, OldOffset}); !r) return r;
    }
    if (last > first) {
      for (std::size_t at = first; at < last;) {
        const std::size_t n = std::min(last - at, buffer.size());
        AddBytes(buffer.data(), old->data() + at, piece.data() + at, n);
        if (auto r = origins_->Write(buffer.first(n)); !r) return r;
        at += n;
      }
    }
    if (got > last) {
      if (auto r = origins_->WriteFrom(old->subspan(last),
                                       {old_file_, OldOffset + static_cast<std::int64_t>(last)});
          !r) {
        return r;
      }
    }
    // Moved only after the whole view is written, because the origins above are computed from its
    // start.
    OldOffset += static_cast<std::int64_t>(got);
    add = add.subspan(got);
  }
  return {};
}

Result<ControlView> DecodeControl(std::span<const std::byte> body, Control& spare) {
  namespace io = google::protobuf::io;
  constexpr std::uint32_t kVarint = 0;
  constexpr std::uint32_t kLengthDelimited = 2;
  // The fields read where they are with protobuf's own stream; anything else is
  // left to the full parser.
  auto fast = [&]() -> std::optional<ControlView> {
    io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(body.data()),
                            static_cast<int>(body.size()));
    ControlView view;
    for (;;) {
      const std::uint32_t tag = in.ReadTag();
      if (tag == 0) {
        // ReadTag gives 0 at the end of the input but also for a tag it cannot accept; only a
        // position at the end of the body means that every field was read.
        if (static_cast<std::size_t>(in.CurrentPosition()) != body.size()) return std::nullopt;
        return view;
      }
      // A tag holds the field number above three bits of wire type: 24 is field 3 as a varint, 10
      // is field 1 with a length.
      const std::uint32_t field = tag >> 3;
      const std::uint32_t type = tag & 7;
      if ((field == 1 || field == 2) && type == kLengthDelimited) {
        std::uint32_t length = 0;
        if (!in.ReadVarint32(&length)) return std::nullopt;
        const auto at = static_cast<std::size_t>(in.CurrentPosition());
        // The length comes from the patch, so it is compared with what remains before the
        // narrowing cast and before the span is cut.
        if (length > body.size() - at || !in.Skip(static_cast<int>(length))) return std::nullopt;
        (field == 1 ? view.Add : view.Copy) = body.subspan(at, length);
      } else if ((field == 3 || field == 4) && type == kVarint) {
        std::uint64_t value = 0;
        if (!in.ReadVarint64(&value)) return std::nullopt;
        if (field == 3) {
          // A negative seek travels as its 64-bit two's complement, so the cast restores the sign:
          // 2^64 - 30 becomes -30.
          view.Seek = static_cast<std::int64_t>(value);
        } else {
          view.Eof = value != 0;
        }
      } else {
        return std::nullopt;
      }
    }
  };
  if (auto view = fast()) return *view;

  spare.Clear();
  if (!spare.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return Fail(Errorf("cannot decode {} ({} bytes)", spare.GetTypeName(), body.size()));
  }
  // These runs point into spare, so the view holds only until spare is changed or parsed into
  // again.
  return ControlView{.Add = AsBytes(spare.add()),
                     .Copy = AsBytes(spare.copy()),
                     .Seek = spare.seek(),
                     .Eof = spare.eof()};
}

Result<> IndividualPatchContext::Apply(const Control& control) {
  return Apply(ControlView{.Add = AsBytes(control.add()),
                           .Copy = AsBytes(control.copy()),
                           .Seek = control.seek(),
                           .Eof = control.eof()});
}

// Eof is not looked at here; the caller ends its loop on that control before applying it. For
// example, from OldOffset 100, a run of 50 bytes and a seek of -30 leave OldOffset at 120; the
// literal run does not move it.
Result<> IndividualPatchContext::Apply(const ControlView& control) {
  LruFile& cache = ctx_->cache_;
  // Every control seeks, even one without a difference run: that is where an
  // out-of-range position left by the previous control is caught.
  if (auto s = cache.Seek(OldOffset, Whence::kStart); !s) return Fail(s.error());

  const std::span<const std::byte> add = control.Add;
  if (!add.empty() && origins_ != nullptr) {
    if (auto r = AddWithOrigins(add); !r) return r;
  } else if (!add.empty()) {
    const auto n = static_cast<std::int64_t>(add.size());
    // The adder reads on from the position just sought and adds in place in the copy buffer.
    // OldOffset moves here only after the full count, whereas AddWithOrigins moves it view by
    // view.
    AdderReader adder(add, cache);
    auto copied = CopyN(*output_, adder, n, ctx_->buffer_);
    if (!copied) return Fail(copied.error());
    if (*copied != n) {
      return Fail(Errorf("bsdiff-add: expected to copy {} bytes but copied {}", n, *copied));
    }
    OldOffset += n;  // within [0, size] after a full run
  }

  if (!control.Copy.empty()) {
    if (auto w = output_->Write(control.Copy); !w) return Fail(w.error());
  }

  // A hostile seek may overflow; the next control's seek then refuses the
  // saturated position with the usual message.
  if (__builtin_add_overflow(OldOffset, control.Seek, &OldOffset)) {
    OldOffset = control.Seek < 0 ? std::numeric_limits<std::int64_t>::min()
                                 : std::numeric_limits<std::int64_t>::max();
  }
  return {};
}

}  // namespace orvane::patchengine::bsdiff
