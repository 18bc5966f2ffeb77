// Remote files over HTTP range requests.
//
// Every transfer is a range [from, end) of the file. Streams run one transfer on a
// thread of their own that fills a bounded read-ahead buffer; the reader takes bytes
// from its front. Block fetches for random reads run on the caller's thread. Both
// go through Transfer, which checks every response against what the first one said
// about the file and reopens the range at the next byte after a failure worth
// another try.
#include <fmt/chrono.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/retry.h"
#include "remote/backend.h"
#include "source/buffered.h"

namespace orvane::remote::internal {
namespace {

using std::chrono::milliseconds;

// What every request for one file shares; fixed once the file is open.
struct Target {
  std::string url;
  std::string shown;  // url with any password masked, for messages
  std::int64_t size = 0;
  std::string etag;
  std::string last_modified;
  Settings settings;
  progress::Consumer consumer;
};

// Marks a failure that another attempt may get past (a dropped or stalled
// connection, an overloaded server).
class RetryableDetail final : public ErrorDetail {
 public:
  [[nodiscard]] std::string_view TypeName() const override { return "TransferError"; }
};

Error RetryableError(std::string message) {
  return Error::WithDetail(std::move(message), std::make_shared<RetryableDetail>());
}

bool IsRetryable(const Error& e) {
  return e.Find<RetryableDetail>() != nullptr || net::IsTransient(e);
}

Error ClosedError(const Target& t) { return Errorf("{}: remote file is closed", t.shown); }

milliseconds Backoff(const Settings& s, int failures) {
  return net::Backoff({.max_retries = s.max_retries,
                       .retry_delay = s.retry_delay,
                       .max_retry_delay = s.max_retry_delay},
                      failures);
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::string Header(const net::ResponseHead& head, std::string_view name) {
  auto v = net::FindHeader(head.headers, name);
  return v ? std::string(*v) : std::string();
}

// Fails when a response shows another file than the one first seen.
Result<> CheckValidators(const Target& t, const net::ResponseHead& head) {
  auto changed = [&](std::string_view what, std::string_view before, std::string_view now) {
    return Fail(Errorf("{}: remote file changed while being read ({} {} before, {} now)", t.shown,
                       what, before, now));
  };
  if (std::string etag = Header(head, "ETag"); !t.etag.empty() && !etag.empty() && etag != t.etag) {
    return changed("ETag", t.etag, etag);
  }
  if (std::string lm = Header(head, "Last-Modified");
      !t.last_modified.empty() && !lm.empty() && lm != t.last_modified) {
    return changed("Last-Modified", t.last_modified, lm);
  }
  return {};
}

// Nothing asks for an encoded body, and offsets into one would not be file offsets.
Result<> CheckEncoding(const Target& t, const net::ResponseHead& head) {
  std::string encoding = Header(head, "Content-Encoding");
  if (!encoding.empty() && encoding != "identity") {
    return Fail(Errorf("{}: server sent the file with Content-Encoding {}", t.shown, encoding));
  }
  return {};
}

Error StatusError(const Target& t, long status, std::string_view range) {
  if (status == 404 || status == 410) {
    return Errorf(ErrorKind::kNotFound, "{}: HTTP status {}", t.shown, status);
  }
  if (status == 408 || status == 429 || status >= 500) {
    return RetryableError(fmt::format("{}: HTTP status {}", t.shown, status));
  }
  return Errorf("{}: unexpected HTTP status {} for {}", t.shown, status, range);
}

std::string RangeHeader(const Target& t, std::int64_t from, std::int64_t end) {
  // To the end of the file: open-ended, as a server may stream it more cheaply.
  if (end >= t.size) return fmt::format("bytes={}-", from);
  return fmt::format("bytes={}-{}", from, end - 1);
}

// Checks the answer to a request for [from, end).
Result<> CheckResponse(const Target& t, const net::ResponseHead& head, std::int64_t from,
                       std::int64_t end) {
  std::string range = RangeHeader(t, from, end);
  if (head.status == 206) {
    std::string value = Header(head, "Content-Range");
    auto cr = ParseContentRange(value);
    if (!cr || cr->first < 0) {
      return Fail(
          Errorf("{}: answer to {} has no usable Content-Range ({})", t.shown, range, value));
    }
    if (cr->total && *cr->total != t.size) {
      return Fail(Errorf("{}: remote file changed while being read (size {} before, {} now)",
                         t.shown, t.size, *cr->total));
    }
    if (auto r = CheckValidators(t, head); !r) return r;
    if (auto r = CheckEncoding(t, head); !r) return r;
    if (cr->first != from) {
      return Fail(Errorf("{}: server sent bytes {}-{} in answer to {}", t.shown, cr->first,
                         cr->last, range));
    }
    return {};
  }
  if (head.status == 200) {
    if (from != 0) {
      return Fail(Errorf("{}: server ignores range requests (status 200 for {})", t.shown, range));
    }
    if (auto r = CheckValidators(t, head); !r) return r;
    if (auto r = CheckEncoding(t, head); !r) return r;
    if (auto len = ParseInt(Header(head, "Content-Length")); len && *len != t.size) {
      return Fail(Errorf("{}: remote file changed while being read (size {} before, {} now)",
                         t.shown, t.size, *len));
    }
    return {};
  }
  if (head.status == 416) {
    return Fail(
        Errorf("{}: remote file changed while being read ({} not satisfiable)", t.shown, range));
  }
  return Fail(StatusError(t, head.status, range));
}

using Sink = std::function<Result<net::Flow>(std::span<const std::byte>)>;

// One request for [from, end): the body goes to `sink`, never more than end - from
// bytes; `got` counts what the sink took.
Result<> FetchOnce(net::HttpClient& client, const Target& t, std::int64_t from, std::int64_t end,
                   const Sink& sink, std::int64_t& got) {
  net::Request request{.url = t.url, .headers = {{"Range", RangeHeader(t, from, end)}}};
  net::ResponseHandlers handlers;
  handlers.on_head = [&](const net::ResponseHead& head) -> Result<net::Flow> {
    if (auto r = CheckResponse(t, head, from, end); !r) return Fail(r.error());
    return net::Flow::kContinue;
  };
  handlers.on_body = [&](std::span<const std::byte> piece) -> Result<net::Flow> {
    auto want = static_cast<std::size_t>(end - from - got);
    auto part = piece.first(std::min(piece.size(), want));
    auto flow = sink(part);
    if (!flow) return flow;
    got += static_cast<std::int64_t>(part.size());
    if (*flow == net::Flow::kStop) return flow;
    // A whole file sent for a range at 0: the rest is not ours to read.
    return part.size() < piece.size() ? net::Flow::kStop : net::Flow::kContinue;
  };
  auto head = client.Get(request, handlers);
  if (!head) return Fail(head.error());
  return {};
}

// Reads [from, end) into `sink`, reopening the range at the next byte after each
// failure worth another try. `stopped` tells when the reader went away (the sink
// then stops taking bytes); `pause` waits between attempts and returns false when
// the wait was cut short by the reader going away.
Result<> Transfer(net::HttpClient& client, const Target& t, std::int64_t from, std::int64_t end,
                  const Sink& sink, const std::function<bool()>& stopped,
                  const std::function<bool(milliseconds)>& pause) {
  const Settings& s = t.settings;
  int failures = 0;
  std::int64_t pos = from;
  while (pos < end) {
    std::int64_t got = 0;
    auto r = FetchOnce(client, t, pos, end, sink, got);
    pos += got;
    if (stopped() || pos >= end) return {};
    Error e =
        r ? RetryableError(fmt::format("{}: transfer ended at byte {} of {}", t.shown, pos, end))
          : r.error();
    if (!IsRetryable(e)) return Fail(e);
    if (got > 0) failures = 0;
    if (++failures > s.max_retries) {
      return Fail(Wrapf(e, "giving up after {} retries", s.max_retries));
    }
    auto delay = Backoff(s, failures);
    t.consumer.Warnf("Transfer of ({}) broke off at byte {}: {}; reopening in {} (retry {} of {})",
                     t.shown, pos, e, delay, failures, s.max_retries);
    if (!pause(delay)) return {};
  }
  return {};
}

// One transfer [start, end) on its own thread, filling a bounded read-ahead buffer
// that the reader empties from the front. A ramping stream asks for growing windows
// of the range instead of all of it, so that a reader who stops early has not
// made the server send much more than it read.
class StreamState {
 public:
  StreamState(std::int64_t start, std::int64_t end, std::size_t capacity, bool ramp)
      : start_(start), end_(end), ramp_(ramp), ring_(std::max<std::size_t>(capacity, 1)) {}

  // Worker side: runs the transfer to its end, a failure, or a cancel.
  void Run(net::HttpClient& client, const Target& t) {
    Sink sink = [this](std::span<const std::byte> piece) -> Result<net::Flow> {
      std::unique_lock lock(mu_);
      std::size_t off = 0;
      while (off < piece.size()) {
        if (!cancelled_ && count_ == ring_.size()) {
          writer_waiting_ = true;
          writable_.wait(lock, [&] { return cancelled_ || ring_.size() - count_ >= Batch(); });
          writer_waiting_ = false;
        }
        if (cancelled_) return net::Flow::kStop;
        off += Push(piece.subspan(off));
        if (reader_waiting_ && count_ >= reader_wants_) readable_.notify_one();
      }
      return net::Flow::kContinue;
    };
    auto stopped = [this] {
      std::lock_guard lock(mu_);
      return cancelled_;
    };
    auto pause = [this](milliseconds d) {
      std::unique_lock lock(mu_);
      return !writable_.wait_for(lock, d, [&] { return cancelled_; });
    };
    Result<> r;
    // Each window twice the last; past the largest, the rest of the range at once.
    std::int64_t window = ramp_ ? std::max<std::int64_t>(t.settings.first_window, 1) : 0;
    for (std::int64_t pos = start_, last = 0; r && pos < end_ && !stopped();) {
      if (last > 0 && !AwaitReader(pos - last / 2)) break;
      std::int64_t stop = window > 0 ? std::min(end_, pos + window) : end_;
      r = Transfer(client, t, pos, stop, sink, stopped, pause);
      pos = stop;
      last = window;
      window = window >= t.settings.last_window ? 0 : window * 2;
    }
    std::lock_guard lock(mu_);
    if (!r) error_ = r.error();
    done_ = true;
    readable_.notify_all();
  }

  // Reader side: at least one byte, waiting for it if need be.
  Result<std::size_t> Read(std::span<std::byte> out, const Target& t) {
    std::unique_lock lock(mu_);
    // A large read waits for a batch of bytes rather than take each piece as it
    // comes: fewer wake-ups, the same bytes.
    reader_wants_ = std::min<std::int64_t>(
        {static_cast<std::int64_t>(std::min(out.size(), Batch())), end_ - Position()});
    reader_wants_ = std::max<std::size_t>(reader_wants_, 1);
    if (count_ < reader_wants_ && !done_ && !cancelled_) {
      reader_waiting_ = true;
      // A writer that waits for the reader brings nothing more: take what is there.
      readable_.wait(lock, [&] {
        return count_ >= reader_wants_ || (count_ > 0 && awaited_position_ >= 0) || done_ ||
               cancelled_;
      });
      reader_waiting_ = false;
    }
    if (cancelled_) return Fail(ClosedError(t));
    if (count_ > 0) {
      std::size_t n = Pop(out);
      position_ += static_cast<std::int64_t>(n);
      if ((writer_waiting_ && ring_.size() - count_ >= Batch()) ||
          (awaited_position_ >= 0 && Position() >= awaited_position_)) {
        writable_.notify_one();
      }
      return n;
    }
    if (error_) return Fail(*error_);
    return Fail(source::EndOfStream());
  }

  // The file offset the next Read starts at.
  std::int64_t Position() const { return position_.load(); }
  std::int64_t End() const { return end_; }

  void Cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    readable_.notify_all();
    writable_.notify_all();
  }
  bool Done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  // The next window is asked for once the reader has come within half of the last
  // one: the server works ahead of the reader but not much further. False on cancel.
  bool AwaitReader(std::int64_t position) {
    std::unique_lock lock(mu_);
    awaited_position_ = position;
    if (reader_waiting_) readable_.notify_one();
    writable_.wait(lock, [&] { return cancelled_ || Position() >= position; });
    awaited_position_ = -1;
    return !cancelled_;
  }

  std::size_t Batch() const { return std::min<std::size_t>(ring_.size() / 4 + 1, 128 * 1024); }

  std::size_t Push(std::span<const std::byte> in) {
    std::size_t n = std::min(in.size(), ring_.size() - count_);
    std::size_t tail = (head_ + count_) % ring_.size();
    std::size_t first = std::min(n, ring_.size() - tail);
    std::memcpy(ring_.data() + tail, in.data(), first);
    std::memcpy(ring_.data(), in.data() + first, n - first);
    count_ += n;
    return n;
  }
  std::size_t Pop(std::span<std::byte> out) {
    std::size_t n = std::min(out.size(), count_);
    std::size_t first = std::min(n, ring_.size() - head_);
    std::memcpy(out.data(), ring_.data() + head_, first);
    std::memcpy(out.data() + first, ring_.data(), n - first);
    head_ = (head_ + n) % ring_.size();
    count_ -= n;
    return n;
  }

  const std::int64_t start_;
  const std::int64_t end_;
  const bool ramp_;
  std::atomic<std::int64_t> position_{start_};
  std::mutex mu_;
  // Each side is woken only when it waits: a notify per piece would cost more
  // than the copy.
  std::condition_variable readable_;
  std::condition_variable writable_;
  bool reader_waiting_ = false;
  bool writer_waiting_ = false;
  std::size_t reader_wants_ = 1;
  std::int64_t awaited_position_ = -1;
  std::vector<std::byte> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool cancelled_ = false;
  bool done_ = false;
  std::optional<Error> error_;
};

// The reader's handle on a stream; dropping it ends the transfer.
class Stream {
 public:
  Stream(std::shared_ptr<StreamState> state, std::shared_ptr<const Target> target)
      : state_(std::move(state)), target_(std::move(target)) {}
  ~Stream() { state_->Cancel(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  Result<std::size_t> Read(std::span<std::byte> out) { return state_->Read(out, *target_); }

  // Reads and drops `n` bytes.
  Result<> Skip(std::int64_t n) {
    std::array<std::byte, 16 * 1024> scratch;
    while (n > 0) {
      auto want = static_cast<std::size_t>(std::min<std::int64_t>(n, scratch.size()));
      auto got = Read(std::span(scratch).first(want));
      if (!got) return Fail(got.error());
      n -= static_cast<std::int64_t>(*got);
    }
    return {};
  }

  // Fills `out` completely.
  Result<> ReadFull(std::span<std::byte> out) {
    while (!out.empty()) {
      auto got = Read(out);
      if (!got) return Fail(got.error());
      out = out.subspan(*got);
    }
    return {};
  }

  std::int64_t Position() const { return state_->Position(); }
  std::int64_t End() const { return state_->End(); }

 private:
  std::shared_ptr<StreamState> state_;
  std::shared_ptr<const Target> target_;
};

class HttpFile final : public File::Backend, public std::enable_shared_from_this<HttpFile> {
 public:
  HttpFile(std::shared_ptr<const Target> target, std::shared_ptr<net::HttpClient> client)
      : target_(std::move(target)), client_(std::move(client)) {}
  ~HttpFile() override { Close(); }

  std::int64_t Size() const override { return target_->size; }
  const std::string& Location() const override { return target_->shown; }
  const Target& target() const { return *target_; }

  bool IsClosed() const { return closed_.load(); }

  // A stream over [start, end) of the file.
  // A stream over [start, end) of the file; `ramp` for readers that may stop early.
  Result<std::unique_ptr<Stream>> OpenStream(std::int64_t start, std::int64_t end, bool ramp) {
    std::lock_guard lock(workers_mu_);
    if (closed_) return Fail(ClosedError(*target_));
    // Streams whose transfer is over leave their thread behind; collect those.
    std::erase_if(workers_, [](Worker& w) {
      if (!w.state->Done()) return false;
      w.thread.join();
      return true;
    });
    auto state = std::make_shared<StreamState>(start, end, target_->settings.read_ahead, ramp);
    std::thread thread;
    try {
      thread = std::thread(
          [state, target = target_, client = client_] { state->Run(*client, *target); });
    } catch (const std::system_error& e) {
      return Fail(Errorf("{}: cannot start a transfer: {}", target_->shown, e.what()));
    }
    workers_.push_back(Worker{std::move(thread), state});
    return std::make_unique<Stream>(std::move(state), target_);
  }

  Result<std::unique_ptr<source::SeekSource>> NewSource() override;

  Result<std::size_t> ReadAt(std::span<std::byte> buf, std::int64_t offset) override {
    const Target& t = *target_;
    if (offset < 0) return Fail(Errorf("{}: read at negative offset {}", t.shown, offset));
    if (buf.empty()) return 0;
    if (offset >= t.size) return Fail(source::EndOfStream());
    auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), t.size - offset));
    const auto block = static_cast<std::int64_t>(t.settings.block_size);

    // A read that starts where an earlier one ended, or a little after, is likely
    // one of many in a row: what it needs from the network is streamed from there
    // on rather than fetched block by block.
    const bool sequential = t.settings.max_streams > 0 && FollowsEarlierRead(offset);
    std::size_t done = 0;
    while (done < n) {
      const std::int64_t at = offset + static_cast<std::int64_t>(done);
      auto rest = buf.subspan(done, n - done);
      std::unique_ptr<Stream> stream;
      {
        std::lock_guard lock(mu_);
        if (closed_) return Fail(ClosedError(t));
        if (std::size_t k = FromCache(at, rest); k > 0) {
          done += k;
          continue;
        }
        stream = TakeStream(at);
      }
      if (!stream && sequential) {
        // Random reads do not say where they will stop (a zip entry ends somewhere).
        auto opened = OpenStream(at, t.size, /*ramp=*/true);
        if (!opened) return Fail(opened.error());
        stream = std::move(*opened);
      }
      if (stream) {
        if (auto r = stream->Skip(at - stream->Position()); !r) return Fail(r.error());
        if (auto r = stream->ReadFull(rest); !r) return Fail(r.error());
        done = n;
        PutStream(std::move(stream));
        break;
      }
      if (static_cast<std::int64_t>(rest.size()) > block) {
        // Large reads go straight into the caller's buffer.
        if (auto r = Fetch(at, rest); !r) return Fail(r.error());
        done = n;
        break;
      }
      // Small reads fetch the aligned blocks around them, for the reads nearby.
      std::int64_t first = at / block * block;
      std::int64_t end = std::min(
          t.size, (at + static_cast<std::int64_t>(rest.size()) + block - 1) / block * block);
      std::vector<std::byte> bytes(static_cast<std::size_t>(end - first));
      if (auto r = Fetch(first, bytes); !r) return Fail(r.error());
      std::memcpy(rest.data(), bytes.data() + (at - first), rest.size());
      done = n;
      std::lock_guard lock(mu_);
      for (std::int64_t b = first; b < end; b += block) {
        auto len = static_cast<std::size_t>(std::min(block, end - b));
        auto from = bytes.begin() + (b - first);
        Remember(b / block, std::make_shared<const std::vector<std::byte>>(
                                from, from + static_cast<std::ptrdiff_t>(len)));
      }
    }
    std::lock_guard lock(mu_);
    recent_ends_[next_end_++ % recent_ends_.size()] = offset + static_cast<std::int64_t>(n);
    return n;
  }

  void DropCache() override {
    std::list<std::unique_ptr<Stream>> idle;
    {
      std::lock_guard lock(mu_);
      cache_.clear();
      idle.swap(idle_);
    }
    // Dropping a stream ends its transfer; its thread is collected later.
  }

  void Close() override {
    closed_ = true;
    std::vector<Worker> workers;
    {
      std::lock_guard lock(workers_mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.state->Cancel();
    {
      std::lock_guard lock(mu_);
      idle_.clear();
      cache_.clear();
    }
    wake_.notify_all();
    for (auto& w : workers) w.thread.join();
    // Pooled connections go with the client once no fetch uses it any more.
    std::lock_guard lock(workers_mu_);
    client_.reset();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<StreamState> state;
  };
  struct Block {
    std::int64_t index;
    std::shared_ptr<const std::vector<std::byte>> bytes;
  };

  std::shared_ptr<net::HttpClient> Client() {
    std::lock_guard lock(workers_mu_);
    return client_;
  }

  // Fills `out` from `at` with one range request (or more, after failures).
  Result<> Fetch(std::int64_t at, std::span<std::byte> out) {
    auto client = Client();
    if (!client || closed_) return Fail(ClosedError(*target_));
    std::size_t filled = 0;
    Sink sink = [&](std::span<const std::byte> piece) -> Result<net::Flow> {
      std::memcpy(out.data() + filled, piece.data(), piece.size());
      filled += piece.size();
      return net::Flow::kContinue;
    };
    auto stopped = [this] { return closed_.load(); };
    auto pause = [this](milliseconds d) {
      std::unique_lock lock(mu_);
      return !wake_.wait_for(lock, d, [&] { return closed_.load(); });
    };
    auto end = at + static_cast<std::int64_t>(out.size());
    if (auto r = Transfer(*client, *target_, at, end, sink, stopped, pause); !r) {
      return Fail(r.error());
    }
    if (filled < out.size()) return Fail(ClosedError(*target_));
    return {};
  }

  // Copies what the cache holds from `at` on; 0 when it holds nothing there.
  std::size_t FromCache(std::int64_t at, std::span<std::byte> out) {
    const auto block = static_cast<std::int64_t>(target_->settings.block_size);
    std::size_t copied = 0;
    while (copied < out.size()) {
      std::int64_t pos = at + static_cast<std::int64_t>(copied);
      auto it = std::find_if(cache_.begin(), cache_.end(),
                             [&](const Block& b) { return b.index == pos / block; });
      if (it == cache_.end()) break;
      cache_.splice(cache_.end(), cache_, it);  // most recently used last
      auto skip = static_cast<std::size_t>(pos - it->index * block);
      if (skip >= it->bytes->size()) break;
      std::size_t k = std::min(out.size() - copied, it->bytes->size() - skip);
      std::memcpy(out.data() + copied, it->bytes->data() + skip, k);
      copied += k;
    }
    return copied;
  }

  void Remember(std::int64_t index, std::shared_ptr<const std::vector<std::byte>> bytes) {
    std::erase_if(cache_, [&](const Block& b) { return b.index == index; });
    if (target_->settings.cached_blocks == 0) return;
    while (cache_.size() >= target_->settings.cached_blocks) cache_.pop_front();
    cache_.push_back(Block{index, std::move(bytes)});
  }

  // An idle stream at `at` or a little before it.
  std::unique_ptr<Stream> TakeStream(std::int64_t at) {
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      std::int64_t pos = (*it)->Position();
      if (pos <= at && at - pos <= target_->settings.max_skip) {
        auto s = std::move(*it);
        idle_.erase(it);
        return s;
      }
    }
    return nullptr;
  }

  void PutStream(std::unique_ptr<Stream> stream) {
    if (stream->Position() >= stream->End()) return;
    std::lock_guard lock(mu_);
    if (closed_) return;
    while (!idle_.empty() && idle_.size() >= target_->settings.max_streams) idle_.pop_front();
    idle_.push_back(std::move(stream));
  }

  bool FollowsEarlierRead(std::int64_t at) {
    const auto gap = static_cast<std::int64_t>(target_->settings.block_size);
    std::lock_guard lock(mu_);
    return std::any_of(recent_ends_.begin(), recent_ends_.end(),
                       [&](std::int64_t end) { return end >= 0 && at >= end && at - end <= gap; });
  }

  const std::shared_ptr<const Target> target_;
  std::atomic<bool> closed_ = false;

  std::mutex workers_mu_;  // workers_ and client_
  std::vector<Worker> workers_;
  std::shared_ptr<net::HttpClient> client_;

  std::mutex mu_;  // random-access state
  std::condition_variable wake_;
  std::list<Block> cache_;                   // least recently used first
  std::list<std::unique_ptr<Stream>> idle_;  // least recently used first
  std::array<std::int64_t, 8> recent_ends_{-1, -1, -1, -1, -1, -1, -1, -1};
  std::size_t next_end_ = 0;
};

// A sequential reader over [base, base + length) of the file: reads come from one
// stream as long as the position follows it.
class HttpSource final : public source::BufferedSource {
 public:
  HttpSource(std::shared_ptr<HttpFile> file, std::int64_t base, std::int64_t length)
      : BufferedSource(length, kBufferSize), file_(std::move(file)), base_(base) {}

  Result<std::unique_ptr<source::SeekSource>> Section(std::int64_t start,
                                                      std::int64_t length) override {
    if (auto r = CheckSection(start, length); !r) return Fail(r.error());
    return std::make_unique<HttpSource>(file_, base_ + start, length);
  }

 protected:
  Result<std::size_t> Fetch(std::span<std::byte> buf, std::int64_t pos) override {
    if (auto r = StreamAt(pos); !r) return Fail(r.error());
    return stream_->Read(buf);
  }

  Result<> CheckUsable() override {
    if (file_->IsClosed()) return Fail(ClosedError(file_->target()));
    return {};
  }

 private:
  static constexpr std::size_t kBufferSize = 32 * 1024;

  // Puts the stream at `pos`: the open one when `pos` lies at or a little after
  // its position, else a new range from `pos` to the source's end.
  Result<> StreamAt(std::int64_t pos) {
    std::int64_t abs = base_ + pos;
    if (stream_) {
      std::int64_t gap = abs - stream_->Position();
      if (gap >= 0 && gap <= file_->target().settings.max_skip) return stream_->Skip(gap);
    }
    stream_.reset();
    auto opened = file_->OpenStream(abs, base_ + length_, /*ramp=*/false);
    if (!opened) return Fail(opened.error());
    stream_ = std::move(*opened);
    return {};
  }

  std::shared_ptr<HttpFile> file_;
  std::int64_t base_;
  std::unique_ptr<Stream> stream_;
};

Result<std::unique_ptr<source::SeekSource>> HttpFile::NewSource() {
  if (closed_) return Fail(ClosedError(*target_));
  return std::make_unique<HttpSource>(shared_from_this(), 0, target_->size);
}

// Learns the size and validators with a one-byte range request.
Result<> Probe(net::HttpClient& client, Target& t) {
  const Settings& s = t.settings;
  for (int failures = 0;;) {
    std::optional<Error> failure;
    net::ResponseHandlers handlers;
    handlers.on_head = [&](const net::ResponseHead& head) -> Result<net::Flow> {
      t.etag = Header(head, "ETag");
      t.last_modified = Header(head, "Last-Modified");
      if (auto r = CheckEncoding(t, head); !r) return Fail(r.error());
      if (head.status == 206 || head.status == 416) {
        std::string value = Header(head, "Content-Range");
        auto cr = ParseContentRange(value);
        if (!cr || !cr->total || (head.status == 206 && cr->first != 0)) {
          return Fail(
              Errorf("{}: server did not tell the file's size (Content-Range {})", t.shown, value));
        }
        if (head.status == 416 && *cr->total != 0) {
          return Fail(
              Errorf("{}: server refused the first byte of a {}-byte file", t.shown, *cr->total));
        }
        t.size = *cr->total;
        return net::Flow::kContinue;
      }
      if (head.status == 200) {
        // No ranges here: reading from the start will work, seeking will not.
        auto len = ParseInt(Header(head, "Content-Length"));
        if (!len) return Fail(Errorf("{}: server did not tell the file's size", t.shown));
        t.size = *len;
        return net::Flow::kStop;
      }
      return Fail(StatusError(t, head.status, "bytes=0-0"));
    };
    auto r = client.Get(net::Request{.url = t.url, .headers = {{"Range", "bytes=0-0"}}}, handlers);
    if (r) return {};
    Error e = r.error();
    if (!IsRetryable(e)) return Fail(e);
    if (++failures > s.max_retries)
      return Fail(Wrapf(e, "giving up after {} retries", s.max_retries));
    auto delay = Backoff(s, failures);
    t.consumer.Warnf("Opening ({}) failed: {}; retrying in {} (retry {} of {})", t.shown, e, delay,
                     failures, s.max_retries);
    std::this_thread::sleep_for(delay);
  }
}

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = value.substr(0, slash);
  std::string_view total = value.substr(slash + 1);
  ContentRange cr;
  if (total != "*") {
    cr.total = ParseInt(total);
    if (!cr.total) return std::nullopt;
  }
  if (range == "*") return cr.total ? std::optional(cr) : std::nullopt;
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = ParseInt(range.substr(0, dash));
  auto last = ParseInt(range.substr(dash + 1));
  if (!first || !last || *last < *first) return std::nullopt;
  if (cr.total && *last >= *cr.total) return std::nullopt;
  cr.first = *first;
  cr.last = *last;
  return cr;
}

Result<std::shared_ptr<File::Backend>> OpenHttp(std::string url, progress::Consumer consumer,
                                                const Settings& settings) {
  if (settings.block_size == 0 || settings.read_ahead == 0 || settings.max_retries < 0) {
    return Fail(Errorf("remote file settings need a block size, a read-ahead and retries >= 0"));
  }
  auto client = net::HttpClient::New(net::TransportSettings{
      .connect_timeout = settings.connect_timeout,
      .idle_timeout = settings.idle_timeout,
      .max_redirects = 10,
      .ca_bundle = settings.ca_bundle,
  });
  if (!client) return Fail(client.error());
  auto target = std::make_shared<Target>();
  target->url = std::move(url);
  target->shown = net::RedactUrl(target->url);
  target->settings = settings;
  target->consumer = std::move(consumer);
  if (auto r = Probe(**client, *target); !r) return Fail(r.error());
  return std::make_shared<HttpFile>(std::move(target), std::move(*client));
}

}  // namespace orvane::remote::internal
