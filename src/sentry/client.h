// A small client of the error-reporting service. A Hub takes events from any
// thread, queues them and hands them to a background thread that posts them to
// the service's store endpoint. Capturing never waits for the network; Flush waits
// for the queue, up to a limit. Delivery failures are dropped without a word: the
// logger reports through this client, so reporting them there would recurse.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "errors/error.h"
#include "sentry/dsn.h"
#include "sentry/event.h"

namespace orvane::sentry {

inline constexpr std::string_view kSdkName = "orvane.sentry";
inline constexpr std::string_view kSdkVersion = "1.0.0";

struct ClientOptions {
  std::string dsn;  // empty: nothing is ever sent
  // Events made from plain messages carry the stack of the capturing thread.
  bool attach_stacktrace = false;
  std::string release;
  std::string environment;
  std::string server_name;  // empty: the host name
};

class Client;

// Thread-safe. A hub without a client (never bound, or bound to an empty DSN)
// accepts everything and sends nothing.
class Hub {
 public:
  Hub();
  // Stops delivery; what is still queued is dropped.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Starts a client for `options`, replacing the current one. A malformed DSN is
  // an error and leaves the hub as it was.
  [[nodiscard]] Result<> Bind(const ClientOptions& options);
  [[nodiscard]] bool Enabled() const;

  // Fills in the members the client owns (identifier, time, platform, client
  // description, release, environment, server name) where the event has none, and
  // queues it. Returns the event's identifier, or "" when it was not queued (no
  // client, or the queue is full).
  std::string CaptureEvent(Event event);
  // An event at `level` with `message`; with attach_stacktrace on, it carries the
  // calling thread's stack.
  std::string CaptureMessage(std::string message, std::string level = "info");

  // Waits until every queued event has been delivered or given up on, but at most
  // `timeout`. True when the queue is empty (also for a hub without a client).
  bool Flush(std::chrono::milliseconds timeout);

  // Stops delivery for good and drops what is queued; the hub is disabled after.
  void Close();

 private:
  [[nodiscard]] std::shared_ptr<Client> CurrentClient() const;

  mutable std::mutex mu_;
  std::shared_ptr<Client> client_;
};

// The process-wide hub. It lives until the process ends; its delivery thread is
// stopped when the process exits normally.
Hub& CurrentHub();

// Binds the process-wide hub.
[[nodiscard]] Result<> Init(const ClientOptions& options);

}  // namespace orvane::sentry
