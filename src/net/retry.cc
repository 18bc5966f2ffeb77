/*
 * Doubles a retry pause up to its cap and sorts failed transfers and HTTP statuses into those
 * worth another attempt.
 */
#include "net/retry.h"

#include <curl/curl.h>

#include <algorithm>

#include "net/http_client.h"

namespace orvane::net {

// Stopping at the cap keeps a large n from overflowing. With 500 ms and 8 s, n = 4 gives 4 s, and
// from n = 5 on it stays 8 s.
std::chrono::milliseconds Backoff(const RetryPolicy& policy, int n) {
  std::chrono::milliseconds d = policy.retry_delay;
  for (int i = 1; i < n && d < policy.max_retry_delay; ++i) d *= 2;
  return std::min(d, policy.max_retry_delay);
}

bool IsTransient(const Error& e) {
  const auto* t = e.Find<TransportError>();
  if (t == nullptr) return false;
  if (t->TimedOut()) return true;
  switch (t->CurlCode()) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_HTTP2:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

bool IsTransientStatus(long status) {
  return status == 408 || status == 429 || status == 502 || status == 503 || status == 504;
}

}  // namespace orvane::net
