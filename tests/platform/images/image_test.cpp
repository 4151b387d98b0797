#include "platform/images/image.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <zlib.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <random>
#include <optional>
#include <string>
#include <utility>


#include "platform/files/file_ops.h"
#include "platform/files/file_system.h"
#include "platform/images/color_fixture.h"
#include "platform/images/image_source.h"
#include "platform/images/jpeg_coding.h"
#include "platform/images/jpeg_fixture.h"
#include "platform/images/png_coding.h"
#include "platform/images/png_fixture.h"
#include "platform/images/refusal_fixture.h"
#include "platform/images/row_scaler.h"
#include "tests/platform/app/temp_root.h"
#include "tests/platform/files/file_faults.h"
#include "tests/platform/files/scratch_directory.h"
#include "tests/platform/images/reference_pictures.h"
#include "tests/platform/process/child_process.h"
#include "tests/platform/process/diagnostic_lines.h"

namespace {

using jpeg_fixture::jpegOf;
using png_fixture::appendBigEndian;
using png_fixture::pngFile;
using png_fixture::samples16;
using platform::DecodedImage;
using platform::Ref;
using refusal_fixture::refusedAs;

std::vector<uint8_t> gradient(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = static_cast<uint8_t>(i / 4 % width * 255 / width);
    rgba[i + 1] = 128;
    rgba[i + 2] = 40;
    rgba[i + 3] = 255;
  }
  return rgba;
}

std::vector<uint8_t> webpOf(uint32_t width, uint32_t height) {
  auto rgba = gradient(width, height);
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(width), static_cast<int>(height),
                                             static_cast<int>(width * 4), &out);
  std::vector<uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}


/// A small progressive JPEG whose frame header says `width` × `height` (a lying header).
std::vector<uint8_t> progressiveJPEGDeclaring(uint16_t width, uint16_t height) {
  std::vector<uint8_t> bytes = jpegOf(16, 16, true);
  for (size_t i = 2; i + 9 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC2) {  // SOF2: length, precision, height, width
      bytes[i + 5] = static_cast<uint8_t>(height >> 8);
      bytes[i + 6] = static_cast<uint8_t>(height);
      bytes[i + 7] = static_cast<uint8_t>(width >> 8);
      bytes[i + 8] = static_cast<uint8_t>(width);
      break;
    }
  }
  return bytes;
}

using color_fixture::appendLittleEndian;

void appendPngChunk(std::vector<uint8_t>& out, const char* kind, const std::vector<uint8_t>& payload) {
  out.insert(out.end(), kind, kind + 4);
  appendLittleEndian(out, static_cast<uint32_t>(payload.size()), 4);
  out.insert(out.end(), payload.begin(), payload.end());
  if (payload.size() % 2 != 0) out.push_back(0);
}

/// An animated WebP of one 8 × 8 lossless frame at (0, 0) on a canvas of `side` × `side`.
std::vector<uint8_t> animatedWebPOnCanvas(uint32_t side) {
  const std::vector<uint8_t> still = webpOf(8, 8);  // RIFF, size, WEBP, then the VP8L chunk
  std::vector<uint8_t> vp8x = {0x02, 0, 0, 0};        // flags: animation
  appendLittleEndian(vp8x, side - 1, 3);
  appendLittleEndian(vp8x, side - 1, 3);
  std::vector<uint8_t> anim;
  appendLittleEndian(anim, 0, 4);  // background colour
  appendLittleEndian(anim, 0, 2);  // loop forever
  std::vector<uint8_t> anmf;
  appendLittleEndian(anmf, 0, 3);   // x / 2
  appendLittleEndian(anmf, 0, 3);   // y / 2
  appendLittleEndian(anmf, 7, 3);   // width - 1
  appendLittleEndian(anmf, 7, 3);   // height - 1
  appendLittleEndian(anmf, 100, 3);  // duration
  anmf.push_back(0);
  anmf.insert(anmf.end(), still.begin() + 12, still.end());
  std::vector<uint8_t> body = {'W', 'E', 'B', 'P'};
  appendPngChunk(body, "VP8X", vp8x);
  appendPngChunk(body, "ANIM", anim);
  appendPngChunk(body, "ANMF", anmf);
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
  appendLittleEndian(out, static_cast<uint32_t>(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

/// A PNG signature and a valid IHDR chunk declaring `width` × `height`, and nothing else.
std::vector<uint8_t> pngHeaderDeclaring(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> chunk = {'I', 'H', 'D', 'R'};
  appendBigEndian(chunk, width);
  appendBigEndian(chunk, height);
  chunk.insert(chunk.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
  appendBigEndian(out, 13);
  out.insert(out.end(), chunk.begin(), chunk.end());
  appendBigEndian(out, static_cast<uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(chunk.size()))));
  return out;
}

/// pngHeaderDeclaring followed by a chunk of image data (a few compressed bytes, far too few for
/// the size) and the end chunk: libpng reads its header through to the data, as from a real file.
std::vector<uint8_t> pngDeclaring(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out = pngHeaderDeclaring(width, height);
  const auto appendPngChunk = [&out](std::vector<uint8_t> chunk) {
    appendBigEndian(out, static_cast<uint32_t>(chunk.size() - 4));
    out.insert(out.end(), chunk.begin(), chunk.end());
    appendBigEndian(out, static_cast<uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(chunk.size()))));
  };
  std::vector<uint8_t> data = {'I', 'D', 'A', 'T'};
  uint8_t compressed[64];
  uLongf length = sizeof compressed;
  const uint8_t zeros[8] = {};
  compress(compressed, &length, zeros, sizeof zeros);
  data.insert(data.end(), compressed, compressed + length);
  appendPngChunk(data);
  appendPngChunk({'I', 'E', 'N', 'D'});
  return out;
}

TEST(DecodedImage, PNGRoundTripKeepsEveryPixel) {
  DecodedImage original(7, 5, gradient(7, 5));
  auto png = original.pngData();
  ASSERT_TRUE(png);
  ASSERT_GE(png->length(), 8u);
  EXPECT_EQ(std::string(png->bytes().begin(), png->bytes().begin() + 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto decoded = DecodedImage::imageWithData(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width(), 7u);
  EXPECT_EQ(decoded->height(), 5u);
  EXPECT_EQ(decoded->rgba(), original.rgba());
}

// A PNG whose bytes cannot be taken fails as a whole, and says nothing of its own: the caller tells
// the failure (libpng's default error handler would print "libpng error: ..." first).
TEST(DecodedImage, APNGWriteThatFailsPrintsNothing) {
  // Noise, so that the PNG is larger than one piece handed to the sink and libpng meets the refusal.
  std::vector<uint8_t> noise = gradient(300, 200);
  uint32_t state = 7;
  for (uint8_t& value : noise) value = static_cast<uint8_t>((state = state * 1103515245 + 12345) >> 16);
  const DecodedImage original(300, 200, noise);
  for (const size_t takenBytes : {size_t{0}, size_t{70000}}) {
    size_t taken = 0;
    ::testing::internal::CaptureStderr();
    const bool written = platform::encodePNGTo(original, [&](std::string_view piece) {
      taken += piece.size();
      return taken <= takenBytes;
    });
    EXPECT_FALSE(written) << takenBytes;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << takenBytes;
  }
}

TEST(DecodedImage, DecodesJPEGAndWebPToRGBA) {
  auto jpeg = DecodedImage::imageWithData(platform::Data(jpegOf(16, 9)));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->width(), 16u);
  EXPECT_EQ(jpeg->height(), 9u);
  EXPECT_EQ(jpeg->rgba().size(), 16u * 9u * 4u);
  EXPECT_EQ(jpeg->rgba()[3], 255);  // opaque
  EXPECT_NEAR(jpeg->rgba()[0], 200, 3);

  auto webp = DecodedImage::imageWithData(platform::Data(webpOf(6, 4)));
  ASSERT_TRUE(webp);
  EXPECT_EQ(webp->width(), 6u);
  EXPECT_EQ(webp->rgba(), gradient(6, 4));  // lossless
  EXPECT_TRUE(webp->pngData());
}

TEST(DecodedImage, RefusesWhatIsNotASafeImage) {
  auto png = DecodedImage(4, 4, gradient(4, 4)).pngData()->bytes();
  auto jpeg = jpegOf(8, 8);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"text", {'<', 'h', 't', 'm', 'l', '>'}},
      {"gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}},
      {"truncated png", std::vector<uint8_t>(png.begin(), png.begin() + 40)},
      {"png past the pixel cap", pngHeaderDeclaring(5000, 5000)},
      {"png of width zero", pngHeaderDeclaring(0, 10)},
      {"png with data past the pixel cap", pngDeclaring(5000, 5000)},
      {"jpeg header only", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 4)},
      {"webp header only", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodedImage::imageWithData(platform::Data(c.bytes))) << c.what;
  }
}

// The decoder's own memory is held to the bitmap's bound (pixels × 4 bytes) besides the bitmap, and
// reckoned before it is taken: a progressive JPEG keeps the coefficients of the whole image
// whatever the scale, a PNG its rows, an animated WebP two canvases. A bound low enough to show
// it keeps the images small.
TEST(DecodedImage, DecoderMemoryIsBoundedLikeTheBitmap) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t maxPixels;
    uint32_t width;         // 0: refused for its memory, naming the picture as its headers give it
    refusal_fixture::Expected refused;
  };
  const Case cases[] = {
      {"baseline 512 at 1/8", jpegOf(512, 512), 64 * 64, 64, {}},
      {"progressive 512 at 1/8: 768 KB of coefficients", jpegOf(512, 512, true), 64 * 64, 0,
       {platform::RefusalKind::bound, platform::ImageSignature::jpeg, 512, 512}},
      {"progressive 512 within a bound that holds its coefficients", jpegOf(512, 512, true), 512 * 512, 512, {}},
      {"progressive header declaring 30000 x 30000", progressiveJPEGDeclaring(30000, 30000), DecodedImage::kMaxPixels, 0,
       {platform::RefusalKind::bound, platform::ImageSignature::jpeg, 30000, 30000}},
      {"png rows of a million pixels", pngDeclaring(1000000, 1), 1000000, 0,
       {platform::RefusalKind::bound, platform::ImageSignature::png, 1000000, 1}},
      {"animated webp on a 1000 x 1000 canvas", animatedWebPOnCanvas(1000), 1000 * 1000, 0,
       {platform::RefusalKind::bound, platform::ImageSignature::webp, 1000, 1000}},
      {"animated webp on a 500 x 500 canvas", animatedWebPOnCanvas(500), 1000 * 1000, 500, {}},
  };
  for (const Case& c : cases) {
    platform::PictureRefusal refusal;
    auto image = DecodedImage::imageWithBytes(c.bytes.data(), c.bytes.size(), c.maxPixels, &refusal);
    if (c.width == 0) {
      EXPECT_FALSE(image) << c.what;
      EXPECT_TRUE(refusedAs(refusal, c.refused)) << c.what;
      EXPECT_TRUE(refusal.memory) << c.what << ": " << refusal.words();
    } else {
      ASSERT_TRUE(image) << c.what << ": " << refusal.words();
      EXPECT_EQ(image->width(), c.width) << c.what;
      EXPECT_FALSE(refusal.refused()) << c.what;
    }
  }
  // A caller's bound over the platform's own (kMaxPixels) is held to it.
  {
    const std::vector<uint8_t> huge = progressiveJPEGDeclaring(65500, 65500);
    platform::PictureRefusal refusal;
    EXPECT_FALSE(DecodedImage::imageWithBytes(huge.data(), huge.size(), 4 * DecodedImage::kMaxPixels, &refusal));
    EXPECT_EQ(refusal.kind, platform::RefusalKind::bound) << refusal.words();
    EXPECT_EQ(refusal.bound, DecodedImage::kMaxPixels) << refusal.words();
  }
  // The lying header is refused from a file too, before anything is written; a damaged or unknown
  // file is no refusal for a bound.
  char pattern[] = "/tmp/kv-image-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::string directory = pattern;
  const std::string lying = directory + "/lying.jpg";
  const std::vector<uint8_t> lyingBytes = progressiveJPEGDeclaring(30000, 30000);
  ASSERT_TRUE(platform::fs::writeFile(lying, std::string(lyingBytes.begin(), lyingBytes.end())));
  platform::PictureRefusal refusal;
  EXPECT_FALSE(DecodedImage::writePNGFromFile(lying, directory + "/out.png", 4u << 20, &refusal));
  EXPECT_TRUE(refusedAs(refusal, {platform::RefusalKind::bound, platform::ImageSignature::jpeg, 30000, 30000}));
  EXPECT_FALSE(platform::fs::fileExists(directory + "/out.png"));
  platform::PictureRefusal unread;
  const std::vector<uint8_t> text = {'h', 'i'};
  EXPECT_FALSE(DecodedImage::imageWithBytes(text.data(), text.size(), 100, &unread));
  EXPECT_EQ(unread.kind, platform::RefusalKind::unread) << unread.words();
  EXPECT_EQ(std::system(("rm -rf " + directory).c_str()), 0);
}

// What a decode may hold is what the caller can spare for one image, not the bitmap's size: an
// ordinary progressive photo whose coefficients are larger than its bitmap decodes (and is written
// as PNG row by row, with no bitmap held at all) within a few MB more than them; one whose
// coefficients are over what is spared is refused with the one line.
TEST(DecodedImage, DecodeHoldsWhatTheCallerCanSpareNotTheBitmapsSize) {
  char pattern[] = "/tmp/kv-image-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::string directory = pattern;
  // The bitmap of a push image (1,048,576 pixels) and 9 MB spared for its decode.
  const platform::DecodeBounds bounds{1u << 20, 9u << 20};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t width;  // of the PNG written; 0: refused
  };
  const Case cases[] = {
      {"1080 x 1350 4:2:0 progressive (4.3 MB of coefficients)", jpegOf(1080, 1350, true), 540},
      {"1080 x 1080 4:4:4 progressive (6.7 MB of coefficients)", jpegOf(1080, 1080, true, 200, true), 540},
      {"1024 x 1024 baseline", jpegOf(1024, 1024), 1024},
      {"1440 x 1440 4:4:4 progressive (11.9 MB of coefficients)", jpegOf(1440, 1440, true, 200, true), 0},
  };
  const std::string source = directory + "/photo.jpg";
  const std::string destination = directory + "/photo.png";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(platform::fs::writeFile(source, std::string(c.bytes.begin(), c.bytes.end())));
    platform::PictureRefusal refusal;
    const bool written = DecodedImage::writePNGFromFile(source, destination, bounds, &refusal);
    if (c.width == 0) {
      EXPECT_FALSE(written);
      EXPECT_TRUE(refusedAs(refusal, {platform::RefusalKind::bound, platform::ImageSignature::jpeg, 1440, 1440}));
      EXPECT_TRUE(refusal.memory);
      EXPECT_EQ(refusal.bound, bounds.maxBytes);
      continue;
    }
    ASSERT_TRUE(written) << refusal.words();
    EXPECT_EQ(DecodedImage::imageWithContentsOfFile(destination, 4u << 20)->width(), c.width);
    (void)platform::fs::removeItem(destination);
  }
  // The bitmap counts too when the image is decoded whole: the 4:4:4 photo at 1/2 (1.1 MB of
  // pixels) with its coefficients fits in 8 MB, not in 7.
  const std::vector<uint8_t> photo = jpegOf(1080, 1080, true, 200, true);
  EXPECT_TRUE(DecodedImage::imageWithBytes(photo.data(), photo.size(), platform::DecodeBounds{1u << 20, 8u << 20}));
  platform::PictureRefusal refusal;
  EXPECT_FALSE(DecodedImage::imageWithBytes(photo.data(), photo.size(), platform::DecodeBounds{1u << 20, 7u << 20}, &refusal));
  EXPECT_TRUE(refusal.memory) << refusal.words();
  EXPECT_GT(refusal.needed, 7u << 20) << refusal.words();
  EXPECT_LE(refusal.needed, 8u << 20) << refusal.words();
  EXPECT_EQ(std::system(("rm -rf " + directory).c_str()), 0);
}

// The work of a decode is bounded as its memory is: a JPEG of more scans than any encoder writes,
// with their data or the empty headers a file made to take time repeats, is stopped with one line;
// ordinary files of many scans, and a progressive file cut short, still decode. A PNG of more
// chunks than any writer makes is refused before it is decoded.
TEST(DecodedImage, DecodingIsBoundedInWork) {
  const auto textChunks = [](size_t count) {
    return std::vector<std::pair<std::string, std::vector<uint8_t>>>(count, {"tEXt", {'k', 0, 'v'}});
  };
  const std::vector<uint8_t> grey(16 * 16 * 3, 90);
  const std::vector<uint8_t> progressive = jpegOf(300, 200, true);
  const auto [firstScanStart, firstScanEnd] = jpeg_fixture::firstScan(progressive);
  const size_t firstScanMiddle = (firstScanStart + firstScanEnd) / 2;
  const auto apng600 = png_fixture::animation(600, 16, 16);
  const auto apng1025 = png_fixture::animation(1025, 16, 16);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::optional<platform::RefusalKind> refused;  // none: decodes
  };
  const Case cases[] = {
      {"progressive, ten scans", progressive, std::nullopt},
      {"400 scans, each with its data", jpeg_fixture::repeatedFirstScan(64, 400, true), std::nullopt},
      {"501 scans, each with its data", jpeg_fixture::repeatedFirstScan(64, 501, true), platform::RefusalKind::bound},
      {"a first scan header repeated 100,000 times, no data", jpeg_fixture::repeatedFirstScan(1000, 100000, false),
       platform::RefusalKind::bound},
      // A file cut short is refused, never drawn grey where its data ends.
      {"progressive cut short in its first scan's data",
       std::vector<uint8_t>(progressive.begin(), progressive.begin() + static_cast<long>(firstScanMiddle)),
       platform::RefusalKind::damage},
      // libjpeg finishes a scan that lost a few bytes (it warns only), as djpeg draws it.
      {"progressive whose middle scan lost 3 bytes",
       jpeg_fixture::withBytesLostInMiddleScan(jpeg_fixture::detailedProgressiveJPEG(64, 48), 3), std::nullopt},
      // Its header and end chunks count.
      {"png of 1,000 chunks", pngFile(16, 16, 8, 2, grey, textChunks(998)), std::nullopt},
      {"png of 1,001 chunks", pngFile(16, 16, 8, 2, grey, textChunks(999)), platform::RefusalKind::bound},
      {"16-bit png of 1,001 chunks", pngFile(16, 16, 16, 2, samples16({1, 2, 3}, 256), textChunks(999)),
       platform::RefusalKind::bound},
      // An animation's frames are counted as frames, not as chunks: its default image is decoded.
      {"animated png of 600 frames", pngFile(16, 16, 8, 2, grey, apng600.first, apng600.second), std::nullopt},
      {"animated png of 1025 frames", pngFile(16, 16, 8, 2, grey, apng1025.first, apng1025.second),
       platform::RefusalKind::bound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::PictureRefusal refusal;
    auto image = DecodedImage::imageWithBytes(c.bytes.data(), c.bytes.size(), DecodedImage::kMaxPixels, &refusal);
    if (!c.refused) {
      EXPECT_TRUE(image) << refusal.words();
      EXPECT_FALSE(refusal.refused()) << refusal.words();
    } else {
      EXPECT_FALSE(image);
      EXPECT_EQ(refusal.kind, *c.refused) << refusal.words();
      EXPECT_FALSE(refusal.memory) << refusal.words();
    }
  }
  // Written as PNG from a file, row by row, the stopped file is refused with the same line.
  char pattern[] = "/tmp/kv-image-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::string directory = pattern;
  for (const bool withData : {true, false}) {
    const std::vector<uint8_t> bytes = jpeg_fixture::repeatedFirstScan(1000, withData ? 600 : 100000, withData);
    ASSERT_TRUE(platform::fs::writeFile(directory + "/scans.jpg", std::string(bytes.begin(), bytes.end())));
    platform::PictureRefusal refusal;
    EXPECT_FALSE(DecodedImage::writePNGFromFile(directory + "/scans.jpg", directory + "/out.png", 4u << 20, &refusal));
    EXPECT_TRUE(refusedAs(refusal, {platform::RefusalKind::bound, platform::ImageSignature::jpeg, 1000, 1000}));
    EXPECT_FALSE(refusal.memory);
    EXPECT_FALSE(platform::fs::fileExists(directory + "/out.png"));
  }
  EXPECT_EQ(std::system(("rm -rf " + directory).c_str()), 0);
}

// A PNG gives the values it stores, scaled to 8 bits, whatever its depth and whichever colour
// chunks it carries, as image viewers show it: no gamma is assumed for a file that names none, a
// profile or primaries leave the values as they are (a profile travels with them). A gAMA chunk
// turns the values to the sRGB curve, v^(1 / (2.2 × gamma)), the same for every depth, unless a
// profile governs the file.
TEST(DecodedImage, PNGsKeepTheirValuesWhateverTheirDepthAndColourChunks) {
  const std::vector<uint8_t> sRGBProfile = color_fixture::sRGBProfile();
  std::vector<uint8_t> primaries;  // sRGB's, as cHRM writes them
  for (uint32_t value : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) appendBigEndian(primaries, value);
  const auto linear = [](double v) { return static_cast<uint8_t>(std::lround(255 * std::pow(v / 255, 1 / 2.2))); };
  const std::vector<uint8_t> red16 = samples16({220 * 257, 30 * 257, 30 * 257}, 12);
  const std::vector<uint8_t> red8 = png_fixture::samples8({220, 30, 30}, 12);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint8_t rgba[4];
    int tolerance = 1;
    bool profile = false;
  };
  const Case cases[] = {
      {"rgb", pngFile(4, 3, 16, 2, red16), {220, 30, 30, 255}},
      {"rgb between levels", pngFile(4, 3, 16, 2, samples16({0x1280, 0xFF00, 0x00FF}, 12)), {18, 254, 1, 255}},
      {"grey", pngFile(4, 3, 16, 0, samples16({100 * 257}, 12)), {100, 100, 100, 255}},
      {"grey and alpha", pngFile(4, 3, 16, 4, samples16({100 * 257, 128 * 257}, 12)), {100, 100, 100, 128}},
      {"rgba", pngFile(4, 3, 16, 6, samples16({220 * 257, 30 * 257, 30 * 257, 0xFFFF}, 12)), {220, 30, 30, 255}},
      {"rgb with sRGB", pngFile(4, 3, 16, 2, red16, {{"sRGB", {0}}}), {220, 30, 30, 255}},
      {"rgb with gAMA 1/2.2", pngFile(4, 3, 16, 2, red16, {{"gAMA", png_fixture::gAMA(1 / 2.2)}}), {220, 30, 30, 255}},
      {"rgb with an sRGB profile only", pngFile(4, 3, 16, 2, red16, {{"iCCP", color_fixture::iCCP(sRGBProfile)}}),
       {220, 30, 30, 255}, 1, true},
      {"rgb with cHRM only", pngFile(4, 3, 16, 2, red16, {{"cHRM", primaries}}), {220, 30, 30, 255}},
      {"rgb with gAMA 1.0", pngFile(4, 3, 16, 2, red16, {{"gAMA", png_fixture::gAMA(1)}}),
       {linear(220), linear(30), linear(30), 255}, 3},
      {"8-bit rgb with gAMA 1.0", pngFile(4, 3, 8, 2, red8, {{"gAMA", png_fixture::gAMA(1)}}),
       {linear(220), linear(30), linear(30), 255}, 3},
      {"rgb with gAMA 1.0 and a profile", pngFile(4, 3, 16, 2, red16, {{"gAMA", png_fixture::gAMA(1)}, {"iCCP", color_fixture::iCCP(sRGBProfile)}}),
       {220, 30, 30, 255}, 1, true},
      {"8-bit palette with transparency", pngFile(4, 3, 8, 3, std::vector<uint8_t>(12, 1), {{"PLTE", {0, 0, 0, 220, 30, 30}}, {"tRNS", {255, 128}}}),
       {220, 30, 30, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = DecodedImage::imageWithData(platform::Data(c.bytes));
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width(), 4u);
    ASSERT_EQ(image->height(), 3u);
    for (size_t i = 0; i < image->rgba().size(); i += 4) {
      for (int channel = 0; channel < 4; ++channel) {
        EXPECT_NEAR(image->rgba()[i + channel], c.rgba[channel], c.tolerance) << i;
      }
    }
    EXPECT_EQ(image->colorProfile() != nullptr, c.profile);
  }
}

/// Pixel `index` of `image` as R, G, B.
std::array<uint8_t, 3> pixelOf(const DecodedImage& image, size_t index = 0) {
  return {image.rgba()[4 * index], image.rgba()[4 * index + 1], image.rgba()[4 * index + 2]};
}

void expectNear(std::array<uint8_t, 3> actual, std::array<uint8_t, 3> expected, int tolerance) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(actual[c], expected[c], tolerance) << "channel " << c;
}

// A photo's colour profile comes out of every decoder with the image, its values as the file
// stores them, and goes back into every file the image is written to, byte for byte (PNG, JPEG,
// a JPEG written as PNG row by row); drawn, its pixels are littlecms's conversion to sRGB.
TEST(DecodedImage, EmbeddedProfilesTravelWithTheImage) {
  const std::vector<uint8_t> p3 = color_fixture::displayP3Profile();
  const std::vector<uint8_t> large = color_fixture::displayP3Profile(150000);  // three APP2 markers
  const std::array<uint8_t, 3> red = {230, 20, 40};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const std::vector<uint8_t>& profile;
    int tolerance;  // of the stored values
  };
  const Case cases[] = {
      {"jpeg", color_fixture::jpegWithProfile(32, 16, red, p3), p3, 3},
      {"progressive jpeg", color_fixture::jpegWithProfile(32, 16, red, p3, true), p3, 3},
      {"jpeg of a profile in three markers", color_fixture::jpegWithProfile(32, 16, red, large), large, 3},
      {"png", color_fixture::pngWithProfile(32, 16, red, p3), p3, 0},
      {"webp", color_fixture::webpWithProfile(32, 16, red, p3), p3, 0},
  };
  char pattern[] = "/tmp/kv-image-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::string directory = pattern;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ref<DecodedImage> image = DecodedImage::imageWithBytes(c.bytes.data(), c.bytes.size(), DecodedImage::kMaxPixels);
    ASSERT_TRUE(image);
    ASSERT_TRUE(image->colorProfile());
    EXPECT_EQ(*image->colorProfile(), c.profile);
    expectNear(pixelOf(*image), red, c.tolerance);

    const Ref<DecodedImage> drawn = DecodedImage::inSRGB(image);
    EXPECT_FALSE(drawn->colorProfile());
    expectNear(pixelOf(*drawn), color_fixture::toSRGB(c.profile, pixelOf(*image)), 1);

    const Ref<DecodedImage> fromPNG = DecodedImage::imageWithData(*image->pngData());
    ASSERT_TRUE(fromPNG && fromPNG->colorProfile());
    EXPECT_EQ(*fromPNG->colorProfile(), c.profile);
    EXPECT_EQ(fromPNG->rgba(), image->rgba());
    const Ref<DecodedImage> fromJPEG = DecodedImage::imageWithData(*platform::imageJPEGRepresentation(*image, 0.8));
    ASSERT_TRUE(fromJPEG && fromJPEG->colorProfile());
    EXPECT_EQ(*fromJPEG->colorProfile(), c.profile);

    ASSERT_TRUE(platform::fs::writeFile(directory + "/in", std::string(c.bytes.begin(), c.bytes.end())));
    ASSERT_TRUE(DecodedImage::writePNGFromFile(directory + "/in", directory + "/out.png", 4u << 20));
    const Ref<DecodedImage> written = DecodedImage::imageWithContentsOfFile(directory + "/out.png", 4u << 20);
    ASSERT_TRUE(written && written->colorProfile());
    EXPECT_EQ(*written->colorProfile(), c.profile);
    expectNear(pixelOf(*written), pixelOf(*image), 0);
  }
  EXPECT_EQ(std::system(("rm -rf " + directory).c_str()), 0);
}

// A profile that cannot be used (damaged, in pieces of which one is missing, in more markers than
// a JPEG gives one, of no RGB data) is dropped with the image kept, as sRGB: it never costs the image.
TEST(DecodedImage, ProfilesThatCannotBeUsedAreDroppedNotTheImage) {
  const std::array<uint8_t, 3> red = {230, 20, 40};
  std::vector<uint8_t> damaged = color_fixture::displayP3Profile();
  std::fill(damaged.begin(), damaged.begin() + 40, 0x5A);  // its header
  // A tag that lies outside the profile: littlecms opens it (it reads tags only as a conversion
  // needs them), libpng would refuse to store it.
  std::vector<uint8_t> tagOutside = color_fixture::displayP3Profile();
  tagOutside[132 + 4] = 0x7F;  // the first tag's offset
  const std::vector<uint8_t> grey = color_fixture::saved(cmsCreateGrayProfile(cmsD50_xyY(), nullptr));
  std::vector<uint8_t> firstOfTwo = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 2};
  const std::vector<uint8_t> p3 = color_fixture::displayP3Profile();
  firstOfTwo.insert(firstOfTwo.end(), p3.begin(), p3.end());
  std::vector<uint8_t> row;
  for (int x = 0; x < 8; ++x) row.insert(row.end(), red.begin(), red.end());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"png, damaged", color_fixture::pngWithProfile(8, 8, red, damaged)},
      {"png, grey profile", color_fixture::pngWithProfile(8, 8, red, grey)},
      {"jpeg, damaged", color_fixture::jpegWithProfile(8, 8, red, damaged)},
      {"jpeg, a tag outside the profile", color_fixture::jpegWithProfile(8, 8, red, tagOutside)},
      {"jpeg, in more markers than a profile has", jpeg_fixture::encoded(8, 8, 3, JCS_RGB, [](jpeg_compress_struct&) {}, row,
                                                                        [](jpeg_compress_struct& info) {
                                                                          for (int i = 0; i < 256; ++i) {
                                                                            const uint8_t piece[15] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0,
                                                                                                       static_cast<uint8_t>(i % 255 + 1), 255, 0};
                                                                            jpeg_write_marker(&info, JPEG_APP0 + 2, piece, sizeof piece);
                                                                          }
                                                                        })},
      {"jpeg, one piece of two", jpeg_fixture::encoded(8, 8, 3, JCS_RGB, [](jpeg_compress_struct&) {}, row,
                                                       [&firstOfTwo](jpeg_compress_struct& info) {
                                                         jpeg_write_marker(&info, JPEG_APP0 + 2, firstOfTwo.data(),
                                                                           static_cast<unsigned int>(firstOfTwo.size()));
                                                       })},
      {"webp, damaged", color_fixture::webpWithProfile(8, 8, red, damaged)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ref<DecodedImage> image = DecodedImage::imageWithBytes(c.bytes.data(), c.bytes.size(), DecodedImage::kMaxPixels);
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->colorProfile());
    expectNear(pixelOf(*image), red, 3);
    EXPECT_EQ(DecodedImage::inSRGB(image), image);
  }
}

// A JPEG's profile is joined from its markers in the order their numbers give, whatever order
// they come in: a profile of several markers written last to first is kept whole.
TEST(DecodedImage, AJPEGsProfileIsJoinedInItsMarkersOrder) {
  const std::vector<uint8_t> p3 = color_fixture::displayP3Profile(150000);
  std::vector<uint8_t> row;
  for (int x = 0; x < 8; ++x) row.insert(row.end(), {230, 20, 40});
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "last to first" : "in order");
    const std::vector<uint8_t> bytes = jpeg_fixture::encoded(
        8, 8, 3, JCS_RGB, [](jpeg_compress_struct&) {}, row, [&](jpeg_compress_struct& info) {
          constexpr size_t kPiece = 65519;
          const size_t count = (p3.size() + kPiece - 1) / kPiece;
          ASSERT_GE(count, 3u);
          for (size_t n = 0; n < count; ++n) {
            const size_t i = reversed ? count - 1 - n : n;
            std::vector<uint8_t> marker = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0,
                                           static_cast<uint8_t>(i + 1), static_cast<uint8_t>(count)};
            marker.insert(marker.end(), p3.begin() + static_cast<std::ptrdiff_t>(i * kPiece),
                          p3.begin() + static_cast<std::ptrdiff_t>(std::min(p3.size(), (i + 1) * kPiece)));
            jpeg_write_marker(&info, JPEG_APP0 + 2, marker.data(), static_cast<unsigned int>(marker.size()));
          }
        });
    const Ref<DecodedImage> image = DecodedImage::imageWithBytes(bytes.data(), bytes.size(), DecodedImage::kMaxPixels);
    ASSERT_TRUE(image);
    ASSERT_TRUE(image->colorProfile());
    EXPECT_EQ(*image->colorProfile(), p3);
  }
}

// A profile's length is only what the file says: room for it is never taken past what the input
// holds. A tiny JPEG whose profile claims gigabytes decodes within a few MB of address space.
TEST(DecodedImage, AProfilesClaimedLengthTakesNoRoomPastTheInput) {
  std::vector<uint8_t> profile = color_fixture::displayP3Profile();
  profile[0] = 0xFF;  // the header's length: about 4 GB
  std::vector<uint8_t> row;
  for (int x = 0; x < 8; ++x) row.insert(row.end(), {230, 20, 40});
  const std::vector<uint8_t> bytes = jpeg_fixture::encoded(
      8, 8, 3, JCS_RGB, [](jpeg_compress_struct&) {}, row, [&](jpeg_compress_struct& info) {
        std::vector<uint8_t> marker = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
        marker.insert(marker.end(), profile.begin(), profile.end());
        jpeg_write_marker(&info, JPEG_APP0 + 2, marker.data(), static_cast<unsigned int>(marker.size()));
      });
  platform::testing::DiagnosticLines diagnostics;
  ASSERT_TRUE(DecodedImage::imageWithBytes(bytes.data(), bytes.size(), DecodedImage::kMaxPixels));  // libraries loaded
  // Address space for the decode's own needs (a few hundred KB), not for 16 MB of profile.
  EXPECT_EQ(testsupport::statusWithinAddressSpace(8u << 20, [&] {
              return DecodedImage::imageWithBytes(bytes.data(), bytes.size(), DecodedImage::kMaxPixels) ? 0 : 1;
            }),
            0)
      << "1: not decoded, 102: out of memory, 103: no limit set";
}

/// An 8 x 8 red JPEG embedding `profile` cut into `count` pieces of equal size (the last shorter),
/// the pieces written in `order` (indices from 0: one may come twice, or not at all).
std::vector<uint8_t> jpegWithPieces(const std::vector<uint8_t>& profile, size_t count, const std::vector<size_t>& order) {
  std::vector<uint8_t> row;
  for (int x = 0; x < 8; ++x) row.insert(row.end(), {230, 20, 40});
  return jpeg_fixture::encoded(8, 8, 3, JCS_RGB, [](jpeg_compress_struct&) {}, row, [&](jpeg_compress_struct& info) {
    const size_t piece = (profile.size() + count - 1) / count;
    for (const size_t i : order) {
      std::vector<uint8_t> marker = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0,
                                     static_cast<uint8_t>(i + 1), static_cast<uint8_t>(count)};
      marker.insert(marker.end(), profile.begin() + static_cast<std::ptrdiff_t>(i * piece),
                    profile.begin() + static_cast<std::ptrdiff_t>(std::min(profile.size(), (i + 1) * piece)));
      jpeg_write_marker(&info, JPEG_APP0 + 2, marker.data(), static_cast<unsigned int>(marker.size()));
    }
  });
}

/// Whether `lines` is one line naming `words`.
void expectOneLineSaying(const std::vector<std::string>& lines, const std::string& words) {
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("colour profile is dropped and the image kept as sRGB"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(words), std::string::npos) << lines[0];
}

// A profile that does not fit in what a decode can spare beside its own memory (6 MB of Display P3
// where 2 MB are given) is dropped, told on one line naming memory, and the image kept as sRGB,
// decoded whole or written as PNG row by row. Given room, it is kept whole and written into the PNG
// from its one buffer. An image that is only drawn keeps only the tags its conversion reads: a few
// hundred bytes, which fit, drawn as the whole profile draws. PNG and WebP profiles are held in the
// same room, decoded whole, scaled or written.
TEST(DecodedImage, AProfileThatDoesNotFitIsDroppedNotTheImage) {
  const std::array<uint8_t, 3> red = {230, 20, 40};
  const std::vector<uint8_t> profile = color_fixture::displayP3Profile(3'000'000);
  const std::vector<uint8_t> bytes = color_fixture::jpegWithProfile(32, 16, red, profile);
  const platform::testing::ScratchDirectory scratch("kv-profile-room-");
  const std::string in = scratch.path() + "/in.jpg";
  const std::string out = scratch.path() + "/out.png";
  ASSERT_TRUE(platform::fs::writeFile(in, std::string(bytes.begin(), bytes.end())));
  platform::testing::DiagnosticLines diagnostics;
  const platform::DecodeBounds tight{DecodedImage::kMaxPixels, 2u << 20};
  const Ref<DecodedImage> dropped = DecodedImage::imageWithBytes(bytes.data(), bytes.size(), tight);
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->colorProfile());
  expectNear(pixelOf(*dropped), red, 3);
  expectOneLineSaying(diagnostics.lines(), "memory");
  diagnostics.clear();
  ASSERT_TRUE(DecodedImage::writePNGFromFile(in, out, tight));
  const Ref<DecodedImage> written = DecodedImage::imageWithContentsOfFile(out, 4u << 20);
  ASSERT_TRUE(written);
  EXPECT_FALSE(written->colorProfile());
  expectOneLineSaying(diagnostics.lines(), "memory");
  diagnostics.clear();

  const platform::DecodeBounds room{DecodedImage::kMaxPixels, 8u << 20};
  ASSERT_TRUE(DecodedImage::writePNGFromFile(in, out, room));
  const Ref<DecodedImage> carried = DecodedImage::imageWithContentsOfFile(out, platform::DecodeBounds{DecodedImage::kMaxPixels, 16u << 20});
  ASSERT_TRUE(carried && carried->colorProfile());
  EXPECT_EQ(*carried->colorProfile(), profile);
  const Ref<DecodedImage> whole = DecodedImage::imageWithBytes(bytes.data(), bytes.size(), room);
  ASSERT_TRUE(whole && whole->colorProfile());
  EXPECT_EQ(*whole->colorProfile(), profile);

  platform::DecodeBounds drawn = tight;
  drawn.profileForDrawing = true;
  const Ref<DecodedImage> kept = DecodedImage::imageWithBytes(bytes.data(), bytes.size(), drawn);
  ASSERT_TRUE(kept && kept->colorProfile());
  EXPECT_LT(kept->colorProfile()->size(), 4096u);
  EXPECT_EQ(DecodedImage::inSRGB(kept)->rgba(), DecodedImage::inSRGB(whole)->rgba());
  EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{});

  // A PNG's iCCP profile and a WebP's ICCP chunk the same, decoded whole or scaled as decoded (a PNG
  // by rows); a PNG written as PNG row by row too (a WebP file, read whole, is no larger than a bitmap
  // may be).
  const platform::DecodeBounds roomy{DecodedImage::kMaxPixels, 16u << 20};
  for (const std::vector<uint8_t>& file :
       {color_fixture::pngWithProfile(32, 16, red, profile), color_fixture::webpWithProfile(32, 16, red, profile)}) {
    SCOPED_TRACE(file[1] == 'P' ? "png" : "webp");
    const bool png = file[1] == 'P';
    const std::string source = scratch.path() + "/in.png";
    if (png) {
      ASSERT_TRUE(platform::fs::writeFile(source, std::string(file.begin(), file.end())));
    }
    const platform::EncodedSource encoded{file.data(), file.size(), nullptr};
    for (const platform::DecodeBounds& bounds : {tight, roomy}) {
      const bool fits = bounds.maxBytes == roomy.maxBytes;
      const Ref<DecodedImage> whole = DecodedImage::imageWithBytes(file.data(), file.size(), bounds);
      const Ref<DecodedImage> scaled = platform::decodeImageScaledTo(encoded, 16, 8, bounds);
      std::vector<Ref<DecodedImage>> images = {whole, scaled};
      if (png) {
        ASSERT_TRUE(DecodedImage::writePNGFromFile(source, out, bounds));
        images.push_back(DecodedImage::imageWithContentsOfFile(out, roomy));
      }
      for (const Ref<DecodedImage>& image : images) {
        ASSERT_TRUE(image);
        if (fits) {
          ASSERT_TRUE(image->colorProfile());
          EXPECT_EQ(*image->colorProfile(), profile);
        } else {
          EXPECT_FALSE(image->colorProfile());
        }
      }
      if (!fits) {
        ASSERT_EQ(diagnostics.lines().size(), images.size());  // one for each road
        for (const std::string& line : diagnostics.lines()) EXPECT_NE(line.find("memory"), std::string::npos) << line;
        diagnostics.clear();
      }
    }
  }
  EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{});
}

// A profile's pieces are read into one buffer in their order, whatever order they come in: a 6 MB
// profile in 100 pieces shuffled is kept whole by a child whose address space has room for it
// once, not twice.
TEST(DecodedImage, AProfilesPiecesOutOfOrderAreHeldOnce) {
  const std::vector<uint8_t> profile = color_fixture::displayP3Profile(3'000'000);  // 6 MB of text
  std::vector<size_t> order(100);
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(175));
  const std::vector<uint8_t> bytes = jpegWithPieces(profile, order.size(), order);
  const platform::DecodeBounds bounds{DecodedImage::kMaxPixels, 16u << 20};
  platform::testing::DiagnosticLines diagnostics;
  // The libraries loaded before the limit is set.
  const std::vector<uint8_t> small = jpegWithPieces(color_fixture::displayP3Profile(), 1, {0});
  ASSERT_TRUE(DecodedImage::imageWithBytes(small.data(), small.size(), bounds));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The heap's free room is taken first (and blocks of a megabyte or more are mapped each of their
    // own), so that what the decode holds is new address space, which the limit counts.
    (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    for (int i = 0; i < 4096 && ::mallinfo2().fordblks > (256u << 10); ++i) {
      if (std::malloc(64u << 10) == nullptr) break;  // kept until the child ends
    }
    size_t used = 0;
    if (std::FILE* status = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(status, "%zu", &used) != 1) used = 0;
      std::fclose(status);
    }
    const rlimit limit{used * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + profile.size() + (3u << 20), RLIM_INFINITY};
    if (used == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    try {
      const Ref<DecodedImage> image = DecodedImage::imageWithBytes(bytes.data(), bytes.size(), bounds);
      ::_exit(!image ? 1 : image->colorProfile() && *image->colorProfile() == profile ? 0 : 4);
    } catch (const std::bad_alloc&) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not decoded, 2: out of memory, 3: no limit set, 4: the profile not kept";
  EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{});
}

// Pieces that do not make one profile (one twice, one missing, their counts at odds) drop it, told
// on one line naming why; the image is kept as sRGB, decoded whole or only drawn.
TEST(DecodedImage, PiecesThatMakeNoProfileAreTold) {
  const std::vector<uint8_t> profile = color_fixture::displayP3Profile(75'000);  // 150 KB of text
  std::vector<uint8_t> otherCount = jpegWithPieces(profile, 3, {0, 1, 2});
  for (size_t i = 0, seen = 0; i + 14 < otherCount.size(); ++i) {
    if (otherCount[i] == 'I' && std::memcmp(&otherCount[i], "ICC_PROFILE", 12) == 0 && ++seen == 2) {
      otherCount[i + 13] = 4;  // the second piece says there are four
      break;
    }
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* told;
  };
  const Case cases[] = {
      {"a piece twice", jpegWithPieces(profile, 3, {0, 1, 1, 2}), "its piece 2 of 3 comes twice"},
      {"a piece twice, its place taken", jpegWithPieces(profile, 3, {0, 0, 2}), "its piece 1 of 3 comes twice"},
      {"a piece missing", jpegWithPieces(profile, 3, {2, 0}), "its piece 2 of 3 is missing"},
      {"the last piece missing", jpegWithPieces(profile, 3, {0, 1}), "its piece 3 of 3 is missing"},
      {"counts at odds", otherCount, "disagree on how many there are"},
  };
  for (const Case& c : cases) {
    for (const bool forDrawing : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (forDrawing ? ", drawn" : ", decoded whole"));
      platform::testing::DiagnosticLines diagnostics;
      platform::DecodeBounds bounds{DecodedImage::kMaxPixels, 16u << 20};
      bounds.profileForDrawing = forDrawing;
      const Ref<DecodedImage> image = DecodedImage::imageWithBytes(c.bytes.data(), c.bytes.size(), bounds);
      ASSERT_TRUE(image);
      EXPECT_FALSE(image->colorProfile());
      expectNear(pixelOf(*image), {230, 20, 40}, 3);
      expectOneLineSaying(diagnostics.lines(), c.told);
    }
  }
}

// JPEGs of inks are turned into RGB: each channel is what is left of the light through its ink and
// the black. A file with an Adobe marker stores its inks inverted (Adobe's programs and Pillow write
// them so); one without stores them as they are. YCCK is CMYK coded as YCbCr with black.
TEST(DecodedImage, InkJPEGsAreTurnedIntoRGB) {
  const uint8_t inks[4] = {0, 200, 100, 30};
  // (255 - ink) × (255 - black) / 255
  const uint8_t expected[3] = {225, 49, 137};
  struct Case {
    const char* what;
    J_COLOR_SPACE space;
    bool adobe;
  };
  const Case cases[] = {{"CMYK, Adobe", JCS_CMYK, true}, {"YCCK, Adobe", JCS_YCCK, true}, {"CMYK, no marker", JCS_CMYK, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> bytes = jpeg_fixture::inksJPEG(32, 16, inks, c.space, c.adobe);
    auto image = DecodedImage::imageWithData(platform::Data(bytes));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 32u);
    for (size_t i = 0; i < image->rgba().size(); i += 4 * 37) {
      for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(image->rgba()[i + channel], expected[channel], 4) << i;
      EXPECT_EQ(image->rgba()[i + 3], 255);
    }
    // Scaled, it gives the same colour.
    auto scaled = platform::decodeImageScaledTo(platform::EncodedSource{bytes.data(), bytes.size()}, 4, 4,
                                                platform::DecodeBounds::ofBitmap(1u << 20));
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->width(), 4u);
    EXPECT_NEAR(scaled->rgba()[1], expected[1], 4);
  }
}

TEST(DecodedImage, FilesAreDecodedWithinTheBitmapBound) {
  char pattern[] = "/tmp/kv-image-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::string directory = pattern;
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = directory + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    return path;
  };
  const size_t bound = 4u << 20;  // 1,048,576 pixels
  struct Case {
    const char* what;
    std::string path;
    uint32_t width, height;  // 0: refused
  };
  auto png = DecodedImage(40, 30, gradient(40, 30)).pngData()->bytes();
  const Case cases[] = {
      {"png within", write("a.png", png), 40, 30},
      {"jpeg within", write("a.jpg", jpegOf(1024, 1024)), 1024, 1024},
      {"jpeg at 1/2", write("b.jpg", jpegOf(1500, 1300)), 750, 650},
      {"jpeg at 1/8", write("c.jpg", jpegOf(8000, 4000)), 1000, 500},
      {"jpeg beyond 1/8", write("d.jpg", jpegOf(8200, 8200)), 0, 0},
      {"png header beyond", write("b.png", pngHeaderDeclaring(4898, 4898)), 0, 0},
      {"png one row beyond", write("c.png", pngHeaderDeclaring(1024, 1025)), 0, 0},
      {"webp within", write("a.webp", webpOf(6, 4)), 6, 4},
      {"text", write("a.txt", {'h', 'i'}), 0, 0},
      {"missing", directory + "/none.png", 0, 0},
  };
  // The same file written as PNG (a JPEG row by row) holds the very pixels the decoded image has;
  // a refused one leaves no file.
  const std::string converted = directory + "/converted.png";
  for (const Case& c : cases) {
    auto image = DecodedImage::imageWithContentsOfFile(c.path, bound);
    const bool written = DecodedImage::writePNGFromFile(c.path, converted, bound);
    if (c.width == 0) {
      EXPECT_FALSE(image) << c.what;
      EXPECT_FALSE(written) << c.what;
      EXPECT_FALSE(platform::fs::fileExists(converted)) << c.what;
      continue;
    }
    ASSERT_TRUE(image) << c.what;
    EXPECT_EQ(image->width(), c.width) << c.what;
    EXPECT_EQ(image->height(), c.height) << c.what;
    EXPECT_LE(image->rgba().size(), bound) << c.what;
    // Read from the file as it decodes, in blocks: the very pixels of the bytes decoded in memory.
    const std::string bytes = *platform::fs::readFile(c.path, {.maxBytes = 1 << 30});
    auto inMemory = DecodedImage::imageWithBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), bound / 4);
    ASSERT_TRUE(inMemory) << c.what;
    EXPECT_EQ(inMemory->rgba(), image->rgba()) << c.what;
    ASSERT_TRUE(written) << c.what;
    auto back = DecodedImage::imageWithContentsOfFile(converted, bound);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(back->width(), c.width) << c.what;
    EXPECT_EQ(back->rgba(), image->rgba()) << c.what;
    (void)platform::fs::removeItem(converted);
  }
  // A JPEG cut short is refused as cut short, from the file and from bytes alike, nothing written;
  // one damaged in its header is refused without a file.
  auto jpeg = jpegOf(300, 200);
  const std::string cut = write("cut.jpg", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + jpeg.size() / 2));
  platform::PictureRefusal fromFile, fromBytes;
  EXPECT_FALSE(DecodedImage::imageWithContentsOfFile(cut, bound, &fromFile));
  const std::string cutBytes = *platform::fs::readFile(cut, {.maxBytes = 1 << 30});
  EXPECT_FALSE(DecodedImage::imageWithBytes(reinterpret_cast<const uint8_t*>(cutBytes.data()), cutBytes.size(), bound / 4,
                                            &fromBytes));
  EXPECT_EQ(fromFile.kind, platform::RefusalKind::damage);
  EXPECT_NE(fromFile.words().find("a JPEG of 300 x 200 pixels cut short"), std::string::npos) << fromFile.words();
  EXPECT_EQ(fromBytes.words(), fromFile.words());
  (void)platform::fs::removeItem(converted);
  EXPECT_FALSE(DecodedImage::writePNGFromFile(cut, converted, bound));
  EXPECT_FALSE(platform::fs::fileExists(converted));
  std::vector<uint8_t> damaged(jpeg.begin(), jpeg.begin() + 40);
  damaged.resize(400, 0xFF);
  EXPECT_FALSE(DecodedImage::writePNGFromFile(write("damaged.jpg", damaged), converted, bound));
  EXPECT_FALSE(platform::fs::fileExists(converted));
  EXPECT_FALSE(DecodedImage::writePNGFromFile(write("whole.jpg", jpeg), directory + "/no/such/dir.png", bound));
  // The PNG written to a file reads back pixel for pixel.
  DecodedImage original(7, 5, gradient(7, 5));
  ASSERT_TRUE(original.writePNGToFile(directory + "/out.png"));
  auto back = DecodedImage::imageWithContentsOfFile(directory + "/out.png", bound);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rgba(), original.rgba());
  EXPECT_FALSE(original.writePNGToFile(directory + "/no/such/dir.png"));
  EXPECT_EQ(std::system(("rm -rf " + directory).c_str()), 0);
}

/// A lossy WebP of `rgba` (`width` × `height`).
std::vector<uint8_t> lossyWebPOf(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeRGBA(rgba.data(), static_cast<int>(width), static_cast<int>(height),
                                     static_cast<int>(width * 4), 80, &out);
  std::vector<uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// A picture its format gives only whole (an interlaced PNG's passes, an animated WebP's canvas)
// comes out of a decode for a smaller size at that size, scaled by the driver.
TEST(DecodedImage, APictureGivenWholeIsScaledToTheSizeAsked) {
  const uint8_t grey[3] = {90, 120, 150};
  const std::vector<uint8_t> interlaced = png_fixture::interlacedPNG(80, 60, grey);
  const std::vector<uint8_t> animated = animatedWebPOnCanvas(500);
  const platform::DecodeBounds bounds = platform::DecodeBounds::ofBitmap(1u << 20);
  struct Case {
    const char* what;
    const std::vector<uint8_t>& bytes;
    uint32_t width, height;  // asked, and given
  };
  for (const Case& c : {Case{"interlaced PNG", interlaced, 20, 15}, Case{"animated WebP", animated, 50, 50}}) {
    SCOPED_TRACE(c.what);
    const Ref<DecodedImage> image =
        platform::decodeImageScaledTo(platform::EncodedSource{c.bytes.data(), c.bytes.size(), nullptr}, c.width, c.height,
                                      bounds);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), c.width);
    EXPECT_EQ(image->height(), c.height);
  }
}

// An animated WebP's first frame is composed on its canvas, and the canvas's rows are scaled by
// the driver's row filter: a frame of 8 x 8 at the corner of an 80 x 80 canvas is the first pixel
// of a 10 x 10 picture, the average of the frame's pixels, and the rest of the canvas is clear.
TEST(DecodedImage, AnAnimatedWebPsCanvasIsScaledAsItsRowsCome) {
  const std::vector<uint8_t> animated = animatedWebPOnCanvas(80);
  const Ref<DecodedImage> image = platform::decodeImageScaledTo(
      platform::EncodedSource{animated.data(), animated.size(), nullptr}, 10, 10, platform::DecodeBounds::ofBitmap(1u << 20));
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width(), 10u);
  ASSERT_EQ(image->height(), 10u);
  const std::vector<uint8_t> frame = gradient(8, 8);  // lossless: the frame's pixels exactly
  uint32_t sums[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < frame.size(); ++i) sums[i % 4] += frame[i];
  const uint8_t* first = image->rgba().data();
  for (int c = 0; c < 4; ++c) EXPECT_EQ(first[c], (sums[c] + 32) / 64) << c;
  for (size_t i = 4; i < image->rgba().size(); ++i) ASSERT_EQ(image->rgba()[i], 0) << i;
}

// A WebP asked to cover a size is scaled once, by libwebp as it decodes, straight to the size the
// driver gives (its aspect kept, each side no larger than asked): the pixels of libwebp's own
// scaled decode at that size, not a picture a pixel wider resampled again.
TEST(DecodedImage, AWebPIsScaledOnceToTheSizeAsked) {
  // Squares of 4 pixels, sharp edges any second resampling would blur; 117 x 253 to cover 23 x 50
  // (a thumbnail's rounding: 23.1 pixels wide).
  std::vector<uint8_t> squares(size_t{117} * 253 * 4);
  for (size_t i = 0; i < squares.size(); i += 4) {
    const size_t x = i / 4 % 117, y = i / 4 / 117;
    squares[i] = (x / 4 + y / 4) % 2 != 0 ? 230 : 20;
    squares[i + 1] = static_cast<uint8_t>(y);
    squares[i + 2] = 90;
    squares[i + 3] = 255;
  }
  const std::vector<uint8_t> bytes = lossyWebPOf(squares, 117, 253);
  const Ref<DecodedImage> image =
      platform::decodeImageScaledTo(platform::EncodedSource{bytes.data(), bytes.size(), nullptr}, 23, 50,
                                    platform::DecodeBounds::ofBitmap(1u << 20));
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width(), 23u);
  ASSERT_EQ(image->height(), 50u);
  WebPDecoderConfig config;
  ASSERT_TRUE(WebPInitDecoderConfig(&config));
  config.options.use_scaling = 1;
  config.options.scaled_width = 23;
  config.options.scaled_height = 50;
  config.output.colorspace = MODE_RGBA;
  ASSERT_EQ(WebPDecode(bytes.data(), bytes.size(), &config), VP8_STATUS_OK);
  const std::vector<uint8_t> libwebp(config.output.u.RGBA.rgba, config.output.u.RGBA.rgba + config.output.u.RGBA.size);
  WebPFreeDecBuffer(&config.output);
  EXPECT_EQ(image->rgba(), libwebp);
}

// A WebP over a bound is refused on one line naming it (a lossless one, or an animation's canvas,
// by what its decoder holds whole), its size and the bound: asked for whole, or held whole, over
// the pixel bound at its own size; a lossy one scaled as it decodes, over it even at 1/8, or its
// decoder's rows and the bitmap over the memory bound.
TEST(DecodedImage, WebPsOverABoundAreRefusedOnOneLine) {
  const std::vector<uint8_t> lossy = lossyWebPOf(gradient(2000, 2000), 2000, 2000);
  const std::vector<uint8_t> lossless = webpOf(2000, 2000);
  const std::vector<uint8_t> animated = animatedWebPOnCanvas(1000);
  struct Case {
    const char* what;
    const std::vector<uint8_t>& bytes;
    uint32_t side;  // asked to cover side x side; 0: whole
    platform::DecodeBounds bounds;
    uint32_t refusedSide;  // of the picture refused, square
    uint64_t bound;        // the bound it passes
    bool memory;     // whether that bound is of memory
  };
  const Case cases[] = {
      {"lossy, whole", lossy, 0, {1u << 20, 64u << 20}, 2000, 1u << 20, false},
      {"lossless, scaled", lossless, 100, {1u << 20, 64u << 20}, 2000, 1u << 20, false},
      {"animated, scaled", animated, 100, {500u * 500, 64u << 20}, 1000, 500u * 500, false},
      {"lossy, scaled, over even at 1/8", lossy, 50, {10000, 64u << 20}, 2000, 10000, false},
      {"lossy, scaled, over the memory bound", lossy, 500, {1u << 20, 1000000}, 2000, 1000000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::PictureRefusal refusal;
    const Ref<DecodedImage> image =
        c.side == 0 ? DecodedImage::imageWithBytes(c.bytes.data(), c.bytes.size(), c.bounds, &refusal)
                    : platform::decodeImageScaledTo(platform::EncodedSource{c.bytes.data(), c.bytes.size(), nullptr},
                                                    c.side, c.side, c.bounds, &refusal);
    EXPECT_FALSE(image);
    EXPECT_TRUE(refusedAs(refusal, {platform::RefusalKind::bound, platform::ImageSignature::webp, c.refusedSide, c.refusedSide}));
    EXPECT_EQ(refusal.bound, c.bound) << refusal.words();
    EXPECT_EQ(refusal.memory, c.memory) << refusal.words();
  }
}

// The row filter writes a picture's rows turned by an orientation as they are made (a HEIF's own
// 'irot' and 'imir'), at its own size or scaled down: the picture as the whole picture's turning
// (DecodedImage::upright) gives it, for every orientation, sides that swap and odd sizes among them.
TEST(DecodedImage, TheRowFilterWritesItsRowsTurned) {
  constexpr uint32_t kWidth = 7, kHeight = 5;  // as stored
  std::vector<uint8_t> stored(size_t{kWidth} * kHeight * 4);
  for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<uint8_t>(i % 4 == 3 ? 255 : i * 37 % 251);
  const auto filtered = [&](uint32_t width, uint32_t height, uint32_t turned) {
    // The sides given upright; the rows as stored.
    const bool swaps = turned >= 5;
    platform::ScaledBitmap bitmap(swaps ? kHeight : kWidth, swaps ? kWidth : kHeight, width, height, turned);
    for (uint32_t y = 0; y < kHeight; ++y) bitmap.addRow(stored.data() + size_t{y} * kWidth * 4);
    return std::make_pair(std::make_pair(bitmap.width(), bitmap.height()), bitmap.take());
  };
  for (const auto& [width, height] : {std::pair<uint32_t, uint32_t>{kWidth, kHeight}, {4, 2}}) {
    const auto [sides, pixels] = filtered(width, height, 1);
    for (uint32_t orientation = 2; orientation <= 8; ++orientation) {
      SCOPED_TRACE("orientation " + std::to_string(orientation) + " at " + std::to_string(width) + " x " +
                   std::to_string(height));
      const Ref<DecodedImage> upright = DecodedImage::upright(
          std::make_shared<DecodedImage>(sides.first, sides.second, pixels), orientation);
      const bool swaps = orientation >= 5;
      const auto [turnedSides, turned] = filtered(swaps ? height : width, swaps ? width : height, orientation);
      EXPECT_EQ(turnedSides, std::make_pair(upright->width(), upright->height()));
      EXPECT_EQ(turned, upright->rgba());
    }
  }
}

// An interlaced PNG asked for at its own size gathers its passes in the bitmap itself, so its
// decode holds the picture once; asked for smaller it gathers them in a bitmap of its own, held
// beside the bitmap its rows are scaled into, and that is counted against the memory bound.
TEST(DecodedImage, AnInterlacedPNGsPassesAreCountedOnceAtItsOwnSize) {
  const uint8_t grey[3] = {90, 120, 150};
  const std::vector<uint8_t> bytes = png_fixture::interlacedPNG(1000, 500, grey);
  const platform::EncodedSource source{bytes.data(), bytes.size(), nullptr};
  // 2 MB of pixels, with libpng's rows and a pointer a row, fit; with a second bitmap of 500 x
  // 250 they do not.
  const platform::DecodeBounds bounds{1u << 20, 2'300'000};
  constexpr uint64_t roomyBytes = 2'600'000;
  platform::PictureRefusal refusal;
  const Ref<DecodedImage> whole = DecodedImage::imageWithBytes(bytes.data(), bytes.size(), bounds, &refusal);
  ASSERT_TRUE(whole) << refusal.words();
  EXPECT_EQ(whole->width(), 1000u);
  const Ref<DecodedImage> own = platform::decodeImageScaledTo(source, 1000, 500, bounds, &refusal);
  ASSERT_TRUE(own) << refusal.words();
  EXPECT_EQ(own->rgba(), whole->rgba());
  EXPECT_FALSE(platform::decodeImageScaledTo(source, 500, 250, bounds, &refusal));
  EXPECT_TRUE(refusedAs(refusal, {platform::RefusalKind::bound, platform::ImageSignature::png, 1000, 500}));
  EXPECT_TRUE(refusal.memory);
  EXPECT_GT(refusal.needed, bounds.maxBytes) << refusal.words();
  EXPECT_LE(refusal.needed, roomyBytes) << refusal.words();
  const platform::DecodeBounds roomy{1u << 20, roomyBytes};
  const Ref<DecodedImage> scaled = platform::decodeImageScaledTo(source, 500, 250, roomy, &refusal);
  ASSERT_TRUE(scaled) << refusal.words();
  EXPECT_EQ(scaled->width(), 500u);
}

// A PNG or a WebP over the attachment's pixel bound is written as PNG at the scale a JPEG would
// have (1/2, 1/4 or 1/8), each row of the PNG made from the rows of its box as they are decoded: a
// phone's screenshot, a 12-megapixel PNG and a lossy WebP go within a few MB of address space,
// their pixels those of the whole image scaled. An interlaced PNG, gathered whole, is held to the
// pixel bound and refused over it with its line.
TEST(DecodedImage, PNGsAndWebPsAreWrittenAsPNGScaledAsTheirRowsAreDecoded) {
  char pattern[] = "/tmp/kv-image-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::string directory = pattern;
  const platform::DecodeBounds bounds{1u << 20, 9u << 20};  // the push image's
  struct Case {
    const char* name;
    uint32_t width, height;  // of the PNG written; 0: refused for the pixel bound, at its own size
  };
  const Case cases[] = {
      {"screenshot.png", 585, 1266},
      {"photo-12mp.png", 1000, 750},
      {"translucent.png", 600, 500},
      {"square.webp", 1000, 1000},
      {"interlaced.png", 800, 600},
      {"interlaced-screenshot.png", 0, 0},
  };
  // The files are made in a process of their own (see statusWithinAddressSpace).
  ASSERT_EQ(testsupport::statusInChild([&] {
    std::vector<uint8_t> translucent = gradient(1200, 1000);
    for (size_t i = 3; i < translucent.size(); i += 4) translucent[i] = static_cast<uint8_t>(i / 4 % 251);
    const uint8_t grey[3] = {90, 120, 150};
    const std::pair<const char*, std::vector<uint8_t>> files[] = {
        {"screenshot.png", DecodedImage(1170, 2532, gradient(1170, 2532)).pngData()->bytes()},
        {"photo-12mp.png", DecodedImage(4000, 3000, gradient(4000, 3000)).pngData()->bytes()},
        {"translucent.png", DecodedImage(1200, 1000, translucent).pngData()->bytes()},
        {"square.webp", lossyWebPOf(gradient(2000, 2000), 2000, 2000)},
        {"interlaced.png", png_fixture::interlacedPNG(800, 600, grey)},
        {"interlaced-screenshot.png", png_fixture::interlacedPNG(1170, 2532, grey)},
    };
    for (const auto& [name, bytes] : files) {
      if (!platform::fs::writeFile(directory + "/" + name, std::string(bytes.begin(), bytes.end()))) return 1;
    }
    return 0;
  }),
            0);
  const std::string out = directory + "/out.png";
  // Within an address space of a few MB more than the process holds: no bitmap of the source.
  EXPECT_EQ(testsupport::statusWithinAddressSpace(8u << 20, [&] {
              for (const char* name : {"screenshot.png", "photo-12mp.png", "square.webp"}) {
                if (!DecodedImage::writePNGFromFile(directory + "/" + name, out, bounds)) return 1;
              }
              return 0;
            }),
            0)
      << "1: not written, 102: out of memory, 103: no limit set";
  (void)platform::fs::removeItem(out);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = *platform::fs::readFile(directory + "/" + c.name, {.maxBytes = 1 << 30});
    const std::vector<uint8_t> bytes(file.begin(), file.end());
    platform::PictureRefusal refusal;
    const bool written = DecodedImage::writePNGFromFile(directory + "/" + c.name, out, bounds, &refusal);
    if (c.width == 0) {
      EXPECT_FALSE(written);
      EXPECT_TRUE(refusedAs(refusal, {platform::RefusalKind::bound, platform::ImageSignature::png, 1170, 2532}));
      EXPECT_EQ(refusal.bound, bounds.maxPixels) << refusal.words();
      EXPECT_FALSE(platform::fs::fileExists(out));
      continue;
    }
    ASSERT_TRUE(written) << refusal.words();
    const Ref<DecodedImage> back = DecodedImage::imageWithContentsOfFile(out, 4u << 20);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width(), c.width);
    EXPECT_EQ(back->height(), c.height);
    // The whole image decoded and reduced by the test's own alpha-weighted box mean gives the
    // pixels within a level of rounding (libwebp's own scaler: close to them).
    const Ref<DecodedImage> whole = DecodedImage::imageWithBytes(bytes.data(), bytes.size(), DecodedImage::kMaxPixels);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->width() % c.width, 0u);
    const reference_pictures::Shown scaled =
        reference_pictures::reduced({whole->width(), whole->height(), whole->rgba()}, whole->width() / c.width);
    if (std::string(c.name).ends_with(".webp")) {
      for (size_t i = 0; i < back->rgba().size(); i += 4 * 997) EXPECT_NEAR(back->rgba()[i], scaled.rgba[i], 8) << i;
    } else {
      EXPECT_LE(reference_pictures::difference(*back, scaled).largest, 1);
    }
    (void)platform::fs::removeItem(out);
  }
  EXPECT_EQ(std::system(("rm -rf " + directory).c_str()), 0);
}

// The decoders read their files through the file layer's system-call table, and PNG files are
// written through its atomic write: a read that fails at any point gives no image (never a picture
// padded out as if the file ended there), and a write that fails leaves the file that was there.
TEST(DecodedImage, FailingReadsGiveNoImageAndFailingWritesKeepTheFileThatWasThere) {
  using platform::testing::FileFaults;
  char pattern[] = "/tmp/kv-image-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::string directory = pattern;
  const size_t bound = 4u << 20;
  const std::string destination = directory + "/kept.png";
  const std::string previous = "the file that was there";
  const std::string png = directory + "/a.png";
  const std::string jpg = directory + "/a.jpg";
  // Noise, so that the PNG takes many reads.
  std::vector<uint8_t> noise = gradient(400, 300);
  uint32_t state = 1;
  for (size_t i = 0; i < noise.size(); i += 4) noise[i] = static_cast<uint8_t>((state = state * 1103515245 + 12345) >> 16);
  const DecodedImage original(400, 300, noise);
  const auto pngBytes = original.pngData()->bytes();
  const auto jpgBytes = jpegOf(1500, 1300);
  ASSERT_TRUE(platform::fs::writeFile(png, std::string(pngBytes.begin(), pngBytes.end())));
  ASSERT_TRUE(platform::fs::writeFile(jpg, std::string(jpgBytes.begin(), jpgBytes.end())));
  auto destinationIsAsItWas = [&] {
    return platform::fs::readFile(destination, {.maxBytes = 1 << 20}) == previous &&
           platform::fs::contentsOfDirectory(directory).value_or(std::vector<std::string>{}).size() == 3;
  };
  // What each reader gives: the decoded image, or the PNG it wrote read back (the system's calls put
  // back first); null when it failed.
  auto converted = [&](const std::string& source) -> Ref<DecodedImage> {
    const bool written = DecodedImage::writePNGFromFile(source, destination, bound);
    platform::setFileOpsForTesting(nullptr);
    return written ? DecodedImage::imageWithContentsOfFile(destination, bound) : nullptr;
  };
  struct Reader {
    const char* what;
    std::function<Ref<DecodedImage>()> read;
  };
  const Reader readers[] = {
      {"png decoded", [&] { return DecodedImage::imageWithContentsOfFile(png, bound); }},
      {"jpeg decoded", [&] { return DecodedImage::imageWithContentsOfFile(jpg, bound); }},
      {"png converted", [&] { return converted(png); }},
      {"jpeg converted", [&] { return converted(jpg); }},
  };
  // Every read from the first on fails in turn, until the reader needs no more reads than that. A
  // reader that still gives an image had every byte before the failure (the read at the end of the
  // file failed): it is the whole picture.
  for (const Reader& reader : readers) {
    const Ref<DecodedImage> whole = reader.read();
    ASSERT_TRUE(whole) << reader.what;
    int failedWithinTheFile = 0;
    for (int failAt = 0;; ++failAt) {
      SCOPED_TRACE(std::string(reader.what) + ", reads failing from " + std::to_string(failAt));
      ASSERT_TRUE(platform::fs::writeFile(destination, previous));
      Ref<DecodedImage> image;
      bool failed = false;
      {
        FileFaults faults;
        faults.failNthCall(failAt + 1, EIO, platform::FileCall::read, /*andLater=*/true);
        image = reader.read();
        failed = faults.fired();
      }
      if (image) {
        EXPECT_EQ(image->rgba(), whole->rgba());
      } else {
        EXPECT_TRUE(failed);
        EXPECT_TRUE(destinationIsAsItWas());
        if (failAt >= 2) ++failedWithinTheFile;  // the decoder's own reads, not only the signature's
      }
      if (!failed) break;
    }
    EXPECT_GT(failedWithinTheFile, 0) << reader.what;
  }
  // A write that fails leaves the file as it was; writes cut short are continued to the end.
  struct Writer {
    const char* what;
    std::function<bool()> write;
    uint32_t width;
  };
  const Writer writers[] = {
      {"png written", [&] { return original.writePNGToFile(destination); }, 400},
      {"jpeg converted", [&] { return DecodedImage::writePNGFromFile(jpg, destination, bound); }, 750},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.what);
    ASSERT_TRUE(platform::fs::writeFile(destination, previous));
    {
      FileFaults faults;
      faults.failNthCall(1, ENOSPC, platform::FileCall::write, /*andLater=*/true);
      EXPECT_FALSE(writer.write());
    }
    EXPECT_TRUE(destinationIsAsItWas());
    {
      FileFaults faults;
      faults.limitWrites(100);
      EXPECT_TRUE(writer.write());
      EXPECT_GT(faults.count(platform::FileCall::write), 1);
    }
    auto written = DecodedImage::imageWithContentsOfFile(destination, bound);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->width(), writer.width);
  }
  EXPECT_EQ(std::system(("rm -rf " + directory).c_str()), 0);
}

}  // namespace
