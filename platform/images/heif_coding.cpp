// See heif_coding.h.
#include "platform/images/heif_coding.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/images/byte_order.h"
#include "platform/images/codec_libraries.h"
#include "platform/images/decode_bounds.h"
#include "platform/process/diagnostics.h"

namespace platform {

namespace {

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

/// What the 'meta' box says of the primary image, read before any picture is decoded.
struct HEIFLayout {
  // The 'meta' box, which every offset but the items' is into: a view of the bytes in memory, or
  // read from the file into `metaCopy`.
  const uint8_t* meta = nullptr;
  size_t metaSize = 0;
  std::vector<uint8_t> metaCopy;
  /// What the layout holds of the file.
  [[nodiscard]] uint64_t heldBytes() const { return metaCopy.size(); }
  std::vector<HEIFItem> items;
  std::vector<std::pair<size_t, size_t>> properties;  // 'ipco' boxes: body, end
  std::vector<uint32_t> propertyTypes;
  size_t idat = 0, idatEnd = 0;
  const HEIFItem* primary = nullptr;
  std::vector<const HEIFItem*> tiles;  // a grid's, by rows
  uint32_t gridRows = 0, gridColumns = 0;
  uint32_t codedWidth = 0, codedHeight = 0;  // the image before its transformations
  uint32_t tileWidth = 0, tileHeight = 0;    // a picture's own size (the picture's for one picture)
  uint32_t width = 0, height = 0;            // as displayed
  int orientation = 1;                       // its transformations, as an EXIF orientation
  bool transformsKnown = true;               // no crop nor other transformation
  bool alpha = false;                        // an alpha plane refers to it
  const HEIFItem* exif = nullptr;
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

const HEIFItem* findItem(const HEIFLayout& layout, uint32_t id) {
  for (const HEIFItem& item : layout.items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

/// The property `type` of `item` (its body and end), or none.
bool findProperty(const HEIFLayout& layout, const HEIFItem& item, uint32_t type, size_t& body, size_t& end) {
  for (uint16_t index : item.properties) {
    if (index >= 1 && index <= layout.properties.size() && layout.propertyTypes[index - 1] == type) {
      body = layout.properties[index - 1].first;
      end = layout.properties[index - 1].second;
      return true;
    }
  }
  return false;
}

bool readInfe(const uint8_t* bytes, size_t body, size_t end, HEIFItem& item) {
  HEIFFields in(bytes, body, end);
  uint8_t version = 0;
  if (!in.read(1, version) || !in.skip(3) || version < 2) return false;
  return in.read(version == 2 ? 2 : 4, item.id) && in.skip(2) && in.read(4, item.type);
}

bool readIloc(const uint8_t* bytes, size_t body, size_t end, HEIFLayout& layout, std::string* refusal) {
  HEIFFields in(bytes, body, end);
  uint8_t version = 0, sizes = 0, more = 0;
  if (!in.read(1, version) || !in.skip(3) || version > 2 || !in.read(1, sizes) || !in.read(1, more)) return false;
  const unsigned offsetSize = sizes >> 4, lengthSize = sizes & 15, baseSize = more >> 4;
  const unsigned indexSize = version == 0 ? 0 : more & 15;
  uint32_t count = 0;
  if (!in.read(version < 2 ? 2 : 4, count)) return false;
  if (count > kHEIFMaxItems) {
    if (refusal != nullptr) *refusal = "a HEIF file of " + std::to_string(count) + " items, over the bound of " +
                                       std::to_string(kHEIFMaxItems);
    return false;
  }
  // An extent may take no byte of the box (offsets and lengths of no bytes): their number is
  // bounded, not only the box's size.
  uint64_t allExtents = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = 0;
    uint16_t method = 0, extents = 0;
    uint64_t base = 0;
    if (!in.read(version < 2 ? 2 : 4, id) || (version != 0 && !in.read(2, method)) || !in.skip(2) ||
        !in.number(baseSize, base) || !in.read(2, extents)) {
      return false;
    }
    if ((allExtents += extents) > kHEIFMaxItems * 4) return false;
    HEIFItem* item = nullptr;
    for (HEIFItem& candidate : layout.items) {
      if (candidate.id == id) item = &candidate;
    }
    for (uint16_t e = 0; e < extents; ++e) {
      uint64_t offset = 0, length = 0;
      if (!in.skip(indexSize) || !in.number(offsetSize, offset) || !in.number(lengthSize, length)) return false;
      if (item == nullptr) continue;
      if (offset > UINT64_MAX - base) return false;
      item->extents.emplace_back(base + offset, length);
    }
    if (item != nullptr) item->method = static_cast<uint8_t>(method & 15);
  }
  return true;
}

bool readIpma(const uint8_t* bytes, size_t body, size_t end, HEIFLayout& layout) {
  HEIFFields in(bytes, body, end);
  uint8_t version = 0;
  uint32_t flags = 0, count = 0;
  if (!in.read(1, version) || !in.read(3, flags) || !in.read(4, count) || count > kHEIFMaxItems) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = 0;
    uint8_t associations = 0;
    if (!in.read(version < 1 ? 2 : 4, id) || !in.read(1, associations)) return false;
    HEIFItem* item = nullptr;
    for (HEIFItem& candidate : layout.items) {
      if (candidate.id == id) item = &candidate;
    }
    for (uint8_t a = 0; a < associations; ++a) {
      uint16_t value = 0;
      if (!in.read((flags & 1) != 0 ? 2 : 1, value)) return false;
      const bool essential = (flags & 1) != 0 ? (value & 0x8000) != 0 : (value & 0x80) != 0;
      const uint16_t index = static_cast<uint16_t>((flags & 1) != 0 ? value & 0x7fff : value & 0x7f);
      if (item == nullptr || index == 0) continue;
      item->properties.push_back(index);
      if (!essential) continue;
      static constexpr uint32_t kKnown[] = {fourCC("hvcC"), fourCC("ispe"), fourCC("irot"), fourCC("imir"),
                                            fourCC("colr"), fourCC("pixi")};
      const uint32_t type = index <= layout.propertyTypes.size() ? layout.propertyTypes[index - 1] : 0;
      if (std::find(std::begin(kKnown), std::end(kKnown), type) == std::end(kKnown)) item->unknownEssential = true;
    }
  }
  return true;
}

/// The references of type `type` from `from` in the 'iref' box.
std::vector<uint32_t> references(const uint8_t* bytes, size_t iref, size_t irefEnd, uint32_t type, uint32_t from,
                                 bool reverse = false) {
  std::vector<uint32_t> out;
  if (irefEnd == 0) return out;
  HEIFFields head(bytes, iref, irefEnd);
  uint8_t version = 0;
  if (!head.read(1, version) || !head.skip(3)) return out;
  const unsigned idSize = version == 0 ? 2 : 4;
  HEIFBoxes boxes(bytes, head.at(), irefEnd);
  uint32_t boxType = 0;
  size_t body = 0, end = 0;
  while (boxes.next(boxType, body, end)) {
    if (boxType != type) continue;
    HEIFFields in(bytes, body, end);
    uint32_t source = 0;
    uint16_t count = 0;
    if (!in.read(idSize, source) || !in.read(2, count)) break;
    for (uint16_t i = 0; i < count; ++i) {
      uint32_t to = 0;
      if (!in.read(idSize, to)) break;
      if (!reverse && source == from) out.push_back(to);
      if (reverse && to == from) out.push_back(source);
    }
  }
  return out;
}

/// A turn of the EXIF orientation `orientation` by a quarter anticlockwise, and its mirroring
/// left to right: the orientation of the picture after that transformation.
int turnedAnticlockwise(int orientation) {
  static constexpr int kTurned[9] = {0, 8, 5, 6, 7, 4, 1, 2, 3};
  return kTurned[orientation];
}
int mirroredLeftRight(int orientation) {
  static constexpr int kMirrored[9] = {0, 2, 1, 4, 3, 6, 5, 8, 7};
  return kMirrored[orientation];
}

std::optional<HEIFLayout> readLayout(const HEIFInput& input, std::string* refusal) {
  // The top-level boxes' headers, to the 'meta' box, which is read whole.
  HEIFLayout layout;
  for (uint64_t at = 0, boxes = 0; ++boxes <= 64;) {
    uint8_t head[16];
    if (!input.read(at, 8, head)) return std::nullopt;
    uint64_t length = bigEndian32(head);
    size_t header = 8;
    if (length == 1) {
      if (!input.read(at + 8, 8, head + 8)) return std::nullopt;
      length = uint64_t{bigEndian32(head + 8)} << 32 | bigEndian32(head + 12);
      header = 16;
    } else if (length == 0) {
      length = input.size - at;
    }
    if (length < header || length > input.size - at) return std::nullopt;
    if (bigEndian32(head + 4) == fourCC("meta")) {
      if (length > kHEIFMaxMetaBytes) {
        if (refusal != nullptr) {
          *refusal = "a HEIF file whose item descriptions take " + megabytes(length) + ", over the bound of " +
                     megabytes(kHEIFMaxMetaBytes);
        }
        return std::nullopt;
      }
      if (input.file == nullptr) {
        layout.meta = input.bytes + at;
      } else {
        layout.metaCopy.resize(static_cast<size_t>(length));
        if (!input.read(at, layout.metaCopy.size(), layout.metaCopy.data())) return std::nullopt;
        layout.meta = layout.metaCopy.data();
      }
      layout.metaSize = static_cast<size_t>(length);
      break;
    }
    at += length;
  }
  if (layout.metaSize < 12) return std::nullopt;
  const uint8_t* const bytes = layout.meta;
  const size_t size = layout.metaSize;
  const size_t meta = (bigEndian32(bytes) == 1 ? 16 : 8) + 4;  // after its version and flags
  const size_t metaEnd = size;
  if (meta > metaEnd) return std::nullopt;
  uint32_t type = 0;
  size_t body = 0, end = 0;
  uint32_t primary = 0;
  size_t iinf = 0, iinfEnd = 0, iloc = 0, ilocEnd = 0, iref = 0, irefEnd = 0, ipma = 0, ipmaEnd = 0;
  HEIFBoxes boxes(bytes, meta, metaEnd);
  while (boxes.next(type, body, end)) {
    if (type == fourCC("pitm")) {
      HEIFFields in(bytes, body, end);
      uint8_t version = 0;
      if (!in.read(1, version) || !in.skip(3) || !in.read(version == 0 ? 2 : 4, primary)) return std::nullopt;
    } else if (type == fourCC("iinf")) {
      iinf = body;
      iinfEnd = end;
    } else if (type == fourCC("iloc")) {
      iloc = body;
      ilocEnd = end;
    } else if (type == fourCC("iref")) {
      iref = body;
      irefEnd = end;
    } else if (type == fourCC("idat")) {
      layout.idat = body;
      layout.idatEnd = end;
    } else if (type == fourCC("iprp")) {
      HEIFBoxes inner(bytes, body, end);
      uint32_t innerType = 0;
      size_t innerBody = 0, innerEnd = 0;
      while (inner.next(innerType, innerBody, innerEnd)) {
        if (innerType == fourCC("ipma") && ipmaEnd == 0) {
          ipma = innerBody;
          ipmaEnd = innerEnd;
        } else if (innerType == fourCC("ipco")) {
          HEIFBoxes properties(bytes, innerBody, innerEnd);
          uint32_t propertyType = 0;
          size_t propertyBody = 0, propertyEnd = 0;
          while (properties.next(propertyType, propertyBody, propertyEnd)) {
            if (layout.properties.size() >= kHEIFMaxItems) {
              if (refusal != nullptr) *refusal = "a HEIF file of more than " + std::to_string(kHEIFMaxItems) + " item properties";
              return std::nullopt;
            }
            layout.properties.emplace_back(propertyBody, propertyEnd);
            layout.propertyTypes.push_back(propertyType);
          }
        }
      }
    }
  }
  if (iinfEnd == 0 || ilocEnd == 0) return std::nullopt;
  // The items, counted before any is read: a file of more items than a photo has is refused here.
  {
    HEIFFields in(bytes, iinf, iinfEnd);
    uint8_t version = 0;
    uint32_t count = 0;
    if (!in.read(1, version) || !in.skip(3) || !in.read(version == 0 ? 2 : 4, count)) return std::nullopt;
    if (count > kHEIFMaxItems) {
      if (refusal != nullptr) *refusal = "a HEIF file of " + std::to_string(count) + " items, over the bound of " +
                                         std::to_string(kHEIFMaxItems);
      return std::nullopt;
    }
    layout.items.reserve(count);
    HEIFBoxes entries(bytes, in.at(), iinfEnd);
    for (uint32_t i = 0; i < count && entries.next(type, body, end); ++i) {
      HEIFItem item;
      if (type == fourCC("infe") && readInfe(bytes, body, end, item)) layout.items.push_back(std::move(item));
    }
  }
  if (!readIloc(bytes, iloc, ilocEnd, layout, refusal)) return std::nullopt;
  if (ipmaEnd != 0 && !readIpma(bytes, ipma, ipmaEnd, layout)) return std::nullopt;
  layout.primary = findItem(layout, primary);
  if (layout.primary == nullptr) return std::nullopt;
  const HEIFItem& image = *layout.primary;

  // Its size before and after its transformations, which apply in the order they are listed.
  size_t at = 0, atEnd = 0;
  if (!findProperty(layout, image, fourCC("ispe"), at, atEnd)) return std::nullopt;
  {
    HEIFFields in(bytes, at, atEnd);
    if (!in.skip(4) || !in.read(4, layout.codedWidth) || !in.read(4, layout.codedHeight)) return std::nullopt;
  }
  if (layout.codedWidth == 0 || layout.codedHeight == 0 || layout.codedWidth > kHEIFMaxSide ||
      layout.codedHeight > kHEIFMaxSide) {
    if (refusal != nullptr && layout.codedWidth != 0 && layout.codedHeight != 0) {
      *refusal = imageOf("a HEIF image", layout.codedWidth, layout.codedHeight) + ", over the bound of " +
                 std::to_string(kHEIFMaxSide) + " pixels a side";
    }
    return std::nullopt;
  }
  layout.width = layout.codedWidth;
  layout.height = layout.codedHeight;
  for (uint16_t index : image.properties) {
    if (index > layout.properties.size()) continue;
    const uint32_t propertyType = layout.propertyTypes[index - 1];
    const size_t propertyBody = layout.properties[index - 1].first, propertyEnd = layout.properties[index - 1].second;
    if (propertyType == fourCC("irot") && propertyEnd > propertyBody) {
      for (int turns = bytes[propertyBody] & 3; turns > 0; --turns) {
        layout.orientation = turnedAnticlockwise(layout.orientation);
        std::swap(layout.width, layout.height);
      }
    } else if (propertyType == fourCC("imir") && propertyEnd > propertyBody) {
      // Axis 0 mirrors top to bottom, 1 left to right (as libheif reads it).
      layout.orientation = mirroredLeftRight(layout.orientation);
      if ((bytes[propertyBody] & 1) == 0) {
        layout.orientation = turnedAnticlockwise(turnedAnticlockwise(layout.orientation));
      }
    } else if (propertyType == fourCC("clap")) {
      layout.transformsKnown = false;
    }
  }

  // A grid's tiles, bounded before any is looked at.
  const HEIFItem* picture = &image;
  if (image.type == fourCC("grid")) {
    std::vector<uint8_t> descriptor;
    if (image.method == 1 && layout.idatEnd != 0 && image.extents.size() == 1) {
      const auto [offset, length] = image.extents.front();
      if (offset > layout.idatEnd - layout.idat || length > layout.idatEnd - layout.idat - offset) return std::nullopt;
      descriptor.assign(bytes + layout.idat + offset, bytes + layout.idat + offset + length);
    } else if (image.method == 0 && image.extents.size() == 1 && image.extents.front().second <= 64) {
      descriptor.resize(static_cast<size_t>(image.extents.front().second));
      if (!input.read(image.extents.front().first, descriptor.size(), descriptor.data())) return std::nullopt;
    } else {
      return std::nullopt;
    }
    HEIFFields in(descriptor.data(), 0, descriptor.size());
    uint8_t flags = 0, rows = 0, columns = 0;
    uint32_t outputWidth = 0, outputHeight = 0;
    if (!in.skip(1) || !in.read(1, flags) || !in.read(1, rows) || !in.read(1, columns) ||
        !in.read((flags & 1) != 0 ? 4 : 2, outputWidth) || !in.read((flags & 1) != 0 ? 4 : 2, outputHeight)) {
      return std::nullopt;
    }
    layout.gridRows = rows + 1u;
    layout.gridColumns = columns + 1u;
    const std::vector<uint32_t> tiles = references(bytes, iref, irefEnd, fourCC("dimg"), image.id);
    const uint64_t count = uint64_t{layout.gridRows} * layout.gridColumns;
    if (count > kHEIFMaxTiles || tiles.size() > kHEIFMaxTiles) {
      if (refusal != nullptr) {
        *refusal = "a HEIF grid of " + std::to_string(std::max<uint64_t>(count, tiles.size())) +
                   " tiles, over the bound of " + std::to_string(kHEIFMaxTiles);
      }
      return std::nullopt;
    }
    if (tiles.size() != count || outputWidth != layout.codedWidth || outputHeight != layout.codedHeight) {
      return std::nullopt;
    }
    for (uint32_t id : tiles) {
      const HEIFItem* tile = findItem(layout, id);
      if (tile == nullptr) return std::nullopt;
      layout.tiles.push_back(tile);
    }
    picture = layout.tiles.front();
  }
  // The picture's own size: the first tile's, which every tile shares.
  if (!findProperty(layout, *picture, fourCC("ispe"), at, atEnd)) return std::nullopt;
  {
    HEIFFields in(bytes, at, atEnd);
    if (!in.skip(4) || !in.read(4, layout.tileWidth) || !in.read(4, layout.tileHeight)) return std::nullopt;
  }
  if (layout.tileWidth == 0 || layout.tileHeight == 0 || layout.tileWidth > kHEIFMaxSide ||
      layout.tileHeight > kHEIFMaxSide) {
    return std::nullopt;
  }
  if (!layout.tiles.empty() && (uint64_t{layout.tileWidth} * layout.gridColumns < layout.codedWidth ||
                                uint64_t{layout.tileHeight} * layout.gridRows < layout.codedHeight)) {
    return std::nullopt;
  }
  if (picture->type == fourCC("hvc1") && findProperty(layout, *picture, fourCC("hvcC"), layout.hvcC, layout.hvcCEnd) &&
      layout.hvcCEnd - layout.hvcC >= 23) {
    layout.chroma = bytes[layout.hvcC + 16] & 3u;
    layout.bits = 8 + std::max(bytes[layout.hvcC + 17] & 7u, bytes[layout.hvcC + 18] & 7u);
  }
  for (const HEIFItem* tile : layout.tiles) {
    size_t tileAt = 0, tileEnd = 0, configuration = 0, configurationEnd = 0;
    if (tile->type != fourCC("hvc1") || tile->unknownEssential ||
        !findProperty(layout, *tile, fourCC("ispe"), tileAt, tileEnd) ||
        !findProperty(layout, *tile, fourCC("hvcC"), configuration, configurationEnd) ||
        tileEnd - tileAt != atEnd - at || std::memcmp(bytes + tileAt, bytes + at, atEnd - at) != 0 ||
        configurationEnd - configuration != layout.hvcCEnd - layout.hvcC ||
        std::memcmp(bytes + configuration, bytes + layout.hvcC, layout.hvcCEnd - layout.hvcC) != 0) {
      layout.sameConfiguration = false;
      break;
    }
  }
  // Its colours: the image's 'colr' boxes, else its first picture's.
  for (const HEIFItem* described : {&image, picture}) {
    for (uint16_t index : described->properties) {
      if (index > layout.properties.size() || layout.propertyTypes[index - 1] != fourCC("colr")) continue;
      const size_t colr = layout.properties[index - 1].first, colrEnd = layout.properties[index - 1].second;
      if (colrEnd - colr < 4) continue;
      const uint32_t kind = bigEndian32(bytes + colr);
      if ((kind == fourCC("prof") || kind == fourCC("rICC")) && layout.iccEnd == 0) {
        layout.icc = colr + 4;
        layout.iccEnd = colrEnd;
      } else if (kind == fourCC("nclx") && !layout.nclx && colrEnd - colr >= 11) {
        HEIFFields in(bytes, colr + 4, colrEnd);
        uint8_t range = 0;
        if (in.read(2, layout.primaries) && in.read(2, layout.transfer) && in.read(2, layout.matrix) && in.read(1, range)) {
          layout.nclx = true;
          layout.fullRange = (range & 0x80) != 0;
        }
      }
    }
    if (layout.iccEnd != 0 || layout.nclx) break;
  }
  // An alpha plane: an auxiliary image of it.
  for (uint32_t id : references(bytes, iref, irefEnd, fourCC("auxl"), image.id, true)) {
    if (const HEIFItem* auxiliary = findItem(layout, id)) {
      size_t auxC = 0, auxCEnd = 0;
      if (findProperty(layout, *auxiliary, fourCC("auxC"), auxC, auxCEnd)) {
        const std::string urn(reinterpret_cast<const char*>(bytes) + std::min(auxC + 4, auxCEnd),
                              reinterpret_cast<const char*>(bytes) + auxCEnd);
        if (urn.find("alpha") != std::string::npos || urn.find("auxid:1") != std::string::npos) layout.alpha = true;
      }
    }
  }
  // The Exif block that describes it (or the file's only one).
  for (uint32_t id : references(bytes, iref, irefEnd, fourCC("cdsc"), image.id, true)) {
    const HEIFItem* item = findItem(layout, id);
    if (item != nullptr && item->type == fourCC("Exif")) layout.exif = item;
  }
  if (layout.exif == nullptr) {
    for (const HEIFItem& item : layout.items) {
      if (item.type == fourCC("Exif")) layout.exif = &item;
    }
  }
  return layout;
}

/// The bytes of `item`: a view of the file's when they lie in memory in one piece (the usual),
/// else read into `copy`; false when an extent lies outside the file or the item is over
/// `maxBytes`.
bool itemBytes(const HEIFInput& input, const HEIFLayout& layout, const HEIFItem& item, uint64_t maxBytes,
               std::vector<uint8_t>& copy, const uint8_t*& data, size_t& length) {
  const bool inMeta = item.method == 1;
  const uint64_t from = inMeta ? layout.idat : 0;
  const uint64_t to = inMeta ? layout.idatEnd : input.size;
  if (item.method > 1 || item.extents.empty() || (inMeta && layout.idatEnd == 0)) return false;
  uint64_t total = 0;
  for (auto [offset, extent] : item.extents) {
    if (extent == 0 && item.extents.size() == 1) extent = offset <= to - from ? to - from - offset : 0;
    if (offset > to - from || extent > to - from - offset || extent == 0) return false;
    total += extent;
  }
  if (total > maxBytes) return false;
  if (item.extents.size() == 1 && (inMeta || input.file == nullptr)) {
    data = (inMeta ? layout.meta : input.bytes) + from + item.extents.front().first;
    length = static_cast<size_t>(total);
    return true;
  }
  copy.clear();
  copy.resize(static_cast<size_t>(total));
  size_t at = 0;
  for (const auto& [offset, extent] : item.extents) {
    const size_t count = static_cast<size_t>(extent == 0 ? total : extent);
    if (inMeta) {
      std::memcpy(copy.data() + at, layout.meta + from + offset, count);
    } else if (!input.read(offset, count, copy.data() + at)) {
      return false;
    }
    at += count;
  }
  data = copy.data();
  length = copy.size();
  return true;
}

/// Reads the bits of a NAL unit's payload, its emulation prevention bytes (00 00 03) left out.
class NALBits {
 public:
  NALBits(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
  /// The next `count` (at most 32) bits; false past the end.
  bool bits(unsigned count, uint32_t& value) {
    value = 0;
    for (unsigned i = 0; i < count; ++i) {
      if (bit_ == 0 && !nextByte()) return false;
      value = (value << 1) | ((byte_ >> --bit_) & 1u);
    }
    return true;
  }
  bool skip(unsigned count) {
    uint32_t ignored = 0;
    for (; count > 32; count -= 32) {
      if (!bits(32, ignored)) return false;
    }
    return bits(count, ignored);
  }
  /// An unsigned Exp-Golomb number (ue(v)) of at most 32 bits.
  bool golomb(uint32_t& value) {
    unsigned zeros = 0;
    uint32_t bit = 0;
    while (bits(1, bit) && bit == 0) {
      if (++zeros > 31) return false;
    }
    if (bit != 1) return false;
    uint32_t rest = 0;
    if (!bits(zeros, rest)) return false;
    value = static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + rest);
    return true;
  }

 private:
  bool nextByte() {
    if (at_ >= size_) return false;
    if (zeros_ >= 2 && bytes_[at_] == 3) {
      zeros_ = 0;
      if (++at_ >= size_) return false;
    }
    byte_ = bytes_[at_++];
    zeros_ = byte_ == 0 ? zeros_ + 1 : 0;
    bit_ = 8;
    return true;
  }
  const uint8_t* bytes_;
  size_t size_;
  size_t at_ = 0;
  unsigned zeros_ = 0;  // zero bytes just read, for the emulation prevention byte
  uint8_t byte_ = 0;
  unsigned bit_ = 0;
};

/// The luma size an HEVC sequence parameter set (a NAL unit of type 33, its two header bytes
/// first) gives its pictures, and (when `offsetFilter` is given) whether it has them filtered by
/// sample-adaptive offsets; false when it cannot be read so far.
bool sequencePictureSize(const uint8_t* nal, size_t size, uint32_t& width, uint32_t& height,
                         bool* offsetFilter = nullptr) {
  if (size < 2) return false;
  NALBits in(nal + 2, size - 2);
  uint32_t subLayers = 0;  // sps_max_sub_layers_minus1
  if (!in.skip(4) || !in.bits(3, subLayers) || !in.skip(1)) return false;
  // profile_tier_level: the general profile and level (96 bits), then each sub-layer's.
  if (!in.skip(96)) return false;
  bool profilePresent[8] = {}, levelPresent[8] = {};
  for (uint32_t i = 0; i < subLayers; ++i) {
    uint32_t profile = 0, level = 0;
    if (!in.bits(1, profile) || !in.bits(1, level)) return false;
    profilePresent[i] = profile != 0;
    levelPresent[i] = level != 0;
  }
  if (subLayers > 0 && !in.skip(2 * (8 - subLayers))) return false;
  for (uint32_t i = 0; i < subLayers; ++i) {
    if ((profilePresent[i] && !in.skip(88)) || (levelPresent[i] && !in.skip(8))) return false;
  }
  uint32_t id = 0, chroma = 0, separate = 0;
  if (!in.golomb(id) || !in.golomb(chroma) || (chroma == 3 && !in.bits(1, separate))) return false;
  if (!in.golomb(width) || !in.golomb(height)) return false;
  if (offsetFilter == nullptr) return true;
  // The conformance window, the sample depths and the picture order count's size, the reorder
  // limits of each sub-layer (or only the highest's), the block sizes, the scaling lists, then
  // asymmetric partitions and the offset filter's flag.
  uint32_t flag = 0, ignored = 0;
  const auto numbers = [&](unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      if (!in.golomb(ignored)) return false;
    }
    return true;
  };
  if (!in.bits(1, flag) || !numbers(flag != 0 ? 4 : 0) || !numbers(3) || !in.bits(1, flag) ||
      !numbers(3 * (flag != 0 ? subLayers + 1 : 1)) || !numbers(6) || !in.bits(1, flag)) {
    return false;
  }
  if (flag != 0) {
    if (!in.bits(1, flag)) return false;
    for (unsigned sizeId = 0; flag != 0 && sizeId < 4; ++sizeId) {
      for (unsigned matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
        uint32_t coded = 0;
        if (!in.bits(1, coded)) return false;
        // A matrix taken from another names it; a coded one gives its coefficients (and the
        // larger ones a DC coefficient) as signed Exp-Golomb numbers, read alike.
        const unsigned coefficients = std::min(64u, 1u << (4 + (sizeId << 1)));
        if (!numbers(coded == 0 ? 1 : coefficients + (sizeId > 1 ? 1 : 0))) return false;
      }
    }
  }
  uint32_t sao = 0;
  if (!in.skip(1) || !in.bits(1, sao)) return false;
  *offsetFilter = sao != 0;
  return true;
}

/// The chromaticities of an nclx description's colour primaries (ITU-T H.273), red, green, blue
/// and white as x, y; false for primaries of sRGB (BT.709, or unspecified) and for those not
/// known here, which count as sRGB.
bool primariesOf(uint16_t primaries, cmsCIExyYTRIPLE& rgb, cmsCIExyY& white) {
  const auto set = [&](double rx, double ry, double gx, double gy, double bx, double by, double wx, double wy) {
    rgb = {{rx, ry, 1}, {gx, gy, 1}, {bx, by, 1}};
    white = {wx, wy, 1};
    return true;
  };
  constexpr double d65x = 0.3127, d65y = 0.3290;
  switch (primaries) {
    case 5: return set(0.64, 0.33, 0.29, 0.60, 0.15, 0.06, d65x, d65y);                // BT.470 B/G
    case 6: case 7: return set(0.630, 0.340, 0.310, 0.595, 0.155, 0.070, d65x, d65y);  // BT.601, SMPTE 240M
    case 9: return set(0.708, 0.292, 0.170, 0.797, 0.131, 0.046, d65x, d65y);          // BT.2020
    case 11: return set(0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.314, 0.351);       // DCI-P3
    case 12: return set(0.680, 0.320, 0.265, 0.690, 0.150, 0.060, d65x, d65y);         // Display P3
    default: return false;
  }
}

/// The most pixels a picture may be coded at, by the size its file declares, and the size of one
/// that was coded larger: libde265 takes a picture's memory by the size its sequence parameter set
/// gives, which the file's own size need not match.
struct PictureCap {
  uint64_t maxPixels = UINT64_MAX;
  uint32_t codedWidth = 0, codedHeight = 0;  // set when a picture was refused for its size
};

/// The cap of the pictures libheif's decodes on this thread hand to the decoder it calls
/// (HEVCDecoder), set by decodeHEIF around one.
thread_local PictureCap* pluginCap = nullptr;

/// Hands one NAL unit (its two header bytes first) to libde265: a sequence parameter set whose
/// pictures are over `cap`, or that cannot be read, is refused before libde265 takes their memory.
bool pushNALUnit(de265_decoder_context* context, const uint8_t* nal, size_t length, PictureCap& cap) {
  if (length == 0 || length > INT32_MAX) return false;
  if (((nal[0] >> 1) & 0x3f) == 33) {
    uint32_t width = 0, height = 0;
    if (!sequencePictureSize(nal, length, width, height)) return false;
    if (uint64_t{width} * height > cap.maxPixels) {
      cap.codedWidth = width;
      cap.codedHeight = height;
      return false;
    }
  }
  return codecs::de265()->pushNAL(context, nal, static_cast<int>(length), 0, nullptr) == DE265_OK;
}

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
  explicit HEVCPicture(bool offsetFilter = true) : de_(*codecs::de265()), context_(de_.newDecoder()) {
    if (context_ == nullptr) return;
    if (!offsetFilter) de_.setParameterBool(context_, DE265_DECODER_PARAM_DISABLE_SAO, 1);
    de265_image_allocation allocation{&HEVCPicture::getBuffer, &HEVCPicture::releaseBuffer};
    de_.setImageAllocationFunctions(context_, &allocation, this);
  }
  ~HEVCPicture() {
    if (context_ != nullptr) de_.freeDecoder(context_);
  }
  HEVCPicture(const HEVCPicture&) = delete;
  HEVCPicture& operator=(const HEVCPicture&) = delete;

  /// Hands over the picture of an item: its decoder configuration's NAL units ('hvcC'), then its
  /// own (each after its length), which libde265 copies; false when they cannot be read.
  bool push(const uint8_t* hvcC, size_t hvcCSize, const uint8_t* data, size_t size, PictureCap& cap) {
    if (context_ == nullptr || hvcCSize < 23) return false;
    const unsigned lengthSize = (hvcC[21] & 3u) + 1;
    HEIFFields in(hvcC, 22, hvcCSize);
    uint8_t arrays = 0;
    if (!in.read(1, arrays)) return false;
    for (uint8_t a = 0; a < arrays; ++a) {
      uint16_t count = 0;
      if (!in.skip(1) || !in.read(2, count)) return false;
      for (uint16_t n = 0; n < count; ++n) {
        uint16_t length = 0;
        if (!in.read(2, length) || length > in.left()) return false;
        if (!pushNALUnit(context_, hvcC + in.at(), length, cap)) return false;
        in.skip(length);
      }
    }
    HEIFFields units(data, 0, size);
    while (units.left() > 0) {
      uint64_t length = 0;
      if (!units.number(lengthSize, length) || length > units.left()) return false;
      if (length > 0 && !pushNALUnit(context_, data + units.at(), static_cast<size_t>(length), cap)) return false;
      units.skip(static_cast<size_t>(length));
    }
    return true;
  }

  /// Decodes the picture handed over; false when it does not decode. The decoder is freed at
  /// once when the picture's planes are of this allocator's, which libde265 uses for a picture
  /// its offset filter leaves alone (one filtered is made in planes of its own, held with the
  /// decoder until this is gone).
  bool decode() {
    if (context_ == nullptr) return false;
    de_.flushData(context_);
    const de265_image* picture = nullptr;
    for (int more = 1; more != 0 && picture == nullptr;) {
      const de265_error error = de_.decode(context_, &more);
      if (error != DE265_OK && error != DE265_ERROR_WAITING_FOR_INPUT_DATA) break;
      picture = de_.nextPicture(context_);
    }
    if (picture == nullptr) return false;
    describe(picture);
    if (keep(picture)) {
      de_.freeDecoder(context_);
      context_ = nullptr;
    }
    return true;
  }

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
  static int getBuffer(de265_decoder_context*, de265_image_spec* spec, de265_image* image, void* self) {
    auto* owner = static_cast<HEVCPicture*>(self);
    const int chroma = spec->format == de265_image_format_mono8      ? 0
                       : spec->format == de265_image_format_YUV420P8 ? 1
                       : spec->format == de265_image_format_YUV422P8 ? 2
                                                                     : 3;
    const size_t alignment = std::max<size_t>(spec->alignment > 0 ? static_cast<size_t>(spec->alignment) : 1, 16);
    if (spec->width <= 0 || spec->height <= 0 || (alignment & (alignment - 1)) != 0) return 0;
    Buffers buffers{image, {}};
    // Refused, the image is left with no plane of ours.
    const auto refuse = [&] {
      for (int c = 0; c < 3; ++c) {
        if (buffers.plane[c]) owner->de_.setImagePlane(image, c, nullptr, 0, nullptr);
      }
      return 0;
    };
    for (int c = 0; c < (chroma == 0 ? 1 : 3); ++c) {
      const int bits = owner->de_.bitsPerPixel(image, c);
      if (bits < 8 || bits > 16) return refuse();
      const size_t width = c == 0 || chroma == 3 ? size_t(spec->width) : size_t(spec->width) / 2;
      const size_t height = c == 0 || chroma != 1 ? size_t(spec->height) : size_t(spec->height) / 2;
      const size_t stride = (width + alignment - 1) / alignment * alignment * (bits > 8 ? 2 : 1);  // in bytes
      const size_t bytes = (stride * height + kPlanePadding + alignment - 1) / alignment * alignment;
      void* memory = nullptr;
      if (posix_memalign(&memory, alignment, bytes) != 0) return refuse();
      buffers.plane[c].reset(static_cast<uint8_t*>(memory));
      owner->de_.setImagePlane(image, c, memory, static_cast<int>(stride), nullptr);
    }
    try {
      owner->buffers_.push_back(std::move(buffers));
    } catch (const std::bad_alloc&) {  // never through libde265's frames
      return refuse();
    }
    return 1;
  }

  /// Frees a picture's planes, unless they are the ones kept.
  static void releaseBuffer(de265_decoder_context*, de265_image* image, void* self) {
    auto& buffers = static_cast<HEVCPicture*>(self)->buffers_;
    buffers.erase(std::remove_if(buffers.begin(), buffers.end(), [&](const Buffers& b) { return b.image == image; }),
                  buffers.end());
  }

  /// `picture`'s planes and description.
  void describe(const de265_image* picture) {
    picture_.chroma = de_.chromaFormat(picture);
    for (int c = 0; c < (picture_.chroma == de265_chroma_mono ? 1 : 3); ++c) {
      picture_.plane[c] = de_.imagePlane(picture, c, &picture_.stride[c]);
      picture_.width[c] = de_.imageWidth(picture, c);
      picture_.height[c] = de_.imageHeight(picture, c);
      picture_.bits[c] = de_.bitsPerPixel(picture, c);
    }
    picture_.matrix = de_.matrixCoefficients(picture);
    picture_.primaries = de_.colourPrimaries(picture);
    picture_.transfer = de_.transferCharacteristics(picture);
    picture_.fullRange = de_.fullRangeFlag(picture) != 0;
  }

  /// Takes `picture`'s planes from the decoder when they are of this allocator's.
  bool keep(const de265_image* picture) {
    const auto found = std::find_if(buffers_.begin(), buffers_.end(), [&](const Buffers& b) { return b.image == picture; });
    if (found == buffers_.end()) return false;
    kept_ = std::move(*found);
    kept_.image = nullptr;
    buffers_.erase(found);
    return true;
  }

  /// What libde265's own allocator adds after a plane's samples.
  static constexpr size_t kPlanePadding = 64;

  const codecs::DE265& de_;
  de265_decoder_context* context_;
  std::vector<Buffers> buffers_;  // the planes of the decoder's pictures
  Buffers kept_{nullptr, {}};     // the planes of the one decoded
  DecodedPlanes picture_;
};

/// YCbCr to RGB by a matrix of ITU-T H.273 and the samples' range, as tables of the
/// contributions of samples of `bits` bits, in 1/65536 of an 8-bit level.
struct YCbCrToRGB {
  std::vector<int32_t> luma, redCr, greenCb, greenCr, blueCb;

  /// False for matrices not known here (identity, YCgCo, those derived from the primaries).
  bool set(int matrix, bool fullRange, unsigned bits) {
    double kr = 0, kb = 0;
    switch (matrix) {
      case 1: kr = 0.2126; kb = 0.0722; break;                // BT.709
      case 2: case 5: case 6: kr = 0.299; kb = 0.114; break;  // BT.601 (and unspecified)
      case 4: kr = 0.30; kb = 0.11; break;                    // FCC
      case 7: kr = 0.212; kb = 0.087; break;                  // SMPTE 240M
      case 9: case 10: kr = 0.2627; kb = 0.0593; break;       // BT.2020
      default: return false;
    }
    const double kg = 1 - kr - kb;
    const double step = static_cast<double>(1u << (bits - 8));
    const double lumaScale = fullRange ? 255.0 / ((1u << bits) - 1) : 255.0 / (219 * step);
    const double chromaScale = fullRange ? 255.0 / ((1u << bits) - 1) : 255.0 / (224 * step);
    const double lumaOffset = fullRange ? 0 : 16 * step, chromaMiddle = 128 * step;
    const size_t count = size_t{1} << bits;
    for (auto* table : {&luma, &redCr, &greenCb, &greenCr, &blueCb}) table->resize(count);
    for (size_t v = 0; v < count; ++v) {
      const double c = (static_cast<double>(v) - chromaMiddle) * chromaScale * 65536;
      luma[v] = static_cast<int32_t>(std::lround((static_cast<double>(v) - lumaOffset) * lumaScale * 65536));
      redCr[v] = static_cast<int32_t>(std::lround(c * 2 * (1 - kr)));
      greenCb[v] = static_cast<int32_t>(std::lround(-c * 2 * kb * (1 - kb) / kg));
      greenCr[v] = static_cast<int32_t>(std::lround(-c * 2 * kr * (1 - kr) / kg));
      blueCb[v] = static_cast<int32_t>(std::lround(c * 2 * (1 - kb)));
    }
    return true;
  }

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
};

/// A bitmap made of a picture's rows as they come, scaled down (RowScaler) and turned by an EXIF
/// orientation as each scaled row is written: the rows are those of the picture as coded,
/// `sourceWidth` x `sourceHeight`; the bitmap is `width` x `height` as coded, turned.
class OrientedBitmap {
 public:
  OrientedBitmap(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height, int orientation)
      : sourceHeight_(sourceHeight),
        width_(width),
        height_(height),
        orientation_(orientation),
        scaler_(sourceWidth, sourceHeight, width, height),
        pixels_(size_t{width} * height * 4) {}

  void addRow(const uint8_t* rgba) {
    if (sourceRow_ >= sourceHeight_ || y_ >= height_) return;
    scaler_.add(rgba);
    if (++sourceRow_ < scaler_.endRow(y_)) return;
    const auto [x0, y0] = place(0, y_);
    const auto [x1, y1] = place(1, y_);
    const int64_t shownWidth = orientation_ >= 5 ? height_ : width_;
    scaler_.emit(pixels_.data() + (y0 * shownWidth + x0) * 4, static_cast<std::ptrdiff_t>((x1 - x0) + (y1 - y0) * shownWidth));
    ++y_;
  }

  [[nodiscard]] uint32_t shownWidth() const { return orientation_ >= 5 ? height_ : width_; }
  [[nodiscard]] uint32_t shownHeight() const { return orientation_ >= 5 ? width_ : height_; }
  [[nodiscard]] bool complete() const { return y_ == height_; }
  [[nodiscard]] std::vector<uint8_t> take() { return std::move(pixels_); }

 private:
  /// Where the pixel at (x, y) of the bitmap as coded is shown.
  [[nodiscard]] std::pair<int64_t, int64_t> place(int64_t x, int64_t y) const {
    const int64_t w = width_, h = height_;
    switch (orientation_) {
      case 2: return {w - 1 - x, y};
      case 3: return {w - 1 - x, h - 1 - y};
      case 4: return {x, h - 1 - y};
      case 5: return {y, x};
      case 6: return {h - 1 - y, x};
      case 7: return {h - 1 - y, w - 1 - x};
      case 8: return {y, w - 1 - x};
      default: return {x, y};
    }
  }

  uint32_t sourceHeight_, width_, height_;
  int orientation_;
  RowScaler scaler_;
  std::vector<uint8_t> pixels_;
  uint32_t sourceRow_ = 0, y_ = 0;
};

/// The planes of a decoded picture, checked to cover `width` x `height`: false when they do not,
/// or when the picture's chroma format is not the one its configuration says.
bool picturePlanes(const DecodedPlanes& picture, uint32_t chroma, uint32_t width, uint32_t height,
                   const uint8_t* planes[3], int strides[3], unsigned bits[3]) {
  static constexpr de265_chroma kFormats[4] = {de265_chroma_mono, de265_chroma_420, de265_chroma_422, de265_chroma_444};
  if (picture.chroma != kFormats[chroma]) return false;
  const uint32_t shiftX = chroma == 1 || chroma == 2 ? 1 : 0, shiftY = chroma == 1 ? 1 : 0;
  for (int c = 0; c < (chroma == 0 ? 1 : 3); ++c) {
    planes[c] = picture.plane[c];
    strides[c] = picture.stride[c];
    const int w = picture.width[c], h = picture.height[c], b = picture.bits[c];
    const int wanted = static_cast<int>(c == 0 ? width : (width + shiftX) >> shiftX);
    const int rows = static_cast<int>(c == 0 ? height : (height + shiftY) >> shiftY);
    if (planes[c] == nullptr || w < wanted || h < rows || b < 8 || b > 16) return false;
    bits[c] = static_cast<unsigned>(b);
    if (strides[c] < wanted * (b > 8 ? 2 : 1)) return false;
  }
  return true;
}

/// The sequence parameter set of `layout`'s decoder configuration: the size its pictures are
/// coded at (whole minimum coding blocks, which libde265 allocates by) and whether they are
/// filtered by sample-adaptive offsets (libde265 then copies a plane to filter it). Unread, the
/// size is the tile's (or picture's) in whole coding blocks of 64, filtered.
struct HEVCSequence {
  uint32_t width = 0, height = 0;
  bool filtered = true;
};

HEVCSequence sequenceOf(const HEIFLayout& layout) {
  HEVCSequence unread{(layout.tileWidth + 63) & ~63u, (layout.tileHeight + 63) & ~63u, true};
  HEIFFields in(layout.meta, layout.hvcC + 22, layout.hvcCEnd);
  uint8_t arrays = 0;
  if (layout.hvcCEnd - layout.hvcC < 23 || !in.read(1, arrays)) return unread;
  for (uint8_t a = 0; a < arrays; ++a) {
    uint8_t type = 0;
    uint16_t count = 0;
    if (!in.read(1, type) || !in.read(2, count)) return unread;
    for (uint16_t n = 0; n < count; ++n) {
      uint16_t length = 0;
      if (!in.read(2, length) || length > in.left()) return unread;
      const uint8_t* nal = layout.meta + in.at();
      if (length >= 2 && ((nal[0] >> 1) & 0x3f) == 33) {
        HEVCSequence sequence;
        if (!sequencePictureSize(nal, length, sequence.width, sequence.height, &sequence.filtered)) return unread;
        // A picture coded larger than its tile is refused as it is handed over (PictureCap).
        sequence.width = std::max(sequence.width, layout.tileWidth);
        sequence.height = std::max(sequence.height, layout.tileHeight);
        return sequence;
      }
      in.skip(length);
    }
  }
  return unread;
}

/// What libde265 holds of a picture of `sequence` (measured: 3.75 bytes a pixel at 4:2:0 of 8
/// bits, 6.5 at 10): its planes (`planes`), and besides them (`rest`) its tables of each block's
/// modes and motion, and with `offsetCopy` as many bytes again as its luma plane for the copy its
/// offset filter reads.
struct PictureBytes {
  uint64_t planes = 0, rest = 0;
};

PictureBytes pictureBytes(const HEIFLayout& layout, const HEVCSequence& sequence, bool offsetCopy) {
  static constexpr uint64_t kHalves[4] = {2, 3, 4, 6};
  const uint64_t pixels = uint64_t{sequence.width} * sequence.height;
  const uint64_t sampleBytes = layout.bits > 8 ? 2 : 1;
  return {pixels * sampleBytes * kHalves[layout.chroma] / 2,
          pixels * (sampleBytes * (offsetCopy ? 5 : 1) + kHEIFBlockDataQuartersPerPixel) / 4 + kHEIFPictureFixedBytes};
}

/// An ICC profile of an nclx description's primaries and transfer curve (gamma 2.2 or 2.8,
/// linear, else the sRGB curve, which also stands for BT.709's and the HDR curves); empty for
/// sRGB primaries or when littlecms is missing.
std::vector<uint8_t> nclxProfileBytes(uint16_t primaryCode, uint16_t transfer) {
  cmsCIExyYTRIPLE primaries;
  cmsCIExyY white;
  if (!primariesOf(primaryCode, primaries, white)) return {};
  const codecs::LCMS* lcms = codecs::lcms();
  if (lcms == nullptr) return {};
  double gamma[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};  // the sRGB curve (type 4)
  int type = 4;
  switch (transfer) {
    case 4: type = 1; gamma[0] = 2.2; break;
    case 5: type = 1; gamma[0] = 2.8; break;
    case 8: type = 1; gamma[0] = 1.0; break;
    default: break;
  }
  cmsToneCurve* curve = lcms->buildParametricToneCurve(nullptr, type, gamma);
  if (curve == nullptr) return {};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = lcms->createRGBProfile(nullptr, &white, &primaries, curves);
  lcms->freeToneCurve(curve);
  if (profile == nullptr) return {};
  std::vector<uint8_t> bytes;
  cmsUInt32Number size = 0;
  if (lcms->saveProfileToMem(profile, nullptr, &size) && size > 0) {
    bytes.resize(size);
    if (!lcms->saveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
  }
  lcms->closeProfile(profile);
  return bytes;
}

/// The image's profile, from its 'colr' boxes: its ICC profile as the file has it, or one made
/// from its nclx description, held in what `room` spares for it (dropped, told, when it does not
/// fit).
ColorProfile layoutColorProfile(const HEIFLayout& layout, const ProfileRoom& room) {
  if (layout.iccEnd > layout.icc) {
    return colorProfileWithin(layout.meta + layout.icc, layout.iccEnd - layout.icc, ColorModel::rgb, room);
  }
  if (!layout.nclx) return nullptr;
  std::vector<uint8_t> profile = nclxProfileBytes(layout.primaries, layout.transfer);
  return colorProfileWithin(profile.data(), profile.size(), ColorModel::rgb, room);
}

/// An HEVC decoder for libheif over libde265 (HEVCPicture), for the pictures libheif makes whole
/// (an image with an alpha plane, a crop, an overlay): each picture in planes of its own samples.
struct HEVCDecoder {
  HEVCPicture picture;
  std::vector<uint8_t> units;  // the NAL units pushed, each after its length in 4 bytes
  bool failed = false;

  static heif_error failure(const char* message) {
    return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, message};
  }
  static const char* name() { return "platform HEVC"; }
  static int supports(heif_compression_format format) { return format == heif_compression_HEVC ? 200 : 0; }
  static heif_error make(void** out) {
    *out = new HEVCDecoder;
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
  }
  static void release(void* decoder) { delete static_cast<HEVCDecoder*>(decoder); }
  static heif_error push(void* decoder, const void* data, size_t size) {
    auto* self = static_cast<HEVCDecoder*>(decoder);
    const auto* bytes = static_cast<const uint8_t*>(data);
    self->units.insert(self->units.end(), bytes, bytes + size);
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
  }
  static heif_error decode(void* decoder, heif_image** out) {
    auto* self = static_cast<HEVCDecoder*>(decoder);
    const codecs::HEIF& lib = *codecs::heif();
    // libheif hands the configuration's units and the picture's alike, each after 4 bytes of
    // length: an empty configuration of that length size.
    static constexpr uint8_t kConfiguration[23] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0};
    PictureCap fallback;
    PictureCap& cap = pluginCap != nullptr ? *pluginCap : fallback;
    const bool pushed = self->picture.push(kConfiguration, sizeof kConfiguration, self->units.data(), self->units.size(), cap);
    std::vector<uint8_t>().swap(self->units);
    if (!pushed || !self->picture.decode()) return failure("no picture decoded");
    const DecodedPlanes& picture = self->picture.picture();
    const int width = picture.width[0], height = picture.height[0];
    const bool grey = picture.chroma == de265_chroma_mono;
    const heif_chroma chroma = grey                                 ? heif_chroma_monochrome
                               : picture.chroma == de265_chroma_420 ? heif_chroma_420
                               : picture.chroma == de265_chroma_422 ? heif_chroma_422
                                                                    : heif_chroma_444;
    heif_image* image = nullptr;
    if (lib.imageCreate(width, height, grey ? heif_colorspace_monochrome : heif_colorspace_YCbCr, chroma, &image)
            .code != heif_error_Ok) {
      return failure("no picture");
    }
    const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    for (int c = 0; c < (grey ? 1 : 3); ++c) {
      const int w = picture.width[c], h = picture.height[c], bits = picture.bits[c];
      const int from = picture.stride[c];
      int to = 0;
      const uint8_t* source = picture.plane[c];
      if (source == nullptr || lib.imageAddPlane(image, channels[c], w, h, bits).code != heif_error_Ok) {
        lib.imageRelease(image);
        return failure("no plane");
      }
      uint8_t* target = lib.imageWritablePlane(image, channels[c], &to);
      const size_t rowBytes = size_t(w) * (bits > 8 ? 2 : 1);
      for (int y = 0; y < h; ++y) std::memcpy(target + size_t(y) * to, source + size_t(y) * from, rowBytes);
    }
    // The picture's own description of its colours, as libheif's decoder gives it.
    heif_color_profile_nclx* nclx = lib.nclxProfileAlloc();
    if (nclx != nullptr) {
      nclx->matrix_coefficients = static_cast<heif_matrix_coefficients>(picture.matrix);
      nclx->color_primaries = static_cast<heif_color_primaries>(picture.primaries);
      nclx->transfer_characteristics = static_cast<heif_transfer_characteristics>(picture.transfer);
      nclx->full_range_flag = static_cast<uint8_t>(picture.fullRange);
      lib.imageSetNclxProfile(image, nclx);
      lib.nclxProfileFree(nclx);
    }
    *out = image;
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
  }
};

/// Registers the decoder above with libheif, once: false when libde265 is missing.
bool registerHEVCDecoder(const codecs::HEIF& lib) {
  static const bool registered = [&lib] {
    if (codecs::de265() == nullptr) return false;
    static const heif_decoder_plugin plugin = {1,       HEVCDecoder::name,    nullptr,           nullptr,
                                               HEVCDecoder::supports, HEVCDecoder::make, HEVCDecoder::release,
                                               HEVCDecoder::push,     HEVCDecoder::decode, nullptr,
                                               nullptr};
    return lib.registerDecoderPlugin(&plugin).code == heif_error_Ok;
  }();
  return registered;
}

/// A libheif context over the caller's bytes with its primary image's handle; empty when the
/// bytes are no HEIF file libheif reads.
class HEIFFile {
 public:
  HEIFFile(const codecs::HEIF& lib, const uint8_t* bytes, size_t size) : lib_(lib), context_(lib.contextAlloc()) {
    if (context_ == nullptr) return;
    lib.setMaximumImageSizeLimit(context_, static_cast<int>(kHEIFMaxSide));
    // A grid's tiles are decoded one after another on the caller's thread.
    lib.setMaxDecodingThreads(context_, 0);
    if (lib.readFromMemoryWithoutCopy(context_, bytes, size, nullptr).code != heif_error_Ok) return;
    if (lib.primaryImageHandle(context_, &handle_).code != heif_error_Ok) handle_ = nullptr;
  }
  ~HEIFFile() {
    if (handle_ != nullptr) lib_.handleRelease(handle_);
    if (context_ != nullptr) lib_.contextFree(context_);
  }
  HEIFFile(const HEIFFile&) = delete;
  HEIFFile& operator=(const HEIFFile&) = delete;

  [[nodiscard]] heif_image_handle* handle() const { return handle_; }

 private:
  const codecs::HEIF& lib_;
  heif_context* context_;
  heif_image_handle* handle_ = nullptr;
};

/// The picture as libheif makes it whole and converts it to RGB (and alpha) planes, turned,
/// handed to `scaler` a row at a time. False when it cannot.
bool addRGBRows(const codecs::HEIF& lib, const heif_image_handle* handle, uint32_t width, uint32_t height, bool alpha,
                ScaledBitmap& scaler) {
  std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options*)> options(lib.decodingOptionsAlloc(),
                                                                                   lib.decodingOptionsFree);
  if (!options) return false;
  options->convert_hdr_to_8bit = 1;
  heif_image* decoded = nullptr;
  if (lib.decodeImage(handle, &decoded, heif_colorspace_RGB, heif_chroma_444, options.get()).code != heif_error_Ok ||
      decoded == nullptr) {
    return false;
  }
  std::unique_ptr<heif_image, void (*)(const heif_image*)> image(decoded, lib.imageRelease);
  const int planeWidth = lib.imageWidth(decoded, heif_channel_R);
  const int planeHeight = lib.imageHeight(decoded, heif_channel_R);
  if (planeWidth != static_cast<int>(width) || planeHeight != static_cast<int>(height)) return false;
  const heif_channel channels[4] = {heif_channel_R, heif_channel_G, heif_channel_B, heif_channel_Alpha};
  const uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
  int strides[4] = {0, 0, 0, 0};
  const int count = alpha && lib.imageHasChannel(decoded, heif_channel_Alpha) ? 4 : 3;
  for (int c = 0; c < count; ++c) {
    if (lib.imageBitsRange(decoded, channels[c]) != 8 || lib.imageWidth(decoded, channels[c]) != planeWidth ||
        lib.imageHeight(decoded, channels[c]) != planeHeight) {
      return false;
    }
    planes[c] = lib.imagePlane(decoded, channels[c], &strides[c]);
    if (planes[c] == nullptr || strides[c] < planeWidth) return false;
  }
  std::vector<uint8_t> row(size_t{width} * 4);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* out = row.data();
    for (uint32_t x = 0; x < width; ++x, out += 4) {
      for (int c = 0; c < 3; ++c) out[c] = planes[c][size_t{y} * static_cast<size_t>(strides[c]) + x];
      out[3] = count == 4 ? planes[3][size_t{y} * static_cast<size_t>(strides[3]) + x] : 255;
    }
    scaler.addRow(row.data());
  }
  return true;
}

/// Whether the layer's own road (pictures and tiles decoded here, their rows converted as they
/// come) takes the image: one HEVC picture or a grid of them of one configuration, only turned or
/// mirrored, without alpha, of a matrix known here; the rest is libheif's to make whole.
bool ownRoad(const HEIFLayout& layout) {
  if (layout.alpha || !layout.transformsKnown || layout.primary->unknownEssential || layout.hvcCEnd == 0 ||
      !layout.sameConfiguration) {
    return false;
  }
  if (layout.primary->type == fourCC("grid")) {
    // A band's chroma lines up with its tiles'.
    if ((layout.chroma == 1 || layout.chroma == 2) && layout.tileWidth % 2 != 0) return false;
    if (layout.chroma == 1 && layout.tileHeight % 2 != 0) return false;
  } else if (layout.primary->type != fourCC("hvc1")) {
    return false;
  }
  YCbCrToRGB probe;
  return !layout.nclx || probe.set(layout.matrix, layout.fullRange, 8);
}

/// What the own road holds besides the bitmap of `bitmapBytes`: one picture's decode with its
/// coded data (libde265 copies it; read from a file, a copy of ours is held as it is handed over,
/// before the picture is made), or a grid's band of tiles (8-bit samples) with one tile's decode.
/// An unfiltered picture's decoder is gone before its rows are converted: its planes alone are
/// held beside the bitmap. A filtered one's decoder is held while they are, but not the copy of a
/// plane the filter takes, which is let go before the bitmap is made. A grid's tiles decode beside
/// the bitmap.
uint64_t ownRoadBytes(const HEIFLayout& layout, const HEVCSequence& sequence, uint64_t largestItem, bool fromFile,
                      bool offsetCopy, uint64_t bitmapBytes) {
  static constexpr uint64_t kHalves[4] = {2, 3, 4, 6};
  const uint64_t row = uint64_t{std::max(layout.codedWidth, layout.codedHeight)} * 4 + 4 * 5 * (size_t{1} << layout.bits);
  const PictureBytes picture = pictureBytes(layout, sequence, false);
  const uint64_t copy = offsetCopy ? pictureBytes(layout, sequence, true).rest - picture.rest : 0;
  const uint64_t decoding = picture.planes + picture.rest;
  if (!layout.tiles.empty()) {
    return largestItem + (fromFile ? std::max(largestItem, decoding) : decoding) + copy + row +
           uint64_t{layout.tileWidth} * layout.gridColumns * layout.tileHeight * kHalves[layout.chroma] / 2;
  }
  const uint64_t handedOver = largestItem + (fromFile ? std::max(largestItem, decoding + copy) : decoding + copy);
  if (!offsetCopy) {
    // The decoder's peak, or the planes beside the bitmap (which the caller adds) with what
    // allocations take beyond their sizes and a file's read buffer.
    static constexpr uint64_t kConversionFixedBytes = 64u << 10;
    return std::max(handedOver > bitmapBytes ? handedOver - bitmapBytes : 0, picture.planes + kConversionFixedBytes) + row;
  }
  return largestItem + (fromFile ? std::max(largestItem, decoding) : decoding) + (copy > bitmapBytes ? copy - bitmapBytes : 0) +
         row;
}

}  // namespace

namespace {

/// The image decoded by the own road into `bitmap`, made at `scaled` (as displayed): its one
/// picture's rows converted as they leave the decoder, or a grid's tiles a band (a row of tiles)
/// at a time, whose rows are converted once the band is in. False when a picture does not decode.
bool decodeOwnRoad(const HEIFInput& input, const HEIFLayout& layout, const DecodeSize& scaled, bool offsetFilter,
                   std::optional<OrientedBitmap>& bitmap, PictureCap& cap) {
  const bool turned = layout.orientation >= 5;
  const auto makeBitmap = [&](uint32_t sourceWidth, uint32_t sourceHeight, bool swapped) {
    const bool sideways = turned != swapped;
    bitmap.emplace(sourceWidth, sourceHeight, sideways ? scaled.height : scaled.width,
                   sideways ? scaled.width : scaled.height, layout.orientation);
  };
  const uint8_t* hvcC = layout.meta + layout.hvcC;
  const size_t hvcCSize = layout.hvcCEnd - layout.hvcC;
  const uint32_t shiftX = layout.chroma == 1 || layout.chroma == 2 ? 1 : 0, shiftY = layout.chroma == 1 ? 1 : 0;
  const bool grey = layout.chroma == 0;
  // The file's own matrix, else the first picture's.
  YCbCrToRGB table;
  unsigned tableBits = 0;
  const auto matrixFor = [&](const DecodedPlanes& picture, unsigned bits) {
    if (tableBits == bits) return true;
    tableBits = bits;
    if (layout.nclx) return table.set(grey ? 6 : layout.matrix, layout.fullRange, bits);
    return table.set(grey ? 6 : picture.matrix, picture.fullRange, bits);
  };
  std::vector<uint8_t> row(size_t{std::max(layout.codedWidth, layout.codedHeight)} * 4);
  std::vector<uint8_t> copy;
  const uint8_t* data = nullptr;
  size_t length = 0;

  if (layout.tiles.empty()) {
    HEVCPicture decoded(offsetFilter);
    if (!itemBytes(input, layout, *layout.primary, input.size, copy, data, length) ||
        !decoded.push(hvcC, hvcCSize, data, length, cap)) {
      return false;
    }
    std::vector<uint8_t>().swap(copy);
    if (!decoded.decode()) return false;
    const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    unsigned bits[3] = {8, 8, 8};
    // The picture's size is the image's before its transformations; some writers give that size
    // turned, which the picture's own size then overrules.
    uint32_t width = layout.codedWidth, height = layout.codedHeight;
    const bool swapped = width != height && static_cast<uint32_t>(decoded.picture().width[0]) == height &&
                         static_cast<uint32_t>(decoded.picture().height[0]) == width;
    if (swapped) std::swap(width, height);
    if (!picturePlanes(decoded.picture(), layout.chroma, width, height, planes, strides, bits)) return false;
    makeBitmap(width, height, swapped);
    const unsigned deepest = grey ? bits[0] : std::max({bits[0], bits[1], bits[2]});
    if (!grey && (bits[1] != bits[0] || bits[2] != bits[0])) return false;
    if (!matrixFor(decoded.picture(), deepest)) return false;
    for (uint32_t y = 0; y < height; ++y) {
      const auto line = [&](int c, uint32_t at) { return planes[c] + size_t{at} * static_cast<size_t>(strides[c]); };
      if (deepest > 8) {
        const auto* l = reinterpret_cast<const uint16_t*>(line(0, y));
        const auto* cb = grey ? nullptr : reinterpret_cast<const uint16_t*>(line(1, y >> shiftY));
        const auto* cr = grey ? nullptr : reinterpret_cast<const uint16_t*>(line(2, y >> shiftY));
        table.row(l, cb, cr, shiftX, width, row.data());
      } else {
        table.row(line(0, y), grey ? nullptr : line(1, y >> shiftY), grey ? nullptr : line(2, y >> shiftY), shiftX, width,
                  row.data());
      }
      bitmap->addRow(row.data());
    }
    return bitmap->complete();
  }

  // A grid: a band of tiles' samples at 8 bits (deeper ones rounded as they are copied in).
  makeBitmap(layout.codedWidth, layout.codedHeight, false);
  const uint32_t tileWidth = layout.tileWidth, tileHeight = layout.tileHeight;
  const size_t chromaWidth = (size_t{tileWidth} + shiftX) >> shiftX, chromaHeight = (size_t{tileHeight} + shiftY) >> shiftY;
  const size_t lumaStride = size_t{tileWidth} * layout.gridColumns, chromaStride = chromaWidth * layout.gridColumns;
  std::vector<uint8_t> band[3];
  band[0].resize(lumaStride * tileHeight);
  if (!grey) {
    band[1].resize(chromaStride * chromaHeight);
    band[2].resize(chromaStride * chromaHeight);
  }
  for (uint32_t r = 0; r < layout.gridRows; ++r) {
    for (uint32_t c = 0; c < layout.gridColumns; ++c) {
      const HEIFItem& tile = *layout.tiles[size_t{r} * layout.gridColumns + c];
      HEVCPicture decoded(offsetFilter);
      if (!itemBytes(input, layout, tile, input.size, copy, data, length) ||
          !decoded.push(hvcC, hvcCSize, data, length, cap) || !decoded.decode()) {
        return false;
      }
      const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
      int strides[3] = {0, 0, 0};
      unsigned bits[3] = {8, 8, 8};
      if (!picturePlanes(decoded.picture(), layout.chroma, tileWidth, tileHeight, planes, strides, bits)) return false;
      if (r == 0 && c == 0 && !matrixFor(decoded.picture(), 8)) return false;
      for (int p = 0; p < (grey ? 1 : 3); ++p) {
        const size_t w = p == 0 ? tileWidth : chromaWidth, h = p == 0 ? tileHeight : chromaHeight;
        const size_t stride = p == 0 ? lumaStride : chromaStride;
        for (size_t y = 0; y < h; ++y) {
          uint8_t* to = band[p].data() + y * stride + c * w;
          const uint8_t* from = planes[p] + y * static_cast<size_t>(strides[p]);
          if (bits[p] == 8) {
            std::memcpy(to, from, w);
          } else {
            const auto* samples = reinterpret_cast<const uint16_t*>(from);
            const unsigned shift = bits[p] - 8;
            for (size_t x = 0; x < w; ++x) {
              to[x] = static_cast<uint8_t>(std::min<uint32_t>(255, (samples[x] + (1u << (shift - 1))) >> shift));
            }
          }
        }
      }
    }
    const uint32_t rows = std::min(tileHeight, layout.codedHeight - r * tileHeight);
    for (uint32_t y = 0; y < rows; ++y) {
      const uint8_t* l = band[0].data() + size_t{y} * lumaStride;
      const uint8_t* cb = grey ? nullptr : band[1].data() + size_t{y >> shiftY} * chromaStride;
      const uint8_t* cr = grey ? nullptr : band[2].data() + size_t{y >> shiftY} * chromaStride;
      table.row(l, cb, cr, shiftX, layout.codedWidth, row.data());
      bitmap->addRow(row.data());
    }
  }
  return bitmap->complete();
}

}  // namespace

namespace {

/// The primary image of `input` decoded (decodeHEIF, decodeHEIFFile).
Ref<DecodedImage> decodeInput(const HEIFInput& input, const DecodeBounds& bounds, uint32_t minLongestSide,
                              std::string* refusal) {
  // The file's layout, its items counted and a grid's tiles bounded, before libheif or libde265
  // is loaded or reads any of it.
  const std::optional<HEIFLayout> layout = readLayout(input, refusal);
  if (!layout || codecs::de265() == nullptr) return nullptr;
  const uint32_t width = layout->width, height = layout->height;
  const uint64_t pixels = uint64_t{width} * height;
  const DecodeSize scaled = decodeSize(width, height, bounds.maxPixels, minLongestSide);
  // HEVC codes a picture in whole coding blocks (of up to 64 pixels a side) and crops it to its
  // size: a picture is coded at no more than that of the image (or tile) it makes.
  PictureCap cap;
  cap.maxPixels = (uint64_t{layout->tileWidth} + 64) * (uint64_t{layout->tileHeight} + 64);
  const auto codedLarger = [&] {
    if (cap.codedWidth == 0 || refusal == nullptr) return;
    *refusal = imageOf("a HEIF image", width, height) + " whose picture is coded at " + std::to_string(cap.codedWidth) +
               " x " + std::to_string(cap.codedHeight);
  };

  if (ownRoad(*layout)) {
    uint64_t largestItem = 0;
    for (const HEIFItem* item : layout->tiles.empty() ? std::vector<const HEIFItem*>{layout->primary} : layout->tiles) {
      uint64_t total = 0;
      for (const auto& extent : item->extents) total += extent.second;
      largestItem = std::max(largestItem, std::min<uint64_t>(total, input.size));
    }
    // A picture whose offset filter's copy does not fit is decoded without that filter, which
    // only smooths the coding's ringing and banding (a level or two), and told; one that does not
    // fit even so is refused for what it needs without it.
    const HEVCSequence sequence = sequenceOf(*layout);
    const bool filtered = sequence.filtered;
    // What is reckoned is what libde265 may take: a picture coded larger (by a sequence parameter
    // set in the item's own data) is refused.
    cap.maxPixels = std::min(cap.maxPixels, uint64_t{sequence.width} * sequence.height);
    const uint64_t bitmapBytes = uint64_t{scaled.width} * scaled.height * 4;
    // The bitmap's scaler, which OrientedBitmap holds whatever the scale.
    const uint32_t scaledSide = std::max(scaled.width, scaled.height);
    const uint64_t scalerBytes = scaledSide == 0 ? 0 : RowScaler::heldBytes(std::max(width, height), scaledSide);
    uint64_t held = layout->heldBytes() + scalerBytes +
                    ownRoadBytes(*layout, sequence, largestItem, input.file != nullptr, filtered, bitmapBytes);
    bool offsetFilter = filtered;
    if (filtered && !scaledDecodeFits("a HEIF image", width, height, scaled, held, bounds, nullptr)) {
      held = layout->heldBytes() + scalerBytes +
             ownRoadBytes(*layout, sequence, largestItem, input.file != nullptr, false, bitmapBytes);
      offsetFilter = false;
    }
    if (!scaledDecodeFits("a HEIF image", width, height, scaled, held, bounds, refusal)) return nullptr;
    if (offsetFilter != filtered) {
      reportDiagnostic(imageOf("a HEIF image", width, height) + " is decoded without its sample-adaptive-offset "
                       "filter, whose copy of a plane does not fit within its bound of " + megabytes(bounds.maxBytes));
    }
    std::optional<OrientedBitmap> bitmap;
    if (!decodeOwnRoad(input, *layout, scaled, offsetFilter, bitmap, cap)) {
      codedLarger();
      return nullptr;
    }
    // The profile (its transform built, littlecms loaded) once the decoder has let its pictures
    // go: beside the bitmap only, not at the decode's peak.
    const uint32_t shownWidth = bitmap->shownWidth(), shownHeight = bitmap->shownHeight();
    std::vector<uint8_t> pixels = bitmap->take();
    bitmap.reset();
    const uint64_t kept = layout->heldBytes() + pixels.size();
    ColorProfile profile = layoutColorProfile(*layout, ProfileRoom{bounds.maxBytes, kept, kept});
    return std::make_shared<DecodedImage>(shownWidth, shownHeight, std::move(pixels), std::move(profile));
  }

  // Made whole by libheif: its planes and their RGB, an alpha plane a second picture, and the
  // coded pictures as libheif gathers them for the decoder; from memory (a file read whole).
  const bool deep = layout->bits > 8;
  const uint64_t held = kHEIFDecoderFixedBytes + kHEIFDecoderBytesPerFileByte * input.size +
                        (input.file != nullptr ? input.size : 0) + layout->heldBytes() +
                        pixels * (deep ? kHEIFDeepDecoderBytesPerPixel : kHEIFDecoderBytesPerPixel) +
                        (layout->alpha ? pixels * kHEIFAlphaDecoderBytesPerPixel : 0);
  if (!scaledDecodeFits("a HEIF image", width, height, scaled, held, bounds, refusal)) return nullptr;
  const codecs::HEIF* lib = codecs::heif();
  if (lib == nullptr || !registerHEVCDecoder(*lib)) return nullptr;
  std::vector<uint8_t> whole;
  const uint8_t* bytes = input.bytes;
  if (input.file != nullptr) {
    whole.resize(static_cast<size_t>(input.size));
    if (!input.read(0, whole.size(), whole.data())) return nullptr;
    bytes = whole.data();
  }
  HEIFFile file(*lib, bytes, static_cast<size_t>(input.size));
  if (file.handle() == nullptr || static_cast<uint32_t>(lib->handleWidth(file.handle())) != width ||
      static_cast<uint32_t>(lib->handleHeight(file.handle())) != height) {
    return nullptr;
  }
  ColorProfile profile =
      layoutColorProfile(*layout, ProfileRoom{bounds.maxBytes, held,
                                                held + ScaledBitmap::heldBytes(width, height, scaled.width, scaled.height)});
  ScaledBitmap scaler(width, height, scaled.width, scaled.height);
  pluginCap = &cap;
  const bool decoded = addRGBRows(*lib, file.handle(), width, height, layout->alpha, scaler);
  pluginCap = nullptr;
  if (!decoded) {
    codedLarger();
    return nullptr;
  }
  return std::make_shared<DecodedImage>(scaler.width(), scaler.height(), scaler.take(), std::move(profile));
}

}  // namespace

bool readHEIFSize(const uint8_t* bytes, size_t size, uint32_t& width, uint32_t& height, std::string* refusal) {
  const std::optional<HEIFLayout> layout = readLayout(HEIFInput{bytes, nullptr, size}, refusal);
  if (!layout) return false;
  width = layout->width;
  height = layout->height;
  return true;
}

bool readHEIFFileSize(std::FILE* file, uint32_t& width, uint32_t& height, std::string* refusal) {
  if (file == nullptr || std::fseek(file, 0, SEEK_END) != 0) return false;
  const long size = std::ftell(file);
  if (size <= 0) return false;
  const std::optional<HEIFLayout> layout = readLayout(HEIFInput{nullptr, file, static_cast<uint64_t>(size)}, refusal);
  if (!layout) return false;
  width = layout->width;
  height = layout->height;
  return true;
}

HEIFExif readHEIFExif(const uint8_t* bytes, size_t size) {
  HEIFExif out;
  const HEIFInput input{bytes, nullptr, size};
  const std::optional<HEIFLayout> layout = readLayout(input, nullptr);
  if (!layout) return out;
  for (uint16_t index : layout->primary->properties) {
    if (index > layout->properties.size()) continue;
    const uint32_t type = layout->propertyTypes[index - 1];
    if (type == fourCC("irot") || type == fourCC("imir")) out.oriented = true;
  }
  std::vector<uint8_t> copy;
  const uint8_t* data = nullptr;
  size_t length = 0;
  if (layout->exif == nullptr || !itemBytes(input, *layout, *layout->exif, kHEIFMaxExifBytes, copy, data, length)) {
    return out;
  }
  // The offset of its TIFF header, after which the block starts.
  if (length < 4) return out;
  const uint32_t offset = bigEndian32(data);
  if (offset > length - 4) return out;
  out.block.assign(data + 4 + offset, data + length);
  return out;
}

Ref<DecodedImage> decodeHEIF(const uint8_t* bytes, size_t size, const DecodeBounds& bounds, uint32_t minLongestSide,
                             std::string* refusal) {
  return decodeInput(HEIFInput{bytes, nullptr, size}, bounds, minLongestSide, refusal);
}

Ref<DecodedImage> decodeHEIFFile(std::FILE* file, const DecodeBounds& bounds, uint32_t minLongestSide,
                                 std::string* refusal) {
  if (file == nullptr || std::fseek(file, 0, SEEK_END) != 0) return nullptr;
  const long size = std::ftell(file);
  if (size <= 0) return nullptr;
  return decodeInput(HEIFInput{nullptr, file, static_cast<uint64_t>(size)}, bounds, minLongestSide, refusal);
}

}  // namespace platform
