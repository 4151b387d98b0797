// See color_profile.h.
#include "platform/images/color_profile.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/images/byte_counts.h"
#include "platform/images/byte_order.h"
#include "platform/images/codec_libraries.h"
#include "platform/process/diagnostics.h"

namespace platform {

namespace {

/// The 16-bit big-endian number at `bytes`.
uint16_t profileBigEndian16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

/// A four-letter signature as ICC writes it.
constexpr uint32_t signature(const char (&text)[5]) {
  return uint32_t{static_cast<uint8_t>(text[0])} << 24 | uint32_t{static_cast<uint8_t>(text[1])} << 16 |
         uint32_t{static_cast<uint8_t>(text[2])} << 8 | uint32_t{static_cast<uint8_t>(text[3])};
}

/// Whether the profile's header and tag table hold together as every writer and reader of the
/// stored files checks them (libpng refuses an iCCP chunk that fails any of these; littlecms
/// opens a profile from its header alone and reads tags only when a conversion needs them):
///   offset  size  field
///   0       4     the profile's length, equal to its bytes (a multiple of 4 from version 4)
///   8       1     major version
///   20      4     PCS: 'XYZ ' or 'Lab '
///   36      4     'acsp'
///   64      4     rendering intent, under 0xFFFF
///   128     4     tag count n, then n entries of 12 bytes: signature, offset, length; each tag's
///                 bytes lie inside the profile
/// `bytes` holds `available` bytes of the profile's `size`, its header and tag table at least.
bool wellFormed(const uint8_t* bytes, size_t available, uint64_t size) {
  if (size < 132 || available < 132 || bigEndian32(bytes) != size) return false;
  if (bytes[8] > 3 && size % 4 != 0) return false;
  const uint32_t pcs = bigEndian32(bytes + 20);
  if (pcs != signature("XYZ ") && pcs != signature("Lab ")) return false;
  if (bigEndian32(bytes + 36) != signature("acsp") || bigEndian32(bytes + 64) >= 0xFFFF) return false;
  const uint64_t tags = bigEndian32(bytes + 128);
  if (tags > (size - 132) / 12 || tags > (available - 132) / 12) return false;
  for (uint64_t i = 0; i < tags; ++i) {
    const uint8_t* entry = bytes + 132 + 12 * i;
    const uint64_t start = bigEndian32(entry + 4);
    const uint64_t length = bigEndian32(entry + 8);
    if (start > size || length > size - start) return false;
  }
  return true;
}

/// Whether the header describes `model` data of a device or a colour space (an abstract, link or
/// named-colour profile describes no image's colours): the data colour space at 16, the class at 12.
bool describes(const uint8_t* bytes, ColorModel model) {
  const uint32_t space = bigEndian32(bytes + 16);
  const uint32_t wanted = model == ColorModel::rgb ? signature("RGB ") : model == ColorModel::gray ? signature("GRAY")
                                                                                                    : signature("CMYK");
  const uint32_t kind = bigEndian32(bytes + 12);
  return space == wanted && (kind == signature("mntr") || kind == signature("scnr") || kind == signature("prtr") ||
                             kind == signature("spac"));
}

/// The work a profile's tags ask of littlecms, counted tag by tag by a reader that checks every
/// offset and count against the bytes it has, and stops as soon as a limit is passed. Every curve,
/// table and element walked counts as a table entry besides its own entries, so the walk itself is
/// bounded by the limits; every stage of the pipeline a tag makes weighs what littlecms spends
/// evaluating it (kMaxColorProfileStageWeight).
class WorkCounter {
 public:
  /// Counts the tag of `size` bytes at `tag`; false when it is malformed or a limit is passed.
  bool countTag(const uint8_t* tag, size_t size) {
    if (size < 8) return true;  // no type of a table or curve is this small; littlecms refuses it
    switch (bigEndian32(tag)) {
      case signature("curv"):
      case signature("para"): return curves(tag, size, 0, 1);
      case signature("mft1"): return lut8(tag, size);
      case signature("mft2"): return lut16(tag, size);
      case signature("mAB "): return lutAtoB(tag, size);
      case signature("mpet"): return elements(tag, size);
      default: return true;  // numbers and white points: read once, their size bounded
    }
  }

  /// What passed a limit or was malformed, when countTag failed.
  [[nodiscard]] const std::string& problem() const { return problem_; }
  /// The problem of a tag that is malformed (or, read only in part, ends before what it holds).
  static constexpr const char* kMalformed = "a curve or table of it is malformed";

 private:
  static bool has(size_t size, uint64_t offset, uint64_t count) { return offset <= size && count <= size - offset; }

  bool malformed() {
    problem_ = kMalformed;
    return false;
  }

  bool addEntries(uint64_t count) {
    entries_ += count;
    if (entries_ <= kMaxColorProfileTableEntries) return true;
    problem_ = "its tables have more than " + std::to_string(kMaxColorProfileTableEntries) + " entries in all";
    return false;
  }

  bool addSegments(uint64_t count) {
    segments_ += count;
    if (segments_ <= kMaxColorProfileCurveSegments) return true;
    problem_ = "its curves have more than " + std::to_string(kMaxColorProfileCurveSegments) + " segments in all";
    return false;
  }

  /// A stage of `weight`, saturated by the caller past the limit.
  bool addStage(uint64_t weight) {
    stageWeight_ += weight;
    if (stageWeight_ <= kMaxColorProfileStageWeight) return true;
    problem_ = "its stages weigh more than " + std::to_string(kMaxColorProfileStageWeight) + " curves";
    return false;
  }

  /// A grid's weight: littlecms interpolates between 2^inputs points, halving them per input.
  static uint64_t gridWeight(uint64_t inputs) {
    return inputs <= 2 ? 1 : uint64_t{1} << std::min<uint64_t>(inputs - 2, 32);
  }

  /// A matrix's weight: one for every nine coefficients, at least one.
  static uint64_t matrixWeight(uint64_t inputs, uint64_t outputs) { return std::max<uint64_t>(1, (inputs * outputs + 8) / 9); }

  /// The entries of a grid of `count` sides (`grid`: one byte each, or null for `side` on every
  /// one) and `outputs` values a point, saturating past the table-entry limit.
  static uint64_t gridEntries(const uint8_t* grid, uint8_t side, uint64_t count, uint64_t outputs) {
    uint64_t product = outputs;
    for (uint64_t i = 0; i < count; ++i) {
      product *= grid != nullptr ? grid[i] : side;
      if (product > kMaxColorProfileTableEntries) return kMaxColorProfileTableEntries + 1;
    }
    return product;
  }

  /// `count` curves ('curv' or 'para', each padded to 4 bytes) one after another from `offset`.
  bool curves(const uint8_t* tag, size_t size, uint64_t offset, uint64_t count) {
    static constexpr uint8_t kParameters[5] = {1, 3, 4, 5, 7};
    for (uint64_t i = 0; i < count; ++i) {
      if (!addEntries(1) || !addStage(1)) return false;
      if (!has(size, offset, 12)) return malformed();
      const uint8_t* curve = tag + offset;
      uint64_t length = 0;
      if (bigEndian32(curve) == signature("curv")) {
        const uint64_t points = bigEndian32(curve + 8);
        if (!addEntries(points)) return false;
        length = 12 + 2 * points;
      } else if (bigEndian32(curve) == signature("para")) {
        const uint16_t kind = profileBigEndian16(curve + 8);
        if (kind >= sizeof kParameters) return malformed();
        length = 12 + 4 * uint64_t{kParameters[kind]};
      } else {
        return malformed();
      }
      if (!has(size, offset, length)) return malformed();
      offset += (length + 3) / 4 * 4;
    }
    return true;
  }

  /// The stages of an 'mft1' or 'mft2' of `inputs` and `outputs`: its matrix (applied to three
  /// inputs), input curves, grid and output curves.
  bool lutStages(uint64_t inputs, uint64_t outputs) {
    return addStage((inputs == 3 ? 1 : 0) + inputs + gridWeight(inputs) + outputs);
  }

  /// 'mft1': inputs, outputs and grid points at 8, 9, 10; a matrix; 256-entry input tables, the
  /// grid, 256-entry output tables, of bytes.
  bool lut8(const uint8_t* tag, size_t size) {
    if (size < 48) return malformed();
    const uint64_t inputs = tag[8];
    const uint64_t outputs = tag[9];
    if (inputs == 0 || inputs > 15 || outputs == 0 || outputs > 15) return malformed();
    if (!lutStages(inputs, outputs)) return false;
    const uint64_t grid = gridEntries(nullptr, tag[10], inputs, outputs);
    if (!addEntries(256 * inputs + 256 * outputs) || !addEntries(grid)) return false;
    return has(size, 48, 256 * inputs + grid + 256 * outputs) ? true : malformed();
  }

  /// 'mft2': as 'mft1', the table lengths at 48 and 50, entries of two bytes.
  bool lut16(const uint8_t* tag, size_t size) {
    if (size < 52) return malformed();
    const uint64_t inputs = tag[8];
    const uint64_t outputs = tag[9];
    if (inputs == 0 || inputs > 15 || outputs == 0 || outputs > 15) return malformed();
    if (!lutStages(inputs, outputs)) return false;
    const uint64_t grid = gridEntries(nullptr, tag[10], inputs, outputs);
    const uint64_t tables = profileBigEndian16(tag + 48) * inputs + profileBigEndian16(tag + 50) * outputs;
    if (!addEntries(tables) || !addEntries(grid)) return false;
    return has(size, 52, 2 * (tables + grid)) ? true : malformed();
  }

  /// 'mAB ': inputs and outputs at 8 and 9; offsets of the B curves, the matrix, the M curves, the
  /// grid and the A curves at 12 to 28 (0: none). The grid: 16 sides, its precision (1 or 2
  /// bytes) at 16, entries from 20.
  bool lutAtoB(const uint8_t* tag, size_t size) {
    if (size < 32) return malformed();
    const uint64_t inputs = tag[8];
    const uint64_t outputs = tag[9];
    if (inputs == 0 || inputs > 15 || outputs == 0 || outputs > 15) return malformed();
    const uint32_t bCurves = bigEndian32(tag + 12);
    const uint32_t matrix = bigEndian32(tag + 16);
    const uint32_t mCurves = bigEndian32(tag + 20);
    const uint32_t grid = bigEndian32(tag + 24);
    const uint32_t aCurves = bigEndian32(tag + 28);
    if (bCurves != 0 && !curves(tag, size, bCurves, outputs)) return false;
    if (matrix != 0 && !addStage(1)) return false;
    if (mCurves != 0 && !curves(tag, size, mCurves, outputs)) return false;
    if (aCurves != 0 && !curves(tag, size, aCurves, inputs)) return false;
    if (grid != 0) {
      if (!addStage(gridWeight(inputs))) return false;
      if (!has(size, grid, 20)) return malformed();
      const uint8_t precision = tag[grid + 16];
      if (precision != 1 && precision != 2) return malformed();
      const uint64_t entries = gridEntries(tag + grid, 0, inputs, outputs);
      if (!addEntries(entries)) return false;
      if (!has(size, uint64_t{grid} + 20, entries * precision)) return malformed();
    }
    return true;
  }

  /// 'mpet': inputs and outputs at 8 and 10, the element count at 12, then each element's offset
  /// and size. An element: a curve set ('cvst'), a matrix ('matf'), a grid of floats ('clut');
  /// each is a stage littlecms evaluates, however little it holds.
  bool elements(const uint8_t* tag, size_t size) {
    if (size < 16) return malformed();
    const uint64_t count = bigEndian32(tag + 12);
    if (!has(size, 16, 8 * count)) return malformed();
    for (uint64_t i = 0; i < count; ++i) {
      if (!addEntries(1)) return false;
      // An element is read from its offset on as far as it goes, whatever size the table gives
      // it (littlecms's writer gives a curve set less than it wrote): it is bounded by the tag.
      const uint64_t offset = bigEndian32(tag + 16 + 8 * i);
      if (!has(size, offset, 12)) return malformed();
      const size_t length = size - static_cast<size_t>(offset);
      const uint8_t* element = tag + offset;
      const uint64_t inputs = profileBigEndian16(element + 8);
      const uint64_t outputs = profileBigEndian16(element + 10);
      switch (bigEndian32(element)) {
        case signature("cvst"):
          if (!curveSet(element, length, inputs)) return false;
          break;
        case signature("matf"):
          if (!addStage(matrixWeight(inputs, outputs))) return false;
          break;
        case signature("clut"): {
          if (inputs == 0 || inputs > 15 || length < 28) return malformed();
          if (!addStage(gridWeight(inputs))) return false;
          const uint64_t entries = gridEntries(element + 12, 0, inputs, outputs);
          if (!addEntries(entries)) return false;
          if (!has(length, 28, 4 * entries)) return malformed();
          break;
        }
        default:
          if (!addStage(1)) return false;  // an element littlecms skips or refuses
          break;
      }
    }
    return true;
  }

  /// A 'cvst' element of `count` segmented curves, each given by its offset (and size) from 12 and
  /// read, as the element is, as far as it goes.
  bool curveSet(const uint8_t* element, size_t size, uint64_t count) {
    if (count == 0) return addStage(1);
    if (!has(size, 12, 8 * count)) return malformed();
    for (uint64_t i = 0; i < count; ++i) {
      if (!addEntries(1) || !addStage(1)) return false;
      const uint64_t offset = bigEndian32(element + 12 + 8 * i);
      if (!has(size, offset, 12)) return malformed();
      if (!segmentedCurve(element + offset, size - static_cast<size_t>(offset))) return false;
    }
    return true;
  }

  /// 'curf': its segment count at 8, their break points from 12, then the segments: a formula
  /// ('parf': its kind at 8, 4 or 5 parameters) or samples ('samf': their count at 8).
  bool segmentedCurve(const uint8_t* curve, size_t size) {
    if (size < 12 || bigEndian32(curve) != signature("curf")) return malformed();
    const uint64_t segments = profileBigEndian16(curve + 8);
    if (segments == 0) return malformed();
    if (!addSegments(segments)) return false;
    uint64_t offset = 12 + 4 * (segments - 1);
    for (uint64_t i = 0; i < segments; ++i) {
      if (!has(size, offset, 12)) return malformed();
      const uint8_t* segment = curve + offset;
      if (bigEndian32(segment) == signature("parf")) {
        const uint16_t kind = profileBigEndian16(segment + 8);
        if (kind > 2) return malformed();
        offset += 12 + 4 * (kind == 0 ? 4 : 5);
      } else if (bigEndian32(segment) == signature("samf")) {
        const uint64_t samples = bigEndian32(segment + 8);
        if (!addEntries(samples)) return false;
        offset += 12 + 4 * samples;
      } else {
        return malformed();
      }
    }
    return offset <= size ? true : malformed();
  }

  uint64_t segments_ = 0;
  uint64_t entries_ = 0;
  uint64_t stageWeight_ = 0;
  std::string problem_;
};

/// The entry of the profile's tag table (12 bytes: signature, offset, size) for `tag`: the first
/// one, as littlecms takes it; null when there is none. Reads the table's entries that lie within
/// `size`, whatever count it gives.
const uint8_t* tagEntry(const uint8_t* bytes, size_t size, uint32_t tag) {
  const uint64_t tags = size >= 132 ? std::min<uint64_t>(bigEndian32(bytes + 128), (size - 132) / 12) : 0;
  for (uint64_t i = 0; i < tags; ++i) {
    if (bigEndian32(bytes + 132 + 12 * i) == tag) return bytes + 132 + 12 * i;
  }
  return nullptr;
}

/// The table littlecms converts from with `intent` (perceptual, relative colorimetric or
/// saturation: drawingIntent gives no other): the intent's float table (D2Bn) when the profile has
/// one, else its 16-bit table (A2Bn), else the perceptual A2B0; 0 when it has none of them.
uint32_t intentTable(const uint8_t* bytes, size_t size, uint32_t intent) {
  static constexpr uint32_t kFloat[3] = {signature("D2B0"), signature("D2B1"), signature("D2B2")};
  static constexpr uint32_t kTable[3] = {signature("A2B0"), signature("A2B1"), signature("A2B2")};
  for (const uint32_t tag : {kFloat[intent], kTable[intent], kTable[0]}) {
    if (tagEntry(bytes, size, tag) != nullptr) return tag;
  }
  return 0;
}

/// Whether the profile converts `model` pixels by a matrix and curves (grey: one curve).
bool matrixShaper(const uint8_t* bytes, size_t size, ColorModel model) {
  if (model == ColorModel::gray) return tagEntry(bytes, size, signature("kTRC")) != nullptr;
  if (model == ColorModel::cmyk) return false;
  for (const uint32_t tag : {signature("rXYZ"), signature("gXYZ"), signature("bXYZ"), signature("rTRC"),
                             signature("gTRC"), signature("bTRC")}) {
    if (tagEntry(bytes, size, tag) == nullptr) return false;
  }
  return true;
}

/// The tags littlecms reads for its pipeline from `model` pixels to the profile's connection
/// space with `intent`, one drawingIntent gives (as building transforms from profiles of every mix
/// of these tags shows): intentTable's, else the matrix and curves. Converting to its sRGB (a
/// version 4 profile) with the perceptual or saturation intent, littlecms compensates black points:
/// a version 4 profile of a matrix and curves gives its black through its relative colorimetric
/// pipeline, whose tags are read too.
void pipelineTags(const uint8_t* bytes, size_t size, ColorModel model, uint32_t intent, bool blackPoint,
                  std::vector<uint32_t>& tags) {
  const uint32_t table = intentTable(bytes, size, intent);
  if (table != 0) tags.push_back(table);
  if (table == 0 && model == ColorModel::gray) tags.push_back(signature("kTRC"));
  if (table == 0 && model == ColorModel::rgb) tags.insert(tags.end(), {signature("rTRC"), signature("gTRC"), signature("bTRC")});
  const bool perceptual = intent == INTENT_PERCEPTUAL || intent == INTENT_SATURATION;
  if (blackPoint && perceptual && bytes[8] >= 4 && matrixShaper(bytes, size, model)) {
    pipelineTags(bytes, size, model, INTENT_RELATIVE_COLORIMETRIC, false, tags);
  }
}

/// Why the profile's work is over a limit or its tags malformed; empty when it is within them. The
/// profile is well-formed: its tag table and every tag lie inside it. Only the tags the conversion
/// reads are counted, for the intent it will be drawn with; two entries are one tag when their
/// offset and size are both the same (littlecms reads such a tag once, and reads again one that
/// starts where another does but is of another size).
std::string workProblem(const uint8_t* bytes, size_t size, ColorModel model) {
  const size_t tags = bigEndian32(bytes + 128);
  if (tags > kMaxColorProfileTags) return "it has more than " + std::to_string(kMaxColorProfileTags) + " tags";
  std::vector<uint32_t> read;
  pipelineTags(bytes, size, model, drawingIntent(bytes, size), true, read);
  WorkCounter counter;
  std::vector<std::pair<uint32_t, uint32_t>> counted;
  for (const uint32_t tag : read) {
    const uint8_t* entry = tagEntry(bytes, size, tag);
    if (entry == nullptr) continue;
    const std::pair<uint32_t, uint32_t> place(bigEndian32(entry + 4), bigEndian32(entry + 8));
    if (std::find(counted.begin(), counted.end(), place) != counted.end()) continue;
    counted.push_back(place);
    if (!counter.countTag(bytes + place.first, place.second)) {
      return counter.problem().empty() ? "a curve or table of it is malformed" : counter.problem();
    }
  }
  return {};
}

/// One tag whose bytes the copy littlecms is given holds: `length` bytes from `offset` of the
/// profile, padded to 4.
struct TagCopy {
  uint32_t offset = 0;
  uint32_t length = 0;
};

/// The profile as littlecms is given it to build a transform: its header and its tag table whole,
/// but the bytes of only the tags the conversion reads (pipelineTags's, a matrix profile's
/// colorants, and the media black point), so that littlecms holds no copy of the tables it never reads (other intents', the
/// inverse ones, a gamut tag) and can read no tag the work count has not counted. Every other
/// entry points at one 8-byte block of no type: littlecms still finds it (its choice of tables
/// and black points asks whether a tag is there) but cannot read it.
///
/// This gives the copy's start, made from the profile's header and tag table (`table`, of
/// `tableBytes`: the table whole): the header (its length the copy's), the table rewritten and the
/// block of no type; `copies` gets the tags whose bytes follow it, in order.
std::vector<uint8_t> readTagsStart(const uint8_t* table, size_t tableBytes, ColorModel model, uint32_t intent,
                                   std::vector<TagCopy>& copies) {
  std::vector<uint32_t> read;
  pipelineTags(table, tableBytes, model, intent, true, read);
  if (matrixShaper(table, tableBytes, model) && model == ColorModel::rgb) {
    read.insert(read.end(), {signature("rXYZ"), signature("gXYZ"), signature("bXYZ")});
  }
  // The media black point, which a littlecms built to trust it reads for black point compensation
  // (this one finds the black through the pipeline above).
  read.push_back(signature("bkpt"));
  const size_t tags = bigEndian32(table + 128);
  const size_t tableEnd = 132 + 12 * tags;
  std::vector<uint8_t> out(table, table + tableEnd);
  out.resize(tableEnd + 8, 0);  // the block of no type
  uint64_t end = out.size();
  std::vector<bool> copied(tags, false);
  for (size_t i = 0; i < tags; ++i) {
    uint8_t* entry = out.data() + 132 + 12 * i;
    const uint32_t offset = bigEndian32(entry + 4);
    const uint32_t length = bigEndian32(entry + 8);
    // The first entry of a signature is the one littlecms reads; one of the same offset and size
    // as an earlier one copied shares its copy, as littlecms links the two.
    const bool wanted = std::find(read.begin(), read.end(), bigEndian32(entry)) != read.end() &&
                        tagEntry(table, tableBytes, bigEndian32(entry)) == table + 132 + 12 * i;
    size_t same = 0;
    while (same < i && !(copied[same] && bigEndian32(table + 132 + 12 * same + 4) == offset &&
                         bigEndian32(table + 132 + 12 * same + 8) == length)) {
      ++same;
    }
    if (same < i) {
      std::memcpy(entry + 4, out.data() + 132 + 12 * same + 4, 4);
      copied[i] = true;
    } else if (wanted) {
      putBigEndian32(entry + 4, static_cast<uint32_t>(end));
      copies.push_back({offset, length});
      end += (uint64_t{length} + 3) / 4 * 4;
      copied[i] = true;
    } else {
      putBigEndian32(entry + 4, static_cast<uint32_t>(tableEnd));
      putBigEndian32(entry + 8, 8);
    }
  }
  putBigEndian32(out.data(), static_cast<uint32_t>(end));
  return out;
}

/// The copy littlecms is given of the well-formed profile `bytes` (see readTagsStart).
std::vector<uint8_t> readTagsOnly(const uint8_t* bytes, size_t size, ColorModel model, uint32_t intent) {
  std::vector<TagCopy> copies;
  std::vector<uint8_t> out = readTagsStart(bytes, size, model, intent, copies);
  out.reserve(bigEndian32(out.data()));
  for (const TagCopy& copy : copies) {
    out.insert(out.end(), bytes + copy.offset, bytes + copy.offset + copy.length);
    out.resize(out.size() + (-out.size() & 3), 0);
  }
  return out;
}

/// The memory littlecms holds in one transform's context: its live bytes, counted by the memory
/// plug-in below, never more than `cap`. An allocation that would pass the cap is refused, so
/// littlecms fails the transform (every allocation of its is checked) and the process goes on.
struct ContextMemory {
  size_t cap = kMaxColorTransformBytes;
  std::atomic<size_t> live{0};
  std::atomic<bool> refused{false};

  /// Counts `bytes` more as live; false, counting nothing, when they would pass the cap.
  bool reserve(size_t bytes) {
    size_t now = live.load(std::memory_order_relaxed);
    do {
      if (bytes > cap - now) {
        refused.store(true, std::memory_order_relaxed);
        return false;
      }
    } while (!live.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
  }
  void release(size_t bytes) { live.fetch_sub(bytes, std::memory_order_relaxed); }
};

/// Each block the plug-in gives littlecms starts with its size, this far before the pointer given
/// (its free is told no size); the block stays aligned as malloc's are.
constexpr size_t kBlockHeader = alignof(std::max_align_t);

/// What a block of `size` bytes takes of the heap, as counted against the cap: the header, and
/// malloc's own word, rounded up to its 16-byte granule (32 bytes at least). littlecms makes
/// many small blocks (a stage of a pipeline is several), so their overhead counts.
constexpr size_t footprint(size_t size) { return std::max<size_t>(32, (kBlockHeader + size + sizeof(size_t) + 15) / 16 * 16); }

ContextMemory& contextMemory(cmsContext context) {
  return *static_cast<ContextMemory*>(codecs::lcms()->getContextUserData(context));
}

void* contextAllocate(cmsContext context, cmsUInt32Number size) {
  ContextMemory& memory = contextMemory(context);
  if (!memory.reserve(footprint(size))) return nullptr;
  auto* block = static_cast<uint8_t*>(std::malloc(kBlockHeader + size));
  if (block == nullptr) {
    memory.release(footprint(size));
    return nullptr;
  }
  const size_t bytes = size;
  std::memcpy(block, &bytes, sizeof bytes);
  return block + kBlockHeader;
}

void contextFree(cmsContext context, void* pointer) {
  if (pointer == nullptr) return;
  uint8_t* block = static_cast<uint8_t*>(pointer) - kBlockHeader;
  size_t bytes = 0;
  std::memcpy(&bytes, block, sizeof bytes);
  contextMemory(context).release(footprint(bytes));
  std::free(block);
}

void* contextReallocate(cmsContext context, void* pointer, cmsUInt32Number size) {
  if (pointer == nullptr) return contextAllocate(context, size);
  ContextMemory& memory = contextMemory(context);
  uint8_t* block = static_cast<uint8_t*>(pointer) - kBlockHeader;
  size_t old = 0;
  std::memcpy(&old, block, sizeof old);
  const size_t before = footprint(old);
  const size_t after = footprint(size);
  if (after > before && !memory.reserve(after - before)) return nullptr;
  auto* moved = static_cast<uint8_t*>(std::realloc(block, kBlockHeader + size));
  if (moved == nullptr) {
    if (after > before) memory.release(after - before);
    return nullptr;
  }
  if (after < before) memory.release(before - after);
  const size_t bytes = size;
  std::memcpy(moved, &bytes, sizeof bytes);
  return moved + kBlockHeader;
}

/// littlecms's memory plug-in for the contexts transforms are built in (its other allocation
/// functions, left null, go through these three).
cmsPluginMemHandler memoryPlugin = {
    {cmsPluginMagicNumber, 2060, cmsPluginMemHandlerSig, nullptr}, contextAllocate, contextFree, contextReallocate,
    nullptr, nullptr, nullptr};

/// The cap of transforms built from now on (tests lower it), and the hook tests watch builds by.
std::atomic<size_t> transformMemoryCap{kMaxColorTransformBytes};
Mutex hookMutex;
std::function<void(const std::vector<uint8_t>&, bool)> transformHook KV_GUARDED_BY(hookMutex);

void callTransformHook(const std::vector<uint8_t>& profile, bool building) KV_EXCLUDES(hookMutex) {
  std::function<void(const std::vector<uint8_t>&, bool)> hook;
  {
    MutexLock lock(hookMutex);
    hook = transformHook;
  }
  if (hook) hook(profile, building);
}

/// An opened profile, closed when it goes.
class OpenProfile {
 public:
  OpenProfile(const codecs::LCMS& lib, cmsHPROFILE handle) : lib_(lib), handle_(handle) {}
  ~OpenProfile() {
    if (handle_ != nullptr) lib_.closeProfile(handle_);
  }
  OpenProfile(const OpenProfile&) = delete;
  OpenProfile& operator=(const OpenProfile&) = delete;
  [[nodiscard]] cmsHPROFILE get() const { return handle_; }

 private:
  const codecs::LCMS& lib_;
  cmsHPROFILE handle_;
};

/// A transform built in a context of its own, whose memory is capped; the transform and the
/// context are deleted when the last user lets it go.
class BuiltTransform {
 public:
  /// `cap`: the most the build may take, at most the process's cap (transformMemoryCap).
  BuiltTransform(const codecs::LCMS& lib, size_t cap) : lib_(lib) {
    memory_.cap = std::min(cap, transformMemoryCap.load(std::memory_order_relaxed));
    context_ = lib.createContext(&memoryPlugin, &memory_);
  }
  ~BuiltTransform() {
    if (handle_ != nullptr) lib_.deleteTransform(handle_);
    if (context_ != nullptr) lib_.deleteContext(context_);
  }
  BuiltTransform(const BuiltTransform&) = delete;
  BuiltTransform& operator=(const BuiltTransform&) = delete;

  /// Builds the transform of `model` pixels from `profile` to sRGB with `intent`: RGB pixels are
  /// converted in place, alpha kept; grey values and inks into R, G, B. False when littlecms could
  /// not, or would have needed more memory than the cap.
  bool build(const std::vector<uint8_t>& profile, ColorModel model, uint32_t intent) {
    if (context_ == nullptr) return false;
    const std::vector<uint8_t> read = readTagsOnly(profile.data(), profile.size(), model, intent);
    const OpenProfile source(
        lib_, lib_.openProfileFromMem(context_, read.data(), static_cast<cmsUInt32Number>(read.size())));
    const OpenProfile sRGB(lib_, lib_.createSRGBProfile(context_));
    if (source.get() == nullptr || sRGB.get() == nullptr) return false;
    const cmsUInt32Number in = model == ColorModel::rgb ? TYPE_RGBA_8 : model == ColorModel::gray ? TYPE_GRAY_8 : TYPE_CMYK_8;
    const cmsUInt32Number out = model == ColorModel::rgb ? TYPE_RGBA_8 : TYPE_RGB_8;
    handle_ = lib_.createTransform(context_, source.get(), in, sRGB.get(), out, intent,
                                   model == ColorModel::rgb ? cmsFLAGS_COPY_ALPHA : 0);
    return handle_ != nullptr;
  }

  /// What littlecms holds for the transform once it is built (its blocks as the cap counts them):
  /// what an image drawn through it keeps beside its own memory.
  [[nodiscard]] size_t keptBytes() const { return memory_.live.load(std::memory_order_relaxed); }

  /// The cap littlecms asked for more memory than while building; 0 when it did not.
  [[nodiscard]] size_t capPassed() const {
    return memory_.refused.load(std::memory_order_relaxed) ? memory_.cap : 0;
  }

  /// Converts `count` pixels (littlecms's transforms may be used from several threads at once).
  void run(const void* in, void* out, size_t count) const {
    lib_.doTransform(handle_, in, out, static_cast<cmsUInt32Number>(count));
  }

 private:
  const codecs::LCMS& lib_;
  ContextMemory memory_;  // outlives the context, whose blocks it counts
  cmsContext context_ = nullptr;
  cmsHTRANSFORM handle_ = nullptr;
};

/// One transform of the cache: the profile's bytes (shared with the images that carry them), the
/// intent and model it converts with, and the transform, null when none could be built (then the
/// cap littlecms needed more memory than, 0 when that was not why).
struct CachedTransform {
  ColorProfile profile;
  uint32_t intent = 0;
  ColorModel model = ColorModel::rgb;
  std::shared_ptr<const BuiltTransform> transform;
  size_t capPassed = 0;
  /// What littlecms kept for the transform when that was more than the decode could spare: the
  /// transform let go, never kept; 0 otherwise.
  size_t keptTooMuch = 0;
  uint64_t lastUse = 0;

  [[nodiscard]] bool is(const uint8_t* bytes, size_t size, ColorModel otherModel, uint32_t otherIntent) const {
    return model == otherModel && intent == otherIntent && profile->size() == size &&
           (profile->data() == bytes || std::memcmp(profile->data(), bytes, size) == 0);
  }
};

/// What littlecms keeps for the transform of a profile that was dropped for it, so the next image
/// with that profile is judged before its transform is built again: the profile by its size and a
/// hash of its bytes (its bytes are not held), the model and intent.
struct JudgedProfile {
  uint64_t hash = 0;
  size_t size = 0;
  ColorModel model = ColorModel::rgb;
  uint32_t intent = 0;
  size_t kept = 0;
  uint64_t lastUse = 0;
};

/// The most profiles whose transforms were dropped for their memory are remembered.
constexpr size_t kJudgedProfiles = 16;

/// FNV-1a of `size` bytes.
uint64_t profileHash(const uint8_t* bytes, size_t size) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3u;
  return hash;
}

/// The transforms built in this process, the least recently used one replaced past
/// kColorTransformCacheEntries. A transform that keeps more than the decode that built it can spare
/// is let go, never kept, and what it kept remembered (JudgedProfile). A transform is built outside
/// the lock, so that one slow profile holds up no other: other profiles' transforms are found and
/// built meanwhile. A profile is built by one thread at a time: another thread meeting it waits for
/// that build (bounded, as its own would be, by the work limits and kMaxColorTransformBytes) rather
/// than build it again.
class TransformCache {
 public:
  // settle's keeping a transform never allocates, so nothing can throw between a build's end and
  // the wake-up of the threads waiting for it.
  TransformCache() {
    entries_.reserve(kColorTransformCacheEntries);
    judged_.reserve(kJudgedProfiles);
  }

  /// The profile's bytes as the cache holds them and the transform of `model` pixels from them to
  /// sRGB with `intent` (null transform when littlecms could build none), built on first use when
  /// `build` is given (nothing, when it is not and none was built).
  /// `owned`, when given, holds `bytes` and is taken for the cache's copy. A build may take at most
  /// `cap` bytes, and what the transform keeps must be within `keptMemory`: else it is let go
  /// (keptTooMuch), and so is the next build of the profile judged, before it is made, by what
  /// littlecms kept for it.
  CachedTransform find(const uint8_t* bytes, size_t size, ColorModel model, uint32_t intent,
                       const codecs::LCMS* build, std::vector<uint8_t>* owned = nullptr,
                       size_t cap = kMaxColorTransformBytes, uint64_t keptMemory = UINT64_MAX) KV_EXCLUDES(mutex_) {
    const uint64_t hash = build != nullptr ? profileHash(bytes, size) : 0;
    UniqueLock lock(mutex_);
    for (;;) {
      for (CachedTransform& entry : entries_) {
        if (entry.is(bytes, size, model, intent)) {
          entry.lastUse = ++clock_;
          return entry;
        }
      }
      if (build == nullptr) return {};
      const auto underWay = std::find_if(building_.begin(), building_.end(), [&](const CachedTransform& entry) {
        return entry.is(bytes, size, model, intent);
      });
      if (underWay == building_.end()) break;
      callTransformHook(*underWay->profile, false);
      done_.wait(lock);
    }
    for (JudgedProfile& judged : judged_) {
      if (judged.hash == hash && judged.size == size && judged.model == model && judged.intent == intent &&
          judged.kept > keptMemory) {
        judged.lastUse = ++clock_;
        CachedTransform dropped;
        dropped.keptTooMuch = judged.kept;
        return dropped;
      }
    }
    CachedTransform made;
    made.profile = owned != nullptr ? std::make_shared<const std::vector<uint8_t>>(std::move(*owned))
                                    : std::make_shared<const std::vector<uint8_t>>(bytes, bytes + size);
    made.intent = intent;
    made.model = model;
    building_.push_back(made);
    lock.unlock();
    try {
      made.transform = make(*made.profile, model, intent, *build, cap, made.capPassed);
    } catch (...) {
      lock.lock();
      settle(made, false);
      throw;
    }
    // One that keeps more than the decode can spare is let go, its memory with it.
    if (made.transform && made.transform->keptBytes() > keptMemory) {
      made.keptTooMuch = made.transform->keptBytes();
      made.transform.reset();
    }
    lock.lock();
    if (made.keptTooMuch != 0) remember(JudgedProfile{hash, size, model, intent, made.keptTooMuch, 0});
    // A build that failed for a cap below the process's own is not kept: a decode with more to
    // spare builds it again; nor is one let go for what it keeps.
    settle(made, made.keptTooMuch == 0 && (made.transform || made.capPassed == 0 ||
                                           made.capPassed >= transformMemoryCap.load(std::memory_order_relaxed)));
    return made;
  }

  [[nodiscard]] size_t built() const { return built_.load(std::memory_order_relaxed); }

 private:
  /// The transform built, null when littlecms could build none (`capPassed`: the cap it needed
  /// more memory than, when that is why; else 0).
  std::shared_ptr<const BuiltTransform> make(const std::vector<uint8_t>& profile, ColorModel model, uint32_t intent,
                                             const codecs::LCMS& lib, size_t cap, size_t& capPassed) KV_EXCLUDES(mutex_) {
    built_.fetch_add(1, std::memory_order_relaxed);
    callTransformHook(profile, true);
    auto transform = std::make_shared<BuiltTransform>(lib, cap);
    const bool built = transform->build(profile, model, intent);
    capPassed = transform->capPassed();
    return built ? std::move(transform) : nullptr;
  }

  /// `judged` remembered in place of the least recently used one past kJudgedProfiles (never
  /// allocating: room for all is reserved).
  void remember(JudgedProfile judged) noexcept KV_REQUIRES(mutex_) {
    judged.lastUse = ++clock_;
    for (JudgedProfile& known : judged_) {
      if (known.hash == judged.hash && known.size == judged.size && known.model == judged.model &&
          known.intent == judged.intent) {
        known = judged;
        return;
      }
    }
    if (judged_.size() < kJudgedProfiles) {
      judged_.push_back(judged);
      return;
    }
    *std::min_element(judged_.begin(), judged_.end(),
                      [](const JudgedProfile& a, const JudgedProfile& b) { return a.lastUse < b.lastUse; }) = judged;
  }

  /// The build of `made` ended: no longer under way, kept (when `keep`) in place of the least
  /// recently used transform past kColorTransformCacheEntries; its waiters are woken. Throws
  /// nothing: `entries_` has room for every transform kept, and copying one copies pointers.
  void settle(CachedTransform& made, bool keep) noexcept KV_REQUIRES(mutex_) {
    building_.erase(std::find_if(building_.begin(), building_.end(),
                                 [&](const CachedTransform& entry) { return entry.profile == made.profile; }));
    if (keep) {
      made.lastUse = ++clock_;
      if (entries_.size() < kColorTransformCacheEntries) {
        entries_.push_back(made);
      } else {
        *std::min_element(entries_.begin(), entries_.end(), [](const CachedTransform& a, const CachedTransform& b) {
          return a.lastUse < b.lastUse;
        }) = made;
      }
    }
    done_.notify_all();
  }

  Mutex mutex_;
  CondVar done_;  // a build ended
  std::vector<CachedTransform> entries_ KV_GUARDED_BY(mutex_);
  std::vector<CachedTransform> building_ KV_GUARDED_BY(mutex_);  // the profiles under way, no transform yet
  std::vector<JudgedProfile> judged_ KV_GUARDED_BY(mutex_);
  uint64_t clock_ KV_GUARDED_BY(mutex_) = 0;
  std::atomic<size_t> built_{0};
};

TransformCache& transformCache() {
  static auto* cache = new TransformCache();  // leaked: used until exit, by any thread
  return *cache;
}

ColorModel modelOf(PixelOrder order) {
  switch (order) {
    case PixelOrder::RGBA:
    case PixelOrder::premultipliedBGRA: break;
    case PixelOrder::grayRGBA: return ColorModel::gray;
    case PixelOrder::CMYK:
    case PixelOrder::invertedCMYK: return ColorModel::cmyk;
  }
  return ColorModel::rgb;
}

/// `count` pixels of `order` converted by `transform`, in pieces through a scratch buffer where
/// the transform's layout is not theirs.
void convertPixels(const BuiltTransform& transform, uint8_t* pixels, size_t count, PixelOrder order) {
  constexpr size_t kPiece = 1024;
  uint8_t in[kPiece * 4];
  uint8_t out[kPiece * 3];
  for (size_t done = 0; done < count; done += kPiece) {
    const size_t n = std::min(kPiece, count - done);
    uint8_t* p = pixels + done * 4;
    switch (order) {
      case PixelOrder::RGBA: transform.run(p, p, n); break;
      case PixelOrder::premultipliedBGRA:
        // Straight RGBA to convert, premultiplied again after (a clear pixel stays clear).
        for (size_t i = 0; i < n; ++i) {
          const uint32_t alpha = p[4 * i + 3];
          for (int c = 0; c < 3; ++c) {
            const uint32_t value = p[4 * i + 2 - c];
            in[4 * i + c] = alpha == 0 ? 0 : static_cast<uint8_t>(std::min<uint32_t>(255, (value * 255 + alpha / 2) / alpha));
          }
          in[4 * i + 3] = static_cast<uint8_t>(alpha);
        }
        transform.run(in, in, n);
        for (size_t i = 0; i < n; ++i) {
          const uint32_t alpha = p[4 * i + 3];
          for (int c = 0; c < 3; ++c) p[4 * i + 2 - c] = static_cast<uint8_t>((in[4 * i + c] * alpha + 127) / 255);
        }
        break;
      case PixelOrder::grayRGBA:
        for (size_t i = 0; i < n; ++i) in[i] = p[4 * i];
        transform.run(in, out, n);
        for (size_t i = 0; i < n; ++i) std::memcpy(p + 4 * i, out + 3 * i, 3);
        break;
      case PixelOrder::CMYK:
      case PixelOrder::invertedCMYK:
        for (size_t i = 0; i < 4 * n; ++i) in[i] = order == PixelOrder::CMYK ? p[i] : static_cast<uint8_t>(255 - p[i]);
        transform.run(in, out, n);
        for (size_t i = 0; i < n; ++i) {
          std::memcpy(p + 4 * i, out + 3 * i, 3);
          p[4 * i + 3] = 255;
        }
        break;
    }
  }
}

const char* modelName(ColorModel model) {
  switch (model) {
    case ColorModel::rgb: break;
    case ColorModel::gray: return "grey";
    case ColorModel::cmyk: return "CMYK";
  }
  return "RGB";
}

}  // namespace

std::string colorProfileProblem(const uint8_t* bytes, size_t size, ColorModel model) {
  if (bytes == nullptr || size == 0) return "it is empty";
  if (!wellFormed(bytes, size, size)) return "its header or tag table is malformed";
  if (!describes(bytes, model)) return std::string("it is no profile of ") + modelName(model) + " pixels";
  return workProblem(bytes, size, model);
}

uint32_t drawingIntent(const uint8_t* bytes, size_t size) {
  // The header's rendering intent, at 64.
  uint32_t intent = size >= 68 ? bigEndian32(bytes + 64) : INTENT_PERCEPTUAL;
  if (intent == INTENT_ABSOLUTE_COLORIMETRIC) intent = INTENT_RELATIVE_COLORIMETRIC;
  if (intent != INTENT_RELATIVE_COLORIMETRIC && intent != INTENT_SATURATION) return INTENT_PERCEPTUAL;
  // A profile with none of the tables littlecms reads for the intent but a perceptual float table
  // is drawn with that.
  if (intentTable(bytes, size, intent) != 0) return intent;
  return tagEntry(bytes, size, signature("D2B0")) != nullptr ? INTENT_PERCEPTUAL : intent;
}

namespace {

/// usableColorProfile's work; `owned`, when given, holds `bytes` and is taken for the kept copy.
ColorProfile usableProfile(const uint8_t* bytes, size_t size, ColorModel model, std::vector<uint8_t>* owned,
                           size_t transformMemory, uint64_t keptMemory) {
  if (bytes == nullptr || size == 0) return nullptr;
  std::string problem = colorProfileProblem(bytes, size, model);
  const codecs::LCMS* lib = codecs::lcms();
  if (problem.empty() && lib == nullptr) problem = "littlecms cannot be loaded";
  if (problem.empty()) {
    CachedTransform cached = transformCache().find(bytes, size, model, drawingIntent(bytes, size), lib, owned,
                                                   transformMemory, keptMemory);
    if (cached.transform && cached.transform->keptBytes() <= keptMemory) return cached.profile;
    const size_t kept = cached.transform ? cached.transform->keptBytes() : cached.keptTooMuch;
    problem = kept != 0 ? "littlecms keeps " + megabytes(kept) +
                              " of memory to convert from it to sRGB, more than its image's decode can spare (" +
                              megabytes(keptMemory) + ")"
              : cached.capPassed != 0
                  ? "littlecms needs more than " + megabytes(cached.capPassed) + " of memory to convert from it to sRGB"
                  : "littlecms gives no conversion from it to sRGB";
  }
  reportDroppedColorProfile(problem);
  return nullptr;
}

/// The bytes of a tag whose work is counted before it is copied: every table's size and every
/// curve's and element's place lie in a tag's first bytes, unless it is of tens of thousands of
/// them.
constexpr size_t kTagBytesCountedFirst = 64 * 1024;

}  // namespace

ColorProfile usableColorProfile(const uint8_t* bytes, size_t size, ColorModel model) {
  return usableProfile(bytes, size, model, nullptr, kMaxColorTransformBytes, UINT64_MAX);
}

ColorProfile usableColorProfile(std::vector<uint8_t>&& bytes, ColorModel model, size_t transformMemory,
                                uint64_t keptMemory) {
  return usableProfile(bytes.data(), bytes.size(), model, &bytes, transformMemory, keptMemory);
}

void reportDroppedColorProfile(const std::string& why) {
  reportDiagnostic("an embedded colour profile is dropped and the image kept as sRGB: " + why);
}

std::vector<uint8_t> colorProfileTagsForDrawing(uint64_t size, const ColorProfileReader& read, ColorModel model,
                                                uint64_t maxBytes, std::string& problem) {
  problem.clear();
  const auto fail = [&problem](std::string why) {
    problem = std::move(why);
    return std::vector<uint8_t>();
  };
  const char* const malformed = "its header or tag table is malformed";
  std::vector<uint8_t> table(132);
  if (size < table.size() || size > UINT32_MAX || !read(0, table.size(), table.data())) return fail(malformed);
  const uint64_t tags = bigEndian32(table.data() + 128);
  if (tags > kMaxColorProfileTags) return fail("it has more than " + std::to_string(kMaxColorProfileTags) + " tags");
  if (132 + 12 * tags > size) return fail(malformed);
  table.resize(132 + 12 * tags);
  if (!read(132, table.size() - 132, table.data() + 132) || !wellFormed(table.data(), table.size(), size)) {
    return fail(malformed);
  }
  if (!describes(table.data(), model)) return fail(std::string("it is no profile of ") + modelName(model) + " pixels");
  std::vector<TagCopy> copies;
  std::vector<uint8_t> out = readTagsStart(table.data(), table.size(), model, drawingIntent(table.data(), table.size()), copies);
  // The work of the tags read, counted on their first bytes: a limit passed there is passed by the
  // whole tag (the count reads no further than the bytes it has); a tag that ends there for the
  // count is counted whole once copied (usableColorProfile).
  WorkCounter counter;
  std::vector<uint8_t> first;
  for (const TagCopy& copy : copies) {
    first.resize(std::min<size_t>(copy.length, kTagBytesCountedFirst));
    if (!read(copy.offset, first.size(), first.data())) return fail(malformed);
    if (counter.countTag(first.data(), first.size())) continue;
    if (counter.problem() != WorkCounter::kMalformed) return fail(counter.problem());
    if (first.size() == copy.length) return fail(counter.problem());
    break;
  }
  const uint64_t kept = bigEndian32(out.data());
  if (kept > maxBytes) return fail(colorProfileOverMemory(kept, maxBytes));
  out.reserve(kept);
  for (const TagCopy& copy : copies) {
    const size_t at = out.size();
    out.resize(at + (uint64_t{copy.length} + 3) / 4 * 4, 0);
    if (!read(copy.offset, copy.length, out.data() + at)) return fail(malformed);
  }
  return out;
}

std::string colorProfileOverMemory(uint64_t bytes, uint64_t spare) {
  return "its " + megabytes(bytes) + " do not fit in the memory its image's decode can spare (" + megabytes(spare) + ")";
}

ColorProfile colorProfileWithin(uint64_t size, const ColorProfileReader& read, ColorModel model, const ProfileRoom& room,
                                uint64_t alsoHeld) {
  if (size == 0) return nullptr;
  const uint64_t needed = size + alsoHeld;
  const uint64_t spare = room.spare();
  if (needed > spare || size > SIZE_MAX) {
    reportDroppedColorProfile(colorProfileOverMemory(needed, spare));
    return nullptr;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (!read(0, bytes.size(), bytes.data())) {
    reportDroppedColorProfile("its bytes cannot be read");
    return nullptr;
  }
  return usableColorProfile(std::move(bytes), model,
                            static_cast<size_t>(std::min<uint64_t>(room.whileBuilt(needed), kMaxColorTransformBytes)),
                            spare - needed);
}

ColorProfile colorProfileWithin(const uint8_t* bytes, size_t size, ColorModel model, const ProfileRoom& room,
                                uint64_t alsoHeld) {
  if (bytes == nullptr) return nullptr;
  const auto copy = [bytes](uint64_t offset, size_t count, uint8_t* out) {
    std::memcpy(out, bytes + offset, count);
    return true;
  };
  return colorProfileWithin(size, copy, model, room, alsoHeld);
}

bool convertToSRGB(uint8_t* pixels, size_t count, PixelOrder order, const std::vector<uint8_t>& profile) {
  if (pixels == nullptr || count == 0 || profile.empty()) return false;
  const ColorModel model = modelOf(order);
  const uint32_t intent = drawingIntent(profile.data(), profile.size());
  // Profiles reach here through usableColorProfile, their transform built; one from elsewhere (or
  // one the cache has let go) is checked first all the same.
  CachedTransform cached = transformCache().find(profile.data(), profile.size(), model, intent, nullptr);
  if (!cached.profile) {
    const codecs::LCMS* lib = codecs::lcms();
    if (lib == nullptr || !colorProfileProblem(profile.data(), profile.size(), model).empty()) return false;
    cached = transformCache().find(profile.data(), profile.size(), model, intent, lib);
  }
  if (!cached.transform) return false;
  convertPixels(*cached.transform, pixels, count, order);
  return true;
}

size_t colorTransformsBuilt() { return transformCache().built(); }

void setColorTransformMemoryCapForTesting(size_t bytes) {
  transformMemoryCap.store(bytes == 0 ? kMaxColorTransformBytes : bytes, std::memory_order_relaxed);
}

void withColorContextForTesting(size_t cap, const std::function<void(void* context)>& use) {
  const codecs::LCMS* lib = codecs::lcms();
  if (lib == nullptr) return;
  ContextMemory memory;
  memory.cap = cap;
  cmsContext context = lib->createContext(&memoryPlugin, &memory);
  if (context == nullptr) return;
  use(context);
  lib->deleteContext(context);
}

void setColorTransformHookForTesting(std::function<void(const std::vector<uint8_t>& profile, bool building)> hook) {
  MutexLock lock(hookMutex);
  transformHook = std::move(hook);
}

}  // namespace platform
