// Framed files: a 4-byte magic number, then Protocol Buffers messages, each
// preceded by its length as an unsigned varint. Signature, patch and wounds files
// are framed files; the first two carry their bulk in a compressed section opened
// with DecompressWire (compression.h).
//
// A ReadContext or WriteContext is used by one thread at a time.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "errors/error.h"
#include "patchengine/wire/io.h"
#include "source/source.h"

namespace orvane::patchengine::wire {

// Magic numbers, written as little-endian signed 32-bit integers.
inline constexpr std::int32_t kMagicBase = 0x0FEF5F00;
inline constexpr std::int32_t kPatchMagic = kMagicBase + 0;
inline constexpr std::int32_t kSignatureMagic = kMagicBase + 1;
inline constexpr std::int32_t kWoundsMagic = kMagicBase + 3;

// Size of a fresh context's message buffer.
inline constexpr std::size_t kInitialBufferSize = 32 * 1024;
// The longest message body a reader accepts. The format sets no bound; a length
// above this is refused before anything is allocated for it, and below it the
// buffer grows only as body bytes arrive. The largest real messages (containers
// of big builds, bsdiff controls) stay far below it.
inline constexpr std::uint64_t kMaxMessageSize = 256ULL * 1024 * 1024;

class LendingSource;

// Where a read can continue: the context's offset and the source's own checkpoint.
struct MessageReaderCheckpoint {
  std::int64_t Offset = 0;
  std::optional<source::SourceCheckpoint> SourceCheckpoint;
};

// Reads frames from a source. It never reads ahead: after a frame the source
// stands on the first byte of the next one. The context registers itself as the
// source's save consumer for its lifetime.
class ReadContext {
 public:
  // Reads `source`, which must outlive the context.
  explicit ReadContext(source::Source& source);
  // Reads and owns `source`.
  explicit ReadContext(std::unique_ptr<source::Source> source);
  ~ReadContext();
  ReadContext(const ReadContext&) = delete;
  ReadContext& operator=(const ReadContext&) = delete;

  // Reads 4 bytes and compares them with `magic`: "wrong magic (invalid input
  // file)" when they differ; read failures as they are.
  [[nodiscard]] Result<> ExpectMagic(std::int32_t magic);

  // Reads one frame into `message` (reset first). A stream that ends before the
  // frame or inside or right after its length prefix fails with kEndOfStream; one
  // that ends inside the body with kUnexpectedEnd.
  [[nodiscard]] Result<> ReadMessage(google::protobuf::MessageLite& message);
  // Reads one frame and returns its body unparsed, failing as ReadMessage does;
  // the bytes are valid until the next call on the context.
  [[nodiscard]] Result<std::span<const std::byte>> ReadFrame();

  // Asks the source for a checkpoint, once until it is delivered and popped.
  void WantSave();
  // The checkpoint delivered since WantSave, with the current offset; nothing if
  // none was delivered yet.
  [[nodiscard]] std::optional<MessageReaderCheckpoint> PopCheckpoint();
  // Continues from `checkpoint` (nullptr: the start of the source).
  [[nodiscard]] Result<> Resume(const MessageReaderCheckpoint* checkpoint);

  [[nodiscard]] source::Source& GetSource() { return *source_; }
  // Bytes consumed through this context since it was made or resumed.
  [[nodiscard]] std::int64_t Offset() const { return offset_; }
  // Capacity of the message buffer: it grows to a power of two and stays.
  [[nodiscard]] std::size_t BufferCapacity() const { return buffer_.size(); }

 private:
  void Register();

  std::unique_ptr<source::Source> owned_;
  source::Source* source_;
  LendingSource* lender_ = nullptr;  // source_, when it lends what it holds
  std::int64_t offset_ = 0;
  std::string buffer_;
  enum class SaveState { kNone, kAsked, kDelivered };
  SaveState save_state_ = SaveState::kNone;
  std::optional<source::SourceCheckpoint> source_checkpoint_;
};

// Parses a frame's body into `message` (reset first), as ReadMessage does: a body
// that does not decode fails with "cannot decode %s (%d bytes)".
[[nodiscard]] Result<> ParseMessage(std::span<const std::byte> body,
                                    google::protobuf::MessageLite& message);

// Writes a framed file to a destination.
class WriteContext {
 public:
  // Writes to `destination`, which must outlive the context.
  explicit WriteContext(Writer& destination) : dest_(&destination) {}
  // Writes to and owns `destination`.
  explicit WriteContext(std::unique_ptr<Writer> destination)
      : owned_(std::move(destination)), dest_(owned_.get()) {}

  [[nodiscard]] Result<> WriteMagic(std::int32_t magic);
  // Writes the message's length as a varint, then its encoding.
  [[nodiscard]] Result<> WriteMessage(const google::protobuf::MessageLite& message);
  // Closes the destination if it is a Closer; otherwise does nothing.
  [[nodiscard]] Result<> Close();
  [[nodiscard]] Writer& GetWriter() { return *dest_; }

 private:
  std::unique_ptr<Writer> owned_;
  Writer* dest_;
  std::string body_;
};

}  // namespace orvane::patchengine::wire
