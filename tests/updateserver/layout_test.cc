// The update server's layout: the paths that existing channels are published
// under, the encoding of requests, and the names that cannot be one segment.
#include "updateserver/layout.h"

#include "support/test_support.h"

namespace orvane::updateserver {
namespace {

using ::testing::HasSubstr;

// Undoes the percent-encoding of a request's path, as a web server does before it
// looks for the file.
std::string Decode(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      out += static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

TEST(PathSegmentTest, KeepsOrdinaryVersionsAsTheyAre) {
  for (std::string v : {"1.2.3+build", "2020-01-01", "v1_2~rc!$&'()*,;=:@", "..a", "a..", "..."}) {
    auto s = PathSegment("version", v);
    ASSERT_OK(s);
    EXPECT_EQ(*s, v);
  }
  EXPECT_EQ(*PathSegment("version", "é/?#[]% \"<>\\^`{|}"),
            "%C3%A9%2F%3F%23%5B%5D%25%20%22%3C%3E%5C%5E%60%7B%7C%7D");
  EXPECT_EQ(*PathSegment("version", ""), "");
}

// Published channels and the updaters already installed depend on these exact
// paths.
TEST(ChannelLayoutTest, PathsOfAChannel) {
  const ChannelLayout layout{"org.tarnwick.orvane", "linux-amd64"};
  const std::string api = "api/v1/updater/apps/org.tarnwick.orvane/channels/linux-amd64";
  const std::string builds = "builds/org.tarnwick.orvane/linux-amd64";
  struct Case {
    ServerPath path;
    std::string file;
  };
  for (const Case& c : {
           Case{layout.Latest(), api + "/latest"},
           Case{layout.Info("1.0"), api + "/versions/1.0/info"},
           Case{layout.UpgradePath("1.0", "2.0"), api + "/versions/1.0/upgrade-path/2.0"},
           Case{layout.BuildsDir(), builds},
           Case{layout.Manifest(), builds + "/releases.json"},
           Case{layout.VersionDir("2.0"), builds + "/versions/2.0"},
           Case{layout.Archive("2.0"), builds + "/versions/2.0/archive.zip"},
           Case{layout.Signature("2.0"), builds + "/versions/2.0/signature"},
           Case{layout.ArchivePatch("2.0"), builds + "/versions/2.0/archive.patch"},
           Case{layout.Patch("2.0", "1.0"), builds + "/versions/2.0/from-1.0.patch"},
       }) {
    EXPECT_EQ(c.path.FilePath(), c.file);
    auto url = c.path.UrlPath();
    ASSERT_OK(url);
    EXPECT_EQ(*url, "/" + c.file);
  }
}

// What a server makes of a request's path is the file the publisher wrote,
// whatever the names hold; nothing in a name adds a segment, a query or a fragment.
TEST(ChannelLayoutTest, RequestsDecodeToTheirFiles) {
  const ChannelLayout layout{"org.x app", "linux?amd64#1"};
  for (const ServerPath& path : {layout.Latest(), layout.Info("1.0 beta%20"),
                                 layout.UpgradePath("a;b", "c=d&e"), layout.Patch("é", "1+1")}) {
    auto url = path.UrlPath();
    ASSERT_OK(url);
    EXPECT_EQ(url->find_first_of("?# "), std::string::npos) << *url;
    EXPECT_EQ(std::ranges::count(*url, '/'), std::ranges::count(path.FilePath(), '/') + 1) << *url;
    EXPECT_EQ(Decode(*url), "/" + path.FilePath());
  }
}

TEST(ChannelLayoutTest, RequestsNameTheParameterThatCannotBeASegment) {
  const ChannelLayout layout{"org.x", "linux"};
  struct Case {
    ServerPath path;
    std::string want;
  };
  for (const Case& c : {
           Case{ChannelLayout{"..", "linux"}.Latest(), "application \"..\""},
           Case{ChannelLayout{"org.x", "."}.Info("1.0"), "channel \".\""},
           Case{layout.Info(".."), "version \"..\""},
           Case{layout.UpgradePath(".", "2.0"), "starting version \".\""},
           Case{layout.UpgradePath("1.0", ".."), "target version \"..\""},
       }) {
    EXPECT_EQ(ERROR_MESSAGE(c.path.UrlPath()),
              "failed to build request path: " + c.want + " cannot be a path segment");
  }
}

TEST(CheckSegmentTest, RefusesWhatCannotNameOneFolder) {
  struct Case {
    std::string value, why;
  };
  for (const Case& c : {
           Case{"", "is empty"},
           Case{".", "would name a folder above"},
           Case{"..", "would name a folder above"},
           Case{"a/b", "holds a slash, a backslash or a NUL"},
           Case{"a\\b", "holds a slash, a backslash or a NUL"},
           Case{std::string("a\0b", 3), "holds a slash, a backslash or a NUL"},
       }) {
    EXPECT_THAT(ERROR_MESSAGE(CheckSegment("version", c.value)),
                HasSubstr("cannot be a single path segment: it " + c.why));
  }
  for (const char* ok : {"1.0", "...", "..a", "1.0 beta?", "%2e%2e", "é"}) {
    EXPECT_OK(CheckSegment("version", ok));
  }
}

}  // namespace
}  // namespace orvane::updateserver
