// A HEIF picture's planes (internal to platform/images: heif_coding.h): one HEVC picture decoded by
// libde265 into planes of the layer's own, and what the decode holds, reckoned before it is made.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <libde265/de265.h>

#include "platform/images/codec_libraries.h"
#include "platform/images/heif_boxes.h"
#include "platform/images/heif_coding.h"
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

/// HEVC pictures of one decoder configuration decoded one at a time by a libde265 decoder of
/// their own: the configuration's parameter sets handed over once, then each picture's units
/// (pushUnit), each picture decoded (decode) and let go (next) before the next is handed over, so a
/// grid's tiles share one decoder. Without `offsetFilter`, libde265's sample-adaptive-offset filter
/// is left out (and the copy it takes to run); without `deblocking`, its deblocking filter too (a
/// picture drawn far smaller than its size shows neither). With `threads`, libde265 decodes each
/// picture on that many worker threads of its own (the rows of a picture coded in wavefront rows
/// or tiles at once, its filters by rows), the caller's thread waiting; the pixels are the same.
/// libde265's tables are made once a process.
///
/// The worker threads are counted as they start (platform::countStartedThreads), since libde265
/// answers success whatever its pool could start and then waits for every thread it was asked for:
/// where fewer start (a process or thread limit), the decoder is made again on as many as did, and
/// where none does, the picture is decoded on the caller's thread without the offset filter (which
/// there holds its decoder beside the rows, more than the worker threads' road the decode was
/// reckoned on). threads() and offsetFilter() say how it is decoded.
///
/// The decoder takes its output pictures' planes from here (de265_set_image_allocation_functions):
/// a picture its offset filter leaves alone is decoded in them; one it filters is decoded in planes
/// of libde265's own and filtered, on the caller's thread, in place (a copy of a plane beside it),
/// or, on worker threads, into planes of these (a second picture beside the first). Once a picture
/// whose planes are of these is decoded for the last time (decode(true)), the decoder is freed with
/// everything else it holds (the coded data it copied, its tables of each block's modes, a picture
/// of its own) and the planes are kept alone until this is gone, so the picture's rows are
/// converted beside them only.
class HEVCPicture {
 public:
  explicit HEVCPicture(bool offsetFilter = true, bool deblocking = true, unsigned threads = 0);
  ~HEVCPicture();
  HEVCPicture(const HEVCPicture&) = delete;
  HEVCPicture& operator=(const HEVCPicture&) = delete;

  /// Hands over the parameter sets of a decoder configuration ('hvcC'), once (its other units are
  /// skipped); false when it cannot be read, its units are over their bounds (worded into
  /// `refusal`, when given), or a sequence parameter set's pictures are over `cap`.
  bool configure(const uint8_t* hvcC, size_t hvcCSize, PictureCap& cap, std::string* refusal = nullptr);
  /// Hands over one NAL unit of a picture (its two header bytes first), which libde265 copies: a
  /// parameter set or a slice segment; any other is skipped. False when libde265 takes no more,
  /// or a sequence parameter set's pictures are over `cap`.
  bool pushUnit(const uint8_t* nal, size_t length, PictureCap& cap);
  /// Hands over a configuration and the picture of `data` (its units, each after its length), as
  /// configure and pushUnit do; for libheif's pictures, whose units it hands over in memory.
  bool push(const uint8_t* hvcC, size_t hvcCSize, const uint8_t* data, size_t size, PictureCap& cap);

  /// Decodes the picture handed over; false when it does not decode. With `last`, the decoder is
  /// freed at once when the picture's planes are of this allocator's (see above; one filtered on
  /// the caller's thread is in planes of libde265's own, held with the decoder until this is gone).
  bool decode(bool last = true);
  /// Lets the picture decoded go (its planes with it), the decoder ready for the next picture of
  /// the same configuration.
  void next();

  /// The picture decoded (once decode() returned true).
  [[nodiscard]] const DecodedPlanes& picture() const { return picture_; }
  /// Whether libde265 lacked memory (for a picture's planes, or its own): the decode failed for
  /// that, not for the picture.
  [[nodiscard]] bool lackedMemory() const { return lackedMemory_; }
  /// The worker threads the picture is decoded on (0: the caller's thread), at most those asked.
  [[nodiscard]] unsigned threads() const { return threads_; }
  /// Whether libde265's sample-adaptive-offset filter runs.
  [[nodiscard]] bool offsetFilter() const { return offsetFilter_; }

 private:
  struct AlignedFree {
    void operator()(uint8_t* memory) const { std::free(memory); }
  };
  using Memory = std::unique_ptr<uint8_t, AlignedFree>;
  /// The planes of one picture of the decoder's.
  struct Buffers {
    const de265_image* image;
    Memory plane[3];
    size_t bytes[3] = {0, 0, 0};
  };

  /// The planes of a picture of `spec`, as libde265's own allocator lays them out (rows of whole
  /// alignment units, a few bytes over the last for its vector loads); 1 when allocated.
  static int getBuffer(de265_decoder_context*, de265_image_spec* spec, de265_image* image, void* self);
  /// Frees a picture's planes, unless they are the ones kept.
  static void releaseBuffer(de265_decoder_context*, de265_image* image, void* self);
  /// `picture`'s planes and description.
  void describe(const de265_image* picture);
  /// Takes the planes of the picture decoded (described) from the decoder when they are of this
  /// allocator's: the ones its planes lie in (from their conformance window's corner), whichever
  /// picture of libde265's they were made for (a filter's output takes the planes made for it).
  bool keep();
  /// Makes the decoder, its filters and allocator set; false when it cannot be made.
  bool makeDecoder(bool deblocking);
  /// Frees the decoder (its pictures, but for those kept, with it).
  void freeDecoder();

  /// What libde265's own allocator adds after a plane's samples.
  static constexpr size_t kPlanePadding = 64;
  /// The most worker threads one decoder is given (kHEIFMostDecodeThreads).
  static constexpr unsigned kMostThreads = kHEIFMostDecodeThreads;

  const codecs::DE265& de_;
  de265_decoder_context* context_ = nullptr;
  bool configured_ = false;
  bool lackedMemory_ = false;
  bool offsetFilter_ = true;
  unsigned threads_ = 0;
  std::vector<Buffers> buffers_;  // the planes of the decoder's pictures
  Buffers kept_{nullptr, {}};     // the planes of the one decoded
  DecodedPlanes picture_;
};

/// The planes of a decoded picture, checked to cover `width` x `height`: false when they do not,
/// or when the picture's chroma format is not the one its configuration says.
bool picturePlanes(const DecodedPlanes& picture, uint32_t chroma, uint32_t width, uint32_t height,
                   const uint8_t* planes[3], int strides[3], unsigned bits[3]);

/// What libde265 holds of a picture of `sequence` (measured: 3.8 bytes a pixel at 4:2:0 of 8
/// bits, 6.6 at 10): its planes (`planes`), and besides them (`rest`) its tables of each block's
/// modes and motion, and with `offsetCopy` as many bytes again as its luma plane for the copy its
/// offset filter reads.
struct PictureBytes {
  uint64_t planes = 0, rest = 0;
};

/// What libde265 holds of a picture of `sequence` (PictureBytes).
PictureBytes pictureBytes(const HEIFLayout& layout, const HEVCSequence& sequence, bool offsetCopy);

/// What a decode hands libde265 of its largest picture: what libde265 holds of the units (their
/// copies and records: UnitCount::heldBytes, the configuration's with them), and what is copied to
/// hand them over (a file's: its largest unit, and the read buffer), held until the picture is.
struct HandedOver {
  uint64_t held = 0, copied = 0;
};

/// What the own road holds, whatever the rows go into (a bitmap, a PNG's rows: the caller's to add):
/// one picture's decode with its units (libde265 copies them; read from a file, a copy of ours is
/// held as each is handed over, before the picture is made) before its rows (`beforeRows`), then
/// its planes as its rows are converted (`besideRows`: its decoder gone once its picture is made in
/// planes of HEVCPicture's, an unfiltered one or one filtered on `threads` worker threads; one
/// filtered on the caller's thread held with its decoder); or a grid's band of tiles (8-bit
/// samples; each side shrunk by `bandShrink` as the tiles are copied in, the chroma then at the
/// luma's size) with one tile's decode, beside its rows (its decoder without worker threads).
struct OwnRoadBytes {
  uint64_t beforeRows = 0, besideRows = 0;
};
OwnRoadBytes ownRoadBytes(const HEIFLayout& layout, const HEVCSequence& sequence, const HandedOver& units,
                          bool offsetCopy, unsigned bandShrink = 1, unsigned threads = 0);

}  // namespace platform::heif
