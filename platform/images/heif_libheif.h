// The libheif road of a HEIF image (internal to platform/images: heif_coding.h): the images the
// layer's own road does not take (an alpha plane, a crop, an overlay) made whole by libheif through
// the layer's HEVC decoder (heif_planes.h), converted to RGB and handed on a row at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/images/codec_libraries.h"
#include "platform/images/heif_stream.h"
#include "platform/images/row_scaler.h"

namespace platform::heif {

/// The cap of the pictures libheif's decodes on this thread hand to the decoder it calls
/// (HEVCDecoder), set by HEIFRows around one.
extern thread_local PictureCap* pluginCap;

/// Registers the decoder above with libheif, once: false when libde265 is missing.
bool registerHEVCDecoder(const codecs::HEIF& lib);

/// A libheif context over the caller's bytes with its primary image's handle; empty when the
/// bytes are no HEIF file libheif reads.
class HEIFFile {
 public:
  HEIFFile(const codecs::HEIF& lib, const uint8_t* bytes, size_t size);
  ~HEIFFile();
  HEIFFile(const HEIFFile&) = delete;
  HEIFFile& operator=(const HEIFFile&) = delete;

  [[nodiscard]] heif_image_handle* handle() const { return handle_; }

 private:
  const codecs::HEIF& lib_;
  heif_context* context_;
  heif_image_handle* handle_ = nullptr;
};

/// The picture as libheif makes it whole and converts it to RGB (and alpha) planes, `width` x
/// `height`, handed to `scaler` a row at a time shown upright for `orientation` (EXIF's numbers: the
/// turns libheif was not let make). False when it cannot.
bool addRGBRows(const codecs::HEIF& lib, const heif_image_handle* handle, uint32_t width, uint32_t height, bool alpha,
                int orientation, ScaledBitmap& scaler);

}  // namespace platform::heif
