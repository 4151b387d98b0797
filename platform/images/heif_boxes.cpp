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
#include "platform/images/heif_stream.h"

namespace platform::heif {

namespace {

// Succeeds for an 'infe' entry of version 2 or later, whose id takes two bytes in version 2 and
// four after it. The three bytes skipped first are the box's flags, the two between id and type
// the item's protection index. An entry for which this is false is left out of `items` by
// readLayout, so a later lookup of its id finds nothing.
bool readInfe(const uint8_t* bytes, size_t body, size_t end, HEIFItem& item) {
  HEIFFields in(bytes, body, end);
  uint8_t version = 0;
  if (!in.read(1, version) || !in.skip(3) || version < 2) return false;
  return in.read(version == 2 ? 2 : 4, item.id) && in.skip(2) && in.read(4, item.type);
}

/// Words `text`, a line of its own naming the file ("a HEIF file ..."), into `refusal` (when given):
/// a file damaged, or (`kind` unread) of a form not read here; false.
bool refused(PictureRefusal* refusal, std::string text, RefusalKind kind = RefusalKind::damage) {
  if (refusal != nullptr) *refusal = PictureRefusal::ofKind(kind, {ImageSignature::heif, {}, 0, 0}, std::move(text));
  return false;
}

/// The same for a file over a bound of its layout (its items, their extents, a grid's tiles, a
/// side): kind bound, what it has and the bound where known (0: not); false.
bool overBound(PictureRefusal* refusal, std::string text, uint64_t has, uint64_t bound) {
  if (refusal != nullptr) *refusal = PictureRefusal::overBound({ImageSignature::heif, {}, 0, 0}, std::move(text), has, bound);
  return false;
}

// Adds to the items already in `layout` their extents and construction method, so readLayout calls
// it once the item list is filled. An entry whose id is not among the items is still read through,
// since the next entry starts where its fields end.
bool readIloc(const uint8_t* bytes, size_t body, size_t end, HEIFLayout& layout, PictureRefusal* refusal) {
  HEIFFields in(bytes, body, end);
  uint8_t version = 0, sizes = 0, more = 0;
  if (!in.read(1, version) || !in.skip(3) || version > 2 || !in.read(1, sizes) || !in.read(1, more)) {
    return refused(refusal, "a HEIF file whose item locations ('iloc') cannot be read");
  }
  // Two sizes share a byte: 0x44 means offsets of four bytes and lengths of four bytes. A size of
  // zero means the field is absent and its value stays 0. The low half of `more` is the size of an
  // extent index from version 1 on; version 0 has no such index, so nothing may be skipped for it.
  const unsigned offsetSize = sizes >> 4, lengthSize = sizes & 15, baseSize = more >> 4;
  const unsigned indexSize = version == 0 ? 0 : more & 15;
  uint32_t count = 0;
  if (!in.read(version < 2 ? 2 : 4, count)) return refused(refusal, "a HEIF file whose item locations ('iloc') cannot be read");
  if (count > kHEIFMaxItems) {
    return overBound(refusal, "a HEIF file of " + groupedCount(count) + " items, over the bound of " +
                                  groupedCount(kHEIFMaxItems), count, kHEIFMaxItems);
  }
  // An extent may take no byte of the box (offsets and lengths of no bytes): their number is
  // bounded, not only the box's size. Past the bound, the rest are only counted, for the line.
  uint64_t allExtents = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = 0;
    uint16_t method = 0, extents = 0;
    uint64_t base = 0;
    if (!in.read(version < 2 ? 2 : 4, id) || (version != 0 && !in.read(2, method)) || !in.skip(2) ||
        !in.number(baseSize, base) || !in.read(2, extents)) {
      return refused(refusal, "a HEIF file whose item locations ('iloc') cannot be read");
    }
    // Added before the extents are read, so that the bound is already known to be passed when the
    // first extent of this entry would be stored. The sum is 64 bits wide and cannot wrap: at most
    // kHEIFMaxItems entries add up to 65535 each.
    allExtents += extents;
    HEIFItem* item = nullptr;
    for (HEIFItem& candidate : layout.items) {
      if (candidate.id == id) item = &candidate;
    }
    for (uint16_t e = 0; e < extents; ++e) {
      uint64_t offset = 0, length = 0;
      if (!in.skip(indexSize) || !in.number(offsetSize, offset) || !in.number(lengthSize, length)) {
        return refused(refusal, "a HEIF file whose item locations ('iloc') cannot be read");
      }
      if (item == nullptr || allExtents > kHEIFMaxExtents) continue;
      // Tested by subtraction, as the sum itself could wrap to a small offset that looks valid.
      // With `base` at UINT64_MAX - 10, an offset of 10 still fits and 11 is refused.
      if (offset > UINT64_MAX - base) return refused(refusal, "a HEIF item whose extent lies past any file's end");
      item->extents.emplace_back(base + offset, length);
    }
    // An entry of version 0 carries no method field, so `method` is still 0 here: its offsets
    // count from the file's start. Method 1 counts from the body of 'idat'; what is above 1 is
    // refused later, where the item's bytes are needed.
    if (item != nullptr) item->method = static_cast<uint8_t>(std::min<uint16_t>(method & 15, 255));
  }
  if (allExtents > kHEIFMaxExtents) {
    return overBound(refusal, "a HEIF file of " + groupedCount(allExtents) + " item extents, over the bound of " +
                                  groupedCount(kHEIFMaxExtents), allExtents, kHEIFMaxExtents);
  }
  return true;
}

// Gives the items their property indices in the order listed, which describeImage relies on when
// it applies turns and mirrorings. The items must be in `layout` already, and the property types
// too, as an essential property's type is looked up here.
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
      // The top bit says that a reader must understand the property, the rest is its index counted
      // from 1. In the wide form 0x8003 is essential property 3, in the one-byte form 0x83 is the
      // same. Index 0 stands for no property and is dropped, so stored indices are at least 1 and
      // `index - 1` cannot wrap.
      const bool essential = (flags & 1) != 0 ? (value & 0x8000) != 0 : (value & 0x80) != 0;
      const uint16_t index = static_cast<uint16_t>((flags & 1) != 0 ? value & 0x7fff : value & 0x7f);
      if (item == nullptr || index == 0) continue;
      item->properties.push_back(index);
      if (!essential) continue;
      // An essential property outside this list marks the item, as its picture cannot be shown
      // rightly by a reader that ignores it. 'clap' is not in the list, so an essential crop marks
      // the item as well. An index past the property list has type 0 here and counts as unknown.
      static constexpr uint32_t kKnown[] = {fourCC("hvcC"), fourCC("ispe"), fourCC("irot"), fourCC("imir"),
                                            fourCC("colr"), fourCC("pixi"), fourCC("auxC")};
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
  // An end of 0 means there is no 'iref' box: a box that was found lies after the 'meta' header,
  // so its end cannot be 0.
  if (irefEnd == 0) return out;
  HEIFFields head(bytes, iref, irefEnd);
  uint8_t version = 0;
  if (!head.read(1, version) || !head.skip(3)) return out;
  // The version of 'iref' sets the width of the ids in the reference boxes inside it, both the
  // source's and the targets'.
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
      // Forward gives what `from` points to, in file order, as a grid names its tiles. Reverse
      // gives the items that point to `from`: thumbnails, alpha planes and Exif blocks name the
      // picture they belong to, not the other way round. With item 5 referring to item 1, a
      // reverse search from 1 yields 5.
      if (!reverse && source == from) out.push_back(to);
      if (reverse && to == from) out.push_back(source);
    }
  }
  return out;
}

/// A turn of the EXIF orientation `orientation` by a quarter anticlockwise, and its mirroring
/// left to right: the orientation of the picture after that transformation.
int turnedAnticlockwise(int orientation) {
  // Indexed by orientations 1 to 8; entry 0 is a filler. Four turns come back to the start: 1, 8,
  // 3, 6, 1 for the plain orientations and 2, 5, 4, 7, 2 for the mirrored ones.
  static constexpr int kTurned[9] = {0, 8, 5, 6, 7, 4, 1, 2, 3};
  return kTurned[orientation];
}

// Swaps the pairs 1 and 2, 3 and 4, 5 and 6, 7 and 8, so mirroring twice gives the first
// orientation back. The argument must lie in 0 to 8, as for the turn above.
int mirroredLeftRight(int orientation) {
  static constexpr int kMirrored[9] = {0, 2, 1, 4, 3, 6, 5, 8, 7};
  return kMirrored[orientation];
}

/// Whether the bytes of `item` (`what`, for the line) can be read where its locations say: in the
/// file's first `fileSize` bytes, or in the 'meta' box's 'idat'; when not, why is worded into
/// `refusal` (when given).
bool locatedWithin(const HEIFLayout& layout, const HEIFItem& item, uint64_t fileSize, const std::string& what,
                   PictureRefusal* refusal) {
  const std::string named = what + " (item " + std::to_string(item.id) + ")";
  if (item.method > 1) {
    return refused(refusal, named + " located by construction method " + std::to_string(item.method) +
                                " (an offset into another item), which is not read here", RefusalKind::unread);
  }
  if (item.extents.empty()) return refused(refusal, named + " located nowhere (no extent)");
  const bool inMeta = item.method == 1;
  if (inMeta && layout.idatEnd == 0) {
    return refused(refusal, named + " located in an 'idat' box the file does not have");
  }
  // Offsets of method 1 count from the body of 'idat', so the room is that body's length, not the
  // file's.
  const uint64_t size = inMeta ? layout.idatEnd - layout.idat : fileSize;
  for (const auto& [offset, length] : item.extents) {
    // A lone extent of no length runs to the end.
    const uint64_t counted = length == 0 && item.extents.size() == 1 ? 0 : length;
    // The length is compared with the room left after the offset, which cannot overflow as `offset
    // + length` could. In 1000 bytes, an extent of 20 at 990 has 10 bytes of room and is refused.
    // A length of 0 among several extents is refused too, since "to the end" has a meaning here
    // for a lone extent alone.
    if (offset > size || counted > size - offset || (length == 0 && item.extents.size() > 1)) {
      return refused(refusal, named + " whose extent of " + groupedCount(length) + " bytes at " + groupedCount(offset) +
                                  " lies past the end of " + (inMeta ? "its 'idat' box" : "the file") + " (" +
                                  groupedCount(size) + " bytes)");
    }
  }
  return true;
}

/// The size in an 'ispe' property of `item`; false when it has none that reads.
bool itemSize(const HEIFLayout& layout, const HEIFItem& item, uint32_t& width, uint32_t& height) {
  size_t at = 0, atEnd = 0;
  if (!findProperty(layout, item, fourCC("ispe"), at, atEnd)) return false;
  // The four bytes skipped are the property's version and flags; the two sides follow, four bytes
  // each.
  HEIFFields in(layout.meta, at, atEnd);
  return in.skip(4) && in.read(4, width) && in.read(4, height);
}

/// The size of the pictures of the decoder configuration at `hvcC` (its first sequence parameter
/// set's); false when it has none that reads.
bool configurationSize(const uint8_t* hvcC, size_t size, SequenceParameters& sequence) {
  bool read = false;
  (void)forEachConfigurationUnit(hvcC, size, [&](const uint8_t* nal, size_t length) {
    // Unit type 33 is HEVC's sequence parameter set. Returning true goes on to the next unit and
    // false ends the walk, so the first such set decides the result even when it does not read.
    if (unitType(nal[0]) != 33) return true;
    read = readSequenceParameters(nal, length, sequence);
    return false;
  });
  return read;
}

/// Describes the image `id` of `layout`, whose boxes are read (HEIFLayout: its pictures, sizes,
/// transformations, colours, alpha, Exif and thumbnail items), and with `located`, that its
/// pictures' bytes lie where they can be read; false, with why in `refusal`, when it cannot be read
/// or is over its bounds.
bool describeImage(const HEIFInput& input, HEIFLayout& layout, uint32_t id, bool located, PictureRefusal* refusal) {
  const uint8_t* const bytes = layout.meta;
  // `primary`, and below it `tiles`, `alphaItem`, `thumbnails`, `exif` and `onePicture`, point
  // into `layout.items`. That vector must be complete before this call and must not grow or be
  // reassigned afterwards, or the pointers dangle.
  layout.primary = findItem(layout, id);
  if (layout.primary == nullptr) {
    return refused(refusal, "a HEIF file whose primary image is item " + std::to_string(id) +
                                ", which the file does not have");
  }
  const HEIFItem& image = *layout.primary;
  const std::string imageName = "a HEIF image (item " + std::to_string(id) + ")";
  if (!itemSize(layout, image, layout.codedWidth, layout.codedHeight)) {
    return refused(refusal, imageName + " without its size ('ispe')");
  }
  // Used for the claimed size of the whole image and again for that of its first picture. A side
  // of 0 is refused as damage, a side over kHEIFMaxSide as a bound, with the larger side reported.
  const auto sidesWithin = [&](uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return refused(refusal, imageOf("a HEIF image", width, height));
    if (width > kHEIFMaxSide || height > kHEIFMaxSide) {
      return overBound(refusal, imageOf("a HEIF image", width, height) + ", over the bound of " +
                                    groupedCount(kHEIFMaxSide) + " pixels a side",
                       std::max(width, height), kHEIFMaxSide);
    }
    return true;
  };
  if (!sidesWithin(layout.codedWidth, layout.codedHeight)) return false;

  // A grid's tiles, bounded before any is looked at.
  const HEIFItem* picture = &image;
  if (image.type == fourCC("grid")) {
    std::vector<uint8_t> descriptor;
    if (!locatedWithin(layout, image, input.size, "a HEIF grid's description", refusal)) return false;
    // The description is a few bytes lying either in 'idat', copied from the box in memory, or in
    // the file, read through `input`. In 'idat' a length of 0 runs to the end of the box. In the
    // file the length must be 1 to 64, so a false length cannot cause a large allocation.
    if (image.method == 1 && image.extents.size() == 1) {
      const auto [offset, length] = image.extents.front();
      descriptor.assign(bytes + layout.idat + offset,
                        bytes + layout.idat + offset + (length == 0 ? layout.idatEnd - layout.idat - offset : length));
    } else if (image.method == 0 && image.extents.size() == 1 && image.extents.front().second <= 64 &&
               image.extents.front().second > 0) {
      descriptor.resize(static_cast<size_t>(image.extents.front().second));
      if (!input.read(image.extents.front().first, descriptor.size(), descriptor.data())) {
        return refused(refusal, "a HEIF grid whose description cannot be read");
      }
    } else {
      return refused(refusal, "a HEIF grid whose description is not one extent of at most 64 bytes");
    }
    HEIFFields in(descriptor.data(), 0, descriptor.size());
    uint8_t flags = 0, rows = 0, columns = 0;
    uint32_t outputWidth = 0, outputHeight = 0;
    // After a version byte come the flags, the rows and the columns less one, then the output's
    // sides. Bit 0 of the flags makes the sides four bytes wide instead of two.
    if (!in.skip(1) || !in.read(1, flags) || !in.read(1, rows) || !in.read(1, columns) ||
        !in.read((flags & 1) != 0 ? 4 : 2, outputWidth) || !in.read((flags & 1) != 0 ? 4 : 2, outputHeight)) {
      return refused(refusal, "a HEIF grid whose description cannot be read");
    }
    // The bytes hold one less than the count: 5 and 7 mean 6 rows of 8 columns, 48 tiles. A grid
    // therefore has at least one tile, and as the references must match that count,
    // `tiles.front()` below exists.
    layout.gridRows = rows + 1u;
    layout.gridColumns = columns + 1u;
    const std::vector<uint32_t> tiles = references(bytes, layout.iref, layout.irefEnd, fourCC("dimg"), image.id);
    const uint64_t count = uint64_t{layout.gridRows} * layout.gridColumns;
    // Both the count the grid declares and the number of references are held to the bound, and the
    // larger is named in the refusal. This comes before the comparison of the two, so an oversized
    // grid is reported as over the bound, not as damaged.
    if (count > kHEIFMaxTiles || tiles.size() > kHEIFMaxTiles) {
      const uint64_t most = std::max<uint64_t>(count, tiles.size());
      return overBound(refusal, "a HEIF grid of " + groupedCount(most) + " tiles, over the bound of " +
                                    groupedCount(kHEIFMaxTiles), most, kHEIFMaxTiles);
    }
    if (tiles.size() != count) {
      return refused(refusal, "a HEIF grid of " + groupedCount(layout.gridRows) + " x " +
                                  groupedCount(layout.gridColumns) + " tiles whose references name " +
                                  groupedCount(tiles.size()) + (tiles.size() == 1 ? " picture" : " pictures"));
    }
    if (!sizeClaimHolds(layout.codedWidth, layout.codedHeight, outputWidth, outputHeight)) {
      return refused(refusal, "a HEIF grid of " + groupedCount(outputWidth) + " x " + groupedCount(outputHeight) +
                                  " pixels whose 'ispe' says " + groupedCount(layout.codedWidth) + " x " +
                                  groupedCount(layout.codedHeight));
    }
    // Once the 'ispe' claim agrees with it, the grid's own output size is what the rest goes by.
    // It may be smaller than the tiles together, whose surplus lies at the right and bottom.
    layout.codedWidth = outputWidth;
    layout.codedHeight = outputHeight;
    for (uint32_t tileId : tiles) {
      const HEIFItem* tile = findItem(layout, tileId);
      if (tile == nullptr) {
        return refused(refusal, "a HEIF grid whose tile reference names item " + std::to_string(tileId) +
                                    ", which the file does not have");
      }
      layout.tiles.push_back(tile);
    }
    picture = layout.tiles.front();
  } else if (image.type != fourCC("hvc1")) {
    // Not a picture of the layer's own road: libheif's to read (an overlay, another coding).
    picture = &image;
  }
  // The picture's own size: the first tile's, which every tile shares.
  if (!itemSize(layout, *picture, layout.tileWidth, layout.tileHeight)) {
    return refused(refusal, "a HEIF picture (item " + std::to_string(picture->id) + ") without its size ('ispe')");
  }
  if (!sidesWithin(layout.tileWidth, layout.tileHeight)) return false;
  // The fixed part of an 'hvcC' record is 23 bytes, so the bytes at 16 to 18 can be read once that
  // length is known. They give the chroma format and the luma and chroma depths less 8: low bits
  // of 2 mean 10 bits. These values stand when the sequence parameter set cannot be read.
  if (picture->type == fourCC("hvc1") && findProperty(layout, *picture, fourCC("hvcC"), layout.hvcC, layout.hvcCEnd) &&
      layout.hvcCEnd - layout.hvcC >= 23) {
    layout.chroma = bytes[layout.hvcC + 16] & 3u;
    layout.bits = 8 + std::max(bytes[layout.hvcC + 17] & 7u, bytes[layout.hvcC + 18] & 7u);
    // The picture's size is its coded stream's: the 'ispe' property is a claim (sizeClaimHolds),
    // of a picture or a grid's tile alike.
    SequenceParameters sequence;
    if (configurationSize(bytes + layout.hvcC, layout.hvcCEnd - layout.hvcC, sequence)) {
      layout.chroma = sequence.chroma;
      layout.bits = std::max(sequence.lumaBits, sequence.chromaBits);
      if (!sizeClaimHolds(layout.tileWidth, layout.tileHeight, sequence.width, sequence.height)) {
        return refused(refusal, imageOf(layout.tiles.empty() ? "a HEIF image" : "a HEIF grid whose tiles are each",
                                        layout.tileWidth, layout.tileHeight) +
                                    (layout.tiles.empty() ? " whose picture is" : ", but") + " coded at " +
                                    groupedCount(sequence.width) + " x " + groupedCount(sequence.height));
      }
      // The stream's size replaces the claim from here on, and the later tiles are measured
      // against it. For a lone picture it is the whole image's size as well; a grid keeps its
      // output size, which its description gave.
      layout.tileWidth = sequence.width;
      layout.tileHeight = sequence.height;
      if (layout.tiles.empty()) {
        layout.codedWidth = sequence.width;
        layout.codedHeight = sequence.height;
      }
    }
  }
  // The products are taken in 64 bits so they cannot wrap. Eight columns of 512 pixels give 4096
  // and cover a width of 4032; seven give 3584 and are refused, as part of the output would have
  // no tile.
  if (!layout.tiles.empty() && (uint64_t{layout.tileWidth} * layout.gridColumns < layout.codedWidth ||
                                uint64_t{layout.tileHeight} * layout.gridRows < layout.codedHeight)) {
    return refused(refusal, "a HEIF grid of " + groupedCount(layout.gridRows) + " x " +
                                groupedCount(layout.gridColumns) + " tiles of " + groupedCount(layout.tileWidth) +
                                " x " + groupedCount(layout.tileHeight) + " pixels, too few to cover its " +
                                groupedCount(layout.codedWidth) + " x " + groupedCount(layout.codedHeight));
  }
  // Where its pictures' bytes lie: in the file (or its 'idat'), by a method read here.
  if (located && layout.tiles.empty() && image.type == fourCC("hvc1") &&
      !locatedWithin(layout, image, input.size, "a HEIF picture", refusal)) {
    return false;
  }
  for (size_t i = 0; located && i < layout.tiles.size(); ++i) {
    if (!locatedWithin(layout, *layout.tiles[i], input.size, "a HEIF grid's tile", refusal)) return false;
  }

  // Its size shown: its transformations, which apply in the order they are listed.
  layout.width = layout.codedWidth;
  layout.height = layout.codedHeight;
  for (uint16_t index : image.properties) {
    // An index may name a property the file does not have; it is passed over here. `properties`
    // and `propertyTypes` are filled together, so one test covers both.
    if (index > layout.properties.size()) continue;
    const uint32_t propertyType = layout.propertyTypes[index - 1];
    const size_t propertyBody = layout.properties[index - 1].first, propertyEnd = layout.properties[index - 1].second;
    if (propertyType == fourCC("irot") && propertyEnd > propertyBody) {
      // The low two bits count quarter turns anticlockwise, and each swaps the sides. A 4032 x
      // 3024 picture of orientation 1 with a value of 3 goes through 8 and 3 to 6 and is shown as
      // 3024 x 4032.
      for (int turns = bytes[propertyBody] & 3; turns > 0; --turns) {
        layout.orientation = turnedAnticlockwise(layout.orientation);
        std::swap(layout.width, layout.height);
      }
    } else if (propertyType == fourCC("imir") && propertyEnd > propertyBody) {
      // Axis 0 mirrors top to bottom, 1 left to right (as libheif reads it).
      layout.orientation = mirroredLeftRight(layout.orientation);
      // A top to bottom mirroring equals a left to right one followed by a half turn: 1 becomes 2,
      // then 5, then 4. The sides stay as they are, since two quarter turns swap them back.
      if ((bytes[propertyBody] & 1) == 0) {
        layout.orientation = turnedAnticlockwise(turnedAnticlockwise(layout.orientation));
      }
    } else if (propertyType == fourCC("clap")) {
      // A crop is not worked into `width`, `height` or `orientation`; the flag tells the caller
      // that these do not describe the whole transformation.
      layout.transformsKnown = false;
    }
  }
  for (const HEIFItem* tile : layout.tiles) {
    // Every tile is of the first's size: its 'ispe' the size its stream is coded at, or that
    // turned a quarter (sizeClaimHolds); any other is refused, naming both.
    uint32_t claimedWidth = 0, claimedHeight = 0;
    if (itemSize(layout, *tile, claimedWidth, claimedHeight) &&
        !sizeClaimHolds(claimedWidth, claimedHeight, layout.tileWidth, layout.tileHeight)) {
      return refused(refusal, "a HEIF grid of tiles of " + groupedCount(layout.tileWidth) + " x " +
                                  groupedCount(layout.tileHeight) + " pixels whose tile (item " +
                                  std::to_string(tile->id) + ") 'ispe' says " + groupedCount(claimedWidth) + " x " +
                                  groupedCount(claimedHeight));
    }
    size_t tileAt = 0, tileEnd = 0, configuration = 0, configurationEnd = 0;
    // The tiles share a configuration only if each is an HEVC picture with its size, no unknown
    // essential property, and 'hvcC' bytes identical to the first one's. The lengths are compared
    // before the bytes, so memcmp stays within both records.
    if (tile->type != fourCC("hvc1") || tile->unknownEssential ||
        !findProperty(layout, *tile, fourCC("ispe"), tileAt, tileEnd) ||
        !findProperty(layout, *tile, fourCC("hvcC"), configuration, configurationEnd) ||
        configurationEnd - configuration != layout.hvcCEnd - layout.hvcC ||
        std::memcmp(bytes + configuration, bytes + layout.hvcC, layout.hvcCEnd - layout.hvcC) != 0) {
      layout.sameConfiguration = false;
      break;
    }
  }
  if (image.type == fourCC("hvc1")) layout.onePicture = &image;
  // A grid of one tile is treated as a plain picture: `onePicture` takes the tile and `tiles` is
  // emptied. The coded size remains the grid's output, which can be smaller than the tile.
  // `picture` stays usable below, as it points at the item and not into `tiles`.
  if (layout.tiles.size() == 1 && layout.sameConfiguration) {
    layout.onePicture = layout.tiles.front();
    layout.tiles.clear();
  }
  // Its colours: the image's 'colr' boxes, else its first picture's.
  for (const HEIFItem* described : {&image, picture}) {
    for (uint16_t index : described->properties) {
      if (index > layout.properties.size() || layout.propertyTypes[index - 1] != fourCC("colr")) continue;
      const size_t colr = layout.properties[index - 1].first, colrEnd = layout.properties[index - 1].second;
      if (colrEnd - colr < 4) continue;
      const uint32_t kind = bigEndian32(bytes + colr);
      // The profile's bytes follow the four-byte kind, and the first profile found is kept. It is
      // recorded as a range within `meta`, not copied.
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
  for (uint32_t auxiliaryId : references(bytes, layout.iref, layout.irefEnd, fourCC("auxl"), image.id, true)) {
    if (const HEIFItem* auxiliary = findItem(layout, auxiliaryId)) {
      size_t auxC = 0, auxCEnd = 0;
      if (findProperty(layout, *auxiliary, fourCC("auxC"), auxC, auxCEnd)) {
        // The type string follows four bytes of version and flags. For a property shorter than
        // that, the minimum makes the start equal the end and the string empty, rather than a
        // range that runs backwards.
        const std::string urn(reinterpret_cast<const char*>(bytes) + std::min(auxC + 4, auxCEnd),
                              reinterpret_cast<const char*>(bytes) + auxCEnd);
        if (urn.find("alpha") != std::string::npos || urn.find("auxid:1") != std::string::npos) {
          layout.alpha = true;
          // `alpha` records that the picture has an alpha plane even when its coding is another
          // one. `alphaItem` is the first such plane that is an HEVC picture or a grid, and stays
          // null if there is none.
          if (layout.alphaItem == nullptr && (auxiliary->type == fourCC("hvc1") || auxiliary->type == fourCC("grid"))) {
            layout.alphaItem = auxiliary;
          }
        }
      }
    }
  }
  // A thumbnail of it: one HEVC picture.
  for (uint32_t thumbnailId : references(bytes, layout.iref, layout.irefEnd, fourCC("thmb"), image.id, true)) {
    const HEIFItem* item = findItem(layout, thumbnailId);
    if (item != nullptr && item->type == fourCC("hvc1")) layout.thumbnails.push_back(item);
  }
  // The Exif block that describes it (or the file's only one).
  layout.exif = nullptr;
  // When several Exif items refer to the image, the last one listed is kept. The search through
  // all the items below is for files whose Exif item refers to no picture, or to another one than
  // this.
  for (uint32_t exifId : references(bytes, layout.iref, layout.irefEnd, fourCC("cdsc"), image.id, true)) {
    const HEIFItem* item = findItem(layout, exifId);
    if (item != nullptr && item->type == fourCC("Exif")) layout.exif = item;
  }
  if (layout.exif == nullptr) {
    for (const HEIFItem& item : layout.items) {
      if (item.type == fourCC("Exif")) layout.exif = &item;
    }
  }
  return true;
}

}  // namespace

// The first item with the id, or null. The pointer is into `layout.items` and lasts as long as
// that vector is left unchanged.
const HEIFItem* findItem(const HEIFLayout& layout, uint32_t id) {
  for (const HEIFItem& item : layout.items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// Goes through the item's properties in their listed order and gives the first of `type` as a
// range of offsets from `layout.meta`. Indices count from 1 and may exceed the list, hence both
// tests before the lookup. On false, `body` and `end` are left as they were.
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

// Works in three steps: find 'meta' among the top-level boxes, note where its inner boxes lie,
// then read them in the order their contents depend on each other. A null result can come without
// a worded refusal, for instance when a read of the input fails.
std::optional<HEIFLayout> readLayout(const HEIFInput& input, PictureRefusal* refusal, Reading reading) {
  // The top-level boxes' headers, the 'meta' box read whole: a box that runs past the file's end
  // is a file cut short (the meta box alone: the boxes up to it, and no further).
  const bool whole = reading == Reading::whole;
  HEIFLayout layout;
  static constexpr uint32_t kMaxTopLevelBoxes = 64;
  uint64_t at = 0;
  for (uint32_t boxes = 0; at < input.size && ++boxes <= kMaxTopLevelBoxes;) {
    uint8_t head[16];
    if (input.size - at < 8) break;  // a few bytes of padding at the end
    if (!input.read(at, 8, head)) return std::nullopt;
    // A box gives its length, header included, in 32 bits. The value 1 means the true length
    // follows the type in 64 bits, which makes the header 16 bytes; 0 means the box runs to the
    // file's end.
    uint64_t length = bigEndian32(head);
    size_t header = 8;
    if (length == 1) {
      if (!input.read(at + 8, 8, head + 8)) return std::nullopt;
      length = uint64_t{bigEndian32(head + 8)} << 32 | bigEndian32(head + 12);
      header = 16;
    } else if (length == 0) {
      length = input.size - at;
    }
    // Without this a 64-bit length of 0 would leave `at` where it is and read the same box again.
    // Past this test each box moves `at` on by at least 8 bytes.
    if (length < header) {
      refused(refusal, "a HEIF file whose box at byte " + groupedCount(at) + " is shorter than its header");
      return std::nullopt;
    }
    const std::string type(reinterpret_cast<const char*>(head) + 4, 4);
    // Compared with the bytes left, since a 64-bit length added to `at` could wrap. It also keeps
    // `at` from passing the file's end, which the subtractions in this loop need.
    if (length > input.size - at && (whole || layout.metaSize == 0)) {
      refused(refusal, "a HEIF file cut short: its '" + type + "' box at byte " + groupedCount(at) + " runs to byte " +
                           groupedCount(at + length) + ", past its end at " + groupedCount(input.size));
      return std::nullopt;
    }
    if (bigEndian32(head + 4) == fourCC("meta") && layout.metaSize == 0) {
      // Tested before the copy below is allocated, so the length a file claims cannot ask for more
      // memory than the bound.
      if (length > kHEIFMaxMetaBytes) {
        overBound(refusal, "a HEIF file whose item descriptions take " + megabytes(length) + ", over the bound of " +
                               megabytes(kHEIFMaxMetaBytes), length, kHEIFMaxMetaBytes);
        return std::nullopt;
      }
      // For input in memory `meta` is a view, and the input must outlive the layout. For a file
      // the box is copied into `metaCopy`, which the layout owns. Either way it begins at the
      // box's header, and the offsets kept in the layout count from there.
      if (input.file == nullptr) {
        layout.meta = input.bytes + at;
      } else {
        layout.metaCopy.resize(static_cast<size_t>(length));
        if (!input.read(at, layout.metaCopy.size(), layout.metaCopy.data())) return std::nullopt;
        layout.meta = layout.metaCopy.data();
      }
      layout.metaSize = static_cast<size_t>(length);
      layout.metaAt = at;
      if (!whole) break;
    }
    at += length;
  }
  // Twelve bytes are the plain header of 8 and the version and flags of 4. A 'meta' box with the
  // long header needs 20, which the test of `meta` against `metaEnd` covers.
  if (layout.metaSize < 12) {
    refused(refusal, "a HEIF file without its item descriptions (a 'meta' box)");
    return std::nullopt;
  }
  const uint8_t* const bytes = layout.meta;
  const size_t size = layout.metaSize;
  const size_t meta = (bigEndian32(bytes) == 1 ? 16 : 8) + 4;  // after its version and flags
  const size_t metaEnd = size;
  if (meta > metaEnd) return std::nullopt;
  uint32_t type = 0;
  size_t body = 0, end = 0;
  size_t iinf = 0, iinfEnd = 0, iloc = 0, ilocEnd = 0, ipma = 0, ipmaEnd = 0;
  bool primaryRead = false;
  HEIFBoxes boxes(bytes, meta, metaEnd);
  // This pass notes positions, reading little more than the primary id, as the inner boxes may
  // come in any order: the locations can precede the items they refer to.
  while (boxes.next(type, body, end)) {
    if (type == fourCC("pitm")) {
      HEIFFields in(bytes, body, end);
      uint8_t version = 0;
      primaryRead = in.read(1, version) && in.skip(3) && in.read(version == 0 ? 2 : 4, layout.primaryId);
    } else if (type == fourCC("iinf")) {
      iinf = body;
      iinfEnd = end;
    } else if (type == fourCC("iloc")) {
      iloc = body;
      ilocEnd = end;
    } else if (type == fourCC("iref")) {
      layout.iref = body;
      layout.irefEnd = end;
    } else if (type == fourCC("idat")) {
      layout.idat = body;
      layout.idatEnd = end;
    } else if (type == fourCC("iprp")) {
      HEIFBoxes inner(bytes, body, end);
      uint32_t innerType = 0;
      size_t innerBody = 0, innerEnd = 0;
      while (inner.next(innerType, innerBody, innerEnd)) {
        // The first 'ipma' is the one used. Properties from 'ipco' are appended in file order, as
        // the associations refer to them by their place in that list.
        if (innerType == fourCC("ipma") && ipmaEnd == 0) {
          ipma = innerBody;
          ipmaEnd = innerEnd;
        } else if (innerType == fourCC("ipco")) {
          HEIFBoxes properties(bytes, innerBody, innerEnd);
          uint32_t propertyType = 0;
          size_t propertyBody = 0, propertyEnd = 0;
          while (properties.next(propertyType, propertyBody, propertyEnd)) {
            if (layout.properties.size() >= kHEIFMaxItems) {
              // The count passed is 0, for not known: the walk stops at the bound, so how many
              // properties there are in all is not found out.
              overBound(refusal, "a HEIF file of more than " + groupedCount(kHEIFMaxItems) + " item properties", 0,
                        kHEIFMaxItems);
              return std::nullopt;
            }
            layout.properties.emplace_back(propertyBody, propertyEnd);
            layout.propertyTypes.push_back(propertyType);
          }
        }
      }
    }
  }
  if (!primaryRead) {
    refused(refusal, "a HEIF file that names no primary image ('pitm')");
    return std::nullopt;
  }
  if (iinfEnd == 0 || ilocEnd == 0) {
    refused(refusal, std::string("a HEIF file without its ") + (iinfEnd == 0 ? "item list ('iinf')" : "item locations ('iloc')"));
    return std::nullopt;
  }
  // The items, counted before any is read: a file of more items than a photo has is refused here.
  {
    HEIFFields in(bytes, iinf, iinfEnd);
    uint8_t version = 0;
    uint32_t count = 0;
    if (!in.read(1, version) || !in.skip(3) || !in.read(version == 0 ? 2 : 4, count)) {
      refused(refusal, "a HEIF file whose item list ('iinf') cannot be read");
      return std::nullopt;
    }
    if (count > kHEIFMaxItems) {
      overBound(refusal, "a HEIF file of " + groupedCount(count) + " items, over the bound of " +
                             groupedCount(kHEIFMaxItems), count, kHEIFMaxItems);
      return std::nullopt;
    }
    // Room is set aside only after the count has passed its bound. An entry that is no 'infe', or
    // that does not read, uses up one of the count but adds no item.
    layout.items.reserve(count);
    HEIFBoxes entries(bytes, in.at(), iinfEnd);
    for (uint32_t i = 0; i < count && entries.next(type, body, end); ++i) {
      HEIFItem item;
      if (type == fourCC("infe") && readInfe(bytes, body, end, item)) layout.items.push_back(std::move(item));
    }
  }
  // The order matters: locations and property associations are attached to items by id, so the
  // items come first. The description comes last, as it follows both and keeps pointers to the
  // items.
  if (!readIloc(bytes, iloc, ilocEnd, layout, refusal)) return std::nullopt;
  if (ipmaEnd != 0 && !readIpma(bytes, ipma, ipmaEnd, layout)) {
    refused(refusal, "a HEIF file whose item properties ('ipma') cannot be read");
    return std::nullopt;
  }
  if (!describeImage(input, layout, layout.primaryId, whole, refusal)) return std::nullopt;
  return layout;
}

// Describes `item` as if it were the primary image, over the same boxes. Fields are copied singly
// because the parent's `tiles`, `primary` and the like point into the parent's items;
// describeImage sets them anew on this copy's own. `metaCopy` is not taken over, so `meta` still
// refers to the parent's bytes and the parent must outlive the result.
std::optional<HEIFLayout> thumbnailLayout(const HEIFInput& input, const HEIFLayout& layout, const HEIFItem& item) {
  HEIFLayout thumbnail;
  thumbnail.meta = layout.meta;
  thumbnail.metaSize = layout.metaSize;
  thumbnail.metaAt = layout.metaAt;
  thumbnail.items = layout.items;
  thumbnail.properties = layout.properties;
  thumbnail.propertyTypes = layout.propertyTypes;
  thumbnail.idat = layout.idat;
  thumbnail.idatEnd = layout.idatEnd;
  thumbnail.iref = layout.iref;
  thumbnail.irefEnd = layout.irefEnd;
  thumbnail.primaryId = layout.primaryId;
  // No refusal is passed, so a thumbnail that cannot be read just gives an empty result. One that
  // still has several tiles after its description is turned down as well.
  if (!describeImage(input, thumbnail, item.id, true, nullptr) || !thumbnail.tiles.empty()) return std::nullopt;
  thumbnail.thumbnails.clear();
  return thumbnail;
}

// Gives the item's bytes as a view where they already lie together in memory, else gathered in
// `copy`. `data` is valid as long as what it points into: the layout's 'meta' bytes, the input, or
// `copy`.
bool itemBytes(const HEIFInput& input, const HEIFLayout& layout, const HEIFItem& item, uint64_t maxBytes,
               std::vector<uint8_t>& copy, const uint8_t*& data, size_t& length) {
  const bool inMeta = item.method == 1;
  const uint64_t from = inMeta ? layout.idat : 0;
  const uint64_t to = inMeta ? layout.idatEnd : input.size;
  if (item.method > 1 || item.extents.empty() || (inMeta && layout.idatEnd == 0)) return false;
  uint64_t total = 0;
  for (auto [offset, extent] : item.extents) {
    // A lone extent of length 0 gets the bytes from its offset to the end. If the offset is past
    // the end it stays 0 and is refused on the next line, as is an extent that comes out empty.
    if (extent == 0 && item.extents.size() == 1) extent = offset <= to - from ? to - from - offset : 0;
    if (offset > to - from || extent > to - from - offset || extent == 0) return false;
    total += extent;
  }
  // Extents may overlap, so their sum can exceed the file's size even though each lies within it.
  // The bound is therefore on the sum, and is tested before anything is allocated.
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
    // The loop above changed its own copy of the extent, so a stored length of 0 is still 0 here.
    // It belongs to a lone extent, whose length is the whole total.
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


// Checks the extents once, so that the reading methods need no bounds tests of their own beyond
// the bytes left. When one fails, `valid_` is not set, and take, peek and skip then refuse.
ItemReader::ItemReader(const HEIFInput& input, const HEIFLayout& layout, const HEIFItem& item) {
  const bool inMeta = item.method == 1;
  memory_ = inMeta ? layout.meta + layout.idat : input.bytes;
  file_ = inMeta ? nullptr : input.file;
  const uint64_t size = inMeta ? layout.idatEnd - layout.idat : input.size;
  if (item.method > 1 || item.extents.empty() || (inMeta && layout.idatEnd == 0)) return;
  for (auto [offset, length] : item.extents) {
    // A lone extent of no length runs to the end.
    if (length == 0 && item.extents.size() == 1 && offset <= size) length = size - offset;
    if (offset > size || length > size - offset || length == 0) return;
    extents_.emplace_back(offset, length);
    size_ += length;
  }
  valid_ = true;
}

// `at` counts from the file's start, or from `memory_`, which for method 1 is the body of 'idat'.
// The range is not checked here: callers pass parts of extents the constructor has checked. fseek
// takes a long, so a position beyond LONG_MAX fails instead of being cut to a wrong one. Each read
// seeks first and does not depend on where the file was left.
bool ItemReader::copy(uint64_t at, size_t count, uint8_t* out) {
  if (file_ == nullptr) {
    std::memcpy(out, memory_ + at, count);
    return true;
  }
  return at <= static_cast<uint64_t>(LONG_MAX) && std::fseek(file_, static_cast<long>(at), SEEK_SET) == 0 &&
         std::fread(out, 1, count, file_) == count;
}

// Returns the next `count` bytes and moves past them, or null when fewer are left. The pointer may
// lead into the input, into the reader's buffer or into `scratch`, so it is to be used before the
// next take or peek, which may refill the buffer.
const uint8_t* ItemReader::take(size_t count, std::vector<uint8_t>& scratch) {
  if (!valid_ || count == 0 || count > left()) return nullptr;
  const auto& [offset, length] = extents_[extent_];
  const uint64_t at = offset + within_;
  if (count <= length - within_) {
    // In one extent: a view of the bytes in memory, or of the file's in the buffer (filled from
    // here when they are not in it and fit it).
    const uint8_t* view = nullptr;
    if (file_ == nullptr) {
      view = memory_ + at;
    } else if (at >= bufferAt_ && at + count <= bufferAt_ + buffered_) {
      view = buffer_.data() + (at - bufferAt_);
    } else if (count <= kBufferBytes) {
      buffer_.resize(kBufferBytes);
      const size_t fill = static_cast<size_t>(std::min<uint64_t>(kBufferBytes, length - within_));
      // Set to empty before the read, so that after a failure no later call takes half-filled
      // bytes for valid ones.
      buffered_ = 0;
      if (!copy(at, fill, buffer_.data())) return nullptr;
      bufferAt_ = at;
      buffered_ = fill;
      view = buffer_.data();
    }
    if (view != nullptr) {
      within_ += count;
      taken_ += count;
      // Moves to the next extent as soon as this one is used up, so `within_` is less than the
      // current extent's length while bytes are left. After the last byte `extent_` is one past
      // the end, and the test of left() keeps it from being used.
      if (within_ == length) {
        ++extent_;
        within_ = 0;
      }
      return view;
    }
  }
  // Across extents, or larger than the buffer: copied, piece by piece.
  scratch.resize(count);
  // For 10 bytes with 4 left in this extent and 100 in the next, the pieces are 4 and 6, and the
  // reader ends 6 bytes into the next. These pieces bypass the buffer and leave its contents as
  // they are.
  for (size_t done = 0; done < count;) {
    const auto& [pieceOffset, pieceLength] = extents_[extent_];
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(count - done, pieceLength - within_));
    if (!copy(pieceOffset + within_, piece, scratch.data() + done)) return nullptr;
    done += piece;
    within_ += piece;
    taken_ += piece;
    if (within_ == pieceLength) {
      ++extent_;
      within_ = 0;
    }
  }
  return scratch.data();
}

// For short fields of up to four bytes, with a fixed array in place of a vector that would have to
// allocate when a field crosses extents.
const uint8_t* ItemReader::take(size_t count, uint8_t (&scratch)[4]) {
  if (!valid_ || count == 0 || count > 4 || count > left()) return nullptr;
  if (count <= extents_[extent_].second - within_) {
    std::vector<uint8_t> unused;  // never filled: the bytes lie in one extent, a view of them
    return take(count, unused);
  }
  // Across extents: a byte at a time.
  for (size_t i = 0; i < count; ++i) {
    // A single byte always lies within one extent, so this call goes no deeper than once. The byte
    // is stored at once, because the next one may refill the buffer that the pointer leads into.
    const uint8_t* byte = take(1, scratch);
    if (byte == nullptr) return nullptr;
    scratch[i] = *byte;
  }
  return scratch;
}

// Gives the next byte without moving on. Filling the buffer from here, as far as the extent goes,
// lets a following take of a few bytes be served from it without another read.
const uint8_t* ItemReader::peek() {
  if (!valid_ || left() == 0) return nullptr;
  const uint64_t at = extents_[extent_].first + within_;
  if (file_ == nullptr) return memory_ + at;
  if (at < bufferAt_ || at >= bufferAt_ + buffered_) {
    buffer_.resize(kBufferBytes);
    const size_t fill = static_cast<size_t>(std::min<uint64_t>(kBufferBytes, extents_[extent_].second - within_));
    buffered_ = 0;
    if (!copy(at, fill, buffer_.data())) return nullptr;
    bufferAt_ = at;
    buffered_ = fill;
  }
  return buffer_.data() + (at - bufferAt_);
}

// Moves on without reading anything, and refuses before any change if fewer bytes are left, so a
// failed skip leaves the position as it was. A skip of 0 succeeds, even at the end.
bool ItemReader::skip(uint64_t count) {
  if (!valid_ || count > left()) return false;
  taken_ += count;
  while (count > 0) {
    // With 100 bytes left in this extent and 200 in the next, a skip of 150 takes 100, steps to
    // the next extent and ends 50 bytes into it.
    const uint64_t piece = std::min(count, extents_[extent_].second - within_);
    within_ += piece;
    count -= piece;
    if (within_ == extents_[extent_].second) {
      ++extent_;
      within_ = 0;
    }
  }
  return true;
}

}  // namespace platform::heif
