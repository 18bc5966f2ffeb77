// The build's archive is made from the description its signature is made from:
// a file that changed since cannot slip into the archive.
#include "archive.h"

#include "builds.h"
#include "patchengine/signature/writer.h"
#include "support/test_support.h"

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;
using orvane::testing::ReadFile;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;
using ::testing::HasSubstr;

TEST(ArchiveTest, FileChangedSinceTheDescriptionFailsTheArchive) {
  TempDir dir;
  const fs::path build = dir / "build";
  testing::MakeBuild(build, "1.0");
  // Taken once, while the file is untouched; the three archives below are all made from this
  // description.
  auto container = patchengine::signature::WalkFolder(build);
  ASSERT_OK(container);
  const fs::path readme = build / "share/orvane/README.txt";
  const std::string original = ReadFile(readme);
  struct Case {
    std::string content, want;
  };
  const std::size_t size = original.size();
  // "Orvane 1.0" and its newline are 11 bytes. Five more give "12 bytes or more, expected 11": the
  // message names one byte past the expected size, not the true 16. One fewer gives "10 bytes,
  // expected 11".
  for (const Case& c :
       {Case{original + "more", fmt::format("{} bytes or more, expected {}", size + 1, size)},
        Case{original.substr(1), fmt::format(": {} bytes, expected {}", size - 1, size)}}) {
    WriteFile(readme, c.content);
    const fs::path out = dir / "build.zip";
    auto stats = WriteArchive(build, *container, out);
    EXPECT_THAT(ERROR_MESSAGE(stats), HasSubstr(readme.string() + " changed while it was archived"));
    EXPECT_THAT(ERROR_MESSAGE(stats), HasSubstr(c.want));
    // No partial archive may stay under the final name; the next round writes to the same path.
    EXPECT_FALSE(fs::exists(out));
  }
  // The same bytes written again are accepted, although the file was rewritten after the walk.
  WriteFile(readme, original);
  auto stats = WriteArchive(build, *container, dir / "build.zip");
  ASSERT_OK(stats);
  EXPECT_EQ(stats->files, container->files_size());
  EXPECT_EQ(stats->bytes, container->size());
}

}  // namespace
}  // namespace orvane::publish
