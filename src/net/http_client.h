// A small HTTP client over libcurl, shared by the update server client, the
// remote-file facility and the error-report client: GET and POST requests with
// connection and idle time limits, proxies from the environment, redirects, HTTP/2
// where the server offers it, and TLS that is always verified.
//
// One HttpClient serves any number of threads at once. It keeps a pool of idle
// curl handles so that later requests reuse earlier connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace orvane::net {

// Names the environment variable that adds a CA bundle when the settings name none.
inline constexpr const char* kCaBundleVariable = "ORVANE_CA_BUNDLE";

struct TransportSettings {
  // Name look-up, TCP connect, proxy tunnel and TLS handshake together.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // Once connected, a request fails when no byte was sent or received for this long.
  // There is no limit on the request as a whole.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Redirects followed before the request fails.
  int max_redirects = 10;
  // PEM certificates trusted in addition to the system's. Empty: the file named by
  // ORVANE_CA_BUNDLE, if that is set. Certificates are always verified.
  std::optional<std::filesystem::path> ca_bundle;
  // Where the system keeps its trusted certificates, first found wins: the same
  // executable runs on every distribution, whatever path its TLS library was built
  // with. None found: the TLS library's own default.
  std::vector<std::filesystem::path> system_ca_bundles = SystemCaBundles();

  // Linux: the bundles of Debian and Ubuntu (also Arch and Gentoo), Fedora and RHEL,
  // openSUSE and Alpine, in that order. Windows: none (the system's store).
  static std::vector<std::filesystem::path> SystemCaBundles();
};

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of `name` (compared without regard to case), or nullopt.
[[nodiscard]] std::optional<std::string_view> FindHeader(const Headers& headers,
                                                         std::string_view name);

struct Request {
  std::string url;  // absolute http or https URL
  Headers headers;  // sent in addition to curl's own (for example "Range")
  // A stop request ends the transfer within about a second; the request then fails
  // with ErrorKind::kCancelled ("<method> <url>: cancelled").
  std::stop_token stop;
};

// The final response, after redirects.
struct ResponseHead {
  long status = 0;
  std::string url;       // the address that answered
  std::string protocol;  // "HTTP/1.1", "HTTP/2", ...
  Headers headers;       // in the order received
};

enum class Flow { kContinue, kStop };

// Callbacks of one request, run on the calling thread. kStop ends the transfer
// without reading further and Get succeeds; an error ends it too and Get returns
// that error as it is.
struct ResponseHandlers {
  // Once, when the final response's headers are in; empty: read the body.
  std::function<Result<Flow>(const ResponseHead&)> on_head;
  // For each piece of the final response's body, in order; empty: discard it.
  std::function<Result<Flow>(std::span<const std::byte>)> on_body;
};

// Detail of a failed transfer (no answer, timeout, TLS, proxy, redirects), found
// with Error::Find<TransportError>().
class TransportError : public ErrorDetail {
 public:
  TransportError(int curl_code, std::string url, bool timed_out)
      : curl_code_(curl_code), url_(std::move(url)), timed_out_(timed_out) {}
  [[nodiscard]] std::string_view TypeName() const override { return "TransportError"; }
  [[nodiscard]] int CurlCode() const { return curl_code_; }
  [[nodiscard]] const std::string& Url() const { return url_; }
  // The connect or idle limit ran out.
  [[nodiscard]] bool TimedOut() const { return timed_out_; }

 private:
  int curl_code_;
  std::string url_;
  bool timed_out_;
};

// Keeps the TLS library from cleaning itself up at exit, under threads that may
// still be using it, whichever part of the process first touches it. Cheap: the
// HTTP library itself is set up by HttpClient::New on first use, so that commands
// which start the application first pay nothing for it before the start.
[[nodiscard]] Result<> InitLibrary();

class HttpClient {
 public:
  // Initialises libcurl for the process on first use. Fails when the CA bundle
  // cannot be read or holds no certificate.
  [[nodiscard]] static Result<std::shared_ptr<HttpClient>> New(TransportSettings settings = {});

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs a GET and hands the final response to `handlers`. Any status is a
  // success here; failures are transfers that got no complete answer, with
  // messages "GET <url>: <what went wrong>" (passwords in URLs are masked).
  [[nodiscard]] Result<ResponseHead> Get(const Request& request,
                                         const ResponseHandlers& handlers = {});
  // Performs a POST of `body`, sent at once (no waiting for "100 Continue"). A
  // redirect is not followed: it is the final response. Failures as for Get, named
  // "POST <url>: ...".
  [[nodiscard]] Result<ResponseHead> Post(const Request& request, std::string_view body,
                                          const ResponseHandlers& handlers = {});

  [[nodiscard]] const TransportSettings& Settings() const;

 private:
  class Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The proxy that a request with `scheme` ("http" or "https") goes through, from
// HTTP_PROXY/http_proxy or HTTPS_PROXY/https_proxy, and the hosts that bypass it,
// from NO_PROXY/no_proxy. The lower-case variable wins when both are set. In a CGI
// environment (REQUEST_METHOD set) HTTP_PROXY is ignored: a client's "Proxy"
// header arrives there under that name.
struct ProxySettings {
  std::string proxy;     // empty: a direct connection
  std::string no_proxy;  // comma-separated host names, domains, addresses; "*" all
};
using EnvLookup = std::function<const char*(const char*)>;
[[nodiscard]] ProxySettings ProxyFromEnvironment(std::string_view scheme,
                                                 const EnvLookup& getenv = nullptr);

// `url` with the password of its user information replaced by "xxxxx", for
// messages and logs.
[[nodiscard]] std::string RedactUrl(std::string_view url);

// Succeeds when `url` starts with the scheme http or https (in any case). Otherwise
// fails, before anything is opened, with "<url>: unsupported URL scheme \"<scheme>\"
// (only http and https)" or, for text without a scheme such as a local path,
// "<url>: not a URL (only http and https)"; the URL's password is masked.
[[nodiscard]] Result<> CheckHttpUrl(std::string_view url);

}  // namespace orvane::net
