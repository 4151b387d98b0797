// The bytes of one file for a store: memory-mapped (what the extension uses), read whole into
// memory, or lent by the process-wide file repository. Every failure leaves the blob without
// content and is reported to the optional error logger; nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <string>

#include "platform/base/mutex.h"
#include "rezadivuzizu/storage/logger.h"

namespace rezadivuzizu {

class KVRezadiVuzizuFileBlobBase {
 public:
  KVRezadiVuzizuFileBlobBase(std::string path, std::shared_ptr<KVRezadiVuzizuErrorLogger> errorLogger)
      : path_(std::move(path)), errorLogger_(std::move(errorLogger)) {}
  virtual ~KVRezadiVuzizuFileBlobBase() = default;
  KVRezadiVuzizuFileBlobBase(const KVRezadiVuzizuFileBlobBase&) = delete;
  KVRezadiVuzizuFileBlobBase& operator=(const KVRezadiVuzizuFileBlobBase&) = delete;

  [[nodiscard]] virtual const uint8_t* data() const = 0;
  [[nodiscard]] virtual uint32_t size() const = 0;
  [[nodiscard]] virtual bool hasContent() const = 0;
  virtual void releaseContent() {}

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::shared_ptr<KVRezadiVuzizuErrorLogger>& errorLogger() const { return errorLogger_; }

 protected:
  void report(const std::string& name, const std::string& callPath, const std::string& message) const {
    if (errorLogger_) errorLogger_->logError(name, callPath, message);
  }

 private:
  std::string path_;
  std::shared_ptr<KVRezadiVuzizuErrorLogger> errorLogger_;
};

/// Bytes lent by KVRezadiVuzizuFileRepository; released back to it.
class KVRezadiVuzizuFileBlobInCache final : public KVRezadiVuzizuFileBlobBase {
 public:
  KVRezadiVuzizuFileBlobInCache(std::string path, std::shared_ptr<KVRezadiVuzizuErrorLogger> errorLogger);
  ~KVRezadiVuzizuFileBlobInCache() override;
  [[nodiscard]] const uint8_t* data() const override { return bytes_; }
  [[nodiscard]] uint32_t size() const override { return static_cast<uint32_t>(size_); }
  [[nodiscard]] bool hasContent() const override { return bytes_ != nullptr; }
  void releaseContent() override;

 private:
  const uint8_t* bytes_ = nullptr;
  uint64_t size_ = 0;
};

/// The whole file read into a heap block (at most kMaxStoreFileBytes).
class KVRezadiVuzizuFileBlobInMemory final : public KVRezadiVuzizuFileBlobBase {
 public:
  KVRezadiVuzizuFileBlobInMemory(std::string path, std::shared_ptr<KVRezadiVuzizuErrorLogger> errorLogger);
  ~KVRezadiVuzizuFileBlobInMemory() override { releaseContent(); }
  [[nodiscard]] const uint8_t* data() const override {
    return size_ != 0 ? reinterpret_cast<const uint8_t*>(block_.data()) : nullptr;
  }
  [[nodiscard]] uint32_t size() const override { return static_cast<uint32_t>(size_); }
  [[nodiscard]] bool hasContent() const override { return size_ != 0; }
  void releaseContent() override;

 private:
  uint64_t size_ = 0;
  std::string block_;
};

/// The whole file mapped read-only and shared, once the open descriptor is known to be a regular
/// file (platform::fs::openReadOnly: never a FIFO, a device or a link). A file of 4 GiB or more is
/// refused ("FileSizeError"): its size does not fit the 32-bit length, and a truncated view could
/// verify as a sound store.
class KVRezadiVuzizuFileBlobMemoryMap final : public KVRezadiVuzizuFileBlobBase {
 public:
  KVRezadiVuzizuFileBlobMemoryMap(std::string path, std::shared_ptr<KVRezadiVuzizuErrorLogger> errorLogger);
  ~KVRezadiVuzizuFileBlobMemoryMap() override { releaseContent(); }
  [[nodiscard]] const uint8_t* data() const override { return static_cast<const uint8_t*>(address_); }
  [[nodiscard]] uint32_t size() const override { return length_; }
  [[nodiscard]] bool hasContent() const override { return address_ != nullptr && length_ != 0; }
  void releaseContent() override;

  /// Whether this process reports paths mapped twice (decided once, about one process in 100).
  [[nodiscard]] static bool trackerEnabled();
  /// Turns the tracker on or off for tests.
  static void setTrackerEnabledForTesting(bool enabled);

 private:
  const void* address_ = nullptr;
  uint32_t length_ = 0;
};

/// The largest store file a blob reads or maps: the envelope's length field and the blob's size
/// are 32 bits.
inline constexpr uint64_t kMaxStoreFileBytes = UINT32_MAX;

/// A whole file: its size and bytes (none on any failure).
struct KVRezadiVuzizuFileBlobBytes {
  uint64_t size = 0;
  std::optional<std::string> block;
};

/// The whole file, read by the platform's bounded read refusing a final link (platform::fs::readFile):
/// a regular file of at most `maxBytes`, never a FIFO, a device or a link; a refused file is
/// reported on standard error and, with a logger, as "FileReadError". On failure errno holds the
/// reason.
[[nodiscard]] KVRezadiVuzizuFileBlobBytes readFileBlob(const std::string& path, uint64_t maxBytes,
                                                       KVRezadiVuzizuErrorLogger* errorLogger);
/// The whole file (at most `maxBytes`) into `out` when it has at least one byte; `out` is
/// untouched otherwise.
bool readFileToString(std::string* out, const std::string& path, uint64_t maxBytes,
                      KVRezadiVuzizuErrorLogger* errorLogger);
[[nodiscard]] bool fileExists(const std::string& path, KVRezadiVuzizuErrorLogger* errorLogger);
/// Removes the file; whether one was removed.
bool deleteCorruptedFile(const std::string& path, KVRezadiVuzizuErrorLogger* errorLogger);

/// The blob a store opens: in-cache when asked, else in-memory when asked, else memory-mapped.
[[nodiscard]] std::unique_ptr<KVRezadiVuzizuFileBlobBase> openFileBlob(
    const std::string& path, const std::shared_ptr<KVRezadiVuzizuErrorLogger>& errorLogger, bool inMemory,
    bool inCache);

/// The process-wide cache of whole-file reads behind in-cache blobs.
class KVRezadiVuzizuFileRepositoryBase {
 public:
  virtual ~KVRezadiVuzizuFileRepositoryBase() = default;
  /// (bytes, size); (null, 0) for an empty path or a file that yields no bytes.
  virtual std::pair<const uint8_t*, uint64_t> get(const std::string& path) = 0;
  virtual void release(const std::string& path) = 0;
};

class KVRezadiVuzizuFileRepository final : public KVRezadiVuzizuFileRepositoryBase {
 public:
  /// The process's repository, created on first use and never destroyed.
  [[nodiscard]] static KVRezadiVuzizuFileRepository& shared();
  KVRezadiVuzizuFileRepository();
  ~KVRezadiVuzizuFileRepository() override;
  std::pair<const uint8_t*, uint64_t> get(const std::string& path) override;
  void release(const std::string& path) override;
  /// Number of cached files, for tests.
  [[nodiscard]] size_t cachedCount() const;

 private:
  struct CachedFile;
  mutable platform::Mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<CachedFile>> files_;
};

}  // namespace rezadivuzizu
