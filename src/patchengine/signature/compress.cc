/*
 * Feeds bytes through a streaming Brotli encoder and passes the output on to another writer. Write
 * and Close both go through Run, which differs only in the operation: Write lets the encoder hold
 * data back, and Close makes it end the stream. After Close, further writes fail.
 */
#include "patchengine/signature/compress.h"

#include <brotli/encode.h>

#include <algorithm>
#include <vector>

namespace orvane::patchengine::signature {
namespace {

class BrotliWriter final : public WriteCloser {
 public:
  BrotliWriter(Writer& destination, int quality, int window_bits)
      : dest_(destination), state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)),
        out_(64 * 1024) {
    // A constructor cannot return a Result, so a failed creation leaves state_ null and Run
    // reports it. Parameters must be set before the first compression call.
    if (state_ != nullptr) {
      // The clamp comes before the cast, which would turn -1 into a huge unsigned value; -1
      // becomes 0 and 15 becomes 11.
      BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY,
                                static_cast<std::uint32_t>(std::clamp(quality, 0, 11)));
      BrotliEncoderSetParameter(state_, BROTLI_PARAM_LGWIN,
                                static_cast<std::uint32_t>(std::clamp(window_bits, 10, 24)));
    }
  }
  ~BrotliWriter() override {
    if (state_ != nullptr) BrotliEncoderDestroyInstance(state_);
  }
  // A copy would destroy the same encoder state twice.
  BrotliWriter(const BrotliWriter&) = delete;
  BrotliWriter& operator=(const BrotliWriter&) = delete;

  Result<> Write(std::span<const std::byte> bytes) override {
    if (finished_) return Fail(Errorf("brotli writer: write after close"));
    return Run(BROTLI_OPERATION_PROCESS, bytes);
  }

  Result<> Close() override {
    if (finished_) return {};
    auto r = Run(BROTLI_OPERATION_FINISH, {});
    finished_ = true;
    return r;
  }

 private:
  Result<> Run(BrotliEncoderOperation op, std::span<const std::byte> bytes) {
    if (state_ == nullptr) return Fail(Errorf("brotli writer: encoder could not be created"));
    std::size_t avail_in = bytes.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (;;) {
      std::size_t avail_out = out_.size();
      auto* next_out = reinterpret_cast<std::uint8_t*>(out_.data());
      if (!BrotliEncoderCompressStream(state_, op, &avail_in, &next_in, &avail_out, &next_out,
                                       nullptr)) {
        return Fail(Errorf("brotli writer: compression failed"));
      }
      std::size_t produced = out_.size() - avail_out;
      if (produced > 0) {
        if (auto r = dest_.Write(std::span(out_).first(produced)); !r) return r;
      }
      // Taking in all the input is enough for a write, but finishing goes on until the encoder
      // reports the stream complete. Either way, output that did not fit in the 64 KiB buffer is
      // drained first.
      bool done = op == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(state_) != 0
                                                : avail_in == 0;
      if (done && !BrotliEncoderHasMoreOutput(state_)) return {};
    }
  }

  Writer& dest_;
  BrotliEncoderState* state_;
  std::vector<std::byte> out_;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<WriteCloser> NewBrotliWriter(Writer& destination, int quality,
                                             int window_bits) {
  return std::make_unique<BrotliWriter>(destination, quality, window_bits);
}

}  // namespace orvane::patchengine::signature
