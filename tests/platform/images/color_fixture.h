// Colour-managed test files (tests that include this link littlecms, libjpeg, libwebp and zlib):
// ICC profiles made with littlecms (Display P3 as a phone's camera embeds it, sRGB), JPEG, PNG and
// WebP files that embed one, and littlecms's own conversion to sRGB as the oracle of drawn pixels.
#pragma once

#include <lcms2.h>
#include <webp/encode.h>
#include <zlib.h>

#include <array>
#include <cstdint>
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
