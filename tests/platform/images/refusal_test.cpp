// The refusal record through the driver: each format's picture cut short, a damaged inside, the
// bounds, a file of no format and a FIFO, each refused with its kind, its format as kImageFormats
// names it and what broke, in the one shape of picture_refusal.h.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tiffio.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/images/decode_bounds.h"
#include "platform/images/decoded_image.h"
#include "platform/images/format_pictures.h"
#include "platform/images/image.h"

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

/// A 300 x 200 picture of noise in `format`, as the formats' pictures make it (format_pictures.h):
/// a format without its picture there fails the test that asks for it.
std::vector<uint8_t> picture(ImageSignature format) {
  constexpr uint32_t w = 300, h = 200;
  std::optional<format_pictures::FormatPicture> made = format_pictures::formatPicture(format, noise(w, h), w, h);
  if (!made) {
    ADD_FAILURE() << "no picture of " << formatWords(format) << " in format_pictures.h";
    return {};
  }
  return std::move(made->bytes);
}

std::string written(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = ::testing::TempDir() + "refusal-" + name;
  FILE* out = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  return path;
}

/// The same record from the file as it is read and from its bytes in memory, `bytes` written as
/// `name`: each through one of the driver's entry points.
std::vector<PictureRefusal> refusalsOf(const char* name, const std::vector<uint8_t>& bytes) {
  const std::string path = written(name, bytes);
  PictureRefusal fromFile, fromBytes;
  EXPECT_FALSE(DecodedImage::imageWithContentsOfFile(path, DecodeBounds::ofBitmap(1u << 20), &fromFile)) << name;
  EXPECT_FALSE(decodeImageScaledTo(EncodedSource{bytes.data(), bytes.size(), nullptr}, 60, 40,
                                   DecodeBounds::ofBitmap(1u << 20), &fromBytes))
      << name;
  return {fromFile, fromBytes};
}

TEST(PictureRefusal, EachFormatCutShortIsRefusedAsDamageOfItsFormat) {
  for (const ImageFormatRow& row : kImageFormats) {
    std::vector<uint8_t> bytes = picture(row.signature);
    bytes.resize(bytes.size() / 2);
    for (const PictureRefusal& r : refusalsOf((std::string("cut-") + row.name).c_str(), bytes)) {
      EXPECT_EQ(r.kind, RefusalKind::damage) << row.name << ": " << r.words();
      EXPECT_EQ(r.format, row.signature) << row.name << ": " << r.words();
      EXPECT_EQ(r.needed, 0u) << row.name;
      EXPECT_FALSE(r.memory) << row.name;
    }
  }
}

TEST(PictureRefusal, ADamagedInsideIsRefusedAsDamageOfItsFormatAtItsSize) {
  struct Case {
    const char* name;
    ImageSignature format;
    // What is done to the picture's bytes.
    void (*spoil)(std::vector<uint8_t>&);
  };
  const Case cases[] = {
      // A byte of the image data changed: its chunk's CRC, or its deflate stream's check, no longer
      // holds (whichever libpng meets first).
      {"crc.png", ImageSignature::png, [](std::vector<uint8_t>& b) { b[b.size() / 2] ^= 0x55; }},
      // Ones through the middle of the scan: a marker where its data should be.
      {"scan.jpg", ImageSignature::jpeg,
       [](std::vector<uint8_t>& b) {
         for (size_t at = b.size() / 2; at < b.size() / 2 + 64; ++at) b[at] = 0xFF;
       }},
      // Stuffed 0xFF bytes through the middle of the scan: a run of 1 bits that no Huffman table
      // codes, which libjpeg only warns of (djpeg goes on past it).
      {"huffman.jpg", ImageSignature::jpeg,
       [](std::vector<uint8_t>& b) {
         const size_t middle = b.size() / 2 & ~size_t{1};
         for (size_t at = middle; at < middle + 64; at += 2) b[at] = 0xFF, b[at + 1] = 0x00;
       }},
      // The LZW strips (right after the header, where libtiff writes them) overwritten.
      {"strip.tif", ImageSignature::tiff,
       [](std::vector<uint8_t>& b) {
         for (size_t at = 8; at < 4096 && at < b.size(); ++at) b[at] = static_cast<uint8_t>(at * 37);
       }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = picture(c.format);
    c.spoil(bytes);
    for (const PictureRefusal& r : refusalsOf(c.name, bytes)) {
      EXPECT_EQ(r.kind, RefusalKind::damage) << c.name << ": " << r.words();
      EXPECT_EQ(r.format, c.format) << c.name;
      EXPECT_EQ(r.width, 300u) << c.name << ": " << r.words();
      EXPECT_EQ(r.height, 200u) << c.name;
    }
  }
}

TEST(PictureRefusal, BoundsNoFormatAndAFIFOEachHaveTheirKind) {
  const std::vector<uint8_t> png = picture(ImageSignature::png);
  PictureRefusal r;
  // Over the pixel bound (a PNG is given whole or not at all): a bound, its numbers grouped.
  EXPECT_FALSE(DecodedImage::imageWithBytes(png.data(), png.size(), DecodeBounds::ofBitmap(1000), &r));
  EXPECT_EQ(r.kind, RefusalKind::bound);
  EXPECT_EQ(r.format, ImageSignature::png);
  EXPECT_EQ(r.width, 300u);
  EXPECT_EQ(r.height, 200u);
  EXPECT_EQ(r.needed, 60000u);
  EXPECT_EQ(r.bound, 1000u);
  EXPECT_FALSE(r.memory) << "more memory does not move a bound of pixels";
  // Over the memory bound.
  r = {};
  EXPECT_FALSE(DecodedImage::imageWithBytes(png.data(), png.size(), DecodeBounds{1u << 20, 1000}, &r));
  EXPECT_EQ(r.kind, RefusalKind::bound);
  EXPECT_TRUE(r.memory);
  EXPECT_EQ(r.bound, 1000u);
  EXPECT_GT(r.needed, 300u * 200 * 4) << "at least its bitmap";
  // A WebP file larger than it may be read whole: a bound, in sizeRefusal's words.
  const std::vector<uint8_t> webp = picture(ImageSignature::webp);
  r = {};
  EXPECT_FALSE(DecodedImage::imageWithContentsOfFile(written("large.webp", webp), DecodeBounds::ofBitmap(1000), &r));
  EXPECT_EQ(r.kind, RefusalKind::bound);
  EXPECT_EQ(r.format, ImageSignature::webp);
  EXPECT_FALSE(r.memory) << "the whole-file bound is of the pixel bound";
  EXPECT_EQ(r.needed, webp.size());
  EXPECT_EQ(r.bound, 4000u) << "four bytes a pixel of the bound";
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
  EXPECT_EQ(r.format, ImageSignature::none);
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
    uint32_t width, height;
  } cases[] = {
      {"jpeg.bmp", holding(4), ImageSignature::bmp, 300, 200},
      {"png.bmp", holding(5), ImageSignature::bmp, 300, 200},
      {"float.tif", floatTIFF(), ImageSignature::tiff, 8, 8},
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
      EXPECT_EQ(r->width, c.width) << c.name;
      EXPECT_EQ(r->height, c.height) << c.name;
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

TEST(PictureRefusal, EachMakerWordsItsKindOnOneLine) {
  const RefusedPicture png = RefusedPicture::of(ImageSignature::png, 1024, 768);
  const struct {
    PictureRefusal made;
    RefusalKind kind;
    std::string line;
  } cases[] = {
      {PictureRefusal::cutShort(png, 1363149), RefusalKind::damage,
       "f: a PNG of 1,024 x 768 pixels cut short after 1.3 MB, before its picture ends"},
      {PictureRefusal::damaged(png, "that is damaged: libpng says \"IDAT: CRC error\""), RefusalKind::damage,
       "f: a PNG of 1,024 x 768 pixels that is damaged: libpng says \"IDAT: CRC error\""},
      {PictureRefusal::damaged(png, ""), RefusalKind::damage, "f: a PNG of 1,024 x 768 pixels that does not decode (damaged)"},
      {PictureRefusal::overBound(png, ", over the bound of 1,000 pixels", 786432, 1000), RefusalKind::bound,
       "f: a PNG of 1,024 x 768 pixels, over the bound of 1,000 pixels"},
      {PictureRefusal::unread({ImageSignature::heif, {}, 0, 0}, "a HEIF item of a form not read here"), RefusalKind::unread,
       "f: a HEIF item of a form not read here"},
      {PictureRefusal::noImage(), RefusalKind::unread, "f: a file that is no " + imageFormatNames() + " image"},
      {PictureRefusal::pngUnwritten(png, true), RefusalKind::shortage,
       "f: a PNG of 1,024 x 768 pixels whose PNG could not be written: out of memory"},
      {PictureRefusal::pngUnwritten(png), RefusalKind::io, "f: a PNG of 1,024 x 768 pixels whose PNG could not be written"},
      {PictureRefusal::unreadable(RefusedPicture::of(ImageSignature::jpeg)), RefusalKind::io,
       "f: a JPEG whose file cannot be read"},
      {PictureRefusal::withoutSize(ImageSignature::jpeg), RefusalKind::damage, "f: a JPEG whose headers give no size"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusalLine("f", c.made), c.line);
    EXPECT_EQ(c.made.kind, c.kind) << c.line;
  }
  // A decoder's kind is kept through ofKind; a bound's numbers only for a bound.
  const PictureRefusal unread = PictureRefusal::ofKind(RefusalKind::unread, png, "holding a JPEG", 5, 6, true);
  EXPECT_EQ(unread.kind, RefusalKind::unread);
  EXPECT_EQ(unread.needed + unread.bound, 0u);
  EXPECT_FALSE(unread.memory);
  const PictureRefusal bound = PictureRefusal::ofKind(RefusalKind::bound, png, "needs 9.2 MB to decode", 5, 6, true);
  EXPECT_EQ(bound.kind, RefusalKind::bound);
  EXPECT_EQ(bound.needed, 5u);
  EXPECT_EQ(bound.bound, 6u);
  EXPECT_TRUE(bound.memory);
  EXPECT_EQ(bound.format, ImageSignature::png);
  EXPECT_EQ(bound.width, 1024u);
}

}  // namespace picture_refusal_test
