// See heif_plan.h: a HEIF image's decode planned from its headers, nothing decoded.
#include "platform/images/heif_plan.h"

#include <algorithm>
#include <map>
#include <utility>

#include "platform/images/decode_bounds.h"
#include "platform/images/heif_coding.h"
#include "platform/images/heif_color.h"
#include "platform/images/heif_grid.h"
#include "platform/images/heif_libheif.h"

namespace platform::heif {

bool ownRoad(const HEIFLayout& layout) {
  // An alpha plane of one picture: a picture of its own, decoded beside it (planImage).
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

std::vector<const HEIFItem*> picturesOf(const HEIFLayout& layout) {
  return layout.tiles.empty() ? std::vector<const HEIFItem*>{layout.onePicture} : layout.tiles;
}

namespace {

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
  bool sliceless = false;  // a picture without a slice segment: nothing of it decodes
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
    units.sliceless = units.sliceless || count.slices == 0;
    units.walked += count.parameterSets + count.slices + count.skipped;
    if (count.heldBytes() > units.largest.heldBytes()) units.largest = count;
  }
  return true;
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

/// What the decoder is handed for `layout`'s pictures, its units counted and bounded before any
/// is (HandedOver), and whether a picture has no slice segment (`sliceless`); false, with the
/// reason, for units over their bounds.
bool handedOf(const HEIFInput& input, const HEIFLayout& layout, HandedOver& out, bool& sliceless, std::string& reason,
              PlanRefusal& refusal) {
  ImageUnits units;
  // Their reader's and bounds' words name the picture ("a HEIF picture ...").
  refusal.namesPicture = true;
  if (!countUnits(input, layout, units, &reason)) return false;
  refusal.kind = RefusalKind::bound;
  if (!unitsWithin(units.configuration, "picture's decoder configuration", &reason)) return false;
  if (units.over != nullptr) {
    (void)unitsWithin(units.overCount, "picture", &reason);
    return false;
  }
  refusal.namesPicture = false;
  if (units.walked > kHEIFMaxUnitsRead) {
    reason = "whose pictures hold " + groupedCount(units.walked) + " NAL units in all, over the bound of " +
             groupedCount(kHEIFMaxUnitsRead);
    return false;
  }
  refusal.kind = RefusalKind::damage;
  UnitCount handed = units.largest;
  handed.parameterSets += units.configuration.parameterSets;
  handed.bytes += units.configuration.parameterSetBytes;
  const bool copies = input.file != nullptr || units.multipleExtents;
  out = HandedOver{handed.heldBytes(),
                   copies ? units.largest.largest + (input.file != nullptr ? ItemReader::kBufferBytes : 0) : 0};
  sliceless = units.sliceless;
  return true;
}

}  // namespace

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

bool planImage(const HEIFInput& input, const HEIFLayout& layout, const DecodeSize& scaled, bool exact,
               const DecodeBounds& bounds, bool offsetFilter, HEIFPlan& plan, std::string& reason,
               PlanRefusal& refusal) {
  plan = HEIFPlan{};
  plan.layout = &layout;
  const uint32_t width = layout.width, height = layout.height;
  const uint64_t pixels = uint64_t{width} * height;
  // HEVC codes a picture in whole coding blocks (of up to 64 pixels a side) and crops it to its
  // size: a picture is coded at no more than that of the image (or tile) it makes.
  plan.cap.maxPixels = (uint64_t{layout.tileWidth} + 64) * (uint64_t{layout.tileHeight} + 64);
  // The work: the pixels its pictures take to decode, a grid's tiles each counted (those that
  // share their bytes too), within what the program can decode in its time.
  const uint64_t work = layout.tiles.empty() ? uint64_t{layout.codedWidth} * layout.codedHeight
                                             : uint64_t{layout.tileWidth} * layout.tileHeight * layout.tiles.size();
  if (bounds.maxCodedPixels != 0 && work > bounds.maxCodedPixels) {
    refusal.kind = RefusalKind::bound;
    reason = "whose pictures take " + groupedCount(work) + " pixels to decode, over the bound of " +
             groupedCount(bounds.maxCodedPixels) + " pixels";
    return false;
  }
  plan.own = ownRoad(layout);
  // An alpha plane on the own road: a picture of the same coded size, of its own configuration.
  if (plan.own && layout.alpha) {
    plan.alpha = thumbnailLayout(input, layout, *layout.alphaItem);
    const std::optional<HEIFLayout>& alpha = plan.alpha;
    if (!alpha || alpha->alpha || !ownRoad(*alpha) || !alpha->tiles.empty() || alpha->onePicture == nullptr ||
        alpha->codedWidth != layout.codedWidth || alpha->codedHeight != layout.codedHeight) {
      plan.alpha.reset();
      plan.own = false;
    }
  }
  plan.libheifAsCoded = !plan.own && layout.transformsKnown && turnsRenamable(layout);
  if (!plan.own) {
    // Made whole by libheif: its planes and their RGB, an alpha plane a second picture, and the
    // coded pictures as libheif gathers them for the decoder; from memory (a file read whole).
    const bool deep = layout.bits > 8;
    plan.held = kHEIFDecoderFixedBytes + kHEIFDecoderBytesPerFileByte * input.size +
                (input.file != nullptr || plan.libheifAsCoded ? input.size : 0) + layout.heldBytes() +
                pixels * (deep ? kHEIFDeepDecoderBytesPerPixel : kHEIFDecoderBytesPerPixel) +
                (layout.alpha ? pixels * kHEIFAlphaDecoderBytesPerPixel : 0);
    return true;
  }
  plan.shrink = gridShrink(layout, scaled, exact);
  // The units the decoder is handed, counted and bounded before any is.
  HandedOver handedOver;
  bool sliceless = false;
  if (!handedOf(input, layout, handedOver, sliceless, reason, refusal)) return false;
  HandedOver alphaHandedOver;
  bool alphaSliceless = false;
  if (plan.alpha && !handedOf(input, *plan.alpha, alphaHandedOver, alphaSliceless, reason, refusal)) return false;
  plan.sliced = !sliceless && !alphaSliceless;
  // A picture drawn at a quarter of its size or less shows neither of libde265's in-loop filters
  // (they smooth its coding's block edges, ringing and banding by a level or two): both are left
  // out, and the copy of a plane the offset filter takes.
  plan.small = scaled.width != 0 && uint64_t{std::max(scaled.width, scaled.height)} * 4 <= std::max(width, height);
  // A picture whose offset filter's copy does not fit is decoded without that filter (the driver
  // asks for the plan without it: HEIFRows::leaner), told.
  const HEVCSequence sequence = sequenceOf(layout);
  plan.filtered = sequence.filtered && !plan.small;
  plan.offsetFilter = plan.filtered && offsetFilter;
  // What is reckoned is what libde265 may take: a picture coded larger (by a sequence parameter
  // set in the item's own data) is refused.
  plan.cap.maxPixels = std::min(plan.cap.maxPixels, uint64_t{sequence.width} * sequence.height);
  // One picture decoded on the worker threads the bounds give (a grid's tiles, each small, on the
  // caller's).
  plan.threads = layout.tiles.empty() ? std::min(bounds.decodeThreads, kHEIFMostDecodeThreads) : 0;
  // What the decode holds (the row filter, the bitmap or the PNG's rows are the driver's to add).
  const OwnRoadBytes bytes = ownRoadBytes(layout, sequence, handedOver, plan.offsetFilter, plan.shrink, plan.threads);
  plan.held = layout.heldBytes() + bytes.besideRows;
  plan.heldBefore = bytes.beforeRows == 0 ? 0 : layout.heldBytes() + bytes.beforeRows;
  if (plan.alpha) {
    // Its alpha picture decoded once the picture is, beside its planes, with the same filters.
    const HEIFLayout& alpha = *plan.alpha;
    const HEVCSequence alphaSequence = sequenceOf(alpha);
    plan.alphaCap.maxPixels = std::min((uint64_t{alpha.tileWidth} + 64) * (uint64_t{alpha.tileHeight} + 64),
                                       uint64_t{alphaSequence.width} * alphaSequence.height);
    const bool alphaFiltered = plan.offsetFilter && alphaSequence.filtered;
    const OwnRoadBytes alphaBytes = ownRoadBytes(alpha, alphaSequence, alphaHandedOver, alphaFiltered);
    // It is decoded beside the picture's planes (or its decoder, filtered on the caller's
    // thread), before any row.
    const uint64_t picture = plan.offsetFilter && plan.threads == 0
                                 ? plan.held
                                 : layout.heldBytes() + pictureBytes(layout, sequence, false).planes;
    plan.heldBefore = std::max(plan.heldBefore, picture + alphaBytes.beforeRows);
    // Beside the rows: its planes (the picture's row and tables are counted already), or its
    // decoder when filtered.
    plan.held += alphaFiltered ? alphaBytes.besideRows : pictureBytes(alpha, alphaSequence, false).planes;
  }
  return true;
}

}  // namespace platform::heif
