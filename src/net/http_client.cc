/*
 * Runs HTTP GET and POST requests over libcurl and hands the response to the caller's handlers
 * while it arrives. A request borrows a curl handle from a small pool, and Run performs one hop at
 * a time, following redirects itself for GET. Each hop has its own Exchange, which curl's
 * callbacks fill in and which Perform reads afterwards to tell a deliberate stop from a failure.
 * Init must succeed before any request, because it loads the trust settings and the share that all
 * handles use for name look-ups and TLS sessions.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include "net/tls_trust.h"

namespace orvane::net {
namespace {

using Clock = std::chrono::steady_clock;

// Idle handles kept for reuse; each holds its own open connections.
constexpr std::size_t kMaxIdleHandles = 16;
// A redirect's own body is read and dropped so that its connection can be reused;
// past this much it is cheaper to drop the connection.
constexpr std::size_t kMaxDiscardedBody = 64 * 1024;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// Strings that curl allocates, such as the one curl_url_get returns, must go back through
// curl_free rather than delete.
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Share = std::unique_ptr<CURLSH, ShareDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// The TLS library is prepared before curl is initialised. The result of curl_global_init is kept
// in a static, so a failure is reported again to later callers and not retried.
Result<> GlobalInit() {
  if (auto r = internal::PrepareTlsLibrary(); !r) return r;
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) {
    return Fail(Errorf("failed to initialise libcurl: {}", curl_easy_strerror(code)));
  }
  return {};
}

// Changes A to Z alone, whatever the locale; other bytes pass through, so names compare the same
// on every system.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns a view into the input, so it is valid only as long as that text. The back also loses CR
// and LF, because curl passes header lines with their line ending.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Other 3xx answers, such as 300 and 304, are delivered to the caller as ordinary responses.
bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whole seconds print as seconds, the rest as milliseconds: 30000 gives "30s", 1500 gives
// "1500ms".
std::string FormatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// The scheme of an absolute URL, lower-cased, or an error naming what is wrong.
Result<std::string> SchemeOf(const std::string& url) {
  Url u(curl_url());
  if (!u) return Fail(Errorf("out of memory"));
  // With no flags curl does not guess a missing scheme, so "example.com/x" fails here instead of
  // being taken for http.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail(Errorf("{}", curl_url_strerror(rc)));
  }
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) {
    return Fail(Errorf("URL has no scheme"));
  }
  CurlString scheme(raw);
  std::string s = AsciiLower(scheme.get());
  if (s != "http" && s != "https") return Fail(Errorf("unsupported protocol scheme \"{}\"", s));
  return s;
}

// State of one request/response exchange (one hop of a redirect chain). Curl's
// callbacks see it through their user pointer.
struct Exchange {
  // The handlers are borrowed from the caller of Run, which blocks until the exchange is over, so
  // the pointer stays valid throughout.
  const ResponseHandlers* handlers = nullptr;
  CURL* easy = nullptr;
  std::chrono::milliseconds idle_timeout{};
  bool follow_redirects = true;
  std::stop_token stop;
  // Curl reports just that a callback aborted the transfer. This flag, idle_expired, stopped and
  // handler_error record why, and Perform turns them into the result.
  bool cancelled = false;

  // Idle tracking: armed once the connection is up.
  bool connected = false;
  Clock::time_point last_activity = Clock::now();
  // Starting at -1 makes the first progress call differ from any real byte count, so it counts as
  // activity.
  curl_off_t last_down = -1, last_up = -1;
  bool idle_expired = false;

  ResponseHead head;
  bool headers_done = false;
  bool head_delivered = false;
  bool redirect = false;  // this response is a redirect to follow
  std::size_t discarded = 0;
  bool stopped = false;  // a handler (or the discard limit) asked to stop
  std::optional<Error> handler_error;

  void Touch() { last_activity = Clock::now(); }

  // Runs a handler, turning an escaping exception into an error: unwinding through
  // curl's C frames is not an option.
  template <class F>
  bool Call(F&& f) {
    // Returns true to go on. False makes the calling callback abort the transfer, with either
    // handler_error set (a failure) or stopped set (a wanted end, which Perform reports as
    // success).
    Result<Flow> r = [&]() -> Result<Flow> {
      try {
        return f();
      } catch (const std::exception& e) {
        return Fail(Errorf("response handler failed: {}", e.what()));
      }
    }();
    if (!r) {
      handler_error = r.error();
      return false;
    }
    if (*r == Flow::kStop) {
      stopped = true;
      return false;
    }
    return true;
  }

  // The flag is set before the handler runs, so the head is handed over at most once per exchange,
  // even when the handler fails. The return value has the same meaning as that of Call.
  bool DeliverHead() {
    head_delivered = true;
    char* effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      head.url = effective;
    }
    if (!handlers->on_head) return true;
    return Call([&] { return handlers->on_head(head); });
  }
};

// Curl calls this once per header line. Returning anything but the line's length aborts the
// transfer, which is how a handler's stop or error gets out.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * count;
  x->Touch();
  std::string_view line(data, len);
  // Trailers still count as activity for the idle timeout, but are dropped so that they cannot
  // alter a head already delivered.
  if (x->headers_done) return len;  // trailers

  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx one, or the first).
    x->head.headers.clear();
    std::string_view rest = line.substr(5);
    size_t sp = rest.find(' ');
    x->head.protocol = "HTTP/" + std::string(rest.substr(0, sp));
    x->head.status = 0;
    if (sp != std::string_view::npos) {
      // For "HTTP/1.1 200 OK" the rest is "1.1 200 OK", the space is at 3 and the code is "200",
      // built up as 2, 20, 200. A status line without a number leaves the status at 0.
      std::string_view code = Trim(rest.substr(sp + 1)).substr(0, 3);
      for (char c : code) {
        if (c < '0' || c > '9') break;
        x->head.status = x->head.status * 10 + (c - '0');
      }
    }
    return len;
  }

  std::string_view trimmed = Trim(line);
  if (trimmed.empty()) {
    // The blank line after a 100 or 103 does not end the head: headers_done stays false, and the
    // next status line clears the interim headers.
    if (x->head.status < 200) return len;  // an interim response; the real one follows
    x->headers_done = true;
    if (x->follow_redirects && IsFollowedRedirect(x->head.status) &&
        FindHeader(x->head.headers, "Location")) {
      // The head of a followed redirect is not delivered, so the handlers see just the final
      // response of the chain.
      x->redirect = true;
      return len;
    }
    return x->DeliverHead() ? len : 0;
  }

  if ((line.front() == ' ' || line.front() == '\t') && !x->head.headers.empty()) {
    // Obsolete line folding continues the previous value.
    x->head.headers.back().value += " ";
    x->head.headers.back().value += trimmed;
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  x->head.headers.push_back(
      {std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
  return len;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * count;
  x->Touch();
  if (x->redirect) {
    // With pieces of 16 KiB, four make exactly 64 KiB and are still accepted; the fifth stops the
    // transfer. Perform treats that stop as success, so Run goes on to the next hop.
    x->discarded += len;
    if (x->discarded <= kMaxDiscardedBody) return len;
    x->stopped = true;
    return 0;
  }
  // The head normally went out at the blank line. This check keeps the order of head before body
  // for the handlers in any other case.
  if (!x->head_delivered && !x->DeliverHead()) return 0;
  if (!x->handlers->on_body) return len;
  std::span<const std::byte> piece(reinterpret_cast<const std::byte*>(data), len);
  return x->Call([&] { return x->handlers->on_body(piece); }) ? len : 0;
}

// Curl calls this regularly, also while no data moves, so cancellation and the idle timeout are
// noticed on a silent connection. A non-zero return aborts the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* x = static_cast<Exchange*>(user);
  if (x->stop.stop_requested()) {
    x->cancelled = true;
    return 1;
  }
  if (down != x->last_down || up != x->last_up) {
    x->last_down = down;
    x->last_up = up;
    x->Touch();
  }
  // Until the connection is up, the connect timeout applies instead; a slow connect is not
  // reported as an idle transfer.
  if (x->connected && Clock::now() - x->last_activity >= x->idle_timeout) {
    x->idle_expired = true;
    return 1;
  }
  return 0;
}

// Curl calls this when the connection is ready and the request is about to be sent. Restarting the
// clock here keeps the time spent connecting out of the idle time.
int OnConnected(void* user, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(user);
  x->connected = true;
  x->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

}  // namespace

// Prepares the TLS library alone; curl's own global initialisation waits for the first client, in
// GlobalInit.
Result<> InitLibrary() { return internal::PrepareTlsLibrary(); }

// Names match without regard to case, and the first of several equal names wins. The result is a
// view into `headers` and must not outlive it.
std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name) {
  const std::string want = AsciiLower(name);
  for (const Header& h : headers) {
    if (h.name.size() == want.size() && AsciiLower(h.name) == want) return h.value;
  }
  return std::nullopt;
}

// An empty variable counts as unset. An empty `getenv` means the process environment, and a scheme
// other than http or https gets no proxy.
ProxySettings ProxyFromEnvironment(std::string_view scheme, const EnvLookup& getenv) {
  auto get = [&](const char* name) -> std::string {
    const char* v = getenv ? getenv(name) : std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  // The first non-empty variable, lower case first.
  auto first = [&](const char* lower, const char* upper) {
    std::string v = get(lower);
    return v.empty() ? get(upper) : v;
  };
  ProxySettings out;
  if (scheme == "https") {
    out.proxy = first("https_proxy", "HTTPS_PROXY");
  } else if (scheme == "http") {
    // Under CGI a client's "Proxy" request header arrives as HTTP_PROXY, so the upper-case name is
    // not read when REQUEST_METHOD shows such an environment.
    const bool cgi = !get("REQUEST_METHOD").empty();
    out.proxy = cgi ? get("http_proxy") : first("http_proxy", "HTTP_PROXY");
  }
  out.no_proxy = first("no_proxy", "NO_PROXY");
  return out;
}

std::string RedactUrl(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  // The last "@" ends the user information, so a password that itself contains "@" is hidden
  // whole.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start + colon + 1));
  out += "xxxxx";
  out += url.substr(auth_start + at);
  return out;
}

// Judges the scheme alone, not the host or path. "localhost:8080" parses as the scheme "localhost"
// and gets the second error; "/a/b" has no colon and gets the first.
Result<> CheckHttpUrl(std::string_view url) {
  // RFC 3986: a letter, then letters, digits, "+", "-" or ".", up to the ":".
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto scheme_char = [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !letter(url[0]) ||
      !std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), scheme_char)) {
    return Fail(Errorf("{}: not a URL (only http and https)", RedactUrl(url)));
  }
  const std::string scheme = AsciiLower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") {
    return Fail(
        Errorf("{}: unsupported URL scheme \"{}\" (only http and https)", RedactUrl(url), scheme));
  }
  return {};
}

class HttpClient::Impl {
 public:
  explicit Impl(TransportSettings s) : settings(std::move(s)) {}
  ~Impl() {
    // Handles hold references into the share: they go first.
    idle.clear();
    share.reset();
  }

  Result<> Init() {
    if (auto r = GlobalInit(); !r) return r;
    if (!settings.ca_bundle) {
      // A bundle in the settings wins over the environment variable, and an empty variable is
      // ignored. The choice is stored in `settings`, so Settings() shows it.
      if (const char* env = std::getenv(kCaBundleVariable); env != nullptr && *env != '\0') {
        settings.ca_bundle = std::filesystem::path(env);
      }
    }
    auto loaded = internal::TlsTrust::Load(settings.ca_bundle, settings.system_ca_bundles);
    if (!loaded) return Fail(loaded.error());
    trust.emplace(std::move(*loaded));
    share.reset(curl_share_init());
    if (!share) return Fail(Errorf("failed to initialise libcurl: out of memory"));
    CURLSH* sh = share.get();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Unlock);
    // The share keeps this raw pointer for its lock callbacks, so the Impl must stay at one
    // address; New creates it on the heap before calling Init.
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    // Name look-ups and TLS sessions are shared; connections stay with the handle
    // that opened them (sharing those between threads is not supported).
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return {};
  }

  // Takes the handle released last, whose connections are the likeliest to be still open. The
  // result is empty when curl cannot create a handle, which Run checks.
  Easy Acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        Easy e = std::move(idle.back());
        idle.pop_back();
        return e;
      }
    }
    return Easy(curl_easy_init());
  }

  void Release(Easy e) {
    // Reset drops the options (and the pointers into the finished request) but keeps
    // the handle's open connections.
    curl_easy_reset(e.get());
    std::lock_guard lock(pool_mu);
    // When 16 handles are already idle, this one is freed instead, which closes its connections.
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(e));
  }

  // One hop: `body` makes it a POST.
  Result<> Perform(CURL* easy, const std::string& url, const Request& request,
                   std::optional<std::string_view> body, Exchange& x);
  Result<ResponseHead> Run(const Request& request, std::optional<std::string_view> body,
                           const ResponseHandlers& handlers);

  TransportSettings settings;
  std::optional<internal::TlsTrust> trust;
  Share share;
  // One mutex for each kind of shared data, indexed by curl's own enum, so a name look-up does not
  // wait for the TLS session cache.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mu;
  std::vector<Easy> idle;

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

Result<> HttpClient::Impl::Perform(CURL* easy, const std::string& url, const Request& request,
                                   std::optional<std::string_view> body, Exchange& x) {
  const std::string_view method = body ? "POST" : "GET";
  const std::string shown = RedactUrl(url);
  auto scheme = SchemeOf(url);
  if (!scheme) return Fail(Errorf("{} {}: {}", method, shown, scheme.error().Message()));
  if (request.stop.stop_requested()) {
    return Fail(Errorf(ErrorKind::kCancelled, "{} {}: cancelled", method, shown));
  }

  std::vector<std::string> lines;
  for (const Header& h : request.headers) {
    // In curl's header syntax "Name;" sends the header with an empty value, while "Name:" would
    // remove it.
    lines.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // "Expect:" keeps curl from waiting for a 100 Continue before larger bodies.
  if (body) lines.emplace_back("Expect:");
  HeaderList headers;
  for (const std::string& line : lines) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l == nullptr) return Fail(Errorf("{} {}: out of memory", method, shown));
    // Appending returns the head of the list, which stays the same after the first line, so
    // ownership is taken once; resetting again would free the list in use.
    if (!headers) headers.reset(l);
  }
  // Looked up for each hop, since a redirect from http to https may need another proxy.
  const ProxySettings proxy = ProxyFromEnvironment(*scheme);
  // Curl keeps raw pointers to this buffer, the header list, the body and `x`. They end with this
  // call or soon after, so the handle must be reset before its next transfer, as Run and Release
  // do.
  char errbuf[CURL_ERROR_SIZE] = {};

  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption o, auto v) {
    // The first failure is kept and the remaining options are skipped, so one check after the list
    // is enough.
    if (set == CURLE_OK) set = curl_easy_setopt(easy, o, v);
  };
  opt(CURLOPT_URL, url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  if (body) {
    opt(CURLOPT_POST, 1L);
    // Never a null pointer: curl would read the body from a callback instead.
    opt(CURLOPT_POSTFIELDS, body->empty() ? "" : body->data());
    // The explicit size lets a body contain zero bytes; without it curl would measure the body as
    // a C string.
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    opt(CURLOPT_HTTPGET, 1L);
  }
  // Keeps curl from using signals for timeouts, which does not work in a program with several
  // threads.
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_ERRORBUFFER, errbuf);
  opt(CURLOPT_SHARE, share.get());
  opt(CURLOPT_FOLLOWLOCATION, 0L);  // followed here, so that each hop picks its proxy
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  // No limit on the total time: a long download may go on as long as data moves, and OnProgress
  // ends one that stalls.
  opt(CURLOPT_TIMEOUT_MS, 0L);
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_PROXY, proxy.proxy.c_str());  // "" turns curl's own environment look-up off
  opt(CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  // Without this, a proxy's answer to CONNECT would reach OnHeader and be taken for the head of
  // the real response.
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  opt(CURLOPT_HTTPHEADER, headers.get());
  opt(CURLOPT_HEADERFUNCTION, &OnHeader);
  opt(CURLOPT_HEADERDATA, &x);
  opt(CURLOPT_WRITEFUNCTION, &OnBody);
  opt(CURLOPT_WRITEDATA, &x);
  // Progress calls are off by default; without them neither cancellation nor the idle timeout
  // would work.
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, &OnProgress);
  opt(CURLOPT_XFERINFODATA, &x);
  opt(CURLOPT_PREREQFUNCTION, &OnConnected);
  opt(CURLOPT_PREREQDATA, &x);
  if (set == CURLE_OK) set = trust->Apply(easy);
  if (set != CURLE_OK) return Fail(Errorf("{} {}: {}", method, shown, curl_easy_strerror(set)));
  // A libcurl without HTTP/2 still speaks HTTP/1.1.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

  const CURLcode rc = curl_easy_perform(easy);
  if (rc == CURLE_OK) {
    // Curl takes a connection closed inside the headers for the end of a response
    // that has no body; it is a cut, and another attempt may well get it all.
    if (!x.headers_done) {
      return Fail(Error::WithDetail(
          fmt::format("{} {}: connection closed inside the response headers", method, shown),
          std::make_shared<TransportError>(CURLE_PARTIAL_FILE, url, false)));
    }
    return {};
  }
  // The recorded reasons come before curl's own code, which for an abort by a callback would just
  // say that the callback failed.
  if (x.handler_error) return Fail(*x.handler_error);
  if (x.stopped) return {};
  if (x.cancelled) return Fail(Errorf(ErrorKind::kCancelled, "{} {}: cancelled", method, shown));
  if (x.idle_expired) {
    return Fail(
        Error::WithDetail(fmt::format("{} {}: no data sent or received for {}", method, shown,
                                      FormatDuration(settings.idle_timeout)),
                          std::make_shared<TransportError>(CURLE_OPERATION_TIMEDOUT, url, true)));
  }
  // The buffer usually holds more detail than the general text for the code, but curl may leave it
  // empty.
  std::string what = errbuf[0] != '\0' ? std::string(Trim(errbuf)) : curl_easy_strerror(rc);
  return Fail(
      Error::WithDetail(fmt::format("{} {}: {}", method, shown, what),
                        std::make_shared<TransportError>(rc, url, rc == CURLE_OPERATION_TIMEDOUT)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const TransportSettings& HttpClient::Settings() const { return impl_->settings; }

// A client exists only once Init has succeeded, so the request methods need not check for a
// missing share or trust store.
Result<std::shared_ptr<HttpClient>> HttpClient::New(TransportSettings settings) {
  auto impl = std::make_unique<Impl>(std::move(settings));
  if (auto r = impl->Init(); !r) return Fail(r.error());
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<ResponseHead> HttpClient::Get(const Request& request, const ResponseHandlers& handlers) {
  return impl_->Run(request, std::nullopt, handlers);
}

Result<ResponseHead> HttpClient::Post(const Request& request, std::string_view body,
                                      const ResponseHandlers& handlers) {
  // An empty body is still a body here: the request stays a POST, because the absence of the
  // optional, not its size, means GET.
  return impl_->Run(request, body, handlers);
}

Result<ResponseHead> HttpClient::Impl::Run(const Request& request,
                                           std::optional<std::string_view> body,
                                           const ResponseHandlers& handlers) {
  // Gives the handle back on every way out, errors included. One handle serves the whole redirect
  // chain, so hops to the same host can reuse a connection.
  struct Lease {
    Impl* impl;
    Easy easy;
    ~Lease() {
      if (easy) impl->Release(std::move(easy));
    }
  } lease{this, Acquire()};
  if (!lease.easy) {
    return Fail(Errorf("{} {}: out of memory", body ? "POST" : "GET", RedactUrl(request.url)));
  }

  std::string url = request.url;
  // Counts the redirects already followed. With max_redirects at 2, up to three requests are sent,
  // and a redirect in the third answer is an error; with 0 the first redirect is.
  for (int redirects = 0;; ++redirects) {
    Exchange x;
    x.handlers = &handlers;
    x.easy = lease.easy.get();
    x.idle_timeout = settings.idle_timeout;
    // A redirected POST would turn into a GET on most answers; callers that post
    // want the answer of the address they posted to.
    x.follow_redirects = !body;
    x.stop = request.stop;
    if (auto r = Perform(lease.easy.get(), url, request, body, x); !r) return Fail(r.error());
    // Also reached when a handler stopped early, so the caller gets the head although the body was
    // not read to its end.
    if (!x.redirect) return std::move(x.head);

    if (redirects >= settings.max_redirects) {
      return Fail(Error::WithDetail(
          fmt::format("GET {}: stopped after {} redirects", RedactUrl(url), redirects),
          std::make_shared<TransportError>(CURLE_TOO_MANY_REDIRECTS, url, false)));
    }
    // Curl resolves the Location against the current URL, so a relative one arrives here as an
    // absolute URL.
    char* next = nullptr;
    if (curl_easy_getinfo(lease.easy.get(), CURLINFO_REDIRECT_URL, &next) != CURLE_OK ||
        next == nullptr) {
      return Fail(Error::WithDetail(
          fmt::format("GET {}: redirect to an unusable location", RedactUrl(url)),
          std::make_shared<TransportError>(CURLE_WEIRD_SERVER_REPLY, url, false)));
    }
    // The string belongs to the handle, so it is copied before the reset below.
    url = next;
    // The next hop starts clean; the connection stays with the handle.
    curl_easy_reset(lease.easy.get());
  }
}

}  // namespace orvane::net
