#include "section.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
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

// Counts the memory a writer holds: its strings by capacity, the encoders and
// the decoder through their allocators.
class Tally {
 public:
  void Add(std::int64_t n) {
    const std::int64_t now = held_.fetch_add(n) + n;
    std::int64_t peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
  }
  void Sub(std::int64_t n) { held_.fetch_sub(n); }
  [[nodiscard]] std::int64_t Peak() const { return peak_.load(); }

  // Brotli's allocator interface: each block carries its size in front.
  static void* Alloc(void* opaque, std::size_t size) {
    constexpr std::size_t kFront = alignof(std::max_align_t);
    auto* p = static_cast<char*>(std::malloc(size + kFront));
    if (p == nullptr) return nullptr;
    std::memcpy(p, &size, sizeof size);
    static_cast<Tally*>(opaque)->Add(static_cast<std::int64_t>(size));
    return p + kFront;
  }
  static void Free(void* opaque, void* block) {
    constexpr std::size_t kFront = alignof(std::max_align_t);
    if (block == nullptr) return;
    char* p = static_cast<char*>(block) - kFront;
    std::size_t size;
    std::memcpy(&size, p, sizeof size);
    static_cast<Tally*>(opaque)->Sub(static_cast<std::int64_t>(size));
    std::free(p);
  }

 private:
  std::atomic<std::int64_t> held_{0};
  std::atomic<std::int64_t> peak_{0};
};

std::int64_t Capacity(const std::string& s) { return static_cast<std::int64_t>(s.capacity()); }

// Grows `s` to `size` bytes without writing them: pages never written are never
// resident, and an output rarely comes near Brotli's bound.
void GrowUninitialized(std::string& s, std::size_t size) {
  s.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
}

struct EncoderDeleter {
  void operator()(BrotliEncoderState* s) const { BrotliEncoderDestroyInstance(s); }
};
struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// One piece as Brotli: the stream header when it comes first, and a flushed end
// (or the stream's end when it comes last) so that the next piece starts on a
// byte. The output's capacity stays counted in `tally` until its owner gives it
// back.
Result<std::string> CompressAt(std::string_view in, std::uint64_t offset, bool last,
                               const SectionOptions& o, Tally& tally) {
  std::unique_ptr<BrotliEncoderState, EncoderDeleter> s(
      BrotliEncoderCreateInstance(&Tally::Alloc, &Tally::Free, &tally));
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
  std::string out;
  GrowUninitialized(out, BrotliEncoderMaxCompressedSize(in.size()) + 1024);
  std::int64_t counted = Capacity(out);
  tally.Add(counted);
  std::size_t avail_in = in.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::size_t produced = 0;
  for (BrotliEncoderOperation op :
       {BROTLI_OPERATION_PROCESS, last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_FLUSH}) {
    for (;;) {
      if (produced == out.size()) {
        GrowUninitialized(out, out.size() * 2);
        tally.Add(Capacity(out) - counted);
        counted = Capacity(out);
      }
      std::size_t avail_out = out.size() - produced;
      auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + produced);
      if (BrotliEncoderCompressStream(s.get(), op, &avail_in, &next_in, &avail_out, &next_out,
                                      nullptr) == 0) {
        tally.Sub(counted);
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
                                  const SectionOptions& o, Tally& tally) {
  if (o.quality < kSlowQuality) return CompressAt(in, offset, last, o, tally);
  SectionOptions chosen = o;
  chosen.quality = kProbeQuality;
  auto probe = CompressAt(in, offset, last, chosen, tally);
  if (!probe) return probe;
  if (probe->size() * kHardlyDenominator >= in.size() * kHardlyNumerator) return probe;
  chosen.quality = probe->size() * kRunsDenominator <= in.size() ? o.quality : kSlowQuality;
  auto slow = CompressAt(in, offset, last, chosen, tally);
  if (!slow) {
    tally.Sub(Capacity(*probe));
    return slow;
  }
  if (slow->size() <= probe->size()) {
    tally.Sub(Capacity(*probe));
    return slow;
  }
  tally.Sub(Capacity(*slow));
  return probe;
}

// Measured peaks of the encoder's allocations on executables, pieces of 4 to 16
// MiB: quality 11 97 MiB at a window of 22 bits, 33 MiB at 20, 21 MiB at 18 (10
// a little less); qualities 5 to 9 between 34 and 70 MiB at 22 bits, 84 MiB at 24.
std::int64_t EncoderMemory(int quality, std::int64_t window) {
  if (quality >= kSlowQuality) return 24 * window + (std::int64_t{16} << 20);
  return 8 * window + (std::int64_t{40} << 20);
}

std::int64_t DecoderMemory(std::int64_t window) {
  // Its ring buffer, its tables and the buffer it decodes into.
  return window + (std::int64_t{3} << 20);
}

std::int64_t PieceBytes(const SectionOptions& o) {
  const std::int64_t window = std::int64_t{1} << std::clamp(o.window_bits, 10, 24);
  return std::max<std::int64_t>(static_cast<std::int64_t>(o.piece_size), window);
}

}  // namespace

std::int64_t PieceMemory(const SectionOptions& o) {
  const std::int64_t window = std::int64_t{1} << std::clamp(o.window_bits, 10, 24);
  const std::int64_t piece = PieceBytes(o);
  const int outputs = o.quality >= kSlowQuality ? 2 : 1;
  // An output is at most Brotli's bound on the piece, which is a little more than
  // the piece.
  const std::int64_t output =
      static_cast<std::int64_t>(BrotliEncoderMaxCompressedSize(static_cast<std::size_t>(piece))) +
      1024;
  return EncoderMemory(o.quality, window) + piece + outputs * output;
}

std::int64_t SectionMemory(const SectionOptions& o) {
  const std::int64_t window = std::int64_t{1} << std::clamp(o.window_bits, 10, 24);
  return std::max(1, o.threads) * PieceMemory(o) + 2 * PieceBytes(o) + DecoderMemory(window);
}

struct SectionWriter::State {
  struct Piece {
    std::string input;
    std::uint64_t offset = 0;
    bool last = false;
    bool done = false;
    // The memory taken from options.budget for it; 0 when it runs on the piece
    // that always may.
    std::int64_t lease = 0;
    std::optional<Result<std::string>> output;
  };

  pe::Writer& dest;
  SectionOptions options;
  std::int64_t piece_memory = 0;
  Tally tally;
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> check;
  std::string current;
  std::uint64_t offset = 0;  // of `current` in the stream
  bool closed = false;

  std::mutex mu;
  std::condition_variable cv;
  // In stream order, from the next one to write. A piece is written by the
  // compression thread that finds it done at the front, so that writing never
  // waits for the thread that feeds the writer (which may itself wait for memory
  // that written pieces give back).
  std::deque<Piece> pieces;
  std::size_t next_job = 0;  // index in `pieces` of the first piece not taken
  bool free_piece_busy = false;
  bool writing = false;
  std::optional<Error> failed;
  bool stop = false;
  std::vector<std::thread> threads;

  State(pe::Writer& d, const SectionOptions& o) : dest(d), options(o) {
    options.window_bits = std::clamp(options.window_bits, 10, 24);
    options.piece_size = std::max(options.piece_size, std::size_t{1} << options.window_bits);
    options.threads = std::max(1, options.threads);
    piece_memory = PieceMemory(options);
    check.reset(BrotliDecoderCreateInstance(&Tally::Alloc, &Tally::Free, &tally));
    if (options.budget != nullptr) {
      options.budget->OnRelease([this] {
        { std::lock_guard lock(mu); }
        cv.notify_all();
      });
    }
  }

  ~State() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    if (options.budget != nullptr) options.budget->OnRelease({});
    for (const Piece& p : pieces) {
      if (p.lease > 0) options.budget->Release(p.lease);
    }
  }

  // Whether the first piece not taken may start now, with the memory it takes.
  bool MayStart(std::int64_t& lease) {
    if (!free_piece_busy) {
      lease = 0;
      return true;
    }
    if (options.budget == nullptr) {
      lease = 0;
      return true;
    }
    if (!options.budget->TryAcquire(piece_memory)) return false;
    lease = piece_memory;
    return true;
  }

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      std::int64_t lease = 0;
      cv.wait(lock,
              [&] { return stop || failed || (next_job < pieces.size() && MayStart(lease)); });
      if (stop || failed) {
        if (lease > 0) {
          lock.unlock();
          options.budget->Release(lease);
        }
        return;
      }
      Piece& piece = pieces[next_job++];
      piece.lease = lease;
      if (lease == 0) free_piece_busy = true;
      lock.unlock();
      cv.notify_all();
      auto out = CompressPiece(piece.input, piece.offset, piece.last, options, tally);
      lock.lock();
      piece.output = std::move(out);
      piece.done = true;
      WriteDone(lock);
      cv.notify_all();
    }
  }

  // Writes the done pieces at the front, one thread at a time.
  void WriteDone(std::unique_lock<std::mutex>& lock) {
    if (writing) return;
    writing = true;
    while (!failed && !pieces.empty() && pieces.front().done) {
      Piece piece = std::move(pieces.front());
      pieces.pop_front();
      --next_job;
      lock.unlock();
      Result<> r = *piece.output ? Check(piece) : Fail(piece.output->error());
      if (r) r = dest.Write(std::as_bytes(std::span(**piece.output)));
      if (*piece.output) tally.Sub(Capacity(**piece.output));
      tally.Sub(Capacity(piece.input));
      const std::int64_t lease = piece.lease;
      piece = {};
      if (lease > 0) options.budget->Release(lease);
      lock.lock();
      if (lease == 0) free_piece_busy = false;
      if (!r) failed = r.error();
    }
    writing = false;
  }

  // Hands `current` over as a piece; waits while more than one piece waits for a
  // thread or too many are not written yet, and for the end of the stream after
  // the last.
  Result<> Submit(bool last) {
    if (threads.empty()) {
      for (int t = 0; t < options.threads; ++t) threads.emplace_back([this] { Run(); });
    }
    const std::size_t bytes = current.size();
    {
      std::lock_guard lock(mu);
      pieces.push_back({std::move(current), offset, last, false, 0, std::nullopt});
    }
    cv.notify_all();
    offset += bytes;
    current = {};
    const std::size_t most = 2 * static_cast<std::size_t>(options.threads) + 1;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] {
      if (failed) return true;
      // A piece leaves the queue before it is written.
      if (last) return pieces.empty() && !writing;
      return pieces.size() - next_job <= 1 && pieces.size() <= most;
    });
    if (failed) return Fail(*failed);
    return {};
  }
  // Decodes a piece's output after those before it and compares it with the piece.
  Result<> Check(const Piece& piece) {
    const std::string_view input = piece.input, output = **piece.output;
    const bool last = piece.last;
    if (!check) return Fail(Errorf("brotli: decoder could not be created"));
    std::size_t avail_in = output.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(output.data());
    std::vector<std::uint8_t> buf(std::size_t{1} << 20);
    tally.Add(static_cast<std::int64_t>(buf.size()));
    struct Untally {
      Tally& t;
      std::int64_t n;
      ~Untally() { t.Sub(n); }
    } untally{tally, static_cast<std::int64_t>(buf.size())};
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
    if (s.current.capacity() < size) {
      s.current.reserve(size);
      s.tally.Add(Capacity(s.current));
    }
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

std::int64_t SectionWriter::PeakMemory() const { return state_->tally.Peak(); }

std::int64_t SectionWriter::InputBytes() const {
  return static_cast<std::int64_t>(state_->offset + state_->current.size());
}

}  // namespace orvane::publish::diff
