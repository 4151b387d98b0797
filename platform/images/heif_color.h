// A HEIF picture's colours (internal to platform/images: heif_coding.h): its YCbCr samples to RGB by
// the matrix and range its file or its picture names, and its colour profile: the ICC profile its
// file has, or one made from its nclx description.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/images/color_profile.h"
#include "platform/images/heif_boxes.h"

namespace platform::heif {

/// YCbCr to RGB by a matrix of ITU-T H.273 and the samples' range, as tables of the
/// contributions of samples of `bits` bits, in 1/65536 of an 8-bit level.
struct YCbCrToRGB {
  std::vector<int32_t> luma, redCr, greenCb, greenCr, blueCb;

  /// False for matrices not known here (identity, YCgCo, those derived from the primaries).
  bool set(int matrix, bool fullRange, unsigned bits);

  static uint8_t clamped(int32_t value) { return static_cast<uint8_t>(std::clamp((value + 32768) >> 16, 0, 255)); }

  /// One row of `width` pixels as RGBA: its luma samples, and its chroma ones (null for grey)
  /// `shiftX` halvings narrower.
  template <typename Sample>
  void row(const Sample* y, const Sample* cb, const Sample* cr, uint32_t shiftX, uint32_t width, uint8_t* out) const {
    const size_t last = luma.size() - 1;
    for (uint32_t x = 0; x < width; ++x, out += 4) {
      const int32_t l = luma[std::min<size_t>(y[x], last)];
      if (cb == nullptr) {
        out[0] = out[1] = out[2] = clamped(l);
      } else {
        const size_t u = std::min<size_t>(cb[x >> shiftX], last), v = std::min<size_t>(cr[x >> shiftX], last);
        out[0] = clamped(l + redCr[v]);
        out[1] = clamped(l + greenCb[u] + greenCr[v]);
        out[2] = clamped(l + blueCb[u]);
      }
      out[3] = 255;
    }
  }

  /// `count` pixels of 8-bit samples held as Y, Cb, Cr and an alpha (a picture scaled before its
  /// conversion: ScaledBitmap::convertMadeRows), converted in place to R, G, B, the alpha kept.
  void interleaved(uint8_t* pixels, uint32_t count) const {
    for (uint32_t x = 0; x < count; ++x, pixels += 4) {
      const int32_t l = luma[pixels[0]];
      const uint8_t u = pixels[1], v = pixels[2];
      pixels[0] = clamped(l + redCr[v]);
      pixels[1] = clamped(l + greenCb[u] + greenCr[v]);
      pixels[2] = clamped(l + blueCb[u]);
    }
  }
};

/// The image's profile, from its 'colr' boxes: its ICC profile as the file has it, or one made
/// from its nclx description, held in what `room` spares for it (dropped, told, when it does not
/// fit).
ColorProfile layoutColorProfile(const HEIFLayout& layout, const ProfileRoom& room);

}  // namespace platform::heif
