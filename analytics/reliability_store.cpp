// The reliability page file: the writer that owns the live mapping, the reader of a file left
// behind, the lifecycle session id that names the file, and the shared-value entry points that
// mirror every write into the crash annotations.
#include "analytics/reliability_store.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "analytics/crash_annotation_broadcaster.h"
#include "platform/app/container.h"
#include "platform/app/container_folders.h"
#include "platform/app/container_stores.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/objects/text_trim.h"
#include "platform/objects/utf8.h"
#include "platform/objects/uuid.h"
#include "platform/process/diagnostics.h"

namespace {

constexpr char kMagic[4] = {'r', 's', '0', '1'};
constexpr size_t kTypeOffset = 256;
enum PageType : uint8_t { kTypeNone = 0, kTypeString = 1, kTypeNumber = 2 };

using Page = std::array<uint8_t, kReliabilityPageSize>;

// `_writeKey:value:toBuffer:`: the page of one entry in a zeroed buffer; false for a value of a
// class the page cannot hold.
bool encodePage(const std::string& key, const platform::Id& value, Page& page) {
  uint8_t type = kTypeNone;
  std::string payload;
  if (auto text = platform::cast<platform::String>(value)) {
    type = kTypeString;
    payload = text->utf8();
    payload.resize(platform::utf8CutLength(payload, kReliabilityMaxValueBytes));
  } else if (auto number = platform::cast<platform::Number>(value)) {
    type = kTypeNumber;
    const double real = number->doubleValue();
    payload.assign(reinterpret_cast<const char*>(&real), sizeof real);
  } else if (value && !platform::isKind<platform::Null>(value)) {
    return false;
  }
  std::memcpy(page.data(), key.data(), platform::utf8CutLength(key, kReliabilityMaxKeyBytes));
  page[kTypeOffset] = type;
  std::memcpy(page.data() + kReliabilityValueOffset, payload.data(), payload.size());
  return true;
}

bool sameKey(std::string_view a, std::string_view b) { return platform::equalsIgnoringASCIICase(a, b); }

platform::Id storedValue(const platform::Id& value) {
  if (!value || platform::isKind<platform::Null>(value)) return nullptr;
  return value->copy();
}

uint32_t readLittleEndian32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

// --- Writer -----------------------------------------------------------------------------------

std::unique_ptr<KVReliabilityKeyValueStoreWriter> KVReliabilityKeyValueStoreWriter::withPath(const std::string& path,
                                                                                              std::string* error) {
  std::unique_ptr<KVReliabilityKeyValueStoreWriter> writer(new KVReliabilityKeyValueStoreWriter(path));
  platform::MutexLock guard(writer->lock_);  // no other thread has the writer yet
  writer->file_ = reliability::MmappedFilePosix::create(
      path, size_t{kReliabilityInitialPageCount} * kReliabilityPageSize, {error, nullptr}, /*unmapOnDestroy=*/true,
      /*lock=*/false);
  if (!writer->file_) return nullptr;
  // `create` empties the file before sizing it, so every page already reads as zero, and reserves
  // the pages' blocks, so the header below and every later page write have room on the disk.
  auto* header = static_cast<uint8_t*>(writer->file_->data);
  std::memcpy(header, kMagic, sizeof kMagic);
  const uint32_t pageSize = kReliabilityPageSize;
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<uint8_t>(pageSize >> (8 * i));
  return writer;
}

platform::Id KVReliabilityKeyValueStoreWriter::writeKey(const std::string& key, const platform::Id& value) {
  {
    platform::MutexLock guard(lock_);
    if (!file_) return nullptr;
  }
  Page page{};
  if (!encodePage(key, value, page)) return nullptr;
  platform::MutexLock guard(lock_);
  return writePageLocked(page.data(), key, value);
}

void KVReliabilityKeyValueStoreWriter::writeKeyValues(const platform::Dictionary& values) {
  {
    platform::MutexLock guard(lock_);
    if (!file_) return;
  }
  struct Entry {
    std::string key;
    platform::Id value;
    Page page{};
  };
  std::vector<Entry> entries;
  entries.reserve(values.count());
  values.enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
    auto text = platform::cast<platform::String>(key);
    if (!text) return;
    Entry entry{text->utf8(), value};
    if (encodePage(entry.key, value, entry.page)) entries.push_back(std::move(entry));
  });
  platform::MutexLock guard(lock_);
  for (const Entry& entry : entries) (void)writePageLocked(entry.page.data(), entry.key, entry.value);
}

platform::Id KVReliabilityKeyValueStoreWriter::writePageLocked(const uint8_t* page, const std::string& key,
                                                               const platform::Id& value) {
  if (!file_) return nullptr;
  for (uint32_t slot = 0; slot < memoryPtr_; ++slot) {
    if (!sameKey(keys_[slot], key)) continue;
    platform::Id previous = values_[slot];
    values_[slot] = storedValue(value);
    std::memcpy(static_cast<uint8_t*>(file_->data) + size_t{slot + 1} * kReliabilityPageSize, page, kReliabilityPageSize);
    return previous;
  }
  const uint32_t slot = memoryPtr_;
  if (slot + 1 >= pageCount_ && !growLocked()) return nullptr;
  ++memoryPtr_;
  keys_[slot] = key;
  values_[slot] = storedValue(value);
  std::memcpy(static_cast<uint8_t*>(file_->data) + size_t{slot + 1} * kReliabilityPageSize, page, kReliabilityPageSize);
  return nullptr;
}

bool KVReliabilityKeyValueStoreWriter::growLocked() {
  if (memoryPtr_ >= kReliabilityMaxPageCount - 1) return false;  // full: 255 keys
  const uint32_t newCount = std::min(pageCount_ + kReliabilityPageCountGrowth, kReliabilityMaxPageCount);
  const size_t newSize = size_t{newCount} * kReliabilityPageSize;
  file_.reset();
  // Any failure from here on leaves the writer without a file: later writes are ignored, and the
  // pages already written stay as they are on disk.
  const int fd = reliability::openReadWrite(path_, /*create=*/false, nullptr, {});
  if (fd < 0) return false;
  void* data = nullptr;
  if (!reliability::setFileLength(fd, newSize, {})) {
    (void)reliability::closeFile(fd, {});
    return false;
  }
  // The map gives the added pages blocks before anything is stored in them (a full disk would
  // otherwise kill the process at the first store); without them the file keeps its old length.
  if (std::string reason; (data = reliability::mapShared(fd, newSize, {&reason, nullptr})) == nullptr) {
    (void)reliability::setFileLength(fd, size_t{pageCount_} * kReliabilityPageSize, {});
    (void)reliability::closeFile(fd, {});
    platform::reportDiagnostic("the reliability page file " + path_ + " cannot grow (" + reason +
                               "): no further value is written to it");
    return false;
  }
  file_ = std::make_unique<reliability::MmappedFilePosix>();
  file_->fd = fd;
  file_->data = data;
  file_->size = newSize;
  file_->unmapOnDestroy = true;
  const size_t oldSize = size_t{pageCount_} * kReliabilityPageSize;
  std::memset(static_cast<uint8_t*>(data) + oldSize, 0, newSize - oldSize);
  pageCount_ = newCount;
  return true;
}

platform::Ref<platform::Dictionary> KVReliabilityKeyValueStoreWriter::snapshot() const {
  platform::MutexLock guard(lock_);
  auto out = platform::MutableDictionary::make();
  for (uint32_t slot = 0; slot < memoryPtr_; ++slot) {
    if (values_[slot]) out->setObject(values_[slot], keys_[slot]);
  }
  return out;
}

uint32_t KVReliabilityKeyValueStoreWriter::pageCount() const {
  platform::MutexLock guard(lock_);
  return pageCount_;
}

// --- Reader -----------------------------------------------------------------------------------

std::unique_ptr<KVReliabilityKeyValueStoreReader> KVReliabilityKeyValueStoreReader::withPath(const std::string& path) {
  platform::Ref<platform::Error> readError;
  std::optional<std::string> bytes = platform::fs::readFile(
      path, {.maxBytes = kReliabilityMaxFileBytes, .finalLink = platform::fs::FinalLink::refuse}, &readError);
  if (!bytes) {
    platform::reportRefusedRead(path, readError);
    return nullptr;
  }
  return std::unique_ptr<KVReliabilityKeyValueStoreReader>(new KVReliabilityKeyValueStoreReader(std::move(*bytes), path));
}

KVReliabilityKeyValueStoreReader::~KVReliabilityKeyValueStoreReader() = default;

platform::Ref<platform::Dictionary> KVReliabilityKeyValueStoreReader::readKeyValues() {
  // Only the page size this system writes is accepted: a page size read from the file would
  // otherwise size every allocation below (up to 4 GiB) and an underflow below one record.
  constexpr size_t kPage = kReliabilityPageSize;
  const auto* bytes = reinterpret_cast<const uint8_t*>(bytes_.data());
  const size_t size = bytes_.size();
  if (size < 8) return nullptr;
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0 || readLittleEndian32(bytes + 4) != kPage) return nullptr;

  auto out = platform::MutableDictionary::make();
  for (size_t position = kPage; position < size; position += kPage) {
    const uint8_t* page = bytes + position;
    const size_t got = std::min(kPage, size - position);
    if (page[0] == 0) return out;                       // the first unused page ends the records
    if (got < kReliabilityValueOffset) return nullptr;  // key or type cut short
    const auto* keyBytes = reinterpret_cast<const char*>(page);
    const std::string key(keyBytes, strnlen(keyBytes, kTypeOffset));
    if (!platform::isValidUTF8(key)) return nullptr;
    const uint8_t type = page[kTypeOffset];
    if (type == kTypeNumber) {
      if (got < kReliabilityValueOffset + sizeof(double)) return nullptr;
      double real = 0;
      std::memcpy(&real, page + kReliabilityValueOffset, sizeof real);
      out->setObject(platform::Number::withDouble(real), key);
    } else if (type == kTypeString) {
      if (got < kPage) return nullptr;
      const auto* valueBytes = reinterpret_cast<const char*>(page + kReliabilityValueOffset);
      const std::string text(valueBytes, strnlen(valueBytes, kReliabilityMaxValueBytes));
      if (platform::isValidUTF8(text)) {
        out->setObject(platform::str(text), key);
      } else {
        out->removeObjectForKey(key);
      }
    } else if (type == kTypeNone) {
      out->removeObjectForKey(key);
    } else {
      return nullptr;
    }
  }
  return out;  // the end of the file
}

// --- Lifecycle session id and the shared writer ------------------------------------------------

namespace {

struct LifecycleIds {
  std::string previous;
  std::string current;
};

const LifecycleIds& lifecycleIds() {
  static const LifecycleIds ids = [] {
    LifecycleIds made;
    const std::string path = KVLifecycleSessionIdFilePath();
    // One UUID; a larger file is refused (and still removed).
    constexpr uint64_t kMaxSessionIdFileBytes = 4096;
    platform::Ref<platform::Error> readError;
    if (auto text = platform::fs::readFile(
            path, {.maxBytes = kMaxSessionIdFileBytes, .finalLink = platform::fs::FinalLink::refuse}, &readError)) {
      made.previous = *text;
    } else {
      platform::reportRefusedRead(path, readError);
    }
    (void)platform::fs::removeItem(path);
    (void)platform::fs::removeAbandonedTemporaryFiles(path);
    made.current = platform::newUUIDString();
    // Read back only by the next run of this program; a power loss before writeback costs one
    // lifecycle link, not a wait on the disk in every start.
    (void)platform::fs::writeFile(path, made.current, /*atomically=*/true, nullptr, 0600,
                                  platform::fs::WriteSync::deferred);
    return made;
  }();
  return ids;
}

}  // namespace

std::string KVLifecycleSessionIdFilePath() {
  static const std::string path = [] {
    // Made with its missing parents.
    const std::string directory = platform::fs::appendPathComponent(platform::fs::applicationSupportLocation(), "lifecycle");
    (void)platform::fs::createDirectory(directory, /*intermediates=*/true, nullptr, 0700);
    platform::fs::setExcludedFromBackup(directory, true);
    return platform::fs::appendPathComponent(directory, "last_lifecycle_session_id");
  }();
  return path;
}

std::string KVCurrentLifecycleSessionId() { return lifecycleIds().current; }

std::string KVPreviousLifecycleSessionId() { return lifecycleIds().previous; }

std::string KVReliabilityTerminationInfoDirectory() {
  static const std::string directory = platform::fs::appendPathComponent(
      platform::fs::appendPathComponent(platform::fs::applicationSupportLocation(), "AppExit"), "TerminationInfo");
  return directory;
}

size_t KVReliabilityCleanUpPageFiles(const std::string& directory, double now, size_t keep) {
  auto names = platform::fs::contentsOfDirectory(directory);
  if (!names) return 0;
  struct Found {
    std::string path;
    double changed;
  };
  std::vector<Found> kept;
  size_t removed = 0;
  for (const std::string& name : *names) {
    const std::string path = platform::fs::appendPathComponent(directory, name);
    auto status = platform::fs::fileStatus(path);
    if (!status || !status->isRegularFile) continue;
    // The last change stands in for the creation date the platform has no call for; it is never
    // earlier, so no file goes sooner than seven days after it was made.
    if (status->modificationTime < now - kKVReliabilityPageFileMaxAge) {
      if (platform::fs::removeItem(path)) ++removed;
      continue;
    }
    kept.push_back({path, status->modificationTime});
  }
  const size_t earlier = keep > 0 ? keep - 1 : 0;
  if (kept.size() <= earlier) return removed;
  std::sort(kept.begin(), kept.end(), [](const Found& a, const Found& b) {
    return a.changed != b.changed ? a.changed > b.changed : a.path > b.path;
  });
  for (size_t i = earlier; i < kept.size(); ++i) {
    if (platform::fs::removeItem(kept[i].path)) ++removed;
  }
  return removed;
}

KVReliabilityKeyValueStoreWriter* sharedReliabilityKeyValueStoreWriter() {
  // Never destroyed: the terminate handler writes through it while the process exits.
  static KVReliabilityKeyValueStoreWriter* const writer = [] {
    const std::string directory = KVReliabilityTerminationInfoDirectory();
    // The directory may not exist yet in a new container; without it no page file could be made.
    (void)platform::fs::createDirectory(directory, /*intermediates=*/true, nullptr, 0700);
    // Each run adds a file. A clean-up that started 30 s after start-up and looked at one file
    // every half second would never run in an extension, which lives a few seconds; so the folder
    // is cleaned at once, before this run's file exists, and bounded by count as well as by age:
    // one small listing and a few removals, once per process.
    (void)KVReliabilityCleanUpPageFiles(directory, platform::Date::now()->timeIntervalSince1970());
    const std::string path = platform::fs::appendPathComponent(directory, KVCurrentLifecycleSessionId());
    std::string reason;
    auto made = KVReliabilityKeyValueStoreWriter::withPath(path, &reason);
    if (made) {
      annotateExtensionState("rkvs_enabled", platform::boolean(true));
    } else {
      // The process goes on without the page file: its values still reach the crash annotations.
      platform::reportContainerStoreFailure(path, "the reliability page file " + path + " cannot be made (" + reason +
                                                        "): this run's values are not kept for the next one");
    }
    return made.release();
  }();
  return writer;
}

platform::Id KVReliabilityWriteSharedValue(const std::string& key, const platform::Id& value) {
  platform::Id previous;
  if (auto* writer = sharedReliabilityKeyValueStoreWriter()) previous = writer->writeKey(key, value);
  setCrashAnnotationForKey(key, value);
  return previous;
}

void KVReliabilityWriteSharedValues(const platform::Dictionary& values) {
  if (auto* writer = sharedReliabilityKeyValueStoreWriter()) writer->writeKeyValues(values);
  values.enumerateKeysAndObjects([](const platform::Id& key, const platform::Id& value, bool&) {
    if (auto text = platform::cast<platform::String>(key)) setCrashAnnotationForKey(text->utf8(), value);
  });
}
