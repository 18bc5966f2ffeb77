// The fault proxy of tests/support: what each scripted fault does to the bytes a
// client gets, seen through a raw socket, and that clean traffic (keep-alive,
// ranges, chunked bodies, parallel connections) passes through unchanged.
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "net/http_client.h"
#include "support/test_server.h"
#include "support/test_support.h"

namespace orvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What a client that sends one request and reads until the end got.
struct Raw {
  std::string bytes;
  int error = 0;  // errno of the read that ended it; 0 for a clean end
};

Raw Exchange(int port, const std::string& request) {
  Raw out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) out.error = errno;
    if (n <= 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Where two texts differ, or "same": keeps failure messages short.
std::string Difference(const std::string& got, const std::string& want) {
  if (got == want) return "same";
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return fmt::format("sizes {} and {}, first difference at {}", got.size(), want.size(), i);
}

const std::string kBody = [] {
  std::string s;
  for (int i = 0; s.size() < 20000; ++i) s += fmt::format("line {}\n", i);
  return s;
}();

class FaultProxyTest : public ::testing::Test {
 protected:
  FaultProxyTest() { server_.Answer("/file", Reply{.body = kBody, .content_type = "text/plain"}); }

  // One request per connection, so that the server's answer ends the exchange.
  std::string Request(std::string_view path = "/file") {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path);
  }

  std::shared_ptr<net::HttpClient> Client() {
    auto c = net::HttpClient::New();
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? *c : nullptr;
  }
  Result<std::string> Get(net::HttpClient& client, const std::string& url,
                          net::Headers headers = {}) {
    std::string body;
    net::ResponseHandlers h;
    h.on_body = [&](std::span<const std::byte> piece) -> Result<net::Flow> {
      body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return net::Flow::kContinue;
    };
    auto head = client.Get({url, std::move(headers)}, h);
    if (!head) return Fail(head.error());
    return body;
  }

  ScopedEnv no_proxies_ = WithoutProxies();
  TestServer server_;
  FaultProxy proxy_{server_.port()};
};

TEST_F(FaultProxyTest, EachFaultChangesWhatTheClientGetsAndTheNextConnectionIsClean) {
  const std::string clean = Exchange(proxy_.port(), Request()).bytes;
  ASSERT_THAT(clean, StartsWith("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(clean.ends_with(kBody));
  const auto head_size = static_cast<std::int64_t>(clean.size() - kBody.size());

  struct Case {
    std::string name;
    FaultProxy::Fault fault;
    std::string want;  // the bytes the client gets
    int error;         // how its reading ends
  };
  std::string corrupted = clean;
  corrupted[static_cast<std::size_t>(head_size + 7)] ^= static_cast<char>(0xff);
  const Case cases[] = {
      {"cut inside the headers", FaultProxy::Cut(10), clean.substr(0, 10), 0},
      {"cut inside the body", FaultProxy::Cut(head_size + 100),
       clean.substr(0, static_cast<std::size_t>(head_size + 100)), 0},
      {"cut before anything", FaultProxy::Cut(0), "", 0},
      {"stall, then cut", FaultProxy::StallThenCut(15, std::chrono::milliseconds(20)),
       clean.substr(0, 15), 0},
      {"corrupt a body byte", FaultProxy::Corrupt(head_size + 7), corrupted, 0},
  };
  int applied = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_.Push(c.fault);
    Raw got = Exchange(proxy_.port(), Request());
    EXPECT_EQ(Difference(got.bytes, c.want), "same");
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(proxy_.FaultsApplied(), ++applied);
    EXPECT_EQ(Difference(Exchange(proxy_.port(), Request()).bytes, clean), "same");
  }

  // A reset: nothing past the fault's byte, and the read ends with an error.
  proxy_.Push(FaultProxy::Reset(head_size + 50));
  Raw reset = Exchange(proxy_.port(), Request());
  EXPECT_EQ(reset.error, ECONNRESET);
  EXPECT_LE(reset.bytes.size(), static_cast<std::size_t>(head_size + 50));
  EXPECT_EQ(Difference(reset.bytes, clean.substr(0, reset.bytes.size())), "same");
  EXPECT_EQ(proxy_.FaultsApplied(), ++applied);

  // The proxy's own 503 never reaches the server.
  const std::size_t seen = server_.Requests().size();
  proxy_.Push(FaultProxy::Answer503());
  Raw busy = Exchange(proxy_.port(), Request("/file?x=1"));
  EXPECT_THAT(busy.bytes, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_EQ(busy.error, 0);
  EXPECT_EQ(server_.Requests().size(), seen);
  EXPECT_EQ(proxy_.FaultsApplied(), ++applied);
  EXPECT_EQ(proxy_.Targets().back(), "/file?x=1");
  EXPECT_EQ(proxy_.FaultsPending(), 0);
}

TEST_F(FaultProxyTest, ScriptIsTakenOneFaultPerConnectionInOrder) {
  proxy_.Push({FaultProxy::Cut(5), FaultProxy::Cut(9)});
  EXPECT_EQ(proxy_.FaultsPending(), 2);
  EXPECT_EQ(Exchange(proxy_.port(), Request()).bytes.size(), 5u);
  EXPECT_EQ(Exchange(proxy_.port(), Request()).bytes.size(), 9u);
  EXPECT_TRUE(Exchange(proxy_.port(), Request()).bytes.ends_with(kBody));
  EXPECT_EQ(proxy_.Connections(), 3);
}

TEST_F(FaultProxyTest, KeepAliveConnectionsPassThroughWhole) {
  auto client = Client();
  for (int i = 0; i < 5; ++i) {
    auto body = Get(*client, proxy_.url() + "/file");
    ASSERT_OK(body);
    EXPECT_EQ(Difference(*body, kBody), "same");
  }
  EXPECT_EQ(proxy_.Connections(), 1);
  EXPECT_EQ(proxy_.Targets().size(), 5u);
}

// A fault past the first response lands in the next one on the same connection.
TEST_F(FaultProxyTest, ConnectionFaultCountsAcrossKeptAliveResponses) {
  server_.Answer("/small", Reply{.body = "tiny", .content_type = "text/plain"});
  auto client = Client();
  proxy_.Push(FaultProxy::Cut(400));
  ASSERT_OK(Get(*client, proxy_.url() + "/small"));
  auto second = Get(*client, proxy_.url() + "/file");
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(proxy_.FaultsApplied(), 1);
}

TEST_F(FaultProxyTest, CorruptBodyFindsTheResourceOffsetInRangesAndWholeBodies) {
  server_.Answer("/other", Reply{.body = kBody, .content_type = "text/plain"});
  proxy_.CorruptBody("/file", 1500, 2);
  auto client = Client();
  std::string want_range = kBody.substr(1000, 1000);
  want_range[500] ^= static_cast<char>(0xff);
  std::string want_whole = kBody;
  want_whole[1500] ^= static_cast<char>(0xff);

  // A range that misses the byte, another path, then the two that carry it.
  auto miss = Get(*client, proxy_.url() + "/file", {{"Range", "bytes=0-999"}});
  ASSERT_OK(miss);
  EXPECT_EQ(Difference(*miss, kBody.substr(0, 1000)), "same");
  auto other = Get(*client, proxy_.url() + "/other");
  ASSERT_OK(other);
  EXPECT_EQ(Difference(*other, kBody), "same");
  auto range = Get(*client, proxy_.url() + "/file?v=1", {{"Range", "bytes=1000-1999"}});
  ASSERT_OK(range);
  EXPECT_EQ(Difference(*range, want_range), "same");
  auto whole = Get(*client, proxy_.url() + "/file");
  ASSERT_OK(whole);
  EXPECT_EQ(Difference(*whole, want_whole), "same");
  EXPECT_EQ(proxy_.BodiesCorrupted(), 2);
  // Used up: the next copy is clean.
  auto again = Get(*client, proxy_.url() + "/file");
  ASSERT_OK(again);
  EXPECT_EQ(Difference(*again, kBody), "same");
  EXPECT_EQ(proxy_.Connections(), 1);
}

TEST(FaultProxyChunkedTest, ChunkedBodiesAreFollowedToTheNextResponse) {
  ScopedEnv no_proxies = WithoutProxies();
  httplib::Server server;
  server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= kBody.size()) {
        sink.done();
        return true;
      }
      std::size_t n = std::min<std::size_t>(777, kBody.size() - offset);
      sink.write(kBody.data() + offset, n);
      return true;
    });
  });
  server.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kBody, "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    FaultProxy proxy(port);
    proxy.CorruptBody("/chunked", 5000, -1);
    proxy.CorruptBody("/plain", 3, -1);
    auto client = net::HttpClient::New();
    ASSERT_OK(client);
    std::string want_chunked = kBody;
    want_chunked[5000] ^= static_cast<char>(0xff);
    std::string want_plain = kBody;
    want_plain[3] ^= static_cast<char>(0xff);
    for (int i = 0; i < 2; ++i) {
      for (const auto& [path, want] :
           {std::pair{"/chunked", want_chunked}, std::pair{"/plain", want_plain}}) {
        std::string body;
        net::ResponseHandlers h;
        h.on_body = [&](std::span<const std::byte> piece) -> Result<net::Flow> {
          body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
          return net::Flow::kContinue;
        };
        ASSERT_OK((*client)->Get({proxy.url() + path}, h));
        EXPECT_EQ(Difference(body, want), "same") << path;
      }
    }
    EXPECT_EQ(proxy.BodiesCorrupted(), 4);
    EXPECT_EQ(proxy.Connections(), 1);
  }
  server.stop();
  thread.join();
}

TEST_F(FaultProxyTest, ParallelConnectionsEachGetTheirOwnBytes) {
  constexpr int kThreads = 6, kEach = 5;
  for (int t = 0; t < kThreads; ++t) {
    server_.Answer(fmt::format("/f{}", t),
                   Reply{.body = fmt::format("{}:{}", t, kBody), .content_type = "text/plain"});
  }
  auto client = Client();
  std::vector<int> good(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto body = Get(*client, fmt::format("{}/f{}", proxy_.url(), t));
        if (body && *body == fmt::format("{}:{}", t, kBody)) ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kEach) << "thread " << t;
}

TEST_F(FaultProxyTest, ViaRewritesOnlyTheUpstreamsUrls) {
  const std::string up = server_.url();
  EXPECT_EQ(proxy_.Via(up + "/files/a?b"), proxy_.url() + "/files/a?b");
  EXPECT_EQ(proxy_.Via(up), proxy_.url());
  EXPECT_EQ(proxy_.Via(up + "9/x"), up + "9/x");
  EXPECT_EQ(proxy_.Via("https://cdn.example/x"), "https://cdn.example/x");
}

}  // namespace
}  // namespace orvane::testing
