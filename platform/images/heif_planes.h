// A HEIF picture's planes (internal to platform/images: heif_coding.h): one HEVC picture decoded by
// libde265 into planes of the layer's own, and what the decode holds, reckoned before it is made.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <vector>

#include <libde265/de265.h>

#include "platform/images/codec_libraries.h"
#include "platform/images/heif_boxes.h"
#include "platform/images/heif_stream.h"

namespace platform::heif {

/// A picture decoded by HEVCPicture, in planes of its own that outlive the decoder: each
/// channel's samples (of `bits` bits, two bytes each above 8), rows `stride` bytes apart.
struct DecodedPlanes {
  de265_chroma chroma = de265_chroma_mono;
  const uint8_t* plane[3] = {nullptr, nullptr, nullptr};
  int stride[3] = {0, 0, 0}, width[3] = {0, 0, 0}, height[3] = {0, 0, 0}, bits[3] = {0, 0, 0};
  int matrix = 2, primaries = 2, transfer = 2;
  bool fullRange = false;
};

/// One HEVC picture decoded by a libde265 decoder of its own (without worker threads: libde265
/// filters the picture in place). Without `offsetFilter`, its sample-adaptive-offset filter is
/// left out (and the copy of a plane it takes to run).
///
/// The decoder takes its pictures' planes from here (de265_set_image_allocation_functions): once
/// a picture whose planes are of these is decoded, the decoder is freed with everything else it
/// holds (the coded data it copied, its tables of each block's modes) and the planes are kept
/// alone until this is gone, so the picture's rows are converted beside them only.
class HEVCPicture {
 public:
  explicit HEVCPicture(bool offsetFilter = true);
  ~HEVCPicture();
  HEVCPicture(const HEVCPicture&) = delete;
  HEVCPicture& operator=(const HEVCPicture&) = delete;

  /// Hands over the picture of an item: its decoder configuration's NAL units ('hvcC'), then its
  /// own (each after its length), which libde265 copies; false when they cannot be read.
  bool push(const uint8_t* hvcC, size_t hvcCSize, const uint8_t* data, size_t size, PictureCap& cap);

  /// Decodes the picture handed over; false when it does not decode. The decoder is freed at
  /// once when the picture's planes are of this allocator's, which libde265 uses for a picture
  /// its offset filter leaves alone (one filtered is made in planes of its own, held with the
  /// decoder until this is gone).
  bool decode();

  /// The picture decoded (once decode() returned true).
  [[nodiscard]] const DecodedPlanes& picture() const { return picture_; }

 private:
  struct AlignedFree {
    void operator()(uint8_t* memory) const { std::free(memory); }
  };
  using Memory = std::unique_ptr<uint8_t, AlignedFree>;
  /// The planes of one picture of the decoder's.
  struct Buffers {
    const de265_image* image;
    Memory plane[3];
  };

  /// The planes of a picture of `spec`, as libde265's own allocator lays them out (rows of whole
  /// alignment units, a few bytes over the last for its vector loads); 1 when allocated.
  static int getBuffer(de265_decoder_context*, de265_image_spec* spec, de265_image* image, void* self);
  /// Frees a picture's planes, unless they are the ones kept.
  static void releaseBuffer(de265_decoder_context*, de265_image* image, void* self);
  /// `picture`'s planes and description.
  void describe(const de265_image* picture);
  /// Takes `picture`'s planes from the decoder when they are of this allocator's.
  bool keep(const de265_image* picture);

  /// What libde265's own allocator adds after a plane's samples.
  static constexpr size_t kPlanePadding = 64;

  const codecs::DE265& de_;
  de265_decoder_context* context_;
  std::vector<Buffers> buffers_;  // the planes of the decoder's pictures
  Buffers kept_{nullptr, {}};     // the planes of the one decoded
  DecodedPlanes picture_;
};

/// The planes of a decoded picture, checked to cover `width` x `height`: false when they do not,
/// or when the picture's chroma format is not the one its configuration says.
bool picturePlanes(const DecodedPlanes& picture, uint32_t chroma, uint32_t width, uint32_t height,
                   const uint8_t* planes[3], int strides[3], unsigned bits[3]);

/// What libde265 holds of a picture of `sequence` (measured: 3.75 bytes a pixel at 4:2:0 of 8
/// bits, 6.5 at 10): its planes (`planes`), and besides them (`rest`) its tables of each block's
/// modes and motion, and with `offsetCopy` as many bytes again as its luma plane for the copy its
/// offset filter reads.
struct PictureBytes {
  uint64_t planes = 0, rest = 0;
};

/// What libde265 holds of a picture of `sequence` (PictureBytes).
PictureBytes pictureBytes(const HEIFLayout& layout, const HEVCSequence& sequence, bool offsetCopy);

/// What the own road holds besides the bitmap of `bitmapBytes`: one picture's decode with its
/// coded data (libde265 copies it; read from a file, a copy of ours is held as it is handed over,
/// before the picture is made), or a grid's band of tiles (8-bit samples) with one tile's decode.
/// An unfiltered picture's decoder is gone before its rows are converted: its planes alone are
/// held beside the bitmap. A filtered one's decoder is held while they are, but not the copy of a
/// plane the filter takes, which is let go before the bitmap is made. A grid's tiles decode beside
/// the bitmap.
uint64_t ownRoadBytes(const HEIFLayout& layout, const HEVCSequence& sequence, uint64_t largestItem, bool fromFile,
                      bool offsetCopy, uint64_t bitmapBytes);

}  // namespace platform::heif
