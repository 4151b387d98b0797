// See heif_stream.h.
#include "platform/images/heif_stream.h"

#include <algorithm>
#include <climits>

#include "platform/images/codec_libraries.h"

namespace platform::heif {

namespace {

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

}  // namespace

bool sequencePictureSize(const uint8_t* nal, size_t size, uint32_t& width, uint32_t& height,
                         bool* offsetFilter) {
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

}  // namespace platform::heif
