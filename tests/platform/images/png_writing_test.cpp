// The PNGs the layer writes, read back by libpng (an independent reader: its checksums, its
// inflate, its unfiltering): every pixel as it was given, RGB when the picture is opaque, its
// profile in an iCCP chunk; deflated whole or as the rows come; and every format's road, against
// Pillow's pixels of the same file.
#include <png.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/file_system.h"
#include "platform/images/image.h"
#include "platform/images/jpeg_coding.h"
#include "platform/images/png_coding.h"
#include "tests/platform/images/color_fixture.h"
#include "tests/platform/images/exif_fixture.h"
#include "tests/platform/images/formats_fixture.h"
#include "tests/platform/images/jpeg_fixture.h"
#include "tests/platform/images/png_fixture.h"
#include "tests/platform/images/reference_pictures.h"

namespace {

using platform::DecodedImage;
using platform::PNGEffort;
using platform::Ref;

/// A PNG as libpng reads it: its colour type, its sides, its rows as stored (8 bits a sample) and
/// its iCCP chunk's profile, inflated; `read` false when libpng refused it.
struct ReadPNG {
  bool read = false;
  int colourType = -1;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> samples;
  std::vector<uint8_t> profile;
};

struct Input {
  const std::vector<uint8_t>* bytes;
  size_t at = 0;
};

void readInput(png_structp png, png_bytep out, png_size_t length) {
  auto* in = static_cast<Input*>(png_get_io_ptr(png));
  if (in->at + length > in->bytes->size()) png_error(png, "past the end");
  std::copy_n(in->bytes->data() + in->at, length, out);
  in->at += length;
}

ReadPNG readWithLibpng(const std::vector<uint8_t>& bytes) {
  ReadPNG out;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Input in{&bytes};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return ReadPNG{};
  }
  png_set_read_fn(png, &in, readInput);
  png_read_info(png, info);
  int depth = 0, interlace = 0;
  png_get_IHDR(png, info, &out.width, &out.height, &depth, &out.colourType, &interlace, nullptr, nullptr);
  png_charp name = nullptr;
  png_bytep profile = nullptr;
  png_uint_32 profileLength = 0;
  int compression = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profileLength) != 0) {
    out.profile.assign(profile, profile + profileLength);
  }
  const size_t rowBytes = png_get_rowbytes(png, info);
  out.samples.resize(rowBytes * out.height);
  for (uint32_t y = 0; y < out.height; ++y) png_read_row(png, out.samples.data() + rowBytes * y, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  out.read = depth == 8 && interlace == 0;
  return out;
}

/// `png`'s pixels as straight RGBA (an RGB one's alpha 255); empty unless it is 8-bit RGB or RGBA.
std::vector<uint8_t> rgbaOf(const ReadPNG& png) {
  if (!png.read || (png.colourType != PNG_COLOR_TYPE_RGB && png.colourType != PNG_COLOR_TYPE_RGBA)) return {};
  if (png.colourType == PNG_COLOR_TYPE_RGBA) return png.samples;
  std::vector<uint8_t> out;
  out.reserve(png.samples.size() / 3 * 4);
  for (size_t i = 0; i < png.samples.size(); i += 3) out.insert(out.end(), {png.samples[i], png.samples[i + 1], png.samples[i + 2], 255});
  return out;
}

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::vector<uint8_t> out;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return out;
  uint8_t buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) out.insert(out.end(), buffer, buffer + n);
  std::fclose(file);
  return out;
}

/// Pictures of the kinds the programs write: noise (over a piece of 64 KB), a photo's gradients
/// under a camera's grain of a few levels, a screenshot's flat bars, a gradient with every alpha
/// (ties between Paeth's neighbours and wraps of the filters' differences).
std::vector<uint8_t> picture(const char* kind, uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba(size_t{width} * height * 4);
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &rgba[(size_t{y} * width + x) * 4];
      seed = seed * 1103515245u + 12345u;
      const auto noise = static_cast<uint8_t>(seed >> 16);
      if (std::string_view(kind) == "noise") {
        p[0] = noise, p[1] = static_cast<uint8_t>(noise * 7 + x), p[2] = static_cast<uint8_t>(y * 3 - noise), p[3] = 255;
      } else if (std::string_view(kind) == "grain") {
        const int grain = noise % 9 - 4;
        const auto level = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
        p[0] = level(int(x * 255 / width) + grain), p[1] = level(int(y * 255 / height) + grain);
        p[2] = level(int((x + y) * 255 / (width + height)) + grain / 2), p[3] = 255;
      } else if (std::string_view(kind) == "bars") {
        const bool bar = (y / 9) % 3 == 0 || (x % 17 < 3);
        p[0] = bar ? 30 : 250, p[1] = bar ? 120 : 250, p[2] = bar ? 200 : 250, p[3] = 255;
      } else {  // "alpha"
        p[0] = static_cast<uint8_t>(x * 5), p[1] = static_cast<uint8_t>(y * 7 + x), p[2] = static_cast<uint8_t>(255 - x * 3);
        p[3] = static_cast<uint8_t>((x + y * 3) * 11);
      }
    }
  }
  return rgba;
}

enum class Road { data, streamed, fast, spared, quick, pushedWhole, pushedStreamed };

/// The PNG of `image` written on `road`; empty when it was not.
std::vector<uint8_t> written(const DecodedImage& image, Road road) {
  std::vector<uint8_t> out;
  const platform::fs::ByteSink sink = [&](std::string_view piece) {
    out.insert(out.end(), piece.begin(), piece.end());
    return true;
  };
  bool ok = false;
  switch (road) {
    case Road::data: {
      const Ref<platform::Data> data = image.pngData();
      if (data) out = data->bytes();
      return out;
    }
    case Road::streamed: ok = platform::encodePNGTo(image, sink); break;
    case Road::fast: ok = platform::encodePNGTo(image, sink, PNGEffort::Fast, platform::kPNGSpareUnbounded); break;
    case Road::spared: ok = platform::encodePNGTo(image, sink, PNGEffort::Small, platform::kPNGSpareUnbounded); break;
    case Road::quick: ok = platform::encodePNGTo(image, sink, PNGEffort::Quick, platform::kPNGSpareUnbounded); break;
    case Road::pushedWhole:
    case Road::pushedStreamed: {
      // Pushed row by row as RGBA, with just the memory deflating whole needs, or a byte less.
      const bool opaque = true;
      const uint64_t need = platform::pngWholeDeflateBytes(image.width(), image.height(), opaque);
      platform::PNGRowEncoder encoder(sink, PNGEffort::Small, road == Road::pushedWhole ? need : need - 1);
      ok = encoder.begin(image.width(), image.height(), opaque, image.colorProfile());
      EXPECT_EQ(encoder.deflatesWhole(), road == Road::pushedWhole);
      for (uint32_t y = 0; ok && y < image.height(); ++y) {
        ok = encoder.writeRGBA(image.rgba().data() + size_t{y} * image.width() * 4);
      }
      ok = ok && encoder.finish();
      break;
    }
  }
  if (!ok) out.clear();
  return out;
}

// Whatever the road (deflated whole or as the rows come, Small, Quick or Fast), libpng reads every pixel
// back as it was given: RGB when every alpha is 255, else RGBA; the profile as it was.
TEST(PNGWriting, EveryRoadReadsBackExactlyInItsColourType) {
  // A profile larger than a piece handed to the sink.
  const std::vector<uint8_t> profileBytes = color_fixture::displayP3Profile(100000);
  const auto profile = std::make_shared<const std::vector<uint8_t>>(profileBytes);
  struct Case {
    const char* kind;
    uint32_t width, height;
    bool withProfile;
  };
  for (const Case& c : {Case{"noise", 203, 157, false}, Case{"grain", 96, 64, true}, Case{"bars", 120, 90, true},
                        Case{"alpha", 61, 43, true}, Case{"alpha", 1, 1, false}, Case{"noise", 1, 37, false}}) {
    const DecodedImage image(c.width, c.height, picture(c.kind, c.width, c.height), c.withProfile ? profile : nullptr);
    const bool opaque = std::string_view(c.kind) != "alpha";
    for (const Road road :
         {Road::data, Road::streamed, Road::fast, Road::spared, Road::quick, Road::pushedWhole, Road::pushedStreamed}) {
      if (!opaque && (road == Road::pushedWhole || road == Road::pushedStreamed)) continue;
      SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) + " road " +
                   std::to_string(static_cast<int>(road)));
      const ReadPNG png = readWithLibpng(written(image, road));
      ASSERT_TRUE(png.read);
      EXPECT_EQ(png.colourType, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA);
      EXPECT_EQ(png.width, c.width);
      EXPECT_EQ(png.height, c.height);
      EXPECT_TRUE(rgbaOf(png) == image.rgba());
      EXPECT_EQ(png.profile, c.withProfile ? profileBytes : std::vector<uint8_t>{});
    }
  }
}

// A picture written from its file on each road (its rows as they are decoded, deflated whole in the
// room the bound leaves; or turned upright in a bitmap and written from it as its rows come) reads
// back as Pillow shows the file, RGB when the format's header says it is opaque (JPEG, TIFF, BMP),
// RGBA otherwise; within the levels the decoders differ by (references_test.cpp: another libjpeg
// build; a TIFF's premultiplied colours divided out, a JPEG-coded TIFF), exactly for the others.
TEST(PNGWriting, EachFormatIsWrittenAsPillowShowsItOpaqueAsRGB) {
  namespace refs = reference_pictures;
  char pattern[] = "/tmp/kv-png-writing-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::string out = std::string(pattern) + "/written.png";
  for (const char* name : {"exif6.jpg", "exif3.jpg", "planar.tif", "jpeg-tiles.tif", "assoc-alpha.tif", "orient6.tif",
                           "rle8.bmp", "rle4.bmp", "interlaced.png"}) {
    SCOPED_TRACE(name);
    const refs::Shown shown = refs::shown(name);
    ASSERT_FALSE(shown.rgba.empty());
    bool opaque = true;
    for (size_t i = 3; i < shown.rgba.size(); i += 4) opaque = opaque && shown.rgba[i] == 255;
    ASSERT_TRUE(DecodedImage::writePNGFromFile(refs::path(name), out, DecodedImage::kMaxPixels));
    const ReadPNG png = readWithLibpng(fileBytes(out));
    ASSERT_TRUE(png.read);
    EXPECT_EQ(png.colourType, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA);
    ASSERT_EQ(png.width, shown.width);
    ASSERT_EQ(png.height, shown.height);
    const std::vector<uint8_t> rgba = rgbaOf(png);
    ASSERT_EQ(rgba.size(), shown.rgba.size());
    const std::string_view named(name);
    const int levels = named.ends_with(".jpg") ? 12 : named.starts_with("assoc") ? 1 : named.starts_with("jpeg") ? 2 : 0;
    int largest = 0;
    for (size_t i = 0; i < rgba.size(); i += 4) {
      if (rgba[i + 3] == 0 && shown.rgba[i + 3] == 0) continue;  // a clear pixel has no colour
      for (size_t c = 0; c < 4; ++c) largest = std::max(largest, std::abs(rgba[i + c] - shown.rgba[i + c]));
    }
    EXPECT_LE(largest, levels);
  }
  (void)platform::fs::removeItem(pattern);
}

// The formats' own files made by their libraries (giflib, libtiff, a BMP's fields), each written
// from its file as its rows are decoded: every pixel as made, RGB where the header says the picture
// is opaque (a GIF with no transparent index, a TIFF with no alpha sample, 8 or 16 bits a sample,
// a BMP with no alpha mask), RGBA where it is not.
TEST(PNGWriting, EachFormatsOpaquePicturesAreWrittenAsRGB) {
  namespace ff = formats_fixture;
  const uint32_t w = 37, h = 23;
  const std::vector<uint8_t> rgba = ff::rgbaPicture(w, h);
  std::vector<uint8_t> clear = rgba;
  for (size_t i = 3; i < clear.size(); i += 4) clear[i] = static_cast<uint8_t>(i * 13 / 4);
  const auto gifPixels = [&](bool transparent) {
    static constexpr uint8_t kColours[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t index = (x + y) % 4;
        if (transparent && index == 3) {
          out.insert(out.end(), {0, 0, 0, 0});
        } else {
          out.insert(out.end(), kColours[index], kColours[index] + 4);
        }
      }
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> file, pixels;
    bool opaque;
  };
  const Case cases[] = {
      {"gif", ff::gifOf(w, h, 1, false), gifPixels(false), true},
      {"gif with a transparent index", ff::gifOf(w, h, 1, true), gifPixels(true), false},
      {"animated gif", ff::gifOf(w, h, 3, false), gifPixels(false), true},
      {"bmp", ff::bmpOf(rgba, w, h, false), rgba, true},
      {"bmp with alpha", ff::bmpOf(clear, w, h, true), clear, false},
      {"tiff", ff::tiffOf(rgba, w, h, 8, false), rgba, true},
      {"16-bit tiled tiff", ff::tiffOf(rgba, w, h, 16, true), rgba, true},
  };
  char pattern[] = "/tmp/kv-png-writing-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::string source = std::string(pattern) + "/source";
  const std::string out = std::string(pattern) + "/written.png";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::fs::writeFile(source, std::string(c.file.begin(), c.file.end())));
    ASSERT_TRUE(DecodedImage::writePNGFromFile(source, out, DecodedImage::kMaxPixels));
    const ReadPNG png = readWithLibpng(fileBytes(out));
    ASSERT_TRUE(png.read);
    EXPECT_EQ(png.colourType, c.opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA);
    std::vector<uint8_t> pixels = rgbaOf(png);
    ASSERT_EQ(pixels.size(), c.pixels.size());
    std::vector<uint8_t> expected = c.pixels;
    for (size_t i = 0; i < pixels.size(); i += 4) {
      if (pixels[i + 3] == 0 && expected[i + 3] == 0) std::fill_n(&pixels[i], 4, 0), std::fill_n(&expected[i], 4, 0);
    }
    EXPECT_TRUE(pixels == expected);
  }
  (void)platform::fs::removeItem(pattern);
}

// 16-bit PNGs are written at 8 bits (the high byte of each sample: v * 257 gives v), RGB or RGBA
// as their colour type says.
TEST(PNGWriting, SixteenBitSourcesAreWrittenAtEightBits) {
  char pattern[] = "/tmp/kv-png-writing-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::string source = std::string(pattern) + "/deep.png";
  const std::string out = std::string(pattern) + "/written.png";
  for (const bool alpha : {false, true}) {
    SCOPED_TRACE(alpha ? "rgba" : "rgb");
    const uint32_t width = 33, height = 21;
    const int channels = alpha ? 4 : 3;
    std::vector<uint8_t> rows, expected;
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        const uint8_t v[4] = {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 11 + x), static_cast<uint8_t>(200 - x),
                              static_cast<uint8_t>(alpha ? 40 + x * 5 : 255)};
        for (int c = 0; c < channels; ++c) {
          rows.push_back(v[c]);
          rows.push_back(v[c]);  // v * 257
        }
        expected.insert(expected.end(), v, v + 4);
      }
    }
    const std::vector<uint8_t> png16 = png_fixture::pngFile(width, height, 16, alpha ? 6 : 2, rows);
    ASSERT_TRUE(platform::fs::writeFile(source, std::string(png16.begin(), png16.end())));
    ASSERT_TRUE(DecodedImage::writePNGFromFile(source, out, DecodedImage::kMaxPixels));
    const ReadPNG png = readWithLibpng(fileBytes(out));
    ASSERT_TRUE(png.read);
    EXPECT_EQ(png.colourType, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB);
    EXPECT_TRUE(rgbaOf(png) == expected);
  }
  (void)platform::fs::removeItem(pattern);
}

// A JPEG's profile is written into the PNG made as its rows are decoded from its pieces where they
// lie in the file, never held whole: one larger than the decode's bound could hold beside its rows
// is kept, byte for byte (in 31 markers, read across their edges); the picture's pixels as when it
// has none.
TEST(PNGWriting, AJPEGsProfileIsWrittenFromItsFileNotHeld) {
  const uint32_t width = 64, height = 48;
  const std::vector<uint8_t> profile = color_fixture::displayP3Profile(2000000);
  const std::vector<uint8_t> rgb(size_t{width} * 3, 120);
  const std::vector<uint8_t> jpeg = jpeg_fixture::encoded(
      width, height, 3, JCS_RGB, [](jpeg_compress_struct&) {}, rgb, [&](jpeg_compress_struct& info) {
        jpeg_write_icc_profile(&info, profile.data(), static_cast<unsigned int>(profile.size()));
      });
  char pattern[] = "/tmp/kv-png-writing-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::string source = std::string(pattern) + "/profiled.jpg";
  const std::string out = std::string(pattern) + "/written.png";
  ASSERT_TRUE(platform::fs::writeFile(source, std::string(jpeg.begin(), jpeg.end())));
  const platform::DecodeBounds bounds{DecodedImage::kMaxPixels, 1u << 20};
  ASSERT_TRUE(DecodedImage::writePNGFromFile(source, out, bounds));
  const ReadPNG png = readWithLibpng(fileBytes(out));
  ASSERT_TRUE(png.read);
  EXPECT_TRUE(png.profile == profile) << png.profile.size() << " bytes of profile written";
  const std::vector<uint8_t> plain = jpeg_fixture::encoded(width, height, 3, JCS_RGB, [](jpeg_compress_struct&) {}, rgb);
  ASSERT_TRUE(platform::fs::writeFile(source, std::string(plain.begin(), plain.end())));
  ASSERT_TRUE(DecodedImage::writePNGFromFile(source, out, bounds));
  EXPECT_TRUE(png.samples == readWithLibpng(fileBytes(out)).samples);
  (void)platform::fs::removeItem(pattern);
}

// The deflate each writer's request asks for: a picture kept (Small: a share's stored entry, the
// PNG in memory or written from its file, by rows or from a turned bitmap) is deflated at
// libdeflate's level 2, one sent on once (Quick: a notification's attachment) as its literals alone,
// which on a photo's grain leaves the file some 3 % larger (a JPEG's decoded rows: no smaller);
// both read back as the same pixels.
TEST(PNGWriting, AKeptPictureIsDeflatedSmallerThanOneSentOnOnce) {
  const uint32_t width = 320, height = 240;
  const DecodedImage image(width, height, picture("grain", width, height));
  const std::vector<uint8_t> kept = written(image, Road::data);
  const std::vector<uint8_t> sent = written(image, Road::quick);
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(double(kept.size()), 0.97 * double(sent.size())) << kept.size() << " against " << sent.size();
  EXPECT_TRUE(rgbaOf(readWithLibpng(sent)) == image.rgba());

  // From its file, as its rows are decoded, and turned upright in a bitmap first.
  char pattern[] = "/tmp/kv-png-writing-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::string source = std::string(pattern) + "/photo.jpg";
  const std::string out = std::string(pattern) + "/written.png";
  const std::vector<uint8_t> jpeg = platform::imageJPEGRepresentation(image, 0.9)->bytes();
  for (const bool turned : {false, true}) {
    SCOPED_TRACE(turned ? "turned" : "by rows");
    const std::vector<uint8_t> file = turned ? exif_fixture::jpegWithExif(jpeg, exif_fixture::tiff(6, std::nullopt)) : jpeg;
    ASSERT_TRUE(platform::fs::writeFile(source, std::string(file.begin(), file.end())));
    const platform::DecodeBounds bounds{DecodedImage::kMaxPixels, 64u << 20};
    ASSERT_TRUE(DecodedImage::writePNGFromFile(source, out, bounds));
    const std::vector<uint8_t> small = fileBytes(out);
    ASSERT_TRUE(DecodedImage::writePNGFromFile(source, out, bounds, nullptr, PNGEffort::Quick));
    const std::vector<uint8_t> quick = fileBytes(out);
    EXPECT_LE(small.size(), quick.size());
    EXPECT_TRUE(rgbaOf(readWithLibpng(small)) == rgbaOf(readWithLibpng(quick)));
    EXPECT_EQ(readWithLibpng(quick).width, turned ? height : width);
  }
  (void)platform::fs::removeItem(pattern);
}

}  // namespace
