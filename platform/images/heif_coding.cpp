// See heif_coding.h: the layer's own road (one picture, or a grid's tiles a band at a time through
// one decoder, their rows converted as they come, given to the driver as rows: HEIFRows) and the
// public entry points;
// the file's boxes are read by heif_boxes.h, its HEVC stream by heif_stream.h, its pictures
// decoded by heif_planes.h, their colours converted by heif_color.h, and the images the own road
// does not take made whole by libheif (heif_libheif.h).
#include "platform/images/heif_coding.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/images/codec_libraries.h"
#include "platform/images/decode_bounds.h"
#include "platform/images/heif_boxes.h"
#include "platform/images/heif_color.h"
#include "platform/images/heif_libheif.h"
#include "platform/images/heif_planes.h"
#include "platform/images/heif_stream.h"
#include "platform/images/orientation.h"
#include "platform/images/row_scaler.h"
#include "platform/process/diagnostics.h"

namespace platform {

namespace heif {

namespace {

/// Whether the layer's own road (pictures and tiles decoded here, their rows converted as they
/// come) takes the image: one HEVC picture or a grid of them of one configuration, only turned or
/// mirrored, without alpha, of a matrix known here; the rest is libheif's to make whole.
bool ownRoad(const HEIFLayout& layout) {
  // An alpha plane of one picture: a picture of its own, decoded beside it (HEIFRows::plan).
  const bool alphaOwn = layout.alphaItem != nullptr && layout.tiles.empty() && layout.onePicture != nullptr;
  if ((layout.alpha && !alphaOwn) || !layout.transformsKnown || layout.primary->unknownEssential || layout.hvcCEnd == 0 ||
      !layout.sameConfiguration) {
    return false;
  }
  if (!layout.tiles.empty()) {
    // A band's chroma lines up with its tiles'.
    if ((layout.chroma == 1 || layout.chroma == 2) && layout.tileWidth % 2 != 0) return false;
    if (layout.chroma == 1 && layout.tileHeight % 2 != 0) return false;
  } else if (layout.onePicture == nullptr) {
    return false;
  }
  YCbCrToRGB probe;
  return !layout.nclx || probe.set(layout.matrix, layout.fullRange, 8);
}

/// The pictures of an image on the own road (its one picture, or its tiles by rows).
std::vector<const HEIFItem*> picturesOf(const HEIFLayout& layout) {
  return layout.tiles.empty() ? std::vector<const HEIFItem*>{layout.onePicture} : layout.tiles;
}

/// What the decoder is handed for the image's pictures, counted before any is handed over: each
/// picture's units read once (pictures that share their bytes counted once), and all the units
/// walked through for every picture.
struct ImageUnits {
  UnitCount largest;             // the units of the picture whose units libde265 holds most of
  UnitCount configuration;       // the parameter sets of the decoder configuration
  uint64_t walked = 0;           // the units read for every picture (skipped ones with them)
  bool multipleExtents = false;  // a picture in pieces, put together to be handed over
  const HEIFItem* over = nullptr;  // a picture over the bounds of its units (unitsWithin)
  UnitCount overCount;
};

/// The units of `layout`'s pictures counted (ImageUnits); false when a picture's units cannot be
/// read, worded into `refusal` (when given).
bool countUnits(const HEIFInput& input, const HEIFLayout& layout, ImageUnits& units, std::string* refusal) {
  const uint8_t* hvcC = layout.meta + layout.hvcC;
  const size_t hvcCSize = layout.hvcCEnd - layout.hvcC;
  if (!forEachConfigurationUnit(hvcC, hvcCSize, [&](const uint8_t* nal, size_t length) {
        units.configuration.add(nal[0], length);
        return true;
      })) {
    if (refusal != nullptr) *refusal = "a HEIF picture whose decoder configuration ('hvcC') cannot be read";
    return false;
  }
  const unsigned lengthSize = unitLengthSize(hvcC, hvcCSize);
  std::map<std::pair<uint8_t, std::vector<std::pair<uint64_t, uint64_t>>>, UnitCount> counted;
  for (const HEIFItem* picture : picturesOf(layout)) {
    units.multipleExtents = units.multipleExtents || picture->extents.size() > 1;
    auto found = counted.find({picture->method, picture->extents});
    if (found == counted.end()) {
      UnitCount count;
      if (!countItemUnits(input, layout, *picture, lengthSize, count)) {
        if (refusal != nullptr) {
          *refusal = "a HEIF picture (item " + std::to_string(picture->id) + ") whose NAL units cannot be read";
        }
        return false;
      }
      found = counted.emplace(std::make_pair(picture->method, picture->extents), count).first;
      if (units.over == nullptr && !unitsWithin(count, "picture", nullptr)) {
        units.over = picture;
        units.overCount = count;
      }
    }
    const UnitCount& count = found->second;
    units.walked += count.parameterSets + count.slices + count.skipped;
    if (count.heldBytes() > units.largest.heldBytes()) units.largest = count;
  }
  return true;
}

/// Hands the units of `picture` to `decoder`: its parameter sets and slice segments, each read
/// whole (a file's into `scratch`), the rest skipped unread. False when they cannot be read or
/// libde265 takes no more.
bool pushPicture(const HEIFInput& input, const HEIFLayout& layout, const HEIFItem& picture, HEVCPicture& decoder,
                 PictureCap& cap, std::vector<uint8_t>& scratch) {
  ItemReader reader(input, layout, picture);
  if (!reader.valid()) return false;
  ItemUnits units(reader, unitLengthSize(layout.meta + layout.hvcC, layout.hvcCEnd - layout.hvcC));
  uint8_t first = 0;
  size_t length = 0;
  while (units.next(first, length)) {
    if (unitUse(unitType(first)) == UnitUse::skipped) {
      if (!units.skip()) return false;
      continue;
    }
    const uint8_t* nal = units.take(scratch);
    if (nal == nullptr || !decoder.pushUnit(nal, length, cap)) return false;
  }
  return !units.malformed();
}

/// Whether `thumbnail` (the layout of a thumbnail item) covers what is asked of `layout`'s image:
/// a picture on the own road shown at the same proportions, its longer side at least
/// `minLongestSide`.
bool thumbnailCovers(const HEIFLayout& thumbnail, const HEIFLayout& layout, uint32_t minLongestSide) {
  if (minLongestSide == 0 || !ownRoad(thumbnail) || std::max(thumbnail.width, thumbnail.height) < minLongestSide) {
    return false;
  }
  // Its proportions within a pixel of its own: a thumbnail of the picture shown the same way.
  const uint64_t across = uint64_t{thumbnail.width} * layout.height, down = uint64_t{thumbnail.height} * layout.width;
  return std::max(across, down) - std::min(across, down) <= std::max(layout.width, layout.height);
}

/// Of the thumbnail items of `layout`'s image, the smallest that covers `width` x `height` (as shown)
/// and `coveredSide` (thumbnailCovers); none when none does.
std::optional<HEIFLayout> coveringThumbnail(const HEIFInput& input, const HEIFLayout& layout, uint32_t width,
                                            uint32_t height, uint32_t coveredSide) {
  std::optional<HEIFLayout> chosen;
  for (const HEIFItem* item : layout.thumbnails) {
    std::optional<HEIFLayout> candidate = thumbnailLayout(input, layout, *item);
    if (!candidate || !thumbnailCovers(*candidate, layout, coveredSide) || candidate->width < width ||
        candidate->height < height) {
      continue;
    }
    if (!chosen || uint64_t{candidate->width} * candidate->height < uint64_t{chosen->width} * chosen->height) {
      chosen = std::move(candidate);
    }
  }
  return chosen;
}

/// The power of two (1, 2, 4 or 8) each side of `layout`'s grid is shrunk by as its tiles are copied
/// into their band, for the image drawn at `scaled` (as shown): the largest that gives that size
/// exactly where the whole picture is asked for at a scale of a half, a quarter or an eighth, as
/// the driver chooses one under its pixel bound (`exact`), or else at least four times it each
/// side: the row filter's boxes, of whole pixels of the band, then fall within a quarter of a
/// pixel made of where the picture's own would; one whose blocks of chroma line up with the
/// tiles'. 1 for one picture.
unsigned gridShrink(const HEIFLayout& layout, const DecodeSize& scaled, bool exact) {
  if (layout.tiles.empty() || scaled.width == 0 || scaled.height == 0) return 1;
  const uint32_t unitX = layout.chroma == 1 || layout.chroma == 2 ? 2 : 1, unitY = layout.chroma == 1 ? 2 : 1;
  for (unsigned shrink = 8; shrink > 1; shrink /= 2) {
    if (layout.tileWidth % (shrink * unitX) != 0 || layout.tileHeight % (shrink * unitY) != 0) continue;
    const uint64_t width = (uint64_t{layout.width} + shrink - 1) / shrink;
    const uint64_t height = (uint64_t{layout.height} + shrink - 1) / shrink;
    if ((exact && width == scaled.width && height == scaled.height) ||
        (width >= uint64_t{scaled.width} * 4 && height >= uint64_t{scaled.height} * 4)) {
      return shrink;
    }
  }
  return 1;
}

/// Copies `width` x `height` samples of a plane (`Sample`s of `bits`, rows `fromStride` bytes apart)
/// into `to` (rows `toStride` apart) at 8 bits, each block of 2^`shiftX` x 2^`shiftY` averaged into
/// one (a block cut by the right or bottom edge over the samples it has); `sums` holds a row of
/// sums.
template <typename Sample>
void shrinkInto(const uint8_t* from, size_t fromStride, unsigned bits, size_t width, size_t height, unsigned shiftX,
                unsigned shiftY, uint8_t* to, size_t toStride, std::vector<uint32_t>& sums) {
  const size_t across = size_t{1} << shiftX, down = size_t{1} << shiftY;
  const size_t outWidth = (width + across - 1) >> shiftX, outHeight = (height + down - 1) >> shiftY;
  sums.assign(outWidth, 0);
  for (size_t oy = 0; oy < outHeight; ++oy, to += toStride) {
    const size_t y0 = oy << shiftY, y1 = std::min(height, y0 + down);
    std::fill(sums.begin(), sums.end(), 0u);
    for (size_t y = y0; y < y1; ++y) {
      const auto* line = reinterpret_cast<const Sample*>(from + y * fromStride);
      for (size_t x = 0; x < width; ++x) sums[x >> shiftX] += line[x];
    }
    for (size_t ox = 0; ox < outWidth; ++ox) {
      const size_t columns = std::min(width, (ox + 1) << shiftX) - (ox << shiftX);
      const uint64_t divisor = uint64_t{columns * (y1 - y0)} << (bits - 8);
      to[ox] = static_cast<uint8_t>(std::min<uint64_t>(255, (sums[ox] + divisor / 2) / divisor));
    }
  }
}

/// A HEIF's primary image, or its thumbnail item where that covers the size chosen, given as rows
/// (PictureRows). readHeader reads its layout, its items and a grid's tiles counted and bounded
/// before libheif or libde265 reads any of it; sizeChosen chooses the image, counts and bounds the
/// units its decoder is to be handed and the pixels its pictures take to decode, and reckons what
/// the decode holds, all before any picture is decoded (but a thumbnail item's one picture, decoded
/// there within those bounds so that one that does not decode leaves the primary image to be given
/// instead). On the own road startRows configures one
/// libde265 decoder and decodes one picture whole before the profile and the bitmap are taken (its
/// decoder gone, or its offset filter's copy of a plane let go, by then), and readRows converts its
/// rows as they leave its planes; a grid's tiles are decoded a band (a row of tiles) at a time in
/// readRows, each copied into the band at 8 bits a sample and let go, and the band's rows converted
/// once it is in. The rows are those of the image as coded: the row filter writes them turned by
/// its own transformations (RowsHeader::turned). On libheif's road startRows reads the file whole
/// and readRows hands over the picture libheif makes whole, turned, a row at a time.
class HEIFRows final : public PictureRows {
 public:
  HEIFRows(SourceReader& reader, const DecodeBounds& bounds)
      : input_{reader.bytes(), reader.file(), reader.size()}, bounds_(bounds) {}

  bool readHeader(RowsHeader& out, std::string& reason) override {
    out.kind = "a HEIF image";
    // The file's layout, its items counted and a grid's tiles bounded, before libheif or libde265
    // is loaded or reads any of it.
    PictureRefusal refusal;
    layout_ = readLayout(input_, &refusal);
    if (!layout_) {
      // The layout's reader words a line of its own ("a HEIF file ..."), its kind and sizes beside it.
      reasonNamesPicture = true;
      reason = refusal.reason;
      refusalKind = refusal.kind;
      refusalNeeded = refusal.needed;
      refusalBound = refusal.bound;
      return false;
    }
    if (codecs::de265() == nullptr) return false;
    reasonNamesPicture = false;
    out.width = layout_->width;
    out.height = layout_->height;
    return true;
  }

  bool sizeChosen(RowsHeader& header, uint32_t width, uint32_t height, uint32_t coveredSide,
                  std::string& reason) override {
    coveredSide_ = coveredSide;
    const DecodeSize scaled{width, height};
    // Its thumbnail item where that covers the size chosen and decodes within the bounds: its one
    // picture decoded here, within the bounds the driver checks it against next, so that one that
    // does not decode leaves the primary image to be given instead.
    if (width != 0 && coveredSide != 0 && coveredSide < std::max(layout_->width, layout_->height)) {
      thumbnail_ = coveringThumbnail(input_, *layout_, width, height, coveredSide);
      std::string thumbnailReason;
      if (thumbnail_ && plan(*thumbnail_, scaled, thumbnailReason) &&
          heldBefore_ <= bounds_.maxBytes &&
          bitmapDecodeBytes(held_, thumbnail_->width, thumbnail_->height, width, height) <= bounds_.maxBytes) {
        chosen_ = &*thumbnail_;
        started_ = startRows(thumbnail_->width, thumbnail_->height, thumbnailReason);
        if (started_) {
          header.rowsWidth = thumbnail_->width;
          header.rowsHeight = thumbnail_->height;
        } else {
          chosen_ = nullptr;
          decoder_.reset();
        }
      }
    }
    if (chosen_ == nullptr) {
      if (!plan(*layout_, scaled, reason)) return false;
      chosen_ = &*layout_;
      if (own_ && shrink_ > 1) {
        // A grid's rows come shrunk as its tiles are copied into their band.
        header.rowsWidth = (layout_->width + shrink_ - 1) / shrink_;
        header.rowsHeight = (layout_->height + shrink_ - 1) / shrink_;
      }
    }
    // A picture held whole (one picture's planes, libheif's) gives its rows upright; a grid's come
    // a band at a time as coded, for the row filter to turn.
    header.turned = own_ && !chosen_->tiles.empty() ? static_cast<uint32_t>(chosen_->orientation) : 1;
    header.heldBytes = held_;
    header.heldAtProfile = held_;
    header.heldBeforeRows = heldBefore_;
    // A picture without an alpha plane is opaque: written as RGB.
    header.opaque = !chosen_->alpha;
    return true;
  }

  uint64_t heldAt(const RowsHeader& /*header*/, uint32_t /*width*/, uint32_t /*height*/) override { return held_; }

  bool startRows(uint32_t /*width*/, uint32_t /*height*/, std::string& reason) override {
    const HEIFLayout& layout = *chosen_;
    if (started_) return true;  // its thumbnail item's picture, decoded already
    if (own_) {
      decoder_.emplace(offsetFilter_, !small_, threads_);
      if (!decoder_->configure(layout.meta + layout.hvcC, layout.hvcCEnd - layout.hvcC, cap_)) return failed(reason);
      if (!layout.tiles.empty()) return true;
      // One picture is decoded before the bitmap is made, its units let go of ours once libde265
      // has copied them.
      if (!pushPicture(input_, layout, *layout.onePicture, *decoder_, cap_, scratch_)) return failed(reason);
      std::vector<uint8_t>().swap(scratch_);
      if (!decoder_->decode()) return failed(reason);
      if (alpha_) {
        alphaDecoder_.emplace(offsetFilter_, !small_);
        if (!alphaDecoder_->configure(alpha_->meta + alpha_->hvcC, alpha_->hvcCEnd - alpha_->hvcC, alphaCap_) ||
            !pushPicture(input_, *alpha_, *alpha_->onePicture, *alphaDecoder_, alphaCap_, scratch_) ||
            !alphaDecoder_->decode()) {
          if (alphaDecoder_->lackedMemory()) throw std::bad_alloc();
          return undecoded(reason);
        }
      }
      std::vector<uint8_t>().swap(scratch_);
      return true;
    }
    // Made whole by libheif, from memory (a file read whole; bytes in memory copied when its
    // turns are taken out).
    lib_ = codecs::heif();
    if (lib_ == nullptr || !registerHEVCDecoder(*lib_)) return false;
    const uint8_t* bytes = input_.bytes;
    if (input_.file != nullptr || libheifAsCoded_) {
      whole_.resize(static_cast<size_t>(input_.size));
      if (!input_.read(0, whole_.size(), whole_.data())) return false;
      bytes = whole_.data();
    }
    if (libheifAsCoded_) {
      // Its 'irot' and 'imir' boxes renamed to free space, so that libheif gives the picture as
      // coded, the row filter turning it (libheif mirrors no picture of more than 8 bits; every
      // picture is turned so on either road).
      for (size_t i = 0; i < layout.properties.size(); ++i) {
        const uint32_t type = layout.propertyTypes[i];
        if (type != fourCC("irot") && type != fourCC("imir")) continue;
        const uint64_t at = layout.metaAt + layout.properties[i].first - 4;
        std::memcpy(whole_.data() + at, "free", 4);
      }
    }
    file_.emplace(*lib_, bytes, static_cast<size_t>(input_.size));
    const uint32_t shownWidth = libheifAsCoded_ ? layout.codedWidth : layout.width;
    const uint32_t shownHeight = libheifAsCoded_ ? layout.codedHeight : layout.height;
    if (file_->handle() == nullptr ||
        !sizeClaimHolds(static_cast<uint32_t>(lib_->handleWidth(file_->handle())),
                        static_cast<uint32_t>(lib_->handleHeight(file_->handle())), shownWidth, shownHeight)) {
      reason = "that libheif does not read";
      return false;
    }
    return true;
  }

  /// Its 'colr' profile: an ICC profile, or one made from its nclx description.
  ColorProfile readProfile(const ProfileRoom& room) override { return layoutColorProfile(*chosen_, room); }

  bool readRows(ScaledBitmap& bitmap, std::string& reason) override {
    const HEIFLayout& layout = *chosen_;
    if (!own_) {
      // The plug-in's cap is this decode's while libheif decodes, and no longer, however it ends.
      struct CapInUse {
        explicit CapInUse(PictureCap& cap) { pluginCap = &cap; }
        ~CapInUse() { pluginCap = nullptr; }
        CapInUse(const CapInUse&) = delete;
        CapInUse& operator=(const CapInUse&) = delete;
      } inUse(cap_);
      return addRGBRows(*lib_, file_->handle(), libheifAsCoded_ ? layout.codedWidth : layout.width,
                        libheifAsCoded_ ? layout.codedHeight : layout.height, layout.alpha,
                        libheifAsCoded_ ? layout.orientation : 1, bitmap) ||
             undecoded(reason);
    }
    if (!(layout.tiles.empty() ? pictureRows(bitmap) : gridRows(bitmap, reason))) {
      return reason.empty() ? undecoded(reason) : false;
    }
    // Every row made (a grid's as coded: the bitmap's sides swapped when it is turned so).
    const uint32_t made = !layout.tiles.empty() && orientationSwapsSides(static_cast<uint32_t>(layout.orientation))
                              ? bitmap.width()
                              : bitmap.height();
    if (bitmap.rowsMade() != made) return undecoded(reason);
    decoder_.reset();
    alphaDecoder_.reset();
    if (offsetFilter_ != filtered_) {
      reportDiagnostic(imageOf("a HEIF image", layout.width, layout.height) + " is decoded without its sample-adaptive-offset "
                       "filter, whose copy of a plane does not fit within its bound of " + megabytes(bounds_.maxBytes));
    }
    return true;
  }

 private:
  /// What decoding `layout`'s image at `scaled` (as displayed) takes, reckoned before anything is
  /// decoded: the pixels its pictures take to decode, the units its decoder is handed, and what
  /// the decode holds (held_), with whether its filters run. False, with the reason, for an image
  /// over a bound of these.
  bool plan(const HEIFLayout& layout, const DecodeSize& scaled, std::string& reason) {
    const uint32_t width = layout.width, height = layout.height;
    const uint64_t pixels = uint64_t{width} * height;
    // HEVC codes a picture in whole coding blocks (of up to 64 pixels a side) and crops it to its
    // size: a picture is coded at no more than that of the image (or tile) it makes.
    cap_ = PictureCap{};
    cap_.maxPixels = (uint64_t{layout.tileWidth} + 64) * (uint64_t{layout.tileHeight} + 64);
    filtered_ = offsetFilter_ = small_ = false;
    threads_ = 0;
    heldBefore_ = 0;
    shrink_ = 1;
    // The work: the pixels its pictures take to decode, a grid's tiles each counted (those that
    // share their bytes too), within what the program can decode in its time.
    const uint64_t work = layout.tiles.empty() ? uint64_t{layout.codedWidth} * layout.codedHeight
                                               : uint64_t{layout.tileWidth} * layout.tileHeight * layout.tiles.size();
    if (bounds_.maxCodedPixels != 0 && work > bounds_.maxCodedPixels) {
      refusalKind = RefusalKind::bound;
      reason = "whose pictures take " + groupedCount(work) + " pixels to decode, over the bound of " +
               groupedCount(bounds_.maxCodedPixels) + " pixels";
      return false;
    }
    own_ = ownRoad(layout);
    // An alpha plane on the own road: a picture of the same coded size, of its own configuration.
    alpha_.reset();
    if (own_ && layout.alpha) {
      alpha_ = thumbnailLayout(input_, layout, *layout.alphaItem);
      if (!alpha_ || alpha_->alpha || !ownRoad(*alpha_) || !alpha_->tiles.empty() || alpha_->onePicture == nullptr ||
          alpha_->codedWidth != layout.codedWidth || alpha_->codedHeight != layout.codedHeight) {
        alpha_.reset();
        own_ = false;
      }
    }
    libheifAsCoded_ = !own_ && layout.transformsKnown && turnsRenamable(layout);
    if (!own_) {
      // Made whole by libheif: its planes and their RGB, an alpha plane a second picture, and the
      // coded pictures as libheif gathers them for the decoder; from memory (a file read whole).
      const bool deep = layout.bits > 8;
      held_ = kHEIFDecoderFixedBytes + kHEIFDecoderBytesPerFileByte * input_.size +
              (input_.file != nullptr || libheifAsCoded_ ? input_.size : 0) + layout.heldBytes() +
              pixels * (deep ? kHEIFDeepDecoderBytesPerPixel : kHEIFDecoderBytesPerPixel) +
              (layout.alpha ? pixels * kHEIFAlphaDecoderBytesPerPixel : 0);
      return true;
    }
    shrink_ = gridShrink(layout, scaled, coveredSide_ == 0);
    // The units the decoder is handed, counted and bounded before any is.
    HandedOver handedOver;
    if (!handedOf(layout, handedOver, reason)) return false;
    HandedOver alphaHandedOver;
    if (alpha_ && !handedOf(*alpha_, alphaHandedOver, reason)) return false;
    // A picture drawn at a quarter of its size or less shows neither of libde265's in-loop filters
    // (they smooth its coding's block edges, ringing and banding by a level or two): both are left
    // out, and the copy of a plane the offset filter takes.
    small_ = scaled.width != 0 && uint64_t{std::max(scaled.width, scaled.height)} * 4 <= std::max(width, height);
    // A picture whose offset filter's copy does not fit is decoded without that filter, told; one
    // that does not fit even so is refused for what it needs without it.
    const HEVCSequence sequence = sequenceOf(layout);
    filtered_ = sequence.filtered && !small_;
    // What is reckoned is what libde265 may take: a picture coded larger (by a sequence parameter
    // set in the item's own data) is refused.
    cap_.maxPixels = std::min(cap_.maxPixels, uint64_t{sequence.width} * sequence.height);
    // One picture decoded on the worker threads the bounds give (a grid's tiles, each small, on the
    // caller's).
    threads_ = layout.tiles.empty() ? std::min(bounds_.decodeThreads, kHEIFMostDecodeThreads) : 0;
    // What the decode holds (the row filter, the bitmap or the PNG's rows are the driver's to add);
    // the offset filter kept where it fits beside a bitmap.
    const auto reckon = [&](bool offsetCopy) {
      const OwnRoadBytes bytes = ownRoadBytes(layout, sequence, handedOver, offsetCopy, shrink_, threads_);
      held_ = layout.heldBytes() + bytes.besideRows;
      heldBefore_ = bytes.beforeRows == 0 ? 0 : layout.heldBytes() + bytes.beforeRows;
    };
    // Its alpha picture, when it has one, decoded once the picture is, beside its planes, with
    // the same filters: reckoned with the picture, so that the filter is left out when the two
    // together do not fit with it.
    const auto reckonWithAlpha = [&](bool offsetCopy) {
      reckon(offsetCopy);
      offsetFilter_ = offsetCopy;
      if (!alpha_) return;
      const HEVCSequence alphaSequence = sequenceOf(*alpha_);
      alphaCap_ = PictureCap{};
      alphaCap_.maxPixels = std::min((uint64_t{alpha_->tileWidth} + 64) * (uint64_t{alpha_->tileHeight} + 64),
                                     uint64_t{alphaSequence.width} * alphaSequence.height);
      const bool alphaFiltered = offsetFilter_ && alphaSequence.filtered;
      const OwnRoadBytes alphaBytes = ownRoadBytes(*alpha_, alphaSequence, alphaHandedOver, alphaFiltered);
      // It is decoded beside the picture's planes (or its decoder, filtered on the caller's
      // thread), before any row.
      const uint64_t picture = offsetFilter_ && threads_ == 0 ? held_
                                                             : layout.heldBytes() + pictureBytes(layout, sequence, false).planes;
      heldBefore_ = std::max(heldBefore_, picture + alphaBytes.beforeRows);
      // Beside the rows: its planes (the picture's row and tables are counted already), or its
      // decoder when filtered.
      held_ += alphaFiltered ? alphaBytes.besideRows : pictureBytes(*alpha_, alphaSequence, false).planes;
    };
    reckonWithAlpha(filtered_);
    if (filtered_ && (heldBefore_ > bounds_.maxBytes ||
                      !scaledDecodeFits("a HEIF image", width, height, scaled, held_, bounds_, nullptr))) {
      reckonWithAlpha(false);
    }
    return true;
  }

  /// What the decoder is handed for `layout`'s pictures, its units counted and bounded before any
  /// is (HandedOver); false, with the reason, for units over their bounds.
  bool handedOf(const HEIFLayout& layout, HandedOver& out, std::string& reason) {
    ImageUnits units;
    // Their reader's and bounds' words name the picture ("a HEIF picture ...").
    reasonNamesPicture = true;
    if (!countUnits(input_, layout, units, &reason)) return false;
    refusalKind = RefusalKind::bound;
    if (!unitsWithin(units.configuration, "picture's decoder configuration", &reason)) return false;
    if (units.over != nullptr) {
      (void)unitsWithin(units.overCount, "picture", &reason);
      return false;
    }
    reasonNamesPicture = false;
    if (units.walked > kHEIFMaxUnitsRead) {
      reason = "whose pictures hold " + groupedCount(units.walked) + " NAL units in all, over the bound of " +
               groupedCount(kHEIFMaxUnitsRead);
      return false;
    }
    refusalKind = RefusalKind::damage;
    UnitCount handed = units.largest;
    handed.parameterSets += units.configuration.parameterSets;
    handed.bytes += units.configuration.parameterSetBytes;
    const bool copies = input_.file != nullptr || units.multipleExtents;
    out = HandedOver{handed.heldBytes(),
                     copies ? units.largest.largest + (input_.file != nullptr ? ItemReader::kBufferBytes : 0) : 0};
    return true;
  }

  /// Whether `layout`'s turns ('irot', 'imir') can be taken out of a copy of its file for libheif:
  /// each a box of a 32-bit size (its type right before its body).
  bool turnsRenamable(const HEIFLayout& layout) const {
    for (size_t i = 0; i < layout.properties.size(); ++i) {
      const uint32_t type = layout.propertyTypes[i];
      if (type != fourCC("irot") && type != fourCC("imir")) continue;
      const size_t body = layout.properties[i].first;
      if (body < 8 || bigEndian32(layout.meta + body - 4) != type) return false;
    }
    return true;
  }

  /// False, with the reason a picture of the image did not decode; a lack of memory is thrown
  /// (told as any is, by the driver's caller).
  bool failed(std::string& reason) {
    if (decoder_ && decoder_->lackedMemory()) {
      decoder_.reset();
      throw std::bad_alloc();
    }
    return undecoded(reason);
  }
  bool undecoded(std::string& reason) {
    if (cap_.codedWidth != 0) {
      reason = "whose picture is coded at " + groupedCount(cap_.codedWidth) + " x " + groupedCount(cap_.codedHeight);
    } else {
      reason = "whose picture (item " + std::to_string(chosen_->primary->id) + ") does not decode";
    }
    return false;
  }

  /// The file's own matrix, else the first picture's, for samples of `bits`.
  bool matrixFor(const DecodedPlanes& picture, unsigned bits) {
    const HEIFLayout& layout = *chosen_;
    if (tableBits_ == bits) return true;
    tableBits_ = bits;
    const bool grey = layout.chroma == 0;
    if (layout.nclx) return table_.set(grey ? 6 : layout.matrix, layout.fullRange, bits);
    return table_.set(grey ? 6 : picture.matrix, picture.fullRange, bits);
  }

  /// The rows of the one picture decoded (startRows), converted as they leave its planes.
  bool pictureRows(ScaledBitmap& bitmap) {
    const HEIFLayout& layout = *chosen_;
    const uint32_t shiftX = layout.chroma == 1 || layout.chroma == 2 ? 1 : 0, shiftY = layout.chroma == 1 ? 1 : 0;
    const bool grey = layout.chroma == 0;
    const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    unsigned bits[3] = {8, 8, 8};
    const uint32_t width = layout.codedWidth, height = layout.codedHeight;
    if (!picturePlanes(decoder_->picture(), layout.chroma, width, height, planes, strides, bits)) return false;
    const unsigned deepest = grey ? bits[0] : std::max({bits[0], bits[1], bits[2]});
    if (!grey && (bits[1] != bits[0] || bits[2] != bits[0])) return false;
    if (!matrixFor(decoder_->picture(), deepest)) return false;
    if (alpha_) {
      const uint8_t* alphaPlanes[3] = {nullptr, nullptr, nullptr};
      int alphaStrides[3] = {0, 0, 0};
      unsigned alphaBits[3] = {8, 8, 8};
      if (!picturePlanes(alphaDecoder_->picture(), alpha_->chroma, width, height, alphaPlanes, alphaStrides, alphaBits)) {
        return false;
      }
      alphaPlane_ = alphaPlanes[0];
      alphaStride_ = alphaStrides[0];
      alphaBits_ = alphaBits[0];
    }
    std::vector<uint8_t> row(size_t{std::max(width, height)} * 4);
    const int orientation = layout.orientation;
    if (orientation >= 2 && orientation <= 8) {
      // Turned: each row shown gathered from the planes where its pixels lie as stored.
      const bool swaps = orientationSwapsSides(static_cast<uint32_t>(orientation));
      const uint32_t shownWidth = swaps ? height : width, shownHeight = swaps ? width : height;
      return deepest > 8 ? turnedRows<uint16_t>(bitmap, planes, strides, shiftX, shiftY, grey, shownWidth, shownHeight, row)
                         : turnedRows<uint8_t>(bitmap, planes, strides, shiftX, shiftY, grey, shownWidth, shownHeight, row);
    }
    for (uint32_t y = 0; y < height; ++y) {
      const auto line = [&](int c, uint32_t at) { return planes[c] + size_t{at} * static_cast<size_t>(strides[c]); };
      if (deepest > 8) {
        const auto* l = reinterpret_cast<const uint16_t*>(line(0, y));
        const auto* cb = grey ? nullptr : reinterpret_cast<const uint16_t*>(line(1, y >> shiftY));
        const auto* cr = grey ? nullptr : reinterpret_cast<const uint16_t*>(line(2, y >> shiftY));
        table_.row(l, cb, cr, shiftX, width, row.data());
      } else {
        table_.row(line(0, y), grey ? nullptr : line(1, y >> shiftY), grey ? nullptr : line(2, y >> shiftY), shiftX, width,
                   row.data());
      }
      if (alpha_) {
        for (uint32_t x = 0; x < width; ++x) row[size_t{x} * 4 + 3] = alphaAt(x, y);
      }
      bitmap.addRow(row.data());
    }
    return true;
  }

  /// The rows of the one picture decoded shown upright for its orientation, `shownWidth` x
  /// `shownHeight`: each gathered from the planes (of `Sample`s) where its pixels lie as stored,
  /// its chroma at each pixel's, then converted.
  template <typename Sample>
  bool turnedRows(ScaledBitmap& bitmap, const uint8_t* const planes[3], const int strides[3], uint32_t shiftX,
                  uint32_t shiftY, bool grey, uint32_t shownWidth, uint32_t shownHeight, std::vector<uint8_t>& row) {
    const HEIFLayout& layout = *chosen_;
    std::vector<Sample> gathered[3];
    for (int c = 0; c < (grey ? 1 : 3); ++c) gathered[c].resize(shownWidth);
    const auto sample = [&](int c, uint32_t x, uint32_t y) {
      const uint8_t* line = planes[c] + size_t{y} * static_cast<size_t>(strides[c]);
      return reinterpret_cast<const Sample*>(line)[x];
    };
    for (uint32_t y = 0; y < shownHeight; ++y) {
      for (uint32_t x = 0; x < shownWidth; ++x) {
        const auto [sx, sy] = storedPlace(x, y, layout.codedWidth, layout.codedHeight, layout.orientation);
        gathered[0][x] = sample(0, sx, sy);
        if (!grey) {
          gathered[1][x] = sample(1, sx >> shiftX, sy >> shiftY);
          gathered[2][x] = sample(2, sx >> shiftX, sy >> shiftY);
        }
      }
      table_.row(gathered[0].data(), grey ? nullptr : gathered[1].data(), grey ? nullptr : gathered[2].data(), 0,
                 shownWidth, row.data());
      if (alpha_) {
        for (uint32_t x = 0; x < shownWidth; ++x) {
          const auto [sx, sy] = storedPlace(x, y, layout.codedWidth, layout.codedHeight, layout.orientation);
          row[size_t{x} * 4 + 3] = alphaAt(sx, sy);
        }
      }
      bitmap.addRow(row.data());
    }
    return true;
  }

  /// The alpha of the picture's pixel at (`x`, `y`) as coded: its alpha picture's sample, at 8
  /// bits (a deeper one rounded at its own depth).
  uint8_t alphaAt(uint32_t x, uint32_t y) const {
    const uint8_t* line = alphaPlane_ + size_t{y} * static_cast<size_t>(alphaStride_);
    if (alphaBits_ <= 8) return line[x];
    const uint32_t top = (1u << alphaBits_) - 1;
    const uint32_t value = std::min<uint32_t>(reinterpret_cast<const uint16_t*>(line)[x], top);
    return static_cast<uint8_t>((value * 255 + top / 2) / top);
  }

  /// A grid's rows: a band of tiles' samples at 8 bits (deeper ones rounded as they are copied
  /// in), each side shrunk by shrink_ (its blocks averaged, the chroma's to the luma's size: each
  /// pixel made of its own block's colour), its rows converted once the band is in; of a part cut from the picture (the bitmap's columns and rows), only the tiles it touches
  /// are decoded and only its columns converted. False, with the reason when its decoder failed.
  bool gridRows(ScaledBitmap& bitmap, std::string& reason) {
    const HEIFLayout& layout = *chosen_;
    const uint32_t shiftX = layout.chroma == 1 || layout.chroma == 2 ? 1 : 0, shiftY = layout.chroma == 1 ? 1 : 0;
    const bool grey = layout.chroma == 0;
    HEVCPicture& decoder = *decoder_;
    const uint32_t shrink = shrink_;
    const unsigned shrinkShift = shrink == 8 ? 3 : shrink == 4 ? 2 : shrink == 2 ? 1 : 0;
    // The band's chroma: as the tiles' halve it, or shrunk to the luma's size.
    const uint32_t bandShiftX = shrink > 1 ? 0 : shiftX, bandShiftY = shrink > 1 ? 0 : shiftY;
    // The tiles' sides as coded, and in the band.
    const uint32_t tileWidth = layout.tileWidth, tileHeight = layout.tileHeight;
    const uint32_t bandTileWidth = tileWidth / shrink, bandTileHeight = tileHeight / shrink;
    const uint32_t rowsWidth = (layout.codedWidth + shrink - 1) / shrink;
    std::vector<uint8_t> row(size_t{rowsWidth} * 4);
    const size_t chromaWidth = (size_t{tileWidth} + shiftX) >> shiftX, chromaHeight = (size_t{tileHeight} + shiftY) >> shiftY;
    const size_t lumaStride = size_t{bandTileWidth} * layout.gridColumns;
    const size_t bandChromaWidth = (size_t{bandTileWidth} + bandShiftX) >> bandShiftX;
    const size_t bandChromaHeight = (size_t{bandTileHeight} + bandShiftY) >> bandShiftY;
    const size_t chromaStride = bandChromaWidth * layout.gridColumns;
    std::vector<uint8_t> band[3];
    band[0].resize(lumaStride * bandTileHeight);
    if (!grey) {
      band[1].resize(chromaStride * bandChromaHeight);
      band[2].resize(chromaStride * bandChromaHeight);
    }
    std::vector<uint32_t> sums;
    const uint32_t firstTileColumn = bitmap.firstColumn() / bandTileWidth;
    const uint32_t endTileColumn = std::min(layout.gridColumns, (bitmap.endColumn() + bandTileWidth - 1) / bandTileWidth);
    const uint32_t firstTileRow = bitmap.firstRow() / bandTileHeight;
    const uint32_t endTileRow = std::min(layout.gridRows, (bitmap.endRow() + bandTileHeight - 1) / bandTileHeight);
    // The columns converted, from a pair's first where the chroma is halved across.
    const uint32_t firstX = bitmap.firstColumn() >> bandShiftX << bandShiftX;
    const uint32_t endX = std::min(rowsWidth, bitmap.endColumn());
    bool matrixSet = false;
    // A picture scaled down is converted once scaled, where the fewest pixels are: its opaque
    // samples average as their colours would (the conversion is linear), but for the rounding of
    // the averages and the clipping of colours out of range, a level or so apart at most.
    const bool scaledFirst =
        !grey && bitmap.convertMadeRows([this](uint8_t* pixels, uint32_t count) { table_.interleaved(pixels, count); });
    for (uint32_t r = 0; r < endTileRow; ++r) {
      // The tile row's rows of the picture, as coded and in the band.
      const uint32_t codedRows = std::min(tileHeight, layout.codedHeight - r * tileHeight);
      const uint32_t rows = (codedRows + shrink - 1) / shrink;
      if (r < firstTileRow) {
        // Above the part: passed, none of it read.
        for (uint32_t y = 0; y < rows; ++y) bitmap.addRow(nullptr);
        continue;
      }
      for (uint32_t c = firstTileColumn; c < endTileColumn; ++c) {
        const HEIFItem& tile = *layout.tiles[size_t{r} * layout.gridColumns + c];
        if (!pushPicture(input_, layout, tile, decoder, cap_, scratch_) || !decoder.decode(false)) return failed(reason);
        const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
        int strides[3] = {0, 0, 0};
        unsigned bits[3] = {8, 8, 8};
        if (!picturePlanes(decoder.picture(), layout.chroma, tileWidth, tileHeight, planes, strides, bits)) return false;
        if (!matrixSet && !matrixFor(decoder.picture(), 8)) return false;
        matrixSet = true;
        // The tile's columns of the picture, as coded.
        const uint32_t codedColumns = std::min(tileWidth, layout.codedWidth - c * tileWidth);
        for (int p = 0; p < (grey ? 1 : 3); ++p) {
          const size_t w = p == 0 ? tileWidth : chromaWidth, h = p == 0 ? tileHeight : chromaHeight;
          const size_t stride = p == 0 ? lumaStride : chromaStride;
          uint8_t* into = band[p].data() + c * (p == 0 ? size_t{bandTileWidth} : bandChromaWidth);
          if (shrink > 1) {
            // Only the picture's samples averaged, not the padding of a tile past its edge.
            const size_t columns = p == 0 ? codedColumns : (size_t{codedColumns} + shiftX) >> shiftX;
            const size_t lines = p == 0 ? codedRows : (size_t{codedRows} + shiftY) >> shiftY;
            // A chroma sample halved across (or down) stands for two luma columns (or rows).
            const unsigned blockX = p == 0 ? shrinkShift : shrinkShift - shiftX;
            const unsigned blockY = p == 0 ? shrinkShift : shrinkShift - shiftY;
            if (bits[p] == 8) {
              shrinkInto<uint8_t>(planes[p], static_cast<size_t>(strides[p]), 8, columns, lines, blockX, blockY, into,
                                  stride, sums);
            } else {
              shrinkInto<uint16_t>(planes[p], static_cast<size_t>(strides[p]), bits[p], columns, lines, blockX, blockY,
                                   into, stride, sums);
            }
            continue;
          }
          for (size_t y = 0; y < h; ++y) {
            uint8_t* to = into + y * stride;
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
        decoder.next();
        if (decoder.lackedMemory()) return failed(reason);
      }
      for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* l = band[0].data() + size_t{y} * lumaStride + firstX;
        const uint8_t* cb =
            grey ? nullptr : band[1].data() + size_t{y >> bandShiftY} * chromaStride + (firstX >> bandShiftX);
        const uint8_t* cr =
            grey ? nullptr : band[2].data() + size_t{y >> bandShiftY} * chromaStride + (firstX >> bandShiftX);
        if (scaledFirst) {
          uint8_t* out = row.data() + size_t{firstX} * 4;
          for (uint32_t x = 0; x < endX - firstX; ++x, out += 4) {
            out[0] = l[x];
            out[1] = cb[x >> bandShiftX];
            out[2] = cr[x >> bandShiftX];
            out[3] = 255;
          }
        } else {
          table_.row(l, cb, cr, bandShiftX, endX - firstX, row.data() + size_t{firstX} * 4);
        }
        bitmap.addRow(row.data());
      }
    }
    return true;
  }

  HEIFInput input_;
  DecodeBounds bounds_;
  std::optional<HEIFLayout> layout_, thumbnail_;
  const HEIFLayout* chosen_ = nullptr;  // the image its rows are of: the primary, or its thumbnail
  bool own_ = false;                    // on the own road, else libheif's
  bool libheifAsCoded_ = false;         // ... its picture as coded, the row filter turning it
  bool filtered_ = false;               // its offset filter runs, as its sequence says
  bool offsetFilter_ = false;           // ... and fits
  bool small_ = false;                  // drawn at a quarter of its size or less: unfiltered
  unsigned shrink_ = 1;                 // a grid's sides shrunk by it into its band (gridShrink)
  uint32_t coveredSide_ = 0;            // the longer side the request covers (sizeChosen)
  unsigned threads_ = 0;                // libde265's worker threads for its one picture
  bool started_ = false;                // its thumbnail item's picture decoded (sizeChosen)
  uint64_t held_ = 0;                   // what its decode holds (RowsHeader::heldBytes)
  uint64_t heldBefore_ = 0;             // ... before its rows (RowsHeader::heldBeforeRows)
  PictureCap cap_;
  std::optional<HEVCPicture> decoder_;
  // Its alpha plane's picture (one picture's, on the own road), decoded beside it.
  std::optional<HEIFLayout> alpha_;
  PictureCap alphaCap_;
  std::optional<HEVCPicture> alphaDecoder_;
  const uint8_t* alphaPlane_ = nullptr;
  int alphaStride_ = 0;
  unsigned alphaBits_ = 8;
  std::vector<uint8_t> scratch_;  // a unit read from a file
  YCbCrToRGB table_;
  unsigned tableBits_ = 0;
  // libheif's road: the file read whole, and libheif's context over it.
  std::vector<uint8_t> whole_;
  const codecs::HEIF* lib_ = nullptr;
  std::optional<HEIFFile> file_;
};

/// The file `file`'s size, its position left anywhere; 0 when it cannot be told.
uint64_t fileSize(std::FILE* file) {
  if (file == nullptr || std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long size = std::ftell(file);
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

/// The Exif item of the primary image of `input` (readHEIFExif, readHEIFFileExif).
HEIFExif readExif(const HEIFInput& input) {
  HEIFExif out;
  // The 'meta' box alone: the Exif item may lie before the pictures in a head of the file.
  const std::optional<HEIFLayout> layout = readLayout(input, nullptr, Reading::meta);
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

}  // namespace

}  // namespace heif

bool readHEIFSize(const uint8_t* bytes, size_t size, uint32_t& width, uint32_t& height, PictureRefusal* refusal) {
  const std::optional<heif::HEIFLayout> layout = heif::readLayout(heif::HEIFInput{bytes, nullptr, size}, refusal);
  if (!layout) return false;
  width = layout->width;
  height = layout->height;
  return true;
}

bool readHEIFIsOnePicture(const uint8_t* bytes, size_t size) {
  const std::optional<heif::HEIFLayout> layout =
      heif::readLayout(heif::HEIFInput{bytes, nullptr, size}, nullptr, heif::Reading::meta);
  return layout && layout->primary != nullptr && layout->tiles.empty() &&
         layout->primary->type == heif::fourCC("hvc1");
}

bool readHEIFFileSize(std::FILE* file, uint32_t& width, uint32_t& height, PictureRefusal* refusal) {
  const uint64_t size = heif::fileSize(file);
  if (size == 0) return false;
  const std::optional<heif::HEIFLayout> layout = heif::readLayout(heif::HEIFInput{nullptr, file, size}, refusal);
  if (!layout) return false;
  width = layout->width;
  height = layout->height;
  return true;
}

bool readHEIFFileCoveringSize(std::FILE* file, uint32_t width, uint32_t height, uint32_t& pictureWidth,
                              uint32_t& pictureHeight) {
  const uint64_t size = heif::fileSize(file);
  if (size == 0) return false;
  const heif::HEIFInput input{nullptr, file, size};
  const std::optional<heif::HEIFLayout> layout = heif::readLayout(input, nullptr);
  if (!layout) return false;
  pictureWidth = layout->width;
  pictureHeight = layout->height;
  if (const std::optional<heif::HEIFLayout> thumbnail =
          heif::coveringThumbnail(input, *layout, width, height, std::max(width, height))) {
    pictureWidth = thumbnail->width;
    pictureHeight = thumbnail->height;
  }
  return true;
}

HEIFExif readHEIFExif(const uint8_t* bytes, size_t size) { return heif::readExif(heif::HEIFInput{bytes, nullptr, size}); }

HEIFExif readHEIFFileExif(std::FILE* file) {
  const uint64_t size = heif::fileSize(file);
  if (size == 0) return {};
  return heif::readExif(heif::HEIFInput{nullptr, file, size});
}

std::unique_ptr<PictureRows> openHEIFRows(SourceReader& reader, const DecodeBounds& bounds) {
  if (reader.size() == 0 || (reader.bytes() == nullptr && reader.file() == nullptr)) return nullptr;
  return std::make_unique<heif::HEIFRows>(reader, bounds);
}

}  // namespace platform
