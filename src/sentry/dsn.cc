/*
 * Splits a DSN into its parts and builds from them the address and the authentication header for
 * posting events. Parsing works from left to right, cutting off the scheme, then the authority
 * with keys, host and port, then the path, whose last segment is the project id. Each part is
 * checked against a narrow character set before it is stored, and the two formatting methods rely
 * on that: they insert the parts without any escaping.
 */
#include "sentry/dsn.h"

#include <algorithm>
#include <charconv>

namespace orvane::sentry {
namespace {

// Keys and project ids end up in a header and a URL path; anything beyond the
// URL's unreserved characters could change what the request says.
bool IsUnreserved(char c) {
  // Explicit ASCII ranges, since std::isalnum depends on the locale and is undefined for negative
  // char values.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

bool AllUnreserved(std::string_view s) { return std::ranges::all_of(s, IsUnreserved); }

bool IsHostChar(char c) { return IsUnreserved(c) || c == '%'; }

// The slash is left out because it separates segments; the check of the whole prefix admits it
// separately.
bool IsPathSegmentChar(char c) {
  return IsUnreserved(c) || c == '%' || c == '!' || c == '$' || c == '&' || c == '\'' ||
         c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' ||
         c == ':' || c == '@';
}

Error Invalid(std::string_view why) { return Errorf("invalid DSN: {}", why); }

}  // namespace

Result<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return Fail(Invalid("missing scheme"));
  std::string_view scheme = text.substr(0, sep);
  if (scheme != "http" && scheme != "https") return Fail(Invalid("unsupported scheme"));
  dsn.scheme = std::string(scheme);
  text.remove_prefix(sep + 3);

  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return Fail(Invalid("missing project id"));
  std::string_view authority = text.substr(0, slash);
  std::string_view path = text.substr(slash);  // starts with "/"

  // Splitting at the last at sign leaves any earlier one inside a key, where the character check
  // rejects it. A second colon likewise lands in the secret and fails there.
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return Fail(Invalid("missing public key"));
  std::string_view userinfo = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);

  std::size_t colon = userinfo.find(':');
  std::string_view public_key = userinfo.substr(0, colon);
  if (public_key.empty()) return Fail(Invalid("missing public key"));
  if (!AllUnreserved(public_key)) return Fail(Invalid("bad character in public key"));
  dsn.public_key = std::string(public_key);
  if (colon != std::string_view::npos) {
    std::string_view secret = userinfo.substr(colon + 1);
    if (secret.empty() || !AllUnreserved(secret)) return Fail(Invalid("bad secret key"));
    dsn.secret_key = std::string(secret);
  }

  std::string_view host;
  std::string_view port;
  // An IPv6 address contains colons itself, so the port may only be looked for after the closing
  // bracket. Inside the brackets only the characters are checked, not the form of the address.
  if (hostport.starts_with('[')) {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Fail(Invalid("unclosed IPv6 address"));
    host = hostport.substr(0, close + 1);
    std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty() || !std::ranges::all_of(inner, [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                 c == ':' || c == '.';
        })) {
      return Fail(Invalid("bad host"));
    }
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return Fail(Invalid("bad host"));
      port = rest.substr(1);
      if (port.empty()) return Fail(Invalid("bad port"));
    }
  } else {
    std::size_t pc = hostport.find(':');
    host = hostport.substr(0, pc);
    if (pc != std::string_view::npos) {
      port = hostport.substr(pc + 1);
      if (port.empty()) return Fail(Invalid("bad port"));
    }
    if (!std::ranges::all_of(host, IsHostChar)) return Fail(Invalid("bad host"));
  }
  // Needed because all_of accepts an empty range, so "key@:80" passes the host check above.
  if (host.empty()) return Fail(Invalid("missing host"));
  dsn.host = std::string(host);

  // An empty port here means that no colon was given; a colon with nothing after it has already
  // been refused.
  if (port.empty()) {
    dsn.port = dsn.scheme == "https" ? 443 : 80;
  } else {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end test refuses trailing text such as "80x", and ec reports numbers too large for int.
    // A minus sign parses, but falls to the lower bound.
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      return Fail(Invalid("bad port"));
    }
    dsn.port = value;
  }

  if (path.find_first_of("?#") != std::string_view::npos) {
    return Fail(Invalid("query or fragment not allowed"));
  }
  // The path starts with a slash, so rfind finds one. "/42" gives the prefix "/" and project "42";
  // a trailing slash leaves the project empty, which is an error.
  std::size_t last = path.rfind('/');
  std::string_view project = path.substr(last + 1);
  if (project.empty()) return Fail(Invalid("missing project id"));
  if (!AllUnreserved(project)) return Fail(Invalid("bad project id"));
  std::string_view prefix = path.substr(0, last + 1);
  if (!std::ranges::all_of(prefix, [](char c) { return c == '/' || IsPathSegmentChar(c); })) {
    return Fail(Invalid("bad path"));
  }
  dsn.project_id = std::string(project);
  dsn.path = std::string(prefix);
  return dsn;
}

std::string Dsn::StoreUrl() const {
  bool default_port = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
  std::string authority = default_port ? host : fmt::format("{}:{}", host, port);
  return fmt::format("{}://{}{}api/{}/store/", scheme, authority, path, project_id);
}

std::string Dsn::AuthHeader(std::string_view client) const {
  std::string value =
      fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, public_key);
  // The secret is optional in a DSN, so its field is added only when there is one, rather than
  // sent empty.
  if (!secret_key.empty()) value += fmt::format(", sentry_secret={}", secret_key);
  return value;
}

}  // namespace orvane::sentry
