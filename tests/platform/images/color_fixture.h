// Colour-managed test files (tests that include this link littlecms, libjpeg, libwebp and zlib):
// ICC profiles made with littlecms (Display P3 as a phone's camera embeds it, sRGB), JPEG, PNG and
// WebP files that embed one, and littlecms's own conversion to sRGB as the oracle of drawn pixels.
#pragma once

#include <lcms2.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include "platform/images/jpeg_fixture.h"
#include "platform/images/png_fixture.h"

namespace color_fixture {

/// The bytes of `profile` (closed here).
inline std::vector<uint8_t> saved(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

/// Display P3: the P3 primaries, D65 white and the sRGB tone curve; a `padding` of bytes in its
/// copyright text makes it as large as a test needs (a profile of more than one JPEG marker).
inline std::vector<uint8_t> displayP3Profile(size_t padding = 0) {
  const cmsCIExyY white = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  const cmsFloat64Number sRGBCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, sRGBCurve);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  cmsMLU* text = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(text, "en", "US", ("Display P3" + std::string(padding, '.')).c_str());
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
  cmsMLUfree(text);
  return saved(profile);
}

inline std::vector<uint8_t> sRGBProfile() { return saved(cmsCreate_sRGBProfile()); }

/// The sRGB primaries' matrix to XYZ (D50).
inline constexpr double kSRGBToXYZ[9] = {0.4360747, 0.3850649, 0.1430804, 0.2225045, 0.7168786,
                                         0.0606169, 0.0139322, 0.0971045, 0.7141733};

/// A v4 RGB profile of float tags only (D2B0: a curve set, then the sRGB primaries' matrix to XYZ),
/// each curve y = x^2.2 made of as many segments as `segments` gives it (0 to 1 cut evenly), as a
/// tool writes curves it has fitted piece by piece.
inline std::vector<uint8_t> segmentedCurveProfile(std::array<uint32_t, 3> segments) {
  cmsToneCurve* curves[3];
  for (int c = 0; c < 3; ++c) {
    std::vector<cmsCurveSegment> pieces(segments[c]);
    for (uint32_t i = 0; i < segments[c]; ++i) {
      cmsCurveSegment& piece = pieces[i];
      piece = cmsCurveSegment{};
      piece.x0 = i == 0 ? -1e22f : static_cast<float>(i) / static_cast<float>(segments[c]);
      piece.x1 = i + 1 == segments[c] ? 1e22f : static_cast<float>(i + 1) / static_cast<float>(segments[c]);
      piece.Type = 6;  // Y = (a X + b)^gamma + c
      piece.Params[0] = 2.2;
      piece.Params[1] = 1;
    }
    curves[c] = cmsBuildSegmentedToneCurve(nullptr, segments[c], pieces.data());
  }
  cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 3, 3);
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, curves));
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocMatrix(nullptr, 3, 3, kSRGBToXYZ, nullptr));
  for (cmsToneCurve* curve : curves) cmsFreeToneCurve(curve);
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 4.3);
  cmsSetDeviceClass(profile, cmsSigDisplayClass);
  cmsSetColorSpace(profile, cmsSigRgbData);
  cmsSetPCS(profile, cmsSigXYZData);
  cmsWriteTag(profile, cmsSigDToB0Tag, pipeline);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsPipelineFree(pipeline);
  return saved(profile);
}

/// What a table to Lab holds at each of its grid points: the point's values as sRGB (inks: the
/// light they leave, ((1 - ink) x (1 - black))^`power`, as sRGB), permuted as `order` asks (0: as
/// they are, 1: first and last swapped, 2: rotated, R, G, B taken from G, B, R), in Lab.
struct LabTable {
  bool inks = false;
  double power = 1.6;
  int order = 0;
};

/// A table pipeline of `table`'s values from RGB or CMYK (`table.inks`) to Lab: identity curves,
/// a 16-bit grid of `side` points a side, identity curves.
inline cmsPipeline* labTablePipeline(const LabTable& table, cmsUInt32Number side) {
  struct Sampling {
    cmsHTRANSFORM toLab;
    LabTable table;
  };
  cmsHPROFILE sRGB = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  Sampling sampling{cmsCreateTransform(sRGB, TYPE_RGB_16, lab, TYPE_Lab_16, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE), table};
  const cmsUInt32Number channels = table.inks ? 4 : 3;
  cmsStage* grid = cmsStageAllocCLut16bit(nullptr, side, channels, 3, nullptr);
  cmsStageSampleCLut16bit(
      grid,
      [](const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) -> cmsInt32Number {
        const Sampling& s = *static_cast<const Sampling*>(cargo);
        cmsUInt16Number rgb[3];
        for (int c = 0; c < 3; ++c) {
          if (!s.table.inks) {
            rgb[c] = in[c];
            continue;
          }
          // Inks spread on paper: the light they leave darkened by a power.
          const double light = (65535.0 - in[c]) * (65535.0 - in[3]) / (65535.0 * 65535.0);
          rgb[c] = static_cast<cmsUInt16Number>(std::pow(light, s.table.power) * 65535.0 + 0.5);
        }
        if (s.table.order == 1) std::swap(rgb[0], rgb[2]);
        if (s.table.order == 2) std::rotate(rgb, rgb + 1, rgb + 3);
        cmsDoTransform(s.toLab, rgb, out, 1);
        return 1;
      },
      &sampling, 0);
  cmsDeleteTransform(sampling.toLab);
  cmsCloseProfile(lab);
  cmsCloseProfile(sRGB);
  cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, channels, 3);
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, channels, nullptr));
  cmsPipelineInsertStage(pipeline, cmsAT_END, grid);
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  return pipeline;
}

/// A v4 table profile of `model` data (cmsSigRgbData or cmsSigCmykData) to Lab, whose perceptual
/// (A2B0) and relative colorimetric (A2B1) tables differ, with `intent` in its header. Perceptual:
/// the values as sRGB (inks: the light they leave, ((1 - ink) × (1 - black))^1.6, as sRGB); relative: the
/// same with its first and last channels swapped, so an image drawn with the wrong table is plainly
/// wrong; with `saturationTable`, a third, saturation table (A2B2): the values rotated (R, G, B
/// taken from G, B, R). A CMYK one is a printer's profile.
inline std::vector<uint8_t> twoIntentTableProfile(cmsColorSpaceSignature model, cmsUInt32Number intent,
                                                  bool saturationTable = false) {
  const bool inks = model == cmsSigCmykData;
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 4.3);
  cmsSetDeviceClass(profile, inks ? cmsSigOutputClass : cmsSigDisplayClass);
  cmsSetColorSpace(profile, model);
  cmsSetPCS(profile, cmsSigLabData);
  cmsSetHeaderRenderingIntent(profile, intent);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  for (int table = 0; table < (saturationTable ? 3 : 2); ++table) {
    cmsPipeline* pipeline = labTablePipeline({inks, 1.6, table}, inks ? 9 : 17);
    cmsWriteTag(profile, table == 0 ? cmsSigAToB0Tag : table == 1 ? cmsSigAToB1Tag : cmsSigAToB2Tag, pipeline);
    cmsPipelineFree(pipeline);
  }
  return saved(profile);
}

/// A v2 printer's profile of CMYK inks to Lab as presses have them: a table of 17^4 grid points
/// (the light the inks leave as sRGB, ((1 - ink) x (1 - black))^1.6) as its perceptual A2B0, 16-bit.
/// `shipped`: as printers ship one, over 1 MB: 8-bit tables, a relative colorimetric A2B1 that
/// differs (^1.2) and a 51^3 x 4 table back to inks (B2A0).
inline std::vector<uint8_t> pressProfile(bool shipped = false) {
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 2.1);
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetPCS(profile, cmsSigLabData);
  cmsSetHeaderRenderingIntent(profile, INTENT_PERCEPTUAL);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  std::vector<std::pair<cmsTagSignature, double>> tables = {{cmsSigAToB0Tag, 1.6}};
  if (shipped) tables.emplace_back(cmsSigAToB1Tag, 1.2);
  for (const auto& [tag, power] : tables) {
    cmsPipeline* pipeline = labTablePipeline({true, power, 0}, 17);
    if (shipped) cmsPipelineSetSaveAs8bitsFlag(pipeline, TRUE);
    cmsWriteTag(profile, tag, pipeline);
    cmsPipelineFree(pipeline);
  }
  if (shipped) {
    cmsPipeline* back = cmsPipelineAlloc(nullptr, 3, 4);
    cmsPipelineInsertStage(back, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsPipelineInsertStage(back, cmsAT_END, cmsStageAllocCLut16bit(nullptr, 51, 3, 4, nullptr));
    cmsPipelineInsertStage(back, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    cmsPipelineSetSaveAs8bitsFlag(back, TRUE);
    cmsWriteTag(profile, cmsSigBToA0Tag, back);
    cmsPipelineFree(back);
  }
  return saved(profile);
}

/// A pipeline of `inputs` to `outputs` channels through a 16-bit grid of `side` points a side,
/// all zero: a table no drawing from a device reads (one back to the device, a gamut tag).
inline cmsPipeline* unreadTablePipeline(cmsUInt32Number inputs, cmsUInt32Number outputs, cmsUInt32Number side) {
  cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, inputs, outputs);
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, inputs, nullptr));
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocCLut16bit(nullptr, side, inputs, outputs, nullptr));
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, outputs, nullptr));
  return pipeline;
}

/// The profiles of the common shapes, of tables larger than the conversion reads, 16-bit, version
/// 2, to Lab:
/// - a press profile (`side` 17: 2.4 MB): A2B0, A2B1 and A2B2 of `side`^4 points (the light the
///   inks leave as sRGB, ((1 - ink) x (1 - black))^1.6), B2A0, B2A1 and B2A2 of 33^3 points back
///   to inks, and a gamut tag of 33^3 points;
/// - a display profile as calibration software writes it (`side` 45: 1.1 MB): A2B0 (the values as
///   sRGB, red and blue swapped, so a drawing without it is plainly off) and B2A0, of `side`^3.
inline std::vector<uint8_t> commonTableProfile(bool press, cmsUInt32Number side) {
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 2.1);
  cmsSetDeviceClass(profile, press ? cmsSigOutputClass : cmsSigDisplayClass);
  cmsSetColorSpace(profile, press ? cmsSigCmykData : cmsSigRgbData);
  cmsSetPCS(profile, cmsSigLabData);
  cmsSetHeaderRenderingIntent(profile, INTENT_PERCEPTUAL);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsPipeline* forward = labTablePipeline({press, 1.6, press ? 0 : 1}, side);
  for (const cmsTagSignature tag : {cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigAToB2Tag}) {
    if (press || tag == cmsSigAToB0Tag) cmsWriteTag(profile, tag, forward);
  }
  cmsPipelineFree(forward);
  cmsPipeline* back = unreadTablePipeline(3, press ? 4 : 3, press ? 33 : side);
  for (const cmsTagSignature tag : {cmsSigBToA0Tag, cmsSigBToA1Tag, cmsSigBToA2Tag}) {
    if (press || tag == cmsSigBToA0Tag) cmsWriteTag(profile, tag, back);
  }
  cmsPipelineFree(back);
  if (press) {
    cmsPipeline* gamut = unreadTablePipeline(3, 1, 33);
    cmsWriteTag(profile, cmsSigGamutTag, gamut);
    cmsPipelineFree(gamut);
  }
  return saved(profile);
}

/// A grey profile of the D50 white and the tone curve y = x^`gamma` (1: linear).
inline std::vector<uint8_t> grayProfile(double gamma) {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
  cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  cmsFreeToneCurve(curve);
  return saved(profile);
}

/// littlecms's conversion of `count` pixels of `format` at `in` from `profile` to sRGB with
/// `intent`, as R, G, B.
inline std::vector<uint8_t> toSRGB(const std::vector<uint8_t>& profile, cmsUInt32Number format, const uint8_t* in,
                                   size_t count, cmsUInt32Number intent) {
  cmsHPROFILE source = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  cmsHPROFILE sRGB = cmsCreate_sRGBProfile();
  cmsHTRANSFORM transform = cmsCreateTransform(source, format, sRGB, TYPE_RGB_8, intent, 0);
  std::vector<uint8_t> out(3 * count);
  if (transform != nullptr) {
    cmsDoTransform(transform, in, out.data(), static_cast<cmsUInt32Number>(count));
    cmsDeleteTransform(transform);
  }
  cmsCloseProfile(source);
  cmsCloseProfile(sRGB);
  return out;
}

/// littlecms's conversion of the pixel `rgb` from `profile` to sRGB (perceptual).
inline std::array<uint8_t, 3> toSRGB(const std::vector<uint8_t>& profile, std::array<uint8_t, 3> rgb) {
  cmsHPROFILE source = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  cmsHPROFILE sRGB = cmsCreate_sRGBProfile();
  cmsHTRANSFORM transform = cmsCreateTransform(source, TYPE_RGB_8, sRGB, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  std::array<uint8_t, 3> out{};
  cmsDoTransform(transform, rgb.data(), out.data(), 1);
  cmsDeleteTransform(transform);
  cmsCloseProfile(source);
  cmsCloseProfile(sRGB);
  return out;
}

/// An iCCP chunk's data: its name, compression method 0 and the profile deflated.
inline std::vector<uint8_t> iCCP(const std::vector<uint8_t>& profile) {
  std::vector<uint8_t> out = {'I', 'C', 'C', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
  std::vector<uint8_t> compressed(compressBound(static_cast<uLong>(profile.size())));
  uLongf length = compressed.size();
  compress(compressed.data(), &length, profile.data(), static_cast<uLong>(profile.size()));
  out.insert(out.end(), compressed.begin(), compressed.begin() + static_cast<long>(length));
  return out;
}

/// A 4:4:4 JPEG of quality 95, every pixel `rgb`, embedding `profile` (APP2 markers), progressive
/// when asked.
inline std::vector<uint8_t> jpegWithProfile(uint32_t width, uint32_t height, std::array<uint8_t, 3> rgb,
                                            const std::vector<uint8_t>& profile, bool progressive = false) {
  std::vector<uint8_t> row;
  for (uint32_t x = 0; x < width; ++x) row.insert(row.end(), rgb.begin(), rgb.end());
  return jpeg_fixture::encoded(
      width, height, 3, JCS_RGB,
      [progressive](jpeg_compress_struct& info) {
        info.comp_info[0].h_samp_factor = info.comp_info[0].v_samp_factor = 1;
        jpeg_set_quality(&info, 95, TRUE);
        if (progressive) jpeg_simple_progression(&info);
      },
      row,
      [&profile](jpeg_compress_struct& info) {
        if (!profile.empty()) jpeg_write_icc_profile(&info, profile.data(), static_cast<unsigned int>(profile.size()));
      });
}

/// A grey JPEG (one component, quality 95), every pixel `value`, embedding `profile`.
inline std::vector<uint8_t> grayJPEGWithProfile(uint32_t width, uint32_t height, uint8_t value,
                                                const std::vector<uint8_t>& profile) {
  return jpeg_fixture::encoded(
      width, height, 1, JCS_GRAYSCALE, [](jpeg_compress_struct& info) { jpeg_set_quality(&info, 95, TRUE); },
      std::vector<uint8_t>(width, value), [&profile](jpeg_compress_struct& info) {
        jpeg_write_icc_profile(&info, profile.data(), static_cast<unsigned int>(profile.size()));
      });
}

/// An 8-bit grey PNG, every pixel `value`, embedding `profile`.
inline std::vector<uint8_t> grayPNGWithProfile(uint32_t width, uint32_t height, uint8_t value,
                                               const std::vector<uint8_t>& profile) {
  return png_fixture::pngFile(width, height, 8, 0, std::vector<uint8_t>(size_t{width} * height, value),
                              {{"iCCP", iCCP(profile)}});
}

/// An 8-bit RGB PNG, every pixel `rgb`, embedding `profile` (an iCCP chunk).
inline std::vector<uint8_t> pngWithProfile(uint32_t width, uint32_t height, std::array<uint8_t, 3> rgb,
                                           const std::vector<uint8_t>& profile) {
  return png_fixture::pngFile(width, height, 8, 2, png_fixture::samples8({rgb[0], rgb[1], rgb[2]}, size_t{width} * height),
                              {{"iCCP", iCCP(profile)}});
}

inline void appendLittleEndian(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

/// A lossless WebP (extended: VP8X, ICCP, VP8L), every pixel `rgb`, embedding `profile`.
inline std::vector<uint8_t> webpWithProfile(uint32_t width, uint32_t height, std::array<uint8_t, 3> rgb,
                                            const std::vector<uint8_t>& profile) {
  std::vector<uint8_t> rgba;
  for (size_t i = 0; i < size_t{width} * height; ++i) rgba.insert(rgba.end(), {rgb[0], rgb[1], rgb[2], 255});
  uint8_t* encoded = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(width), static_cast<int>(height),
                                             static_cast<int>(width * 4), &encoded);
  const std::vector<uint8_t> still(encoded, encoded + size);  // RIFF, size, WEBP, then the VP8L chunk
  WebPFree(encoded);
  const auto chunk = [](std::vector<uint8_t>& out, const char* kind, const std::vector<uint8_t>& payload) {
    out.insert(out.end(), kind, kind + 4);
    appendLittleEndian(out, static_cast<uint32_t>(payload.size()), 4);
    out.insert(out.end(), payload.begin(), payload.end());
    if (payload.size() % 2 != 0) out.push_back(0);
  };
  std::vector<uint8_t> vp8x = {0x20, 0, 0, 0};  // flags: ICC profile
  appendLittleEndian(vp8x, width - 1, 3);
  appendLittleEndian(vp8x, height - 1, 3);
  std::vector<uint8_t> body = {'W', 'E', 'B', 'P'};
  chunk(body, "VP8X", vp8x);
  chunk(body, "ICCP", profile);
  body.insert(body.end(), still.begin() + 12, still.end());
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
  appendLittleEndian(out, static_cast<uint32_t>(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace color_fixture
