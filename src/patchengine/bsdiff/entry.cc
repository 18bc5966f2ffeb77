#include "patchengine/bsdiff/entry.h"

#include <string>

#include "text/units.h"

namespace orvane::patchengine::bsdiff {
namespace {

// A type without a name in the generated code is given as its number, so the error still tells
// what arrived.
std::string TypeName(SyncOp::Type type) {
  const std::string& name = SyncOp_Type_Name(type);
  return name.empty() ? std::to_string(static_cast<int>(type)) : name;
}

// Reads the next frame of the entry; the failure of a truncated patch says where.
Result<> ReadFrame(const EntryParams& p, google::protobuf::MessageLite& message) {
  auto r = p.Rctx.ReadMessage(message);
  if (!r) return Fail(Wrapf(r.error(), "reading the patch entry of file {}", p.FileIndex));
  return {};
}

Result<> WriteEntry(std::unique_ptr<PatchContext>& context, const EntryParams& p, ReadSeeker& old,
                    std::int64_t old_index, bowl::EntryWriter& writer) {
  const File& file = p.SourceContainer.files(static_cast<int>(p.FileIndex));

  if (auto r = writer.Resume(nullptr); !r) return Fail(r.error());
  if (!context) context = std::make_unique<PatchContext>();
  auto ipc = context->NewIndividualPatchContext(old, 0, writer);
  if (!ipc) return Fail(ipc.error());
  (*ipc)->SayOrigins(writer, old_index);

  // Controls are decoded where the reader holds them: their runs are most of
  // the patch's bytes.
  Control spare;
  for (;;) {
    auto body = p.Rctx.ReadFrame();
    if (!body) return Fail(Wrapf(body.error(), "reading the patch entry of file {}", p.FileIndex));
    auto control = DecodeControl(*body, spare);
    if (!control) {
      return Fail(Wrapf(control.error(), "reading the patch entry of file {}", p.FileIndex));
    }
    if (control->Eof) break;
    if (auto r = (*ipc)->Apply(*control); !r) return Fail(r.error());
    // Each control can write at most what the patch carries plus what the old
    // file holds; stopping at the listed size keeps a hostile stream from filling
    // the disk.
    if (writer.Tell() > file.size()) {
      return Fail(Errorf("corrupted patch: '{}' grows past its expected size of {} ({} bytes)",
                         file.path(), text::ByteSize(file.size()), file.size()));
    }
  }

  SyncOp sentinel;
  if (auto r = ReadFrame(p, sentinel); !r) return r;
  if (sentinel.type() != SyncOp::HEY_YOU_DID_IT) {
    return Fail(Errorf("corrupt patch: expected sentinel SyncOp after bsdiff series, got {}",
                       TypeName(sentinel.type())));
  }

  if (const std::int64_t written = writer.Tell(); written != file.size()) {
    return Fail(Errorf(
        "corrupted patch: expected '{}' to be {} ({} bytes) after patching, but it's {} ({} bytes)",
        file.path(), text::ByteSize(file.size()), file.size(), text::ByteSize(written), written));
  }
  return writer.Finalize();
}

}  // namespace

Result<> ApplyEntry(std::unique_ptr<PatchContext>& context, const EntryParams& p) {
  BsdiffHeader header;
  if (auto r = ReadFrame(p, header); !r) return r;

  auto old = p.TargetPool.GetReadSeeker(header.target_index());
  if (!old) return Fail(old.error());

  const File& file = p.SourceContainer.files(static_cast<int>(p.FileIndex));
  p.Consumer.Debugf("→ Patching (BSDiff) ({})", file.path());

  auto writer = p.Bowl.GetWriter(p.FileIndex);
  if (!writer) return Fail(writer.error());
  auto written = WriteEntry(context, p, **old, header.target_index(), **writer);
  auto closed = (*writer)->Close();
  if (!written) return written;
  return closed;
}

}  // namespace orvane::patchengine::bsdiff
