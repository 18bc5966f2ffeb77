#include "patchengine/wire/wire.h"

#include <algorithm>
#include <array>
#include <bit>

#include "patchengine/wire/read_ahead.h"

namespace orvane::patchengine::wire {

ReadContext::ReadContext(source::Source& source) : source_(&source) { Register(); }

// source_ is taken from owned_ after the move, which relies on owned_ being declared first in the
// class.
ReadContext::ReadContext(std::unique_ptr<source::Source> source)
    : owned_(std::move(source)), source_(owned_.get()) {
  Register();
}

ReadContext::~ReadContext() {
  // A source that outlives us must not call back into a dead context.
  source_->SetSaveConsumer(nullptr);
}

void ReadContext::Register() {
  lender_ = dynamic_cast<LendingSource*>(source_);
  buffer_.resize(kInitialBufferSize);
  source_->SetSaveConsumer([this](const source::SourceCheckpoint& checkpoint) -> Result<> {
    source_checkpoint_ = checkpoint;
    save_state_ = SaveState::kDelivered;
    return {};
  });
}

Result<> ReadContext::ExpectMagic(std::int32_t magic) {
  std::array<std::byte, 4> raw{};
  for (auto& b : raw) {
    auto got = source_->ReadByte();
    if (!got) return Fail(got.error());
    ++offset_;
    b = *got;
  }
  // The lowest byte comes first: kSignatureMagic, 0x0FEF5F01, arrives as 01 5F EF 0F.
  auto value = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(raw[0]) | static_cast<std::uint32_t>(raw[1]) << 8 |
      static_cast<std::uint32_t>(raw[2]) << 16 | static_cast<std::uint32_t>(raw[3]) << 24);
  if (value != magic) return Fail(Errorf("wrong magic (invalid input file)"));
  return {};
}

Result<std::span<const std::byte>> ReadContext::ReadFrame() {
  // The length, one byte at a time: reading ahead would take bytes that belong to
  // the next frame (or to a compressed section that follows).
  std::uint64_t length = 0;
  for (int i = 0;; ++i) {
    auto got = source_->ReadByte();
    if (!got) return Fail(got.error());
    ++offset_;
    auto b = static_cast<std::uint8_t>(*got);
    if (i == 9 && b > 1) return Fail(Errorf("varint overflows a 64-bit integer"));
    length |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  if (length > kMaxMessageSize) {
    return Fail(Errorf("message of {} bytes is longer than the limit of {} bytes", length,
                       kMaxMessageSize));
  }
  const auto size = static_cast<std::size_t>(length);
  // A body that the source holds whole is used where it is, without a copy.
  if (lender_ != nullptr && size > 0) {
    const auto held = lender_->Held();
    if (held.size() >= size) {
      if (auto r = lender_->Skip(size); !r) return Fail(r.error());
      offset_ += static_cast<std::int64_t>(size);
      return held.first(size);
    }
  }
  // The buffer grows to the smallest power of two that holds the body, but only by
  // doubling as bytes arrive: a short file claiming a huge message costs no more
  // memory than it holds.
  const std::size_t capacity = std::max(buffer_.size(), std::bit_ceil(size));
  std::size_t done = 0;
  while (done < size) {
    if (done == buffer_.size()) buffer_.resize(std::min(capacity, buffer_.size() * 2));
    auto room = std::min(size, buffer_.size()) - done;
    auto got = source_->Read(std::as_writable_bytes(std::span(buffer_.data() + done, room)));
    if (!got) {
      if (done > 0 && got.error().Is(ErrorKind::kEndOfStream)) {
        return Fail(Errorf(ErrorKind::kUnexpectedEnd, "unexpected EOF ({} of {} message bytes)",
                           done, size));
      }
      return Fail(got.error());
    }
    done += *got;
    offset_ += static_cast<std::int64_t>(*got);
  }
  return std::as_bytes(std::span(buffer_.data(), size));
}

Result<> ReadContext::ReadMessage(google::protobuf::MessageLite& message) {
  auto body = ReadFrame();
  if (!body) return Fail(body.error());
  return ParseMessage(*body, message);
}

// Requests made while one is outstanding, or while a delivered checkpoint waits to be popped, are
// ignored, so a waiting checkpoint is not replaced through a second request.
void ReadContext::WantSave() {
  if (save_state_ != SaveState::kNone) return;
  source_->WantSave();
  save_state_ = SaveState::kAsked;
}

// The offset is that of this call, while the source took its checkpoint earlier, so the two may
// differ; Resume makes up the distance.
std::optional<MessageReaderCheckpoint> ReadContext::PopCheckpoint() {
  if (save_state_ != SaveState::kDelivered) return std::nullopt;
  MessageReaderCheckpoint checkpoint{.Offset = offset_,
                                     .SourceCheckpoint = std::move(source_checkpoint_)};
  // A moved-from optional still holds a value, so it has to be emptied explicitly.
  source_checkpoint_.reset();
  save_state_ = SaveState::kNone;
  return checkpoint;
}

Result<> ReadContext::Resume(const MessageReaderCheckpoint* checkpoint) {
  // A checkpoint asked for or delivered before the jump belongs to the old position and must not
  // be popped with the new offset.
  save_state_ = SaveState::kNone;
  source_checkpoint_.reset();

  if (checkpoint == nullptr) {
    auto n = source_->Resume(nullptr);
    if (!n) return Fail(n.error());
    if (*n != 0) {
      return Fail(Errorf("ReadContext: expected source to resume at 0 but got {}", *n));
    }
    offset_ = 0;
    return {};
  }

  if (!checkpoint->SourceCheckpoint) {
    return Fail(Errorf("wire.ReadContext: missing sourceCheckpoint"));
  }
  auto n = source_->Resume(&*checkpoint->SourceCheckpoint);
  if (!n) return Fail(n.error());
  // A gap can be closed by skipping forward but not by going back. A source that resumes at 4096
  // for an offset of 4100 has 4 bytes discarded; one that resumes at 4104 fails.
  if (*n > checkpoint->Offset) {
    return Fail(Errorf(
        "wire.ReadContext: source ({}) resumed after our offset ({}), can't recover from that", *n,
        checkpoint->Offset));
  }
  if (*n < checkpoint->Offset) {
    if (auto r = source::Discard(*source_, checkpoint->Offset - *n); !r) return Fail(r.error());
  }
  offset_ = checkpoint->Offset;
  return {};
}

Result<> WriteContext::WriteMagic(std::int32_t magic) {
  auto v = static_cast<std::uint32_t>(magic);
  std::array<std::byte, 4> raw{std::byte(v & 0xFF), std::byte(v >> 8 & 0xFF),
                               std::byte(v >> 16 & 0xFF), std::byte(v >> 24 & 0xFF)};
  return dest_->Write(raw);
}

Result<> WriteContext::WriteMessage(const google::protobuf::MessageLite& message) {
  // body_ is a member so that its memory is reused from one message to the next.
  body_.clear();
  if (!message.SerializeToString(&body_)) {
    return Fail(Errorf("cannot encode {}", message.GetTypeName()));
  }
  std::uint64_t length = body_.size();
  // The prefix has room for 8 varint bytes.
  if (length >= (std::uint64_t{1} << 56)) {
    return Fail(Errorf("message of {} bytes is too long to frame", length));
  }
  std::array<std::byte, 8> prefix{};
  std::size_t n = 0;
  // Seven bits go out per byte, with the high bit set on all but the last: 300 becomes AC 02. The
  // 56-bit limit above keeps n within the 8 bytes of prefix.
  while (length >= 0x80) {
    prefix[n++] = std::byte(static_cast<std::uint8_t>(length | 0x80));
    length >>= 7;
  }
  prefix[n++] = std::byte(static_cast<std::uint8_t>(length));
  if (auto r = dest_->Write(std::span(prefix).first(n)); !r) return Fail(r.error());
  // An empty message is complete as the single length byte 0.
  if (body_.empty()) return {};
  return dest_->Write(AsBytes(body_));
}

Result<> WriteContext::Close() {
  if (auto* closer = dynamic_cast<Closer*>(dest_)) return closer->Close();
  return {};
}

Result<> ParseMessage(std::span<const std::byte> body, google::protobuf::MessageLite& message) {
  message.Clear();
  if (!message.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return Fail(Errorf("cannot decode {} ({} bytes)", message.GetTypeName(), body.size()));
  }
  return {};
}

}  // namespace orvane::patchengine::wire
