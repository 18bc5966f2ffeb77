#include "net/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <stop_token>
#include <thread>

#include "net/retry.h"
#include "support/fault_proxy.h"
#include "support/test_server.h"
#include "support/test_support.h"

extern char** environ;

namespace orvane::net {
namespace {

using orvane::testing::FaultProxy;
using orvane::testing::ReadFile;
using orvane::testing::Reply;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::TestServer;
using orvane::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

std::shared_ptr<HttpClient> NewClient(TransportSettings settings = {}) {
  auto c = HttpClient::New(std::move(settings));
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return c ? *c : nullptr;
}

struct Fetched {
  ResponseHead head;
  std::string body;
};

Result<Fetched> Fetch(HttpClient& client, const std::string& url, Headers headers = {}) {
  Fetched out;
  ResponseHandlers h;
  h.on_body = [&](std::span<const std::byte> piece) -> Result<Flow> {
    out.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return Flow::kContinue;
  };
  auto head = client.Get({url, std::move(headers)}, h);
  if (!head) return Fail(head.error());
  out.head = std::move(*head);
  return out;
}

// A port on which nothing listens.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class HttpClientTest : public ::testing::Test {
 protected:
  ScopedEnv no_proxies_ = orvane::testing::WithoutProxies();
  ScopedEnv no_ca_ = ScopedEnv({{kCaBundleVariable, std::nullopt}});
  TestServer server_;
};

TEST_F(HttpClientTest, GetStreamsTheBodyAndReportsTheHead) {
  std::string big(300 * 1024, 'x');
  server_.Answer("/file", Reply{.body = big,
                                .content_type = "application/octet-stream",
                                .headers = {{"X-Check", "yes"}}});
  auto client = NewClient();
  auto r = Fetch(*client, server_.url() + "/file?q=1", {{"Range", "bytes=0-"}});
  ASSERT_OK(r);
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->head.protocol, "HTTP/1.1");
  EXPECT_EQ(r->head.url, server_.url() + "/file?q=1");
  EXPECT_EQ(FindHeader(r->head.headers, "x-check"), "yes");
  EXPECT_EQ(FindHeader(r->head.headers, "Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(r->body, big);
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/file?q=1");
  EXPECT_EQ(seen[0].headers.find("Range")->second, "bytes=0-");
}

TEST_F(HttpClientTest, AnyStatusIsAnAnswer) {
  server_.Answer("/500", Reply{.status = 500, .body = "{}"});
  server_.Answer("/204", Reply{.status = 204});
  server_.Answer("/304", Reply{.status = 304, .headers = {{"Location", "/elsewhere"}}});
  auto client = NewClient();
  for (auto [path, status] :
       {std::pair{"/500", 500}, {"/204", 204}, {"/304", 304}, {"/none", 404}}) {
    auto r = Fetch(*client, server_.url() + path);
    ASSERT_OK(r);
    EXPECT_EQ(r->head.status, status) << path;
  }
}

TEST_F(HttpClientTest, HandlersCanStopOrFail) {
  server_.Answer("/data", Reply{.body = std::string(256 * 1024, 'd')});
  auto client = NewClient();

  // Stopping at the head leaves the body unread.
  bool body_called = false;
  ResponseHandlers stop_at_head{.on_head = [](const ResponseHead& h) -> Result<Flow> {
                                  EXPECT_EQ(h.status, 200);
                                  return Flow::kStop;
                                },
                                .on_body = [&](std::span<const std::byte>) -> Result<Flow> {
                                  body_called = true;
                                  return Flow::kContinue;
                                }};
  auto head = client->Get({server_.url() + "/data"}, stop_at_head);
  ASSERT_OK(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_FALSE(body_called);

  // Stopping in the body ends the transfer early without an error.
  std::size_t got = 0;
  ResponseHandlers stop_in_body{.on_body = [&](std::span<const std::byte> p) -> Result<Flow> {
    got += p.size();
    return Flow::kStop;
  }};
  ASSERT_OK(client->Get({server_.url() + "/data"}, stop_in_body));
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, 256u * 1024);

  // A handler's error comes back as it is.
  ResponseHandlers fail{.on_body = [](std::span<const std::byte>) -> Result<Flow> {
    return Fail(Errorf(ErrorKind::kCancelled, "enough"));
  }};
  auto failed = client->Get({server_.url() + "/data"}, fail);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "enough");
  EXPECT_TRUE(failed.error().Is(ErrorKind::kCancelled));

  // The client is still usable after aborted transfers.
  auto again = Fetch(*client, server_.url() + "/data");
  ASSERT_OK(again);
  EXPECT_EQ(again->body.size(), 256u * 1024);
}

TEST_F(HttpClientTest, FollowsUpToTheRedirectLimit) {
  server_.RedirectChain("/ten/", 10, Reply{.body = "landed"});
  server_.RedirectChain("/eleven/", 11, Reply{.body = "landed"});
  auto client = NewClient();

  auto ok = Fetch(*client, server_.url() + "/ten/10");
  ASSERT_OK(ok);
  EXPECT_EQ(ok->head.status, 200);
  EXPECT_EQ(ok->body, "landed");
  EXPECT_EQ(ok->head.url, server_.url() + "/ten/0");

  auto too_many = Fetch(*client, server_.url() + "/eleven/11");
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Message(),
            "GET " + server_.url() + "/eleven/1: stopped after 10 redirects");
  ASSERT_NE(too_many.error().Find<TransportError>(), nullptr);

  auto strict = NewClient({.max_redirects = 2});
  EXPECT_THAT(ERROR_MESSAGE(Fetch(*strict, server_.url() + "/ten/3")),
              HasSubstr("stopped after 2 redirects"));
  EXPECT_OK(Fetch(*strict, server_.url() + "/ten/2"));
}

TEST_F(HttpClientTest, RedirectsOnlyToHttp) {
  server_.Answer("/to-file", Reply{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});
  auto client = NewClient();
  EXPECT_THAT(ERROR_MESSAGE(Fetch(*client, server_.url() + "/to-file")),
              HasSubstr("GET file:///etc/passwd: unsupported protocol scheme \"file\""));
}

TEST_F(HttpClientTest, IdleConnectionFailsTheRequest) {
  server_.Stall("/stall", "{\"version\":");
  auto client = NewClient({.idle_timeout = std::chrono::seconds(1)});
  std::string got;
  ResponseHandlers h{.on_body = [&](std::span<const std::byte> p) -> Result<Flow> {
    got.append(reinterpret_cast<const char*>(p.data()), p.size());
    return Flow::kContinue;
  }};
  auto r = client->Get({server_.url() + "/stall"}, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "GET " + server_.url() + "/stall: no data sent or received for 1s");
  const auto* detail = r.error().Find<TransportError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_TRUE(detail->TimedOut());
  EXPECT_EQ(got, "{\"version\":");
}

TEST_F(HttpClientTest, AStopRequestCancelsTheTransfer) {
  server_.Stall("/stall", "{\"version\":");
  const std::string url = server_.url() + "/stall";
  auto client = NewClient();

  // Stopped before it starts: nothing is sent.
  std::stop_source early;
  early.request_stop();
  auto before = client->Get({.url = url, .stop = early.get_token()});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message(), "GET " + url + ": cancelled");
  EXPECT_TRUE(before.error().Is(ErrorKind::kCancelled));
  EXPECT_TRUE(server_.Requests().empty());

  // Stopped from another thread while the server holds the rest of the body back.
  std::stop_source stop;
  std::promise<void> first_part;
  bool signalled = false;
  ResponseHandlers h{.on_body = [&](std::span<const std::byte>) -> Result<Flow> {
    if (!std::exchange(signalled, true)) first_part.set_value();
    return Flow::kContinue;
  }};
  std::thread stopper([&, arrived = first_part.get_future()] {
    arrived.wait();
    stop.request_stop();
  });
  auto during = client->Get({.url = url, .stop = stop.get_token()}, h);
  if (!signalled) first_part.set_value();  // let the stopper end whatever happened
  stopper.join();
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().Message(), "GET " + url + ": cancelled");
  EXPECT_TRUE(during.error().Is(ErrorKind::kCancelled));
}

TEST_F(HttpClientTest, PostSendsTheBodyAtOnceAndTakesARedirectAsTheAnswer) {
  server_.Answer("/store", Reply{.status = 201, .body = R"({"id":1})"});
  server_.Answer("/moved", Reply{.status = 302, .headers = {{"Location", "/store"}}});
  auto client = NewClient();
  // Large enough that curl would otherwise ask for a 100 Continue first.
  std::string body(100 * 1024, 'b');
  body += "\0end";
  std::string got;
  ResponseHandlers h{.on_body = [&](std::span<const std::byte> p) -> Result<Flow> {
    got.append(reinterpret_cast<const char*>(p.data()), p.size());
    return Flow::kContinue;
  }};
  auto head = client->Post({server_.url() + "/store", {{"Content-Type", "application/json"}}},
                           body, h);
  ASSERT_OK(head);
  EXPECT_EQ(head->status, 201);
  EXPECT_EQ(got, R"({"id":1})");

  auto moved = client->Post({server_.url() + "/moved"}, "");
  ASSERT_OK(moved);
  EXPECT_EQ(moved->status, 302);
  // The same handle serves a GET afterwards as a GET.
  ASSERT_OK(Fetch(*client, server_.url() + "/store"));

  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(seen[0].headers.count("Expect"), 0u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/moved");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].body, "");

  const int port = ClosedPort();
  EXPECT_THAT(ERROR_MESSAGE(client->Post({fmt::format("http://u:secret@127.0.0.1:{}/x", port)}, "x")),
              HasSubstr(fmt::format("POST http://u:xxxxx@127.0.0.1:{}/x: ", port)));
}

TEST_F(HttpClientTest, TransportFailuresNameTheUrlWithoutItsPassword) {
  auto client = NewClient();
  const int port = ClosedPort();
  const std::string url = fmt::format("http://user:secret@127.0.0.1:{}/x", port);
  auto r = Fetch(*client, url);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              HasSubstr(fmt::format("GET http://user:xxxxx@127.0.0.1:{}/x: ", port)));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("secret")));
  const auto* detail = r.error().Find<TransportError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Url(), url);

  EXPECT_EQ(ERROR_MESSAGE(Fetch(*client, "ftp://127.0.0.1/x")),
            "GET ftp://127.0.0.1/x: unsupported protocol scheme \"ftp\"");
  EXPECT_THAT(ERROR_MESSAGE(Fetch(*client, "no scheme here")), HasSubstr("GET no scheme here: "));
}

// Every way an answer can break off in transit is a transport failure that
// another attempt may get past, never an answer: not even a cut inside the
// headers, which curl itself takes for the end of a response without a body.
TEST_F(HttpClientTest, AnswersThatBreakOffAreTransientFailures) {
  const std::string body(50000, 'b');
  // Header lines go out sorted: the status line (17 bytes), this one (up to
  // byte 132), then Content-Length (to byte 155).
  server_.Answer("/file", Reply{.body = body,
                                .content_type = "text/plain",
                                .headers = {{"Aaa-Padding", std::string(100, 'p')}}});
  FaultProxy proxy(server_.port());
  const std::string url = proxy.url() + "/file";
  struct Case {
    std::string name;
    FaultProxy::Fault fault;
    std::string message;  // after "GET <url>: "
  };
  const Case cases[] = {
      {"closed before any byte", FaultProxy::Cut(0), "Empty reply from server"},
      {"cut inside the status line", FaultProxy::Cut(10), "Empty reply from server"},
      {"cut inside a header", FaultProxy::Cut(60),
       "connection closed inside the response headers"},
      {"cut inside the length", FaultProxy::Cut(140),
       "connection closed inside the response headers"},
      {"cut after the length", FaultProxy::Cut(170),
       "transfer closed with 50000 bytes remaining to read"},
      {"cut inside the body", FaultProxy::Cut(1000), "transfer closed with"},
      {"reset inside the headers", FaultProxy::Reset(40), ""},
      {"reset inside the body", FaultProxy::Reset(1000), ""},
      {"stalled past the idle limit", FaultProxy::StallThenCut(1000, std::chrono::seconds(5)),
       "no data sent or received for 300ms"},
  };
  auto client = NewClient({.idle_timeout = std::chrono::milliseconds(300)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.Push(c.fault);
    auto r = Fetch(*client, url);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("GET " + url + ": " + c.message));
    EXPECT_NE(r.error().Find<TransportError>(), nullptr);
    EXPECT_TRUE(IsTransient(r.error())) << r.error().Message();
  }
  EXPECT_EQ(proxy.FaultsApplied(), static_cast<int>(std::size(cases)));
  // A proxy's 503 is an answer, one that asks to be asked again.
  proxy.Push(FaultProxy::Answer503());
  auto busy = Fetch(*client, url);
  ASSERT_OK(busy);
  EXPECT_EQ(busy->head.status, 503);
  EXPECT_TRUE(IsTransientStatus(busy->head.status));
  auto whole = Fetch(*client, url);
  ASSERT_OK(whole);
  EXPECT_EQ(whole->body.size(), body.size());
}

TEST_F(HttpClientTest, FailuresThatAnotherAttemptCannotMendAreNotTransient) {
  server_.RedirectChain("/hop/", 3, Reply{.body = "{}"});
  auto client = NewClient({.max_redirects = 1});
  auto loop = Fetch(*client, server_.url() + "/hop/3");
  ASSERT_FALSE(loop);
  EXPECT_FALSE(IsTransient(loop.error())) << loop.error().Message();
  auto scheme = Fetch(*client, "ftp://127.0.0.1/x");
  ASSERT_FALSE(scheme);
  EXPECT_FALSE(IsTransient(scheme.error()));
  ResponseHandlers refuse{.on_head = [](const ResponseHead&) -> Result<Flow> {
    return Fail(Errorf("not this one"));
  }};
  auto refused = client->Get({server_.url() + "/hop/0"}, refuse);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(IsTransient(refused.error()));
  // Nobody listening is worth another try: the server may be starting.
  auto closed = Fetch(*client, fmt::format("http://127.0.0.1:{}/x", ClosedPort()));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(IsTransient(closed.error()));
}

TEST_F(HttpClientTest, ReusesConnections) {
  server_.Answer("/a", Reply{.body = "a"});
  auto client = NewClient();
  ASSERT_OK(Fetch(*client, server_.url() + "/a"));
  ASSERT_OK(Fetch(*client, server_.url() + "/a"));
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
}

TEST_F(HttpClientTest, ServesSeveralThreadsAtOnce) {
  constexpr int kThreads = 8, kEach = 12;
  for (int t = 0; t < kThreads; ++t) {
    server_.Answer("/t" + std::to_string(t), Reply{.body = std::string(20000 + t, 'a' + t)});
  }
  auto client = NewClient();
  std::vector<std::thread> threads;
  std::vector<int> good(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = Fetch(*client, server_.url() + "/t" + std::to_string(t));
        if (r && r->head.status == 200 && r->body == std::string(20000 + t, 'a' + t)) ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kEach) << "thread " << t;
  // Connections were reused rather than opened per request.
  std::set<int> ports;
  for (const auto& s : server_.Requests()) ports.insert(s.remote_port);
  EXPECT_LT(ports.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ProxyFromEnvironmentTest, PicksTheVariableOfTheScheme) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string scheme;
    std::string proxy;
    std::string no_proxy;
  };
  const std::vector<Case> cases = {
      {{}, "http", "", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "http", "http://up:1", ""},
      {{{"http_proxy", "http://low:1"}}, "http", "http://low:1", ""},
      {{{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}}, "http", "http://low:1", ""},
      {{{"http_proxy", ""}, {"HTTP_PROXY", "http://up:1"}}, "http", "http://up:1", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "https", "", ""},
      {{{"HTTPS_PROXY", "http://s:1"}}, "https", "http://s:1", ""},
      {{{"https_proxy", "http://sl:1"}, {"HTTPS_PROXY", "http://s:1"}}, "https", "http://sl:1", ""},
      {{{"NO_PROXY", "a.example"}}, "http", "", "a.example"},
      {{{"no_proxy", "b"}, {"NO_PROXY", "a"}}, "https", "", "b"},
      // A CGI request's "Proxy" header arrives as HTTP_PROXY.
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil:1"}}, "http", "", ""},
      {{{"REQUEST_METHOD", "GET"}, {"http_proxy", "http://low:1"}}, "http", "http://low:1", ""},
  };
  for (const Case& c : cases) {
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    ProxySettings p = ProxyFromEnvironment(c.scheme, lookup);
    EXPECT_EQ(p.proxy, c.proxy) << c.scheme << " case " << (&c - cases.data());
    EXPECT_EQ(p.no_proxy, c.no_proxy) << c.scheme << " case " << (&c - cases.data());
  }
}

TEST(RedactUrlTest, MasksOnlyThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://host/p", "https://host/p"},
      {"https://user@host/p", "https://user@host/p"},
      {"https://user:pw@host:8/p?q=a:b@c", "https://user:xxxxx@host:8/p?q=a:b@c"},
      {"http://u:p@ss@host", "http://u:xxxxx@host"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(RedactUrl(in), out) << in;
}

TEST(CheckHttpUrlTest, OnlyHttpAndHttpsPass) {
  for (const char* ok : {"http://h/x", "https://h/x", "HTTPS://h", "Http://u:p@h:1/a?b#c"}) {
    EXPECT_OK(CheckHttpUrl(ok));
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"file:///etc/passwd", "file:///etc/passwd: unsupported URL scheme \"file\" (only http and https)"},
      {"FILE://localhost/x", "FILE://localhost/x: unsupported URL scheme \"file\" (only http and https)"},
      {"ftp://u:pw@h/x", "ftp://u:xxxxx@h/x: unsupported URL scheme \"ftp\" (only http and https)"},
      {"c:\\dir\\a.zip", "c:\\dir\\a.zip: unsupported URL scheme \"c\" (only http and https)"},
      {"/etc/passwd", "/etc/passwd: not a URL (only http and https)"},
      {"archive.zip", "archive.zip: not a URL (only http and https)"},
      {"./a:b", "./a:b: not a URL (only http and https)"},
      {"", ": not a URL (only http and https)"},
  };
  for (const auto& [url, message] : refused) EXPECT_EQ(ERROR_MESSAGE(CheckHttpUrl(url)), message);
}

// TLS: the test CA is made at run time and trusted only through the settings.
class TlsTest : public ::testing::Test {
 protected:
  ScopedEnv no_proxies_ = orvane::testing::WithoutProxies();
  ScopedEnv no_ca_ = ScopedEnv({{kCaBundleVariable, std::nullopt}});
  TempDir dir_;
  orvane::testing::TestPki pki_ = orvane::testing::MakeTestPki(dir_.path());
  TestServer server_{pki_};
  void SetUp() override { server_.Answer("/hello", Reply{.body = "hi"}); }
};

TEST_F(TlsTest, UntrustedServerFails) {
  auto client = NewClient();
  auto r = Fetch(*client, server_.url() + "/hello");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("GET " + server_.url() + "/hello: "));
  EXPECT_THAT(r.error().Message(), HasSubstr("certificate"));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(TlsTest, CaBundleSettingTrustsTheServer) {
  auto client = NewClient({.ca_bundle = pki_.ca_cert});
  auto r = Fetch(*client, server_.url() + "/hello");
  ASSERT_OK(r);
  EXPECT_EQ(r->body, "hi");
}

TEST_F(TlsTest, CaBundleFromTheEnvironment) {
  ScopedEnv env({{kCaBundleVariable, pki_.ca_cert.string()}});
  auto client = NewClient();
  auto r = Fetch(*client, server_.url() + "/hello");
  ASSERT_OK(r);
  EXPECT_EQ(r->body, "hi");
}

TEST_F(TlsTest, UnusableCaBundleIsAnError) {
  WriteFile(dir_ / "empty.pem", "no certificates here\n");
  EXPECT_EQ(ERROR_MESSAGE(HttpClient::New({.ca_bundle = dir_ / "empty.pem"})),
            "CA bundle " + (dir_ / "empty.pem").string() + " holds no certificate");
  EXPECT_THAT(ERROR_MESSAGE(HttpClient::New({.ca_bundle = dir_ / "missing.pem"})),
              HasSubstr("failed to read CA bundle " + (dir_ / "missing.pem").string()));
}

// The system's store is the first bundle that exists, wherever the distribution
// keeps it; with none, the TLS library's default (which does not hold the test CA).
TEST_F(TlsTest, TheSystemStoreIsTheFirstBundleFound) {
  const std::filesystem::path missing = dir_ / "no-such-bundle.crt";
  struct Case {
    std::vector<std::filesystem::path> bundles;
    bool trusted;
  };
  const Case cases[] = {
      {{missing, pki_.ca_cert}, true},
      {{pki_.ca_cert, missing}, true},
      {{dir_.path(), pki_.ca_cert}, true},  // a folder is not a bundle
      {{missing}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundles.front().string());
    auto client = NewClient({.system_ca_bundles = c.bundles});
    auto r = Fetch(*client, server_.url() + "/hello");
    EXPECT_EQ(r.has_value(), c.trusted) << (r ? "" : r.error().Message());
  }
}

// The test server speaks HTTP/1.1 only; what can be checked is that the client
// offers HTTP/2 during the TLS handshake and settles for what the server picks.
TEST_F(TlsTest, OffersHttp2) {
  auto client = NewClient({.ca_bundle = pki_.ca_cert});
  auto r = Fetch(*client, server_.url() + "/hello");
  ASSERT_OK(r);
  EXPECT_EQ(r->head.protocol, "HTTP/1.1");
  auto offered = server_.OfferedAlpn();
  ASSERT_FALSE(offered.empty());
  EXPECT_THAT(offered[0], ::testing::ElementsAre("h2", "http/1.1"));
}

// A real forwarding proxy on a free loopback port, with its own configuration and
// log in a temporary folder.
class TinyProxy {
 public:
  explicit TinyProxy(const std::filesystem::path& dir) : dir_(dir) {
    // The free port may be taken by someone else before the proxy binds it: then
    // the proxy exits and another port is tried.
    for (int attempt = 0; attempt < 3 && !ready_ && pid_ == -1; ++attempt) Start(ClosedPort());
    if (!ready_) ADD_FAILURE() << "tinyproxy did not start: " << ReadFile(dir / "tinyproxy.out");
  }
  ~TinyProxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  [[nodiscard]] std::string Log() const { return ReadFile(dir_ / "tinyproxy.log"); }

 private:
  void Start(int port) {
    port_ = port;
    WriteFile(dir_ / "tinyproxy.conf",
              fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                          "LogFile \"{}\"\nLogLevel Connect\nMaxClients 20\n"
                          "ViaProxyName \"orvane-test-proxy\"\n",
                          port_, (dir_ / "tinyproxy.log").string()));
    const std::string conf = (dir_ / "tinyproxy.conf").string();
    std::vector<char*> argv = {const_cast<char*>("tinyproxy"), const_cast<char*>("-d"),
                               const_cast<char*>("-c"), const_cast<char*>(conf.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (dir_ / "tinyproxy.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawnp(&pid_, "tinyproxy", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start tinyproxy (is it installed?): " << std::strerror(rc);
      return;
    }
    // Wait (bounded) until it accepts connections, or has given up.
    for (int i = 0; i < 500 && !ready_; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      ready_ = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class ProxyTest : public HttpClientTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(proxy_.ready());
    server_.Answer("/via", Reply{.body = "ok"});
  }
  // The Via header that the proxy added to the request the server saw, or "".
  std::string LastVia() {
    auto seen = server_.Requests();
    if (seen.empty()) return "<no request>";
    auto it = seen.back().headers.find("Via");
    return it == seen.back().headers.end() ? "" : it->second;
  }
  TempDir dir_;
  TinyProxy proxy_{dir_.path()};
};

TEST_F(ProxyTest, HttpProxyVariablesAreHonoured) {
  const std::string dead = fmt::format("http://127.0.0.1:{}", ClosedPort());
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {{{"HTTP_PROXY", proxy_.url()}}, true},
      {{{"http_proxy", proxy_.url()}}, true},
      {{{"http_proxy", proxy_.url()}, {"HTTP_PROXY", dead}}, true},  // lower case wins
      {{{"HTTP_PROXY", proxy_.url()}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"http_proxy", proxy_.url()}, {"no_proxy", "localhost,127.0.0.1"}}, false},
      {{{"HTTPS_PROXY", dead}}, false},  // not for http requests
      {{}, false},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.env);
    auto client = NewClient();
    auto r = Fetch(*client, server_.url() + "/via");
    ASSERT_OK(r);
    EXPECT_EQ(r->body, "ok");
    if (c.proxied) {
      EXPECT_THAT(LastVia(), HasSubstr("orvane-test-proxy")) << "case " << (&c - cases.data());
    } else {
      EXPECT_EQ(LastVia(), "") << "case " << (&c - cases.data());
    }
  }
}

TEST_F(ProxyTest, HttpsGoesThroughTheProxyTunnel) {
  orvane::testing::TestPki pki = orvane::testing::MakeTestPki(dir_.path());
  TestServer tls(pki);
  tls.Answer("/secure", Reply{.body = "tunnelled"});
  ScopedEnv env({{"HTTPS_PROXY", proxy_.url()}});
  auto client = NewClient({.ca_bundle = pki.ca_cert});
  auto r = Fetch(*client, tls.url() + "/secure");
  ASSERT_OK(r);
  EXPECT_EQ(r->body, "tunnelled");
  EXPECT_THAT(proxy_.Log(), HasSubstr(fmt::format("CONNECT 127.0.0.1:{}", tls.port())));
}

TEST_F(ProxyTest, UnreachableProxyFailsTheRequest) {
  ScopedEnv env({{"HTTP_PROXY", fmt::format("http://127.0.0.1:{}", ClosedPort())}});
  auto client = NewClient();
  auto r = Fetch(*client, server_.url() + "/via");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Find<TransportError>(), nullptr);
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace orvane::net
