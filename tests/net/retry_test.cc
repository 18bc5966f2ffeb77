/*
 * Checks how long each retry waits and which failures count as transient, through direct calls
 * with no network and no sleeping.
 */
#include "net/retry.h"

#include "support/test_support.h"

namespace orvane::net {
namespace {

using std::chrono::milliseconds;

TEST(BackoffTest, DoublesFromTheFirstDelayUpToTheMaximum) {
  const RetryPolicy policy{.max_retries = 9, .retry_delay = milliseconds(500),
                           .max_retry_delay = milliseconds(3000)};
  // Retry n waits 500 ms doubled n - 1 times: retry 4 would come to 4000 ms and is cut to 3000,
  // and retry 9 stays there.
  const std::vector<std::pair<int, milliseconds>> cases = {
      {1, milliseconds(500)},  {2, milliseconds(1000)}, {3, milliseconds(2000)},
      {4, milliseconds(3000)}, {9, milliseconds(3000)},
  };
  for (const auto& [n, delay] : cases) EXPECT_EQ(Backoff(policy, n), delay) << "retry " << n;
  // A zero first delay stays zero however often it is doubled.
  EXPECT_EQ(Backoff({.retry_delay = milliseconds(0)}, 4), milliseconds(0));
}

TEST(IsTransientStatusTest, OnlyTheStatusesThatAskForAnotherTry) {
  for (long s : {408, 429, 502, 503, 504}) EXPECT_TRUE(IsTransientStatus(s)) << s;
  for (long s : {200, 204, 206, 301, 400, 401, 403, 404, 410, 416, 500, 501}) {
    EXPECT_FALSE(IsTransientStatus(s)) << s;
  }
}

TEST(IsTransientTest, PlainErrorsAreNot) {
  EXPECT_FALSE(IsTransient(Errorf("unexpected end of JSON input")));
  EXPECT_FALSE(IsTransient(Errorf(ErrorKind::kCancelled, "cancelled")));
}

}  // namespace
}  // namespace orvane::net
