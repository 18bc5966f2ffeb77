// The address of a project at the error-reporting service, parsed from its DSN:
//   <scheme>://<public key>[:<secret>]@<host>[:<port>]/<path.../>project id
// A DSN carries the project's key: nothing here formats a Dsn for a log line, and
// parse errors never quote the text they were given.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace orvane::sentry {

struct Dsn {
  std::string scheme;      // "http" or "https"
  std::string public_key;  // never empty
  std::string secret_key;  // empty unless the DSN has one
  std::string host;        // an IPv6 address keeps its brackets
  int port = 0;            // the scheme's default when the DSN names none
  std::string path;        // begins and ends with "/"
  std::string project_id;  // never empty

  // Where events are posted.
  [[nodiscard]] std::string StoreUrl() const;
  // The value of the X-Sentry-Auth header; `client` is "<name>/<version>".
  [[nodiscard]] std::string AuthHeader(std::string_view client) const;
};

[[nodiscard]] Result<Dsn> ParseDsn(std::string_view text);

}  // namespace orvane::sentry
