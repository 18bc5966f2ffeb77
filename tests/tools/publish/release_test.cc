// Publishing into a channel: the answers the update server client reads back from
// a served channel, the upgrade paths of a chain of releases, patches that the
// patch engine applies to give each new build exactly, and the releases that must
// be refused.
#include "release.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include "builds.h"
#include "net/http_client.h"
#include "platform/lock.h"
#include "serve.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "updater/updaterapi/client.h"
#include "verify.h"

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;
using orvane::testing::ReadFile;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using testing::ApplyPatchAt;
using testing::Describe;
using testing::kApp;
using testing::kChannel;
using testing::MakeBuild;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    auto server = StaticServer::Start({.root = root_, .port = 0});
    ASSERT_OK(server);
    server_ = std::move(*server);
    auto http = net::HttpClient::New();
    ASSERT_OK(http);
    auto client = updaterapi::NewClient(*http, server_->url());
    ASSERT_OK(client);
    client_.emplace(std::move(*client));
  }

  // The build folder of `version`, made on first use.
  fs::path Build(const std::string& version) {
    fs::path dir = dir_ / "builds" / version;
    if (!fs::exists(dir)) MakeBuild(dir, version);
    return dir;
  }

  Result<ReleaseResult> Publish(const std::string& version, std::string base_url = "") {
    return Release({.root = root_, .app = kApp, .channel = kChannel, .version = version,
                    .build = Build(version), .base_url = std::move(base_url)});
  }

  std::string Url(const std::string& rel) const { return server_->url() + "/" + rel; }
  fs::path OnDisk(const updateserver::ServerPath& path) const { return root_ / path.FilePath(); }

  ScopedEnv no_proxies_ = orvane::testing::WithoutProxies();
  TempDir dir_;
  fs::path root_ = dir_ / "channel";
  std::unique_ptr<StaticServer> server_;
  std::optional<updaterapi::Client> client_;
  ChannelLayout layout_{kApp, kChannel};
};

TEST_F(ReleaseTest, AnswersLieAtTheClientsPathsAndNameTheFiles) {
  ASSERT_OK(Publish("1.0", server_->url() + "/"));

  // The exact paths the update server client asks for, as plain files.
  const std::string api = "api/v1/updater/apps/org.tarnwick.orvane/channels/linux-amd64";
  EXPECT_TRUE(fs::is_regular_file(root_ / api / "latest"));
  EXPECT_TRUE(fs::is_regular_file(root_ / api / "versions/1.0/info"));

  auto latest = client_->GetLatestVersion(kApp, kChannel);
  ASSERT_OK(latest);
  EXPECT_EQ(latest->version(), "1.0");
  const std::string builds = "builds/org.tarnwick.orvane/linux-amd64/versions/1.0/";
  struct Case {
    const proto::updater::File& file;
    std::string rel;
  };
  for (const Case& c : {Case{latest->archive_file(), builds + "archive.zip"},
                        Case{latest->signature_file(), builds + "signature"},
                        Case{latest->archive_patch_file(), builds + "archive.patch"}}) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(c.file.url(), Url(c.rel));
    EXPECT_EQ(c.file.size(), static_cast<std::int64_t>(fs::file_size(root_ / c.rel)));
  }

  auto info = client_->GetBuildInfo(kApp, kChannel, "1.0");
  ASSERT_OK(info);
  EXPECT_EQ(info->SerializeAsString(), latest->SerializeAsString());

  // Nothing to upgrade from yet: a plain 404.
  auto path = client_->GetUpgradePath(kApp, kChannel, "0.9", "1.0");
  ASSERT_FALSE(path.has_value());
  const auto* http = path.error().Find<updaterapi::HTTPError>();
  ASSERT_NE(http, nullptr) << path.error().Message();
  EXPECT_EQ(http->StatusCode(), 404);
}

TEST_F(ReleaseTest, ChainOfThreeReleasesUpgradesByPatchesThatRebuildEachBuild) {
  ASSERT_OK(Publish("1.0", server_->url()));
  auto second = Publish("2.0");
  ASSERT_OK(second);
  EXPECT_EQ(second->record.previous, "1.0");
  ASSERT_OK(Publish("3.0"));

  auto latest = client_->GetLatestVersion(kApp, kChannel);
  ASSERT_OK(latest);
  EXPECT_EQ(latest->version(), "3.0");

  auto path = client_->GetUpgradePath(kApp, kChannel, "1.0", "3.0");
  ASSERT_OK(path);
  ASSERT_EQ(path->patches_size(), 2);
  EXPECT_EQ(path->patches(0).version(), "2.0");
  EXPECT_EQ(path->patches(1).version(), "3.0");
  EXPECT_EQ(path->patches(0).default_file().url(), Url(layout_.Patch("2.0", "1.0").FilePath()));
  EXPECT_EQ(path->patches(1).default_file().url(), Url(layout_.Patch("3.0", "2.0").FilePath()));
  for (const auto& p : path->patches()) {
    EXPECT_FALSE(p.has_optimized_file());
    EXPECT_GT(p.default_file().size(), 0);
  }
  // The patches reuse the old builds: each is far smaller than a full build.
  EXPECT_LT(path->patches(1).default_file().size(), latest->archive_patch_file().size() / 2);

  auto step = client_->GetUpgradePath(kApp, kChannel, "2.0", "3.0");
  ASSERT_OK(step);
  ASSERT_EQ(step->patches_size(), 1);
  EXPECT_EQ(step->patches(0).SerializeAsString(), path->patches(1).SerializeAsString());
  auto older = client_->GetUpgradePath(kApp, kChannel, "1.0", "2.0");
  ASSERT_OK(older);
  EXPECT_EQ(older->patches_size(), 1);
  for (auto [from, to] : {std::pair{"3.0", "1.0"}, std::pair{"3.0", "3.0"}}) {
    auto none = client_->GetUpgradePath(kApp, kChannel, from, to);
    ASSERT_FALSE(none.has_value()) << from << " -> " << to;
    ASSERT_NE(none.error().Find<updaterapi::HTTPError>(), nullptr);
    EXPECT_EQ(none.error().Find<updaterapi::HTTPError>()->StatusCode(), 404);
  }

  // The chain, read over HTTP and applied by the patch engine, gives 3.0 exactly.
  fs::path step2 = dir_ / "applied-2.0", step3 = dir_ / "applied-3.0";
  ASSERT_OK(ApplyPatchAt(path->patches(0).default_file().url(), Build("1.0"), step2));
  EXPECT_EQ(Describe(step2), Describe(Build("2.0")));
  ASSERT_OK(ApplyPatchAt(path->patches(1).default_file().url(), step2, step3));
  EXPECT_EQ(Describe(step3), Describe(Build("3.0")));

  // So does the patch from nothing, and the signature vouches for the result.
  fs::path whole = dir_ / "whole-3.0";
  ASSERT_OK(ApplyPatchAt(latest->archive_patch_file().url(), "", whole));
  EXPECT_EQ(Describe(whole), Describe(Build("3.0")));
  auto verified = Verify({.folder = whole, .signature = latest->signature_file().url()});
  ASSERT_OK(verified);
  EXPECT_THAT(verified->wounds, ::testing::IsEmpty());

  // The archive heals an empty folder into the build, as an install does.
  fs::path healed = dir_ / "healed-3.0";
  auto heal = Verify({.folder = healed,
                      .signature = latest->signature_file().url(),
                      .heal_from = latest->archive_file().url()});
  ASSERT_OK(heal);
  EXPECT_TRUE(heal->healed);
  EXPECT_EQ(Describe(healed), Describe(Build("3.0")));

  auto manifest = ReadManifest(OnDisk(layout_.Manifest()));
  ASSERT_OK(manifest);
  ASSERT_EQ(manifest->releases.size(), 3u);
  EXPECT_EQ(manifest->releases[2].previous, "2.0");
  EXPECT_EQ(manifest->base_url, server_->url());
}

TEST_F(ReleaseTest, NewBaseUrlRewritesEveryAnswer) {
  ASSERT_OK(Publish("1.0", "https://old.example/orvane/"));
  ASSERT_OK(Publish("2.0", "https://old.example/orvane"));  // the same, spelled otherwise
  auto info = client_->GetBuildInfo(kApp, kChannel, "1.0");
  ASSERT_OK(info);
  EXPECT_EQ(info->archive_file().url(),
            "https://old.example/orvane/" + layout_.Archive("1.0").FilePath());

  ASSERT_OK(Publish("3.0", "https://cdn.example"));
  for (const char* v : {"1.0", "2.0", "3.0"}) {
    auto moved = client_->GetBuildInfo(kApp, kChannel, v);
    ASSERT_OK(moved);
    EXPECT_THAT(moved->signature_file().url(), StartsWith("https://cdn.example/builds/")) << v;
  }
  auto older = client_->GetUpgradePath(kApp, kChannel, "1.0", "2.0");
  ASSERT_OK(older);
  ASSERT_EQ(older->patches_size(), 1);
  EXPECT_EQ(older->patches(0).default_file().url(),
            "https://cdn.example/" + layout_.Patch("2.0", "1.0").FilePath());
}

TEST_F(ReleaseTest, VersionsAreEncodedInUrlsAsTheClientEncodesThem) {
  ASSERT_OK(Publish("1.0 beta?", server_->url()));
  auto latest = client_->GetLatestVersion(kApp, kChannel);
  ASSERT_OK(latest);
  EXPECT_EQ(latest->version(), "1.0 beta?");
  EXPECT_EQ(latest->archive_file().url(),
            server_->url() + "/builds/org.tarnwick.orvane/linux-amd64/versions/1.0%20beta%3F/archive.zip");
  auto info = client_->GetBuildInfo(kApp, kChannel, "1.0 beta?");
  ASSERT_OK(info);
  auto verified = Verify({.folder = Build("1.0 beta?"), .signature = info->signature_file().url()});
  ASSERT_OK(verified);
  EXPECT_THAT(verified->wounds, ::testing::IsEmpty());
}

// The client spells its requests with the layout's UrlPath, the publisher writes
// files at its FilePath and gives out FileUrl: whatever the names hold, every
// request lands on its file.
TEST_F(ReleaseTest, RequestsLandOnTheFilesOfTheLayout) {
  auto http = net::HttpClient::New();
  ASSERT_OK(http);
  struct Case {
    std::string app, channel, from, to;
  };
  for (const Case& c : {
           Case{kApp, kChannel, "1.0", "2.0"},
           Case{"org.x app", "linux amd64?", "1.0 beta#1", "2.0%20"},
           Case{"\xc3\xa9t\xc3\xa9", "a+b=c;d", "1:0@x", "~!$&'()*,"},
           Case{"..a", "...", "a..", "%2e%2e"},
       }) {
    SCOPED_TRACE(c.app + " | " + c.channel + " | " + c.from + " | " + c.to);
    for (const std::string& name : {c.app, c.channel, c.from, c.to}) {
      ASSERT_OK(updateserver::CheckSegment("name", name));
    }
    const ChannelLayout layout{c.app, c.channel};
    const std::string info = fmt::format(R"({{"version": "{}"}})", c.to);
    orvane::testing::WriteFile(OnDisk(layout.Latest()), info);
    orvane::testing::WriteFile(OnDisk(layout.Info(c.to)), info);
    orvane::testing::WriteFile(OnDisk(layout.UpgradePath(c.from, c.to)),
                               fmt::format(R"({{"patches": [{{"version": "{}"}}]}})", c.to));
    orvane::testing::WriteFile(OnDisk(layout.Patch(c.to, c.from)), "the patch");

    auto latest = client_->GetLatestVersion(c.app, c.channel);
    ASSERT_OK(latest);
    EXPECT_EQ(latest->version(), c.to);
    auto build = client_->GetBuildInfo(c.app, c.channel, c.to);
    ASSERT_OK(build);
    EXPECT_EQ(build->version(), c.to);
    auto path = client_->GetUpgradePath(c.app, c.channel, c.from, c.to);
    ASSERT_OK(path);
    ASSERT_EQ(path->patches_size(), 1);
    EXPECT_EQ(path->patches(0).version(), c.to);

    auto url = FileUrl(server_->url(), layout.Patch(c.to, c.from));
    ASSERT_OK(url);
    std::string body;
    auto head = (*http)->Get({.url = *url},
                             {.on_body = [&](std::span<const std::byte> b) -> Result<net::Flow> {
                               body.append(reinterpret_cast<const char*>(b.data()), b.size());
                               return net::Flow::kContinue;
                             }});
    ASSERT_OK(head);
    EXPECT_EQ(head->status, 200) << *url;
    EXPECT_EQ(body, "the patch");
  }
}

TEST_F(ReleaseTest, RefusesNamesThatAreNotOnePathSegment) {
  struct Case {
    std::string app, channel, version, want;
  };
  const std::string nul("1\0" "0", 3);
  for (const Case& c : {
           Case{kApp, kChannel, "", "version \"\" cannot be a single path segment: it is empty"},
           Case{kApp, kChannel, ".", "would name a folder above"},
           Case{kApp, kChannel, "..", "would name a folder above"},
           Case{kApp, kChannel, "../1.0", "holds a slash"},
           Case{kApp, kChannel, "1.0/..", "holds a slash"},
           Case{kApp, kChannel, "..\\1.0", "holds a slash, a backslash"},
           Case{kApp, kChannel, nul, "or a NUL"},
           Case{"..", kChannel, "1.0", "application \"..\" cannot be"},
           Case{kApp, "a/b", "1.0", "channel \"a/b\" cannot be"},
       }) {
    auto r = Release({.root = root_, .app = c.app, .channel = c.channel, .version = c.version,
                      .build = Build("1.0"), .base_url = "https://cdn.example"});
    EXPECT_THAT(ERROR_MESSAGE(r), HasSubstr(c.want)) << c.version;
  }
  // Nothing was written anywhere, not even above the root.
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(ReleaseTest, RefusesWhatWouldDamageTheChannel) {
  EXPECT_THAT(ERROR_MESSAGE(Publish("1.0")),
              HasSubstr("the first release of a channel needs the base URL"));
  struct Case {
    std::string base_url, want;
  };
  for (const Case& c : {Case{"ftp://cdn.example", "not an http or https URL"},
                        Case{"cdn.example/x", "not an absolute URL"},
                        Case{"https://user:secret@cdn.example", "user information"},
                        Case{"https://cdn.example/?a=1", "a query or fragment"},
                        Case{"https://cdn.example/#top", "a query or fragment"}}) {
    EXPECT_THAT(ERROR_MESSAGE(Publish("1.0", c.base_url)), HasSubstr(c.want)) << c.base_url;
  }
  ASSERT_OK(Publish("1.0", "https://cdn.example"));
  const std::string answer = ReadFile(OnDisk(layout_.Latest()));
  EXPECT_THAT(ERROR_MESSAGE(Publish("1.0")),
              HasSubstr("version 1.0 of org.tarnwick.orvane is already published on channel "
                        "linux-amd64"));
  EXPECT_EQ(ReadFile(OnDisk(layout_.Latest())), answer);
}

// A release that fails before its answers are written leaves no trace: the
// channel still announces the release before, and nothing of the new version lies
// in it.
TEST_F(ReleaseTest, FailedReleaseLeavesTheChannelAsItWas) {
  ASSERT_OK(Publish("1.0", "https://cdn.example"));
  const std::string latest = ReadFile(OnDisk(layout_.Latest()));
  const std::string manifest = ReadFile(OnDisk(layout_.Manifest()));

  fs::path bad = Build("2.0");
  ASSERT_EQ(::mkfifo((bad / "lib/pipe").c_str(), 0644), 0);
  EXPECT_THAT(ERROR_MESSAGE(Publish("2.0")), HasSubstr("lib/pipe"));
  fs::remove(bad / "lib/pipe");

  EXPECT_EQ(ReadFile(OnDisk(layout_.Latest())), latest);
  EXPECT_EQ(ReadFile(OnDisk(layout_.Manifest())), manifest);
  EXPECT_FALSE(fs::exists(OnDisk(layout_.VersionDir("2.0"))));
  EXPECT_FALSE(fs::exists(OnDisk(layout_.Info("2.0"))));

  // The channel's own archive no longer matching its signature stops the next
  // release before it announces anything.
  orvane::testing::WriteFile(OnDisk(layout_.Archive("1.0")), "not a zip");
  auto r = Publish("2.0");
  EXPECT_THAT(ERROR_MESSAGE(r), HasSubstr("rebuild release 1.0 from its archive"));
  EXPECT_EQ(ReadFile(OnDisk(layout_.Latest())), latest);
  EXPECT_FALSE(fs::exists(OnDisk(layout_.VersionDir("2.0"))));
}

// The manifest's time is UTC ("Z"), whatever the publisher's time zone.
TEST_F(ReleaseTest, PublishedTimeIsUtc) {
  // A zone spelled out in full, so that no time-zone database is needed.
  ScopedEnv tokyo({{"TZ", std::string("JST-9")}});
  ::tzset();
  const auto before = std::chrono::system_clock::now();
  ASSERT_OK(Publish("1.0", server_->url()));
  const auto after = std::chrono::system_clock::now();
  ::tzset();  // the zone goes back with the scope below
  auto manifest = ReadManifest(OnDisk(layout_.Manifest()));
  ASSERT_OK(manifest);
  ASSERT_EQ(manifest->releases.size(), 1u);
  std::tm tm{};
  const std::string& text = manifest->releases[0].published;
  ASSERT_NE(::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << text;
  const auto published = std::chrono::system_clock::from_time_t(::timegm(&tm));
  EXPECT_GE(published, std::chrono::floor<std::chrono::seconds>(before)) << text;
  EXPECT_LE(published, after) << text;
}

// A release stopped after its answers but before its manifest: the channel
// already announces it, the publisher does not know it. Publishing it again
// completes it; a failed retry keeps the files the answers name.
TEST_F(ReleaseTest, ReleaseStoppedBeforeItsManifestIsPublishedAgain) {
  ASSERT_OK(Publish("1.0", server_->url()));
  const std::string after_first = ReadFile(OnDisk(layout_.Manifest()));
  ASSERT_OK(Publish("2.0"));
  orvane::testing::WriteFile(OnDisk(layout_.Manifest()), after_first);

  fs::path build = Build("2.0");
  ASSERT_EQ(::mkfifo((build / "lib/pipe").c_str(), 0644), 0);
  EXPECT_FALSE(Publish("2.0").has_value());
  fs::remove(build / "lib/pipe");
  auto latest = client_->GetLatestVersion(kApp, kChannel);
  ASSERT_OK(latest);
  EXPECT_EQ(latest->version(), "2.0");
  auto verified = Verify({.folder = build, .signature = latest->signature_file().url()});
  ASSERT_OK(verified);
  EXPECT_THAT(verified->wounds, ::testing::IsEmpty());

  ASSERT_OK(Publish("2.0"));
  auto manifest = ReadManifest(OnDisk(layout_.Manifest()));
  ASSERT_OK(manifest);
  ASSERT_EQ(manifest->releases.size(), 2u);
  auto path = client_->GetUpgradePath(kApp, kChannel, "1.0", "2.0");
  ASSERT_OK(path);
  fs::path out = dir_ / "applied";
  ASSERT_OK(ApplyPatchAt(path->patches(0).default_file().url(), Build("1.0"), out));
  EXPECT_EQ(Describe(out), Describe(build));
}

// A retry of an announced version, with a changed build, that fails after its
// first files are made: the announced files stay the first attempt's, all of them,
// so that installs still find a signature and an archive that agree.
TEST_F(ReleaseTest, FailedRetryOfAnAnnouncedVersionReplacesNoFile) {
  ASSERT_OK(Publish("1.0", server_->url()));
  const std::string after_first = ReadFile(OnDisk(layout_.Manifest()));
  ASSERT_OK(Publish("2.0"));
  orvane::testing::WriteFile(OnDisk(layout_.Manifest()), after_first);
  const std::string signature = ReadFile(OnDisk(layout_.Signature("2.0")));
  const std::string archive = ReadFile(OnDisk(layout_.Archive("2.0")));

  fs::path build = Build("2.0");
  orvane::testing::WriteFile(build / "changed.txt", "a file the first attempt did not have");
  // Signing, archiving and the patch from nothing succeed; rebuilding 1.0 fails.
  const fs::path old_archive = OnDisk(layout_.Archive("1.0"));
  fs::rename(old_archive, dir_ / "put-aside.zip");
  EXPECT_FALSE(Publish("2.0").has_value());
  fs::rename(dir_ / "put-aside.zip", old_archive);

  EXPECT_EQ(ReadFile(OnDisk(layout_.Signature("2.0"))), signature);
  EXPECT_EQ(ReadFile(OnDisk(layout_.Archive("2.0"))), archive);
  EXPECT_FALSE(fs::exists(OnDisk(layout_.VersionDir("2.0")) / ".staging"));

  // Once the retry goes through, every file is the new build's.
  ASSERT_OK(Publish("2.0"));
  auto latest = client_->GetLatestVersion(kApp, kChannel);
  ASSERT_OK(latest);
  auto verified = Verify({.folder = build, .signature = latest->signature_file().url()});
  ASSERT_OK(verified);
  EXPECT_THAT(verified->wounds, ::testing::IsEmpty());
  EXPECT_NE(ReadFile(OnDisk(layout_.Archive("2.0"))), archive);
  EXPECT_FALSE(fs::exists(OnDisk(layout_.VersionDir("2.0")) / ".staging"));
}

TEST_F(ReleaseTest, OneReleaseAtATimePerChannel) {
  fs::path lock = OnDisk(layout_.BuildsDir()) / "releases.lock";
  fs::create_directories(lock.parent_path());
  {
    auto held = platform::FileLock::TryLock(lock);
    ASSERT_OK(held);
    ASSERT_TRUE(held->has_value());
    EXPECT_THAT(ERROR_MESSAGE(Publish("1.0", "https://cdn.example")),
                HasSubstr("another release of org.tarnwick.orvane on channel linux-amd64 is running"));
    EXPECT_FALSE(fs::exists(OnDisk(layout_.Latest())));
  }
  EXPECT_OK(Publish("1.0", "https://cdn.example"));
}

TEST_F(ReleaseTest, DamagedManifestIsRefusedNotOverwritten) {
  ASSERT_OK(Publish("1.0", "https://cdn.example"));
  ASSERT_OK(Publish("2.0"));
  const fs::path path = OnDisk(layout_.Manifest());
  std::string text = ReadFile(path);
  struct Case {
    std::string from, to, want;
  };
  for (const Case& c : {Case{"\"previous\": \"1.0\"", "\"previous\": \"0.9\"", "does not start from"},
                        Case{"\"version\": \"2.0\"", "\"version\": \"../x\"", "cannot be a single path segment"},
                        Case{"\"version\": \"2.0\"", "\"version\": \"1.0\"", "appears twice"},
                        Case{"\"format\": 1", "\"format\": 7", "unknown format"}}) {
    std::string damaged = text;
    auto at = damaged.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    damaged.replace(at, c.from.size(), c.to);
    orvane::testing::WriteFile(path, damaged);
    EXPECT_THAT(ERROR_MESSAGE(Publish("3.0")), HasSubstr(c.want));
    EXPECT_EQ(ReadFile(path), damaged);
  }
}

TEST(FileUrlTest, SegmentsAreEncodedOnce) {
  auto url = FileUrl("https://cdn.example/pre", ChannelLayout{"x", "c"}.Archive("1.0+b 2%"));
  ASSERT_OK(url);
  EXPECT_EQ(*url, "https://cdn.example/pre/builds/x/c/versions/1.0+b%202%25/archive.zip");
}

}  // namespace
}  // namespace orvane::publish
