#include "updater/updaterapi/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/fault_proxy.h"
#include "support/log_capture.h"
#include "support/test_server.h"
#include "support/test_support.h"

namespace orvane::updaterapi {
namespace {

using orvane::testing::FaultProxy;
using orvane::testing::LogCapture;
using orvane::testing::Reply;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::TestServer;
using ::testing::HasSubstr;

constexpr const char* kApp = "org.tarnwick.orvane";
constexpr const char* kChannel = "windows-amd64";
constexpr const char* kLatestPath =
    "/api/v1/updater/apps/org.tarnwick.orvane/channels/windows-amd64/latest";

constexpr const char* kBuildJson = R"({
  "version": "1.2.3",
  "archiveFile": {"size": "123456789012", "url": "https://cdn.example/a.zip"},
  "signature_file": {"size": 77, "url": "https://cdn.example/a.sig"}
})";

std::shared_ptr<net::HttpClient> Http(net::TransportSettings settings = {}) {
  auto c = net::HttpClient::New(std::move(settings));
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return c ? *c : nullptr;
}

// Retries as in use, with pauses short enough for tests.
constexpr net::RetryPolicy kQuickRetries{.max_retries = 3,
                                         .retry_delay = std::chrono::milliseconds(1),
                                         .max_retry_delay = std::chrono::milliseconds(4)};

class ClientTest : public ::testing::Test {
 protected:
  Client MakeClient(const std::string& base, net::TransportSettings settings = {},
                    net::RetryPolicy retry = kQuickRetries) {
    auto c = NewClient(Http(std::move(settings)), base, retry);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return std::move(*c);
  }
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.target);
    return out;
  }

  ScopedEnv no_proxies_ = orvane::testing::WithoutProxies();
  TestServer server_;
};

TEST_F(ClientTest, ThreeOperationsAskTheirPaths) {
  server_.Answer(kLatestPath, Reply{.body = kBuildJson});
  server_.Answer(
      "/api/v1/updater/apps/org.tarnwick.orvane/channels/windows-amd64/versions/"
      "1.2.3+build/info",
      Reply{.body = R"({"version":"1.2.3+build"})"});
  server_.Answer(
      "/api/v1/updater/apps/org.tarnwick.orvane/channels/windows-amd64/versions/"
      "2020-01-01/upgrade-path/1.2.3",
      Reply{.body = R"({"patches":[{"version":"1.2.3","defaultFile":{"size":"9"}}]})"});
  Client client = MakeClient(server_.url());

  auto latest = client.GetLatestVersion(kApp, kChannel);
  ASSERT_OK(latest);
  EXPECT_EQ(latest->version(), "1.2.3");
  EXPECT_EQ(latest->archive_file().size(), 123456789012);
  EXPECT_EQ(latest->signature_file().url(), "https://cdn.example/a.sig");
  EXPECT_FALSE(latest->has_archive_patch_file());

  auto info = client.GetBuildInfo(kApp, kChannel, "1.2.3+build");
  ASSERT_OK(info);
  EXPECT_EQ(info->version(), "1.2.3+build");

  auto path = client.GetUpgradePath(kApp, kChannel, "2020-01-01", "1.2.3");
  ASSERT_OK(path);
  ASSERT_EQ(path->patches_size(), 1);
  EXPECT_EQ(path->patches(0).default_file().size(), 9);

  EXPECT_THAT(Targets(),
              ::testing::ElementsAre(
                  kLatestPath,
                  "/api/v1/updater/apps/org.tarnwick.orvane/channels/windows-amd64/versions/"
                  "1.2.3+build/info",
                  "/api/v1/updater/apps/org.tarnwick.orvane/channels/windows-amd64/versions/"
                  "2020-01-01/upgrade-path/1.2.3"));
}

TEST_F(ClientTest, BaseUrlPathAndQueryAreDropped) {
  server_.Answer(kLatestPath, Reply{.body = kBuildJson});
  Client client = MakeClient(server_.url() + "/prefix/v2?token=abc#frag");
  ASSERT_OK(client.GetLatestVersion(kApp, kChannel));
  EXPECT_THAT(Targets(), ::testing::ElementsAre(kLatestPath));
}

TEST_F(ClientTest, AnswersBeyondTheSchemaDecode) {
  struct Case {
    const char* body;
    const char* want;  // debug text of the decoded message
  };
  const std::vector<Case> cases = {
      {R"({"version":"1","unknownMember":{"a":[1,2]},"archiveFile":{"size":3,"md5":"x"}})",
       R"(version: "1" archive_file { size: 3 })"},
      {R"({"archiveFile":{"size":"42"}})", R"(archive_file { size: 42 })"},
      {R"({"archive_file":{"size":1},"archiveFile":{"size":2}})", R"(archive_file { size: 2 })"},
      {R"({"version":"1","archivePatchFile":null})", R"(version: "1")"},
      {R"({"version":"1"} <html>trailing garbage)", R"(version: "1")"},
  };
  for (const Case& c : cases) {
    server_.Answer(kLatestPath, Reply{.body = c.body});
    auto r = MakeClient(server_.url()).GetLatestVersion(kApp, kChannel);
    ASSERT_OK(r);
    EXPECT_EQ(r->ShortDebugString(), c.want) << c.body;
  }
}

TEST_F(ClientTest, NonSuccessStatusIsAnHttpError) {
  const std::string upgrade =
      "/api/v1/updater/apps/org.tarnwick.orvane/channels/windows-amd64/versions/1/upgrade-path/2";
  server_.Answer(kLatestPath, Reply{.status = 204});
  server_.Answer(upgrade, Reply{.status = 404,
                                .body = R"({"version":"not me"})",
                                .headers = {{"X-Reason", "no chain"}}});
  Client client = MakeClient(server_.url() + "/prefix");

  auto path = client.GetUpgradePath(kApp, kChannel, "1", "2");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(),
            "invalid status code for GET " + server_.url() + upgrade + ": 404");
  // Callers find it under their own contexts.
  Error wrapped = Wrap(path.error(), "failed to get upgrade path");
  const HTTPError* http = wrapped.Find<HTTPError>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->StatusCode(), 404);
  EXPECT_EQ(http->URL(), server_.url() + upgrade);
  EXPECT_EQ(net::FindHeader(http->Response().headers, "X-Reason"), "no chain");
  EXPECT_EQ(wrapped.TypeName(), "WrappedError");
  EXPECT_EQ(path.error().TypeName(), "HTTPError");

  auto no_content = client.GetLatestVersion(kApp, kChannel);
  ASSERT_FALSE(no_content);
  ASSERT_NE(no_content.error().Find<HTTPError>(), nullptr);
  EXPECT_EQ(no_content.error().Find<HTTPError>()->StatusCode(), 204);
  EXPECT_EQ(no_content.error().Message(),
            "invalid status code for GET " + server_.url() + kLatestPath + ": 204");

  for (int status : {500, 300, 302}) {
    // 300 is not followed, and a 302 without a Location cannot be.
    server_.Answer(kLatestPath, Reply{.status = status, .body = "{}"});
    auto r = client.GetLatestVersion(kApp, kChannel);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().Find<HTTPError>(), nullptr) << status;
    EXPECT_EQ(r.error().Find<HTTPError>()->StatusCode(), status);
  }
}

TEST_F(ClientTest, RedirectsAreFollowedUpToTen) {
  server_.RedirectChain("/hop/", 10, Reply{.body = R"({"version":"9"})"});
  server_.RedirectChain("/far/", 11, Reply{.body = R"({"version":"9"})"});
  Client client = MakeClient(server_.url());
  proto::updater::BuildInfo b;
  ASSERT_OK(client.Get(b, "/hop/10"));
  EXPECT_EQ(b.version(), "9");
  EXPECT_EQ(
      ERROR_MESSAGE(client.Get(b, "/far/11")),
      "failed to execute request: GET " + server_.url() + "/far/1: stopped after 10 redirects");
}

TEST_F(ClientTest, EmptyOrBrokenBodyFailsToUnmarshal) {
  Client client = MakeClient(server_.url());
  const std::string prefix = "failed to unmarshal GET " + server_.url() + kLatestPath + ": ";
  server_.Answer(kLatestPath, Reply{.status = 200});
  EXPECT_EQ(ERROR_MESSAGE(client.GetLatestVersion(kApp, kChannel)),
            prefix + "unexpected end of JSON input");
  server_.Answer(kLatestPath, Reply{.body = R"({"version": 12})"});
  EXPECT_THAT(ERROR_MESSAGE(client.GetLatestVersion(kApp, kChannel)), HasSubstr(prefix));
  server_.Answer(kLatestPath, Reply{.body = R"({"version": "1")"});
  EXPECT_THAT(ERROR_MESSAGE(client.GetLatestVersion(kApp, kChannel)), HasSubstr(prefix));
}

TEST_F(ClientTest, StalledAnswerFailsAfterTheIdleLimit) {
  server_.Stall(kLatestPath, R"({"version": "1.2)");
  Client client = MakeClient(server_.url(), {.idle_timeout = std::chrono::seconds(1)},
                             {.max_retries = 0});
  auto r = client.GetLatestVersion(kApp, kChannel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to execute request: GET " + server_.url() + kLatestPath +
                                     ": no data sent or received for 1s");
  EXPECT_NE(r.error().Find<net::TransportError>(), nullptr);
}

// The server sends a complete value and then holds the connection open; with the
// default minute-long idle limit this only passes when reading stops at the end of
// the first value.
TEST_F(ClientTest, ReadingStopsAfterTheFirstValue) {
  server_.Stall(kLatestPath, R"({"version": "1.2"} {"version": "ignored")");
  auto r = MakeClient(server_.url()).GetLatestVersion(kApp, kChannel);
  ASSERT_OK(r);
  EXPECT_EQ(r->version(), "1.2");
}

// Every failure that another attempt may get past is retried, by each of the three
// operations, wherever it strikes the answer; each case starts on a fresh
// connection, which the proxy's next fault meets.
TEST_F(ClientTest, TransientFailuresAreRetried) {
  const std::string info_path =
      "/api/v1/updater/apps/org.tarnwick.orvane/channels/windows-amd64/versions/1.2.3/info";
  const std::string upgrade_path =
      "/api/v1/updater/apps/org.tarnwick.orvane/channels/windows-amd64/versions/1.0/"
      "upgrade-path/1.2.3";
  // A long body, and a header line sorted before Content-Length: the status line
  // ends at byte 17, this line at 132, Content-Length at about 150.
  const std::vector<std::pair<std::string, std::string>> padding = {
      {"Aaa-Padding", std::string(100, 'p')}};
  const std::string filler = fmt::format(R"("filler":"{}")", std::string(3000, 'f'));
  server_.Answer(kLatestPath, Reply{.body = R"({"version":"1.2.3",)" + filler + "}",
                                    .headers = padding});
  server_.Answer(info_path, Reply{.body = R"({"version":"1.2.3",)" + filler + "}",
                                  .headers = padding});
  server_.Answer(upgrade_path,
                 Reply{.body = R"({"patches":[{"version":"1.2.3"}],)" + filler + "}",
                       .headers = padding});
  FaultProxy proxy(server_.port());
  struct Operation {
    std::string name;
    std::function<Result<std::string>(const Client&)> run;  // the version answered
  };
  const Operation operations[] = {
      {"latest",
       [](const Client& c) -> Result<std::string> {
         auto r = c.GetLatestVersion(kApp, kChannel);
         if (!r) return Fail(r.error());
         return r->version();
       }},
      {"build info",
       [](const Client& c) -> Result<std::string> {
         auto r = c.GetBuildInfo(kApp, kChannel, "1.2.3");
         if (!r) return Fail(r.error());
         return r->version();
       }},
      {"upgrade path",
       [](const Client& c) -> Result<std::string> {
         auto r = c.GetUpgradePath(kApp, kChannel, "1.0", "1.2.3");
         if (!r) return Fail(r.error());
         if (r->patches_size() != 1) return Fail(Errorf("{} patches", r->patches_size()));
         return r->patches(0).version();
       }},
  };
  struct Case {
    std::string name;
    FaultProxy::Fault fault;
  };
  const Case cases[] = {
      {"closed before any byte", FaultProxy::Cut(0)},
      {"cut inside the status line", FaultProxy::Cut(10)},
      {"cut inside a header", FaultProxy::Cut(60)},
      {"cut inside the length", FaultProxy::Cut(140)},
      {"cut after the headers' length", FaultProxy::Cut(170)},
      {"cut inside the body", FaultProxy::Cut(1000)},
      {"reset inside the headers", FaultProxy::Reset(60)},
      {"reset inside the body", FaultProxy::Reset(1000)},
      {"stalled inside the body", FaultProxy::StallThenCut(1000, std::chrono::seconds(5))},
      {"answered 503", FaultProxy::Answer503()},
  };
  int applied = 0;
  for (const Operation& op : operations) {
    for (const Case& c : cases) {
      SCOPED_TRACE(op.name + ", " + c.name);
      LogCapture log(log::Level::kWarning);
      Client client = MakeClient(proxy.url(), {.idle_timeout = std::chrono::milliseconds(300)});
      proxy.Push(c.fault);
      auto version = op.run(client);
      ASSERT_OK(version);
      EXPECT_EQ(*version, "1.2.3");
      EXPECT_EQ(proxy.FaultsApplied(), ++applied);
      auto lines = log.Lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], ::testing::StartsWith("warning GET (" + proxy.url() +
                                                  "/api/v1/updater/apps/"));
      EXPECT_THAT(lines[0], ::testing::EndsWith("; retrying in 1ms (retry 1 of 3)"));
    }
  }
}

TEST_F(ClientTest, RetriesAreBounded) {
  server_.Answer(kLatestPath, Reply{.status = 502, .body = "{}"});
  LogCapture log(log::Level::kWarning);
  auto r = MakeClient(server_.url()).GetLatestVersion(kApp, kChannel);
  ASSERT_FALSE(r);
  // The last failure as it is: the retries are in the log.
  EXPECT_EQ(r.error().Message(),
            "invalid status code for GET " + server_.url() + kLatestPath + ": 502");
  EXPECT_EQ(server_.Requests().size(), 4u);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[2], HasSubstr("; retrying in 4ms (retry 3 of 3)"));
}

// Answers that another attempt would only repeat fail at once.
TEST_F(ClientTest, PlainlyWrongAnswersAreNotRetried) {
  struct Case {
    std::string name;
    Reply reply;
    std::string message;
  };
  const std::string url = server_.url() + kLatestPath;
  const Case cases[] = {
      {"not found", Reply{.status = 404}, "invalid status code for GET " + url + ": 404"},
      {"server error", Reply{.status = 500}, "invalid status code for GET " + url + ": 500"},
      {"whole body that does not decode", Reply{.body = R"({"version": 12})"},
       "failed to unmarshal GET " + url + ": "},
      {"empty body", Reply{.status = 200},
       "failed to unmarshal GET " + url + ": unexpected end of JSON input"},
  };
  Client client = MakeClient(server_.url());
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Answer(kLatestPath, c.reply);
    EXPECT_THAT(ERROR_MESSAGE(client.GetLatestVersion(kApp, kChannel)), HasSubstr(c.message));
    EXPECT_EQ(server_.Requests().size(), ++seen);
  }
}

// The files an answer names are fetched later from their URLs: only http and
// https are accepted, so a server cannot make the updater read local files.
TEST_F(ClientTest, FileUrlsOtherThanHttpAreRefused) {
  const std::string upgrade =
      "/api/v1/updater/apps/org.tarnwick.orvane/channels/windows-amd64/versions/1/upgrade-path/2";
  Client client = MakeClient(server_.url());
  struct Case {
    std::string json;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"archiveFile":{"url":"file:///etc/passwd"}})",
       "file:///etc/passwd: unsupported URL scheme \"file\" (only http and https)"},
      {R"({"signatureFile":{"url":"/etc/passwd"}})",
       "/etc/passwd: not a URL (only http and https)"},
      {R"({"archivePatchFile":{"url":"ftp://u:pw@h/p"}})",
       "ftp://u:xxxxx@h/p: unsupported URL scheme \"ftp\" (only http and https)"},
      {R"({"archiveFile":{"url":"HTTPS://cdn/a.zip"},"signatureFile":{"size":3}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    server_.Answer(kLatestPath, Reply{.body = c.json});
    auto r = client.GetLatestVersion(kApp, kChannel);
    if (c.message.empty()) {
      EXPECT_OK(r);
    } else {
      EXPECT_EQ(ERROR_MESSAGE(r), "invalid file URL in the answer to GET " + server_.url() +
                                      kLatestPath + ": " + c.message);
    }
  }
  server_.Answer(upgrade, Reply{.body = R"({"patches":[{"defaultFile":{"url":"http://h/1"}},
      {"optimizedFile":{"url":"file:///x"}}]})"});
  EXPECT_THAT(ERROR_MESSAGE(client.GetUpgradePath(kApp, kChannel, "1", "2")),
              HasSubstr("file:///x: unsupported URL scheme \"file\""));
  EXPECT_EQ(server_.Requests().size(), std::size(cases) + 1);
}

TEST_F(ClientTest, ParametersStayInTheirSegment) {
  server_.Answer("/api/v1/updater/apps/a%2Fb/channels/c%3Fd%23e/versions/1%25%20x/info",
                 Reply{.body = R"({"version":"odd"})"});
  Client client = MakeClient(server_.url());
  auto r = client.GetBuildInfo("a/b", "c?d#e", "1% x");
  ASSERT_OK(r);
  EXPECT_EQ(r->version(), "odd");
  EXPECT_THAT(Targets(),
              ::testing::ElementsAre(
                  "/api/v1/updater/apps/a%2Fb/channels/c%3Fd%23e/versions/1%25%20x/info"));

  EXPECT_EQ(ERROR_MESSAGE(client.GetBuildInfo(kApp, kChannel, "..")),
            "failed to build request path: version \"..\" cannot be a path segment");
  EXPECT_EQ(ERROR_MESSAGE(client.GetUpgradePath(kApp, ".", "1", "2")),
            "failed to build request path: channel \".\" cannot be a path segment");
  EXPECT_EQ(ERROR_MESSAGE(client.GetUpgradePath(kApp, kChannel, "1", "..")),
            "failed to build request path: target version \"..\" cannot be a path segment");
  EXPECT_EQ(Targets().size(), 1u);
}

TEST_F(ClientTest, UnusableUrls) {
  EXPECT_THAT(ERROR_MESSAGE(NewClient(Http(), "not a url")),
              HasSubstr("failed to parse base URL: parse \"not a url\": "));
  EXPECT_THAT(ERROR_MESSAGE(NewClient(Http(), "http://u:secret@[::1")),
              ::testing::AllOf(HasSubstr("failed to parse base URL: "),
                               ::testing::Not(HasSubstr("secret"))));
  EXPECT_EQ(ERROR_MESSAGE(NewClient(nullptr, server_.url())),
            "failed to create update server client: no HTTP client");

  Client client = MakeClient(server_.url());
  proto::updater::BuildInfo b;
  EXPECT_EQ(ERROR_MESSAGE(client.Get(b, "/api/%zz")),
            "failed to parse path: parse \"/api/%zz\": invalid URL escape \"%zz\"");
  EXPECT_EQ(ERROR_MESSAGE(client.Get(b, "/api/%4")),
            "failed to parse path: parse \"/api/%4\": invalid URL escape \"%4\"");
  EXPECT_EQ(ERROR_MESSAGE(client.Get(b, "/a\nb")),
            "failed to parse path: parse \"/a\nb\": invalid control character in URL");

  Client ftp = MakeClient("ftp://127.0.0.1/x");
  EXPECT_EQ(ERROR_MESSAGE(ftp.GetLatestVersion(kApp, kChannel)),
            std::string("failed to build GET request to ftp://127.0.0.1") + kLatestPath +
                ": unsupported protocol scheme \"ftp\"");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ClientTest, NoAnswerIsAnExecutionFailure) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  const std::string base = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));

  auto r = MakeClient(base).GetLatestVersion(kApp, kChannel);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              HasSubstr("failed to execute request: GET " + base + kLatestPath + ": "));
  EXPECT_EQ(r.error().Find<HTTPError>(), nullptr);
  EXPECT_NE(r.error().Find<net::TransportError>(), nullptr);
}

TEST_F(ClientTest, PasswordsStayOutOfMessages) {
  const std::string base = "http://updater:s3cret@127.0.0.1:" + std::to_string(server_.port());
  auto r = MakeClient(base + "/p").GetLatestVersion(kApp, kChannel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid status code for GET http://updater:xxxxx@127.0.0.1:" +
                                     std::to_string(server_.port()) + kLatestPath + ": 404");
  EXPECT_EQ(r.error().Find<HTTPError>()->URL(), base + kLatestPath);
  // The user information still reaches the server.
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.find("Authorization")->second, "Basic dXBkYXRlcjpzM2NyZXQ=");
}

TEST_F(ClientTest, OneClientServesSeveralThreads) {
  constexpr int kThreads = 6, kEach = 10;
  for (int t = 0; t < kThreads; ++t) {
    server_.Answer(fmt::format("/api/v1/updater/apps/{}/channels/ch{}/latest", kApp, t),
                   Reply{.body = fmt::format(R"({{"version":"v{}"}})", t)});
  }
  const Client client = MakeClient(server_.url());
  std::vector<int> good(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = client.GetLatestVersion(kApp, fmt::format("ch{}", t));
        if (r && r->version() == fmt::format("v{}", t)) ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kEach) << "thread " << t;
}

TEST(ClientTlsTest, HttpsServerTrustedThroughTheCaBundle) {
  ScopedEnv no_proxies = orvane::testing::WithoutProxies();
  ScopedEnv no_ca({{net::kCaBundleVariable, std::nullopt}});
  TempDir dir;
  auto pki = orvane::testing::MakeTestPki(dir.path());
  TestServer server(pki);
  server.Answer(kLatestPath, Reply{.body = kBuildJson});

  auto untrusted = NewClient(Http(), server.url());
  ASSERT_OK(untrusted);
  auto r = untrusted->GetLatestVersion(kApp, kChannel);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("failed to execute request: GET " + server.url()));

  auto trusted = NewClient(Http({.ca_bundle = pki.ca_cert}), server.url());
  ASSERT_OK(trusted);
  auto ok = trusted->GetLatestVersion(kApp, kChannel);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->version(), "1.2.3");
}

}  // namespace
}  // namespace orvane::updaterapi
