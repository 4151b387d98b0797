// See heif_coding.h: the HEIF decoder given to the driver as rows (HEIFRows), following its plan
// (heif_plan.h: the image chosen, its road, what it holds, all from the headers), and the public
// entry points. The file's boxes are read by heif_boxes.h, its HEVC stream by heif_stream.h, its
// pictures decoded by heif_planes.h, one picture's rows made by heif_picture_rows.h, a grid's band
// by heif_grid.h, their colours converted by heif_color.h, and the images the own road does not
// take made whole by libheif (heif_libheif.h).
#include "platform/images/heif_coding.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/images/codec_libraries.h"
#include "platform/images/decode_bounds.h"
#include "platform/images/heif_boxes.h"
#include "platform/images/heif_grid.h"
#include "platform/images/heif_libheif.h"
#include "platform/images/heif_picture_rows.h"
#include "platform/images/heif_plan.h"
#include "platform/images/heif_planes.h"
#include "platform/images/heif_stream.h"
#include "platform/images/orientation.h"
#include "platform/images/row_scaler.h"
#include "platform/process/diagnostics.h"

namespace platform {

namespace heif {

namespace {

/// A HEIF's primary image, or its thumbnail item where that covers the size chosen, given as rows
/// (PictureRows). readHeader reads its layout, its items and a grid's tiles counted and bounded
/// before libheif or libde265 reads any of it; sizeChosen plans its decode from the headers alone
/// (planImage: the image chosen, its units counted and bounded, the pixels its pictures take, what
/// the decode holds), and leaner gives the driver, whose sum of the bitmap and the row filter
/// decides whether a plan fits, the next plan that holds less. Nothing is decoded before startRows:
/// on the own road it configures one libde265 decoder and decodes one picture whole before the
/// profile and the bitmap are taken (its decoder gone, or its offset filter's copy of a plane let
/// go, by then), and readRows converts its rows as they leave its planes (heif_picture_rows.h); a
/// grid's tiles are decoded a band at a time in readRows (heif_grid.h). The rows are those of the
/// image as coded: the row filter writes them turned by its own transformations
/// (RowsHeader::turned). On libheif's road startRows reads the file whole and readRows hands over
/// the picture libheif makes whole, turned, a row at a time (heif_libheif.h).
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
    scaled_ = DecodeSize{width, height};
    exact_ = coveredSide == 0;
    // Its thumbnail item where that covers the size chosen and its plan holds (a picture of slice
    // segments within the bounds of its units); nothing of it decoded until its rows start.
    thumbnail_.reset();
    if (width != 0 && coveredSide != 0 && coveredSide < std::max(layout_->width, layout_->height)) {
      thumbnail_ = coveringThumbnail(input_, *layout_, width, height, coveredSide);
      HEIFPlan plan;
      std::string thumbnailReason;
      PlanRefusal ignored;
      if (thumbnail_ && planImage(input_, *thumbnail_, scaled_, exact_, bounds_, true, plan, thumbnailReason, ignored) &&
          plan.sliced) {
        plan_ = std::move(plan);
      } else {
        thumbnail_.reset();
      }
    }
    if (!thumbnail_ && !planOrRefuse(*layout_, true, reason)) return false;
    describe(header);
    return true;
  }

  /// The plan that holds less, where the driver finds this one over the memory bound: the same
  /// image without its offset filter (told when it is decoded so), then, from a thumbnail item,
  /// the primary image.
  bool leaner(RowsHeader& header) override {
    HEIFPlan plan;
    std::string reason;
    PlanRefusal ignored;
    if (plan_.offsetFilter &&
        planImage(input_, *plan_.layout, scaled_, exact_, bounds_, false, plan, reason, ignored)) {
      plan_ = std::move(plan);
    } else if (thumbnail_ && planImage(input_, *layout_, scaled_, exact_, bounds_, true, plan, reason, ignored)) {
      plan_ = std::move(plan);
      thumbnail_.reset();
    } else {
      return false;
    }
    describe(header);
    return true;
  }

  uint64_t heldAt(const RowsHeader& /*header*/, uint32_t /*width*/, uint32_t /*height*/) override { return plan_.held; }

  bool startRows(uint32_t /*width*/, uint32_t /*height*/, std::string& reason) override {
    const HEIFLayout& layout = *plan_.layout;
    if (!plan_.own) return libheif_.start(input_, layout, plan_.libheifAsCoded, reason);
    decoder_.emplace(plan_.offsetFilter, !plan_.small, plan_.threads);
    if (decoder_->threads() < plan_.threads) shortOfThreads(layout);
    if (!decoder_->configure(layout.meta + layout.hvcC, layout.hvcCEnd - layout.hvcC, plan_.cap)) return failed(reason);
    if (!layout.tiles.empty()) return true;
    // One picture is decoded before the bitmap is made, its units let go of ours once libde265
    // has copied them.
    if (!pushPicture(input_, layout, *layout.onePicture, *decoder_, plan_.cap, scratch_)) return failed(reason);
    std::vector<uint8_t>().swap(scratch_);
    if (!decoder_->decode()) return failed(reason);
    if (plan_.alpha) {
      const HEIFLayout& alpha = *plan_.alpha;
      alphaDecoder_.emplace(plan_.offsetFilter, !plan_.small);
      const bool pushed =
          alphaDecoder_->configure(alpha.meta + alpha.hvcC, alpha.hvcCEnd - alpha.hvcC, plan_.alphaCap) &&
          pushPicture(input_, alpha, *alpha.onePicture, *alphaDecoder_, plan_.alphaCap, scratch_);
      // Its units let go of ours once libde265 has copied them, as the picture's were: its decode
      // is reckoned beside libde265's copies alone (ownRoadBytes).
      std::vector<uint8_t>().swap(scratch_);
      if (!pushed || !alphaDecoder_->decode()) {
        if (alphaDecoder_->lackedMemory()) throw std::bad_alloc();
        return undecoded(reason);
      }
    }
    return true;
  }

  /// Its 'colr' profile: an ICC profile, or one made from its nclx description.
  ColorProfile readProfile(const ProfileRoom& room) override { return layoutColorProfile(*plan_.layout, room); }

  bool readRows(ScaledBitmap& bitmap, std::string& reason) override {
    const HEIFLayout& layout = *plan_.layout;
    if (!plan_.own) return libheif_.rows(layout, plan_.cap, bitmap) || undecoded(reason);
    const bool made =
        layout.tiles.empty()
            ? pictureRows(layout, decoder_->picture(), plan_.alpha ? &*plan_.alpha : nullptr,
                          alphaDecoder_ ? &alphaDecoder_->picture() : nullptr, matrix_, bitmap)
            : gridRows(input_, layout, plan_.shrink, *decoder_, plan_.cap, scratch_, matrix_, bitmap);
    if (!made) return failed(reason);
    // Every row made (a grid's as coded: the bitmap's sides swapped when it is turned so).
    const uint32_t rows = !layout.tiles.empty() && orientationSwapsSides(static_cast<uint32_t>(layout.orientation))
                              ? bitmap.width()
                              : bitmap.height();
    if (bitmap.rowsMade() != rows) return undecoded(reason);
    decoder_.reset();
    alphaDecoder_.reset();
    if (plan_.offsetFilter != plan_.filtered) {
      reportDiagnostic(imageOf("a HEIF image", layout.width, layout.height) + " is decoded without its sample-adaptive-offset "
                       "filter, whose copy of a plane does not fit within its bound of " + megabytes(bounds_.maxBytes));
    }
    return true;
  }

 private:
  /// Plans `layout`'s image (planImage) into plan_; false, with the reason and its kind, when it is
  /// refused so.
  bool planOrRefuse(const HEIFLayout& layout, bool offsetFilter, std::string& reason) {
    PlanRefusal refusal;
    if (planImage(input_, layout, scaled_, exact_, bounds_, offsetFilter, plan_, reason, refusal)) return true;
    refusalKind = refusal.kind;
    reasonNamesPicture = refusal.namesPicture;
    return false;
  }

  /// The header of the plan's image: the size its rows come at (a thumbnail item's, a grid's
  /// shrunk), how they are turned, and what the decode holds.
  void describe(RowsHeader& header) const {
    const HEIFLayout& chosen = *plan_.layout;
    header.rowsWidth = header.rowsHeight = 0;
    if (thumbnail_) {
      header.rowsWidth = chosen.width;
      header.rowsHeight = chosen.height;
    } else if (plan_.own && plan_.shrink > 1) {
      // A grid's rows come shrunk as its tiles are copied into their band.
      header.rowsWidth = (chosen.width + plan_.shrink - 1) / plan_.shrink;
      header.rowsHeight = (chosen.height + plan_.shrink - 1) / plan_.shrink;
    }
    // A picture held whole (one picture's planes, libheif's) gives its rows upright; a grid's come
    // a band at a time as coded, for the row filter to turn.
    header.turned = plan_.own && !chosen.tiles.empty() ? static_cast<uint32_t>(chosen.orientation) : 1;
    header.heldBytes = plan_.held;
    header.heldAtProfile = plan_.held;
    header.heldBeforeRows = plan_.heldBefore;
    // A picture without an alpha plane is opaque: written as RGB.
    header.opaque = !chosen.alpha;
  }

  /// Told when fewer of libde265's worker threads started than the plan gave it (HEVCPicture: a
  /// process or thread limit): the picture is decoded on those that did, or on this thread without
  /// its offset filter (and its alpha picture so), within what was reckoned either way.
  void shortOfThreads(const HEIFLayout& layout) {
    const unsigned started = decoder_->threads();
    const bool unfiltered = plan_.offsetFilter && !decoder_->offsetFilter();
    if (unfiltered) plan_.filtered = plan_.offsetFilter = false;  // told here, not as for its bound
    reportDiagnostic(imageOf("a HEIF image", layout.width, layout.height) + " is decoded on " +
                     (started == 0 ? std::string("its own thread")
                                  : std::to_string(started) + (started == 1 ? " worker thread" : " worker threads")) +
                     (unfiltered ? " without its sample-adaptive-offset filter" : "") + ": " +
                     (started == 0 ? "none" : "only " + std::to_string(started)) + " of the " +
                     std::to_string(plan_.threads) + " worker threads asked for could be started");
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
    if (plan_.cap.codedWidth != 0) {
      reason = "whose picture is coded at " + groupedCount(plan_.cap.codedWidth) + " x " + groupedCount(plan_.cap.codedHeight);
    } else {
      reason = "whose picture (item " + std::to_string(plan_.layout->primary->id) + ") does not decode";
    }
    return false;
  }

  HEIFInput input_;
  DecodeBounds bounds_;
  std::optional<HEIFLayout> layout_, thumbnail_;  // the primary image; its thumbnail item chosen
  DecodeSize scaled_;                             // the size chosen (sizeChosen)
  bool exact_ = false;                            // ... the whole picture asked for
  HEIFPlan plan_;
  std::optional<HEVCPicture> decoder_;
  std::optional<HEVCPicture> alphaDecoder_;  // its alpha plane's picture, decoded beside it
  std::vector<uint8_t> scratch_;             // a unit read from a file
  PictureMatrix matrix_;
  LibheifImage libheif_;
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
