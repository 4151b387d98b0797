/*
 * Picks the newest numbered table file of a directory, strips its optional envelope, verifies the
 * bytes and serves reads by slot from them. Constructing a store opens the blob in the base class;
 * verifyStore then locates the body and calls back into verifyBuffer. Only when both pass is root_
 * set and the position of each vector recorded, so a null root_ marks an unusable file and reads
 * fall back to their defaults. Scalar and string reads go straight to the blob's bytes, which must
 * therefore stay loaded while the store is in use. Experiment versions and unit ids are instead
 * copied out once, on first use.
 */
#include "rezadivuzizu/storage/value_store.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "platform/files/file_system.h"
#include "rezadivuzizu/storage/config_table_generated.h"
#include "rezadivuzizu/storage/flatbuffer_reading.h"

namespace rezadivuzizu {

using flatbuffer_reading::load;

// --- Choosing the current file -------------------------------------------------------------------

namespace {
// The whole stem must be a number that fits 32 bits: "12" gives 12, while "12a", an empty stem or
// an overflowing one gives -1.
int32_t parseGeneration(std::string_view stem) {
  int32_t value = -1;
  auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), value);
  if (ec != std::errc() || end != stem.data() + stem.size()) return -1;
  return value;
}
}  // namespace

std::pair<std::string, int32_t> findPathToLatestFlatbuffer(const std::string& dir,
                                                           platform::Ref<platform::Error>* error) {
  // A missing directory is an ordinary empty result and leaves `error` untouched; only a failed
  // listing can fill it.
  if (!fileExists(dir, nullptr)) return {{}, -1};
  auto names = platform::fs::contentsOfDirectory(dir, error);
  if (!names) return {{}, -1};
  std::string best;
  int32_t bestGeneration = -1;
  for (const std::string& name : *names) {
    if (!name.ends_with(".mctable")) continue;
    std::string stem = name.substr(0, name.find('.'));
    // A table without its sidecar is passed over even when its number is the highest.
    if (stem.empty() || !fileExists(dir + stem + ".meta", nullptr)) continue;
    int32_t generation = parseGeneration(stem);
    // Compared as numbers, so 10 beats 9 although "9" sorts later as text. Starting from -1 with a
    // strict comparison, unparsable and negative names can never win, and of two equal generations
    // the first one listed stays.
    if (generation > bestGeneration) {
      bestGeneration = generation;
      best = dir + name;
    }
  }
  return {best, bestGeneration};
}

// --- Envelope ------------------------------------------------------------------------------------

bool bodyOfValueStoreFile(const uint8_t* data, uint32_t size, const uint8_t** body, uint32_t* bodySize) {
  // Without the two opening marker bytes the file counts as a bare body. The size test comes first
  // so that neither byte is read from a shorter file.
  if (size < 2 || data[0] != 0x3C || data[1] != 0xF1) {
    *body = data;
    *bodySize = size;
    return true;
  }
  // The minimum of 11 bytes keeps the header reads and the closing marker within the file. The
  // total size stored at byte 4 must match exactly, so a file cut short or extended is refused.
  if (size < 11 || data[2] > 1 || load<uint32_t>(data + 4) != size || data[size - 2] != 0x3C ||
      data[size - 1] != 0xF1)
    return false;
  uint32_t offset = data[3];
  // At least one body byte must remain before the two-byte closing marker. With a size of 100 and
  // an offset of 13 the body is 100 - 2 - 13 = 85 bytes.
  if (offset >= size - 2) return false;
  *body = data + offset;
  *bodySize = size - 2 - offset;
  return true;
}

// --- Store base ------------------------------------------------------------------------------------

KVRezadiVuzizuStoreBase::KVRezadiVuzizuStoreBase(std::string path, std::shared_ptr<KVRezadiVuzizuErrorLogger> errorLogger,
                                                 bool inMemory, bool inCache)
    : errorLogger_(std::move(errorLogger)), path_(std::move(path)) {
  // Opened from the members, because both parameters have already been moved from here.
  blob_ = openFileBlob(path_, errorLogger_, inMemory, inCache);
}

KVRezadiVuzizuStoreBase::~KVRezadiVuzizuStoreBase() = default;

bool KVRezadiVuzizuStoreBase::hasContent() const { return blob_ && blob_->hasContent(); }

bool KVRezadiVuzizuStoreBase::verifyBuffer(const uint8_t*, uint32_t) const { return true; }

namespace {
constexpr int32_t kVerifyStoreMarker = 0xD01160;  // module 208, marker 4448
constexpr int16_t kMarkerActionEnd = 2;

/// Whether the file at `path` exists with no bytes (status read without following errors).
bool isEmptyFile(const std::string& path) {
  const auto stamp = platform::fs::fileStamp(path);
  return stamp && stamp->regularFile && stamp->size == 0;
}
}  // namespace

bool KVRezadiVuzizuStoreBase::verifyStore(bool deleteCorrupted, int readType, int callsite, std::string* reasonOut) {
  // Markers are sent only when the error logger is also a full logger; otherwise, or with no
  // logger, the cast gives null and the marker steps are skipped. A started marker must be ended
  // on both the success and the failure path.
  auto* markers = dynamic_cast<KVRezadiVuzizuLogger*>(errorLogger_.get());
  int32_t instanceKey = 0;
  if (markers) {
    instanceKey = markers->newInstanceKey();
    markers->markerStart(kVerifyStoreMarker, instanceKey);
    markers->markerAnnotate(kVerifyStoreMarker, instanceKey,
                            {{"readType", std::to_string(readType)},
                             {"callsite", std::to_string(callsite)},
                             {"deleteCorruptedFile", deleteCorrupted ? "1" : "0"}});
  }
  std::string reason;
  // Only bytes that were read and found wrong, or a file with no bytes at all, condemn the file;
  // a failure to open, size or map it (too many open files, no memory) may pass.
  bool condemned = true;
  // Asks the blob and not the virtual hasContent(): the value store's override looks at root_,
  // which is still null while verification runs.
  if (!blob_ || !blob_->hasContent()) {
    if (isEmptyFile(path_)) {
      reason = "empty";
    } else {
      reason = "unreadable";
      condemned = false;
    }
  } else if (!bodyOfValueStoreFile(blob_->data(), blob_->size(), &body_, &bodySize_)) {
    reason = "verifyAndLoadBody";
  } else if (!verifyBuffer(body_, bodySize_)) {
    reason = "verifyBuffer";
  }
  // Written before the outcome is acted on, so success also overwrites an older reason with the
  // empty string.
  if (reasonOut) *reasonOut = reason;
  if (reason.empty()) {
    if (markers) {
      markers->markerAnnotate(kVerifyStoreMarker, instanceKey, {{"result", "Success"}});
      markers->markerEnd(kVerifyStoreMarker, instanceKey, kMarkerActionEnd);
    }
    return true;
  }
  // Both fields may already point into the blob, since the envelope step fills them before
  // verifyBuffer runs. They are cleared before the content is released so that body() never
  // returns a dangling pointer.
  body_ = nullptr;
  bodySize_ = 0;
  if (errorLogger_) {
    errorLogger_->logError("DiskCorruptionError",
                           "verifyStore:readType=" + std::to_string(readType) + ",callsite=" + std::to_string(callsite) +
                               ",delete=" + (deleteCorrupted ? "1" : "0"),
                           "Fail reason:" + reason + ", file:" + path_);
  }
  if (markers) {
    markers->markerAnnotate(kVerifyStoreMarker, instanceKey, {{"reason", reason}, {"result", "Fail"}});
    markers->markerEnd(kVerifyStoreMarker, instanceKey, kMarkerActionEnd);
  }
  if (blob_) blob_->releaseContent();
  if (deleteCorrupted && condemned && !path_.empty()) rezadivuzizu::deleteCorruptedFile(path_, errorLogger_.get());
  return false;
}

// --- Value store -------------------------------------------------------------------------------------

namespace fr = flatbuffer_reading;

KVRezadiVuzizuValueStore::KVRezadiVuzizuValueStore(std::string path, std::shared_ptr<KVRezadiVuzizuErrorLogger> errorLogger,
                                                   bool inMemory, bool inCache, int callsite, bool deleteCorrupted)
    : KVRezadiVuzizuStoreBase(std::move(path), std::move(errorLogger), inMemory, inCache) {
  epVersions_.max_load_factor(1.0f);
  // inCache takes precedence when both flags are set.
  int readType = inCache ? kReadInCache : inMemory ? kReadInMemory : kReadMemoryMap;
  // Called here and not in the base constructor, where the virtual verifyBuffer would still
  // resolve to the base version that accepts every buffer. Returning early leaves root_ null and
  // the vectors empty, which is what makes later reads give defaults.
  if (!verifyStore(deleteCorrupted, readType, callsite, &failureReason_)) return;
  root_ = body_ + load<uint32_t>(body_);
  // Entry v is the table field behind enumerator v of Vec, so the two lists must change together:
  // kBools is field 1, kLoggingIds field 11 and kBoolTiers field 23.
  static constexpr int kFieldOfVec[kVecCount] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 23, 24, 25, 26};
  for (int v = 0; v < kVecCount; ++v) {
    const uint8_t* vector = fr::offsetField(root_, kFieldOfVec[v]);
    if (!vector) continue;
    // A FlatBuffers vector is a 32-bit element count followed by the elements, hence the step of
    // 4. An absent vector keeps a null pointer and a count of 0.
    vectors_[v] = {vector + 4, load<uint32_t>(vector)};
    // The size cache covers only the first 11 vectors; the tier vectors are bounded by their own
    // count.
    if (v < 11) configTableVectorSizeCache_[v] = vectors_[v].count;
  }
}

KVRezadiVuzizuValueStore::~KVRezadiVuzizuValueStore() = default;

bool KVRezadiVuzizuValueStore::verifyBuffer(const uint8_t* body, uint32_t size) const {
  // The verifier's own limit: larger buffers are not FlatBuffers at all.
  if (!body || size < 4 || size >= FLATBUFFERS_MAX_BUFFER_SIZE) return false;
  // Pre-check: the root table's vtable reaches field 12 and it holds the magic number.
  uint32_t rootOffset = load<uint32_t>(body);
  // Widened to 64 bits, as an offset near the 32-bit limit would wrap and pass the test.
  if (uint64_t{rootOffset} + 4 > size) return false;
  // A table begins with a signed distance back to its vtable, so the vtable may lie on either side
  // of the table and the result has to be checked at both ends.
  int64_t vtable = int64_t{rootOffset} - load<int32_t>(body + rootOffset);
  // A vtable has 4 bytes of header and 2 bytes per field, so the entry of field 12 is at 4 + 2 *
  // 12 = 28 and ends at 30.
  if (vtable < 0 || vtable + 30 > int64_t{size}) return false;
  uint16_t vtableLength = load<uint16_t>(body + vtable);
  if (vtableLength <= 28) return false;
  uint16_t magicOffset = load<uint16_t>(body + vtable + 28);
  // An entry of 0 means that the field is absent from the table.
  if (magicOffset == 0 || uint64_t{rootOffset} + magicOffset + 4 > size) return false;
  if (load<int32_t>(body + rootOffset + magicOffset) != kValueStoreMagic) return false;
  // The verifier reads offsets and lengths as words in place, so it gets a body that starts on an
  // 8-byte boundary: one that does not (the envelope's H may be any value, 13 for instance) is
  // verified in an aligned copy, which holds the same bytes at the same offsets and so gets the
  // same verdict. The reads after verification copy every scalar out (flatbuffer_reading.h) and
  // need no alignment, so the store keeps using the file's own bytes.
  std::unique_ptr<uint64_t[]> aligned;
  if (reinterpret_cast<uintptr_t>(body) % alignof(uint64_t) != 0) {
    // Rounds up to whole words with room for the tail: 85 bytes take 85 / 8 + 1 = 11 words, or 88
    // bytes. The buffer is declared outside this block because the verifier still reads it below.
    aligned.reset(new (std::nothrow) uint64_t[size / sizeof(uint64_t) + 1]);
    if (!aligned) return false;
    std::memcpy(aligned.get(), body, size);
    body = reinterpret_cast<const uint8_t*>(aligned.get());
  }
  flatbuffers::Verifier verifier(body, size, /*max_depth=*/64, /*max_tables=*/1000000, /*check_alignment=*/false);
  // The null argument means that no file identifier is demanded; the magic number checked above
  // does that job.
  return verifier.VerifyBuffer<fb::ConfigTable>(nullptr);
}

uint8_t KVRezadiVuzizuValueStore::getBoolData(uint32_t slotId) const {
  const VectorRef& bools = vectors_[kBools];
  uint32_t cached = configTableVectorSizeCache_[kBools];
  if (!root_ || !bools.elements || slotId >= cached) return kNoBoolValue;
  // Reads the length word in front of the elements again. It equalled the cached size at
  // construction, so a smaller value now means the bytes have changed underneath the store; that
  // is reported and no value is returned.
  uint32_t actual = load<uint32_t>(bools.elements - 4);
  if (slotId < actual) return bools.elements[slotId];
  if (diagnosticLogger_) {
    diagnosticLogger_->logError("DiskCorruptionError", "KVRezadiVuzizuValueStore::getBoolData",
                                "slotId >= bools()->size(), but passed configTableVectorSizeCache_ check. slotId:" +
                                    std::to_string(slotId) + ", boolsSize:" + std::to_string(actual) +
                                    ", cachedBoolsSize:" + std::to_string(cached));
  }
  return kNoBoolValue;
}

std::string_view KVRezadiVuzizuValueStore::getStringData(uint32_t slotId, uint32_t info,
                                                         std::string_view defaultValue) const {
  // The info word must have both bits of 0x11 clear. kMissingInfoWord ends in 0x11, so passing on
  // the info of a missing slot yields the default.
  if (!isStringReadable(slotId, info) || !vectors_[kStrings].elements) return defaultValue;
  return fr::stringAt(vectors_[kStrings].elements, slotId);
}

// Returns a copy, which stays valid after the store is gone, unlike the view from getStringData.
std::string KVRezadiVuzizuValueStore::getLoggingId(uint32_t index) const {
  if (!vectors_[kLoggingIds].elements || index >= configTableVectorSizeCache_[kLoggingIds]) return {};
  return std::string(fr::stringAt(vectors_[kLoggingIds].elements, index));
}

uint8_t KVRezadiVuzizuValueStore::getTier(int32_t valueType, uint32_t slotId) const {
  if (valueType == 0 || !root_) return kNoTier;
  // Any type other than 1, 2 and 4 reads the string tiers; type 0 has been turned away above.
  Vec vec = valueType == 1 ? kBoolTiers : valueType == 2 ? kInt64Tiers : valueType == 4 ? kDoubleTiers : kStringTiers;
  const VectorRef& tiers = vectors_[vec];
  if (!tiers.elements || slotId >= tiers.count) return kNoTier;
  int32_t tier = load<int32_t>(tiers.elements + 4 * size_t{slotId});
  // Seven low bits all set mean no tier, whatever bit 7 holds, so stored 127 and 255 both come
  // back as 255. Other values keep their low byte.
  if ((tier & 0x7F) == 0x7F) return kNoTier;
  return static_cast<uint8_t>(tier);
}

void KVRezadiVuzizuValueStore::buildEpVersions() const {
  // An early return still uses up the flag, so an absent or oversized vector leaves the map empty
  // for good and is reported at most once. After this call nothing writes to the map, so readers
  // need no lock.
  std::call_once(epVersionsOnce_, [this] {
    const uint8_t* vector = root_ ? fr::offsetField(root_, 14) : nullptr;
    if (!vector) return;
    uint32_t count = load<uint32_t>(vector);
    // Exactly 1000 elements are still accepted; above that the whole vector is ignored, not cut
    // down.
    if (count > kMaxEpInfoElements) {
      if (diagnosticLogger_)
        diagnosticLogger_->logError("InvalidMemory", "KVRezadiVuzizuValueStore",
                                    "Unexpected epInfo size:" + std::to_string(count) + " fname:'" + path_ + "'");
      return;
    }
    for (uint32_t i = 0; i < count; ++i) {
      // Each element is a 4-byte offset to a table, counted from the element's own position.
      const uint8_t* table = fr::indirect(vector + 4 + 4 * size_t{i});
      // Field 2 is the key and field 1 the version; when a key repeats, the last entry wins.
      epVersions_[fr::scalarField<uint32_t>(table, 2)] = fr::scalarField<int32_t>(table, 1);
    }
  });
}

int32_t KVRezadiVuzizuValueStore::getEpVersion(uint32_t key) const {
  buildEpVersions();
  auto it = epVersions_.find(key);
  // A version stored as 0 cannot be told apart from an absent key.
  return it == epVersions_.end() ? 0 : it->second;
}

const std::unordered_map<uint32_t, int32_t>& KVRezadiVuzizuValueStore::epVersions() const {
  buildEpVersions();
  return epVersions_;
}

const std::vector<std::string>& KVRezadiVuzizuValueStore::unitIds() const {
  // The strings are copied on the first call only, so the returned reference stays valid and
  // unchanged for the life of the store.
  std::call_once(unitIdsOnce_, [this] {
    const uint8_t* vector = root_ ? fr::offsetField(root_, 19) : nullptr;
    if (!vector) return;
    uint32_t count = load<uint32_t>(vector);
    unitIds_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) unitIds_.emplace_back(fr::stringAt(vector + 4, i));
  });
  return unitIds_;
}

std::string KVRezadiVuzizuValueStore::getFirstUnitId() const {
  const auto& ids = unitIds();
  return ids.empty() ? std::string() : ids.front();
}

std::string KVRezadiVuzizuValueStore::stringField(int id) const {
  const uint8_t* string = root_ ? fr::offsetField(root_, id) : nullptr;
  if (!string) return {};
  // The length comes from the word before the characters, so embedded zero bytes are kept.
  return std::string(reinterpret_cast<const char*>(string + 4), load<uint32_t>(string));
}

int64_t KVRezadiVuzizuValueStore::getCacheTimestamp() const {
  return root_ ? fr::scalarField<int64_t>(root_, 16) : -1;
}

uint32_t KVRezadiVuzizuValueStore::getField22() const { return root_ ? fr::scalarField<uint32_t>(root_, 22) : 0; }

// Counts the elements of the first 11 vectors only, without length words, tiers or string
// characters. For example 10 bools, 3 int64s and 2 strings give 10 + 24 + 8 = 42, each string
// counting as its 4-byte offset.
uint64_t KVRezadiVuzizuValueStore::getPayloadSize() const {
  if (!root_) return 0;
  uint64_t total = 0;
  for (int v = 0; v < 11; ++v) {
    uint64_t elementSize = v == kBools ? 1 : (v == kInt64s || v == kDoubles) ? 8 : 4;
    total += elementSize * configTableVectorSizeCache_[v];
  }
  return total;
}

}  // namespace rezadivuzizu
