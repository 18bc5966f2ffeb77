/*
 * Checks the assets built into the program and the updater configuration that names them. The
 * asset tests read files through EmbeddedAssets(), compare them with the sources on disk, and then
 * take the image formats apart byte by byte with the two integer readers and ParsePng. The PNG
 * parser serves both the installer image and those icon entries that hold a PNG. The AssetSet
 * tests cover lookup by exact name, and the last two tests tie NewConfig to the same embedded set.
 */
#include "updater/updaterconfig/config.h"

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"

namespace orvane::updaterconfig {
namespace {

using ::testing::ElementsAre;

// The length is passed explicitly as a count of bytes, not characters of source text. The escape
// \x89 ends at two digits because P is no hex digit.
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Goes through unsigned char because a plain char may be signed, and a byte such as 0x89 would
// then spread ones over the upper bits. The bytes 00 00 02 6E give 622. The caller must have
// checked that four bytes follow `at`.
std::uint32_t BigEndian32(std::string_view b, size_t at) {
  return std::uint32_t{static_cast<unsigned char>(b[at])} << 24 |
         std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16 |
         std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8 |
         std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

// Starts at the last byte, the most significant one, and shifts it up as the lower ones join: 20
// 00 with width 2 gives 0x0020, or 32. Width may be 1 to 4, and the caller checks the bounds.
std::uint32_t LittleEndian(std::string_view b, size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Filled by ParsePng from the IHDR chunk, so the values mean something only once that call has
// ended without a fatal failure.
struct PngInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int colour_type = 0;
  int interlace = 0;
};

// Walks every chunk, checking lengths and CRCs, and inflates the image data to
// check that it holds exactly one filtered scanline per row.
void ParsePng(std::string_view png, PngInfo* info) {
  // A failed ASSERT returns from this function only, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_GE(png.size(), kPngSignature.size());
  ASSERT_EQ(png.substr(0, 8), kPngSignature);
  size_t at = 8;
  std::string idat;
  bool seen_ihdr = false;
  bool seen_iend = false;
  while (at < png.size()) {
    ASSERT_FALSE(seen_iend) << "bytes after IEND";
    // Length, type and CRC take 4 bytes each, so even a chunk without data needs 12. This has to
    // hold before the length is read.
    ASSERT_LE(at + 12, png.size()) << "truncated chunk at " << at;
    const std::uint32_t length = BigEndian32(png, at);
    // Checked before the data is sliced, because substr would quietly shorten a chunk that runs
    // past the end.
    ASSERT_LE(at + 12 + length, png.size()) << "chunk at " << at << " runs past the end";
    const std::string_view type = png.substr(at + 4, 4);
    const std::string_view data = png.substr(at + 8, length);
    // The CRC covers the type and the data but not the length field, hence the start at `at + 4`
    // and the size `length + 4`.
    const std::uint32_t crc = crc32(
        crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4);
    // A wrong CRC does not change where the next chunk starts, so the walk goes on and can report
    // further ones.
    EXPECT_EQ(BigEndian32(png, at + 8 + length), crc) << "CRC of " << type;
    if (type == "IHDR") {
      ASSERT_FALSE(seen_ihdr);
      ASSERT_EQ(at, 8u) << "IHDR must come first";
      ASSERT_EQ(length, 13u);
      seen_ihdr = true;
      info->width = BigEndian32(data, 0);
      info->height = BigEndian32(data, 4);
      info->bit_depth = static_cast<unsigned char>(data[8]);
      info->colour_type = static_cast<unsigned char>(data[9]);
      info->interlace = static_cast<unsigned char>(data[12]);
    } else if (type == "IDAT") {
      // The IDAT chunks are pieces of a single zlib stream and can be split at any byte, so they
      // are joined before inflating.
      idat.append(data);
    } else if (type == "IEND") {
      seen_iend = true;
    }
    at += 12 + length;
  }
  ASSERT_TRUE(seen_ihdr);
  ASSERT_TRUE(seen_iend);
  ASSERT_FALSE(idat.empty());

  // Only 8-bit RGBA is expected here, so each row is a filter byte and 4 bytes a pixel.
  ASSERT_EQ(info->bit_depth, 8);
  ASSERT_EQ(info->colour_type, 6);
  // For a width of 622 a row takes 1 + 2488 = 2489 bytes, and 301 rows take 749189.
  const size_t stride = 1 + std::size_t{info->width} * 4;
  std::string raw(stride * info->height + 1, '\0');  // one spare byte catches extra data
  // Goes in as the capacity of the buffer and comes back as the number of bytes inflated. One byte
  // too many fits and fails the size comparison below; more than that makes uncompress itself
  // fail.
  uLongf raw_size = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                       reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
            Z_OK);
  ASSERT_EQ(raw_size, stride * info->height);
  // PNG defines filter types 0 to 4, stored in the first byte of each row.
  for (size_t row = 0; row < info->height; ++row) {
    ASSERT_LE(static_cast<unsigned char>(raw[row * stride]), 4) << "filter type of row " << row;
  }
}

// ElementsAre also fixes the order: "orvane-" comes before "orvane." because '-' is a smaller byte
// than '.'.
TEST(EmbeddedAssetsTest, HoldsExactlyTheFourFiles) {
  EXPECT_THAT(EmbeddedAssets().Names(), ElementsAre("installer.png", "orvane-plugin.ico",
                                                    "orvane-updater.ico", "orvane.ico"));
}

TEST(EmbeddedAssetsTest, BytesEqualTheSourceFiles) {
  const std::filesystem::path dir = std::filesystem::path(ORVANE_SOURCE_DIR) / "assets";
  for (std::string_view name : EmbeddedAssets().Names()) {
    SCOPED_TRACE(name);
    auto data = EmbeddedAssets().ReadFile(name);
    ASSERT_OK(data);
    const std::string expected = testing::ReadFile(dir / name);
    // Two empty strings would compare equal, so an empty source file has to fail first.
    ASSERT_FALSE(expected.empty());
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the binary
    // contents.
    EXPECT_TRUE(*data == expected)
        << "embedded " << data->size() << " bytes, file has " << expected.size();
  }
}

TEST(EmbeddedAssetsTest, InstallerImageIs622By301Rgba) {
  auto png = EmbeddedAssets().ReadFile("installer.png");
  ASSERT_OK(png);
  PngInfo info;
  ASSERT_NO_FATAL_FAILURE(ParsePng(*png, &info));
  EXPECT_EQ(info.width, 622u);
  EXPECT_EQ(info.height, 301u);
  EXPECT_EQ(info.interlace, 0);
}

// Each icon: six 32-bit images of the six sizes, each lying inside the file and
// decodable in form: a PNG of the entry's size, or a 32-bit DIB with the doubled
// height of an icon, its colour rows and its AND mask.
TEST(EmbeddedAssetsTest, IconsHoldSixImagesOfTheSixSizes) {
  for (std::string_view name : {"orvane.ico", "orvane-updater.ico", "orvane-plugin.ico"}) {
    SCOPED_TRACE(name);
    auto file = EmbeddedAssets().ReadFile(name);
    ASSERT_OK(file);
    const std::string_view ico = *file;
    ASSERT_GE(ico.size(), 6u);
    EXPECT_EQ(LittleEndian(ico, 0, 2), 0u) << "reserved";
    EXPECT_EQ(LittleEndian(ico, 2, 2), 1u) << "type: icon";
    const std::uint32_t count = LittleEndian(ico, 4, 2);
    ASSERT_EQ(count, 6u);
    // With six entries the directory ends at 6 + 16 * 6 = 102, the lowest offset an image may
    // have.
    const size_t directory_end = 6 + 16 * count;
    ASSERT_LE(directory_end, ico.size());

    std::multiset<std::uint32_t> sizes;
    for (std::uint32_t i = 0; i < count; ++i) {
      SCOPED_TRACE(::testing::Message() << "entry " << i);
      const size_t e = 6 + 16 * i;
      // The size field is a single byte, which cannot hold 256; the icon format writes 0 for it.
      const std::uint32_t width = LittleEndian(ico, e, 1) == 0 ? 256 : LittleEndian(ico, e, 1);
      const std::uint32_t height =
          LittleEndian(ico, e + 1, 1) == 0 ? 256 : LittleEndian(ico, e + 1, 1);
      ASSERT_EQ(width, height);
      sizes.insert(width);
      EXPECT_EQ(LittleEndian(ico, e + 4, 2), 1u) << "planes";
      EXPECT_EQ(LittleEndian(ico, e + 6, 2), 32u) << "bits per pixel";
      const std::uint32_t length = LittleEndian(ico, e + 8, 4);
      const std::uint32_t offset = LittleEndian(ico, e + 12, 4);
      ASSERT_GE(offset, directory_end);
      // Added in 64 bits, as two large 32-bit values could wrap round to a small sum and pass.
      ASSERT_LE(std::uint64_t{offset} + length, ico.size());
      const std::string_view image = ico.substr(offset, length);

      if (image.starts_with(kPngSignature)) {
        PngInfo info;
        ASSERT_NO_FATAL_FAILURE(ParsePng(image, &info));
        EXPECT_EQ(info.width, width);
        EXPECT_EQ(info.height, width);
        continue;
      }
      // The fields read below lie within the first 40 bytes, so this must hold before any of them
      // is read.
      ASSERT_GE(image.size(), 40u);
      EXPECT_EQ(LittleEndian(image, 0, 4), 40u) << "BITMAPINFOHEADER size";
      EXPECT_EQ(LittleEndian(image, 4, 4), width);
      EXPECT_EQ(LittleEndian(image, 8, 4), 2 * width) << "colour rows and mask rows";
      EXPECT_EQ(LittleEndian(image, 12, 2), 1u) << "planes";
      EXPECT_EQ(LittleEndian(image, 14, 2), 32u) << "bit count";
      EXPECT_EQ(LittleEndian(image, 16, 4), 0u) << "uncompressed";
      // The mask has one bit a pixel, with rows padded to 4 bytes: width 48 gives (48 + 31) / 32 *
      // 4 = 8. The whole image is then 40 + 9216 + 384 = 9640 bytes.
      const size_t mask_stride = (width + 31) / 32 * 4;
      EXPECT_EQ(image.size(), 40 + std::size_t{width} * width * 4 + mask_stride * width);
    }
    // The order of the entries does not matter. As the count is fixed at six, a repeated size
    // leaves another one missing and fails here.
    EXPECT_EQ(sizes, (std::multiset<std::uint32_t>{16, 32, 48, 64, 128, 256}));
  }
}

// Lookup is by exact name: a change of case, a trailing space, a folder prefix or a missing
// extension each make it a different name, which the error repeats unchanged.
TEST(AssetSetTest, UnknownNamesAreNotFound) {
  for (std::string_view name : {"", "missing.png", "Installer.png", "installer.png ",
                                "assets/installer.png", "./orvane.ico", "orvane"}) {
    SCOPED_TRACE(name);
    auto data = EmbeddedAssets().ReadFile(name);
    ASSERT_FALSE(data.has_value());
    EXPECT_TRUE(data.error().Is(ErrorKind::kNotFound));
    EXPECT_EQ(data.error().Message(), fmt::format("open {}: file does not exist", name));
  }
}

TEST(AssetSetTest, LooksUpOwnFilesSortedAndKeepsTheFirstOfADuplicateName) {
  // Given out of order and with "b.txt" twice, so sorting and the handling of duplicates are both
  // seen in one set.
  const AssetSet set({{"b.txt", "bee"}, {"a.txt", "ay"}, {"b.txt", "second"}, {"empty", ""}});
  EXPECT_THAT(set.Names(), ElementsAre("a.txt", "b.txt", "empty"));
  auto b = set.ReadFile("b.txt");
  ASSERT_OK(b);
  EXPECT_EQ(*b, "bee");
  // A file without content is still found, unlike "c.txt" below.
  auto empty = set.ReadFile("empty");
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(ERROR_MESSAGE(set.ReadFile("c.txt")), "open c.txt: file does not exist");

  const AssetSet none;
  EXPECT_TRUE(none.Names().empty());
  EXPECT_TRUE(none.ReadFile("a.txt").error().Is(ErrorKind::kNotFound));
}

TEST(NewConfigTest, DescribesTheApplication) {
  const Config config = NewConfig("beta", "https://updates.test/api/");
  EXPECT_EQ(config.AppID, "org.tarnwick.orvane");
  // regex_match must cover the whole string, so braces around the GUID would fail.
  EXPECT_TRUE(std::regex_match(
      config.AppGUID,
      std::regex("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}")))
      << config.AppGUID;
  EXPECT_EQ(config.AppDescription, "Orvane");
  EXPECT_EQ(config.AppName, "Orvane");
  EXPECT_EQ(config.AppPublisher, "Tarnwick");
  EXPECT_EQ(config.AppFilename, "Orvane");
  EXPECT_EQ(config.UpdaterFilename, "orvane-updater");
  EXPECT_TRUE(config.UpdateInfoURL.starts_with("https://")) << config.UpdateInfoURL;
  EXPECT_EQ(config.ChannelName, "beta");
  EXPECT_EQ(config.UpdaterServerURL, "https://updates.test/api/");
  // Compares addresses: the configuration must point to the shared embedded set and not to a copy
  // with equal contents.
  EXPECT_EQ(config.Assets, &EmbeddedAssets());
  EXPECT_EQ(config.IconFilename, "orvane.ico");
  EXPECT_EQ(config.InstallerImageFilename, "installer.png");
  ASSERT_NE(config.Windows, nullptr);
  EXPECT_EQ(config.Windows->ProgramPath, "Tarnwick/Orvane");
}

// Empty arguments are passed through without a default, and the file names in the configuration
// must exist in the set it points to.
TEST(NewConfigTest, NamedAssetsArePresent) {
  const Config config = NewConfig("", "");
  EXPECT_TRUE(config.ChannelName.empty());
  EXPECT_TRUE(config.UpdaterServerURL.empty());
  ASSERT_NE(config.Assets, nullptr);
  EXPECT_OK(config.Assets->ReadFile(config.IconFilename));
  EXPECT_OK(config.Assets->ReadFile(config.InstallerImageFilename));
}

}  // namespace
}  // namespace orvane::updaterconfig
