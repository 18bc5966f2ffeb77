// Zip extraction: what the publishing tool writes comes out the same, read locally
// or over loopback HTTP; entry names that would lead out of the folder are refused.
#include "updater/setup/extract.h"

#include <filesystem>

#include "patchengine/healing/zip_maker.h"
#include "remote/remote.h"
#include "source/file.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "updater/setup/installer_fixture.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

Result<setup::ExtractResult> ExtractFile(const fs::path& zip, const fs::path& out) {
  auto file = source::OpenFileReaderAt(zip);
  if (!file) return Fail(file.error());
  auto reader = setup::ZipReader::Open(std::move(*file), zip.string());
  if (!reader) return Fail(reader.error());
  return (*reader)->ExtractAll(out, {});
}

TEST(ExtractTest, PublishedArchiveComesOutWithModesFoldersAndLinks) {
  auto no_proxies = WithoutProxies();
  TestChannel channel;
  channel.AddBuild("1.0", BuildV1());
  TempDir tmp;

  // Over HTTP, as an upgrade reads it.
  auto file = remote::Open(channel.Info("1.0").archive_file().url());
  ASSERT_OK(file);
  auto reader = setup::ZipReader::Open(std::move(*file), "the archive");
  ASSERT_OK(reader);
  std::vector<double> progress;
  progress::Consumer consumer;
  consumer.OnProgress = [&](double x) { progress.push_back(x); };
  auto result = (*reader)->ExtractAll(tmp / "out", consumer);
  ASSERT_OK(result);

  EXPECT_EQ(DescribeTree(tmp / "out"), DescribeTree(channel.BuildDir("1.0")));
  std::int64_t files = 0;
  for (const auto& [path, content] : BuildV1().files)
    files += static_cast<std::int64_t>(content.size());
  std::int64_t links = 0;
  for (const auto& [path, target] : BuildV1().links)
    links += static_cast<std::int64_t>(target.size());
  EXPECT_EQ(result->TotalSize(), files + links);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
}

TEST(ExtractTest, EntriesThatWouldLeaveTheFolderAreRefused) {
  TempDir tmp;
  fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  using K = ZipItem::Kind;
  struct Case {
    std::string name;
    std::vector<ZipItem> items;
    std::string error;
  };
  const Case cases[] = {
      {"absolute", {{"/" + (outside / "abs").string(), "x"}}, "it is absolute"},
      {"parent", {{"ok.txt", "fine"}, {"../evil", "x"}}, "has a \".\" or \"..\" element"},
      {"inner parent", {{"a/../../evil", "x"}}, "has a \".\" or \"..\" element"},
      {"parent folder", {{"../evil/", "", K::kDir}}, "has a \".\" or \"..\" element"},
      {"through a link",
       {{"link", outside.string(), K::kSymlink}, {"link/evil", "x"}},
       "refusing to follow the symbolic link"},
      {"through a relative link",
       {{"up", "..", K::kSymlink}, {"up/evil", "x"}},
       "refusing to follow the symbolic link"},
      {"folder through a link",
       {{"link", outside.string(), K::kSymlink}, {"link/sub/", "", K::kDir}},
       "refusing to follow the symbolic link"},
      {"backslash", {{"..\\evil", "x"}}, "it has a backslash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path zip = tmp / (c.name + ".zip");
    fs::path out = tmp / ("out-" + c.name);
    MakeZip(zip, c.items);
    auto r = ExtractFile(zip, out);
    std::string message = ERROR_MESSAGE(r);
    EXPECT_THAT(message, HasSubstr("while extracting "));
    EXPECT_THAT(message, HasSubstr(c.error));
    EXPECT_TRUE(fs::is_empty(outside)) << "written outside: " << message;
    EXPECT_FALSE(fs::exists(tmp / "evil"));
    EXPECT_FALSE(fs::exists(out.parent_path() / "evil"));
  }
}

TEST(ExtractTest, ArchiveModesKeepOnlyPermissionBits) {
  TempDir tmp;
  fs::path zip = tmp / "modes.zip";
  MakeZip(zip, {
                   {"bin/tool", "#!/bin/sh\n", ZipItem::Kind::kFile, false, 04755},
                   {"private.txt", "p", ZipItem::Kind::kFile, true, 0600},
               });
  ASSERT_OK(ExtractFile(zip, tmp / "out"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "out" / "bin" / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((tmp / "out" / "private.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFile(tmp / "out" / "bin" / "tool"), "#!/bin/sh\n");
}

TEST(ExtractTest, DamagedArchiveFails) {
  TempDir tmp;
  fs::path zip = tmp / "a.zip";
  MakeZip(zip, {{"data.bin", RandomBytes(100000, 7)}});
  std::string bytes = ReadFile(zip);
  // A byte inside the stored data: the entry's checksum no longer matches.
  bytes[200] ^= 0x01;
  WriteFile(zip, bytes);
  EXPECT_THAT(ERROR_MESSAGE(ExtractFile(zip, tmp / "out")),
              HasSubstr("while extracting \"data.bin\""));
  WriteFile(zip, "not a zip at all");
  EXPECT_THAT(ERROR_MESSAGE(ExtractFile(zip, tmp / "out2")), HasSubstr("opening zip archive"));
}

}  // namespace
}  // namespace orvane::testing
