#include "patchengine/bsdiff/context.h"

#include <limits>

#include "patchengine/bsdiff/adder.h"

namespace orvane::patchengine::bsdiff {

Result<std::unique_ptr<IndividualPatchContext>> PatchContext::NewIndividualPatchContext(
    ReadSeeker& old, std::int64_t old_offset, Writer& output) {
  if (auto r = cache_.Reset(old); !r) return Fail(r.error());
  return std::make_unique<IndividualPatchContext>(*this, old_offset, output);
}

Result<> IndividualPatchContext::Apply(const Control& control) {
  LruFile& cache = ctx_->cache_;
  // Every control seeks, even one without a difference run: that is where an
  // out-of-range position left by the previous control is caught.
  if (auto s = cache.Seek(OldOffset, Whence::kStart); !s) return Fail(s.error());

  const std::string& add = control.add();
  if (!add.empty()) {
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
