#include "sentry/client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace orvane::sentry {
namespace {

// Reports are a courtesy: a slow service must not hold a run up for long, and a
// burst of errors must not grow memory without bound.
constexpr long kConnectTimeoutMs = 3'000;
constexpr long kTransferTimeoutMs = 10'000;
constexpr std::size_t kMaxQueued = 30;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

Result<> GlobalInit() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return Fail(Errorf("failed to initialise HTTP client: {}", curl_easy_strerror(code)));
  return {};
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

std::string SdkClient() { return fmt::format("{}/{}", kSdkName, kSdkVersion); }

}  // namespace

// One per bound configuration: the options, a queue of serialised events and the
// thread that posts them. Destroying it stops the thread, aborting a transfer in
// progress.
class Client {
 public:
  static Result<std::shared_ptr<Client>> Start(ClientOptions options, const Dsn& dsn);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] const ClientOptions& options() const { return options_; }
  [[nodiscard]] bool Enqueue(std::string body);
  [[nodiscard]] bool Flush(std::chrono::milliseconds timeout);

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  void Run();
  void Send(const std::string& body);

  ClientOptions options_;
  std::string url_;
  EasyHandle easy_;
  MultiHandle multi_;
  HeaderList headers_;

  std::mutex mu_;
  std::condition_variable work_cv_;  // queue_ or stop_ changed
  std::condition_variable idle_cv_;  // the queue ran empty
  std::deque<std::string> queue_;
  bool busy_ = false;  // a body is being sent
  bool stop_ = false;
  std::atomic<bool> stopping_{false};  // read by the sender without the lock
  std::thread worker_;
};

Result<std::shared_ptr<Client>> Client::Start(ClientOptions options, const Dsn& dsn) {
  if (auto r = GlobalInit(); !r) return Fail(r.error());
  if (options.server_name.empty()) options.server_name = HostName();
  std::shared_ptr<Client> c(new Client(std::move(options)));
  c->url_ = dsn.StoreUrl();
  c->easy_.reset(curl_easy_init());
  c->multi_.reset(curl_multi_init());
  if (!c->easy_ || !c->multi_) return Fail(Errorf("failed to create HTTP client"));

  // "Expect:" keeps curl from waiting for a 100 Continue before larger bodies.
  std::string auth = "X-Sentry-Auth: " + dsn.AuthHeader(SdkClient());
  for (const std::string& h : {std::string("Content-Type: application/json"), auth,
                               std::string("Expect:")}) {
    curl_slist* head = curl_slist_append(c->headers_.get(), h.c_str());
    if (head == nullptr) return Fail(Errorf("failed to create HTTP client"));
    if (!c->headers_) c->headers_.reset(head);  // later appends keep the same head
  }

  CURL* e = c->easy_.get();
  curl_easy_setopt(e, CURLOPT_URL, c->url_.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, c->headers_.get());
  curl_easy_setopt(e, CURLOPT_USERAGENT, SdkClient().c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kTransferTimeoutMs);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &DiscardBody);

  try {
    c->worker_ = std::thread([raw = c.get()] { raw->Run(); });
  } catch (const std::system_error& ex) {
    return Fail(Errorf("failed to start report delivery: {}", ex.what()));
  }
  return c;
}

Client::~Client() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  stopping_.store(true);
  work_cv_.notify_all();
  if (multi_) curl_multi_wakeup(multi_.get());
  if (worker_.joinable()) worker_.join();
}

bool Client::Enqueue(std::string body) {
  {
    std::lock_guard lock(mu_);
    if (stop_ || queue_.size() >= kMaxQueued) return false;
    queue_.push_back(std::move(body));
  }
  work_cv_.notify_one();
  return true;
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

void Client::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) break;
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    Send(body);
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
  queue_.clear();
  idle_cv_.notify_all();
}

// The outcome does not matter: a report that cannot be delivered is dropped.
void Client::Send(const std::string& body) {
  CURL* e = easy_.get();
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  if (curl_multi_add_handle(multi_.get(), e) != CURLM_OK) return;
  // The multi interface lets the destructor wake this loop up at once instead of
  // waiting for a stuck transfer to time out.
  while (!stopping_.load()) {
    int running = 0;
    if (curl_multi_perform(multi_.get(), &running) != CURLM_OK || running == 0) break;
    if (curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  curl_multi_remove_handle(multi_.get(), e);
}

Hub::Hub() = default;

Hub::~Hub() { Close(); }

Result<> Hub::Bind(const ClientOptions& options) {
  std::shared_ptr<Client> next;
  if (!options.dsn.empty()) {
    auto dsn = ParseDsn(options.dsn);
    if (!dsn) return Fail(dsn.error());
    auto started = Client::Start(options, *dsn);
    if (!started) return Fail(started.error());
    next = std::move(*started);
  }
  std::shared_ptr<Client> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(client_, std::move(next));
  }
  // `previous` stops its thread here, outside the lock.
  return {};
}

bool Hub::Enabled() const { return CurrentClient() != nullptr; }

std::shared_ptr<Client> Hub::CurrentClient() const {
  std::lock_guard lock(mu_);
  return client_;
}

std::string Hub::CaptureEvent(Event event) {
  std::shared_ptr<Client> client = CurrentClient();
  if (!client) return {};
  if (event.event_id.empty()) {
    auto id = NewEventId();
    if (!id) return {};
    event.event_id = std::move(*id);
  }
  if (event.timestamp == std::chrono::system_clock::time_point{}) {
    event.timestamp = std::chrono::system_clock::now();
  }
  const ClientOptions& o = client->options();
  if (event.release.empty()) event.release = o.release;
  if (event.environment.empty()) event.environment = o.environment;
  if (event.server_name.empty()) event.server_name = o.server_name;
  if (event.platform.empty()) event.platform = "native";
  if (event.sdk.name.empty()) event.sdk = Sdk{std::string(kSdkName), std::string(kSdkVersion)};
  std::string id = event.event_id;
  if (!client->Enqueue(ToJson(event))) return {};
  return id;
}

std::string Hub::CaptureMessage(std::string message, std::string level) {
  std::shared_ptr<Client> client = CurrentClient();
  if (!client) return {};
  Event event;
  event.level = std::move(level);
  if (client->options().attach_stacktrace) {
    std::vector<StackFrame> frames = Error::New(message).Stack();
    // The report should start at the caller, not inside this client.
    while (!frames.empty() && (frames.front().file.ends_with("sentry/client.cc") ||
                               frames.front().function.starts_with("orvane::sentry::Hub::"))) {
      frames.erase(frames.begin());
    }
    event.threads.push_back(Thread{.current = true, .stacktrace = StacktraceOf(frames)});
  }
  event.message = std::move(message);
  return CaptureEvent(std::move(event));
}

bool Hub::Flush(std::chrono::milliseconds timeout) {
  std::shared_ptr<Client> client = CurrentClient();
  return client == nullptr || client->Flush(timeout);
}

void Hub::Close() {
  std::shared_ptr<Client> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::move(client_);
  }
}

Hub& CurrentHub() {
  // Never destroyed: any thread may report until the process ends. The HTTP
  // library is set up first so that its exit-time clean-up runs after the
  // delivery thread has been stopped.
  static Hub* hub = [] {
    (void)GlobalInit();
    auto* h = new Hub;
    std::atexit([] { CurrentHub().Close(); });
    return h;
  }();
  return *hub;
}

Result<> Init(const ClientOptions& options) { return CurrentHub().Bind(options); }

}  // namespace orvane::sentry
