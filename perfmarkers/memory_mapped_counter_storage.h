// A small fixed table of integer counters, each named by a pair of ids, kept in a memory-mapped
// file so that the counts survive a kill of the process without any explicit save. The analytics
// sampling statistics keep their counts here.
//
// File (little-endian, n counters, 4 + 12 x n bytes): int32 version, then n records of int32
// primary id (0: free record), int32 secondary id, int32 value. Reopened with another version or a
// size that is not 4 + 12 x k (or larger than this table), the file is cleared; reopened larger,
// it keeps its records. The file is created with mode 0600 and its directory with 0700.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/objects/object.h"

/// `KVReliabilityStatisticsCounter`: one counter as the storage hands it out. The fields are
/// signed, as the file holds them, so a count saturated at INT32_MIN reads back as negative.
struct KVReliabilityStatisticsCounter {
  int32_t primaryId = 0;
  int32_t secondaryId = 0;
  int32_t value = 0;
  friend bool operator==(const KVReliabilityStatisticsCounter&, const KVReliabilityStatisticsCounter&) = default;
};

/// `KVReliabilityStatisticsCounterStorage`: what the sampling statistics need of a counter store.
/// `funnels` maps primary ids (numbers) to anything; its keys are the counters a full table never
/// gives up (null: none).
class KVReliabilityStatisticsCounterStorage {
 public:
  virtual ~KVReliabilityStatisticsCounterStorage() = default;
  virtual void bumpCounter(int32_t primaryId, int32_t secondaryId, int32_t delta) = 0;
  virtual void bumpCounter(int32_t primaryId, int32_t secondaryId, int32_t delta,
                           const platform::Ref<platform::Dictionary>& datalossEnabledFunnels) = 0;
  virtual void setCounter(int32_t primaryId, int32_t secondaryId, int32_t count,
                          const platform::Ref<platform::Dictionary>& datalossEnabledFunnels) = 0;
  /// The used records in record order; nullopt when the storage has no file.
  [[nodiscard]] virtual std::optional<std::vector<KVReliabilityStatisticsCounter>> allCounters() const = 0;
  virtual void overwriteStorageWithCounters(const std::vector<KVReliabilityStatisticsCounter>& counters) = 0;
  virtual void clear() = 0;
};

/// `KVMemoryMappedCounterStorage`. The file's blocks are reserved before anything is stored in
/// the mapping. Without a file (the directory, open, size change, reservation or mapping failed,
/// or a negative count) every operation does nothing and `allCounters` is nullopt; a failure for
/// a named file is reported as one line (diagnostics.h). Not thread-safe: callers serialise their
/// calls.
class KVMemoryMappedCounterStorage final : public KVReliabilityStatisticsCounterStorage {
 public:
  /// `initWithNumCounters:filePath:fileVersion:`: opens or creates the file and sets it up.
  KVMemoryMappedCounterStorage(int32_t numCounters, const std::string& filePath, int32_t fileVersion);
  ~KVMemoryMappedCounterStorage() override;
  KVMemoryMappedCounterStorage(const KVMemoryMappedCounterStorage&) = delete;
  KVMemoryMappedCounterStorage& operator=(const KVMemoryMappedCounterStorage&) = delete;

  /// Adds `delta` to the pair's record (the first free record for a new pair), saturating at
  /// INT32_MAX and INT32_MIN. A full table ignores a new pair.
  void bumpCounter(int32_t primaryId, int32_t secondaryId, int32_t delta) override;
  /// As above, but a full table gives up its first record whose primary id is neither 1 nor a key
  /// of `datalossEnabledFunnels`; the count restarts from 0 unless that record had the same
  /// primary id.
  void bumpCounter(int32_t primaryId, int32_t secondaryId, int32_t delta,
                   const platform::Ref<platform::Dictionary>& datalossEnabledFunnels) override;
  /// The record chosen as by the funnels variant of `bumpCounter` gets the pair and `count`.
  void setCounter(int32_t primaryId, int32_t secondaryId, int32_t count,
                  const platform::Ref<platform::Dictionary>& datalossEnabledFunnels) override;
  [[nodiscard]] std::optional<std::vector<KVReliabilityStatisticsCounter>> allCounters() const override;
  /// With at most n counters: writes them into records 0, 1, ... and zeroes the records after
  /// them (the version is kept); with more, nothing changes.
  void overwriteStorageWithCounters(const std::vector<KVReliabilityStatisticsCounter>& counters) override;
  /// Zeroes the file and writes the version.
  void clear() override;

  /// The file's length: 4 + 12 x n bytes.
  [[nodiscard]] size_t byteLength() const;
  [[nodiscard]] bool byteArrayNull() const { return mMappedByteArray_ == nullptr; }

 private:
  void setupMemoryMappedFileWithPath(const std::string& path);
  int setupMemoryMappedFileWithFileDescriptor(int fd);
  [[nodiscard]] int offsetFor(int32_t primaryId, int32_t secondaryId) const;
  [[nodiscard]] int offsetFor(int32_t primaryId, int32_t secondaryId,
                              const platform::Ref<platform::Dictionary>& funnels) const;

  const int32_t fileVersion_;
  const int32_t numCounters_;
  int32_t* mMappedByteArray_ = nullptr;  // element 0: version; record i: elements 3i+1 .. 3i+3
};
