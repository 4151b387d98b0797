// The reliability key-value store: small named values (extension state, session id, open
// user-perceptible scopes) kept in a memory-mapped file of 4096-byte pages, so that whatever was
// written last survives a kill of the process and can be read back by the next one. Each shared
// write is mirrored into the crash annotations.
//
// Page file (little-endian): page 0 holds "rs01" and the page size 4096; page k >= 1 holds one
// key: bytes 0-254 the key (UTF-8, zero-padded; byte 255 always 0), byte 256 the type (0 none,
// 1 string, 2 number), bytes 257-4095 the value (the string's UTF-8 bytes, at most 3839, or a
// double in 257-264). Keys and strings longer than their room are cut at a character boundary.
// The file starts with 50 pages and grows by 10 up to 256, so 255 keys fit.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/mutex.h"
#include "platform/objects/object.h"
#include "support/reliability/mmapped_file_posix.h"

/// The page size and limits of the page file.
inline constexpr uint32_t kReliabilityPageSize = 4096;
inline constexpr uint32_t kReliabilityInitialPageCount = 50;
inline constexpr uint32_t kReliabilityPageCountGrowth = 10;
inline constexpr uint32_t kReliabilityMaxPageCount = 256;
inline constexpr size_t kReliabilityMaxKeyBytes = 255;
inline constexpr size_t kReliabilityValueOffset = 257;
inline constexpr size_t kReliabilityMaxValueBytes = kReliabilityPageSize - kReliabilityValueOffset;  // 3839

/// `KVReliabilityKeyValueStoreWriter`: owns the live page file. Every writer starts empty (an
/// existing file at its path is truncated). Values are strings or numbers; null and `Null` write
/// an empty (type 0) page; values of other classes are not written. Keys are found
/// case-insensitively (ASCII letters) and keep their page for the life of the writer.
/// Thread-safe.
class KVReliabilityKeyValueStoreWriter {
 public:
  /// `initWithPath:`: creates the file of 50 pages, with blocks reserved for all of them, and its
  /// header; null when it cannot (a full file system too), with the reason in `error` when given.
  static std::unique_ptr<KVReliabilityKeyValueStoreWriter> withPath(const std::string& path,
                                                                    std::string* error = nullptr);

  /// Writes one pair into its page; returns the value written before for that key, or null for a
  /// new key and for a write that was not made (value of another class, store full, growth failed,
  /// no file).
  platform::Id writeKey(const std::string& key, const platform::Id& value);
  /// Writes every pair of the dictionary (string keys; others are skipped), in its order.
  void writeKeyValues(const platform::Dictionary& values);
  /// The used slots' keys with their values; keys whose last value was null are left out.
  [[nodiscard]] platform::Ref<platform::Dictionary> snapshot() const;
  [[nodiscard]] const std::string& path() const { return path_; }
  /// Pages in the file, header included (tests and tools).
  [[nodiscard]] uint32_t pageCount() const;

 private:
  explicit KVReliabilityKeyValueStoreWriter(std::string path) : path_(std::move(path)) {}
  platform::Id writePageLocked(const uint8_t* page, const std::string& key, const platform::Id& value)
      KV_REQUIRES(lock_);
  bool growLocked() KV_REQUIRES(lock_);

  mutable platform::Mutex lock_;
  std::unique_ptr<reliability::MmappedFilePosix> file_ KV_GUARDED_BY(lock_);  // null when inert
  std::array<std::string, kReliabilityMaxPageCount> keys_ KV_GUARDED_BY(lock_);
  std::array<platform::Id, kReliabilityMaxPageCount> values_ KV_GUARDED_BY(lock_);
  uint32_t memoryPtr_ KV_GUARDED_BY(lock_) = 0;  // used slots
  uint32_t pageCount_ KV_GUARDED_BY(lock_) = kReliabilityInitialPageCount;
  const std::string path_;
};

/// The largest page file: 256 pages of 4096 bytes.
inline constexpr uint64_t kReliabilityMaxFileBytes = uint64_t{kReliabilityMaxPageCount} * kReliabilityPageSize;

/// `KVReliabilityKeyValueStoreReader`: reads a page file left behind.
class KVReliabilityKeyValueStoreReader {
 public:
  /// `initWithPath:`: reads the file whole; null when it cannot be read. A file of a container,
  /// read as every such file is (fs::readFile refusing a final link): anything but a regular file of at most
  /// `kReliabilityMaxFileBytes` is refused with a line on standard error.
  static std::unique_ptr<KVReliabilityKeyValueStoreReader> withPath(const std::string& path);
  ~KVReliabilityKeyValueStoreReader();
  KVReliabilityKeyValueStoreReader(const KVReliabilityKeyValueStoreReader&) = delete;
  KVReliabilityKeyValueStoreReader& operator=(const KVReliabilityKeyValueStoreReader&) = delete;

  /// The pairs of the file, read from its start (a later page of a key replaces an earlier one, a
  /// type-0 page removes it), or null for a file that is not a page file: another magic, a page
  /// size other than 4096, a record not on a page boundary, a key that is not UTF-8, an unknown
  /// type, a short record. Reading stops cleanly at the end of the file or at the first empty page.
  [[nodiscard]] platform::Ref<platform::Dictionary> readKeyValues();
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  KVReliabilityKeyValueStoreReader(std::string bytes, std::string path) : bytes_(std::move(bytes)), path_(std::move(path)) {}
  const std::string bytes_;
  const std::string path_;
};

/// The lifecycle session id file: "lifecycle/last_lifecycle_session_id" in the application-support
/// directory (the directory is created, 0700, and excluded from backup).
[[nodiscard]] std::string KVLifecycleSessionIdFilePath();
/// This process's lifecycle session id: once per process the previous id is read from the file,
/// the file is replaced by a new UUID string, and that string is the answer to every caller.
[[nodiscard]] std::string KVCurrentLifecycleSessionId();
/// The id the previous process left in the file ("" when there was none); read by the first call
/// of either function.
[[nodiscard]] std::string KVPreviousLifecycleSessionId();
/// "AppExit/TerminationInfo" in the application-support directory, where the page files lie.
[[nodiscard]] std::string KVReliabilityTerminationInfoDirectory();

/// How many page files of earlier runs the folder keeps at most, this run's file included.
inline constexpr size_t kKVReliabilityPageFilesKept = 8;
/// Page files older than this (seconds, by their last change) are removed.
inline constexpr double kKVReliabilityPageFileMaxAge = 7 * 86400.0;

/// The clean-up of the page-file folder: removes every regular file in `directory` last changed
/// more than 7 days before `now`, then, of the rest, all but the newest `keep` - 1 (newest by last
/// change, then by name), so that with the file a new run adds the folder holds at most `keep`.
/// Other entries (folders, links) stay. Returns how many files were removed.
size_t KVReliabilityCleanUpPageFiles(const std::string& directory, double now, size_t keep = kKVReliabilityPageFilesKept);

/// The process's writer, created on first use at "<TerminationInfo directory>/<lifecycle session
/// id>"; on success "rkvs_enabled" is annotated as YES (`annotateExtensionState`). Null when the
/// file could not be created; a failed creation is not retried. Never destroyed, so the terminate
/// handler can still write through it while the process exits. Before it creates the file it
/// cleans the folder up (`KVReliabilityCleanUpPageFiles`), so the folder does not grow with the
/// number of runs.
[[nodiscard]] KVReliabilityKeyValueStoreWriter* sharedReliabilityKeyValueStoreWriter();

/// Writes the pair to the shared writer, then sets the crash annotation of the same key
/// (`setCrashAnnotationForKey`, which runs even when there is no writer or it refused the value).
/// Returns the previous value. A null value writes an empty page and removes the annotation.
platform::Id KVReliabilityWriteSharedValue(const std::string& key, const platform::Id& value);

/// `writeKeyValues` on the shared writer, then `setCrashAnnotationForKey` for each entry in the
/// dictionary's order.
void KVReliabilityWriteSharedValues(const platform::Dictionary& values);
