/*
 * Loads a file's bytes inside the blob constructors, so a caller learns the outcome from
 * hasContent() afterwards, not from a return value. openFileBlob picks the kind of blob. The
 * mapped one opens, measures and maps the file itself, while the other two go through
 * readFileBlob, directly or by way of the repository. Cached bytes are shared between blobs by
 * path and counted, so a successful get must be paired with one release. Pointers from data() stop
 * being valid once the blob releases its content.
 */
#include "rezadivuzizu/storage/file_blob.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <unordered_set>

#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/files/mapped_file.h"
#include "platform/process/diagnostics.h"

namespace rezadivuzizu {
namespace {

// Serves code outside the blob classes and accepts a null logger. Inside blob members, a
// three-argument report call resolves to the base class method instead.
void report(KVRezadiVuzizuErrorLogger* logger, const std::string& name, const std::string& callPath,
            const std::string& message) {
  if (logger) logger->logError(name, callPath, message);
}

/// The set of paths mapped in this process, consulted only when the tracker flag is on.
struct MappedFileTracker {
  // Guards `paths` only; `enabled` is atomic and is read without this lock.
  platform::Mutex mutex;
  std::unordered_set<std::string> paths;
  std::atomic<bool> enabled{decideOnce()};

  static bool decideOnce() {
    auto ticks = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    // The remainder lies between 0 and 2147483646. Zero is replaced by 1 because a multiplicative
    // generator with state 0 would stay at 0.
    auto seed = static_cast<std::minstd_rand::result_type>(ticks % 2147483647u);
    if (seed < 2) seed = 1;
    std::minstd_rand generator(seed);
    // One of the hundred equally likely values turns tracking on.
    return std::uniform_int_distribution<int>(1, 100)(generator) == 1;
  }
  static MappedFileTracker& shared() {
    // Initialised once even when threads race, so the draw happens once per process. The object is
    // never deleted, so a blob released during process exit still finds a live mutex and set.
    static auto* tracker = new MappedFileTracker();
    return *tracker;
  }
};

/// The open descriptor of a file being mapped; closed when the mapping step ends.
class KVRezadiVuzizuMmapHandle {
 public:
  KVRezadiVuzizuMmapHandle(int fd, const std::string& path, KVRezadiVuzizuErrorLogger* logger)
      : fd_(fd), path_(path), logger_(logger) {}
  ~KVRezadiVuzizuMmapHandle() {
    if (!platform::fs::closeDescriptor(fd_))
      report(logger_, "MmapError", "KVRezadiVuzizuMmapHandle", "Could not close file named " + path_);
  }
  KVRezadiVuzizuMmapHandle(const KVRezadiVuzizuMmapHandle&) = delete;
  KVRezadiVuzizuMmapHandle& operator=(const KVRezadiVuzizuMmapHandle&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
  // A reference, not a copy: the path must outlive the handle, because the destructor may still
  // put it in a message.
  const std::string& path_;
  KVRezadiVuzizuErrorLogger* logger_;
};

}  // namespace

// --- Memory-mapped blob ------------------------------------------------------------------------

bool KVRezadiVuzizuFileBlobMemoryMap::trackerEnabled() {
  // Relaxed order is enough because the flag publishes no other data; the set has its own mutex.
  return MappedFileTracker::shared().enabled.load(std::memory_order_relaxed);
}

void KVRezadiVuzizuFileBlobMemoryMap::setTrackerEnabledForTesting(bool enabled) {
  MappedFileTracker::shared().enabled.store(enabled, std::memory_order_relaxed);
}

KVRezadiVuzizuFileBlobMemoryMap::KVRezadiVuzizuFileBlobMemoryMap(std::string path,
                                                                 std::shared_ptr<KVRezadiVuzizuErrorLogger> errorLogger)
    : KVRezadiVuzizuFileBlobBase(std::move(path), std::move(errorLogger)) {
  // The parameter `path` has already been moved from here and hides the accessor, hence the
  // explicit this->path().
  const std::string& p = this->path();
  if (p.empty()) return;
  KVRezadiVuzizuErrorLogger* logger = this->errorLogger().get();
  int openError = 0;
  int fd = platform::fs::openReadOnly(p, &openError);
  if (fd < 0) {
    // A FIFO, a device or a link where a store should be is said on standard error as well.
    if (openError != ENOENT) platform::reportDiagnostic(p + ": cannot map: " + platform::fs::errnoText(openError));
    report("MmapError", "mmapFile",
           "Failed to open file " + p + ", errno " + std::to_string(openError) + ", error string " +
               platform::fs::errnoText(openError) + " file mode(" + platform::fs::fileModeString(p) + ")");
    return;
  }
  const void* address = nullptr;
  uint32_t length = 0;
  int mapError = 0;
  {
    // The descriptor is needed only until the mapping exists, since a mapping outlives the close.
    // This scope also closes it on each early return below.
    KVRezadiVuzizuMmapHandle handle(fd, p, logger);
    int sizeError = 0;
    int64_t size = 0;
    bool exists = fileExists(p, logger);
    if (exists) {
      size = platform::fs::fileSizeOf(handle.fd(), &sizeError);
      if (size < 0)
        report("FileSizeError", "Error getting file size: " + platform::fs::errnoText(sizeError), p);
    }
    // A missing file, a failed size query and an empty file all stop here. Zero must not go
    // further, as a mapping of length 0 is invalid.
    if (!exists || size <= 0) {
      report("MmapError", "mmapFile", "Empty or negative file size: 0");
      return;
    }
    // Checked before the narrowing cast: 4294967296 bytes would become length 0, while 4294967295
    // still fits.
    if (static_cast<uint64_t>(size) > UINT32_MAX) {
      report("FileSizeError", "mmapFile",
             "File of " + std::to_string(size) + " bytes is too large to map: " + p);
      return;
    }
    length = static_cast<uint32_t>(size);
    address = platform::fs::mapReadOnlyShared(handle.fd(), length, &mapError);
  }
  if (!address) {
    size_t page = platform::fs::pageSize();
    // With 4096-byte pages, a length of 10000 leaves a remainder of 1808 and is reported as "not
    // aligned"; 8192 leaves 0 and is reported as "aligned".
    report("MmapError", "mmapFile",
           std::string("Failed to mmap, length ") + (length % page != 0 ? "not " : "") + "aligned; page size = " +
               std::to_string(page) + " bytes");
    return;
  }
  // The members are set only after the mapping succeeded, so each earlier return leaves them null
  // and 0.
  address_ = address;
  length_ = length;
  if (trackerEnabled()) {
    auto& tracker = MappedFileTracker::shared();
    platform::MutexLock lock(tracker.mutex);
    // A path already in the set is only reported; this second mapping is kept and usable.
    if (!tracker.paths.insert(p).second) report("MmapError", "found mapped file", p);
  }
}

void KVRezadiVuzizuFileBlobMemoryMap::releaseContent() {
  // Makes a repeated call harmless, which matters because the destructor calls this again after an
  // explicit release.
  if (!hasContent()) return;
  if (trackerEnabled() && !path().empty()) {
    auto& tracker = MappedFileTracker::shared();
    platform::MutexLock lock(tracker.mutex);
    tracker.paths.erase(path());
  }
  bool unmapped = platform::fs::unmap(address_, length_);
  // Cleared even if unmapping failed, so the same range is never unmapped twice.
  address_ = nullptr;
  length_ = 0;
  if (!unmapped) report("MunmapError", "KVRezadiVuzizuFileBlobMemoryMap::releaseContent", "");
}

// --- In-memory and in-cache blobs ---------------------------------------------------------------

KVRezadiVuzizuFileBlobInMemory::KVRezadiVuzizuFileBlobInMemory(std::string path,
                                                               std::shared_ptr<KVRezadiVuzizuErrorLogger> errorLogger)
    : KVRezadiVuzizuFileBlobBase(std::move(path), std::move(errorLogger)) {
  if (this->path().empty()) return;
  auto bytes = readFileBlob(this->path(), kMaxStoreFileBytes, this->errorLogger().get());
  // An empty file passes this check with size 0, and hasContent() is then still false.
  if (!bytes.block) return;
  size_ = bytes.size;
  block_ = std::move(*bytes.block);
}

void KVRezadiVuzizuFileBlobInMemory::releaseContent() {
  // Assigning a new string lets the old buffer go, whereas clear() would usually keep its
  // capacity.
  block_ = std::string();
  size_ = 0;
}

KVRezadiVuzizuFileBlobInCache::KVRezadiVuzizuFileBlobInCache(std::string path,
                                                             std::shared_ptr<KVRezadiVuzizuErrorLogger> errorLogger)
    : KVRezadiVuzizuFileBlobBase(std::move(path), std::move(errorLogger)) {
  if (this->path().empty()) return;
  auto [bytes, size] = KVRezadiVuzizuFileRepository::shared().get(this->path());
  bytes_ = bytes;
  size_ = size;
}

KVRezadiVuzizuFileBlobInCache::~KVRezadiVuzizuFileBlobInCache() { releaseContent(); }

void KVRezadiVuzizuFileBlobInCache::releaseContent() {
  // A release without a matching get would take away a reference that belongs to another blob on
  // the same path.
  if (!bytes_) return;  // nothing acquired, so nothing to give back
  // Dropped before the release call, which may free these bytes.
  bytes_ = nullptr;
  size_ = 0;
  KVRezadiVuzizuFileRepository::shared().release(path());
}

std::unique_ptr<KVRezadiVuzizuFileBlobBase> openFileBlob(const std::string& path,
                                                         const std::shared_ptr<KVRezadiVuzizuErrorLogger>& errorLogger,
                                                         bool inMemory, bool inCache) {
  if (inCache) return std::make_unique<KVRezadiVuzizuFileBlobInCache>(path, errorLogger);
  if (inMemory) return std::make_unique<KVRezadiVuzizuFileBlobInMemory>(path, errorLogger);
  return std::make_unique<KVRezadiVuzizuFileBlobMemoryMap>(path, errorLogger);
}

// --- File functions ----------------------------------------------------------------------------

KVRezadiVuzizuFileBlobBytes readFileBlob(const std::string& path, uint64_t maxBytes,
                                         KVRezadiVuzizuErrorLogger* errorLogger) {
  platform::Ref<platform::Error> error;
  std::optional<std::string> bytes =
      platform::fs::readFile(path, {.maxBytes = maxBytes, .finalLink = platform::fs::FinalLink::refuse}, &error);
  if (!bytes) {
    platform::reportRefusedRead(path, error);
    report(errorLogger, "FileReadError", "open", path);
    // Set after the reporting calls, which could overwrite errno. EIO stands in when there is no
    // error object or its code is not a POSIX one.
    errno = error && error->domain() == platform::fs::kPOSIXErrorDomain ? static_cast<int>(error->code()) : EIO;
    return {};
  }
  KVRezadiVuzizuFileBlobBytes result;
  // Taken before the move, after which the source string's size is unspecified.
  result.size = bytes->size();
  result.block = std::move(bytes);
  return result;
}

// An empty file gives false although the read itself succeeded, and in that case no error is
// reported. A null `out` also gives false, but only after the file has been read.
bool readFileToString(std::string* out, const std::string& path, uint64_t maxBytes,
                      KVRezadiVuzizuErrorLogger* errorLogger) {
  auto bytes = readFileBlob(path, maxBytes, errorLogger);
  bool ok = bytes.block && bytes.size != 0 && out;
  if (ok) *out = std::move(*bytes.block);
  return ok;
}

bool fileExists(const std::string& path, KVRezadiVuzizuErrorLogger* errorLogger) {
  // No stamp means the check itself failed, which is reported; a stamp that is not present means
  // the file is absent, which is silent. Both return false.
  const auto stamp = platform::fs::fileStamp(path);
  if (!stamp) report(errorLogger, "FileExistsError", std::string("Error checking file exists: ") + std::strerror(errno), path);
  return stamp && stamp->present;
}

bool deleteCorruptedFile(const std::string& path, KVRezadiVuzizuErrorLogger* errorLogger) {
  platform::Ref<platform::Error> error;
  if (platform::fs::removeItem(path, &error)) return true;
  // A file that is already gone returns false without a report.
  if (error && error->code() != ENOENT)
    report(errorLogger, "FileDeleteError", std::string("Error deleting file: ") + std::strerror(static_cast<int>(error->code())), path);
  return false;
}

// --- Repository ------------------------------------------------------------------------------------

struct KVRezadiVuzizuFileRepository::CachedFile {
  uint64_t size = 0;
  std::string bytes;
  int32_t references = 0;
  bool released = false;
  platform::Mutex mutex;

  std::pair<const uint8_t*, uint64_t> acquire() {
    platform::MutexLock lock(mutex);
    if (released) return {nullptr, 0};
    ++references;
    return {reinterpret_cast<const uint8_t*>(bytes.data()), size};
  }
};

KVRezadiVuzizuFileRepository& KVRezadiVuzizuFileRepository::shared() {
  static auto* repository = new KVRezadiVuzizuFileRepository();
  return *repository;
}

KVRezadiVuzizuFileRepository::KVRezadiVuzizuFileRepository() { files_.max_load_factor(1.0f); }
KVRezadiVuzizuFileRepository::~KVRezadiVuzizuFileRepository() = default;

std::pair<const uint8_t*, uint64_t> KVRezadiVuzizuFileRepository::get(const std::string& path) {
  if (path.empty()) return {nullptr, 0};
  // Held across the file read, so two callers asking for one path cannot both load it; requests
  // for other paths wait meanwhile. The order is this mutex first, then the file's own, as in
  // release().
  platform::MutexLock lock(mutex_);
  if (auto it = files_.find(path); it != files_.end()) return it->second->acquire();
  auto read = readFileBlob(path, kMaxStoreFileBytes, nullptr);
  // Failures and empty files are not cached, so the next get reads the file again.
  if (!read.block || read.size == 0) return {nullptr, 0};
  auto file = std::make_unique<CachedFile>();
  file->size = read.size;
  file->bytes = std::move(*read.block);
  // Acquired before the map takes ownership, because `file` is null after the move. The count goes
  // from 0 to 1.
  auto result = file->acquire();
  files_.emplace(path, std::move(file));
  return result;
}

void KVRezadiVuzizuFileRepository::release(const std::string& path) {
  if (path.empty()) return;
  platform::MutexLock lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return;
  bool released;
  {
    platform::MutexLock fileLock(it->second->mutex);
    // Tested before the decrement. After two gets the count is 2: the first release lowers it to 1
    // and keeps the entry, the second sees 1, marks it released and lowers it to 0.
    if (it->second->references <= 1) it->second->released = true;
    --it->second->references;
    released = it->second->released;
  }
  // Runs after the inner scope has unlocked the file's mutex, since erasing destroys that mutex
  // along with the bytes.
  if (released) files_.erase(it);
}

size_t KVRezadiVuzizuFileRepository::cachedCount() const {
  platform::MutexLock lock(mutex_);
  // Counts files still on loan, as an entry leaves the map with its last release.
  return files_.size();
}

}  // namespace rezadivuzizu
