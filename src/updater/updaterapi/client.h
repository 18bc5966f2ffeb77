// The update server client: three read operations, each a GET of a path of the
// server's layout (updateserver/layout.h) below the base URL, answered with one
// JSON document holding an update message.
//
// A request that fails in a way another attempt may get past (net::IsTransient: no
// connection, a connection cut or reset before, inside or after the headers, a
// timeout; or a status among net::IsTransientStatus, such as 503) is sent again
// after a growing pause, each retry logged at warning level, up to the retry
// policy's count; the last failure is then returned as it is. Answers that are
// plainly wrong (404, a whole body that does not decode) fail at once. The files an
// answer names must have http or https URLs, or the answer is refused.
//
// A Client does not change after NewClient and its HTTP client serves several
// threads at once, so one Client may be used from several threads at the same time.
#pragma once

#include <google/protobuf/message.h>

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "net/http_client.h"
#include "net/retry.h"
#include "proto/updater/updater.pb.h"

namespace orvane::updaterapi {

// A request that the server answered with a status other than 200 (redirects that
// were followed aside). Callers find it anywhere in a wrapped error with
// Error::Find<HTTPError>(). The response's body was not read.
class HTTPError : public ErrorDetail {
 public:
  HTTPError(std::string url, net::ResponseHead response)
      : url_(std::move(url)), response_(std::move(response)) {}

  // The full address that was requested.
  [[nodiscard]] const std::string& URL() const { return url_; }
  // The status code and headers of the answer.
  [[nodiscard]] const net::ResponseHead& Response() const { return response_; }
  [[nodiscard]] long StatusCode() const { return response_.status; }
  // "invalid status code for GET <url>: <status>", the URL's password masked.
  [[nodiscard]] std::string Error() const;

  [[nodiscard]] std::string_view TypeName() const override { return "HTTPError"; }

 private:
  std::string url_;
  net::ResponseHead response_;
};

class Client {
 public:
  // The latest build of `app` on `channel`.
  [[nodiscard]] Result<proto::updater::BuildInfo> GetLatestVersion(std::string_view app,
                                                                   std::string_view channel) const;
  // The chain of patches from `from_version` to `to_version`.
  [[nodiscard]] Result<proto::updater::UpgradePath> GetUpgradePath(
      std::string_view app, std::string_view channel, std::string_view from_version,
      std::string_view to_version) const;
  // One given build.
  [[nodiscard]] Result<proto::updater::BuildInfo> GetBuildInfo(std::string_view app,
                                                               std::string_view channel,
                                                               std::string_view version) const;

  // GETs `path` (an absolute path, with an optional query) at the base URL's host
  // and decodes the answer into `message`. The base URL's own path and query are
  // not used.
  [[nodiscard]] Result<> Get(google::protobuf::Message& message, std::string_view path) const;

  [[nodiscard]] const std::string& BaseURL() const { return base_url_; }

  // The same client, whose requests and waits between retries end with a
  // kCancelled error once `stop` is asked to stop.
  [[nodiscard]] Client WithStop(std::stop_token stop) const {
    Client copy = *this;
    copy.stop_ = std::move(stop);
    return copy;
  }

 private:
  friend Result<Client> NewClient(std::shared_ptr<net::HttpClient>, std::string_view,
                                  net::RetryPolicy);
  Client(std::shared_ptr<net::HttpClient> http_client, std::string base_url,
         net::RetryPolicy retry)
      : http_client_(std::move(http_client)), base_url_(std::move(base_url)), retry_(retry) {}

  // One attempt at GET `target`.
  [[nodiscard]] Result<> GetOnce(google::protobuf::Message& message, const std::string& target,
                                 const std::string& shown) const;

  std::shared_ptr<net::HttpClient> http_client_;
  std::string base_url_;  // as parsed
  net::RetryPolicy retry_;
  std::stop_token stop_;
};

// A client of the server at `base_url`, performing its requests with `http_client`
// and retrying them as `retry` says. A text that does not parse as an absolute URL
// is an error.
[[nodiscard]] Result<Client> NewClient(std::shared_ptr<net::HttpClient> http_client,
                                       std::string_view base_url, net::RetryPolicy retry = {});

}  // namespace orvane::updaterapi
