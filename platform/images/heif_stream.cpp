// See heif_stream.h.
#include "platform/images/heif_stream.h"

#include <algorithm>
#include <climits>

#include "platform/images/heif_coding.h"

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

bool readSequenceParameters(const uint8_t* nal, size_t size, SequenceParameters& out, bool whole) {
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
  if (!in.golomb(id) || !in.golomb(chroma) || chroma > 3 || (chroma == 3 && !in.bits(1, separate))) return false;
  if (!in.golomb(out.codedWidth) || !in.golomb(out.codedHeight)) return false;
  out.chroma = chroma;
  // The conformance window, in chroma samples (luma ones for monochrome and separate planes).
  uint32_t window = 0, left = 0, right = 0, top = 0, bottom = 0;
  if (!in.bits(1, window) ||
      (window != 0 && (!in.golomb(left) || !in.golomb(right) || !in.golomb(top) || !in.golomb(bottom)))) {
    return false;
  }
  const uint64_t unitX = (chroma == 1 || chroma == 2) && separate == 0 ? 2 : 1;
  const uint64_t unitY = chroma == 1 && separate == 0 ? 2 : 1;
  const uint64_t cutX = unitX * (uint64_t{left} + right), cutY = unitY * (uint64_t{top} + bottom);
  if (cutX >= out.codedWidth || cutY >= out.codedHeight) return false;
  out.width = static_cast<uint32_t>(out.codedWidth - cutX);
  out.height = static_cast<uint32_t>(out.codedHeight - cutY);
  uint32_t lumaBits = 0, chromaBits = 0;
  if (!in.golomb(lumaBits) || !in.golomb(chromaBits) || lumaBits > 8 || chromaBits > 8) return false;
  out.lumaBits = 8 + lumaBits;
  out.chromaBits = 8 + chromaBits;
  if (!whole) return true;
  // The picture order count's size, the reorder limits of each sub-layer (or only the highest's),
  // the block sizes, the scaling lists, then asymmetric partitions and the offset filter's flag.
  uint32_t flag = 0, ignored = 0;
  const auto numbers = [&](unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      if (!in.golomb(ignored)) return false;
    }
    return true;
  };
  uint32_t leastBlock = 0, largestBlock = 0;  // log2 of the least coding block's side less 3, and of the tree's over it
  if (!numbers(1) || !in.bits(1, flag) || !numbers(3 * (flag != 0 ? subLayers + 1 : 1)) || !in.golomb(leastBlock) ||
      !in.golomb(largestBlock) || !numbers(4) || !in.bits(1, flag)) {
    return false;
  }
  // HEVC's coding tree blocks are of 16, 32 or 64 pixels a side.
  out.blockSide = 1u << std::clamp<uint32_t>(std::min<uint32_t>(leastBlock, 8) + 3 + std::min<uint32_t>(largestBlock, 8), 4, 6);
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
  out.offsetFilter = sao != 0;
  return true;
}

bool UnitCount::add(uint8_t first, size_t length) {
  const UnitUse use = unitUse(unitType(first));
  if (use == UnitUse::skipped) {
    ++skipped;
    return false;
  }
  if (use == UnitUse::parameterSet) {
    ++parameterSets;
    parameterSetBytes += length;
  } else {
    ++slices;
  }
  bytes += length;
  largest = std::max(largest, length);
  return true;
}

uint64_t UnitCount::heldBytes() const { return bytes + (uint64_t{parameterSets} + slices) * kHEIFUnitRecordBytes; }

bool unitsWithin(const UnitCount& count, const char* what, std::string* refusal) {
  const auto refuse = [&](uint64_t units, const char* kind, uint64_t bound) {
    if (refusal != nullptr) {
      *refusal = std::string("a HEIF ") + what + " of " + groupedCount(units) + " " + kind + ", over the bound of " +
                 groupedCount(bound);
    }
    return false;
  };
  if (count.parameterSets > kHEIFMaxParameterSets) {
    return refuse(count.parameterSets, "parameter sets", kHEIFMaxParameterSets);
  }
  if (count.parameterSetBytes > kHEIFMaxParameterSetBytes) {
    if (refusal != nullptr) {
      *refusal = std::string("a HEIF ") + what + " whose parameter sets take " + groupedCount(count.parameterSetBytes) +
                 " bytes, over the bound of " + groupedCount(kHEIFMaxParameterSetBytes);
    }
    return false;
  }
  if (count.slices > kHEIFMaxSliceSegments) return refuse(count.slices, "slice segments", kHEIFMaxSliceSegments);
  return true;
}

bool ItemUnits::next(uint8_t& first, size_t& length) {
  while (!malformed_ && reader_.left() > 0) {
    uint8_t bytes[4];
    const uint8_t* size = lengthSize_ >= 1 && lengthSize_ <= 4 ? reader_.take(lengthSize_, bytes) : nullptr;
    uint64_t value = 0;
    for (unsigned i = 0; size != nullptr && i < lengthSize_; ++i) value = value << 8 | size[i];
    // An empty unit is let be (some writers pad with one); one of a single byte has no header.
    if (size != nullptr && value == 0) continue;
    const uint8_t* header = size != nullptr && value >= 2 && value <= reader_.left() ? reader_.peek() : nullptr;
    if (header == nullptr) {
      malformed_ = true;
      return false;
    }
    length_ = static_cast<size_t>(value);
    first = *header;
    length = length_;
    return true;
  }
  return false;
}

const uint8_t* ItemUnits::take(std::vector<uint8_t>& scratch) {
  const uint8_t* unit = reader_.take(length_, scratch);
  if (unit == nullptr) malformed_ = true;
  return unit;
}

bool ItemUnits::skip() {
  if (!reader_.skip(length_)) {
    malformed_ = true;
    return false;
  }
  return true;
}

bool countItemUnits(const HEIFInput& input, const HEIFLayout& layout, const HEIFItem& item, unsigned lengthSize,
                    UnitCount& count) {
  ItemReader reader(input, layout, item);
  if (!reader.valid()) return false;
  ItemUnits units(reader, lengthSize);
  uint8_t first = 0;
  size_t length = 0;
  while (units.next(first, length)) {
    count.add(first, length);
    if (!units.skip()) return false;
  }
  return !units.malformed();
}

bool unitWithinCap(const uint8_t* nal, size_t length, PictureCap& cap) {
  if (length < 2 || length > INT32_MAX) return false;
  if (unitType(nal[0]) != 33) return true;
  SequenceParameters sequence;
  if (!readSequenceParameters(nal, length, sequence)) return false;
  if (uint64_t{sequence.codedWidth} * sequence.codedHeight > cap.maxPixels) {
    cap.codedWidth = sequence.codedWidth;
    cap.codedHeight = sequence.codedHeight;
    return false;
  }
  return true;
}

HEVCSequence sequenceOf(const HEIFLayout& layout) {
  HEVCSequence sequence{(layout.tileWidth + 63) & ~63u, (layout.tileHeight + 63) & ~63u, true};
  (void)forEachConfigurationUnit(layout.meta + layout.hvcC, layout.hvcCEnd - layout.hvcC, [&](const uint8_t* nal, size_t length) {
    if (unitType(nal[0]) != 33) return true;
    SequenceParameters read;
    if (readSequenceParameters(nal, length, read, true)) {
      // A picture coded larger than its tile is refused as it is handed over (PictureCap).
      sequence = {std::max(read.codedWidth, layout.tileWidth), std::max(read.codedHeight, layout.tileHeight),
                  read.offsetFilter, read.blockSide};
    }
    return false;
  });
  return sequence;
}

}  // namespace platform::heif
