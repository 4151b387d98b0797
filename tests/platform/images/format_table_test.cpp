// The formats' table walked through every road: each row of kImageFormats is sniffed, named, read
// by the headers' reader (from bytes and from a file), decoded by each entry point of the driver
// and refused with its reason. A format whose row is missing from the decoders' table, or that
// has no picture here, fails.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <webp/encode.h>

#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/files/file_system.h"
#include "platform/formats/image_signature.h"
#include "platform/images/format_pictures.h"
#include "platform/images/formats_fixture.h"
#include "platform/images/image.h"
#include "platform/images/image_metadata.h"
#include "platform/images/jpeg_fixture.h"
#include "platform/images/png_fixture.h"
#include "platform/images/refusal_fixture.h"
#include "platform/images/exif_fixture.h"
#include "tests/platform/files/scratch_directory.h"

namespace {

using platform::DecodeBounds;
using platform::DecodedImage;
using platform::ImageSignature;
using platform::Ref;
using refusal_fixture::refusedAs;

constexpr uint32_t kTableWidth = 48, kTableHeight = 30;

/// A picture of `format` of kTableWidth x kTableHeight (opaque), and the pixels it shows; nullopt for a
/// format the walk has no picture for (the walk fails for it).
std::optional<format_pictures::FormatPicture> tablePictureOf(ImageSignature format) {
  return format_pictures::formatPicture(format, formats_fixture::rgbaPicture(kTableWidth, kTableHeight), kTableWidth,
                                        kTableHeight);
}

TEST(FormatTable, EveryFormatGoesThroughEveryRoad) {
  const platform::testing::ScratchDirectory scratch("kv-format-table-");
  ASSERT_FALSE(scratch.path().empty());
  const std::string names = platform::imageFormatNames();
  for (const platform::ImageFormatRow& row : platform::kImageFormats) {
    SCOPED_TRACE(row.name);
    const std::optional<format_pictures::FormatPicture> picture = tablePictureOf(row.signature);
    ASSERT_TRUE(picture) << "no picture of this format in the walk";
    const std::vector<uint8_t>& bytes = picture->bytes;

    // Sniffed and named.
    EXPECT_EQ(platform::imageSignatureOf(bytes.data(), bytes.size()), row.signature);
    EXPECT_EQ(platform::imageFormatRow(row.signature), &row);
    EXPECT_NE(names.find(row.name), std::string::npos);

    // Its headers, from bytes and from a file.
    const std::string path = scratch.path() + "/picture";
    ASSERT_TRUE(platform::fs::writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    const std::optional<platform::ImageMetadata> fromBytes = platform::readImageMetadata(bytes.data(), bytes.size());
    ASSERT_TRUE(fromBytes);
    EXPECT_EQ(fromBytes->format, row.signature);
    EXPECT_EQ(fromBytes->width, kTableWidth);
    EXPECT_EQ(fromBytes->height, kTableHeight);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    const std::optional<platform::ImageMetadata> fromFile = platform::readImageMetadata(file, 0);
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->format, row.signature);
    EXPECT_EQ(fromFile->width, kTableWidth);
    EXPECT_EQ(fromFile->height, kTableHeight);

    // Decoded by each entry point of the driver.
    const DecodeBounds bounds = DecodeBounds::ofBitmap(1u << 20);
    const Ref<DecodedImage> whole = DecodedImage::imageWithBytes(bytes.data(), bytes.size(), bounds);
    ASSERT_TRUE(whole);
    EXPECT_LE(formats_fixture::meanDifference(whole->rgba(), picture->shown), picture->tolerance);
    const Ref<DecodedImage> read = DecodedImage::imageWithContentsOfFile(path, bounds);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->rgba(), whole->rgba());
    const std::string written = scratch.path() + "/written.png";
    ASSERT_TRUE(DecodedImage::writePNGFromFile(path, written, bounds));
    const Ref<DecodedImage> rewritten = DecodedImage::imageWithContentsOfFile(written, bounds);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->rgba(), whole->rgba());
    // Over the pixel bound it is written at half its size, its rows scaled as they come, with the
    // pixels it decodes to under that bound (a PNG, given whole or not at all, as it is decoded
    // covering that size); a JPEG, opaque, as RGB. (A WebP, read whole first, is written from its
    // bitmap, the table's lossless one held whole: over this bound.)
    if (row.signature != platform::ImageSignature::webp) {
      const DecodeBounds half{size_t{kTableWidth} * kTableHeight / 2, 16u << 20};
      ASSERT_TRUE(DecodedImage::writePNGFromFile(path, written, half));
      Ref<DecodedImage> halfRead = DecodedImage::imageWithContentsOfFile(path, half);
      if (row.signature == platform::ImageSignature::png) {
        EXPECT_FALSE(halfRead);
        halfRead = platform::decodeImageScaledTo(platform::EncodedSource{bytes.data(), bytes.size(), nullptr},
                                                 kTableWidth / 2, kTableHeight / 2, half);
      }
      const Ref<DecodedImage> halfWritten = DecodedImage::imageWithContentsOfFile(written, bounds);
      ASSERT_TRUE(halfRead && halfWritten);
      EXPECT_EQ(halfWritten->width(), kTableWidth / 2);
      EXPECT_EQ(halfWritten->rgba(), halfRead->rgba());
      if (row.signature == platform::ImageSignature::jpeg) {
        const std::optional<std::string> png = platform::fs::readFile(written, {.maxBytes = 1 << 20});
        ASSERT_TRUE(png && png->size() > 25);
        EXPECT_EQ((*png)[25], 2);  // IHDR colour type: RGB
      }
    }
    const Ref<DecodedImage> scaledFromBytes = platform::decodeImageScaledTo(
        platform::EncodedSource{bytes.data(), bytes.size(), nullptr}, kTableWidth / 2, kTableHeight / 2, bounds);
    ASSERT_TRUE(scaledFromBytes);
    EXPECT_EQ(scaledFromBytes->width(), kTableWidth / 2);
    EXPECT_EQ(scaledFromBytes->height(), kTableHeight / 2);
    const Ref<DecodedImage> scaledFromFile =
        platform::decodeImageScaledTo(platform::EncodedSource{nullptr, 0, file}, kTableWidth / 2, kTableHeight / 2, bounds);
    ASSERT_TRUE(scaledFromFile);
    EXPECT_EQ(scaledFromFile->rgba(), scaledFromBytes->rgba());

    // Refused for the bound it passes, of pixels or of memory, naming its format and its size,
    // from bytes and from its file.
    for (const DecodeBounds tight : {DecodeBounds{1, 16u << 20}, DecodeBounds{1u << 20, 5000}}) {
      platform::PictureRefusal refusal;
      EXPECT_FALSE(DecodedImage::imageWithBytes(bytes.data(), bytes.size(), tight, &refusal));
      EXPECT_TRUE(refusedAs(refusal, {platform::RefusalKind::bound, row.signature, kTableWidth, kTableHeight}));
      EXPECT_EQ(refusal.memory, tight.maxPixels > 1) << refusal.words();
      platform::PictureRefusal fromFile;
      EXPECT_FALSE(DecodedImage::imageWithContentsOfFile(path, tight, &fromFile));
      EXPECT_EQ(fromFile.kind, platform::RefusalKind::bound) << fromFile.words();
      EXPECT_EQ(fromFile.format, row.signature) << fromFile.words();
    }
    std::fclose(file);
  }
}

TEST(FormatTable, EveryFormatHasItsFuzzSeeds) {
  // Its fuzz target, <format>_decode_fuzz, is made from the table (this folder's CMakeLists.txt, as
  // scripts/fuzz.sh's media set is): the seeds of the format in corpus/<format>_decode_fuzz/ are
  // the format's own.
  const std::filesystem::path folder = KV_IMAGE_TESTS;
  for (const platform::ImageFormatRow& row : platform::kImageFormats) {
    std::string format = row.name;
    for (char& c : format) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    SCOPED_TRACE(format);
    size_t seeds = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "corpus" / (format + "_decode_fuzz"), error)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (platform::imageSignatureOf(bytes.data(), bytes.size()) == row.signature) ++seeds;
    }
    EXPECT_GT(seeds, 0u);
  }
}

TEST(FormatTable, TheDriversTurnIsCountedInTheMemoryAccount) {
  // The least memory bound a 64 x 48 PNG decodes under, stored upright and stored to be turned 90
  // degrees: turning it takes what the turn holds besides (a bit a pixel of the pixel bound, at
  // least of its own pixels), so at the tightest bound of the upright file the turned one is
  // refused.
  constexpr uint32_t w = 64, h = 48;
  const std::vector<uint8_t> rgba = formats_fixture::rgbaPicture(w, h);
  const auto leastBound = [&](std::optional<uint32_t> orientation) {
    png_fixture::Chunks before;
    if (orientation) before.push_back({"eXIf", exif_fixture::tiff(*orientation, std::nullopt)});
    const std::vector<uint8_t> bytes = png_fixture::pngFile(w, h, 8, 6, rgba, before);
    uint64_t low = 0, high = 64u << 20;  // refused at low, decoded at high
    while (high - low > 1) {
      const uint64_t middle = (low + high) / 2;
      const DecodeBounds bounds{1u << 16, middle};
      (DecodedImage::imageWithBytes(bytes.data(), bytes.size(), bounds) ? high : low) = middle;
    }
    return high;
  };
  const uint64_t upright = leastBound(std::nullopt);
  const uint64_t turned = leastBound(6);
  EXPECT_GE(turned, upright + (uint64_t{w} * h + 7) / 8) << "upright " << upright << ", turned " << turned;
  EXPECT_EQ(leastBound(3), upright);  // turned in place: nothing besides
}

/// `bytes` of a lossless WebP (a bare VP8L chunk) in an extended container whose EXIF chunk,
/// `exif`, follows the image data.
std::vector<uint8_t> webpWithExifAfter(const std::vector<uint8_t>& bytes, uint32_t width, uint32_t height,
                                       const std::vector<uint8_t>& exif) {
  const auto put32 = [](std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  const auto put24 = [](std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  std::vector<uint8_t> body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  put32(body, 10);
  body.insert(body.end(), {0x08, 0, 0, 0});  // EXIF present
  put24(body, width - 1);
  put24(body, height - 1);
  body.insert(body.end(), bytes.begin() + 12, bytes.end());  // its VP8L chunk, after RIFF....WEBP
  body.insert(body.end(), {'E', 'X', 'I', 'F'});
  put32(body, static_cast<uint32_t>(exif.size()));
  body.insert(body.end(), exif.begin(), exif.end());
  if (exif.size() % 2 == 1) body.push_back(0);
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
  put32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(FormatTable, AnOrientationIsReadWhereverItsChunkLies) {
  // 300 x 200 pixels of noise (over 128 KB of image data), as a PNG and a WebP whose EXIF chunk
  // after them says 6 (turned 90 degrees clockwise to be shown): every road turns them, from bytes
  // and from a file.
  constexpr uint32_t w = 300, h = 200;
  std::vector<uint8_t> rgb(size_t{w} * h * 3);
  std::mt19937 random(6);
  for (uint8_t& sample : rgb) sample = static_cast<uint8_t>(random());
  std::vector<uint8_t> rgba;
  for (size_t i = 0; i < rgb.size(); i += 3) rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
  const std::vector<uint8_t> exif = exif_fixture::tiff(6, std::nullopt);
  uint8_t* encoded = nullptr;
  const size_t encodedSize = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h),
                                                    static_cast<int>(w * 4), &encoded);
  const std::vector<uint8_t> lossless(encoded, encoded + encodedSize);
  WebPFree(encoded);
  const std::vector<uint8_t> files[] = {
      png_fixture::pngFile(w, h, 8, 2, rgb, {}, {{"eXIf", exif}}),
      webpWithExifAfter(lossless, w, h, exif),
  };
  // Upright: h wide, w high; the shown pixel (X, Y) is the stored (Y, h - 1 - X).
  std::vector<uint8_t> upright(size_t{w} * h * 4);
  for (uint32_t Y = 0; Y < w; ++Y) {
    for (uint32_t X = 0; X < h; ++X) {
      std::memcpy(&upright[(size_t{Y} * h + X) * 4], &rgba[(size_t{h - 1 - X} * w + Y) * 4], 4);
    }
  }
  const platform::testing::ScratchDirectory scratch("kv-format-table-");
  const DecodeBounds bounds = DecodeBounds::ofBitmap(1u << 20);
  for (const std::vector<uint8_t>& bytes : files) {
    SCOPED_TRACE(platform::imageFormatRow(platform::imageSignatureOf(bytes.data(), bytes.size()))->name);
    ASSERT_GT(bytes.size(), platform::kFileHeadBytes);
    const std::string path = scratch.path() + "/late-exif";
    ASSERT_TRUE(platform::fs::writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(platform::namedOrientation(platform::EncodedSource{nullptr, 0, file}), 6u);
    EXPECT_EQ(platform::namedOrientation(platform::EncodedSource{bytes.data(), bytes.size(), nullptr}), 6u);
    const std::optional<platform::ImageMetadata> metadata = platform::readImageMetadata(file, 0);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->exif.orientation, 6u);

    const Ref<DecodedImage> fromBytes = DecodedImage::imageWithBytes(bytes.data(), bytes.size(), bounds);
    const Ref<DecodedImage> fromFile = DecodedImage::imageWithContentsOfFile(path, bounds);
    const std::string written = scratch.path() + "/written.png";
    ASSERT_TRUE(DecodedImage::writePNGFromFile(path, written, bounds));
    const Ref<DecodedImage> rewritten = DecodedImage::imageWithContentsOfFile(written, bounds);
    for (const Ref<DecodedImage>& image : {fromBytes, fromFile, rewritten}) {
      ASSERT_TRUE(image);
      EXPECT_EQ(image->width(), h);
      EXPECT_EQ(image->height(), w);
      EXPECT_TRUE(image->rgba() == upright);
    }
    // A thumbnail covering half of it as stored is turned as well: h / 2 wide.
    const Ref<DecodedImage> thumbnail =
        platform::decodeImageScaledTo(platform::EncodedSource{nullptr, 0, file}, w / 2, h / 2, bounds);
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->width(), h / 2);
    EXPECT_EQ(thumbnail->height(), w / 2);
    std::fclose(file);
  }
}

}  // namespace
