#include "sentry/client.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "net/http_client.h"
#include "platform/host.h"

namespace orvane::sentry {
namespace {

// Reports are a courtesy: a slow service must not hold a run up for long, and a
// burst of errors must not grow memory without bound.
constexpr std::chrono::seconds kConnectTimeout{3};
constexpr std::chrono::seconds kIdleTimeout{10};
constexpr std::size_t kMaxQueued = 30;

std::string SdkClient() { return fmt::format("{}/{}", kSdkName, kSdkVersion); }

}  // namespace

// One per bound configuration: the options, a queue of serialised events and the
// thread that posts them through the program's HTTP client (its proxies and trusted
// certificates). Destroying it stops the thread, aborting a transfer in progress.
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
  std::shared_ptr<net::HttpClient> http_;
  // The store address and the headers, the secret among them; never logged.
  net::Request request_;
  std::stop_source stop_transfer_;

  std::mutex mu_;
  std::condition_variable work_cv_;  // queue_ or stop_ changed
  std::condition_variable idle_cv_;  // the queue ran empty
  std::deque<std::string> queue_;
  bool busy_ = false;  // a body is being sent
  bool stop_ = false;
  std::thread worker_;
};

Result<std::shared_ptr<Client>> Client::Start(ClientOptions options, const Dsn& dsn) {
  if (options.server_name.empty()) options.server_name = platform::HostName();
  auto http =
      net::HttpClient::New({.connect_timeout = kConnectTimeout, .idle_timeout = kIdleTimeout});
  if (!http) return Fail(Wrap(http.error(), "failed to create HTTP client"));
  std::shared_ptr<Client> c(new Client(std::move(options)));
  c->http_ = std::move(*http);
  c->request_ = net::Request{
      .url = dsn.StoreUrl(),
      .headers = {{"Content-Type", "application/json"},
                  {"X-Sentry-Auth", dsn.AuthHeader(SdkClient())},
                  {"User-Agent", SdkClient()}},
      .stop = c->stop_transfer_.get_token(),
  };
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
  stop_transfer_.request_stop();
  work_cv_.notify_all();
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
void Client::Send(const std::string& body) { (void)http_->Post(request_, body); }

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
  // Never destroyed: any thread may report until the process ends, so no
  // library it uses may clean itself up at exit under the delivery thread.
  static Hub* hub = [] {
    (void)net::InitLibrary();
    auto* h = new Hub;
    std::atexit([] { CurrentHub().Close(); });
    return h;
  }();
  return *hub;
}

Result<> Init(const ClientOptions& options) { return CurrentHub().Bind(options); }

}  // namespace orvane::sentry
