#include "platform/images/color_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files/file_system.h"
#include "platform/images/byte_order.h"
#include "platform/images/color_fixture.h"
#include "platform/images/image.h"
#include "platform/images/jpeg_coding.h"
#include "platform/images/jpeg_fixture.h"
#include "platform/process/diagnostics.h"
#include "tests/platform/files/scratch_directory.h"
#include "tests/platform/process/diagnostic_lines.h"

namespace {

using platform::ColorModel;
using platform::DecodedImage;
using platform::Ref;

/// The image decoded from `bytes` (at most 24 megapixels).
Ref<DecodedImage> decoded(const std::vector<uint8_t>& bytes) {
  return DecodedImage::imageWithBytes(bytes.data(), bytes.size(), DecodedImage::kMaxPixels);
}

/// Every pixel of `image` within `tolerance` of `rgb` in R, G and B.
void expectEveryPixelNear(const DecodedImage& image, const std::vector<uint8_t>& rgb, int tolerance) {
  ASSERT_EQ(rgb.size(), 3u);
  const std::vector<uint8_t>& rgba = image.rgba();
  for (size_t i = 0; i < rgba.size(); i += 4) {
    for (int c = 0; c < 3; ++c) ASSERT_NEAR(rgba[i + c], rgb[c], tolerance) << "pixel " << i / 4 << ", channel " << c;
  }
}

/// `bytes` written as PNG row by row (Pushmend's route, through the file `in` to `out`): the file
/// carries no profile and every pixel is within `tolerance` of `rgb`.
void expectWrittenRowByRowNear(const std::vector<uint8_t>& bytes, const std::string& in, const std::string& out,
                               const std::vector<uint8_t>& rgb, int tolerance) {
  ASSERT_TRUE(platform::fs::writeFile(in, std::string(bytes.begin(), bytes.end())));
  ASSERT_TRUE(DecodedImage::writePNGFromFile(in, out, 4u << 20));
  const Ref<DecodedImage> written = DecodedImage::imageWithContentsOfFile(out, 4u << 20);
  ASSERT_TRUE(written);
  EXPECT_FALSE(written->colorProfile());
  expectEveryPixelNear(*written, rgb, tolerance);
}

// A profile's work is counted from its bytes before littlecms reads it: a v4 profile whose float
// curves are cut into segments is kept up to kMaxColorProfileCurveSegments of them in all and
// drawn as littlecms draws it; one over the limit (the 3 x 10,000 segments of a hostile 960 KB
// profile among them) is dropped with the image kept, no transform built for it, however long
// littlecms would take. The table entries are bounded likewise.
TEST(ColorProfile, ProfileWorkIsCountedBeforeLittlecmsReadsIt) {
  static_assert(platform::kMaxColorProfileCurveSegments == 64);
  const auto lut8Profile = [](int side) {  // a v2 LUT of 8-bit tables: side^3 x 3 grid entries
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(profile, 2.1);
    cmsSetDeviceClass(profile, cmsSigDisplayClass);
    cmsSetColorSpace(profile, cmsSigRgbData);
    cmsSetPCS(profile, cmsSigLabData);
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 3, 3);
    cmsStage* grid = cmsStageAllocCLut16bit(nullptr, static_cast<cmsUInt32Number>(side), 3, 3, nullptr);
    cmsStageSampleCLut16bit(
        grid,
        [](const cmsUInt16Number in[], cmsUInt16Number out[], void*) -> cmsInt32Number {
          out[0] = in[1];  // L from green; a and b neutral
          out[1] = out[2] = 0x8080;
          return 1;
        },
        nullptr, 0);
    // The input and output tables are written only when given (identities here).
    cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsPipelineInsertStage(pipeline, cmsAT_END, grid);
    cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsPipelineSetSaveAs8bitsFlag(pipeline, TRUE);
    cmsWriteTag(profile, cmsSigAToB0Tag, pipeline);
    cmsPipelineFree(pipeline);
    return color_fixture::saved(profile);
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> profile;
    bool kept;
  };
  const Case cases[] = {
      {"64 segments", color_fixture::segmentedCurveProfile({22, 21, 21}), true},
      {"65 segments", color_fixture::segmentedCurveProfile({22, 22, 21}), false},
      {"3 x 10,000 segments", color_fixture::segmentedCurveProfile({10000, 10000, 10000}), false},
      {"a grid of 55^3 x 3 bytes", lut8Profile(55), true},
      {"a grid of 56^3 x 3 bytes", lut8Profile(56), false},
  };
  const std::array<uint8_t, 3> colour = {200, 120, 40};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::colorProfileProblem(c.profile.data(), c.profile.size(), ColorModel::rgb).empty(), c.kept);
    const size_t builtBefore = platform::colorTransformsBuilt();
    const Ref<DecodedImage> image = decoded(color_fixture::pngWithProfile(8, 4, colour, c.profile));
    ASSERT_TRUE(image);
    EXPECT_EQ(platform::colorTransformsBuilt() - builtBefore, c.kept ? 1u : 0u);
    ASSERT_EQ(image->colorProfile() != nullptr, c.kept);
    const std::vector<uint8_t> expected =
        c.kept ? color_fixture::toSRGB(c.profile, TYPE_RGB_8, colour.data(), 1, INTENT_PERCEPTUAL)
               : std::vector<uint8_t>(colour.begin(), colour.end());
    expectEveryPixelNear(*DecodedImage::inSRGB(image), expected, 2);
  }
}

/// Calls its function as it goes (an ASSERT's return included).
template <typename Function>
class AtEnd {
 public:
  explicit AtEnd(Function function) : function_(std::move(function)) {}
  ~AtEnd() { function_(); }
  AtEnd(const AtEnd&) = delete;
  AtEnd& operator=(const AtEnd&) = delete;

 private:
  Function function_;
};

/// Installs a hook on transform builds (setColorTransformHookForTesting) while it lives.
class TransformHook {
 public:
  explicit TransformHook(std::function<void(const std::vector<uint8_t>& profile, bool building)> hook) {
    platform::setColorTransformHookForTesting(std::move(hook));
  }
  ~TransformHook() { platform::setColorTransformHookForTesting({}); }
  TransformHook(const TransformHook&) = delete;
  TransformHook& operator=(const TransformHook&) = delete;
};

/// Lowers littlecms's memory cap (setColorTransformMemoryCapForTesting) while it lives.
class TransformMemoryCap {
 public:
  explicit TransformMemoryCap(size_t bytes) { platform::setColorTransformMemoryCapForTesting(bytes); }
  ~TransformMemoryCap() { platform::setColorTransformMemoryCapForTesting(0); }
  TransformMemoryCap(const TransformMemoryCap&) = delete;
  TransformMemoryCap& operator=(const TransformMemoryCap&) = delete;
};

/// A version 4 RGB profile littlecms reads two pipelines of when it draws perceptually: its float
/// table D2B0 (`stages`, then `matrices` matrices, the last one to XYZ) and, for the black point
/// of a matrix-and-curves profile, the relative colorimetric one: `a2b1` when given (stored as an
/// 8-bit table when asked, a 16-bit one from a version 2 writer, else 'mAB '), else its matrix and
/// the curves `trc`.
std::vector<uint8_t> twoPipelineProfile(cmsPipeline* stages, size_t matrices, cmsToneCurve* trc, cmsPipeline* a2b1,
                                        double writtenAs) {
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double* toXYZ = color_fixture::kSRGBToXYZ;
  for (size_t i = 0; i < matrices; ++i) {
    cmsPipelineInsertStage(stages, cmsAT_END,
                           cmsStageAllocMatrix(nullptr, 3, 3, i + 1 == matrices ? toXYZ : identity, nullptr));
  }
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, writtenAs);
  cmsSetDeviceClass(profile, cmsSigDisplayClass);
  cmsSetColorSpace(profile, cmsSigRgbData);
  cmsSetPCS(profile, cmsSigXYZData);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsWriteTag(profile, cmsSigDToB0Tag, stages);
  const cmsCIEXYZ red = {toXYZ[0], toXYZ[3], toXYZ[6]}, green = {toXYZ[1], toXYZ[4], toXYZ[7]},
                  blue = {toXYZ[2], toXYZ[5], toXYZ[8]};
  cmsWriteTag(profile, cmsSigRedColorantTag, &red);
  cmsWriteTag(profile, cmsSigGreenColorantTag, &green);
  cmsWriteTag(profile, cmsSigBlueColorantTag, &blue);
  for (const cmsTagSignature tag : {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag}) cmsWriteTag(profile, tag, trc);
  if (a2b1 != nullptr) cmsWriteTag(profile, cmsSigAToB1Tag, a2b1);
  cmsPipelineFree(stages);
  if (a2b1 != nullptr) cmsPipelineFree(a2b1);
  cmsFreeToneCurve(trc);
  std::vector<uint8_t> bytes = color_fixture::saved(profile);
  bytes[8] = 4;  // version 4.3, whatever the writer was
  bytes[9] = 0x30;
  return bytes;
}

/// A 3-channel table pipeline: input curves, a grid of `side` (L from green, as lut8Profile), output
/// curves; with an M curve set and matrix before the output curves when `full` ('mAB ' holds five).
cmsPipeline* tablePipeline(int side, bool full) {
  cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 3, 3);
  cmsStage* grid = cmsStageAllocCLut16bit(nullptr, static_cast<cmsUInt32Number>(side), 3, 3, nullptr);
  cmsStageSampleCLut16bit(
      grid,
      [](const cmsUInt16Number in[], cmsUInt16Number out[], void*) -> cmsInt32Number {
        out[0] = out[1] = out[2] = in[1];
        return 1;
      },
      nullptr, 0);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsPipelineInsertStage(pipeline, cmsAT_END, grid);
  if (full) {
    cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocMatrix(nullptr, 3, 3, identity, nullptr));
  }
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  return pipeline;
}

/// Curves of three segments: x below 0, `samples` samples of x^2.2 up to 1, and x above 1.
cmsStage* sampledCurves(uint32_t samples) {
  std::vector<float> points(samples + 1);
  for (uint32_t i = 0; i <= samples; ++i) points[i] = std::pow(static_cast<float>(i) / static_cast<float>(samples), 2.2f);
  cmsCurveSegment pieces[3] = {};
  pieces[0].x0 = -1e22f;
  pieces[0].x1 = 0;
  pieces[0].Type = 6;
  pieces[0].Params[0] = 1;
  pieces[0].Params[1] = 1;
  pieces[1].x0 = 0;
  pieces[1].x1 = 1;
  pieces[1].nGridPoints = samples + 1;  // the first is implied by the segment before
  pieces[1].SampledPoints = points.data();
  pieces[2] = pieces[0];
  pieces[2].x0 = 1;
  pieces[2].x1 = 1e22f;
  cmsToneCurve* curve = cmsBuildSegmentedToneCurve(nullptr, 3, pieces);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsStage* stage = cmsStageAllocToneCurves(nullptr, 3, curves);
  cmsFreeToneCurve(curve);
  return stage;
}

/// `profile` with a tag entry of `size` bytes put first in its tag table, at the offset of `tag`.
std::vector<uint8_t> withEntryAt(const std::vector<uint8_t>& profile, uint32_t tag, const char* signature, uint32_t size) {
  const auto read32 = [&](size_t at) { return platform::bigEndian32(profile.data() + at); };
  const auto put32 = [](std::vector<uint8_t>& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  };
  const uint32_t count = read32(128);
  std::vector<uint8_t> out(profile.begin(), profile.begin() + 132);
  out.insert(out.end(), signature, signature + 4);
  out.insert(out.end(), 8, 0);
  out.insert(out.end(), profile.begin() + 132, profile.end());
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = 144 + 12 * i;
    put32(out, entry + 4, read32(132 + 12 * i + 4) + 12);
    if (read32(132 + 12 * i) == tag) at = read32(132 + 12 * i + 4) + 12;
  }
  put32(out, 0, static_cast<uint32_t>(out.size()));
  put32(out, 128, count + 1);
  put32(out, 136, at);
  put32(out, 140, size);
  return out;
}

// What a profile asks of littlecms is counted over the tags its conversion reads, each stage of
// their pipelines weighed by its cost and every table's entries, whatever kind of tag or element
// holds them. Each case is a version 4 profile whose perceptual drawing reads its D2B0 (n matrices
// after the stage tried) and, for its black point, the tag tried (its A2B1, or its curves): at
// kMaxColorProfileStageWeight (or kMaxColorProfileTableEntries) it is kept and drawn as littlecms
// draws it, one matrix (or sample) more and it is dropped, no transform built.
TEST(ColorProfile, EveryStageAndTableReadIsWeighed) {
  static_assert(platform::kMaxColorProfileStageWeight == 32);
  static_assert(platform::kMaxColorProfileTableEntries == 524288);
  const auto none = [] { return cmsPipelineAlloc(nullptr, 3, 3); };
  const auto gamma = [] { return cmsBuildGamma(nullptr, 2.2); };  // 'para'
  const auto table = [] {                                           // 'curv' of 256 entries
    std::vector<cmsUInt16Number> values(256);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<cmsUInt16Number>(std::pow(i / 255.0, 2.2) * 65535);
    return cmsBuildTabulatedToneCurve16(nullptr, 256, values.data());
  };
  const auto lut = [](bool eightBit, bool full) {
    cmsPipeline* pipeline = tablePipeline(9, full);
    if (eightBit) cmsPipelineSetSaveAs8bitsFlag(pipeline, TRUE);
    return pipeline;
  };
  const auto wideGrid = [](cmsUInt32Number inputs) {  // 3 to `inputs` channels, a grid of 2 a side back to 3
    cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 3, 3);
    const std::vector<double> spread(3 * inputs, 1.0 / 3);
    cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocMatrix(nullptr, inputs, 3, spread.data(), nullptr));
    std::vector<cmsFloat32Number> grid((size_t{1} << inputs) * 3, 0.5f);
    cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocCLutFloat(nullptr, 2, inputs, 3, grid.data()));
    return pipeline;
  };
  const auto floatGrid = [] {
    cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 3, 3);
    const cmsFloat32Number corners[24] = {0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1};
    cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocCLutFloat(nullptr, 2, 3, 3, corners));
    return pipeline;
  };
  const auto curveSet = [] {
    cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 3, 3);
    cmsPipelineInsertStage(pipeline, cmsAT_END, sampledCurves(16));
    return pipeline;
  };
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>(size_t more)> profile;  // at the limit, `more` past it
  };
  const Case cases[] = {
      // D2B0: n matrices (n each); the curves: 3.
      {"'curv' curves and mpet matrices", [&](size_t more) { return twoPipelineProfile(none(), 29 + more, table(), nullptr, 4.3); }},
      {"'para' curves", [&](size_t more) { return twoPipelineProfile(none(), 29 + more, gamma(), nullptr, 4.3); }},
      // A2B1 'mft1', 'mft2': a matrix 1, 3 + 3 curves, a grid of 3 inputs 2.
      {"'mft1'", [&](size_t more) { return twoPipelineProfile(none(), 23 + more, gamma(), lut(true, false), 2.1); }},
      {"'mft2'", [&](size_t more) { return twoPipelineProfile(none(), 23 + more, gamma(), lut(false, false), 2.1); }},
      // A2B1 'mAB ': A, M and B curves 9, a matrix 1, its grid 2.
      {"'mAB ' and its grid", [&](size_t more) { return twoPipelineProfile(none(), 20 + more, gamma(), lut(false, true), 4.3); }},
      // mpet: a curve set of 3 curves, a grid of floats 2, one of 5 inputs 8 (and its matrix 2).
      {"mpet curves", [&](size_t more) { return twoPipelineProfile(curveSet(), 26 + more, gamma(), nullptr, 4.3); }},
      {"mpet grid", [&](size_t more) { return twoPipelineProfile(floatGrid(), 27 + more, gamma(), nullptr, 4.3); }},
      {"mpet grid of 5 inputs", [&](size_t more) { return twoPipelineProfile(wideGrid(5), 19 + more, gamma(), nullptr, 4.3); }},
      // Entries: D2B0's curve set of three 'samf' segments of n samples (3n, and 2 elements and
      // 3 curves one each), A2B1's 8-bit grid of 55^3 x 3 and its 256-entry tables (500,661).
      {"'samf' samples", [&](size_t more) {
         cmsPipeline* stages = cmsPipelineAlloc(nullptr, 3, 3);
         cmsPipelineInsertStage(stages, cmsAT_END, sampledCurves(static_cast<uint32_t>(7874 + more)));
         cmsPipeline* big = tablePipeline(55, false);
         cmsPipelineSetSaveAs8bitsFlag(big, TRUE);
         return twoPipelineProfile(stages, 1, gamma(), big, 2.1);
       }},
  };
  const std::array<uint8_t, 3> colour = {200, 120, 40};
  for (const Case& c : cases) {
    for (const size_t more : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(c.what) + (more == 0 ? ", at the limit" : ", past it"));
      const std::vector<uint8_t> profile = c.profile(more);
      const std::string problem = platform::colorProfileProblem(profile.data(), profile.size(), ColorModel::rgb);
      EXPECT_EQ(problem.empty(), more == 0) << problem;
      const size_t builtBefore = platform::colorTransformsBuilt();
      const Ref<DecodedImage> image = decoded(color_fixture::pngWithProfile(8, 4, colour, profile));
      ASSERT_TRUE(image);
      EXPECT_EQ(platform::colorTransformsBuilt() - builtBefore, more == 0 ? 1u : 0u);
      ASSERT_EQ(image->colorProfile() != nullptr, more == 0);
      if (more == 0) {
        const std::vector<uint8_t> expected = color_fixture::toSRGB(profile, TYPE_RGB_8, colour.data(), 1, INTENT_PERCEPTUAL);
        expectEveryPixelNear(*DecodedImage::inSRGB(image), expected, 2);
      }
    }
  }
  // A grid of 8 inputs alone weighs 64: littlecms would take 63 ms on it (machine speed 15.7,
  // docs/architecture.md).
  const std::vector<uint8_t> wide = twoPipelineProfile(wideGrid(8), 1, gamma(), nullptr, 4.3);
  EXPECT_FALSE(platform::colorProfileProblem(wide.data(), wide.size(), ColorModel::rgb).empty());
}

// A tag is counted as littlecms reads it: an entry is the same tag as another only when both its
// offset and its size are the same. A 4-byte entry of a private tag put first at D2B0's offset
// hides nothing: the 3 x 10,000 segments are dropped as they are on their own, and the 64 kept.
TEST(ColorProfile, AnEntryAtATagsOffsetHidesNothing) {
  for (const auto& [segments, kept] : {std::pair{std::array<uint32_t, 3>{10000, 10000, 10000}, false},
                                       std::pair{std::array<uint32_t, 3>{22, 21, 21}, true}}) {
    SCOPED_TRACE(segments[0]);
    const std::vector<uint8_t> profile =
        withEntryAt(color_fixture::segmentedCurveProfile(segments), cmsSigDToB0Tag, "zzzz", 4);
    EXPECT_EQ(platform::colorProfileProblem(profile.data(), profile.size(), ColorModel::rgb).empty(), kept);
    const Ref<DecodedImage> image = decoded(color_fixture::pngWithProfile(8, 4, {200, 120, 40}, profile));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->colorProfile() != nullptr, kept);
  }
}

// A table profile is drawn with the table of the intent its header names, as littlecms converts
// with that intent: perceptual (A2B0), relative colorimetric (A2B1), saturation (A2B2; A2B0 when
// the profile has none, as littlecms falls back), absolute as relative colorimetric; never with
// another table. Decoded from PNG and JPEG, and converted on a drawing surface.
TEST(ColorProfile, DrawingFollowsTheProfilesIntent) {
  const std::array<uint8_t, 3> colour = {220, 90, 30};
  // The colour through each of the three tables (0: A2B0, 1: A2B1, 2: A2B2), plainly apart.
  const std::vector<uint8_t> tables = color_fixture::twoIntentTableProfile(cmsSigRgbData, INTENT_PERCEPTUAL, true);
  std::vector<uint8_t> through[3];
  for (int t = 0; t < 3; ++t) through[t] = color_fixture::toSRGB(tables, TYPE_RGB_8, colour.data(), 1, t);
  struct Case {
    cmsUInt32Number header;
    bool saturationTable;
    cmsUInt32Number drawn;
    int table;
  };
  const Case cases[] = {{INTENT_PERCEPTUAL, true, INTENT_PERCEPTUAL, 0},
                        {INTENT_RELATIVE_COLORIMETRIC, true, INTENT_RELATIVE_COLORIMETRIC, 1},
                        {INTENT_SATURATION, true, INTENT_SATURATION, 2},
                        {INTENT_SATURATION, false, INTENT_SATURATION, 0},
                        {INTENT_ABSOLUTE_COLORIMETRIC, true, INTENT_RELATIVE_COLORIMETRIC, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("header intent " + std::to_string(c.header) + (c.saturationTable ? ", with" : ", without") +
                 " a saturation table");
    const std::vector<uint8_t> profile =
        color_fixture::twoIntentTableProfile(cmsSigRgbData, c.header, c.saturationTable);
    const std::vector<uint8_t> expected = color_fixture::toSRGB(profile, TYPE_RGB_8, colour.data(), 1, c.drawn);
    for (int t = 0; t < 3; ++t) {
      int apart = 0;
      for (int ch = 0; ch < 3; ++ch) apart = std::max(apart, std::abs(expected[ch] - through[t][ch]));
      if (t == c.table) ASSERT_LE(apart, 2) << "table " << t;
      else ASSERT_GT(apart, 50) << "table " << t;  // the tables differ plainly
    }
    EXPECT_EQ(platform::drawingIntent(profile.data(), profile.size()), c.drawn);
    for (const std::vector<uint8_t>& file :
         {color_fixture::pngWithProfile(8, 4, colour, profile), color_fixture::jpegWithProfile(8, 8, colour, profile)}) {
      const Ref<DecodedImage> image = decoded(file);
      ASSERT_TRUE(image && image->colorProfile());
      const std::vector<uint8_t> own = color_fixture::toSRGB(profile, TYPE_RGBA_8, image->rgba().data(), 1, c.drawn);
      expectEveryPixelNear(*DecodedImage::inSRGB(image), own, 2);
    }
    // The drawing surfaces' premultiplied BGRA: half-clear, its colour premultiplied.
    uint8_t bgra[4] = {static_cast<uint8_t>(colour[2] / 2), static_cast<uint8_t>(colour[1] / 2),
                       static_cast<uint8_t>(colour[0] / 2), 128};
    ASSERT_TRUE(platform::convertToSRGB(bgra, 1, platform::PixelOrder::premultipliedBGRA, profile));
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(bgra[2 - ch], expected[ch] / 2, 2) << ch;
    EXPECT_EQ(bgra[3], 128);
  }
  // A v4 profile of one float table, D2B0, whatever intent its header names, is drawn with that
  // table: littlecms would look for the intent's own table and the matrix (it has neither).
  std::vector<uint8_t> floatOnly = color_fixture::segmentedCurveProfile({1, 1, 1});
  const std::vector<uint8_t> perceptual = color_fixture::toSRGB(floatOnly, TYPE_RGB_8, colour.data(), 1, INTENT_PERCEPTUAL);
  for (const uint8_t header : {INTENT_RELATIVE_COLORIMETRIC, INTENT_SATURATION}) {
    floatOnly[67] = header;  // the header's intent, big-endian at 64
    EXPECT_EQ(platform::drawingIntent(floatOnly.data(), floatOnly.size()), INTENT_PERCEPTUAL);
    const Ref<DecodedImage> image = decoded(color_fixture::pngWithProfile(8, 4, colour, floatOnly));
    ASSERT_TRUE(image && image->colorProfile());
    expectEveryPixelNear(*DecodedImage::inSRGB(image), perceptual, 2);
  }
}

// Grey images with a profile of their own (a gamma-2.2 one, and a linear one as an image editor
// embeds) are converted from it to sRGB as they are decoded, JPEG and PNG alike, as littlecms
// converts them; the image then carries no profile, so no file stored from it carries a grey
// profile on RGB pixels (written as PNG whole or row by row, or as JPEG).
TEST(ColorProfile, GreyImagesAreConvertedFromTheirProfile) {
  const platform::testing::ScratchDirectory scratch("kv-color-");
  const std::string in = scratch.path() + "/in";
  const std::string out = scratch.path() + "/out.png";
  for (const double gamma : {2.2, 1.0}) {
    const std::vector<uint8_t> profile = color_fixture::grayProfile(gamma);
    for (const uint8_t value : {uint8_t{16}, uint8_t{128}, uint8_t{230}}) {
      const std::vector<uint8_t> expected = color_fixture::toSRGB(profile, TYPE_GRAY_8, &value, 1, INTENT_PERCEPTUAL);
      const std::pair<const char*, std::vector<uint8_t>> files[] = {
          {"jpeg", color_fixture::grayJPEGWithProfile(16, 8, value, profile)},
          {"png", color_fixture::grayPNGWithProfile(16, 8, value, profile)}};
      for (const auto& [kind, bytes] : files) {
        SCOPED_TRACE(std::string(kind) + ", gamma " + std::to_string(gamma) + ", grey " + std::to_string(value));
        const Ref<DecodedImage> image = decoded(bytes);
        ASSERT_TRUE(image);
        EXPECT_FALSE(image->colorProfile());
        expectEveryPixelNear(*image, expected, 4);
        EXPECT_EQ(DecodedImage::inSRGB(image), image);
        const Ref<DecodedImage> stored = DecodedImage::imageWithData(*image->pngData());
        ASSERT_TRUE(stored);
        EXPECT_FALSE(stored->colorProfile());
        expectWrittenRowByRowNear(bytes, in, out, expected, 4);
      }
    }
  }
  // An RGB image's grey profile, and a grey image's RGB one, describe other pixels: dropped.
  const std::vector<uint8_t> grey = color_fixture::grayProfile(2.2);
  EXPECT_FALSE(platform::colorProfileProblem(grey.data(), grey.size(), ColorModel::rgb).empty());
  const std::vector<uint8_t> p3 = color_fixture::displayP3Profile();
  const Ref<DecodedImage> greyWithP3 = decoded(color_fixture::grayJPEGWithProfile(8, 8, 100, p3));
  ASSERT_TRUE(greyWithP3);
  EXPECT_FALSE(greyWithP3->colorProfile());
  expectEveryPixelNear(*greyWithP3, {100, 100, 100}, 2);
}

// A CMYK (or YCCK) JPEG with a printer's profile: its inks (inverted first when the file has an
// Adobe marker) are converted from the profile to sRGB as littlecms converts them, not by the
// formula kept for inks without a profile; decoded, scaled, written as PNG row by row, and the image
// carries no profile.
TEST(ColorProfile, InkJPEGsAreConvertedFromTheirProfile) {
  const std::vector<uint8_t> profile = color_fixture::twoIntentTableProfile(cmsSigCmykData, INTENT_PERCEPTUAL);
  const platform::testing::ScratchDirectory scratch("kv-color-");
  const std::string in = scratch.path() + "/in.jpg";
  const std::string out = scratch.path() + "/out.png";
  const uint8_t patches[][4] = {{0, 255, 0, 0}, {255, 0, 0, 0}, {0, 0, 255, 40}, {30, 60, 90, 120}};
  struct Case {
    const char* what;
    J_COLOR_SPACE space;
    bool adobe;
  };
  const Case cases[] = {{"CMYK, Adobe", JCS_CMYK, true}, {"YCCK, Adobe", JCS_YCCK, true}, {"CMYK, no marker", JCS_CMYK, false}};
  // The formula for inks without a profile is far from this one's conversion.
  const std::vector<uint8_t> mixed = color_fixture::toSRGB(profile, TYPE_CMYK_8, patches[3], 1, INTENT_PERCEPTUAL);
  ASSERT_GT(std::abs(mixed[0] - (255 - 30) * (255 - 120) / 255), 30);
  for (const auto& inks : patches) {
    const std::vector<uint8_t> expected = color_fixture::toSRGB(profile, TYPE_CMYK_8, inks, 1, INTENT_PERCEPTUAL);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", inks " + std::to_string(inks[0]) + " " + std::to_string(inks[1]) + " " +
                   std::to_string(inks[2]) + " " + std::to_string(inks[3]));
      const std::vector<uint8_t> bytes = jpeg_fixture::inksJPEG(16, 16, inks, c.space, c.adobe, profile);
      const Ref<DecodedImage> image = decoded(bytes);
      ASSERT_TRUE(image);
      EXPECT_FALSE(image->colorProfile());
      expectEveryPixelNear(*image, expected, 4);
      const Ref<DecodedImage> scaled = platform::decodeImageScaledTo(platform::EncodedSource{bytes.data(), bytes.size()}, 4, 4,
                                                                     platform::DecodeBounds::ofBitmap(1u << 20));
      ASSERT_TRUE(scaled);
      expectEveryPixelNear(*scaled, expected, 4);
      expectWrittenRowByRowNear(bytes, in, out, expected, 4);
    }
  }
}

// A press profile as printers ship it: an 8-bit table of 17^4 x 3 entries for each of its
// perceptual (A2B0) and relative colorimetric (A2B1) conversions from inks, and a 51^3 x 4 one
// back (B2A0), over 1 MB in all. Drawing from inks reads one table, so it is kept: a CMYK JPEG of
// it is drawn, and written as PNG, as littlecms draws it with the header's intent.
TEST(ColorProfile, APressProfileIsKept) {
  const std::vector<uint8_t> press = color_fixture::pressProfile(true);
  ASSERT_GT(press.size(), 1000000u);
  EXPECT_EQ(platform::colorProfileProblem(press.data(), press.size(), ColorModel::cmyk), "");

  const platform::testing::ScratchDirectory scratch("kv-color-");
  const uint8_t patches[][4] = {{0, 0, 0, 0},    {255, 0, 0, 0},   {0, 255, 0, 0}, {0, 0, 255, 0},
                                {0, 0, 0, 255}, {30, 60, 90, 120}, {200, 10, 120, 30}};
  std::array<double, 3> drift = {0, 0, 0};
  for (const auto& inks : patches) {
    SCOPED_TRACE(std::to_string(inks[0]) + " " + std::to_string(inks[1]) + " " + std::to_string(inks[2]) + " " +
                 std::to_string(inks[3]));
    const std::vector<uint8_t> expected = color_fixture::toSRGB(press, TYPE_CMYK_8, inks, 1, INTENT_PERCEPTUAL);
    const std::vector<uint8_t> bytes = jpeg_fixture::inksJPEG(16, 16, inks, JCS_CMYK, true, press);
    const Ref<DecodedImage> image = decoded(bytes);
    ASSERT_TRUE(image);
    expectEveryPixelNear(*image, expected, 8);
    for (int c = 0; c < 3; ++c) drift[c] += std::abs(image->rgba()[c] - expected[c]);
    expectWrittenRowByRowNear(bytes, scratch.path() + "/in.jpg", scratch.path() + "/out.png", expected, 8);
  }
  for (int c = 0; c < 3; ++c) EXPECT_LE(drift[c] / std::size(patches), 4.0) << "channel " << c;
}

// One transform per distinct profile in a process: a hundred photos of one camera's profile,
// decoded and drawn on four threads at once, build one, its check included; the images share one
// copy of the profile's bytes.
TEST(ColorProfile, OneTransformForEveryImageOfAProfile) {
  const std::vector<uint8_t> profile = color_fixture::displayP3Profile(7);  // no other test's profile
  const std::vector<uint8_t> photo = color_fixture::jpegWithProfile(16, 16, {230, 20, 40}, profile);
  const size_t builtBefore = platform::colorTransformsBuilt();
  std::vector<Ref<DecodedImage>> images(100);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < images.size(); i += 4) {
        images[i] = decoded(photo);
        if (images[i]) (void)DecodedImage::inSRGB(images[i]);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(platform::colorTransformsBuilt() - builtBefore, 1u);
  for (const Ref<DecodedImage>& image : images) {
    ASSERT_TRUE(image && image->colorProfile());
    EXPECT_EQ(image->colorProfile().get(), images.front()->colorProfile().get());
  }
}

// A transform is built outside the cache's lock: while one profile's build is held up (a hook
// holds it until the test lets it go), another profile's transform is built and used; a second
// thread meeting the held profile waits for its one build instead of making another, and both
// get the same transform. A lock held through the build shows as a wait past its deadline.
TEST(ColorProfile, ASlowBuildHoldsUpOnlyItsOwnProfile) {
  const std::vector<uint8_t> slow = color_fixture::displayP3Profile(13);  // no other test's profiles
  const std::vector<uint8_t> other = color_fixture::displayP3Profile(14);
  std::mutex mutex;
  std::condition_variable changed;
  bool slowStarted = false, released = false, secondWaiting = false;
  const auto waitFor = [&](std::unique_lock<std::mutex>& lock, const bool& flag) {
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return flag; });  // a deadline, not a timing
  };
  bool releasedInTime = true;
  const TransformHook hook([&](const std::vector<uint8_t>& profile, bool building) {
    if (profile != slow) return;
    std::unique_lock<std::mutex> lock(mutex);
    if (!building) {
      secondWaiting = true;
    } else if (!slowStarted) {
      slowStarted = true;
      changed.notify_all();
      if (!waitFor(lock, released)) releasedInTime = false;
      return;
    }
    changed.notify_all();
  });
  const size_t builtBefore = platform::colorTransformsBuilt();
  platform::ColorProfile first, second;
  std::jthread slowThread, secondThread;
  // The slow build let go, however the test ends: then the threads are joined (declared before,
  // they go after), then the hook removed.
  const auto release = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  };
  const AtEnd releaseAtEnd(release);
  slowThread = std::jthread([&] { first = platform::usableColorProfile(slow.data(), slow.size()); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(waitFor(lock, slowStarted));
  }
  // Built and drawn while the slow one is held.
  const Ref<DecodedImage> image = decoded(color_fixture::jpegWithProfile(8, 8, {230, 20, 40}, other));
  ASSERT_TRUE(image && image->colorProfile());
  EXPECT_NE(DecodedImage::inSRGB(image), image);
  secondThread = std::jthread([&] { second = platform::usableColorProfile(slow.data(), slow.size()); });
  bool waited = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    waited = waitFor(lock, secondWaiting);
  }
  release();
  slowThread.join();
  secondThread.join();
  EXPECT_TRUE(releasedInTime) << "the other profile's transform waited for the slow build";
  EXPECT_TRUE(waited) << "the second thread did not wait for the slow profile's build";
  EXPECT_EQ(platform::colorTransformsBuilt() - builtBefore, 2u);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first.get(), second.get());
}

// littlecms's memory is capped per transform: a profile whose transform needs more than the cap
// (lowered here below what a Display P3 transform takes) is dropped, told on one line, the image
// kept as sRGB, and the process goes on to build others. Under the cap kMaxColorTransformBytes,
// a CMYK press profile of 17^4 grid points (2.6 MB at littlecms's peak) converts.
TEST(ColorProfile, LittlecmsMemoryIsCappedPerTransform) {
  platform::testing::DiagnosticLines diagnostics;
  Ref<DecodedImage> dropped;
  {
    const TransformMemoryCap cap(64 << 10);
    const std::vector<uint8_t> p3 = color_fixture::displayP3Profile(15);
    dropped = decoded(color_fixture::jpegWithProfile(8, 8, {230, 20, 40}, p3));
  }
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->colorProfile());
  const std::vector<std::string> lines = diagnostics.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("littlecms needs more than 0.1 MB of memory to convert"), std::string::npos) << lines[0];
  diagnostics.clear();
  const std::vector<uint8_t> press = color_fixture::pressProfile();
  const uint8_t inks[4] = {30, 60, 90, 120};
  const std::vector<uint8_t> expected = color_fixture::toSRGB(press, TYPE_CMYK_8, inks, 1, INTENT_PERCEPTUAL);
  const Ref<DecodedImage> kept = decoded(jpeg_fixture::inksJPEG(16, 16, inks, JCS_CMYK, false, press));
  ASSERT_TRUE(kept);
  expectEveryPixelNear(*kept, expected, 4);
  EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{});
}

// A profile is bounded by what its conversion reads, not by its size: a press profile of the
// common prepress shape (three 17^4 tables from inks, three 33^3 back, a gamut tag: 2.4 MB), a
// display profile of 45^3 tables both ways (1.1 MB) and Display P3 with 1.5 MB of copyright text
// are kept, no line told, and drawn as littlecms draws from the whole profile (within 1 level on
// average). littlecms holds no copy of the tags it does not read: they convert under a cap of
// 3 MiB, which the press profile's bytes and its transform together would pass.
TEST(ColorProfile, AProfileIsKeptForWhatItsConversionReadsWhateverItsSize) {
  platform::testing::DiagnosticLines diagnostics;
  const TransformMemoryCap cap(3 << 20);
  struct Case {
    const char* what;
    std::vector<uint8_t> profile;
    bool inks;
    size_t atLeast;
  };
  const Case cases[] = {
      {"press", color_fixture::commonTableProfile(true, 17), true, 2'300'000},
      {"display", color_fixture::commonTableProfile(false, 45), false, 1'000'000},
      {"Display P3, 1.5 MB of text", color_fixture::displayP3Profile(1'500'000), false, 1'500'000},
  };
  const uint8_t patches[][4] = {{0, 0, 0, 0},    {255, 0, 0, 0},     {0, 255, 0, 0},    {0, 0, 255, 0},
                                {0, 0, 0, 255}, {30, 60, 90, 120}, {200, 10, 120, 30}, {230, 20, 40, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.profile.size(), c.atLeast);
    EXPECT_EQ(platform::colorProfileProblem(c.profile.data(), c.profile.size(), c.inks ? ColorModel::cmyk : ColorModel::rgb),
              "");
    double drift = 0;
    for (const auto& patch : patches) {
      SCOPED_TRACE(std::to_string(patch[0]) + " " + std::to_string(patch[1]) + " " + std::to_string(patch[2]) + " " +
                   std::to_string(patch[3]));
      const std::vector<uint8_t> expected =
          color_fixture::toSRGB(c.profile, c.inks ? TYPE_CMYK_8 : TYPE_RGB_8, patch, 1, INTENT_PERCEPTUAL);
      const Ref<DecodedImage> image =
          decoded(c.inks ? jpeg_fixture::inksJPEG(16, 16, patch, JCS_CMYK, true, c.profile)
                         : color_fixture::jpegWithProfile(16, 16, {patch[0], patch[1], patch[2]}, c.profile));
      ASSERT_TRUE(image);
      EXPECT_EQ(image->colorProfile() != nullptr, !c.inks);  // inks are converted as they are decoded
      const Ref<DecodedImage> drawn = DecodedImage::inSRGB(image);
      expectEveryPixelNear(*drawn, expected, 4);
      for (int channel = 0; channel < 3; ++channel) drift += std::abs(drawn->rgba()[channel] - expected[channel]);
    }
    EXPECT_LE(drift / (3 * std::size(patches)), 1.0);
  }
  EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{});
}

// A transform is built before the decode takes its own memory (a progressive JPEG's coefficients, its
// bitmap), so its building may use what they will take, while what it keeps is counted beside them:
// a progressive photo whose decode leaves only 1.5 MB beside its 45^3 display profile (1.1 MB)
// keeps it, stored byte for byte; with 0.1 MB left it is dropped on one line naming memory.
TEST(ColorProfile, ATransformIsBuiltInWhatTheDecodeHasNotTakenYet) {
  const std::vector<uint8_t> display = color_fixture::commonTableProfile(false, 45);
  const std::vector<uint8_t> photo = color_fixture::jpegWithProfile(1000, 1000, {200, 120, 40}, display, true);
  // The coefficients of three full-size components and the bitmap.
  const uint64_t decode = uint64_t{3} * 1000 * 1000 * 2 + uint64_t{1000} * 1000 * 4;
  for (const auto& [left, kept] : {std::pair<uint64_t, bool>{1'500'000, true}, {100'000, false}}) {
    SCOPED_TRACE(left);
    platform::testing::DiagnosticLines diagnostics;
    const Ref<DecodedImage> image = DecodedImage::imageWithBytes(
        photo.data(), photo.size(), platform::DecodeBounds{1u << 20, decode + display.size() + left});
    ASSERT_TRUE(image);
    ASSERT_EQ(image->colorProfile() != nullptr, kept);
    if (kept) {
      EXPECT_TRUE(*image->colorProfile() == display);
      EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{});
    } else {
      ASSERT_EQ(diagnostics.lines().size(), 1u);
      EXPECT_NE(diagnostics.lines()[0].find("memory"), std::string::npos) << diagnostics.lines()[0];
    }
  }
}

// A profile dropped for what littlecms keeps for its transform lets the transform go with it: two
// photos in a row with that profile, their decodes sparing 0.1 MB beside it, are each dropped on the
// same line naming memory, the second judged by what the first's transform kept before any is built
// again; and none is left in the cache: a photo sparing 1.5 MB builds it anew and keeps the profile.
TEST(ColorProfile, ADroppedProfilesTransformIsNotLeftInTheCache) {
  std::vector<uint8_t> display = color_fixture::commonTableProfile(false, 45);
  display[display.size() / 2] ^= 0x5a;  // a table entry of its own: no transform of it is built yet
  const std::vector<uint8_t> photo = color_fixture::jpegWithProfile(1000, 1000, {200, 120, 40}, display, true);
  const uint64_t decode = uint64_t{3} * 1000 * 1000 * 2 + uint64_t{1000} * 1000 * 4;
  const size_t builtBefore = platform::colorTransformsBuilt();
  std::vector<std::string> lines;
  for (int photos = 0; photos < 2; ++photos) {
    platform::testing::DiagnosticLines diagnostics;
    const Ref<DecodedImage> image = DecodedImage::imageWithBytes(
        photo.data(), photo.size(), platform::DecodeBounds{1u << 20, decode + display.size() + 100'000});
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->colorProfile());
    ASSERT_EQ(diagnostics.lines().size(), 1u);
    lines.push_back(diagnostics.lines()[0]);
  }
  EXPECT_NE(lines[0].find("littlecms keeps"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(platform::colorTransformsBuilt() - builtBefore, 1u);
  platform::testing::DiagnosticLines diagnostics;
  const Ref<DecodedImage> image = DecodedImage::imageWithBytes(
      photo.data(), photo.size(), platform::DecodeBounds{1u << 20, decode + display.size() + 1'500'000});
  ASSERT_TRUE(image);
  ASSERT_TRUE(image->colorProfile());
  EXPECT_TRUE(*image->colorProfile() == display);
  EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{});
  EXPECT_EQ(platform::colorTransformsBuilt() - builtBefore, 2u);
}

// A version 4 matrix profile drawn perceptually gets littlecms's black point compensation, which
// finds the profile's black through its relative colorimetric pipeline: its colorants and curves.
// Of one whose black is not zero (its curves start at 0.03, its media black point says so too) and
// which carries 1 MB that no conversion reads, an image only drawn keeps just the tags read, and
// draws dark colours as littlecms draws them from the whole profile (which the compensation moves
// plainly from the relative colorimetric drawing).
TEST(ColorProfile, AKeptMatrixProfilesBlackPointIsDrawnAsLittlecmsDrawsIt) {
  const cmsCIExyY white = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries = {{0.640, 0.330, 1.0}, {0.300, 0.600, 1.0}, {0.150, 0.060, 1.0}};
  // Y = (0.97 X)^2.2 + 0.03, and 0.03 below X = 0 (type 5: (aX + b)^g + e from d, else cX + f).
  const cmsFloat64Number lifted[7] = {2.2, 0.97, 0, 0, 0, 0.03, 0.03};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 5, lifted);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE built = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  const cmsCIEXYZ black = {0.0296, 0.0307, 0.0253};
  cmsWriteTag(built, cmsSigMediaBlackPointTag, &black);
  cmsMLU* text = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(text, "en", "US", ("Lifted black" + std::string(1'000'000, '.')).c_str());
  cmsWriteTag(built, cmsSigCopyrightTag, text);
  cmsMLUfree(text);
  const std::vector<uint8_t> profile = color_fixture::saved(built);
  ASSERT_GE(profile[8], 4);  // version 4
  platform::testing::DiagnosticLines diagnostics;
  for (const std::array<uint8_t, 3> colour : {std::array<uint8_t, 3>{0, 0, 0}, {12, 8, 20}, {40, 40, 40}, {90, 30, 10}}) {
    SCOPED_TRACE(std::to_string(colour[0]) + " " + std::to_string(colour[1]) + " " + std::to_string(colour[2]));
    const std::vector<uint8_t> bytes = color_fixture::jpegWithProfile(16, 16, colour, profile);
    platform::DecodeBounds bounds{DecodedImage::kMaxPixels, 4u << 20};
    bounds.profileForDrawing = true;
    const Ref<DecodedImage> image = DecodedImage::imageWithBytes(bytes.data(), bytes.size(), bounds);
    ASSERT_TRUE(image && image->colorProfile());
    EXPECT_LT(image->colorProfile()->size(), 4096u);
    const std::vector<uint8_t> expected = color_fixture::toSRGB(profile, TYPE_RGBA_8, image->rgba().data(), 1, INTENT_PERCEPTUAL);
    expectEveryPixelNear(*DecodedImage::inSRGB(image), expected, 1);
    if (colour[0] == 0) {  // the compensation shows
      const std::vector<uint8_t> relative =
          color_fixture::toSRGB(profile, TYPE_RGBA_8, image->rgba().data(), 1, INTENT_RELATIVE_COLORIMETRIC);
      EXPECT_GT(std::abs(relative[1] - expected[1]), 20);
    }
  }
  EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{});
}

// The tables of the intent the header names are the ones counted: a version 4 profile naming the
// relative colorimetric intent, with a perceptual D2B0 of one matrix and a D2B1 of 3,000 (1.3 s
// for littlecms to build, machine speed 16.9), is dropped for D2B1's weight, told on one line,
// before littlecms builds anything.
TEST(ColorProfile, TheTablesOfTheHeadersIntentAreCounted) {
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  cmsHPROFILE made = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(made, 4.3);
  cmsSetDeviceClass(made, cmsSigDisplayClass);
  cmsSetColorSpace(made, cmsSigRgbData);
  cmsSetPCS(made, cmsSigXYZData);
  cmsSetHeaderRenderingIntent(made, INTENT_RELATIVE_COLORIMETRIC);
  cmsWriteTag(made, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  for (const size_t matrices : {size_t{1}, size_t{3000}}) {
    cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 3, 3);
    for (size_t i = 0; i < matrices; ++i) {
      cmsPipelineInsertStage(pipeline, cmsAT_END,
                             cmsStageAllocMatrix(nullptr, 3, 3, i + 1 == matrices ? color_fixture::kSRGBToXYZ : identity, nullptr));
    }
    cmsWriteTag(made, matrices == 1 ? cmsSigDToB0Tag : cmsSigDToB1Tag, pipeline);
    cmsPipelineFree(pipeline);
  }
  const std::vector<uint8_t> profile = color_fixture::saved(made);
  EXPECT_EQ(platform::drawingIntent(profile.data(), profile.size()), static_cast<uint32_t>(INTENT_RELATIVE_COLORIMETRIC));
  platform::testing::DiagnosticLines diagnostics;
  const size_t builtBefore = platform::colorTransformsBuilt();
  const Ref<DecodedImage> image = decoded(color_fixture::jpegWithProfile(8, 8, {230, 20, 40}, profile));
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->colorProfile());
  EXPECT_EQ(platform::colorTransformsBuilt(), builtBefore);
  const std::vector<std::string> lines = diagnostics.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("its stages weigh more than 32 curves"), std::string::npos) << lines[0];
}

// littlecms's memory grown by its realloc (a text's pool doubling as it fills) is counted against
// the cap as new memory is: a text of 40,000 wide characters (160 KB) cannot be set in a context
// capped at 64 KiB, and can in one of 8 MiB.
TEST(ColorProfile, LittlecmsMemoryGrownInPlaceIsCapped) {
  const std::wstring text(40000, L'x');
  for (const size_t cap : {size_t{64} << 10, size_t{8} << 20}) {
    SCOPED_TRACE(cap);
    bool used = false;
    bool set = false;
    platform::withColorContextForTesting(cap, [&](void* context) {
      used = true;
      cmsMLU* mlu = cmsMLUalloc(static_cast<cmsContext>(context), 1);
      set = mlu != nullptr && cmsMLUsetWide(mlu, "en", "US", text.c_str()) != 0;
      if (mlu != nullptr) cmsMLUfree(mlu);
    });
    ASSERT_TRUE(used);
    EXPECT_EQ(set, cap > (1u << 20));
  }
}

}  // namespace
