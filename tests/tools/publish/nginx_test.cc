// A published channel served by nginx over HTTPS with HTTP/2, as a production
// server or CDN serves it: the update server client, range reads of the build
// files, a patch and a heal from the archive, and orvane-updater's install, all
// over HTTP/2 and trusting a test CA through ORVANE_CA_BUNDLE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "builds.h"
#include "net/http_client.h"
#include "release.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "updater/updaterapi/client.h"
#include "verify.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that nginx inherits
// the test's environment.
extern char** environ;

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;
using orvane::testing::ReadFile;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::TestPki;
using testing::ApplyPatchAt;
using testing::Describe;
using testing::kApp;
using testing::kChannel;
using ::testing::HasSubstr;

constexpr const char* kNginx = "/usr/sbin/nginx";

// A loopback port that was free a moment ago.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which asks the kernel to choose one at bind; getsockname then reads the
  // choice back into the same address.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no free port: " << std::strerror(errno);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Tries a plain TCP connection, with no TLS and no request, and drops it at once. It tells whether
// something listens on the port, not whether the certificate or the files are in order.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// nginx in the foreground with a configuration of its own in `dir`, serving
// `root` over HTTPS with HTTP/2 on a loopback port; stopped with the object.
class Nginx {
 public:
  Nginx(const fs::path& dir, const fs::path& root, const TestPki& pki) : dir_(dir) {
    // The configuration puts nginx's temporary folders below this one, and nginx does not make
    // missing parents itself.
    fs::create_directories(dir_ / "temp");
    // A port found free can be taken before nginx binds it: try a few.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = FreePort();
      // Written again in each round because the port is part of it.
      orvane::testing::WriteFile(dir_ / "nginx.conf", Config(root, pki));
      // Start can give up while the process still runs, so Stop ends it before the next try. If
      // the process has already been reaped, pid_ is 0 and Stop does nothing.
      if (!Start()) Stop();
    }
    // An ASSERT cannot be used in a constructor, as it returns a value from the function. The
    // fixture checks running() afterwards to stop the test.
    EXPECT_GT(pid_, 0) << "nginx did not start:\n" << ReadFile(dir_ / "output.txt");
  }
  ~Nginx() { Stop(); }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] bool running() const { return pid_ > 0; }
  [[nodiscard]] std::string access_log() const { return ReadFile(dir_ / "access.log"); }

 private:
  std::string Config(const fs::path& root, const TestPki& pki) const {
    const std::string d = dir_.string();
    // Doubled braces come out single, since fmt reads a single one as a placeholder. The log
    // format matters to the tests: they search for lines such as "GET /path HTTP/2.0 206", so
    // method, path, protocol and status must stay in this order.
    return fmt::format(R"(worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log info;
events {{ worker_connections 64; }}
http {{
  types {{ application/json json; application/zip zip; }}
  default_type application/octet-stream;
  log_format requests '$request_method $uri $server_protocol $status $body_bytes_sent';
  access_log {d}/access.log requests;
  client_body_temp_path {d}/temp/body;
  proxy_temp_path {d}/temp/proxy;
  fastcgi_temp_path {d}/temp/fastcgi;
  uwsgi_temp_path {d}/temp/uwsgi;
  scgi_temp_path {d}/temp/scgi;
  server {{
    listen 127.0.0.1:{port} ssl http2;
    server_name localhost;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {root};
    # The update server's answers have no extension.
    location /api/ {{ default_type application/json; }}
  }}
}}
)",
                       fmt::arg("d", d), fmt::arg("port", port_),
                       fmt::arg("cert", pki.server_cert.string()),
                       fmt::arg("key", pki.server_key.string()), fmt::arg("root", root.string()));
  }

  // Returns true with pid_ set once the port accepts. False leaves pid_ at 0 if the process never
  // started or has ended, and positive if it ran out of time.
  bool Start() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = (dir_ / "output.txt").string();
    // Appending keeps the output of earlier attempts for the failure message. The actions run in
    // the order added, so standard error is pointed at the file after standard output has been
    // opened on it.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // With the daemon off, nginx stays the direct child, so pid_ is the process to signal and wait
    // for. The -e option sends errors that occur before the configuration is read to the test's
    // folder as well.
    std::vector<std::string> args = {kNginx,
                                     "-p", dir_.string(),
                                     "-c", (dir_ / "nginx.conf").string(),
                                     "-e", (dir_ / "error.log").string(),
                                     "-g", "daemon off;"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change or go away before the
    // spawn; the null after them marks the end of the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, kNginx, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      // After a failed spawn the value of pid_ is unspecified, and Stop must not signal some other
      // process.
      pid_ = 0;
      return false;
    }
    // Ready once it accepts connections; a configuration or bind failure ends it.
    for (int i = 0; i < 400; ++i) {
      if (Accepts(port_)) return true;
      int status = 0;
      // WNOHANG makes this return 0 while nginx still runs. Once it returns the pid, the child has
      // been reaped and the number may be reused, so pid_ is cleared.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void Stop() {
    // Lets Stop be called repeatedly, and keeps kill from getting 0, which would signal the test's
    // whole process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting leaves no zombie behind and means that nginx has exited before its folder is
    // removed.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// Starts nginx on an empty channel and then publishes 1.0 and 2.0 into it. The server comes first
// because the releases carry absolute URLs, and its port is not known until it runs.
class NginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so nginx_ stays empty and is not touched.
    if (!fs::exists(kNginx)) GTEST_SKIP() << kNginx << " is missing (scripts/install-deps.sh installs it)";
    // nginx's workers run as an unprivileged user when it starts as root: they
    // must be able to reach the channel.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    fs::create_directories(dir_ / "pki");
    pki_ = orvane::testing::MakeTestPki(dir_ / "pki");
    fs::create_directories(root_);
    nginx_.emplace(dir_ / "nginx", root_, pki_);
    ASSERT_TRUE(nginx_->running());
    base_url_ = fmt::format("https://localhost:{}", nginx_->port());
    // The order matters: 2.0 is released after 1.0, which is how the channel comes to offer a
    // patch between them and 2.0 as its latest.
    for (const char* v : {"1.0", "2.0"}) {
      testing::MakeBuild(dir_ / "builds" / v, v);
      ASSERT_OK(Release({.root = root_, .app = kApp, .channel = kChannel, .version = v,
                         .build = dir_ / "builds" / v, .base_url = base_url_}));
    }
  }

  // Members are destroyed in reverse order: nginx stops first, then the folder with its files
  // goes, and the proxy variables come back last.
  ScopedEnv no_proxies_ = orvane::testing::WithoutProxies();
  TempDir dir_;
  fs::path root_ = dir_ / "channel";
  TestPki pki_;
  // Optional because it can be made only after the certificates and the channel folder exist.
  std::optional<Nginx> nginx_;
  std::string base_url_;
};

TEST_F(NginxTest, UpdaterReadsTheChannelOverHttp2) {
  // Holds for the whole test, as the patch and the heal further down are given URLs but not this
  // client, and they need the test CA too.
  ScopedEnv ca({{net::kCaBundleVariable, pki_.ca_cert.string()}});
  auto http = net::HttpClient::New();
  ASSERT_OK(http);

  // The answer itself, and the protocol it came over.
  const ChannelLayout layout{kApp, kChannel};
  std::string body;
  // The body may arrive in several parts, so the callback appends; returning kContinue asks for
  // the rest.
  auto head = (*http)->Get({.url = base_url_ + "/" + layout.Latest().FilePath()},
                           {.on_body = [&](std::span<const std::byte> b) -> Result<net::Flow> {
                             body.append(reinterpret_cast<const char*>(b.data()), b.size());
                             return net::Flow::kContinue;
                           }});
  ASSERT_OK(head);
  EXPECT_EQ(head->protocol, "HTTP/2");
  EXPECT_EQ(head->status, 200);
  // The path has no extension, so this type comes from the default set for /api/ in the
  // configuration, not from the types table.
  EXPECT_EQ(net::FindHeader(head->headers, "content-type").value_or(""), "application/json");
  EXPECT_EQ(body, ReadFile(root_ / layout.Latest().FilePath()));

  auto client = updaterapi::NewClient(*http, base_url_);
  ASSERT_OK(client);
  auto latest = client->GetLatestVersion(kApp, kChannel);
  ASSERT_OK(latest);
  EXPECT_EQ(latest->version(), "2.0");
  auto path = client->GetUpgradePath(kApp, kChannel, "1.0", "2.0");
  ASSERT_OK(path);
  ASSERT_EQ(path->patches_size(), 1);
  // Version 0.1 was never released, so there is no file at that path and nginx answers 404. The
  // client keeps the status in a typed error that callers can look for.
  auto missing = client->GetUpgradePath(kApp, kChannel, "0.1", "2.0");
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().Find<updaterapi::HTTPError>(), nullptr);
  EXPECT_EQ(missing.error().Find<updaterapi::HTTPError>()->StatusCode(), 404);

  // The files, read in ranges by the remote-file facility: the patch upgrades 1.0
  // to 2.0, and the archive heals an empty folder into 2.0 as an install does.
  const fs::path built2 = dir_ / "builds/2.0";
  fs::path upgraded = dir_ / "upgraded";
  ASSERT_OK(ApplyPatchAt(path->patches(0).default_file().url(), dir_ / "builds/1.0", upgraded));
  EXPECT_EQ(Describe(upgraded), Describe(built2));
  fs::path installed = dir_ / "installed";
  // The folder does not exist yet, so everything in it has to come from the archive.
  auto healed = Verify({.folder = installed,
                        .signature = latest->signature_file().url(),
                        .heal_from = latest->archive_file().url()});
  ASSERT_OK(healed);
  EXPECT_EQ(Describe(installed), Describe(built2));

  // Every request reached nginx over HTTP/2, ranges included.
  const std::string log = nginx_->access_log();
  // Status 206 is partial content, which shows that ranges were asked for and served. nginx writes
  // the protocol as HTTP/2.0, where the client above reports HTTP/2.
  EXPECT_THAT(log, HasSubstr("GET /" + layout.Archive("2.0").FilePath() + " HTTP/2.0 206"));
  EXPECT_THAT(log, HasSubstr("GET /" + layout.Patch("2.0", "1.0").FilePath() + " HTTP/2.0 206"));
  EXPECT_THAT(log, HasSubstr("GET /" + layout.UpgradePath("0.1", "2.0").FilePath() + " HTTP/2.0 404"));
  std::size_t lines = 0;
  // Counts line ends, one per request; the increment steps past the match so that the next search
  // finds a new one.
  for (std::size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_GT(lines, 5u);
  std::size_t h2 = 0;
  for (std::size_t at = 0; (at = log.find(" HTTP/2.0 ", at)) != std::string::npos; ++at) ++h2;
  // A line names its protocol once, so equal counts mean that no request came over another
  // version.
  EXPECT_EQ(h2, lines) << log;
}

// The updater itself installs the latest build from the channel into a fresh
// home, over HTTP/2, trusting the test CA through ORVANE_CA_BUNDLE.
TEST_F(NginxTest, UpdaterInstallsFromTheChannel) {
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  const std::string h = home.string();
  // HOME and the XDG folders all point below the new home, so the install stays within the test. A
  // nullopt removes the variable, which keeps settings of the surrounding environment from leaking
  // in.
  auto r = orvane::testing::RunProcess(
      {ORVANE_UPDATER_BIN, "install", "--log-level", "info"},
      {.env = {{"HOME", h},
               {"XDG_STATE_HOME", h + "/.local/state"},
               {"XDG_DATA_HOME", h + "/.local/share"},
               {"XDG_CONFIG_HOME", h + "/.config"},
               {"ORVANE_UPDATER_SERVER_URL", base_url_},
               {"ORVANE_CHANNEL", kChannel},
               {std::string(net::kCaBundleVariable), pki_.ca_cert.string()},
               {"ORVANE_DATA_DIRECTORY", std::nullopt},
               {"ORVANE_UPDATER_SENTRY", std::nullopt},
               {"SENTRY_DSN", std::nullopt}},
       .cwd = home});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path base = home / ".local/share/Tarnwick/Orvane";
  EXPECT_EQ(Describe(base / "app-2.0"), Describe(dir_ / "builds/2.0"));
  // A finished install leaves no staging folder, and a fresh one goes straight to 2.0 without
  // installing 1.0 on the way.
  EXPECT_FALSE(fs::exists(base / "staging"));
  EXPECT_FALSE(fs::exists(base / "app-1.0"));

  // The updater's requests reached nginx over HTTP/2 too.
  const ChannelLayout layout{kApp, kChannel};
  const std::string log = nginx_->access_log();
  EXPECT_THAT(log, HasSubstr("GET /" + layout.Latest().FilePath() + " HTTP/2.0 200"));
  // Ending in "20" accepts both 200 and 206, so the signature may be read whole or in ranges; the
  // archive must be read in ranges.
  EXPECT_THAT(log, HasSubstr("GET /" + layout.Signature("2.0").FilePath() + " HTTP/2.0 20"));
  EXPECT_THAT(log, HasSubstr("GET /" + layout.Archive("2.0").FilePath() + " HTTP/2.0 206"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("HTTP/1.1")));
}

TEST_F(NginxTest, UntrustedCertificateIsRefused) {
  // The server and the client are as before; with the variable removed, nothing vouches for the
  // test CA.
  ScopedEnv no_ca({{net::kCaBundleVariable, std::nullopt}});
  auto http = net::HttpClient::New();
  ASSERT_OK(http);
  auto client = updaterapi::NewClient(*http, base_url_);
  ASSERT_OK(client);
  // Making the client succeeds, as no connection is needed for that. The refusal comes with the
  // first request, during the TLS handshake, so there is no HTTP status to report.
  EXPECT_THAT(ERROR_MESSAGE(client->GetLatestVersion(kApp, kChannel)),
              HasSubstr("failed to execute request"));
}

}  // namespace
}  // namespace orvane::publish
