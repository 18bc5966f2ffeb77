/*
 * Turns an app, channel and version into a GET below the update server's base URL and decodes the
 * JSON answer into a protobuf message. The three typed calls spell their path through
 * ChannelLayout and meet in Client::Get, which resolves it against the base URL, checks the scheme
 * and runs the retry loop. Each attempt is one GetOnce, which reads the body, decodes it and
 * refuses file URLs that are not http or https. Failures travel as Result errors, and the
 * HTTPError detail attached to a bad status is what lets the loop decide whether to try again.
 * Calls share only the client's members, which these const methods leave unchanged.
 */
#include "updater/updaterapi/client.h"

#include <curl/curl.h>
#include <fmt/chrono.h>

#include <condition_variable>
#include <mutex>

#include "log/log.h"
#include "proto/updater/json.h"
#include "updateserver/layout.h"

// On Windows <curl/curl.h> brings <windows.h>, whose GetMessage macro would rename
// protobuf's Reflection::GetMessage.
#undef GetMessage

namespace orvane::updaterapi {
namespace {

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Parses `text` into `url`: absolute, or relative to what `url` already holds.
Result<> ParseInto(CURLU* url, const std::string& text) {
  // A relative text parses only when the handle already holds a URL. On the fresh handle of
  // NewClient it fails, which is how a base URL without a scheme is refused.
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) {
    return Fail(Errorf("parse \"{}\": {}", net::RedactUrl(text), curl_url_strerror(rc)));
  }
  return {};
}

Result<std::string> UrlText(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  CURLUcode rc = curl_url_get(url, part, &raw, 0);
  if (rc != CURLUE_OK) return Fail(Errorf("{}", curl_url_strerror(rc)));
  // curl allocated the text, so it must go back through curl_free; the owner releases it after the
  // return value has been copied.
  std::unique_ptr<char, CurlStringDeleter> text(raw);
  return std::string(text.get());
}

// The checks of a URL reference that curl leaves out.
Result<> CheckReference(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // the cast lets UTF-8 bytes pass this test.
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f) {
      return Fail(Errorf("parse \"{}\": invalid control character in URL", path));
    }
    // The length test comes first so that the two reads stay inside the view. In "%4" the percent
    // is at 0 and 0 + 2 >= 2, so it is refused; in "a%2F" it is at 1 and 3 < 4, so both digits are
    // checked.
    if (c == '%' && (i + 2 >= path.size() || !IsHex(path[i + 1]) || !IsHex(path[i + 2]))) {
      return Fail(Errorf("parse \"{}\": invalid URL escape \"{}\"", path, path.substr(i, 3)));
    }
  }
  return {};
}

// Fails on the first file of `message` (at any depth) whose URL is set and is not
// http or https: such a location is never to be opened.
Result<> CheckFileUrls(const google::protobuf::Message& message) {
  const auto* type = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  if (type == proto::updater::File::descriptor()) {
    std::string url = reflection->GetString(message, type->FindFieldByName("url"));
    // An unset URL is accepted here; a caller that needs one must check for it.
    if (url.empty()) return {};
    return net::CheckHttpUrl(url);
  }
  for (int i = 0; i < type->field_count(); ++i) {
    const auto* field = type->field(i);
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int k = 0; k < reflection->FieldSize(message, field); ++k) {
        if (auto r = CheckFileUrls(reflection->GetRepeatedMessage(message, field, k)); !r) {
          return r;
        }
      }
    } else if (reflection->HasField(message, field)) {
      // Unset submessages are skipped, since reading one would only yield its default instance.
      if (auto r = CheckFileUrls(reflection->GetMessage(message, field)); !r) return r;
    }
  }
  return {};
}

// Worth another attempt: no whole answer for a passing reason, or an answer that
// asks for one.
bool IsWorthRetrying(const ::orvane::Error& e) {
  if (net::IsTransient(e)) return true;
  // A status is visible only through the HTTPError that GetOnce attaches. Without that detail, and
  // if not transient, an error ends the retries.
  const auto* status = e.Find<HTTPError>();
  return status != nullptr && net::IsTransientStatus(status->StatusCode());
}

// A parameter that UrlPath refuses, such as a version of "..", fails here before any request is
// sent.
template <class Message>
Result<Message> GetMessage(const Client& client, const updateserver::ServerPath& path) {
  auto url_path = path.UrlPath();
  if (!url_path) return Fail(url_path.error());
  Message m;
  if (auto r = client.Get(m, *url_path); !r) return Fail(r.error());
  return m;
}

}  // namespace

std::string HTTPError::Error() const {
  return fmt::format("invalid status code for GET {}: {}", net::RedactUrl(url_), response_.status);
}

Result<Client> NewClient(std::shared_ptr<net::HttpClient> http_client, std::string_view base_url,
                         net::RetryPolicy retry) {
  // GetOnce dereferences the HTTP client without a check, so a null one must be stopped here.
  if (!http_client) return Fail(Errorf("failed to create update server client: no HTTP client"));
  Url url(curl_url());
  if (!url) return Fail(Errorf("failed to parse base URL: out of memory"));
  if (auto r = ParseInto(url.get(), std::string(base_url)); !r) {
    return Fail(Wrap(r.error(), "failed to parse base URL"));
  }
  auto text = UrlText(url.get(), CURLUPART_URL);
  if (!text) return Fail(Wrap(text.error(), "failed to parse base URL"));
  return Client(std::move(http_client), std::move(*text), retry);
}

Result<proto::updater::BuildInfo> Client::GetLatestVersion(std::string_view app,
                                                           std::string_view channel) const {
  const updateserver::ChannelLayout layout{std::string(app), std::string(channel)};
  return GetMessage<proto::updater::BuildInfo>(*this, layout.Latest());
}

Result<proto::updater::UpgradePath> Client::GetUpgradePath(std::string_view app,
                                                           std::string_view channel,
                                                           std::string_view from_version,
                                                           std::string_view to_version) const {
  const updateserver::ChannelLayout layout{std::string(app), std::string(channel)};
  return GetMessage<proto::updater::UpgradePath>(*this,
                                                 layout.UpgradePath(from_version, to_version));
}

Result<proto::updater::BuildInfo> Client::GetBuildInfo(std::string_view app,
                                                       std::string_view channel,
                                                       std::string_view version) const {
  const updateserver::ChannelLayout layout{std::string(app), std::string(channel)};
  return GetMessage<proto::updater::BuildInfo>(*this, layout.Info(version));
}

Result<> Client::Get(google::protobuf::Message& message, std::string_view path) const {
  // Resolve the path against the base: its scheme, user information, host and
  // port stay, its path and query give way to the request's.
  if (auto r = CheckReference(path); !r) return Fail(Wrap(r.error(), "failed to parse path"));
  Url url(curl_url());
  if (!url) return Fail(Errorf("failed to parse path: out of memory"));
  if (auto r = ParseInto(url.get(), base_url_); !r) {
    return Fail(Wrap(r.error(), "failed to parse path"));
  }
  // Must follow the parse of the base, which gives this path the scheme and host it lacks.
  if (auto r = ParseInto(url.get(), std::string(path)); !r) {
    return Fail(Wrap(r.error(), "failed to parse path"));
  }
  auto full = UrlText(url.get(), CURLUPART_URL);
  if (!full) return Fail(Wrap(full.error(), "failed to parse path"));
  const std::string& target = *full;
  // For messages and logs only; the request itself needs the unmasked target.
  const std::string shown = net::RedactUrl(target);

  auto scheme = UrlText(url.get(), CURLUPART_SCHEME);
  // NewClient accepts any scheme curl can parse, so another one, such as ftp, is turned away here,
  // before the first attempt.
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    return Fail(Errorf("failed to build GET request to {}: unsupported protocol scheme \"{}\"",
                       shown, scheme ? *scheme : ""));
  }

  for (int failures = 0;;) {
    auto r = GetOnce(message, target, shown);
    // With max_retries 2 there are at most three attempts: failures is 0, then 1, then 2 at this
    // test, and the third error is returned unchanged.
    if (r || !IsWorthRetrying(r.error()) || failures >= retry_.max_retries) return r;
    ++failures;
    const auto delay = net::Backoff(retry_, failures);
    log::Warnf("GET ({}) failed: {}; retrying in {} (retry {} of {})", shown, r.error(), delay,
               failures, retry_.max_retries);
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    // The predicate is always false, so the wait ends only by timeout or by a stop request, and
    // stop_requested() tells the two apart. The mutex is local, so a pause holds up no other
    // thread using the client.
    if (never.wait_for(lock, stop_, delay, [] { return false; }) || stop_.stop_requested()) {
      return Fail(Errorf(ErrorKind::kCancelled, "GET {}: cancelled", shown));
    }
  }
}

Result<> Client::GetOnce(google::protobuf::Message& message, const std::string& target,
                         const std::string& shown) const {
  // Keeps a retry from mixing with what an earlier attempt decoded. After a failure the message
  // may be empty or partly filled, so callers must not use it.
  message.Clear();
  // Only the first JSON value is read; the transfer stops where it ends.
  proto::updater::JsonValueScanner scanner;
  std::string body;
  net::ResponseHandlers handlers{
      .on_head = [](const net::ResponseHead& head) -> Result<net::Flow> {
        return head.status == 200 ? net::Flow::kContinue : net::Flow::kStop;
      },
      .on_body = [&](std::span<const std::byte> piece) -> Result<net::Flow> {
        std::string_view text(reinterpret_cast<const char*>(piece.data()), piece.size());
        // Appends only as much of the piece as Feed counts, so bytes after the JSON value never
        // reach the decoder.
        body.append(text.substr(0, scanner.Feed(text)));
        return scanner.Done() ? net::Flow::kStop : net::Flow::kContinue;
      }};
  auto head = http_client_->Get({target, {}, stop_}, handlers);
  if (!head) return Fail(Wrap(head.error(), "failed to execute request"));

  // A stop requested by on_head still yields a head, so a bad status is reported here rather than
  // as a failed transfer.
  if (head->status != 200) {
    auto detail = std::make_shared<const HTTPError>(target, std::move(*head));
    // The text is taken before detail is moved from; inside the call below, the order of the two
    // arguments would not be guaranteed.
    std::string text = detail->Error();
    return Fail(::orvane::Error::WithDetail(std::move(text), std::move(detail)));
  }
  if (auto r = proto::updater::DecodeJson(body, message); !r) {
    return Fail(Wrapf(r.error(), "failed to unmarshal GET {}", shown));
  }
  // Runs after decoding and before success is reported, so no caller receives a successful answer
  // with a refused URL in it.
  if (auto r = CheckFileUrls(message); !r) {
    return Fail(Wrapf(r.error(), "invalid file URL in the answer to GET {}", shown));
  }
  return {};
}

}  // namespace orvane::updaterapi
