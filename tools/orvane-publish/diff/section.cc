#include "section.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::publish::diff {
namespace {

namespace pe = orvane::patchengine;

constexpr int kSlowQuality = 10;
constexpr int kProbeQuality = 5;
// "Hardly shrinks": to more than 9/10 of the piece.
constexpr std::size_t kHardlyNumerator = 9;
constexpr std::size_t kHardlyDenominator = 10;
// Difference runs: to a fifth of the piece or less.
constexpr std::size_t kRunsDenominator = 5;

// Larger offsets all mean "past the window" to the encoder, which refuses them.
constexpr std::uint64_t kMaxStreamOffset = std::uint64_t{1} << 30;

struct EncoderDeleter {
  void operator()(BrotliEncoderState* s) const { BrotliEncoderDestroyInstance(s); }
};
struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// One piece as Brotli: the stream header when it comes first, and a flushed end
// (or the stream's end when it comes last) so that the next piece starts on a
// byte.
Result<std::string> CompressAt(std::string_view in, std::uint64_t offset, bool last,
                               const SectionOptions& o) {
  std::unique_ptr<BrotliEncoderState, EncoderDeleter> s(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (!s) return Fail(Errorf("brotli: encoder could not be created"));
  const auto param = [&](BrotliEncoderParameter p, std::uint32_t v) {
    return BrotliEncoderSetParameter(s.get(), p, v) != 0;
  };
  if (!param(BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(std::clamp(o.quality, 2, 11))) ||
      !param(BROTLI_PARAM_LGWIN, static_cast<std::uint32_t>(o.window_bits)) ||
      !param(BROTLI_PARAM_STREAM_OFFSET,
             static_cast<std::uint32_t>(std::min(offset, kMaxStreamOffset)))) {
    return Fail(Errorf("brotli: settings refused (quality {}, window {}, offset {})", o.quality,
                       o.window_bits, offset));
  }
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 1024, '\0');
  std::size_t avail_in = in.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::size_t produced = 0;
  for (BrotliEncoderOperation op :
       {BROTLI_OPERATION_PROCESS, last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_FLUSH}) {
    for (;;) {
      if (produced == out.size()) out.resize(out.size() * 2);
      std::size_t avail_out = out.size() - produced;
      auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + produced);
      if (BrotliEncoderCompressStream(s.get(), op, &avail_in, &next_in, &avail_out, &next_out,
                                      nullptr) == 0) {
        return Fail(Errorf("brotli: compression failed at offset {}", offset));
      }
      produced = out.size() - avail_out;
      const bool more = BrotliEncoderHasMoreOutput(s.get()) != 0;
      if (op == BROTLI_OPERATION_PROCESS && avail_in == 0 && !more) break;
      if (op == BROTLI_OPERATION_FLUSH && avail_in == 0 && !more) break;
      if (op == BROTLI_OPERATION_FINISH && BrotliEncoderIsFinished(s.get()) != 0) break;
    }
  }
  out.resize(produced);
  return out;
}

// The slow qualities pay only where bytes compress at all: a piece that the fast
// probe hardly shrinks (compressed media, random data) keeps the probe's output,
// at a fortieth of the slow qualities' time. Measured on rebuilt executables:
// difference runs (mostly zero bytes, a fifth of the piece or less after the
// probe) come out 8.5% smaller at 11 than at 10 for 2.5 times the time, which
// keeps updates within twice the time of zstd --patch-from; literal bytes (new
// code) 5% smaller for 1.5 times the time, which would make a patch from nothing
// take 3.5 times as long as zstd -19 instead of 2.6, so they get 10 (2% below
// zstd -19 already). Either way the smaller output is kept.
Result<std::string> CompressPiece(std::string_view in, std::uint64_t offset, bool last,
                                  const SectionOptions& o) {
  if (o.quality < kSlowQuality) return CompressAt(in, offset, last, o);
  SectionOptions chosen = o;
  chosen.quality = kProbeQuality;
  auto probe = CompressAt(in, offset, last, chosen);
  if (!probe) return probe;
  if (probe->size() * kHardlyDenominator >= in.size() * kHardlyNumerator) return probe;
  chosen.quality = probe->size() * kRunsDenominator <= in.size() ? o.quality : kSlowQuality;
  auto slow = CompressAt(in, offset, last, chosen);
  if (!slow) return slow;
  return slow->size() <= probe->size() ? std::move(slow) : std::move(probe);
}

}  // namespace

std::int64_t SectionMemory(const SectionOptions& o) {
  const std::int64_t window = std::int64_t{1} << std::clamp(o.window_bits, 10, 24);
  const std::int64_t piece =
      std::max<std::int64_t>(static_cast<std::int64_t>(o.piece_size), window);
  const std::int64_t encoder =
      (o.quality >= kSlowQuality ? 6 : 2) * window + (std::int64_t{8} << 20);
  const std::int64_t threads = std::max(1, o.threads);
  // A piece waiting or in progress, its output (at most a little larger), and
  // the decoder that checks outputs.
  return (threads + 1) * 2 * piece + threads * encoder + window;
}

struct SectionWriter::State {
  struct Piece {
    std::string input;
    std::uint64_t offset = 0;
    bool last = false;
    bool done = false;
    std::optional<Result<std::string>> output;
  };

  pe::Writer& dest;
  SectionOptions options;
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> check;
  std::string current;
  std::uint64_t offset = 0;  // of `current` in the stream
  bool closed = false;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Piece> pieces;  // in stream order, from the next one to write
  std::size_t next_job = 0;  // index in `pieces` of the first piece not taken
  bool stop = false;
  std::vector<std::thread> threads;

  State(pe::Writer& d, const SectionOptions& o)
      : dest(d), options(o), check(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {
    options.window_bits = std::clamp(options.window_bits, 10, 24);
    options.piece_size = std::max(options.piece_size, std::size_t{1} << options.window_bits);
    options.threads = std::max(1, options.threads);
  }

  ~State() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
  }

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || next_job < pieces.size(); });
      if (stop) return;
      Piece& piece = pieces[next_job++];
      lock.unlock();
      auto out = CompressPiece(piece.input, piece.offset, piece.last, options);
      lock.lock();
      piece.output = std::move(out);
      piece.done = true;
      cv.notify_all();
    }
  }

  // Hands `current` over as a piece and writes finished pieces while more than
  // the threads can work on are waiting.
  Result<> Submit(bool last) {
    if (threads.empty()) {
      for (int t = 0; t < options.threads; ++t) threads.emplace_back([this] { Run(); });
    }
    {
      std::lock_guard lock(mu);
      pieces.push_back({std::move(current), offset, last, false, std::nullopt});
    }
    cv.notify_all();
    offset += pieces.back().input.size();
    current = {};
    const std::size_t keep = last ? 0 : static_cast<std::size_t>(options.threads);
    for (;;) {
      std::unique_lock lock(mu);
      if (pieces.size() <= keep) return {};
      cv.wait(lock, [&] { return pieces.front().done; });
      Piece piece = std::move(pieces.front());
      pieces.pop_front();
      --next_job;
      lock.unlock();
      if (!*piece.output) return Fail(piece.output->error());
      if (auto r = Check(piece); !r) return r;
      if (auto r = dest.Write(std::as_bytes(std::span(**piece.output))); !r) return r;
    }
  }

  // Decodes a piece's output after those before it and compares it with the piece.
  Result<> Check(const Piece& piece) {
    const std::string_view input = piece.input, output = **piece.output;
    const bool last = piece.last;
    if (!check) return Fail(Errorf("brotli: decoder could not be created"));
    std::size_t avail_in = output.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(output.data());
    std::vector<std::uint8_t> buf(std::size_t{1} << 20);
    std::size_t matched = 0;
    for (;;) {
      std::size_t avail_out = buf.size();
      std::uint8_t* next_out = buf.data();
      BrotliDecoderResult r = BrotliDecoderDecompressStream(check.get(), &avail_in, &next_in,
                                                            &avail_out, &next_out, nullptr);
      std::size_t got = buf.size() - avail_out;
      if (r == BROTLI_DECODER_RESULT_ERROR || matched + got > input.size() ||
          std::memcmp(buf.data(), input.data() + matched, got) != 0) {
        break;
      }
      matched += got;
      if (r == BROTLI_DECODER_RESULT_SUCCESS) {
        if (last && avail_in == 0 && matched == input.size()) return {};
        break;
      }
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
        if (!last && matched == input.size()) return {};
        break;
      }
    }
    return Fail(
        Errorf("brotli: the piece at offset {} does not decode to its input", piece.offset));
  }
};

std::unique_ptr<SectionWriter> SectionWriter::New(pe::Writer& destination,
                                                  const SectionOptions& options) {
  return std::unique_ptr<SectionWriter>(
      new SectionWriter(std::make_unique<State>(destination, options)));
}

SectionWriter::SectionWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
SectionWriter::~SectionWriter() = default;

Result<> SectionWriter::Write(std::span<const std::byte> bytes) {
  State& s = *state_;
  if (s.closed) return Fail(Errorf("section writer: write after close"));
  const std::size_t size = s.options.piece_size;
  while (!bytes.empty()) {
    if (s.current.empty()) s.current.reserve(size);
    std::size_t n = std::min(bytes.size(), size - s.current.size());
    s.current.append(reinterpret_cast<const char*>(bytes.data()), n);
    bytes = bytes.subspan(n);
    if (s.current.size() == size) {
      if (auto r = s.Submit(false); !r) return r;
    }
  }
  return {};
}

Result<> SectionWriter::Close() {
  State& s = *state_;
  if (s.closed) return {};
  s.closed = true;
  return s.Submit(true);
}

std::int64_t SectionWriter::InputBytes() const {
  return static_cast<std::int64_t>(state_->offset + state_->current.size());
}

}  // namespace orvane::publish::diff
