// The refusal record through the driver: each format's picture cut short, a damaged inside, the
// bounds, a file of no format and a FIFO, each refused with its kind, its format as kImageFormats
// names it and what broke, in the one shape of picture_refusal.h.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/images/decode_bounds.h"
#include "platform/images/decoded_image.h"
#include "platform/images/formats_fixture.h"
#include "platform/images/image.h"
#include "platform/images/jpeg_fixture.h"

namespace picture_refusal_test {

using namespace platform;

std::vector<uint8_t> noise(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba(size_t{width} * height * 4);
  uint32_t state = 12345;
  for (size_t i = 0; i < rgba.size(); ++i) {
    state = state * 1103515245 + 12345;
    rgba[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(state >> 16);
  }
  return rgba;
}

/// A 300 x 200 picture of noise in `format`.
std::vector<uint8_t> picture(ImageSignature format) {
  constexpr uint32_t w = 300, h = 200;
  const std::vector<uint8_t> rgba = noise(w, h);
  switch (format) {
    case ImageSignature::png: return DecodedImage(w, h, rgba).pngData()->bytes();
    case ImageSignature::jpeg: {
      std::vector<uint8_t> rgb;
      for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
      return jpeg_fixture::encoded(
          w, h, 3, JCS_RGB, [](jpeg_compress_struct& info) { jpeg_set_quality(&info, 90, TRUE); }, {}, nullptr,
          [&](uint32_t y) { return std::vector<uint8_t>(rgb.begin() + y * w * 3, rgb.begin() + (y + 1) * w * 3); });
    }
    case ImageSignature::webp: {
      uint8_t* out = nullptr;
      const size_t size = WebPEncodeRGBA(rgba.data(), w, h, w * 4, 80, &out);
      std::vector<uint8_t> bytes(out, out + size);
      WebPFree(out);
      return bytes;
    }
    case ImageSignature::heif: return formats_fixture::heifOf(rgba, w, h, false);
    case ImageSignature::gif: return formats_fixture::gifOf(w, h, 1, false);
    case ImageSignature::tiff: return formats_fixture::tiffOf(rgba, w, h, 8, false);
    default: return formats_fixture::bmpOf(rgba, w, h, false);
  }
}

std::string written(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = ::testing::TempDir() + "refusal-" + name;
  FILE* out = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  return path;
}

TEST(PictureRefusal, EachFormatCutShortOrDamagedIsRefusedAsDamageNamingItsFormatAndWhatBroke) {
  struct Case {
    const char* name;
    ImageSignature format;
    // What is done to the picture's bytes.
    void (*spoil)(std::vector<uint8_t>&);
    const char* broke;  // in the line
  };
  const auto half = [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); };
  const Case cases[] = {
      {"cut.png", ImageSignature::png, half, "cut short"},
      {"cut.jpg", ImageSignature::jpeg, half, "cut short"},
      {"cut.webp", ImageSignature::webp, half, "cut short"},
      {"cut.heic", ImageSignature::heif, half, "cut short"},
      {"cut.gif", ImageSignature::gif, half, "cut short"},
      {"cut.tif", ImageSignature::tiff, half, "cut short"},
      {"cut.bmp", ImageSignature::bmp, half, "cut short"},
      // A byte of the image data changed: its chunk's CRC, or its deflate stream's check, no longer
      // holds (whichever libpng meets first).
      {"crc.png", ImageSignature::png, [](std::vector<uint8_t>& b) { b[b.size() / 2] ^= 0x55; }, "libpng says"},
      // Ones through the middle of the scan: a marker where its data should be.
      {"scan.jpg", ImageSignature::jpeg,
       [](std::vector<uint8_t>& b) {
         for (size_t at = b.size() / 2; at < b.size() / 2 + 64; ++at) b[at] = 0xFF;
       },
       "libjpeg says"},
      // Stuffed 0xFF bytes through the middle of the scan: a run of 1 bits that no Huffman table
      // codes, which libjpeg only warns of (djpeg goes on past it).
      {"huffman.jpg", ImageSignature::jpeg,
       [](std::vector<uint8_t>& b) {
         const size_t middle = b.size() / 2 & ~size_t{1};
         for (size_t at = middle; at < middle + 64; at += 2) b[at] = 0xFF, b[at + 1] = 0x00;
       },
       "libjpeg says \"Corrupt JPEG data: bad Huffman code\""},
      // The LZW strips (right after the header, where libtiff writes them) overwritten.
      {"strip.tif", ImageSignature::tiff,
       [](std::vector<uint8_t>& b) {
         for (size_t at = 8; at < 4096; ++at) b[at] = static_cast<uint8_t>(at * 37);
       },
       "libtiff"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = picture(c.format);
    c.spoil(bytes);
    const std::string path = written(c.name, bytes);
    const std::string name = imageFormatRow(c.format)->name;
    // From the file as it is read, and from bytes in memory: the same record.
    PictureRefusal fromFile, fromBytes;
    EXPECT_FALSE(DecodedImage::imageWithContentsOfFile(path, DecodeBounds::ofBitmap(1u << 20), &fromFile)) << c.name;
    EXPECT_FALSE(decodeImageScaledTo(EncodedSource{bytes.data(), bytes.size(), nullptr}, 60, 40,
                                     DecodeBounds::ofBitmap(1u << 20), &fromBytes))
        << c.name;
    for (const PictureRefusal* r : {&fromFile, &fromBytes}) {
      EXPECT_EQ(r->kind, RefusalKind::damage) << c.name << ": " << r->words();
      EXPECT_EQ(r->format, c.format) << c.name;
      const std::string line = refusalLine(path, *r);
      EXPECT_EQ(line.rfind(path + ": ", 0), 0u) << line;
      EXPECT_NE(line.find(" " + name), std::string::npos) << line;
      EXPECT_NE(line.find(c.broke), std::string::npos) << line;
    }
  }
}

TEST(PictureRefusal, BoundsNoFormatAndAFIFOEachHaveTheirKind) {
  const std::vector<uint8_t> png = picture(ImageSignature::png);
  PictureRefusal r;
  // Over the pixel bound (a PNG is given whole or not at all): a bound, its numbers grouped.
  EXPECT_FALSE(DecodedImage::imageWithBytes(png.data(), png.size(), DecodeBounds::ofBitmap(1000), &r));
  EXPECT_EQ(r.kind, RefusalKind::bound);
  EXPECT_EQ(r.words(), "a PNG of 300 x 200 pixels, over the bound of 1,000 pixels");
  EXPECT_EQ(r.needed, 60000u);
  EXPECT_EQ(r.bound, 1000u);
  EXPECT_FALSE(r.memory) << "more memory does not move a bound of pixels";
  // Over the memory bound.
  r = {};
  EXPECT_FALSE(DecodedImage::imageWithBytes(png.data(), png.size(), DecodeBounds{1u << 20, 1000}, &r));
  EXPECT_EQ(r.kind, RefusalKind::bound);
  EXPECT_TRUE(r.memory);
  EXPECT_NE(r.words().find("over its bound of 1,000 bytes"), std::string::npos) << r.words();
  // A WebP file larger than it may be read whole: a bound, in sizeRefusal's words.
  const std::vector<uint8_t> webp = picture(ImageSignature::webp);
  r = {};
  EXPECT_FALSE(DecodedImage::imageWithContentsOfFile(written("large.webp", webp), DecodeBounds::ofBitmap(1000), &r));
  EXPECT_EQ(r.kind, RefusalKind::bound);
  EXPECT_EQ(r.format, ImageSignature::webp);
  EXPECT_FALSE(r.memory) << "the whole-file bound is of the pixel bound";
  EXPECT_EQ(r.words().rfind("a WebP file of " + byteWords(webp.size()) + ", over the whole-file bound of ", 0), 0u)
      << r.words();
  // Bytes of no format.
  const std::vector<uint8_t> text{'h', 'e', 'l', 'l', 'o'};
  r = {};
  EXPECT_FALSE(DecodedImage::imageWithBytes(text.data(), text.size(), DecodeBounds::ofBitmap(1000), &r));
  EXPECT_EQ(r.kind, RefusalKind::unread);
  EXPECT_EQ(r.format, ImageSignature::none);
  // A FIFO in a picture's place: never waited on.
  const std::string fifo = ::testing::TempDir() + "refusal-fifo";
  (void)unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  r = {};
  EXPECT_FALSE(DecodedImage::imageWithContentsOfFile(fifo, DecodeBounds::ofBitmap(1000), &r));
  EXPECT_EQ(r.kind, RefusalKind::io);
  EXPECT_EQ(refusalLine(fifo, r), fifo + ": a FIFO, not a regular file, not read");
  (void)unlink(fifo.c_str());
}

/// A TIFF of 8 x 8 pixels of one 32-bit floating-point sample each.
std::vector<uint8_t> floatTIFF() {
  const std::string path = ::testing::TempDir() + "refusal-float.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 8);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  std::vector<float> row(8, 0.5f);
  for (uint32_t y = 0; y < 8; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
  TIFFClose(tif);
  std::vector<uint8_t> bytes;
  FILE* in = std::fopen(path.c_str(), "rb");
  for (int c; (c = std::fgetc(in)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(in);
  return bytes;
}

TEST(PictureRefusal, AFormOfAFormatNotReadIsUnread) {
  // A BMP whose compression field says its rows are a JPEG or a PNG (4, 5; at byte 30).
  const auto holding = [](uint8_t compression) {
    std::vector<uint8_t> bmp = picture(ImageSignature::bmp);
    bmp[30] = compression;
    return bmp;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    ImageSignature format;
    const char* words;
  } cases[] = {
      {"jpeg.bmp", holding(4), ImageSignature::bmp, "a BMP of 300 x 200 pixels holding a JPEG, which this reader does not read"},
      {"png.bmp", holding(5), ImageSignature::bmp, "a BMP of 300 x 200 pixels holding a PNG, which this reader does not read"},
      {"float.tif", floatTIFF(), ImageSignature::tiff,
       "a TIFF of 8 x 8 pixels of floating-point samples, which this reader does not read"},
  };
  for (const auto& c : cases) {
    const std::string path = written(c.name, c.bytes);
    PictureRefusal fromFile, fromBytes;
    EXPECT_FALSE(DecodedImage::imageWithContentsOfFile(path, DecodeBounds::ofBitmap(1u << 20), &fromFile)) << c.name;
    EXPECT_FALSE(DecodedImage::imageWithBytes(c.bytes.data(), c.bytes.size(), DecodeBounds::ofBitmap(1u << 20), &fromBytes))
        << c.name;
    for (const PictureRefusal* r : {&fromFile, &fromBytes}) {
      EXPECT_EQ(r->kind, RefusalKind::unread) << c.name << ": " << r->words();
      EXPECT_EQ(r->format, c.format) << c.name;
      EXPECT_EQ(r->words(), c.words);
    }
  }
}

TEST(PictureRefusal, CountsAreGroupedAndTheLineNamesTheFileFirst) {
  EXPECT_EQ(groupedCount(0), "0");
  EXPECT_EQ(groupedCount(999), "999");
  EXPECT_EQ(groupedCount(1000), "1,000");
  EXPECT_EQ(groupedCount(1048576), "1,048,576");
  EXPECT_EQ(pictureWords("a PNG", 60000, 60000), "a PNG of 60,000 x 60,000 pixels");
  const PictureRefusal size = sizeRefused(ImageSignature::none, 35700054, 32u << 20, SizeBound::shareCap);
  EXPECT_EQ(size.kind, RefusalKind::bound);
  EXPECT_EQ(refusalLine("f/large.bmp", size), "f/large.bmp: a file of 34.0 MB, over the share cap of 32.0 MB");
  // A size or a need just over its bound reads apart from it, never "10.0 MB, over ... 10.0 MB".
  EXPECT_EQ(sizeRefused(ImageSignature::none, (32u << 20) + 1, 32u << 20, SizeBound::shareCap).words(),
            "a file of 32.000001 MB, over the share cap of 32.000000 MB");
  PictureRefusal need;
  EXPECT_FALSE(bytesWithin("a HEIF image", 1333, 2001, (10u << 20) + (20u << 10), DecodeBounds{1u << 24, 10u << 20},
                           &need));
  EXPECT_EQ(need.words(), "a HEIF image needs 10.02 MB to decode, over its bound of 10.00 MB");
}

}  // namespace picture_refusal_test
