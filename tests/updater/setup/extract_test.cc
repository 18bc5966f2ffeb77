// Zip extraction: what the publishing tool writes comes out the same, read locally
// or over loopback HTTP; entry names that would lead out of the folder are refused,
// and so is anything the build's container does not list as the archive has it.
#include "updater/setup/extract.h"

#include <sys/stat.h>

#include <filesystem>

#include "patchengine/healing/zip_maker.h"
#include "patchengine/signature/writer.h"
#include "remote/remote.h"
#include "source/file.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "updater/setup/installer_fixture.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using patchengine::Container;

Result<setup::ExtractResult> ExtractFile(const fs::path& zip, const fs::path& out,
                                         const Container& build) {
  auto file = source::OpenFileReaderAt(zip);
  if (!file) return Fail(file.error());
  auto reader = setup::ZipReader::Open(std::move(*file), zip.string());
  if (!reader) return Fail(reader.error());
  return (*reader)->ExtractAll(out, build, {});
}

// The container that lists `items` as they are: folders (without their "/"),
// files with their sizes and modes, links with their targets.
Container ListedAs(const std::vector<ZipItem>& items) {
  Container c;
  for (const auto& item : items) {
    switch (item.kind) {
      case ZipItem::Kind::kDir: {
        auto* d = c.add_dirs();
        std::string path = item.name;
        if (path.ends_with('/')) path.pop_back();
        d->set_path(path);
        d->set_mode(item.mode);
        break;
      }
      case ZipItem::Kind::kFile: {
        auto* f = c.add_files();
        f->set_path(item.name);
        f->set_size(static_cast<std::int64_t>(item.content.size()));
        f->set_mode(item.mode);
        break;
      }
      case ZipItem::Kind::kSymlink: {
        auto* l = c.add_symlinks();
        l->set_path(item.name);
        l->set_dest(item.content);
        l->set_mode(0777);
        break;
      }
    }
  }
  return c;
}

// Permission bits, set-id and sticky included, of `path` itself.
unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Writes `value` as 4 little-endian bytes at `at`.
void PutU32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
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
  auto listed = patchengine::signature::WalkFolder(channel.BuildDir("1.0"));
  ASSERT_OK(listed);
  auto result = (*reader)->ExtractAll(tmp / "out", *listed, consumer);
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
    // Listed as the archive has them: only the names and links are at fault.
    auto r = ExtractFile(zip, out, ListedAs(c.items));
    std::string message = ERROR_MESSAGE(r);
    EXPECT_THAT(message, HasSubstr("while extracting "));
    EXPECT_THAT(message, HasSubstr(c.error));
    EXPECT_TRUE(fs::is_empty(outside)) << "written outside: " << message;
    EXPECT_FALSE(fs::exists(tmp / "evil"));
    EXPECT_FALSE(fs::exists(out.parent_path() / "evil"));
  }
}

// Modes are the build's, not the archive's: files get their listed permission
// bits OR 0644, folders exactly theirs, once everything below them is written.
TEST(ExtractTest, ModesComeFromTheBuildWithPermissionBitsOnly) {
  TempDir tmp;
  fs::path zip = tmp / "modes.zip";
  const std::vector<ZipItem> items = {
      {"bin/", "", ZipItem::Kind::kDir, false, 0755},
      {"bin/tool", "#!/bin/sh\n", ZipItem::Kind::kFile, false, 0644},
      {"private.txt", "p", ZipItem::Kind::kFile, true, 0755},
      {"ro/", "", ZipItem::Kind::kDir, false, 0755},
      {"ro/sub/", "", ZipItem::Kind::kDir, false, 0755},
      {"ro/sub/file", "in a read-only folder", ZipItem::Kind::kFile, false, 0644},
      {"ro/link", "sub/file", ZipItem::Kind::kSymlink},
  };
  MakeZip(zip, items);
  Container build = ListedAs(items);
  build.mutable_dirs(0)->set_mode(0750);  // bin
  build.mutable_files(0)->set_mode(04755);  // bin/tool
  build.mutable_files(1)->set_mode(0600);   // private.txt
  build.mutable_dirs(1)->set_mode(0555);  // ro
  build.mutable_dirs(2)->set_mode(01555);  // ro/sub
  ASSERT_OK(ExtractFile(zip, tmp / "out", build));
  struct Row {
    std::string path;
    unsigned mode;
  };
  for (const auto& [path, mode] : std::vector<Row>{{"bin", 0750},
                                                  {"bin/tool", 0755},
                                                  {"private.txt", 0644},
                                                  {"ro", 0555},
                                                  {"ro/sub", 0555},
                                                  {"ro/sub/file", 0644}}) {
    EXPECT_EQ(ModeOf(tmp / "out" / path), mode) << path;
  }
  EXPECT_EQ(ReadFile(tmp / "out" / "bin" / "tool"), "#!/bin/sh\n");
  EXPECT_EQ(ReadFile(tmp / "out" / "ro" / "link"), "in a read-only folder");
}

// The archive is judged against the build before anything is written: an entry
// the build does not list, of another kind, of another size, or with another link
// target is refused and the output folder is not even made.
TEST(ExtractTest, EntriesTheBuildDoesNotListAsTheyAreAreRefusedBeforeAnyWrite) {
  TempDir tmp;
  using K = ZipItem::Kind;
  const std::string zeros(512 * 1024, '\0');  // a few hundred bytes deflated
  const std::vector<ZipItem> base = {{"ok.txt", "fine"}, {"dir/", "", K::kDir}};
  struct Case {
    std::string name;
    std::vector<ZipItem> archive;
    std::vector<ZipItem> listed;  // what the build lists besides `base`
    std::string error;
  };
  const Case cases[] = {
      {"unlisted", {{"extra.bin", zeros}}, {},
       "while extracting \"extra.bin\": the build's signature does not list it"},
      {"unlisted folder", {{"plugins/", "", K::kDir}}, {},
       "while extracting \"plugins/\": the build's signature does not list it"},
      {"file listed as a folder", {{"data", "x"}}, {{"data/", "", K::kDir}},
       "while extracting \"data\": the archive holds a file where the build's signature lists "
       "a folder"},
      {"folder listed as a file", {{"data/", "", K::kDir}}, {{"data", "x"}},
       "while extracting \"data/\": the archive holds a folder where the build's signature "
       "lists a file"},
      {"link listed as a file", {{"lib.so", "ok.txt", K::kSymlink}}, {{"lib.so", "ok.txt"}},
       "while extracting \"lib.so\": the archive holds a symbolic link where the build's "
       "signature lists a file"},
      {"file listed as a link", {{"lib.so", "ok.txt"}}, {{"lib.so", "ok.txt", K::kSymlink}},
       "while extracting \"lib.so\": the archive holds a file where the build's signature lists "
       "a symbolic link"},
      {"longer than listed", {{"zeros.bin", zeros}}, {{"zeros.bin", std::string(1000, '\0')}},
       "while extracting \"zeros.bin\": the archive's entry has 524288 bytes, the build's "
       "signature lists 1000"},
      {"shorter than listed", {{"short.txt", "abc"}}, {{"short.txt", "abcd"}},
       "while extracting \"short.txt\": the archive's entry has 3 bytes, the build's signature "
       "lists 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ZipItem> archive = base, listed = base;
    archive.insert(archive.end(), c.archive.begin(), c.archive.end());
    listed.insert(listed.end(), c.listed.begin(), c.listed.end());
    fs::path zip = tmp / (c.name + ".zip");
    fs::path out = tmp / ("out-" + c.name);
    MakeZip(zip, archive);
    EXPECT_EQ(ERROR_MESSAGE(ExtractFile(zip, out, ListedAs(listed))), c.error);
    EXPECT_FALSE(fs::exists(out));
  }

  // One name twice: libzip makes no such archive, so a name is changed in place.
  fs::path zip = tmp / "twice.zip";
  MakeZip(zip, {{"ok.txt", "fine"}, {"ok.tx2", "fine"}});
  std::string bytes = ReadFile(zip);
  for (auto at = bytes.find("ok.tx2"); at != std::string::npos; at = bytes.find("ok.tx2", at)) {
    bytes[at + 5] = 't';
  }
  WriteFile(zip, bytes);
  EXPECT_EQ(ERROR_MESSAGE(ExtractFile(zip, tmp / "out-twice", ListedAs({{"ok.txt", "fine"}}))),
            "while extracting \"ok.txt\": the archive holds it twice");
  EXPECT_FALSE(fs::exists(tmp / "out-twice"));
}

// The sizes in the archive's directory are its own word: an entry that inflates to
// more than it says is cut off where the build's listed size ends, before a byte
// past it is written, and a link pointing elsewhere than listed is never made.
TEST(ExtractTest, WritingStopsAtTheListedSizeAndLinksMustPointWhereListed) {
  TempDir tmp;
  const std::string zeros(512 * 1024, '\0');
  fs::path zip = tmp / "lying.zip";
  MakeZip(zip, {{"zeros.bin", zeros}});
  // Say 1000 bytes in the local header and in the central directory.
  std::string bytes = ReadFile(zip);
  ASSERT_EQ(bytes.substr(0, 4), "PK\x03\x04");
  PutU32(bytes, 22, 1000);
  auto central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  PutU32(bytes, central + 24, 1000);
  WriteFile(zip, bytes);

  Container build = ListedAs({{"zeros.bin", std::string(1000, '\0')}});
  EXPECT_EQ(ERROR_MESSAGE(ExtractFile(zip, tmp / "out", build)),
            "while extracting \"zeros.bin\": the archive's entry is longer than the 1000 bytes "
            "the build's signature lists");
  ASSERT_TRUE(fs::exists(tmp / "out" / "zeros.bin"));
  EXPECT_LE(fs::file_size(tmp / "out" / "zeros.bin"), 1000u);

  fs::path links = tmp / "links.zip";
  MakeZip(links, {{"a.txt", "a"}, {"b.txt", "b"}, {"current", "b.txt", ZipItem::Kind::kSymlink}});
  build = ListedAs({{"a.txt", "a"}, {"b.txt", "b"}, {"current", "a.txt", ZipItem::Kind::kSymlink}});
  EXPECT_EQ(ERROR_MESSAGE(ExtractFile(links, tmp / "out-links", build)),
            "while extracting \"current\": the archive's link points to \"b.txt\", the build's "
            "signature says \"a.txt\"");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "out-links" / "current")));
}

TEST(ExtractTest, DamagedArchiveFails) {
  TempDir tmp;
  fs::path zip = tmp / "a.zip";
  MakeZip(zip, {{"data.bin", RandomBytes(100000, 7)}});
  std::string bytes = ReadFile(zip);
  // A byte inside the stored data: the entry's checksum no longer matches.
  bytes[200] ^= 0x01;
  WriteFile(zip, bytes);
  const Container build = ListedAs({{"data.bin", RandomBytes(100000, 7)}});
  EXPECT_THAT(ERROR_MESSAGE(ExtractFile(zip, tmp / "out", build)),
              HasSubstr("while extracting \"data.bin\""));
  WriteFile(zip, "not a zip at all");
  EXPECT_THAT(ERROR_MESSAGE(ExtractFile(zip, tmp / "out2", build)),
              HasSubstr("opening zip archive"));
}

}  // namespace
}  // namespace orvane::testing
