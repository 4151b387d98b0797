// The decoders of HEIF, GIF, TIFF and BMP (heif_coding.h, gif_coding.h, tiff_coding.h,
// bmp_coding.h) through the image layer's entry points.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "platform/files/file_system.h"
#include "platform/files/mapped_file.h"
#include "platform/images/color_fixture.h"
#include "platform/images/formats_fixture.h"
#include "platform/images/heif_coding.h"
#include "platform/images/image.h"
#include "platform/images/image_metadata.h"
#include "platform/images/image_source.h"
#include "platform/images/jpeg_coding.h"
#include "platform/images/refusal_fixture.h"
#include "tests/platform/files/file_faults.h"
#include "tests/platform/process/diagnostic_lines.h"

namespace {

using platform::DecodeBounds;
using platform::ImageSignature;
using platform::RefusalKind;
using refusal_fixture::refusedAs;
using platform::DecodedImage;
using platform::Ref;

Ref<DecodedImage> decode(const std::vector<uint8_t>& bytes, DecodeBounds bounds = DecodeBounds::ofBitmap(1u << 20),
                         platform::PictureRefusal* refusal = nullptr) {
  return DecodedImage::imageWithBytes(bytes.data(), bytes.size(), bounds, refusal);
}

using formats_fixture::meanDifference;

TEST(ImageFormats, EachFormatDecodesItsPictureAtFullSize) {
  const uint32_t w = 37, h = 21;
  std::vector<uint8_t> rgba = formats_fixture::rgbaPicture(w, h);
  std::vector<uint8_t> translucent = rgba;
  for (size_t i = 3; i < translucent.size(); i += 4) translucent[i] = static_cast<uint8_t>(i / 4 % 3 == 0 ? 0 : 200);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const std::vector<uint8_t>& expected;
    double tolerance;
  };
  const Case cases[] = {
      {"BMP 24", formats_fixture::bmpOf(rgba, w, h, false), rgba, 0},
      {"BMP 32 alpha", formats_fixture::bmpOf(translucent, w, h, true), translucent, 0},
      {"TIFF strips", formats_fixture::tiffOf(rgba, w, h, 8, false), rgba, 0},
      {"TIFF tiles", formats_fixture::tiffOf(rgba, w, h, 8, true), rgba, 0},
      {"TIFF 16-bit", formats_fixture::tiffOf(rgba, w, h, 16, false), rgba, 0},
      {"TIFF CMYK", formats_fixture::tiffOf(rgba, w, h, 8, false, true), rgba, 1},
      {"HEIF", formats_fixture::heifOf(rgba, w, h, false), rgba, 5},
      {"HEIF alpha", formats_fixture::heifOf(translucent, w, h, true), translucent, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<DecodedImage> image = decode(c.bytes);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), w);
    EXPECT_EQ(image->height(), h);
    EXPECT_LE(meanDifference(image->rgba(), c.expected), c.tolerance);
    EXPECT_FALSE(image->colorProfile());
    // Cut short: nothing, and no crash.
    std::vector<uint8_t> cut(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(c.bytes.size() / 2));
    EXPECT_FALSE(decode(cut));
  }
}

TEST(ImageFormats, GIFGivesItsFirstFrameWithItsTransparency) {
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "progressive order");
    const std::vector<uint8_t> bytes = formats_fixture::gifOf(12, 10, 3, true, interlaced);
    Ref<DecodedImage> image = decode(bytes);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width(), 12u);
    ASSERT_EQ(image->height(), 10u);
    const uint8_t expected[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {0, 0, 0, 0}};
    for (uint32_t y = 0; y < 10; ++y) {
      for (uint32_t x = 0; x < 12; ++x) {
        const uint8_t* p = &image->rgba()[(size_t{y} * 12 + x) * 4];
        ASSERT_EQ(std::vector<uint8_t>(p, p + 4), std::vector<uint8_t>(expected[(x + y) % 4], expected[(x + y) % 4] + 4))
            << x << "," << y;
      }
    }
  }
  // More frames than an animation may have: refused for that bound before any is decoded.
  platform::PictureRefusal refusal;
  EXPECT_FALSE(decode(formats_fixture::gifOf(2, 2, static_cast<int>(platform::kMaxAnimationFrames) + 1, false),
                      DecodeBounds::ofBitmap(1u << 20), &refusal));
  EXPECT_TRUE(refusedAs(refusal, {RefusalKind::bound, ImageSignature::gif, 2, 2}));
  EXPECT_EQ(refusal.needed, platform::kMaxAnimationFrames + 1) << refusal.words();
  EXPECT_EQ(refusal.bound, platform::kMaxAnimationFrames);
  EXPECT_FALSE(refusal.memory);
}

TEST(ImageFormats, HEIFPicturesConvertToRGBAsLibheifDoes) {
  // 8-bit pictures go to RGB as they are decoded, by the file's matrix and range, and are then
  // turned: the result is libheif's own conversion of the whole picture, turned.
  struct Case {
    const char* name;
    bool subsampled;
    int matrix;
    bool fullRange;
    int orientation;
  };
  const Case cases[] = {
      {"BT.601 full range 4:2:0", true, 6, true, 1},
      {"BT.601 limited range 4:2:0", true, 6, false, 1},
      {"BT.709 limited range 4:2:0", true, 1, false, 1},
      {"BT.709 full range 4:4:4", false, 1, true, 1},
      {"BT.2020 limited range 4:2:0", true, 9, false, 1},
      {"turned right", true, 6, true, 6},
      {"turned left", true, 1, false, 8},
      {"upside down", true, 6, true, 3},
      {"mirrored", true, 6, true, 2},
      {"mirrored and turned", true, 6, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = formats_fixture::heifOfYCbCr(130, 98, c.subsampled, c.matrix, c.fullRange, c.orientation);
    uint32_t width = 0, height = 0;
    const std::vector<uint8_t> expected = formats_fixture::heifRGBA(bytes, width, height);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(c.orientation >= 5 ? 98u : 130u, width);  // one picture (smaller ones are made a grid of one tile)
    Ref<DecodedImage> image = decode(bytes);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width(), width);
    ASSERT_EQ(image->height(), height);
    int largest = 0;
    for (size_t i = 0; i < expected.size(); ++i) largest = std::max(largest, std::abs(int{image->rgba()[i]} - int{expected[i]}));
    EXPECT_LE(largest, 1);
    EXPECT_LE(meanDifference(image->rgba(), expected), 0.5);
  }
}

TEST(ImageFormats, ProfilesAreKeptByteForByteOrConvertedOrMade) {
  const std::vector<uint8_t> p3 = color_fixture::displayP3Profile();
  const std::vector<uint8_t> rgba = formats_fixture::rgbaPicture(20, 20);
  for (const auto& [name, bytes] : {std::pair<const char*, std::vector<uint8_t>>{"TIFF", formats_fixture::tiffOf(rgba, 20, 20, 8, false, false, p3)},
                                    {"HEIF", formats_fixture::heifOf(rgba, 20, 20, false, p3)},
                                    {"BMP", formats_fixture::bmpOf(rgba, 20, 20, true, p3)}}) {
    SCOPED_TRACE(name);
    Ref<DecodedImage> image = decode(bytes);
    ASSERT_TRUE(image);
    ASSERT_TRUE(image->colorProfile());
    EXPECT_EQ(*image->colorProfile(), p3);
    // Stored again with the same profile.
    Ref<DecodedImage> again = DecodedImage::imageWithData(*image->pngData());
    ASSERT_TRUE(again && again->colorProfile());
    EXPECT_EQ(*again->colorProfile(), p3);
  }
  // An nclx description of Display P3 primaries (12) is a profile made for them; of BT.709's (1) none.
  Ref<DecodedImage> described = decode(formats_fixture::heifOf(rgba, 20, 20, false, {}, 12));
  ASSERT_TRUE(described);
  ASSERT_TRUE(described->colorProfile());
  const std::vector<uint8_t> drawn = DecodedImage::inSRGB(described)->rgba();
  EXPECT_NE(drawn, described->rgba());  // P3's red is redder than sRGB's: the values change
  Ref<DecodedImage> srgb = decode(formats_fixture::heifOf(rgba, 20, 20, false, {}, 1));
  ASSERT_TRUE(srgb);
  EXPECT_FALSE(srgb->colorProfile());
  // A CMYK file's profile converts its inks as they are decoded; the image carries none.
  const std::vector<uint8_t> press = color_fixture::pressProfile();
  Ref<DecodedImage> inks = decode(formats_fixture::tiffOf(rgba, 20, 20, 8, false, true, press));
  ASSERT_TRUE(inks);
  EXPECT_FALSE(inks->colorProfile());
}

// A profile is held in what the decode can spare beside its own memory (a library's copy counted
// with it): one of 4 MB that does not fit is dropped on one line naming memory, the image kept.
TEST(ImageFormats, AProfileThatDoesNotFitIsDroppedWithALineAndTheImageKept) {
  const std::vector<uint8_t> large = color_fixture::displayP3Profile(4u << 20);
  const std::vector<uint8_t> rgba = formats_fixture::rgbaPicture(20, 20);
  const std::vector<uint8_t> heif = formats_fixture::heifOf(rgba, 20, 20, false, large);
  const std::vector<uint8_t> tiff = formats_fixture::tiffOf(rgba, 20, 20, 8, false, false, large);
  for (const auto& [name, bytes, maxBytes] :
       {std::tuple<const char*, std::vector<uint8_t>, uint64_t>{"HEIF", heif, 2u << 20},
        {"BMP", formats_fixture::bmpOf(rgba, 20, 20, true, large), 2u << 20},
        // Room for the profile but not for libtiff's copy of it besides.
        {"TIFF", tiff, 12u << 20},
        // Over libtiff's own allocation cap (the decode's bound): libtiff leaves it out, and the
        // size its tag lists tells it.
        {"TIFF over libtiff's cap", tiff, 2u << 20}}) {
    SCOPED_TRACE(name);
    Ref<DecodedImage> whole = decode(bytes, DecodeBounds{1u << 20, 64u << 20});
    ASSERT_TRUE(whole && whole->colorProfile());
    platform::testing::DiagnosticLines diagnostics;
    Ref<DecodedImage> image = decode(bytes, DecodeBounds{1u << 20, maxBytes});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 20u);
    EXPECT_FALSE(image->colorProfile());
    const std::vector<std::string> lines = diagnostics.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("do not fit in the memory its image's decode can spare"), std::string::npos) << lines[0];
  }
}

// Every format builds a profile's transform in what its decode has not taken yet (its rows and
// bitmap), while the profile and what the transform keeps are counted beside all the decode holds:
// a 1000 x 1000 picture whose decode leaves 1.5 MB beside its 55^3 display profile (2.1 MB, a
// transform of some 4 MB to build) keeps it byte for byte; with 0.1 MB left it is dropped on one
// line naming memory, the image kept. A HEIF's is built once its decoder and its picture's planes
// are gone, beside its bitmap only: in what the planes held and what is left, which 1.5 MB does
// not make up to the transform's build, but 5 MB does. (Each file's profile differs by a table
// entry from the others', so that no transform is found built already.)
TEST(ImageFormats, ATransformIsBuiltInWhatTheDecodeHasNotTakenYet) {
  const std::vector<uint8_t> display = color_fixture::commonTableProfile(false, 55);
  const std::vector<uint8_t> rgba = formats_fixture::rgbaPicture(1000, 1000);
  const auto variant = [&display](uint8_t k) {
    std::vector<uint8_t> profile = display;
    profile[profile.size() / 2] ^= k;
    return profile;
  };
  enum Format { tiff, heif, bmp, webp };
  const auto file = [&rgba](Format format, const std::vector<uint8_t>& profile) {
    switch (format) {
      case tiff: return formats_fixture::tiffOf(rgba, 1000, 1000, 8, false, false, profile);
      case heif: return formats_fixture::heifOf(rgba, 1000, 1000, false, profile);
      case bmp: return formats_fixture::bmpOf(rgba, 1000, 1000, true, profile);
      case webp: return color_fixture::webpWithProfile(1000, 1000, {200, 120, 40}, profile);
    }
    return std::vector<uint8_t>();
  };
  for (const auto& [format, name] : {std::pair{tiff, "TIFF"}, {heif, "HEIF"}, {bmp, "BMP"}, {webp, "WebP"}}) {
    SCOPED_TRACE(name);
    // A library's copy of the profile, held while it decodes.
    const uint64_t alsoHeld = format == tiff ? display.size() : 0;
    // The least bound the picture decodes under, of a profile of the same size: what it holds.
    const std::vector<uint8_t> probe = file(format, variant(static_cast<uint8_t>(0x10 + format)));
    uint64_t fails = 0, decodes = 64u << 20;
    {
      platform::testing::DiagnosticLines quiet;
      while (decodes - fails > 1024) {
        const uint64_t middle = fails + (decodes - fails) / 2;
        (decode(probe, DecodeBounds{1u << 20, middle}) ? decodes : fails) = middle;
      }
    }
    const std::vector<uint8_t> profile = variant(static_cast<uint8_t>(1 + format));
    const std::vector<uint8_t> bytes = file(format, profile);
    for (auto [left, kept] : {std::pair<uint64_t, bool>{1'500'000, format != heif}, {100'000, false}, {5'000'000, true}}) {
      SCOPED_TRACE(left);
      platform::testing::DiagnosticLines diagnostics;
      const Ref<DecodedImage> image = decode(bytes, DecodeBounds{1u << 20, decodes + profile.size() + alsoHeld + left});
      ASSERT_TRUE(image);
      ASSERT_EQ(image->colorProfile() != nullptr, kept);
      if (kept) {
        EXPECT_TRUE(*image->colorProfile() == profile);
        EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{});
      } else {
        ASSERT_EQ(diagnostics.lines().size(), 1u);
        EXPECT_NE(diagnostics.lines()[0].find("memory"), std::string::npos) << diagnostics.lines()[0];
      }
    }
  }
}

/// `bytes` in a file of their own (unnamed, gone when closed), at its start.
std::FILE* fileOf(const std::vector<uint8_t>& bytes) {
  std::FILE* file = std::tmpfile();
  if (file != nullptr && (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fseek(file, 0, SEEK_SET) != 0)) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

// A GIF, a TIFF or a BMP file is read as it decodes, never whole: its bytes are not counted against
// the decode's bound, only its rows, bitmap and decoder (a TIFF's strip as libtiff reads it), so a
// file larger than the bound decodes from the file under it, to the pixels its bytes give; cut
// short, it gives nothing.
TEST(ImageFormats, AFileIsReadAsItDecodesNeverWhole) {
  const uint32_t w = 600, h = 400;
  const std::vector<uint8_t> rgba = formats_fixture::rgbaPicture(w, h);
  const DecodeBounds bounds{1u << 20, 400'000};
  for (const auto& [name, bytes] : {std::pair<const char*, std::vector<uint8_t>>{"BMP", formats_fixture::bmpOf(rgba, w, h, false)},
                                    {"TIFF", formats_fixture::tiffOf(rgba, w, h, 16, false)},
                                    {"TIFF tiles", formats_fixture::tiffOf(rgba, w, h, 16, true)},
                                    {"GIF", formats_fixture::gifOf(w, h, 1, false, true)}}) {
    SCOPED_TRACE(name);
    if (std::string(name) != "GIF") {
      ASSERT_GT(bytes.size(), bounds.maxBytes);
    }
    platform::PictureRefusal refusal;
    const Ref<DecodedImage> fromBytes = platform::decodeImageScaledTo(
        platform::EncodedSource{bytes.data(), bytes.size(), nullptr}, 60, 40, bounds, &refusal);
    ASSERT_TRUE(fromBytes) << refusal.words();
    std::FILE* file = fileOf(bytes);
    ASSERT_TRUE(file != nullptr);
    const Ref<DecodedImage> fromFile =
        platform::decodeImageScaledTo(platform::EncodedSource{nullptr, 0, file}, 60, 40, bounds, &refusal);
    std::fclose(file);
    ASSERT_TRUE(fromFile) << refusal.words();
    EXPECT_EQ(fromFile->width(), 60u);
    EXPECT_EQ(fromFile->rgba(), fromBytes->rgba());
    file = fileOf(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 2 / 3)));
    ASSERT_TRUE(file != nullptr);
    EXPECT_FALSE(platform::decodeImageScaledTo(platform::EncodedSource{nullptr, 0, file}, 60, 40, bounds));
    std::fclose(file);
  }
}

// A file cut short between two reads of it (the fault layer truncates it to a third once its eighth
// read returned, its rows being read, as a picture replaced under its reader): no read past its new
// end is taken as whole, so the picture is refused, never drawn from bytes the file no longer has.
TEST(ImageFormats, AFileCutShortBetweenReadsIsRefused) {
  const uint32_t w = 600, h = 400;
  const std::vector<uint8_t> bytes = formats_fixture::bmpOf(formats_fixture::rgbaPicture(w, h), w, h, false);
  char folder[] = "/tmp/kv-cut-between-reads-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  const std::string path = std::string(folder) + "/cut.bmp";
  ASSERT_TRUE(platform::fs::writeFile(path, std::string(bytes.begin(), bytes.end())));
  const DecodeBounds bounds = DecodeBounds::ofBitmap(1u << 20);
  const auto decodeFile = [&](platform::PictureRefusal* refusal) -> Ref<DecodedImage> {
    std::FILE* file = platform::fs::readStreamOf(platform::fs::openReadOnly(path));
    if (file == nullptr) return nullptr;
    Ref<DecodedImage> image =
        platform::decodeImageScaledTo(platform::EncodedSource{nullptr, 0, file}, 60, 40, bounds, refusal);
    std::fclose(file);
    return image;
  };
  platform::PictureRefusal refusal;
  ASSERT_TRUE(decodeFile(&refusal)) << refusal.words();
  bool cut = false;
  {
    platform::testing::FileFaults faults;
    // Once its rows are being read (its headers and size read at its first reads).
    int reads = 0;
    faults.watch(platform::FileCall::read, [&](const platform::testing::FileCallInfo& call) {
      if (!cut && call.result > 0 && ++reads == 8) {
        cut = ::truncate(path.c_str(), static_cast<off_t>(bytes.size() / 3)) == 0;
      }
    }, /*after=*/true);
    EXPECT_FALSE(decodeFile(&refusal));
  }
  EXPECT_TRUE(cut);
  (void)platform::fs::removeItem(folder);
}

// A frame's rows decoded are bounded by its screen's: an interlaced frame, decoded whole, of more
// than four times the screen's pixels (and 65536) is refused on its line, from bytes or a file; one
// within that is drawn cut to the screen.
TEST(ImageFormats, AGIFFrameOverFourScreensIsRefused) {
  const auto onScreen = [](uint32_t side) {
    std::vector<uint8_t> gif = formats_fixture::gifOf(side, side, 1, false, true);
    gif[6] = gif[8] = 10;  // a logical screen of 10 x 10
    gif[7] = gif[9] = 0;
    return gif;
  };
  const std::vector<uint8_t> over = onScreen(300);
  platform::PictureRefusal refusal;
  EXPECT_FALSE(decode(over, DecodeBounds::ofBitmap(1u << 20), &refusal));
  const refusal_fixture::Expected refused{RefusalKind::bound, ImageSignature::gif, 10, 10};
  EXPECT_TRUE(refusedAs(refusal, refused));
  EXPECT_EQ(refusal.needed, 300u * 300) << "the frame's pixels, decoded whole";
  EXPECT_EQ(refusal.bound, 4u * 100 + 65536) << "four screens and 65,536";
  std::FILE* file = fileOf(over);
  ASSERT_TRUE(file != nullptr);
  refusal = {};
  EXPECT_FALSE(platform::decodeImageScaledTo(platform::EncodedSource{nullptr, 0, file}, 10, 10,
                                             DecodeBounds::ofBitmap(1u << 20), &refusal));
  std::fclose(file);
  EXPECT_TRUE(refusedAs(refusal, refused));
  const Ref<DecodedImage> within = decode(onScreen(250));  // 62,500 pixels: within 4 x 100 + 65,536
  ASSERT_TRUE(within);
  EXPECT_EQ(within->width(), 10u);
  EXPECT_EQ(within->height(), 10u);
}

// A file's headers are read from its first bytes; a TIFF's directory, which libtiff writes after
// its rows, is read by libtiff where it lies, whatever the bound of a file read whole: its size,
// and the orientation it names, by which a picture decoded from the file is turned upright.
TEST(ImageFormats, AFilesSizeIsReadWhereverItsHeadersLie) {
  const std::vector<uint8_t> tiff =
      formats_fixture::tiffOf(formats_fixture::rgbaPicture(300, 200), 300, 200, 8, false, false, {}, 6);
  ASSERT_GT(tiff.size(), platform::kFileHeadBytes);
  std::FILE* file = fileOf(tiff);
  ASSERT_TRUE(file != nullptr);
  for (const uint64_t maxWholeBytes : {uint64_t{tiff.size()}, uint64_t{0}}) {
    const std::optional<platform::ImageMetadata> metadata = platform::readImageMetadata(file, maxWholeBytes);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->format, platform::ImageSignature::tiff);
    EXPECT_EQ(metadata->width, 300u);
    EXPECT_EQ(metadata->height, 200u);
    EXPECT_EQ(metadata->exif.orientation, 6u);
    EXPECT_EQ(std::ftell(file), 0) << "left at its start";
  }
  const Ref<DecodedImage> upright =
      platform::decodeImageScaledTo(platform::EncodedSource{nullptr, 0, file}, 300, 200, DecodeBounds::ofBitmap(1u << 20));
  std::fclose(file);
  ASSERT_TRUE(upright);
  EXPECT_EQ(upright->width(), 200u);
  EXPECT_EQ(upright->height(), 300u);
  EXPECT_EQ(upright->rgba(), decode(tiff)->rgba());
}

TEST(ImageFormats, OverThePixelBoundTheyAreDecodedScaledDownOrRefusedWithALine) {
  const uint32_t w = 64, h = 48;
  const std::vector<uint8_t> rgba = formats_fixture::rgbaPicture(w, h);
  for (const auto& [name, bytes] : {std::pair<const char*, std::vector<uint8_t>>{"BMP", formats_fixture::bmpOf(rgba, w, h, false)},
                                    {"TIFF", formats_fixture::tiffOf(rgba, w, h, 8, false)},
                                    {"GIF", formats_fixture::gifOf(w, h, 1, false)},
                                    {"HEIF", formats_fixture::heifOf(rgba, w, h, false)}}) {
    SCOPED_TRACE(name);
    // A quarter of the pixels, or fewer: decoded at half the size (or a quarter).
    Ref<DecodedImage> half = decode(bytes, DecodeBounds{w * h / 4, 16u << 20});
    ASSERT_TRUE(half);
    EXPECT_EQ(half->width(), w / 2);
    EXPECT_EQ(half->height(), h / 2);
    Ref<DecodedImage> quarter = decode(bytes, DecodeBounds{w * h / 4 - 1, 16u << 20});
    ASSERT_TRUE(quarter);
    EXPECT_EQ(quarter->width(), w / 4);
    // Not even 1/8 fits: refused for the pixel bound.
    platform::PictureRefusal refusal;
    EXPECT_FALSE(decode(bytes, DecodeBounds{10, 16u << 20}, &refusal));
    EXPECT_EQ(refusal.kind, RefusalKind::bound) << refusal.words();
    EXPECT_EQ(refusal.width, 64u) << refusal.words();
    EXPECT_EQ(refusal.height, 48u);
    EXPECT_EQ(refusal.bound, 10u);
    EXPECT_FALSE(refusal.memory);
    // Memory the decode would hold over its bound: refused for it.
    refusal = {};
    EXPECT_FALSE(decode(bytes, DecodeBounds{1u << 20, 4096}, &refusal));
    EXPECT_EQ(refusal.kind, RefusalKind::bound) << refusal.words();
    EXPECT_EQ(refusal.width, 64u) << refusal.words();
    EXPECT_EQ(refusal.bound, 4096u);
    EXPECT_GT(refusal.needed, 4096u);
    EXPECT_TRUE(refusal.memory);
  }
  // A header's size is checked before anything is read: a BMP saying 30000 x 30000.
  std::vector<uint8_t> lying = formats_fixture::bmpOf(rgba, w, h, false);
  for (int i = 0; i < 4; ++i) lying[18 + i] = lying[22 + i] = static_cast<uint8_t>(30000 >> (8 * i));
  platform::PictureRefusal refusal;
  EXPECT_FALSE(decode(lying, DecodeBounds{DecodedImage::kMaxPixels, 8u << 20}, &refusal));
  EXPECT_TRUE(refusedAs(refusal, {RefusalKind::bound, ImageSignature::bmp, 30000, 30000}));
  EXPECT_TRUE(refusal.memory);

  // A HEIF whose picture is coded larger than the image it declares: refused by the coded size
  // before the decoder takes its memory (the coded size decides it, not the declared one). A
  // picture may be coded at most a coding block (64) wider and higher than it declares: 360 x 300
  // coded at 512 x 384 is over that by less than one block more.
  std::vector<uint8_t> coded = formats_fixture::heifOfYCbCr(512, 384, true, 1, true);
  for (const auto& [declaredWidth, declaredHeight] : {std::pair<uint32_t, uint32_t>{16, 16}, {360, 300}}) {
    std::vector<uint8_t> understated = coded;
    for (size_t at = 4; at + 16 <= understated.size(); ++at) {
      if (std::equal(understated.begin() + at, understated.begin() + at + 4, "ispe")) {
        for (int i = 0; i < 4; ++i) {
          understated[at + 8 + i] = static_cast<uint8_t>(declaredWidth >> (8 * (3 - i)));
          understated[at + 12 + i] = static_cast<uint8_t>(declaredHeight >> (8 * (3 - i)));
        }
      }
    }
    refusal = {};
    EXPECT_FALSE(decode(understated, DecodeBounds{1u << 20, 16u << 20}, &refusal));
    // Its reason names the picture with both sizes (no size of its own in the record).
    EXPECT_EQ(refusal.kind, RefusalKind::damage) << refusal.words();
    EXPECT_EQ(refusal.format, ImageSignature::heif) << refusal.words();
  }
  Ref<DecodedImage> declared = decode(coded, DecodeBounds{1u << 20, 16u << 20});
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->width(), 512u);

  // A thumbnail of a GIF whose logical screen is 65535 x 65535 (35 bytes): every row of it would
  // be gone through, whatever the size wanted, so it is refused as when decoded whole.
  const std::vector<uint8_t> wide = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0xff, 0xff, 0xff, 0xff, 0x80, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x2c, 0x00, 0x00, 0x00, 0x00,
                                     0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x4c, 0x01, 0x00, 0x3b};
  refusal = {};
  EXPECT_FALSE(platform::decodeImageScaledTo(platform::EncodedSource{wide.data(), wide.size(), nullptr}, 1440, 1440,
                                             DecodeBounds{DecodedImage::kMaxPixels, 120u << 20}, &refusal));
  EXPECT_TRUE(refusedAs(refusal, {RefusalKind::bound, ImageSignature::gif, 65535, 65535}));
  EXPECT_EQ(refusal.bound, DecodedImage::kMaxPixels) << refusal.words();
  EXPECT_FALSE(refusal.memory);
}

/// `tiff` (little-endian, as libtiff writes it here) with the SHORT value of `tag` in its first
/// directory set to `value`.
std::vector<uint8_t> withTIFFTag(std::vector<uint8_t> tiff, uint16_t tag, uint16_t value) {
  const auto number = [&](size_t at, int length) {
    uint32_t out = 0;
    for (int i = 0; i < length; ++i) out |= uint32_t{tiff[at + i]} << (8 * i);
    return out;
  };
  const size_t directory = number(4, 4);
  for (uint32_t i = 0, count = number(directory, 2); i < count; ++i) {
    const size_t entry = directory + 2 + 12 * size_t{i};
    if (number(entry, 2) != tag) continue;
    tiff[entry + 8] = static_cast<uint8_t>(value);
    tiff[entry + 9] = static_cast<uint8_t>(value >> 8);
  }
  return tiff;
}

TEST(ImageFormats, ATIFFOfAKindNotReadIsRefusedSayingWhy) {
  const std::vector<uint8_t> tiff = formats_fixture::tiffOf(formats_fixture::rgbaPicture(4, 4), 4, 4, 8, false);
  const struct {
    uint16_t tag, value;
    const char* what;
  } cases[] = {
      {TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR, "YCbCr samples other than JPEG-compressed ones"},
      {TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CIELAB, "CIE L*a*b* colours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::PictureRefusal refusal;
    EXPECT_FALSE(decode(withTIFFTag(tiff, c.tag, c.value), DecodeBounds::ofBitmap(1u << 20), &refusal));
    EXPECT_TRUE(refusedAs(refusal, {RefusalKind::unread, ImageSignature::tiff, 4, 4}));
  }
}

TEST(ImageFormats, ImageSourcesReadTheirSizesAndMakeThumbnails) {
  const uint32_t w = 80, h = 40;
  const std::vector<uint8_t> rgba = formats_fixture::rgbaPicture(w, h);
  for (const auto& [name, bytes] : {std::pair<const char*, std::vector<uint8_t>>{"BMP", formats_fixture::bmpOf(rgba, w, h, false)},
                                    {"TIFF", formats_fixture::tiffOf(rgba, w, h, 8, true)},
                                    {"GIF", formats_fixture::gifOf(w, h, 2, false)},
                                    {"HEIF", formats_fixture::heifOf(rgba, w, h, false)}}) {
    SCOPED_TRACE(name);
    Ref<platform::ImageSource> source = platform::ImageSource::createWithData(std::make_shared<platform::Data>(bytes));
    ASSERT_TRUE(source);
    Ref<platform::Dictionary> properties = source->copyPropertiesAtIndex(0);
    EXPECT_EQ(platform::cast<platform::Number>(properties->objectForKey(platform::kCGImagePropertyPixelWidth))->doubleValue(), w);
    EXPECT_EQ(platform::cast<platform::Number>(properties->objectForKey(platform::kCGImagePropertyPixelHeight))->doubleValue(), h);
    auto options = platform::dict({{platform::kCGImageSourceCreateThumbnailFromImageAlways, true},
                                   {platform::kCGImageSourceThumbnailMaxPixelSize, 20}});
    Ref<DecodedImage> thumbnail = source->createThumbnailAtIndex(0, options);
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->width(), 20u);
    EXPECT_EQ(thumbnail->height(), 10u);
  }
}

}  // namespace
