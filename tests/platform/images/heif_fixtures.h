// The HEIF files of tests/platform/images/heif (scripts/lib/heif_files.py) and heif-convert's pixels
// beside them, for the tests that decode them; and HEIF files written by the tests themselves
// around those files' coded pictures (heif_fixture::file, as heif_files.py writes its boxes): with
// filler NAL units, a turned 'ispe', an Exif item after the pictures' data, tiles that share their
// bytes, a thumbnail item, or one of the faults a file from outside may have.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/images/image_decoders.h"

/// The bytes of the file `name` in KV_HEIF_FIXTURES, which the tests' build defines (empty when
/// missing).
inline std::vector<uint8_t> heifFixture(const std::string& name) {
  std::vector<uint8_t> bytes;
  if (FILE* file = std::fopen((std::string(KV_HEIF_FIXTURES) + "/" + name).c_str(), "rb")) {
    uint8_t buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(file);
  }
  return bytes;
}

namespace heif_fixture {

/// The HEIF of `source` decoded through its row of the decoders' table (decodePicture, the one
/// road every caller's HEIF takes): the picture whole (`side` 0), or covering `side` x `side`.
inline platform::Ref<platform::DecodedImage> decoded(const platform::EncodedSource& source,
                                                     const platform::DecodeBounds& bounds, uint32_t side = 0,
                                                     platform::PictureRefusal* refusal = nullptr) {
  const platform::DecodeRequest request =
      side == 0 ? platform::DecodeRequest{} : platform::DecodeRequest{platform::DecodeRequest::Size::covering, side, side};
  return platform::decodePicture(*platform::imageDecoder(platform::ImageSignature::heif), source, bounds, request, refusal);
}
/// decoded of the HEIF `bytes` in memory.
inline platform::Ref<platform::DecodedImage> decoded(const uint8_t* bytes, size_t size, const platform::DecodeBounds& bounds,
                                                     uint32_t side = 0, platform::PictureRefusal* refusal = nullptr) {
  return decoded(platform::EncodedSource{bytes, size, nullptr}, bounds, side, refusal);
}
/// decoded of the HEIF file `file`, read where its boxes say.
inline platform::Ref<platform::DecodedImage> decodedFile(std::FILE* file, const platform::DecodeBounds& bounds,
                                                         uint32_t side = 0, platform::PictureRefusal* refusal = nullptr) {
  return decoded(platform::EncodedSource{nullptr, 0, file}, bounds, side, refusal);
}

inline uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
inline void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xffff);
}
inline void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) { out.insert(out.end(), more.begin(), more.end()); }

inline std::vector<uint8_t> box(const char* type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  put32(out, static_cast<uint32_t>(8 + body.size()));
  out.insert(out.end(), type, type + 4);
  append(out, body);
  return out;
}
inline std::vector<uint8_t> fullBox(const char* type, uint8_t version, uint32_t flags, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> with;
  put32(with, uint32_t{version} << 24 | flags);
  append(with, body);
  return box(type, with);
}

/// One coded picture: its decoder configuration's body ('hvcC'), its NAL units (each after its
/// length in 4 bytes) and its size.
struct Picture {
  std::vector<uint8_t> hvcC;
  std::vector<uint8_t> data;
  uint32_t width = 0, height = 0;
};

/// The boxes inside [at, end) of `bytes`: (type, body, end) of each.
struct Box {
  std::string type;
  size_t body, end;
};
inline std::vector<Box> boxes(const std::vector<uint8_t>& bytes, size_t at, size_t end) {
  std::vector<Box> out;
  while (at + 8 <= end) {
    const size_t length = be32(&bytes[at]);
    if (length < 8 || length > end - at) break;
    out.push_back({std::string(reinterpret_cast<const char*>(&bytes[at + 4]), 4), at + 8, at + length});
    at += length;
  }
  return out;
}
inline const Box* child(const std::vector<Box>& list, const char* type) {
  for (const Box& b : list) {
    if (b.type == type) return &b;
  }
  return nullptr;
}

/// The `index`th picture (by its item's order in 'iloc') of a file heif_files.py wrote: its
/// configuration and size as its properties give them, its bytes where 'iloc' (version 1, offsets
/// and lengths of 4 bytes, no base) says.
inline Picture pictureOf(const std::vector<uint8_t>& bytes, size_t index = 0) {
  Picture picture;
  const Box* meta = child(boxes(bytes, 0, bytes.size()), "meta");
  if (meta == nullptr) return picture;
  const std::vector<Box> inner = boxes(bytes, meta->body + 4, meta->end);
  const Box *iloc = child(inner, "iloc"), *iinf = child(inner, "iinf"), *iprp = child(inner, "iprp");
  if (iloc == nullptr || iinf == nullptr || iprp == nullptr) return picture;
  // The items of type hvc1, in order.
  std::vector<uint32_t> pictures;
  for (const Box& infe : boxes(bytes, iinf->body + 6, iinf->end)) {
    if (std::memcmp(&bytes[infe.body + 8], "hvc1", 4) == 0) pictures.push_back(uint32_t{bytes[infe.body + 4]} << 8 | bytes[infe.body + 5]);
  }
  if (index >= pictures.size()) return picture;
  const uint32_t id = pictures[index];
  // Its extents: entries of id, method, base 0, count, then offset and length of 4 bytes.
  size_t at = iloc->body + 8;
  const size_t count = uint32_t{bytes[iloc->body + 6]} << 8 | bytes[iloc->body + 7];
  for (size_t i = 0; i < count; ++i) {
    const uint32_t item = uint32_t{bytes[at]} << 8 | bytes[at + 1];
    const size_t extents = uint32_t{bytes[at + 6]} << 8 | bytes[at + 7];
    at += 8;
    for (size_t e = 0; e < extents; ++e, at += 8) {
      if (item == id) {
        const uint32_t offset = be32(&bytes[at]), length = be32(&bytes[at + 4]);
        picture.data.insert(picture.data.end(), bytes.begin() + offset, bytes.begin() + offset + length);
      }
    }
  }
  // Its properties: the first hvcC and ispe associated with it.
  const std::vector<Box> properties = boxes(bytes, child(boxes(bytes, iprp->body, iprp->end), "ipco")->body,
                                            child(boxes(bytes, iprp->body, iprp->end), "ipco")->end);
  const Box* ipma = child(boxes(bytes, iprp->body, iprp->end), "ipma");
  at = ipma->body + 8;
  const size_t entries = be32(&bytes[ipma->body + 4]);
  for (size_t i = 0; i < entries; ++i) {
    const uint32_t item = uint32_t{bytes[at]} << 8 | bytes[at + 1];
    const size_t associations = bytes[at + 2];
    for (size_t a = 0; a < associations; ++a) {
      const size_t property = (bytes[at + 3 + a] & 0x7f) - 1;
      if (item != id || property >= properties.size()) continue;
      const Box& p = properties[property];
      if (p.type == "hvcC" && picture.hvcC.empty()) picture.hvcC.assign(bytes.begin() + p.body, bytes.begin() + p.end);
      if (p.type == "ispe" && picture.width == 0) {
        picture.width = be32(&bytes[p.body + 4]);
        picture.height = be32(&bytes[p.body + 8]);
      }
    }
    at += 3 + associations;
  }
  return picture;
}

/// A filler data NAL unit (type 38): its header and its trailing bits.
inline constexpr uint8_t kFiller[3] = {0x4c, 0x01, 0x80};

/// `picture` with `inData` filler units before its own units and an array of `inConfiguration`
/// of them in its configuration.
inline Picture withFillers(Picture picture, size_t inData, size_t inConfiguration) {
  std::vector<uint8_t> data;
  for (size_t i = 0; i < inData; ++i) {
    put32(data, sizeof kFiller);
    data.insert(data.end(), kFiller, kFiller + sizeof kFiller);
  }
  append(data, picture.data);
  picture.data = std::move(data);
  if (inConfiguration > 0) {
    picture.hvcC[22] = static_cast<uint8_t>(picture.hvcC[22] + 1);
    picture.hvcC.push_back(38);
    put16(picture.hvcC, static_cast<uint32_t>(inConfiguration));
    for (size_t i = 0; i < inConfiguration; ++i) {
      put16(picture.hvcC, sizeof kFiller);
      picture.hvcC.insert(picture.hvcC.end(), kFiller, kFiller + sizeof kFiller);
    }
  }
  return picture;
}

/// An Exif item's body (its TIFF header's offset, 0, then a big-endian TIFF block) whose first
/// directory holds `orientation`.
inline std::vector<uint8_t> exifItem(uint16_t orientation) {
  return {0, 0, 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
          static_cast<uint8_t>(orientation >> 8), static_cast<uint8_t>(orientation), 0, 0, 0, 0, 0, 0};
}

/// An Exif item (its TIFF header's offset, then a big-endian TIFF block) naming the camera `model`
/// (tag 0x0110), as heif-enc writes one for a JPEG that names its camera.
inline std::vector<uint8_t> exifItemNaming(const std::string& model) {
  const auto count = static_cast<uint32_t>(model.size() + 1);
  std::vector<uint8_t> item{0, 0, 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x10, 0, 2};
  for (int shift = 24; shift >= 0; shift -= 8) item.push_back(static_cast<uint8_t>(count >> shift));
  // Its text after the directory (8 + 2 + 12 + 4 bytes into the block).
  for (uint8_t byte : {0, 0, 0, 26, 0, 0, 0, 0}) item.push_back(byte);
  item.insert(item.end(), model.begin(), model.end());
  item.push_back(0);
  return item;
}

/// What a file of file() holds.
struct File {
  File() = default;
  File(std::vector<Picture> pictures, uint32_t columnCount = 1)  // NOLINT(google-explicit-constructor): File{{...}}
      : tiles(std::move(pictures)), columns(columnCount) {}

  std::vector<Picture> tiles;  // one: a picture of its own; more (or columns > 1): a grid, by rows
  uint32_t columns = 1;
  uint32_t width = 0, height = 0;  // the image's 'ispe' (0: the picture's, or the tiles')
  bool sharedTiles = false;        // every tile located at the first's bytes
  std::optional<Picture> thumbnail;
  std::vector<Picture> moreThumbnails;  // thumbnail items listed after the first (its ids past the Exif's)
  std::vector<uint8_t> exif;  // an Exif item, after the pictures' data (with exifFirst, before)
  bool exifFirst = false;
  int irot = -1;
  uint32_t ispeWidth = 0, ispeHeight = 0;  // the image's 'ispe', when not its size
  /// Each tile's own 'ispe' (by rows; 0 x 0, or none listed: the first tile's size).
  std::vector<std::pair<uint32_t, uint32_t>> tileSizes;
  /// references (one short), missing (an item the file has not), extents (9,000), past-end,
  /// method (construction method 2), cut (the file cut two thirds into its data)
  std::string fault;
};

/// The HEIF file of `spec`: its items' properties (1 the configuration, 2 the picture's size, 3 the
/// image's, an irot, the thumbnail's configuration and size), the grid's description in 'idat', the
/// pictures' bytes (and the Exif item's, last) in 'mdat'.
inline std::vector<uint8_t> file(const File& spec) {
  const bool grid = spec.tiles.size() > 1 || spec.columns > 1;
  const uint32_t rows = static_cast<uint32_t>(spec.tiles.size()) / spec.columns;
  const Picture& first = spec.tiles.front();
  const uint32_t width = spec.width != 0 ? spec.width : grid ? first.width * spec.columns : first.width;
  const uint32_t height = spec.height != 0 ? spec.height : grid ? first.height * rows : first.height;
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < spec.tiles.size(); ++i) ids.push_back(static_cast<uint32_t>(i + (grid ? 2 : 1)));
  const uint32_t thumbnailId = ids.back() + 1, exifId = ids.back() + 2;
  struct Item {
    uint32_t id;
    const char* type;
    const std::vector<uint8_t>* bytes;
    std::vector<uint8_t> properties;
  };
  std::vector<Item> items;
  // Properties.
  std::vector<std::vector<uint8_t>> properties;
  properties.push_back(box("hvcC", first.hvcC));
  std::vector<uint8_t> size;
  put32(size, grid ? first.width : width);
  put32(size, grid ? first.height : height);
  properties.push_back(fullBox("ispe", 0, 0, size));
  size.clear();
  put32(size, spec.ispeWidth != 0 ? spec.ispeWidth : width);
  put32(size, spec.ispeHeight != 0 ? spec.ispeHeight : height);
  properties.push_back(fullBox("ispe", 0, 0, size));
  std::vector<uint8_t> transforms;
  if (spec.irot >= 0) {
    properties.push_back(box("irot", {static_cast<uint8_t>(spec.irot & 3)}));
    transforms.push_back(static_cast<uint8_t>(0x80 | properties.size()));
  }
  if (grid) {
    std::vector<uint8_t> image = {3};
    append(image, transforms);
    items.push_back({1, "grid", nullptr, image});
    for (size_t i = 0; i < ids.size(); ++i) {
      uint8_t tileSize = 2;
      if (i < spec.tileSizes.size() && spec.tileSizes[i].first != 0) {
        size.clear();
        put32(size, spec.tileSizes[i].first);
        put32(size, spec.tileSizes[i].second);
        properties.push_back(fullBox("ispe", 0, 0, size));
        tileSize = static_cast<uint8_t>(properties.size());
      }
      items.push_back({ids[i], "hvc1", &spec.tiles[i].data, {0x81, tileSize}});
    }
  } else {
    std::vector<uint8_t> image = {0x81, 2};
    append(image, transforms);
    items.push_back({ids[0], "hvc1", &first.data, image});
  }
  if (spec.thumbnail) {
    properties.push_back(box("hvcC", spec.thumbnail->hvcC));
    size.clear();
    put32(size, spec.thumbnail->width);
    put32(size, spec.thumbnail->height);
    properties.push_back(fullBox("ispe", 0, 0, size));
    std::vector<uint8_t> own = {static_cast<uint8_t>(0x80 | (properties.size() - 1)), static_cast<uint8_t>(properties.size())};
    append(own, transforms);
    items.push_back({thumbnailId, "hvc1", &spec.thumbnail->data, own});
  }
  if (!spec.exif.empty()) items.push_back({exifId, "Exif", &spec.exif, {}});
  for (size_t i = 0; i < spec.moreThumbnails.size(); ++i) {
    const Picture& more = spec.moreThumbnails[i];
    properties.push_back(box("hvcC", more.hvcC));
    size.clear();
    put32(size, more.width);
    put32(size, more.height);
    properties.push_back(fullBox("ispe", 0, 0, size));
    std::vector<uint8_t> own = {static_cast<uint8_t>(0x80 | (properties.size() - 1)), static_cast<uint8_t>(properties.size())};
    append(own, transforms);
    items.push_back({static_cast<uint32_t>(exifId + 1 + i), "hvc1", &more.data, own});
  }
  std::vector<uint8_t> ipco;
  for (const auto& p : properties) append(ipco, p);
  std::vector<uint8_t> ipma;
  uint32_t associated = 0;
  for (const Item& item : items) associated += item.properties.empty() ? 0 : 1;
  put32(ipma, associated);
  for (const Item& item : items) {
    if (item.properties.empty()) continue;
    put16(ipma, item.id);
    ipma.push_back(static_cast<uint8_t>(item.properties.size()));
    append(ipma, item.properties);
  }
  const std::vector<uint8_t> iprp = box("iprp", [&] {
    std::vector<uint8_t> body = box("ipco", ipco);
    append(body, fullBox("ipma", 0, 0, ipma));
    return body;
  }());
  std::vector<uint8_t> infe;
  for (const Item& item : items) {
    std::vector<uint8_t> entry;
    put16(entry, item.id);
    put16(entry, 0);
    entry.insert(entry.end(), item.type, item.type + 4);
    entry.push_back(0);
    append(infe, fullBox("infe", 2, grid && item.id != 1 && item.id < thumbnailId ? 1 : 0, entry));
  }
  std::vector<uint8_t> iinfBody;
  put16(iinfBody, static_cast<uint32_t>(items.size()));
  append(iinfBody, infe);
  const std::vector<uint8_t> iinf = fullBox("iinf", 0, 0, iinfBody);
  std::vector<uint8_t> references;
  if (grid) {
    std::vector<uint32_t> named = ids;
    if (spec.fault == "references") named.pop_back();
    if (spec.fault == "missing") named.back() = 999;
    std::vector<uint8_t> dimg;
    put16(dimg, 1);
    put16(dimg, static_cast<uint32_t>(named.size()));
    for (uint32_t id : named) put16(dimg, id);
    append(references, box("dimg", dimg));
  }
  const uint32_t primary = 1;
  // Each 'thmb' reference from a thumbnail's id (16 bits: a grid's tiles may number hundreds).
  const auto thumbnailOf = [&](uint32_t id) {
    return box("thmb", {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 1, 0, primary});
  };
  if (spec.thumbnail) append(references, thumbnailOf(thumbnailId));
  for (size_t i = 0; i < spec.moreThumbnails.size(); ++i) {
    append(references, thumbnailOf(exifId + 1 + static_cast<uint32_t>(i)));
  }
  if (!spec.exif.empty()) append(references, box("cdsc", {0, static_cast<uint8_t>(exifId), 0, 1, 0, primary}));
  const std::vector<uint8_t> iref = references.empty() ? std::vector<uint8_t>{} : fullBox("iref", 0, 0, references);
  std::vector<uint8_t> hdlrBody = {0, 0, 0, 0, 'p', 'i', 'c', 't'};
  hdlrBody.resize(hdlrBody.size() + 13, 0);
  const std::vector<uint8_t> hdlr = fullBox("hdlr", 0, 0, hdlrBody);
  const std::vector<uint8_t> pitm = fullBox("pitm", 0, 0, {0, primary});
  const std::vector<uint8_t> ftyp = box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'});
  std::vector<uint8_t> idat;
  if (grid) {
    idat = {0, 0, static_cast<uint8_t>(rows - 1), static_cast<uint8_t>(spec.columns - 1)};
    put16(idat, width);
    put16(idat, height);
  }
  // The pictures' bytes, then the Exif item's.
  std::vector<const Item*> stored;
  for (const Item& item : items) {
    if (item.bytes != nullptr && !(spec.sharedTiles && item.id > ids.front() && item.id < thumbnailId)) stored.push_back(&item);
  }
  if (spec.exifFirst && !spec.exif.empty()) std::rotate(stored.begin(), stored.end() - 1, stored.end());
  const auto meta = [&](uint32_t mdat, uint32_t fileSize) {
    std::vector<uint8_t> entries;
    uint32_t count = 0, at = mdat;
    std::vector<std::pair<uint32_t, uint32_t>> where(exifId + 1 + spec.moreThumbnails.size());
    for (const Item* item : stored) {
      where[item->id] = {at, static_cast<uint32_t>(item->bytes->size())};
      at += static_cast<uint32_t>(item->bytes->size());
    }
    if (grid) {
      put16(entries, 1);
      put16(entries, 1);  // in 'idat'
      put16(entries, 0);
      put16(entries, 1);
      put32(entries, 0);
      put32(entries, static_cast<uint32_t>(idat.size()));
      ++count;
    }
    for (const Item& item : items) {
      if (item.bytes == nullptr) continue;
      auto [offset, length] = where[item.id].second != 0 ? where[item.id] : where[ids.front()];
      const bool faulty = grid && item.id == ids.back();
      uint32_t extents = 1, method = 0;
      if (faulty && spec.fault == "extents") extents = 9000;
      if (faulty && spec.fault == "past-end") offset = fileSize + 1000;
      if (faulty && spec.fault == "method") method = 2;
      put16(entries, item.id);
      put16(entries, method);
      put16(entries, 0);
      put16(entries, extents);
      for (uint32_t e = 0; e < extents; ++e) {
        put32(entries, offset);
        put32(entries, extents > 1 ? 1 : length);
      }
      ++count;
    }
    std::vector<uint8_t> ilocBody = {0x44, 0x00};
    put16(ilocBody, count);
    append(ilocBody, entries);
    std::vector<uint8_t> body;
    for (const auto* part : {&hdlr, &pitm}) append(body, *part);
    append(body, fullBox("iloc", 1, 0, ilocBody));
    append(body, iinf);
    append(body, iref);
    append(body, iprp);
    if (grid) append(body, box("idat", idat));
    return fullBox("meta", 0, 0, body);
  };
  std::vector<uint8_t> mdat;
  for (const Item* item : stored) append(mdat, *item->bytes);
  const uint32_t start = static_cast<uint32_t>(ftyp.size() + meta(0, 0).size() + 8);
  std::vector<uint8_t> out = ftyp;
  append(out, meta(start, static_cast<uint32_t>(start + mdat.size())));
  append(out, box("mdat", mdat));
  if (spec.fault == "cut") out.resize(start + mdat.size() * 2 / 3);
  return out;
}

}  // namespace heif_fixture
