// The reliability key-value store: small named values (extension state, session id, open
// user-perceptible scopes) that must be readable after the process is killed, each mirrored into
// the crash annotations. The memory-mapped page file is not part of this build yet: until it is,
// the shared writer keeps the values in memory (`snapshot` shows them), and the crash annotations
// are the copy that outlives the process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/core/object.h"

/// `KVReliabilityKeyValueStoreWriter`. Values are strings or numbers; null and `Null` clear a
/// key; values of other classes are not written. Thread-safe.
class KVReliabilityKeyValueStoreWriter {
 public:
  /// Writes one pair; returns the value written before for that key, or null for a new key, a
  /// cleared key and a value that could not be written.
  platform::Id writeKey(const std::string& key, const platform::Id& value);
  /// Writes every pair of the dictionary (string keys; others are skipped) under one lock.
  void writeKeyValues(const platform::Dictionary& values);
  /// The keys that hold a value now, with their values.
  [[nodiscard]] platform::Ref<platform::Dictionary> snapshot() const;
  /// Clears every value (tests).
  void reset();

 private:
  static bool writable(const platform::Id& value);

  mutable std::mutex mutex_;
  std::map<std::string, platform::Id> values_;  // guarded by mutex_
};

/// The process's writer, created on first use; never null in this build.
[[nodiscard]] std::shared_ptr<KVReliabilityKeyValueStoreWriter> sharedReliabilityKeyValueStoreWriter();

/// Writes the pair to the shared writer, then sets the crash annotation of the same key
/// (`setCrashAnnotationForKey`, which runs even when the writer refused the value). Returns the
/// previous value. A null value clears the key in both.
platform::Id KVReliabilityWriteSharedValue(const std::string& key, const platform::Id& value);

/// `writeKeyValues` on the shared writer, then `setCrashAnnotationForKey` for each entry in the
/// dictionary's order.
void KVReliabilityWriteSharedValues(const platform::Dictionary& values);
