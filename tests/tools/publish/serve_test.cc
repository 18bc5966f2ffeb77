// The development server: byte ranges as the remote-file facility asks for them,
// content types, and nothing outside its root, however the path is spelled.
#include "serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "support/test_support.h"

// These tests drive the static file server over real loopback sockets and compare status, headers
// and body with fixed expectations. The fixture lays out a root folder with a sibling folder
// beside it, starts an in-process server on a port the system picks, and sends each GET through
// one raw socket helper that also parses the answer. HEAD requests and the command-line test call
// that helper directly. The command-line test spawns the real binary instead, so it must read the
// port from the printed line before it can connect, and it ends the process with SIGTERM.
extern char** environ;

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Status stays 0 when the answer had no complete header block.
struct Response {
  int status = 0;
  // Tests look names up with operator[], so an absent header reads as an empty string. That is how
  // a missing Content-Range is compared with "".
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Sends `request_line` as it stands (no client in between to tidy the path) and
// reads the whole answer.
Response Send(int port, const std::string& request_line,
              const std::vector<std::string>& headers = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Connection: close matters to the read loop below, which runs until the server closes its end.
  // On a kept-alive connection it would sit waiting after the full answer had arrived.
  std::string req = request_line + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  // With MSG_NOSIGNAL, a peer that has already closed gives a failed expectation here instead of a
  // SIGPIPE that ends the whole test program.
  EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string raw;
  char buf[65536];
  // End of stream (0) and a receive error (-1) both end the loop, so an answer cut short shows up
  // in the checks on its contents. Appending by length keeps zero bytes in binary bodies.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);

  Response r;
  auto head_end = raw.find("\r\n\r\n");
  EXPECT_NE(head_end, std::string::npos) << raw;
  // EXPECT_NE does not leave the function, so this return keeps the parsing below from working
  // with an invalid position.
  if (head_end == std::string::npos) return r;
  std::string head = raw.substr(0, head_end);
  r.body = raw.substr(head_end + 4);
  // In "HTTP/1.1 206 Partial Content" the first space is at 8, so the three characters from 9 give
  // 206.
  r.status = std::stoi(head.substr(head.find(' ') + 1, 3));
  // Here `at` points at the line break before a header, so the status line is skipped. The head
  // was cut before its final blank line, so the last header has no break after it: `next` is then
  // npos, the rest is taken, and the loop ends.
  for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    // Splitting at the first colon keeps later ones in the value, such as those in the time of a
    // Last-Modified date.
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    at = next;
  }
  return r;
}

class ServeTest : public ::testing::Test {
 protected:
  // If the server fails to start, ASSERT_OK returns before the move and the test body is skipped,
  // so `server_` is not dereferenced while null.
  void SetUp() override {
    fs::create_directories(root_ / "sub");
    WriteFile(root_ / "ten.bin", "0123456789");
    WriteFile(root_ / "empty.bin", "");
    WriteFile(outside_ / "secret.txt", "the secret");
    auto server = StaticServer::Start({.root = root_, .port = 0});
    ASSERT_OK(server);
    server_ = std::move(*server);
  }
  // The target goes into the request line unchanged, so dot segments and percent escapes reach the
  // server exactly as a test spells them.
  Response Get(const std::string& target, const std::vector<std::string>& headers = {}) {
    return Send(server_->port(), "GET " + target + " HTTP/1.1", headers);
  }

  // Order matters: the two paths below are initialised from `dir_`, and `server_`, declared last,
  // is destroyed first, while the folder object still exists.
  TempDir dir_;
  fs::path root_ = dir_ / "root";
  fs::path outside_ = dir_ / "outside";
  std::unique_ptr<StaticServer> server_;
};

TEST_F(ServeTest, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  for (const Case& c : {
           // An empty range means no Range header is sent at all. An empty `content_range` expects
           // that header to be absent from the answer.
           Case{"", 200, "0123456789", ""},
           Case{"bytes=2-4", 206, "234", "bytes 2-4/10"},
           Case{"bytes=0-0", 206, "0", "bytes 0-0/10"},
           Case{"bytes=5-", 206, "56789", "bytes 5-9/10"},
           Case{"bytes=-3", 206, "789", "bytes 7-9/10"},
           Case{"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
           // A range reaching past the end is cut at the end.
           Case{"bytes=8-20", 206, "89", "bytes 8-9/10"},
           Case{"bytes=9-9", 206, "9", "bytes 9-9/10"},
           // Starting past the end cannot be satisfied.
           Case{"bytes=10-", 416, "", "bytes */10"},
           Case{"bytes=20-30", 416, "", "bytes */10"},
           Case{"bytes=-0", 416, "", "bytes */10"},
           // Several ranges get the whole file.
           Case{"bytes=0-1,4-5", 200, "0123456789", ""},
       }) {
    SCOPED_TRACE(c.range);
    auto r = Get("/ten.bin", c.range.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{"Range: " + c.range});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // The length must be that of the part sent, not of the file: 3 for bytes=2-4, and 0 for a 416.
    EXPECT_EQ(r.headers["content-length"], std::to_string(c.body.size()));
    EXPECT_EQ(r.headers["content-range"], c.content_range);
    EXPECT_EQ(r.headers["accept-ranges"], "bytes");
  }
  // Headers that do not parse as byte ranges are refused by the HTTP library
  // before they reach the server's handler.
  for (const char* bad : {"items=1-2", "bytes=4-2", "bytes=x-"}) {
    EXPECT_EQ(Get("/ten.bin", {std::string("Range: ") + bad}).status, 416) << bad;
  }
  // An empty file has no byte to range over.
  auto empty = Get("/empty.bin", {"Range: bytes=0-"});
  EXPECT_EQ(empty.status, 416);
  EXPECT_EQ(empty.headers["content-range"], "bytes */0");
  EXPECT_EQ(Get("/empty.bin").status, 200);
}

TEST_F(ServeTest, RangesAcrossReadChunksOfALargeFile) {
  std::string big;
  // Each line is 8 bytes and holds its own number, so a chunk that is repeated, lost or out of
  // place changes the content.
  for (int i = 0; i < 50000; ++i) big += fmt::format("{:07}\n", i);  // 400,000 bytes
  WriteFile(root_ / "big.bin", big);
  auto whole = Get("/big.bin");
  EXPECT_EQ(whole.status, 200);
  // EXPECT_TRUE on the comparison keeps a failure from printing both 400,000-byte strings.
  EXPECT_TRUE(whole.body == big);
  // Both ends are inclusive, giving 135,124 bytes. The range starts shortly before offset 65536
  // and also crosses 131072 and 196608.
  auto r = Get("/big.bin", {"Range: bytes=65000-200123"});
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == big.substr(65000, 200123 - 65000 + 1));
  EXPECT_EQ(r.headers["content-range"], "bytes 65000-200123/400000");
}

TEST_F(ServeTest, IfRangeWithAnotherValidatorGetsTheWholeFile) {
  auto first = Get("/ten.bin");
  const std::string etag = first.headers["etag"];
  // Without a tag, the If-Range header below would be sent empty and prove nothing.
  ASSERT_FALSE(etag.empty());
  EXPECT_FALSE(first.headers["last-modified"].empty());
  EXPECT_EQ(Get("/ten.bin", {"Range: bytes=2-3", "If-Range: " + etag}).body, "23");
  EXPECT_EQ(Get("/ten.bin", {"Range: bytes=2-3", "If-Range: " + first.headers["last-modified"]}).body,
            "23");
  // A validator that does not match makes the server ignore the range and send all ten bytes.
  EXPECT_EQ(Get("/ten.bin", {"Range: bytes=2-3", "If-Range: \"other\""}).body, "0123456789");
}

TEST_F(ServeTest, HeadAnswersTheSizeWithoutTheBody) {
  // The Range header is there to be ignored: the answer is a 200 with the full size of 10, not a
  // 206 with 3.
  auto r = Send(server_->port(), "HEAD /ten.bin HTTP/1.1", {"Range: bytes=2-4"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-length"], "10");
  EXPECT_EQ(r.body, "");
}

TEST_F(ServeTest, ContentTypes) {
  // This path has no extension, yet it must be served as JSON.
  WriteFile(root_ / "api/v1/updater/apps/a/channels/c/latest", "{}");
  WriteFile(root_ / "notes.json", "{}");
  WriteFile(root_ / "a.zip", "PK");
  struct Case {
    std::string path, type;
  };
  for (const Case& c : {Case{"/api/v1/updater/apps/a/channels/c/latest", "application/json"},
                        Case{"/notes.json", "application/json"},
                        Case{"/a.zip", "application/zip"},
                        Case{"/ten.bin", "application/octet-stream"}}) {
    auto r = Get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.headers["content-type"], c.type) << c.path;
  }
}

TEST_F(ServeTest, NothingOutsideTheRoot) {
  fs::create_symlink(outside_ / "secret.txt", root_ / "absolute-link");
  fs::create_symlink("../../outside/secret.txt", root_ / "sub/relative-link");
  fs::create_symlink(outside_, root_ / "dir-link");
  fs::create_symlink("../ten.bin", root_ / "sub/inside-link");
  // This link points at itself, so resolving it cannot reach a file. The expected answer is 403,
  // not 404.
  fs::create_symlink("loop", root_ / "loop");
  fs::create_symlink("sub", root_ / "sub-link");
  fs::create_symlink("..", root_ / "sub/up-link");
  // From `sub` this goes up to the root, into `sub` again, then up twice and out. Looking at the
  // first steps alone would suggest it stays inside.
  fs::create_symlink("../sub/../../outside/secret.txt", root_ / "sub/winding-link");
  struct Case {
    std::string target;
    int status;
  };
  for (const Case& c : {
           // A target with a ".." segment gets 400 however its dots or separators are encoded.
           // Links that lead out get 403, while folders and missing paths get 404.
           Case{"/../outside/secret.txt", 400},
           Case{"/sub/../../outside/secret.txt", 400},
           Case{"/%2e%2e/outside/secret.txt", 400},
           Case{"/sub/%2E%2E/%2e%2e/outside/secret.txt", 400},
           Case{"/..%2foutside/secret.txt", 400},
           Case{"/..%5coutside/secret.txt", 400},
           Case{"/absolute-link", 403},
           Case{"/sub/relative-link", 403},
           Case{"/dir-link/secret.txt", 403},
           Case{"/sub/winding-link", 403},
           Case{"/loop", 403},
           Case{"/sub-link", 404},
           Case{"/sub", 404},
           Case{"/", 404},
           Case{"/missing", 404},
           Case{"/ten.bin/x", 404},
       }) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // Many of these targets contain "secret" themselves, so an error page that echoed the path
    // would fail here as well as one that leaked the file.
    EXPECT_THAT(r.body, Not(HasSubstr("secret"))) << c.target;
  }
  // A link that stays inside is followed.
  auto inside = Get("/sub/inside-link");
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.body, "0123456789");
  // Single-dot segments, plain or encoded, are accepted, unlike "..".
  EXPECT_EQ(Get("/./sub/%2e/inside-link").body, "0123456789");
  // So are links to folders inside, and links that climb without leaving.
  for (const char* target : {"/sub-link/inside-link", "/sub/up-link/ten.bin",
                             "/sub-link/up-link/sub/inside-link"}) {
    // In the longest target, `sub-link` leads to `sub`, `up-link` back to the root, and
    // `inside-link` to ten.bin.
    auto r = Get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, "0123456789") << target;
  }
}

TEST(ServeCommandTest, PrintsItsUrlServesAndStopsOnTerm) {
  TempDir dir;
  WriteFile(dir / "hello.txt", "hello");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe, which is how the test learns the port.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string bin = ORVANE_PUBLISH_BIN;
  const std::string root = dir.path().string();
  std::vector<std::string> args = {bin, "serve", root, "--port", "0", "--quiet"};
  std::vector<char*> argv;
  // These pointers refer into the strings of `args`, which must stay alive and unchanged until the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::string line;
  // Reading byte by byte stops right at the newline. The parent has closed its own write end, so a
  // child that exits early gives end of file instead of a hang.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  const std::string prefix = "Serving " + root + " at http://127.0.0.1:";
  ASSERT_THAT(line, ::testing::StartsWith(prefix));
  // stoi stops at the first character that is not a digit, so text after the port does no harm.
  int port = std::stoi(line.substr(prefix.size()));
  auto r = Send(port, "GET /hello.txt HTTP/1.1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A process killed by an unhandled SIGTERM would not count as exited, so this requires the
  // command to catch the signal and return 0.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvane::publish
