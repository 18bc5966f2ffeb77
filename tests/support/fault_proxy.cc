/*
 * Relays loopback HTTP connections to a local server and damages what comes back, so that tests
 * can see how a client copes. The acceptor thread gives each new connection the next scripted
 * fault, if there is one, and a worker thread of its own. The worker polls both sockets, notes
 * requests on the way up, and passes response bytes first through the body rules and then through
 * its fault. Faults count bytes of the connection, heads included, while body rules count offsets
 * in the resource. The script, rules, targets, open sockets and workers are shared under one
 * mutex, and a wake pipe ends all the loops on destruction.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

namespace orvane::testing {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// A head longer than this is not HTTP the proxy understands: framing is given up.
constexpr std::size_t kMaxHead = 64 * 1024;

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a vanished peer into a
// false return, where the default SIGPIPE would kill the test process.
bool SendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A trailing '\r' goes too, because chunk lines are split at '\n' alone.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A head: the start line and the header fields, lower-cased names.
struct Head {
  std::string start;
  std::vector<std::pair<std::string, std::string>> fields;

  // `name` must be given in lower case, as ParseHead stores the names. The first of several equal
  // fields wins.
  std::optional<std::string> Field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
  // Gives nothing for a missing, negative, overflowing or partly numeric value such as "12x".
  // Requests then count as having no body, and responses as running until the connection closes.
  std::optional<std::int64_t> Length() const {
    auto v = Field("content-length");
    if (!v) return std::nullopt;
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || p != v->data() + v->size() || n < 0) return std::nullopt;
    return n;
  }
  bool Chunked() const {
    auto v = Field("transfer-encoding");
    return v && Lower(*v).find("chunked") != std::string::npos;
  }
};

Head ParseHead(std::string_view text) {
  Head h;
  std::size_t eol = text.find("\r\n");
  h.start = std::string(text.substr(0, eol));
  text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 2);
  while (!text.empty()) {
    eol = text.find("\r\n");
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 2);
    std::size_t colon = line.find(':');
    // Also skips the empty line that ends the head.
    if (colon == std::string_view::npos) continue;
    h.fields.emplace_back(Lower(Trim(line.substr(0, colon))),
                          std::string(Trim(line.substr(colon + 1))));
  }
  return h;
}

// Collects a head from a byte stream: Take returns how many bytes of `data` it
// used; Done tells when the blank line was seen.
class HeadReader {
 public:
  std::size_t Take(std::span<const char> data) {
    std::size_t old = text_.size();
    text_.append(data.data(), data.size());
    // The blank line may be split between two pieces, so the search starts three bytes back. If 20
    // bytes are held and end in "\r\n\r", a next piece "\nBODY" matches at 17, and 17 + 4 - 20 = 1
    // byte of it is used.
    std::size_t from = old >= 3 ? old - 3 : 0;
    std::size_t end = text_.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      too_long_ = text_.size() > kMaxHead;
      return data.size();
    }
    // Cuts off what follows the head. Those bytes stay with the caller, who goes on from the
    // returned count.
    text_.resize(end + 4);
    done_ = true;
    return end + 4 - old;
  }
  bool Done() const { return done_; }
  bool TooLong() const { return too_long_; }
  Head Parse() const { return ParseHead(text_); }
  void Reset() {
    text_.clear();
    done_ = false;
  }

 private:
  std::string text_;
  bool done_ = false;
  bool too_long_ = false;
};

// "/path?query" or "http://host/path?query" -> "/path".
std::string PathOf(std::string_view target) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? "/" : target.substr(slash);
  }
  return std::string(target.substr(0, target.find('?')));
}

}  // namespace

// One relayed connection, run on its own thread: the client's bytes go up as they
// come, the server's come down through the fault and the body rules.
class FaultProxy::Connection {
 public:
  // The connection owns `client` and closes it in Run. The proxy reference stays valid because the
  // proxy's destructor joins every worker.
  Connection(FaultProxy& proxy, int client, std::optional<Fault> fault)
      : proxy_(proxy), client_(client), fault_(fault) {}

  void Run() {
    if (fault_ && fault_->kind == Fault::Kind::kAnswer503) {
      Answer503();
    } else {
      Relay();
    }
    // All ways out of the relay end here, so the early returns elsewhere need not close anything.
    // A reset set up by the fault takes effect at this close.
    Close(client_);
    if (upstream_ >= 0) Close(upstream_);
  }

 private:
  struct Request {
    std::string path;
    bool head = false;  // a HEAD request: its response has no body
  };
  // Where the response stream stands. kToClose is a body with no stated length, and kLost means
  // the framing could not be followed: bytes still pass, but body rules no longer apply.
  enum class Down { kHead, kBody, kChunkLine, kChunkData, kChunkEnd, kTrailers, kToClose, kLost };

  void Close(int fd) {
    // Untracking must come before the close. The system may reuse the number at once, and the
    // destructor would then shut down a socket that belongs to something else.
    proxy_.Untrack(fd);
    ::close(fd);
  }

  void Answer503() {
    HeadReader head;
    char buf[4096];
    // Reads the request head before answering, so that its target can be recorded. The upstream
    // server is never contacted.
    while (!head.Done() && !head.TooLong()) {
      ssize_t n = ::recv(client_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      head.Take({buf, static_cast<std::size_t>(n)});
    }
    if (head.Done()) proxy_.Seen(RequestTarget(head.Parse()));
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // The fault counts as applied only once the whole answer has been handed to the socket.
    if (SendAll(client_, kAnswer.data(), kAnswer.size())) ++proxy_.applied_;
    ::shutdown(client_, SHUT_WR);
  }

  // "GET /a?b HTTP/1.1" gives "/a?b", query included. A line without a space gives an empty
  // target.
  static std::string RequestTarget(const Head& h) {
    std::string_view line = h.start;
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return {};
    line.remove_prefix(sp + 1);
    return std::string(line.substr(0, line.find(' ')));
  }

  void Relay() {
    upstream_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (upstream_ < 0) return;
    // Tracked before connecting, so the destructor can also wake a worker that is blocked on this
    // socket.
    proxy_.Track(upstream_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(proxy_.upstream_port_));
    if (::connect(upstream_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;

    std::vector<char> buf(kBufferSize);
    bool client_open = true;
    for (;;) {
      // poll ignores a descriptor of -1. Once the client has finished sending, its socket would be
      // readable forever and the loop would spin.
      pollfd fds[3] = {{client_open ? client_ : -1, POLLIN, 0},
                       {upstream_, POLLIN, 0},
                       {proxy_.wake_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The byte in the wake pipe is never read, so it stays visible to every worker and to the
      // acceptor.
      if (fds[2].revents != 0) return;
      if (fds[0].revents != 0) {
        ssize_t n = ::recv(client_, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // Only the sending side is closed upstream, so a response still under way can finish.
          client_open = false;
          ::shutdown(upstream_, SHUT_WR);
        } else {
          // Requests are noted before they are sent on, so the queue already holds a request when
          // its response arrives.
          Up({buf.data(), static_cast<std::size_t>(n)});
          if (!SendAll(upstream_, buf.data(), static_cast<std::size_t>(n))) return;
        }
      }
      if (fds[1].revents != 0) {
        ssize_t n = ::recv(upstream_, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::shutdown(client_, SHUT_WR);
          return;
        }
        if (!Forward({buf.data(), static_cast<std::size_t>(n)})) return;
      }
    }
  }

  // Bytes from the client: requests are noted so that responses can be matched
  // to their paths. A body is skipped by its length; a chunked request body ends
  // the matching (nothing the updater sends).
  void Up(std::span<const char> data) {
    // One piece may hold the end of a body and several requests, and a head may be spread over
    // several pieces, so the position is kept in members between calls. Nothing is changed here.
    while (!data.empty() && !up_lost_) {
      if (up_body_ > 0) {
        auto n = static_cast<std::size_t>(std::min<std::int64_t>(up_body_, data.size()));
        up_body_ -= static_cast<std::int64_t>(n);
        data = data.subspan(n);
        continue;
      }
      data = data.subspan(up_head_.Take(data));
      if (up_head_.TooLong()) up_lost_ = true;
      if (!up_head_.Done()) continue;
      Head h = up_head_.Parse();
      up_head_.Reset();
      std::string target = RequestTarget(h);
      requests_.push_back({PathOf(target), h.start.starts_with("HEAD ")});
      proxy_.Seen(std::move(target));
      if (h.Chunked()) up_lost_ = true;
      // A missing or unreadable length counts as no body, so the next byte is taken as the start
      // of a new head.
      up_body_ = h.Length().value_or(0);
    }
  }

  // Bytes from the server, on their way to the client. False when the connection
  // is to end.
  bool Forward(std::span<char> data) {
    // Must run before any send, since body rules change the bytes in place.
    Follow(data);
    const auto n = static_cast<std::int64_t>(data.size());
    if (!fault_ || fault_done_) {
      down_ += n;
      return SendAll(client_, data.data(), data.size());
    }
    const std::int64_t at = fault_->at;
    if (fault_->kind == Fault::Kind::kCorrupt) {
      // With `at` 100, 80 bytes already sent and 50 in this piece, the byte at index 20 is
      // flipped. The piece keeps its length and the connection goes on.
      if (at >= down_ && at < down_ + n) {
        data[static_cast<std::size_t>(at - down_)] ^= static_cast<char>(0xff);
        fault_done_ = true;
        ++proxy_.applied_;
      }
      down_ += n;
      return SendAll(client_, data.data(), data.size());
    }
    // `at` is the first byte held back: with `at` 100, a piece that ends with byte 99 passes whole
    // and the fault waits for the next piece. A stream that ends sooner never meets its fault.
    if (down_ + n <= at) {
      down_ += n;
      return SendAll(client_, data.data(), data.size());
    }
    // The fault's byte is in this piece: the client gets what comes before it.
    auto keep = static_cast<std::size_t>(std::max<std::int64_t>(at - down_, 0));
    if (!SendAll(client_, data.data(), keep)) return false;
    down_ += static_cast<std::int64_t>(keep);
    fault_done_ = true;
    ++proxy_.applied_;
    switch (fault_->kind) {
      case Fault::Kind::kReset: {
        // Lingering with a timeout of zero makes the close in Run send a reset and drop unsent
        // data, where a normal close would send a FIN.
        linger hard{1, 0};
        ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return false;
      }
      case Fault::Kind::kStallThenCut:
        Stall(fault_->stall);
        [[fallthrough]];
      default:
        // A FIN, and whatever the client still sends is read so that the close
        // does not turn into a reset.
        ::shutdown(client_, SHUT_WR);
        Drain();
        return false;
    }
  }

  // Waits for `d`, or until the client hangs up or the proxy stops.
  void Stall(std::chrono::milliseconds d) {
    // The deadline is fixed once, so data from the client or an interrupted poll does not lengthen
    // the stall.
    const auto until = std::chrono::steady_clock::now() + d;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd fds[2] = {{client_, POLLIN, 0}, {proxy_.wake_[0], POLLIN, 0}};
      int r = ::poll(fds, 2, static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) return;
      // A timeout or an interruption goes round again, and the time left is worked out afresh at
      // the top.
      if (r <= 0) continue;
      if (fds[1].revents != 0) return;
      // What the client sends meanwhile is thrown away. A result of 0 or less means it has hung
      // up.
      if (::recv(client_, buf, sizeof buf, 0) <= 0) return;
    }
  }

  void Drain() {
    char buf[4096];
    // MSG_DONTWAIT takes only what has already arrived, so a client that stays connected cannot
    // hold the worker here.
    while (::recv(client_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }

  // Follows the responses' framing and hands each body piece, with the resource
  // offsets it covers, to the body rules.
  void Follow(std::span<char> data) {
    // A piece may end anywhere, even inside a chunk-size line, so all progress is kept in members.
    // Bytes are only looked at or flipped, never added or removed, which keeps the stated lengths
    // true.
    while (!data.empty() && state_ != Down::kLost) {
      switch (state_) {
        case Down::kHead: {
          data = data.subspan(down_head_.Take(data));
          if (down_head_.TooLong()) state_ = Down::kLost;
          if (!down_head_.Done()) break;
          StartResponse(down_head_.Parse());
          down_head_.Reset();
          break;
        }
        case Down::kBody:
        case Down::kChunkData:
        case Down::kToClose: {
          std::size_t n = data.size();
          if (state_ != Down::kToClose) {
            // Stops at the end of this body or chunk, because the bytes after it are framing or
            // the next response.
            n = static_cast<std::size_t>(std::min<std::int64_t>(left_, n));
            left_ -= static_cast<std::int64_t>(n);
          }
          // Without a known offset no rule can be matched, but the bytes are still counted off.
          if (body_first_ >= 0) {
            // For a body that starts at resource offset 1000 with 300 bytes already passed, this
            // piece begins at 1300.
            proxy_.CorruptRange(body_path_, body_first_ + body_pos_, data.first(n));
          }
          body_pos_ += static_cast<std::int64_t>(n);
          data = data.subspan(n);
          if (state_ == Down::kBody && left_ == 0) state_ = Down::kHead;
          if (state_ == Down::kChunkData && left_ == 0) {
            state_ = Down::kChunkEnd;
            // Chunk data is followed by "\r\n", which is not part of the body. The two bytes may
            // arrive in separate pieces, so they are counted down as well.
            left_ = 2;
          }
          break;
        }
        case Down::kChunkEnd: {
          auto n = static_cast<std::size_t>(std::min<std::int64_t>(left_, data.size()));
          left_ -= static_cast<std::int64_t>(n);
          data = data.subspan(n);
          if (left_ == 0) state_ = Down::kChunkLine;
          break;
        }
        case Down::kChunkLine:
        case Down::kTrailers: {
          auto nl = std::find(data.begin(), data.end(), '\n');
          // Gathers the line over as many pieces as it takes. It is read only once its '\n' has
          // come.
          line_.append(data.begin(), nl);
          if (nl == data.end()) {
            data = {};
            if (line_.size() > kMaxHead) state_ = Down::kLost;
            break;
          }
          data = data.subspan(static_cast<std::size_t>(nl - data.begin()) + 1);
          std::string_view line = Trim(line_);
          if (state_ == Down::kTrailers) {
            if (line.empty()) state_ = Down::kHead;
          } else {
            std::uint64_t size = 0;
            // The size is hexadecimal and parsing stops at the first other character, so "1a;x=y"
            // gives 26 and chunk extensions do no harm.
            auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
            if (ec != std::errc()) {
              state_ = Down::kLost;
            } else if (size == 0) {
              // A zero size is the last chunk. Trailer lines may follow it, and an empty line ends
              // the message.
              state_ = Down::kTrailers;
            } else {
              state_ = Down::kChunkData;
              left_ = static_cast<std::int64_t>(size);
            }
          }
          line_.clear();
          break;
        }
        case Down::kLost:
          break;
      }
    }
  }

  void StartResponse(const Head& h) {
    int status = 0;
    if (auto sp = h.start.find(' '); sp != std::string::npos) {
      // "HTTP/1.1 206 Partial Content" gives 206. The status stays 0 if there is no number.
      std::from_chars(h.start.data() + sp + 1, h.start.data() + h.start.size(), status);
    }
    if (status >= 100 && status < 200) return;  // an interim answer; the real one follows
    Request req;
    // Responses on a connection come in the order of their requests, so the oldest noted request
    // belongs to this one. An interim answer returns above and leaves the queue alone.
    if (!requests_.empty()) {
      req = std::move(requests_.front());
      requests_.pop_front();
    }
    body_path_ = req.path;
    body_pos_ = 0;
    body_first_ = -1;
    // "bytes first-last/total" places the body in the resource; a whole 200
    // body starts at 0.
    if (auto range = h.Field("content-range"); range && range->starts_with("bytes ")) {
      std::int64_t first = 0;
      auto [p, ec] = std::from_chars(range->data() + 6, range->data() + range->size(), first);
      if (ec == std::errc()) body_first_ = first;
    } else if (status == 200) {
      body_first_ = 0;
    }
    // These responses have no body even when they state a length. Tested first, because that
    // length would otherwise swallow the next head.
    if (req.head || status == 204 || status == 304) {
      state_ = Down::kHead;
    } else if (h.Chunked()) {
      state_ = Down::kChunkLine;
    } else if (auto len = h.Length()) {
      left_ = *len;
      state_ = *len > 0 ? Down::kBody : Down::kHead;
    } else {
      state_ = Down::kToClose;
    }
  }

  FaultProxy& proxy_;
  int client_;
  int upstream_ = -1;
  std::optional<Fault> fault_;
  bool fault_done_ = false;
  std::int64_t down_ = 0;  // bytes sent to the client so far

  HeadReader up_head_;
  std::int64_t up_body_ = 0;
  // Once set it stays set: later requests are relayed but no longer noted.
  bool up_lost_ = false;
  // Requests whose final response has not started yet, oldest first.
  std::deque<Request> requests_;

  Down state_ = Down::kHead;
  HeadReader down_head_;
  std::string line_;
  // Bytes still to come of the current body, chunk or line end after a chunk, depending on state_.
  std::int64_t left_ = 0;
  std::string body_path_;
  std::int64_t body_first_ = -1;  // resource offset of the body's first byte; -1 unknown
  // Body bytes passed so far in this response, without chunk framing.
  std::int64_t body_pos_ = 0;
};

FaultProxy::FaultProxy(int upstream_port) : upstream_port_(upstream_port) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port was left at 0, so the system picks a free one and getsockname reads it back. On
  // failure no acceptor is started, which the destructor allows for.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "fault proxy cannot listen: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FaultProxy::~FaultProxy() {
  stopping_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  // The acceptor is joined first, so that no worker or socket can be added while the rest is taken
  // down.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    // A worker blocked in a send to a client that stopped reading wakes up here.
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
    // The workers are moved out and joined without the lock, because each one takes mu_ to untrack
    // its sockets and would otherwise wait for it forever.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string FaultProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Rewrites a URL of the upstream server so that it goes through the proxy, keeping path and query.
// Any other URL comes back unchanged.
std::string FaultProxy::Via(std::string_view upstream_url) const {
  const std::string from = "http://127.0.0.1:" + std::to_string(upstream_port_);
  if (!upstream_url.starts_with(from)) return std::string(upstream_url);
  std::string_view rest = upstream_url.substr(from.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?') {
    return std::string(upstream_url);  // another port that starts with the same digits
  }
  return url() + std::string(rest);
}

// The fault goes to a connection accepted later, in the order pushed. Connections already open are
// not affected.
void FaultProxy::Push(Fault fault) {
  std::lock_guard lock(mu_);
  script_.push_back(fault);
}

void FaultProxy::Push(const std::vector<Fault>& faults) {
  std::lock_guard lock(mu_);
  script_.insert(script_.end(), faults.begin(), faults.end());
}

void FaultProxy::CorruptBody(std::string path, std::int64_t offset, int times) {
  std::lock_guard lock(mu_);
  // A positive `times` is counted down to 0, where the rule is spent. A negative one never runs
  // out.
  rules_.push_back({std::move(path), offset, times});
}

int FaultProxy::FaultsPending() const {
  std::lock_guard lock(mu_);
  // Counts faults not yet given to a connection. One that was handed out but has not struck is no
  // longer included.
  return static_cast<int>(script_.size());
}

std::vector<std::string> FaultProxy::Targets() const {
  // Returns a copy made under the lock, since workers may add targets at any time.
  std::lock_guard lock(mu_);
  return targets_;
}

void FaultProxy::Seen(std::string target) {
  std::lock_guard lock(mu_);
  targets_.push_back(std::move(target));
}

void FaultProxy::CorruptRange(const std::string& path, std::int64_t first, std::span<char> body) {
  std::lock_guard lock(mu_);
  const std::int64_t end = first + static_cast<std::int64_t>(body.size());
  for (BodyRule& rule : rules_) {
    // The piece covers `first` up to but not including `end`. With `first` 1300, 200 bytes and a
    // rule at 1450, the byte at index 150 is flipped. Two live rules for the same byte would
    // cancel each other out.
    if (rule.times == 0 || rule.path != path || rule.offset < first || rule.offset >= end) {
      continue;
    }
    body[static_cast<std::size_t>(rule.offset - first)] ^= static_cast<char>(0xff);
    if (rule.times > 0) --rule.times;
    ++corrupted_;
  }
}

void FaultProxy::Track(int fd) {
  std::lock_guard lock(mu_);
  live_.insert(fd);
}

void FaultProxy::Untrack(int fd) {
  std::lock_guard lock(mu_);
  live_.erase(fd);
}

void FaultProxy::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || stopping_) return;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++connections_;
    std::optional<Fault> fault;
    // Held to the end of this round, so the destructor finds a new socket and its worker either
    // both listed or both absent.
    std::lock_guard lock(mu_);
    if (!script_.empty()) {
      fault = script_.front();
      script_.pop_front();
    }
    // Listed before the worker starts, so its Untrack cannot come first and leave a dead number in
    // the set.
    live_.insert(client);
    // Finished workers are collected as new ones come, so a long campaign does
    // not pile up threads.
    std::erase_if(workers_, [](Worker& w) {
      // Only finished workers are joined. They have made their last use of mu_, so joining them
      // under the lock cannot deadlock, and the acceptor does not wait for a running relay.
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    // The flag is shared by the thread and its entry in workers_, so neither depends on the
    // other's lifetime or on where the vector moves the entry.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([this, client, fault, done] {
                                Connection(*this, client, fault).Run();
                                done->store(true);
                              }),
                              done});
  }
}

}  // namespace orvane::testing
