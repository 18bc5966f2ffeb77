/*
 * Presents a compressed brotli stream as a source of decoded bytes. A read is served from decoded
 * bytes in hand or runs the decoder, which pulls compressed pieces from the wrapped source as it
 * uses them up. The decoder is created on the first decode or by a resume, both through Restart,
 * which also takes the input back to its start. The two buffers, the decoded offset and the
 * remembered failure belong together and are reset together.
 */
#include "patchengine/wire/brotli.h"

#include <brotli/decode.h>

#include <array>
#include <cstring>
#include <optional>

namespace orvane::patchengine::wire {
namespace {

constexpr std::size_t kInputChunk = 16 * 1024;
constexpr std::size_t kOutputChunk = 64 * 1024;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};
using DecoderPtr = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

class BrotliSource final : public source::Source {
 public:
  explicit BrotliSource(std::unique_ptr<source::Source> compressed)
      : input_(std::move(compressed)) {}

  // Small reads (the framing reader takes a frame's length a byte at a time) are
  // served from a buffer of decoded bytes; large ones are decoded in place.
  Result<std::size_t> Read(std::span<std::byte> buf) override {
    // Runs before any byte at this offset is delivered, so a checkpoint always refers to the
    // decoded position the caller has reached.
    if (auto r = checkpoints_.BeforeRead(offset_); !r) return Fail(r.error());
    if (buf.empty()) return 0;
    // New data is decoded only when the buffer is empty, which keeps the bytes in order. A 1-byte
    // read then decodes up to 65536 bytes and delivers one; a read of 65536 or more skips the
    // copy.
    if (out_pos_ == out_len_) {
      if (buf.size() >= kOutputChunk) {
        auto n = Decode(buf);
        if (!n) return Fail(n.error());
        offset_ += static_cast<std::int64_t>(*n);
        return *n;
      }
      auto n = Decode(std::as_writable_bytes(std::span(out_)));
      if (!n) return Fail(n.error());
      out_pos_ = 0;
      out_len_ = *n;
    }
    // A read may return less than was asked: with 4 decoded bytes left, a request for 10 gets 4.
    const std::size_t n = std::min(buf.size(), out_len_ - out_pos_);
    std::memcpy(buf.data(), out_.data() + out_pos_, n);
    out_pos_ += n;
    offset_ += static_cast<std::int64_t>(n);
    return n;
  }

  Result<std::byte> ReadByte() override {
    if (out_pos_ < out_len_) {
      if (auto r = checkpoints_.BeforeRead(offset_); !r) return Fail(r.error());
      ++offset_;
      return static_cast<std::byte>(out_[out_pos_++]);
    }
    // One byte is sure to arrive if Read succeeds, because Decode never reports success with
    // nothing produced.
    std::byte b{};
    auto n = Read(std::span(&b, 1));
    if (!n) return Fail(n.error());
    return b;
  }

  // Every resume starts over; see the header.
  Result<std::int64_t> Resume(const source::SourceCheckpoint* /*checkpoint*/) override {
    checkpoints_.Cancel();
    if (auto r = Restart(); !r) return Fail(r.error());
    return 0;
  }

  void WantSave() override { checkpoints_.Want(); }
  void SetSaveConsumer(source::SaveConsumer consumer) override {
    checkpoints_.SetConsumer(std::move(consumer));
  }

 private:
  Result<> Restart() {
    auto at = input_->Resume(nullptr);
    if (!at) return Fail(at.error());
    // A new decoder has to begin with the first byte of the stream, so an input that resumes
    // anywhere else cannot be used.
    if (*at != 0) {
      return Fail(Errorf("brotli: compressed source resumed at {}, not at its start", *at));
    }
    decoder_.reset(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder_) return Fail(Errorf("brotli: cannot create a decoder"));
    in_pos_ = in_len_ = 0;
    out_pos_ = out_len_ = 0;
    offset_ = 0;
    finished_ = false;
    failed_.reset();
    return {};
  }

  // Decodes into `buf` at least one byte, or fails (the end of the stream as
  // EndOfStream).
  Result<std::size_t> Decode(std::span<std::byte> buf) {
    if (failed_) return Fail(*failed_);
    if (!decoder_) {
      if (auto r = Restart(); !r) return Fail(r.error());
    }
    auto* next_out = reinterpret_cast<std::uint8_t*>(buf.data());
    std::size_t avail_out = buf.size();
    while (true) {
      if (finished_) return Fail(source::EndOfStream());
      const auto* next_in = in_.data() + in_pos_;
      std::size_t avail_in = in_len_ - in_pos_;
      auto result = BrotliDecoderDecompressStream(decoder_.get(), &avail_in, &next_in, &avail_out,
                                                  &next_out, nullptr);
      // The input position is worked out from what the decoder left over: with 16384 bytes loaded
      // and 384 unused, it becomes 16000.
      in_pos_ = in_len_ - avail_in;
      std::size_t produced = buf.size() - avail_out;
      switch (result) {
        // Bytes produced together with the end are returned first; the next call then finds
        // finished_ set and reports the end of the stream.
        case BROTLI_DECODER_RESULT_SUCCESS:
          finished_ = true;
          break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
          if (produced == 0) return Fail(Remember(Errorf("brotli: decoder made no progress")));
          break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          // Output already in hand is returned before more input is fetched, so a failing input
          // cannot cost the caller decoded bytes.
          if (produced > 0) break;
          if (auto r = Pull(); !r) return Fail(Remember(r.error()));
          continue;
        case BROTLI_DECODER_RESULT_ERROR:
        default:
          return Fail(Remember(Errorf(
              "brotli: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder_.get())))));
      }
      if (produced > 0) return produced;
    }
  }

  // Reads the next piece of compressed input; called only when the decoder has
  // used up what it was given.
  Result<> Pull() {
    auto n = input_->Read(std::as_writable_bytes(std::span(in_)));
    if (!n) {
      // The input ended while the decoder still wanted more. Passing on a plain end of stream
      // would make a cut-off file look complete.
      if (n.error().Is(ErrorKind::kEndOfStream)) {
        return Fail(Errorf(ErrorKind::kUnexpectedEnd, "brotli: compressed stream is truncated"));
      }
      return Fail(n.error());
    }
    in_pos_ = 0;
    in_len_ = *n;
    return {};
  }

  // A decoder that failed cannot go on; later reads fail the same way until a resume.
  Error Remember(Error e) {
    failed_ = e;
    return e;
  }

  std::unique_ptr<source::Source> input_;
  DecoderPtr decoder_;
  std::array<std::uint8_t, kInputChunk> in_{};
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
  std::array<std::uint8_t, kOutputChunk> out_{};
  std::size_t out_pos_ = 0;  // decoded bytes not yet delivered: out_[out_pos_, out_len_)
  std::size_t out_len_ = 0;
  std::int64_t offset_ = 0;
  bool finished_ = false;
  std::optional<Error> failed_;
  source::OffsetCheckpoints checkpoints_;
};

}  // namespace

std::unique_ptr<source::Source> NewBrotliSource(std::unique_ptr<source::Source> compressed) {
  return std::make_unique<BrotliSource>(std::move(compressed));
}

}  // namespace orvane::patchengine::wire
