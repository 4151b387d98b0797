// See heif_boxes.h.
#include "platform/images/heif_boxes.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/images/byte_counts.h"
#include "platform/images/decode_bounds.h"
#include "platform/images/heif_coding.h"

namespace platform::heif {

namespace {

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

}  // namespace

const HEIFItem* findItem(const HEIFLayout& layout, uint32_t id) {
  for (const HEIFItem& item : layout.items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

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

}  // namespace platform::heif
