#include "sentry/client.h"

#include <google/protobuf/source_context.pb.h>
#include <unistd.h>

#include <regex>

#include "net/http_client.h"
#include "sentry/capture_server.h"
#include "support/test_server.h"
#include "support/test_support.h"

namespace orvane::sentry {
namespace {

using ::orvane::testing::CaptureServer;
using ::orvane::testing::ScopedEnv;
using ::orvane::testing::TempDir;
using ::orvane::testing::TestServer;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// --- DSN ---------------------------------------------------------------------

struct DsnCase {
  std::string text;
  std::string scheme, public_key, secret_key, host;
  int port;
  std::string path, project_id, store_url;
};

TEST(Dsn, ParsesEveryPart) {
  const DsnCase cases[] = {
      {"https://abc123@o1.ingest.example.com/42", "https", "abc123", "", "o1.ingest.example.com",
       443, "/", "42", "https://o1.ingest.example.com/api/42/store/"},
      {"http://key:secret@localhost:9000/sub/path/7", "http", "key", "secret", "localhost", 9000,
       "/sub/path/", "7", "http://localhost:9000/sub/path/api/7/store/"},
      {"http://key@[::1]:8080/3", "http", "key", "", "[::1]", 8080, "/", "3",
       "http://[::1]:8080/api/3/store/"},
      {"https://key@example.com:443/5", "https", "key", "", "example.com", 443, "/", "5",
       "https://example.com/api/5/store/"},
      {"http://key@example.com/9", "http", "key", "", "example.com", 80, "/", "9",
       "http://example.com/api/9/store/"},
  };
  for (const DsnCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto dsn = ParseDsn(c.text);
    ASSERT_OK(dsn);
    EXPECT_EQ(dsn->scheme, c.scheme);
    EXPECT_EQ(dsn->public_key, c.public_key);
    EXPECT_EQ(dsn->secret_key, c.secret_key);
    EXPECT_EQ(dsn->host, c.host);
    EXPECT_EQ(dsn->port, c.port);
    EXPECT_EQ(dsn->path, c.path);
    EXPECT_EQ(dsn->project_id, c.project_id);
    EXPECT_EQ(dsn->StoreUrl(), c.store_url);
  }
}

TEST(Dsn, AuthHeaderNamesVersionClientAndKeys) {
  auto plain = ParseDsn("https://abc@h/1");
  ASSERT_OK(plain);
  EXPECT_EQ(plain->AuthHeader("c/1"), "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc");
  auto with_secret = ParseDsn("https://abc:def@h/1");
  ASSERT_OK(with_secret);
  EXPECT_EQ(with_secret->AuthHeader("c/1"),
            "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc, sentry_secret=def");
}

TEST(Dsn, RejectsMalformedTextWithoutQuotingIt) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "invalid DSN: missing scheme"},
      {"SECRETKEY1@example.com/1", "invalid DSN: missing scheme"},
      {"ftp://SECRETKEY1@example.com/1", "invalid DSN: unsupported scheme"},
      {"https://example.com/1", "invalid DSN: missing public key"},
      {"https://@example.com/1", "invalid DSN: missing public key"},
      {"https://:SECRETKEY1@example.com/1", "invalid DSN: missing public key"},
      {"https://SECRETKEY1:@example.com/1", "invalid DSN: bad secret key"},
      {"https://SECRETKEY1\r\nX-Evil: 1@example.com/1", "invalid DSN: bad character in public key"},
      {"https://SECRETKEY1 x@example.com/1", "invalid DSN: bad character in public key"},
      {"https://SECRETKEY1@/1", "invalid DSN: missing host"},
      {"https://SECRETKEY1@exa mple.com/1", "invalid DSN: bad host"},
      {"https://SECRETKEY1@[::1/1", "invalid DSN: unclosed IPv6 address"},
      {"https://SECRETKEY1@[::1]x/1", "invalid DSN: bad host"},
      {"https://SECRETKEY1@example.com", "invalid DSN: missing project id"},
      {"https://SECRETKEY1@example.com/", "invalid DSN: missing project id"},
      {"https://SECRETKEY1@example.com/1/", "invalid DSN: missing project id"},
      {"https://SECRETKEY1@example.com:/1", "invalid DSN: bad port"},
      {"https://SECRETKEY1@example.com:0/1", "invalid DSN: bad port"},
      {"https://SECRETKEY1@example.com:65536/1", "invalid DSN: bad port"},
      {"https://SECRETKEY1@example.com:80x/1", "invalid DSN: bad port"},
      {"https://SECRETKEY1@example.com/1?x=y", "invalid DSN: query or fragment not allowed"},
      {"https://SECRETKEY1@example.com/1#frag", "invalid DSN: query or fragment not allowed"},
      {"https://SECRETKEY1@example.com/a%2F", "invalid DSN: bad project id"},
      {"https://SECRETKEY1@example.com/a b/1", "invalid DSN: bad path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string message = ERROR_MESSAGE(ParseDsn(c.text));
    EXPECT_EQ(message, c.message);
    EXPECT_THAT(message, ::testing::Not(HasSubstr("SECRETKEY1")));
  }
}

// --- Events over HTTP -----------------------------------------------------------

std::string HostName() {
  char name[256] = {};
  EXPECT_EQ(gethostname(name, sizeof name - 1), 0);
  return name;
}

Error FailDeepInside() { return Error::New("disk full"); }

class HubTest : public ::testing::Test {
 protected:
  void BindTo(std::string dsn, bool attach_stacktrace = false) {
    ClientOptions options;
    options.dsn = std::move(dsn);
    options.attach_stacktrace = attach_stacktrace;
    options.release = "0123456789abcdef";
    options.environment = "production";
    ASSERT_OK(hub.Bind(options));
  }

  ScopedEnv no_proxies = ::orvane::testing::WithoutProxies();
  ScopedEnv no_ca = ScopedEnv({{net::kCaBundleVariable, std::nullopt}});
  CaptureServer server;  // outlives the hub, whose connection it serves
  Hub hub;
};

TEST_F(HubTest, PostsTheEventAsJsonToTheStoreEndpoint) {
  BindTo(server.Dsn("abcdef0123", "42"));
  ASSERT_TRUE(hub.Enabled());

  google::protobuf::SourceContext proto;
  proto.set_file_name("updater.proto");
  Error err = FailDeepInside();

  Event event;
  event.level = "warning";
  event.message = "Failed to launch (app)";
  event.timestamp = std::chrono::sys_days{std::chrono::July / 28 / 2020} + 18h + 28min + 53s +
                    123456us;
  event.extra = {{"text", "x"},
                 {"count", 3},
                 {"big", std::uint64_t{18446744073709551615u}},
                 {"ratio", 0.5},
                 {"flag", true},
                 {"none", nullptr},
                 {"list", log::ValueList{1, "two"}},
                 {"map", log::ValueMap{{"k", "v"}}},
                 {"cause", Error::New("no space")},
                 {"build", log::Value(proto)},
                 {"bad utf8", std::string("a\xff" "b")}};
  event.tags = {{"channel", "beta"}};
  event.modules = {{"libcurl", "7.88"}};
  event.contexts = {{"os", {{"name", "Windows"}}}};
  event.exception.push_back(
      Exception{.type = err.TypeName(), .value = err.Message(), .stacktrace = StacktraceOf(err.Stack())});

  std::string id = hub.CaptureEvent(event);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
  EXPECT_TRUE(hub.Flush(10s));

  auto requests = server.WaitFor(1);
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/42/store/");
  EXPECT_EQ(r.auth, "Sentry sentry_version=7, sentry_client=orvane.sentry/1.0.0, sentry_key=abcdef0123");
  EXPECT_EQ(r.content_type, "application/json");
  ASSERT_FALSE(r.body.is_discarded()) << r.raw_body;

  nlohmann::json b = r.body;
  EXPECT_EQ(b["event_id"], id);
  EXPECT_EQ(b["timestamp"], "2020-07-28T18:28:53.123456Z");
  EXPECT_EQ(b["level"], "warning");
  EXPECT_EQ(b["message"], "Failed to launch (app)");
  EXPECT_EQ(b["release"], "0123456789abcdef");
  EXPECT_EQ(b["environment"], "production");
  EXPECT_EQ(b["server_name"], HostName());
  EXPECT_EQ(b["platform"], "native");
  EXPECT_EQ(b["sdk"], (nlohmann::json{{"name", "orvane.sentry"}, {"version", "1.0.0"}}));
  EXPECT_EQ(b["tags"], (nlohmann::json{{"channel", "beta"}}));
  EXPECT_EQ(b["modules"], (nlohmann::json{{"libcurl", "7.88"}}));
  EXPECT_EQ(b["contexts"], (nlohmann::json{{"os", {{"name", "Windows"}}}}));

  nlohmann::json extra = b["extra"];
  EXPECT_EQ(extra["text"], "x");
  EXPECT_EQ(extra["count"], 3);
  EXPECT_EQ(extra["big"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(extra["ratio"], 0.5);
  EXPECT_EQ(extra["flag"], true);
  EXPECT_TRUE(extra["none"].is_null());
  EXPECT_EQ(extra["list"], (nlohmann::json{1, "two"}));
  EXPECT_EQ(extra["map"], (nlohmann::json{{"k", "v"}}));
  EXPECT_EQ(extra["cause"], "no space");
  EXPECT_EQ(extra["build"], (nlohmann::json{{"file_name", "updater.proto"}}));
  EXPECT_EQ(extra["bad utf8"], "a\xEF\xBF\xBD" "b");

  ASSERT_EQ(b["exception"]["values"].size(), 1u);
  nlohmann::json ex = b["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "Error");
  EXPECT_EQ(ex["value"], "disk full");
  nlohmann::json frames = ex["stacktrace"]["frames"];
  ASSERT_GE(frames.size(), 2u);
  // Innermost last: the function that made the error, then its caller, this test.
  EXPECT_THAT(frames[frames.size() - 1]["function"].get<std::string>(), HasSubstr("FailDeepInside"));
  EXPECT_THAT(frames[frames.size() - 1]["filename"].get<std::string>(), EndsWith("client_test.cc"));
  EXPECT_GT(frames[frames.size() - 1]["lineno"].get<unsigned>(), 0u);
  EXPECT_THAT(frames[frames.size() - 2]["function"].get<std::string>(),
              HasSubstr("PostsTheEventAsJsonToTheStoreEndpoint"));
  EXPECT_TRUE(std::regex_match(frames[0]["instruction_addr"].get<std::string>(),
                               std::regex("0x[0-9a-f]+")));
}

TEST_F(HubTest, FillsOnlyWhatTheEventLeavesEmpty) {
  BindTo(server.Dsn());
  Event event;
  event.event_id = "00112233445566778899aabbccddeeff";
  event.release = "own release";
  event.server_name = "own host";
  EXPECT_EQ(hub.CaptureEvent(event), event.event_id);
  Event second;
  std::string second_id = hub.CaptureEvent(second);
  EXPECT_NE(second_id, "");
  EXPECT_NE(second_id, event.event_id);
  EXPECT_TRUE(hub.Flush(10s));

  auto requests = server.WaitFor(2);
  ASSERT_EQ(requests.size(), 2u);
  nlohmann::json b = requests[0].body;
  EXPECT_EQ(b["event_id"], "00112233445566778899aabbccddeeff");
  EXPECT_EQ(b["release"], "own release");
  EXPECT_EQ(b["server_name"], "own host");
  EXPECT_EQ(b["environment"], "production");
  EXPECT_TRUE(b.contains("timestamp"));
  // Empty parts of the event are left out rather than sent empty.
  for (const char* absent : {"level", "message", "extra", "tags", "exception", "threads"}) {
    EXPECT_FALSE(b.contains(absent)) << absent;
  }
  EXPECT_EQ(requests[1].body["event_id"], second_id);
}

TEST_F(HubTest, MessagesCarryTheCallersStackOnlyWhenAsked) {
  BindTo(server.Dsn(), /*attach_stacktrace=*/true);
  hub.CaptureMessage("Checking for updates", "info");
  EXPECT_TRUE(hub.Flush(10s));  // binding anew drops what the old client still holds
  BindTo(server.Dsn(), /*attach_stacktrace=*/false);
  hub.CaptureMessage("Checking again");
  EXPECT_TRUE(hub.Flush(10s));

  auto requests = server.WaitFor(2);
  ASSERT_EQ(requests.size(), 2u);
  nlohmann::json with = requests[0].body;
  EXPECT_EQ(with["message"], "Checking for updates");
  EXPECT_EQ(with["level"], "info");
  ASSERT_EQ(with["threads"]["values"].size(), 1u);
  EXPECT_EQ(with["threads"]["values"][0]["current"], true);
  nlohmann::json frames = with["threads"]["values"][0]["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  // The innermost frame is the caller, not the client's own code.
  EXPECT_THAT(frames.back()["function"].get<std::string>(),
              HasSubstr("MessagesCarryTheCallersStackOnlyWhenAsked"));

  EXPECT_EQ(requests[1].body["message"], "Checking again");
  EXPECT_FALSE(requests[1].body.contains("threads"));
}

TEST_F(HubTest, EmptyDsnDisablesAndMalformedDsnKeepsTheClient) {
  ClientOptions off;
  ASSERT_OK(hub.Bind(off));
  EXPECT_FALSE(hub.Enabled());
  EXPECT_EQ(hub.CaptureEvent(Event{}), "");
  EXPECT_TRUE(hub.Flush(0ms));

  BindTo(server.Dsn());
  ClientOptions bad;
  bad.dsn = "https://example.com/1";
  EXPECT_EQ(ERROR_MESSAGE(hub.Bind(bad)), "invalid DSN: missing public key");
  EXPECT_TRUE(hub.Enabled());
  EXPECT_NE(hub.CaptureEvent(Event{.message = "still here"}), "");
  EXPECT_TRUE(hub.Flush(10s));
  auto requests = server.WaitFor(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body["message"], "still here");
}

TEST_F(HubTest, FlushGivesUpAtItsLimitWhileTheServiceHangs) {
  BindTo(server.Dsn());
  server.Hold();
  ASSERT_NE(hub.CaptureEvent(Event{.message = "stuck"}), "");
  server.WaitFor(1);  // the request is at the service, unanswered
  EXPECT_FALSE(hub.Flush(50ms));
  server.Release();
  EXPECT_TRUE(hub.Flush(10s));
}

TEST_F(HubTest, CaptureDropsEventsBeyondTheQueueLimit) {
  BindTo(server.Dsn());
  server.Hold();
  ASSERT_NE(hub.CaptureEvent(Event{.message = "in flight"}), "");
  server.WaitFor(1);
  int queued = 0;
  while (queued < 100 && hub.CaptureEvent(Event{.message = "queued"}) != "") ++queued;
  EXPECT_EQ(queued, 30);
  server.Release();
  EXPECT_TRUE(hub.Flush(10s));
  EXPECT_EQ(server.Requests().size(), 31u);
}

TEST_F(HubTest, ClosingWhileTheServiceHangsReturns) {
  BindTo(server.Dsn());
  server.Hold();
  ASSERT_NE(hub.CaptureEvent(Event{.message = "stuck"}), "");
  server.WaitFor(1);
  hub.Close();  // aborts the transfer instead of waiting for its time limit
  EXPECT_FALSE(hub.Enabled());
  EXPECT_TRUE(hub.Flush(0ms));
}

TEST_F(HubTest, UnreachableServiceDropsEvents) {
  BindTo(::orvane::testing::UnreachableDsn());
  for (int i = 0; i < 3; ++i) EXPECT_NE(hub.CaptureEvent(Event{.message = "lost"}), "");
  // Refused connections count as handled: the queue empties and nothing hangs.
  EXPECT_TRUE(hub.Flush(20s));
}

// Reports travel like the program's other requests: through the proxy the
// environment names, trusting the certificates the program is told to trust.
TEST_F(HubTest, ReportsGoThroughTheProxyOfTheEnvironment) {
  ScopedEnv proxy({{"http_proxy", "http://127.0.0.1:" + std::to_string(server.port())}});
  BindTo("http://proxiedkey@reports.invalid/42");
  ASSERT_NE(hub.CaptureEvent(Event{.message = "via the proxy"}), "");
  EXPECT_TRUE(hub.Flush(10s));
  auto requests = server.WaitFor(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "http://reports.invalid/api/42/store/");
  EXPECT_EQ(requests[0].auth,
            "Sentry sentry_version=7, sentry_client=orvane.sentry/1.0.0, sentry_key=proxiedkey");
  EXPECT_EQ(requests[0].body["message"], "via the proxy");
}

TEST_F(HubTest, ReportsOverTlsTrustOnlyTheConfiguredCertificates) {
  TempDir dir;
  const auto pki = ::orvane::testing::MakeTestPki(dir.path());
  TestServer tls(pki);
  const std::string dsn = "https://tlskey:SECRETKEY1@127.0.0.1:" + std::to_string(tls.port()) + "/7";

  BindTo(dsn);  // the test CA is not trusted yet: the report is dropped
  ASSERT_NE(hub.CaptureEvent(Event{.message = "untrusted"}), "");
  EXPECT_TRUE(hub.Flush(20s));
  EXPECT_TRUE(tls.Requests().empty());

  ScopedEnv ca({{net::kCaBundleVariable, pki.ca_cert.string()}});
  BindTo(dsn);
  ASSERT_NE(hub.CaptureEvent(Event{.message = "trusted"}), "");
  EXPECT_TRUE(hub.Flush(20s));
  auto seen = tls.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/7/store/");
  EXPECT_EQ(seen[0].headers.find("X-Sentry-Auth")->second,
            "Sentry sentry_version=7, sentry_client=orvane.sentry/1.0.0, sentry_key=tlskey, "
            "sentry_secret=SECRETKEY1");
  EXPECT_THAT(seen[0].body, HasSubstr("\"message\":\"trusted\""));
  // The secret travels in the header only, never in the address or the body.
  EXPECT_THAT(seen[0].target, ::testing::Not(HasSubstr("SECRETKEY1")));
  EXPECT_THAT(seen[0].body, ::testing::Not(HasSubstr("SECRETKEY1")));
}

TEST(ProcessHub, InitBindsTheProcessWideHub) {
  CaptureServer server;
  ClientOptions options;
  options.dsn = server.Dsn();
  options.environment = "development";
  ASSERT_OK(Init(options));
  EXPECT_TRUE(CurrentHub().Enabled());
  EXPECT_NE(CurrentHub().CaptureEvent(Event{.message = "hello"}), "");
  EXPECT_TRUE(CurrentHub().Flush(10s));
  auto requests = server.WaitFor(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body["environment"], "development");

  ASSERT_OK(Init(ClientOptions{}));
  EXPECT_FALSE(CurrentHub().Enabled());
}

}  // namespace
}  // namespace orvane::sentry
