// Retrying HTTP requests: which failures another attempt may get past, and the
// pauses between attempts. Shared by the update server client and the remote-file
// facility so that both treat a flaky network alike.
#pragma once

#include <chrono>

#include "errors/error.h"

namespace orvane::net {

struct RetryPolicy {
  // Failed attempts in a row before a request gives up.
  int max_retries = 5;
  // Pause before the first retry; doubled for each further one, up to the maximum.
  std::chrono::milliseconds retry_delay = std::chrono::milliseconds(500);
  std::chrono::milliseconds max_retry_delay = std::chrono::seconds(8);
};

// The pause before retry `n` (1 for the first).
[[nodiscard]] std::chrono::milliseconds Backoff(const RetryPolicy& policy, int n);

// A transfer that got no whole answer for a reason that may pass: no connection, a
// connection dropped or reset before, inside or after the response headers, a body
// cut short of its length, a timeout, a failed TLS handshake. Found through the
// TransportError detail anywhere in `e`'s chain.
[[nodiscard]] bool IsTransient(const Error& e);

// Statuses by which a server (or a proxy before it) asks to be asked again later:
// 408, 429, 502, 503 and 504.
[[nodiscard]] bool IsTransientStatus(long status);

}  // namespace orvane::net
