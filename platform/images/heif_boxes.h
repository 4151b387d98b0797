// The box layout of a HEIF file (internal to platform/images: heif_coding.h): its top-level boxes
// walked (a file cut short is told so), the 'meta' box read whole, and what it says of the primary
// image (its items, their locations and properties, a grid's tiles, its transformations, colours,
// thumbnail and Exif item), each item's bytes read where its locations say (ItemReader). The
// picture's size is its coded stream's (its sequence parameter set's conformance window: the
// 'ispe' property is a claim checked against it).
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/images/byte_order.h"
#include "platform/images/picture_refusal.h"

namespace platform::heif {

constexpr uint32_t fourCC(const char (&name)[5]) {
  return uint32_t{static_cast<uint8_t>(name[0])} << 24 | uint32_t{static_cast<uint8_t>(name[1])} << 16 |
         uint32_t{static_cast<uint8_t>(name[2])} << 8 | uint32_t{static_cast<uint8_t>(name[3])};
}

/// Reads big-endian fields of a box's body, every read checked against its end.
class HEIFFields {
 public:
  HEIFFields(const uint8_t* bytes, size_t at, size_t end) : bytes_(bytes), at_(at), end_(end) {}
  bool number(unsigned size, uint64_t& value) {
    value = 0;
    if (size > 8 || size > end_ - at_) return false;
    for (unsigned i = 0; i < size; ++i) value = value << 8 | bytes_[at_++];
    return true;
  }
  template <typename T>
  bool read(unsigned size, T& value) {
    uint64_t v = 0;
    if (!number(size, v) || v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    value = static_cast<T>(v);
    return true;
  }
  bool skip(size_t size) {
    if (size > end_ - at_) return false;
    at_ += size;
    return true;
  }
  /// Past a NUL-ended string.
  bool skipString() {
    while (at_ < end_) {
      if (bytes_[at_++] == 0) return true;
    }
    return false;
  }
  [[nodiscard]] size_t at() const { return at_; }
  [[nodiscard]] size_t left() const { return end_ - at_; }

 private:
  const uint8_t* bytes_;
  size_t at_, end_;
};

/// The boxes from `at` to `end`, one after another: each call gives the next one's type, body and
/// end; false at the end or at a box that does not fit.
class HEIFBoxes {
 public:
  HEIFBoxes(const uint8_t* bytes, size_t at, size_t end) : bytes_(bytes), at_(at), end_(end) {}
  bool next(uint32_t& type, size_t& body, size_t& boxEnd) {
    if (end_ - at_ < 8) return false;
    uint64_t length = bigEndian32(bytes_ + at_);
    size_t header = 8;
    if (length == 1) {
      if (end_ - at_ < 16) return false;
      length = uint64_t{bigEndian32(bytes_ + at_ + 8)} << 32 | bigEndian32(bytes_ + at_ + 12);
      header = 16;
    } else if (length == 0) {
      length = end_ - at_;
    }
    if (length < header || length > end_ - at_) return false;
    type = bigEndian32(bytes_ + at_ + 4);
    body = at_ + header;
    boxEnd = at_ + static_cast<size_t>(length);
    at_ = boxEnd;
    return true;
  }

 private:
  const uint8_t* bytes_;
  size_t at_, end_;
};

/// The file: bytes in memory, or a file read where its boxes say (never held whole).
struct HEIFInput {
  const uint8_t* bytes = nullptr;
  std::FILE* file = nullptr;
  uint64_t size = 0;

  /// `count` bytes at `at` into `out`; false when they are not all there.
  bool read(uint64_t at, size_t count, uint8_t* out) const {
    if (at > size || count > size - at) return false;
    if (file == nullptr) {
      std::memcpy(out, bytes + at, count);
      return true;
    }
    return at <= static_cast<uint64_t>(LONG_MAX) && std::fseek(file, static_cast<long>(at), SEEK_SET) == 0 &&
           std::fread(out, 1, count, file) == count;
  }
};

/// One item of the file's 'meta' box.
struct HEIFItem {
  uint32_t id = 0;
  uint32_t type = 0;
  uint8_t method = 0;                                  // 0: extents in the file; 1: in 'idat'
  std::vector<std::pair<uint64_t, uint64_t>> extents;  // offset (its base added), length
  std::vector<uint16_t> properties;                    // indices into 'ipco', from 1, in order
  bool unknownEssential = false;                       // an essential property not read here
};

/// Whether the size `width` x `height` an 'ispe' property claims holds of a picture (or a grid)
/// of `codedWidth` x `codedHeight`: the same, or that turned a quarter (libheif's encoder, given an
/// orientation that turns a picture, gives the size shown); either is read as the picture coded,
/// its 'irot' and 'imir' turning it as they say.
inline bool sizeClaimHolds(uint32_t width, uint32_t height, uint32_t codedWidth, uint32_t codedHeight) {
  return (width == codedWidth && height == codedHeight) || (width == codedHeight && height == codedWidth);
}

/// Where the pixel at (`x`, `y`) of a picture shown upright for `orientation` lies in the picture
/// as stored, `width` x `height` (uprightPlace, orientation.h, undone).
inline std::pair<uint32_t, uint32_t> storedPlace(uint32_t x, uint32_t y, uint32_t width, uint32_t height, int orientation) {
  switch (orientation) {
    case 2: return {width - 1 - x, y};
    case 3: return {width - 1 - x, height - 1 - y};
    case 4: return {x, height - 1 - y};
    case 5: return {y, x};
    case 6: return {y, height - 1 - x};
    case 7: return {width - 1 - y, height - 1 - x};
    case 8: return {width - 1 - y, x};
    default: return {x, y};
  }
}

/// What the 'meta' box says of one image (the primary, or its thumbnail: describeImage), read
/// before any picture is decoded.
struct HEIFLayout {
  // The 'meta' box, which every offset but the items' is into: a view of the bytes in memory, or
  // read from the file into `metaCopy` (a thumbnail's layout views its primary's).
  const uint8_t* meta = nullptr;
  size_t metaSize = 0;
  uint64_t metaAt = 0;  // where the 'meta' box lies in the file
  std::vector<uint8_t> metaCopy;
  /// What the layout holds of the file.
  [[nodiscard]] uint64_t heldBytes() const { return metaCopy.size(); }
  std::vector<HEIFItem> items;
  std::vector<std::pair<size_t, size_t>> properties;  // 'ipco' boxes: body, end
  std::vector<uint32_t> propertyTypes;
  size_t idat = 0, idatEnd = 0;
  size_t iref = 0, irefEnd = 0;
  uint32_t primaryId = 0;
  const HEIFItem* primary = nullptr;   // the image described (the primary's thumbnail in its layout)
  std::vector<const HEIFItem*> tiles;  // a grid's, by rows
  uint32_t gridRows = 0, gridColumns = 0;
  uint32_t codedWidth = 0, codedHeight = 0;  // the image before its transformations
  uint32_t tileWidth = 0, tileHeight = 0;    // a picture's own size (the picture's for one picture)
  uint32_t width = 0, height = 0;            // as displayed
  int orientation = 1;                       // its transformations, as an EXIF orientation
  bool transformsKnown = true;               // no crop nor other transformation
  bool alpha = false;                        // an alpha plane refers to it
  const HEIFItem* alphaItem = nullptr;       // ... an HEVC picture or a grid, the first so
  const HEIFItem* exif = nullptr;
  std::vector<const HEIFItem*> thumbnails;  // its thumbnail items ('thmb') of one HEVC picture
  /// The one HEVC picture an image of one is decoded from: itself, or the tile of a grid of one
  /// tile that covers it (libheif's encoder writes an odd-sized picture turned a quarter so), cut
  /// to the grid's size; null for a grid of more tiles, or another kind of image.
  const HEIFItem* onePicture = nullptr;
  // The picture's decoder configuration ('hvcC'), its chroma format and deepest samples.
  size_t hvcC = 0, hvcCEnd = 0;
  uint32_t chroma = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  uint32_t bits = 8;
  bool sameConfiguration = true;  // every tile of the one configuration
  // Its 'colr' boxes: an ICC profile's bytes, an nclx description.
  size_t icc = 0, iccEnd = 0;
  bool nclx = false;
  uint16_t primaries = 2, transfer = 2, matrix = 2;
  bool fullRange = false;
};

const HEIFItem* findItem(const HEIFLayout& layout, uint32_t id);

/// The property `type` of `item` (its body and end), or none.
bool findProperty(const HEIFLayout& layout, const HEIFItem& item, uint32_t type, size_t& body, size_t& end);

/// What of a file readLayout reads: the file whole (every top-level box within it, the pictures'
/// bytes where they can be read), or its 'meta' box alone (the head of a file may do, for its Exif).
enum class Reading { whole, meta };

/// The layout of `input`'s 'meta' box, its primary image described; none when it is no HEIF file
/// read here, one over its bounds of items and tiles, or one damaged (each made into `refusal` when
/// given, its reason one line naming why: the bound, the reference, the item, the extent, the
/// sizes; its kind bound for a bound of the layout, with the count and the bound, unread for a form
/// not read here, else damage).
std::optional<HEIFLayout> readLayout(const HEIFInput& input, PictureRefusal* refusal, Reading reading = Reading::whole);

/// The layout of `item`, a thumbnail item of `layout`'s primary image (a view of its 'meta' box,
/// which outlives it); none when it is no one picture read here.
std::optional<HEIFLayout> thumbnailLayout(const HEIFInput& input, const HEIFLayout& layout, const HEIFItem& item);

/// The bytes of `item`: a view of the file's when they lie in memory in one piece (the usual),
/// else read into `copy`; false when an extent lies outside the file or the item is over
/// `maxBytes`.
bool itemBytes(const HEIFInput& input, const HEIFLayout& layout, const HEIFItem& item, uint64_t maxBytes,
               std::vector<uint8_t>& copy, const uint8_t*& data, size_t& length);

/// The bytes of an item read in order across its extents (whose places readLayout checked), from
/// memory or from the file, a piece at a time: a file's through a buffer of kBufferBytes, never
/// the item whole.
class ItemReader {
 public:
  static constexpr size_t kBufferBytes = 64 * 1024;

  ItemReader(const HEIFInput& input, const HEIFLayout& layout, const HEIFItem& item);

  /// Whether the item's extents lie where they can be read (else nothing is).
  [[nodiscard]] bool valid() const { return valid_; }
  /// The item's bytes, and those not read yet.
  [[nodiscard]] uint64_t size() const { return size_; }
  [[nodiscard]] uint64_t left() const { return size_ - taken_; }
  /// The next `count` bytes (at least one): a view of them where they lie in one piece in memory
  /// (or in the reader's buffer, until the next read), else copied into `scratch`; null when they
  /// are not all there, or cannot be read.
  const uint8_t* take(size_t count, std::vector<uint8_t>& scratch);
  /// The same for a few bytes (at most 4), copied into `scratch` when they must be.
  const uint8_t* take(size_t count, uint8_t (&scratch)[4]);
  /// A view of the next byte, not taken; null at the end or when it cannot be read.
  const uint8_t* peek();
  /// Past the next `count` bytes, unread; false when they are not all there.
  bool skip(uint64_t count);
  /// The bytes a file's reader holds (its buffer once it is used).
  [[nodiscard]] size_t heldBytes() const { return buffer_.capacity(); }

 private:
  /// Copies `count` bytes from the place `at` (of the file, or of the bytes in memory) into `out`.
  bool copy(uint64_t at, size_t count, uint8_t* out);

  const uint8_t* memory_ = nullptr;  // the file's bytes, or the 'meta' box's for 'idat'
  std::FILE* file_ = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> extents_;  // where in memory_ or file_, length
  bool valid_ = false;
  uint64_t size_ = 0, taken_ = 0;
  size_t extent_ = 0;     // the extent read now
  uint64_t within_ = 0;   // how far into it
  std::vector<uint8_t> buffer_;
  uint64_t bufferAt_ = 0;  // the file's place of the buffer's first byte
  size_t buffered_ = 0;    // the bytes in it
};

}  // namespace platform::heif
