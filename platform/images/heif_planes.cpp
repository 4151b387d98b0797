// See heif_planes.h.
#include "platform/images/heif_planes.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "platform/images/heif_coding.h"
#include "platform/process/started_threads.h"

namespace platform::heif {

HEVCPicture::HEVCPicture(bool offsetFilter, bool deblocking, unsigned threads)
    : de_(*codecs::de265()), offsetFilter_(offsetFilter) {
  // libde265's tables, made once a process (a decoder made and freed would make and free them).
  static const bool initialised = de_.init() == DE265_OK;
  if (!initialised) return;
  for (unsigned asked = std::min(threads, kMostThreads);;) {
    if (!makeDecoder(deblocking) || asked == 0) return;
    de265_error error = DE265_ERROR_OUT_OF_MEMORY;
    const unsigned started = platform::countStartedThreads(
        [&] {
          try {
            error = de_.startWorkerThreads(context_, static_cast<int>(asked));
          } catch (const std::bad_alloc&) {
          }
        },
        "heif.decode");
    if (error == DE265_OK && started >= asked) {
      threads_ = asked;
      return;
    }
    // Freed, the decoder stops and joins the threads that did start (its pool counts those).
    freeDecoder();
    if (error == DE265_ERROR_OUT_OF_MEMORY && started == 0) {
      lackedMemory_ = true;  // its pool's own memory: a lack of memory, told as one
      return;
    }
    // On as many as started; on the caller's thread when none did, without the offset filter
    // (see above).
    asked = std::min(started, asked - 1);
    if (asked == 0) offsetFilter_ = false;
  }
}

bool HEVCPicture::makeDecoder(bool deblocking) {
  try {
    context_ = de_.newDecoder();
  } catch (const std::bad_alloc&) {
    lackedMemory_ = true;
  }
  if (context_ == nullptr) return false;
  if (!offsetFilter_) de_.setParameterBool(context_, DE265_DECODER_PARAM_DISABLE_SAO, 1);
  if (!deblocking) de_.setParameterBool(context_, DE265_DECODER_PARAM_DISABLE_DEBLOCKING, 1);
  de265_image_allocation allocation{&HEVCPicture::getBuffer, &HEVCPicture::releaseBuffer};
  de_.setImageAllocationFunctions(context_, &allocation, this);
  return true;
}

HEVCPicture::~HEVCPicture() { freeDecoder(); }

void HEVCPicture::freeDecoder() {
  if (context_ != nullptr) de_.freeDecoder(context_);
  context_ = nullptr;
}

bool HEVCPicture::configure(const uint8_t* hvcC, size_t hvcCSize, PictureCap& cap, std::string* refusal) {
  if (context_ == nullptr) return false;
  if (configured_) return true;
  UnitCount count;
  if (!forEachConfigurationUnit(hvcC, hvcCSize, [&](const uint8_t* nal, size_t length) {
        count.add(nal[0], length);
        return true;
      })) {
    return false;
  }
  // Slice segments have no place in a configuration: they are not handed over from it.
  count.slices = 0;
  if (!unitsWithin(count, "picture's decoder configuration", refusal)) return false;
  configured_ = forEachConfigurationUnit(hvcC, hvcCSize, [&](const uint8_t* nal, size_t length) {
    return unitUse(unitType(nal[0])) != UnitUse::parameterSet || pushUnit(nal, length, cap);
  });
  return configured_;
}

bool HEVCPicture::pushUnit(const uint8_t* nal, size_t length, PictureCap& cap) {
  if (context_ == nullptr || length < 2) return false;
  if (unitUse(unitType(nal[0])) == UnitUse::skipped) return true;
  if (!unitWithinCap(nal, length, cap)) return false;
  de265_error error = DE265_OK;
  try {
    error = de_.pushNAL(context_, nal, static_cast<int>(length), 0, nullptr);
  } catch (const std::bad_alloc&) {
    error = DE265_ERROR_OUT_OF_MEMORY;
  }
  if (error == DE265_ERROR_OUT_OF_MEMORY) lackedMemory_ = true;
  return error == DE265_OK;
}

bool HEVCPicture::push(const uint8_t* hvcC, size_t hvcCSize, const uint8_t* data, size_t size, PictureCap& cap) {
  if (!configure(hvcC, hvcCSize, cap)) return false;
  const unsigned lengthSize = unitLengthSize(hvcC, hvcCSize);
  HEIFFields units(data, 0, size);
  while (units.left() > 0) {
    uint64_t length = 0;
    if (!units.number(lengthSize, length) || length > units.left()) return false;
    if (length > 0 && !pushUnit(data + units.at(), static_cast<size_t>(length), cap)) return false;
    units.skip(static_cast<size_t>(length));
  }
  return true;
}

bool HEVCPicture::decode(bool last) {
  if (context_ == nullptr) return false;
  const de265_image* picture = nullptr;
  try {
    de_.flushData(context_);
    for (int more = 1; more != 0 && picture == nullptr;) {
      const de265_error error = de_.decode(context_, &more);
      if (error == DE265_ERROR_OUT_OF_MEMORY) lackedMemory_ = true;
      if (error != DE265_OK && error != DE265_ERROR_WAITING_FOR_INPUT_DATA) break;
      picture = de_.nextPicture(context_);
    }
  } catch (const std::bad_alloc&) {
    lackedMemory_ = true;
    picture = nullptr;
  }
  if (picture == nullptr) return false;
  describe(picture);
  if (last && keep()) freeDecoder();
  return true;
}

void HEVCPicture::next() {
  picture_ = DecodedPlanes{};
  if (context_ == nullptr) return;
  // Every picture of the decoder's, this one's planes among them, let go; its parameter sets kept.
  try {
    de_.reset(context_);
  } catch (const std::bad_alloc&) {
    lackedMemory_ = true;
    freeDecoder();
  }
}

int HEVCPicture::getBuffer(de265_decoder_context*, de265_image_spec* spec, de265_image* image, void* self) {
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
    if (posix_memalign(&memory, alignment, bytes) != 0) {
      owner->lackedMemory_ = true;
      return refuse();
    }
    buffers.plane[c].reset(static_cast<uint8_t*>(memory));
    buffers.bytes[c] = bytes;
    owner->de_.setImagePlane(image, c, memory, static_cast<int>(stride), nullptr);
  }
  try {
    owner->buffers_.push_back(std::move(buffers));
  } catch (const std::bad_alloc&) {  // never through libde265's frames
    owner->lackedMemory_ = true;
    return refuse();
  }
  return 1;
}

void HEVCPicture::releaseBuffer(de265_decoder_context*, de265_image* image, void* self) {
  auto& buffers = static_cast<HEVCPicture*>(self)->buffers_;
  buffers.erase(std::remove_if(buffers.begin(), buffers.end(), [&](const Buffers& b) { return b.image == image; }),
                buffers.end());
}

void HEVCPicture::describe(const de265_image* picture) {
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

bool HEVCPicture::keep() {
  const int planes = picture_.chroma == de265_chroma_mono ? 1 : 3;
  const auto found = std::find_if(buffers_.begin(), buffers_.end(), [&](const Buffers& b) {
    for (int c = 0; c < planes; ++c) {
      const auto at = reinterpret_cast<uintptr_t>(picture_.plane[c]);
      const auto memory = reinterpret_cast<uintptr_t>(b.plane[c].get());
      if (picture_.plane[c] == nullptr || memory == 0 || at < memory || at - memory >= b.bytes[c]) return false;
    }
    return true;
  });
  if (found == buffers_.end()) return false;
  kept_ = std::move(*found);
  kept_.image = nullptr;
  buffers_.erase(found);
  return true;
}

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

PictureBytes pictureBytes(const HEIFLayout& layout, const HEVCSequence& sequence, bool offsetCopy) {
  static constexpr uint64_t kHalves[4] = {2, 3, 4, 6};
  const uint64_t pixels = uint64_t{sequence.width} * sequence.height;
  const uint64_t sampleBytes = layout.bits > 8 ? 2 : 1;
  return {pixels * sampleBytes * kHalves[layout.chroma] / 2,
          pixels * (sampleBytes * (offsetCopy ? 5 : 1) * 4 + kHEIFBlockDataSixteenthsPerPixel) / 16 + kHEIFPictureFixedBytes};
}

OwnRoadBytes ownRoadBytes(const HEIFLayout& layout, const HEVCSequence& sequence, const HandedOver& units,
                          bool offsetCopy, unsigned bandShrink, unsigned threads) {
  static constexpr uint64_t kHalves[4] = {2, 3, 4, 6};
  // A row converted (a turned picture's gathered samples with it) and the colour transform's tables
  // (a grid's bands are of 8-bit samples).
  const bool grid = !layout.tiles.empty();
  const uint64_t shrink = grid ? std::max(bandShrink, 1u) : 1;
  const uint64_t row = (uint64_t{std::max(layout.codedWidth, layout.codedHeight)} + shrink - 1) / shrink *
                           (grid || layout.orientation == 1 ? 4 : 10) +
                       4 * 5 * (size_t{1} << (grid ? 8 : layout.bits));
  const PictureBytes picture = pictureBytes(layout, sequence, false);
  const uint64_t copy = offsetCopy ? pictureBytes(layout, sequence, true).rest - picture.rest : 0;
  const uint64_t decoding = picture.planes + picture.rest;
  if (grid) {
    // A tile's decode: its planes and tables, and besides them what a tile's picture takes whatever
    // its size (kHEIFTileFixedBytes, not a whole picture's).
    const uint64_t tile = decoding - kHEIFPictureFixedBytes + kHEIFTileFixedBytes;
    // The band: its chroma as the tiles', or, shrunk, at the luma's size.
    const uint64_t bandHalves = shrink > 1 ? (layout.chroma == 0 ? 2 : 6) : kHalves[layout.chroma];
    return {0, units.held + std::max(units.copied, tile) + copy + row +
                   uint64_t{layout.tileWidth} * layout.gridColumns * layout.tileHeight * bandHalves / 2 / (shrink * shrink)};
  }
  // The decoder's peak as it decodes (the units it copied, its planes and tables, the offset
  // filter's copy of a plane); then, as the rows are converted, an unfiltered picture's planes alone
  // (its decoder gone), with what their allocations take beyond their sizes and a file's read
  // buffer, or a filtered one's decoder (its copy let go). On worker threads the filter writes a
  // second picture, in planes that are then kept alone, and each thread holds its own.
  static constexpr uint64_t kConversionFixedBytes = 64u << 10;
  if (threads > 0) {
    const uint64_t rows = (uint64_t{sequence.height} + sequence.blockSide - 1) / std::max(sequence.blockSide, 1u);
    const uint64_t threading = std::min(threads, kHEIFMostDecodeThreads) * kHEIFDecodeThreadBytes + rows * kHEIFDecodeRowBytes;
    const uint64_t decoder = units.held + std::max(units.copied, decoding + (offsetCopy ? picture.planes : 0) + threading);
    return {decoder, picture.planes + kConversionFixedBytes + row};
  }
  const uint64_t decoder = units.held + std::max(units.copied, decoding + copy);
  return {decoder, (offsetCopy ? units.held + decoding : picture.planes + kConversionFixedBytes) + row};
}

}  // namespace platform::heif
