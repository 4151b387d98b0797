// The libheif road of a HEIF image (internal to platform/images: heif_coding.h): the images the
// layer's own road does not take (an alpha plane, a crop, an overlay) made whole by libheif through
// the layer's HEVC decoder (heif_planes.h), converted to RGB and handed on a row at a time. Whether
// an image takes this road, and what it holds, is the plan's (heif_plan.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/images/codec_libraries.h"
#include "platform/images/heif_boxes.h"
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

/// Whether `layout`'s turns ('irot', 'imir') can be taken out of a copy of its file for libheif:
/// each a box of a 32-bit size (its type right before its body).
bool turnsRenamable(const HEIFLayout& layout);

/// One image made whole by libheif, from memory: a file read whole (bytes in memory copied when its
/// turns are taken out), libheif's context over it, and its rows.
class LibheifImage {
 public:
  /// Readies `layout`'s image of `input`, as coded when `asCoded` (its 'irot' and 'imir' renamed in
  /// a copy, the row filter turning it: libheif mirrors no picture deeper than 8 bits); false, with
  /// the reason when there is one, when libheif (or libde265) is missing or does not read it.
  bool start(const HEIFInput& input, const HEIFLayout& layout, bool asCoded, std::string& reason);
  /// Its rows, upright unless as coded, into `bitmap`, the pictures libheif hands the decoder
  /// under `cap`; false when they do not decode.
  bool rows(const HEIFLayout& layout, PictureCap& cap, ScaledBitmap& bitmap);

 private:
  std::vector<uint8_t> whole_;
  const codecs::HEIF* lib_ = nullptr;
  std::optional<HEIFFile> file_;
  bool asCoded_ = false;
};

}  // namespace platform::heif
