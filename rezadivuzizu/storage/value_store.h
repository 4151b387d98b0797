// Value-store files: the current file of a unit directory, the envelope, verification and the
// store through which contexts read values, info words, logging ids, tiers and experiment
// versions by slot. A store verifies its file once; a file that fails stays unread (every read
// gives its default) and, when its bytes were read and found corrupt or it is empty, is deleted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/objects/object.h"
#include "rezadivuzizu/storage/file_blob.h"
#include "rezadivuzizu/storage/flatbuffer_reading.h"
#include "rezadivuzizu/storage/logger.h"

namespace rezadivuzizu {

/// The newest value-store file of `dir` (a path ending in "/"): "N.mctable" with a sidecar
/// "N.meta", N the largest decimal generation; (empty, -1) when there is none. A directory
/// that cannot be listed fills `error` and gives (empty, -1).
[[nodiscard]] std::pair<std::string, int32_t> findPathToLatestFlatbuffer(const std::string& dir,
                                                                         platform::Ref<platform::Error>* error = nullptr);

/// The FlatBuffers body of a file: the envelope's body, or the whole file when it has no
/// envelope. False for a malformed envelope.
[[nodiscard]] bool bodyOfValueStoreFile(const uint8_t* data, uint32_t size, const uint8_t** body, uint32_t* bodySize);

inline constexpr int32_t kValueStoreMagic = 123456;
inline constexpr uint32_t kMissingInfoWord = 0xFFFFFF11u;
inline constexpr uint8_t kNoBoolValue = 17;
inline constexpr uint8_t kNoTier = 255;
inline constexpr uint32_t kMaxEpInfoElements = 1000;

/// Base of stores over one file.
class KVRezadiVuzizuStoreBase {
 public:
  virtual ~KVRezadiVuzizuStoreBase();
  KVRezadiVuzizuStoreBase(const KVRezadiVuzizuStoreBase&) = delete;
  KVRezadiVuzizuStoreBase& operator=(const KVRezadiVuzizuStoreBase&) = delete;

  [[nodiscard]] virtual bool hasContent() const;
  /// The base accepts every buffer.
  [[nodiscard]] virtual bool verifyBuffer(const uint8_t* body, uint32_t size) const;

  /// Opens the content through the envelope and `verifyBuffer`. On failure reports
  /// "DiskCorruptionError", releases the content and, with `deleteCorruptedFile`, deletes the
  /// file when its bytes failed the checks or it is empty (a file that could not be opened,
  /// sized or mapped is kept: the failure may pass). `reason`, when given, receives "" on
  /// success, else "empty", "unreadable", "verifyAndLoadBody" or "verifyBuffer".
  bool verifyStore(bool deleteCorruptedFile, int readType, int callsite, std::string* reason = nullptr);

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const uint8_t* body() const { return body_; }
  [[nodiscard]] uint32_t bodySize() const { return bodySize_; }

 protected:
  KVRezadiVuzizuStoreBase(std::string path, std::shared_ptr<KVRezadiVuzizuErrorLogger> errorLogger, bool inMemory,
                          bool inCache);

  std::shared_ptr<KVRezadiVuzizuErrorLogger> errorLogger_;
  const uint8_t* body_ = nullptr;
  uint32_t bodySize_ = 0;
  std::string path_;
  std::unique_ptr<KVRezadiVuzizuFileBlobBase> blob_;
};

class KVRezadiVuzizuValueStore final : public KVRezadiVuzizuStoreBase, public KVRezadiVuzizuExposureSource {
 public:
  /// Read type passed to verifyStore for each blob kind.
  enum ReadType { kReadInCache = 1, kReadInMemory = 2, kReadMemoryMap = 3 };

  /// The extension constructs with both flags false (memory-mapped) and callsite 0.
  KVRezadiVuzizuValueStore(std::string path, std::shared_ptr<KVRezadiVuzizuErrorLogger> errorLogger,
                           bool inMemory = false, bool inCache = false, int callsite = 0,
                           bool deleteCorruptedFile = true);
  ~KVRezadiVuzizuValueStore() override;

  [[nodiscard]] bool hasContent() const override { return root_ != nullptr; }
  [[nodiscard]] bool verifyBuffer(const uint8_t* body, uint32_t size) const override;
  /// Why construction found the file unusable ("" when it is readable).
  [[nodiscard]] const std::string& failureReason() const { return failureReason_; }

  /// The stored byte (value in bit 7), or 17.
  [[nodiscard]] uint8_t getBoolData(uint32_t slotId) const;
  [[nodiscard]] int64_t getInt64Data(uint32_t slotId, uint32_t info, int64_t defaultValue) const {
    if (!isInt64Readable(slotId, info) || !vectors_[kInt64s].elements) return defaultValue;
    return flatbuffer_reading::load<int64_t>(vectors_[kInt64s].elements + 8 * size_t{slotId});
  }
  [[nodiscard]] double getDoubleData(uint32_t slotId, uint32_t info, double defaultValue) const {
    if (!isDoubleReadable(slotId, info) || !vectors_[kDoubles].elements) return defaultValue;
    return flatbuffer_reading::load<double>(vectors_[kDoubles].elements + 8 * size_t{slotId});
  }
  /// Points into the mapped file (or at the default's characters).
  [[nodiscard]] std::string_view getStringData(uint32_t slotId, uint32_t info, std::string_view defaultValue) const;
  [[nodiscard]] uint32_t getBoolInfo(uint32_t slotId) const { return infoWord(kBoolInfo, slotId); }
  [[nodiscard]] uint32_t getInt64Info(uint32_t slotId) const { return infoWord(kInt64Info, slotId); }
  [[nodiscard]] uint32_t getDoubleInfo(uint32_t slotId) const { return infoWord(kDoubleInfo, slotId); }
  [[nodiscard]] uint32_t getStringInfo(uint32_t slotId) const { return infoWord(kStringInfo, slotId); }
  [[nodiscard]] bool isInt64Readable(uint32_t slotId, uint32_t info) const { return readable(kInt64s, slotId, info); }
  [[nodiscard]] bool isDoubleReadable(uint32_t slotId, uint32_t info) const { return readable(kDoubles, slotId, info); }
  [[nodiscard]] bool isStringReadable(uint32_t slotId, uint32_t info) const { return readable(kStrings, slotId, info); }
  [[nodiscard]] std::string getLoggingId(uint32_t index) const override;
  /// Value type 1 bool, 2 int64, 4 double, other non-zero string; 255 when there is no tier.
  [[nodiscard]] uint8_t getTier(int32_t valueType, uint32_t slotId) const;
  /// The version stored for `key`; 0 when absent.
  [[nodiscard]] int32_t getEpVersion(uint32_t key) const;
  /// All experiment versions (empty when the file holds more than 1,000).
  [[nodiscard]] const std::unordered_map<uint32_t, int32_t>& epVersions() const;
  [[nodiscard]] const std::vector<std::string>& unitIds() const;
  [[nodiscard]] std::string getFirstUnitId() const override;
  [[nodiscard]] std::string getSchemaHash() const { return stringField(0); }
  [[nodiscard]] std::string getAppVersion() const { return stringField(20); }
  [[nodiscard]] std::string getDeviceId() const { return stringField(21); }
  /// -1 without a readable file, 0 when absent.
  [[nodiscard]] int64_t getCacheTimestamp() const;
  [[nodiscard]] uint32_t getField22() const;
  [[nodiscard]] uint64_t getPayloadSize() const;

  /// The logger of the two read diagnostics (none after construction).
  void setDiagnosticLogger(std::shared_ptr<KVRezadiVuzizuErrorLogger> logger) { diagnosticLogger_ = std::move(logger); }

 private:
  // Indexes into the vector cache: fields 1-11, then the four tier vectors (23-26).
  enum Vec { kBools, kBoolInfo, kInt64s, kInt64Info, kUnused5, kUnused6, kDoubles, kDoubleInfo, kStrings,
             kStringInfo, kLoggingIds, kBoolTiers, kInt64Tiers, kDoubleTiers, kStringTiers, kVecCount };
  struct VectorRef {
    const uint8_t* elements = nullptr;  ///< first element; null when the vector is absent
    uint32_t count = 0;
  };

  [[nodiscard]] uint32_t infoWord(Vec vec, uint32_t slotId) const {
    if (!root_ || !vectors_[vec].elements || slotId >= configTableVectorSizeCache_[vec]) return kMissingInfoWord;
    return flatbuffer_reading::load<uint32_t>(vectors_[vec].elements + 4 * size_t{slotId});
  }
  [[nodiscard]] bool readable(Vec values, uint32_t slotId, uint32_t info) const {
    return root_ && slotId < configTableVectorSizeCache_[values] && (info & 0x11u) == 0;
  }
  [[nodiscard]] std::string stringField(int id) const;
  void buildEpVersions() const;

  const uint8_t* root_ = nullptr;
  uint32_t configTableVectorSizeCache_[11] = {};
  VectorRef vectors_[kVecCount];
  std::string failureReason_;
  std::shared_ptr<KVRezadiVuzizuErrorLogger> diagnosticLogger_;
  mutable std::once_flag epVersionsOnce_;
  mutable std::unordered_map<uint32_t, int32_t> epVersions_;
  mutable std::once_flag unitIdsOnce_;
  mutable std::vector<std::string> unitIds_;
};

}  // namespace rezadivuzizu
