// The HEVC stream of a HEIF picture (internal to platform/images: heif_coding.h): its NAL units,
// each after its length, of which a picture is decoded from its parameter sets and slice segments
// only (filler data, SEI, delimiters and the rest are skipped as they are read, never handed to
// libde265), counted and bounded before any is handed over; and the sequence parameter set that
// sizes its pictures, read before libde265 takes their memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/images/heif_boxes.h"

namespace platform::heif {

/// What a sequence parameter set (a NAL unit of type 33) says of its pictures.
struct SequenceParameters {
  /// The luma samples a picture is coded with (whole minimum coding blocks, which libde265 takes
  /// its memory by), and the picture's own size: those within its conformance window.
  uint32_t codedWidth = 0, codedHeight = 0;
  uint32_t width = 0, height = 0;
  uint32_t chroma = 1;  // chroma_format_idc: 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  uint32_t lumaBits = 8, chromaBits = 8;
  /// Whether its pictures are filtered by sample-adaptive offsets, and the side of its coding tree
  /// blocks (read only by `whole`).
  bool offsetFilter = true;
  uint32_t blockSide = 16;
};

/// The sequence parameter set `nal` (its two header bytes first) read to its sample depths, and
/// with `whole` to its offset filter's flag; false when it cannot be read so far, or its
/// conformance window is not within its picture.
bool readSequenceParameters(const uint8_t* nal, size_t size, SequenceParameters& out, bool whole = false);

/// A NAL unit's type, from its first header byte (ITU-T H.265, 7.3.1.2).
constexpr unsigned unitType(uint8_t first) { return (first >> 1) & 0x3fu; }

/// What a picture's decode does with a NAL unit of `type`: its parameter sets (video, sequence,
/// picture) and its slice segments (the coded-slice types H.265 defines: 0 to 9, 16 to 21) are
/// handed to libde265; anything else is skipped.
enum class UnitUse { parameterSet, slice, skipped };
constexpr UnitUse unitUse(unsigned type) {
  if (type >= 32 && type <= 34) return UnitUse::parameterSet;
  if (type <= 9 || (type >= 16 && type <= 21)) return UnitUse::slice;
  return UnitUse::skipped;
}

/// The units a decoder is handed for one picture, or for a configuration: counted as they are
/// read, checked against their bounds (unitsWithin) before any is handed over.
struct UnitCount {
  uint32_t parameterSets = 0, slices = 0;
  uint64_t skipped = 0;
  uint64_t parameterSetBytes = 0;
  uint64_t bytes = 0;  // of every unit handed over
  size_t largest = 0;  // the largest unit handed over

  /// Counts a unit of `length` bytes whose first header byte is `first`; false for one skipped.
  bool add(uint8_t first, size_t length);
  /// What libde265 holds of the units handed over: its copy of each, with its own record of it.
  [[nodiscard]] uint64_t heldBytes() const;
};

/// Whether the units of `count` (of `what`: "picture", "decoder configuration") are within the
/// bounds of parameter sets and slice segments (heif_coding.h); when not, one line naming the
/// units and the bound is worded into `refusal` (when given).
bool unitsWithin(const UnitCount& count, const char* what, std::string* refusal);

/// The units of a decoder configuration ('hvcC' body of `size` bytes at `hvcC`), each given to
/// `unit(nal, length)` in order until it returns false; false when the configuration cannot be
/// read, or `unit` said so.
template <typename Unit>
bool forEachConfigurationUnit(const uint8_t* hvcC, size_t size, Unit&& unit) {
  HEIFFields in(hvcC, 22, size);
  uint8_t arrays = 0;
  if (size < 23 || !in.read(1, arrays)) return false;
  for (uint8_t a = 0; a < arrays; ++a) {
    uint16_t count = 0;
    if (!in.skip(1) || !in.read(2, count)) return false;
    for (uint16_t n = 0; n < count; ++n) {
      uint16_t length = 0;
      if (!in.read(2, length) || length > in.left()) return false;
      if (length > 0 && !unit(hvcC + in.at(), size_t{length})) return false;
      in.skip(length);
    }
  }
  return true;
}

/// The bytes of a unit's length before each of a picture's units, as its configuration says (1,
/// 2 or 4); 0 for a configuration too short to say.
constexpr unsigned unitLengthSize(const uint8_t* hvcC, size_t size) { return size < 23 ? 0 : (hvcC[21] & 3u) + 1; }

/// The NAL units of an item's bytes (`reader`), each after its length of `lengthSize` bytes, read
/// in order: each unit's first header byte and length (next), then its bytes (take) or not (skip).
class ItemUnits {
 public:
  ItemUnits(ItemReader& reader, unsigned lengthSize) : reader_(reader), lengthSize_(lengthSize) {}
  /// The next unit: false at the end of the item, or at a unit that cannot be read (malformed()).
  bool next(uint8_t& first, size_t& length);
  /// The bytes of the unit `next` gave (a view, or a copy in `scratch`); null when they cannot be
  /// read.
  const uint8_t* take(std::vector<uint8_t>& scratch);
  /// Past the unit `next` gave, unread.
  bool skip();
  /// Whether the item ended inside a unit or a length (or could not be read).
  [[nodiscard]] bool malformed() const { return malformed_; }

 private:
  ItemReader& reader_;
  unsigned lengthSize_;
  size_t length_ = 0;
  bool malformed_ = false;
};

/// The units of `item`'s bytes counted (its units read, none handed over: the bytes of those that
/// are skipped are never read); false when they cannot be read.
bool countItemUnits(const HEIFInput& input, const HEIFLayout& layout, const HEIFItem& item, unsigned lengthSize,
                    UnitCount& count);

/// The most pixels a picture may be coded at, by the size its file declares, and the size of one
/// that was coded larger: libde265 takes a picture's memory by the size its sequence parameter set
/// gives, which the file's own size need not match.
struct PictureCap {
  uint64_t maxPixels = UINT64_MAX;
  uint32_t codedWidth = 0, codedHeight = 0;  // set when a picture was refused for its size
};

/// Whether a NAL unit (its two header bytes first) may be handed to libde265 under `cap`: a
/// sequence parameter set whose pictures are over it, or that cannot be read, may not (and is
/// noted in `cap`).
bool unitWithinCap(const uint8_t* nal, size_t length, PictureCap& cap);

/// The sequence parameter set of `layout`'s decoder configuration: the size its pictures are
/// coded at (whole minimum coding blocks, which libde265 allocates by) and whether they are
/// filtered by sample-adaptive offsets (libde265 then copies a plane to filter it). Unread, the
/// size is the tile's (or picture's) in whole coding blocks of 64, filtered.
struct HEVCSequence {
  uint32_t width = 0, height = 0;
  bool filtered = true;
  /// The side of its coding tree blocks (unread: the least, 16), whose rows libde265's worker
  /// threads decode.
  uint32_t blockSide = 16;
};

/// The sequence of `layout`'s decoder configuration (HEVCSequence).
HEVCSequence sequenceOf(const HEIFLayout& layout);

}  // namespace platform::heif
