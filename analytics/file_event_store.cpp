// The file store and the identity-based store over it.
#include "analytics/file_event_store.h"

#include <cerrno>
#include <cfloat>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <set>
#include <utility>

#include <sys/stat.h>

#include "analytics/diagnostic_counters.h"
#include "analytics/identities.h"
#include "platform/app/container_stores.h"
#include "platform/base/mutex.h"
#include "platform/files/directory_stream.h"
#include "platform/files/file_system.h"
#include "platform/files/mapped_file.h"
#include "platform/process/diagnostics.h"
#include "registry/socket_records.h"
#include "support/zstd/zstd_xxhash.h"

namespace {

using platform::Ref;
namespace fs = platform::fs;

constexpr double kUnknownDate = DBL_MAX;
constexpr int64_t kUnknownFirstIndex = 2147483647;
constexpr std::string_view kSeparator = "$#";

std::string withoutSeparator(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, kSeparator.size(), kSeparator) == 0) {
      i += kSeparator.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string_view nameOf(const KVAnalyticsEvent& event) {
  return event.eventName() ? std::string_view(*event.eventName()) : std::string_view();
}

// Whether no event of this process failed to be stored for the errno `reason` before.
bool firstFailureOfItsKind(int reason) {
  struct Reported {
    platform::Mutex lock;
    std::set<int> reasons KV_GUARDED_BY(lock);
  };
  static auto* reported = new Reported();  // never destroyed: stores write until the process ends
  platform::MutexLock guard(reported->lock);
  return reported->reasons.insert(reason).second;
}

void countLifecycle(std::string_view counter, const KVAnalyticsEvent& event) {
  KVAnalyticsIncrementDebugCounter(counter, event.metadata().serializedIdentities, nameOf(event));
}


// The event a non-empty event file holds; null when it is no event JSON object with a name (a
// foreign or damaged file), which is then counted and deleted at once: it is never handed on as a
// nameless event, and no upload outcome would remove it.
Ref<KVAnalyticsEvent> eventOrRemove(const std::string& folder, std::string_view name, std::string bytes) {
  auto event = KVAnalyticsEvent::withSerializedEventData(std::string(), std::move(bytes));
  if (event->eventName() && !event->eventName()->empty()) return event;
  KVAnalyticsIncrementDebugCounter("extension.event.unparsable.file.found", std::string_view());
  (void)fs::removeItem(fs::appendPathComponent(folder, name));
  return nullptr;
}

// What the start-up sweep keeps for the fetch after it: no more files than a flush's batch takes
// by default ("nse_event_batch_upload_count") and a bounded number of bytes.
constexpr size_t kSweptFilesKept = 5;
constexpr size_t kSweptBytesKept = 256 << 10;

}  // namespace

bool KVAnalyticsIsEventFileName(std::string_view name) {
  if (name.size() != 19) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string KVAnalyticsJoinedIdentities(const KVAnalyticsSerializedIdentities& identities) {
  return withoutSeparator(identities.appIdentity) + std::string(kSeparator) +
         withoutSeparator(identities.deviceIdentity) + std::string(kSeparator) + withoutSeparator(identities.userIdentity);
}

std::optional<KVAnalyticsSerializedIdentities> KVAnalyticsParseJoinedIdentities(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(kSeparator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + kSeparator.size();
  }
  if (parts.size() < 3) return std::nullopt;
  return KVAnalyticsSerializedIdentities{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
}

// ---------------------------------------------------------------------------------------------
// File store

KVAnalyticsFileBasedStoreProvider::KVAnalyticsFileBasedStoreProvider(std::string path,
                                                                     platform::dispatch::QueuePtr processingQueue,
                                                                     KVAnalyticsExperimentValues experimentValues,
                                                                     const std::vector<fs::DirectoryEntry>* listing)
    : path_(std::move(path)),
      processingQueue_(std::move(processingQueue)),
      earliestFileDate_(kUnknownDate),
      experimentValues_(std::move(experimentValues)) {
  if (listing) {
    scanIfNeeded(*listing);
  } else {
    scanIfNeeded();
  }
}

KVAnalyticsFileBasedStoreProvider::~KVAnalyticsFileBasedStoreProvider() { closeAnalyticsEventStore(); }

const fs::DirectoryHandle& KVAnalyticsFileBasedStoreProvider::folder() {
  if (!folder_) folder_ = std::make_unique<fs::DirectoryHandle>(path_);
  return *folder_;
}

bool KVAnalyticsFileBasedStoreProvider::identitiesFileExists() const {
  if (folder_ && folder_->isOpen()) return folder_->entryExists(kKVAnalyticsSerializedIdentitiesFileName);
  return fs::fileExists(identitiesFilePath());
}

std::string KVAnalyticsFileBasedStoreProvider::eventFileName(int64_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "%0*" PRId64, 19, index);
  return name;
}

std::string KVAnalyticsFileBasedStoreProvider::eventFilePath(int64_t index) const {
  return fs::appendPathComponent(path_, eventFileName(index));
}

std::string KVAnalyticsFileBasedStoreProvider::identitiesFilePath() const {
  return fs::appendPathComponent(path_, kKVAnalyticsSerializedIdentitiesFileName);
}

void KVAnalyticsFileBasedStoreProvider::scanIfNeeded() { scanIfNeeded(std::nullopt); }

void KVAnalyticsFileBasedStoreProvider::scanIfNeeded(const std::optional<std::vector<fs::DirectoryEntry>>& listing) {
  if (firstIndex_ >= 0 && lastIndex_ >= 0) {
    auto status = fs::fileStatus(eventFilePath(firstIndex_));
    earliestFileDate_ = status ? status->modificationTime : kUnknownDate;
    return;
  }
  earliestFileDate_ = kUnknownDate;
  firstIndex_ = kUnknownFirstIndex;
  lastIndex_ = -1;
  count_ = 0;
  if (path_.empty()) return;
  auto count = [this](const std::string& name) {
    const int64_t index = std::stoll(name);
    if (index <= firstIndex_) firstIndex_ = index;
    if (index >= lastIndex_) lastIndex_ = index;
    ++count_;
  };
  scannedDotNames_.emplace();
  const auto noteDotName = [this](const std::string& name) {
    if (name.size() > 2 && name[0] == '.' && name != "..") scannedDotNames_->push_back(name);
  };
  if (listing) {
    // A folder the caller has just listed exists; its entries carry their types, as below.
    for (const fs::DirectoryEntry& entry : *listing) {
      if (entry.type == fs::kEntryRegularFile && KVAnalyticsIsEventFileName(entry.name)) count(entry.name);
      noteDotName(entry.name);
    }
  } else {
    // The listing's own entry types tell the regular files apart (as lstat would), without a
    // look-up of each file. A folder that cannot be opened is made first (it usually exists).
    auto directory = fs::DirectoryStream::open(path_);
    if (!directory) {
      (void)fs::createDirectory(path_, true);
      directory = fs::DirectoryStream::open(path_);
    }
    if (!directory) {
      scannedDotNames_.reset();
      return;
    }
    while (auto entry = directory->next()) {
      if (entry->type == fs::kEntryRegularFile && KVAnalyticsIsEventFileName(entry->name)) count(entry->name);
      noteDotName(entry->name);
    }
    // The folder just listed stays open for the sweep's reads and the writes that follow.
    if (!folder_) folder_ = std::make_unique<fs::DirectoryHandle>(path_, std::move(directory));
  }
  if (firstIndex_ >= 0 && lastIndex_ >= 0) {
    auto status = fs::fileStatus(eventFilePath(firstIndex_));
    earliestFileDate_ = status ? status->modificationTime : kUnknownDate;
  }
  identitiesRead_ = false;
  if (count_ > 0) loadIdentitiesIfNeeded();
  broadcastFileCountInformation();
}

void KVAnalyticsFileBasedStoreProvider::loadIdentitiesIfNeeded() const {
  if (identitiesRead_) return;
  identitiesRead_ = true;
  identities_ = {};
  hasIdentities_ = false;
  const std::string identitiesPath = identitiesFilePath();
  platform::Ref<platform::Error> readError;
  std::optional<std::string> text = fs::readFile(
      identitiesPath, {.maxBytes = kKVAnalyticsMaxIdentitiesFileBytes, .finalLink = fs::FinalLink::refuse}, &readError);
  if (!text) platform::reportRefusedRead(identitiesPath, readError);
  if (text) {
    if (auto parsed = KVAnalyticsParseJoinedIdentities(*text)) {
      identities_ = *parsed;
      hasIdentities_ = true;
    }
  }
}

void KVAnalyticsFileBasedStoreProvider::forgetScan() {
  swept_.clear();
  scannedDotNames_.reset();
  earliestFileDate_ = kUnknownDate;
  firstIndex_ = kUnknownFirstIndex;
  lastIndex_ = -1;
  count_ = -1;
  fetchWindow_.clear();
}

void KVAnalyticsFileBasedStoreProvider::broadcastFileCountInformation() const {
  auto records = socketRecordsIfDeclared<FunctionRecord>(0x1CFD05EC);
  if (records.empty()) return;
  XPluginsInvokeFunctionIndex<KVAnalyticsFileCountBroadcastFunction>(records.front().function, count_, firstIndex_,
                                                                     lastIndex_);
}

void KVAnalyticsFileBasedStoreProvider::insertAnalyticsEvent(const Ref<KVAnalyticsEvent>& event) {
  if (!event) {
    KVAnalyticsIncrementDebugCounter("event.not_processed.event.null.lite.file", std::string_view());
    return;
  }
  Ref<platform::Data> data = event->serializedEventData();
  if (!data) {
    KVAnalyticsIncrementDebugCounter("event.not_processed.event.serialized_data.null.lite.file", nameOf(*event));
    return;
  }
  // A store scanned before needs no look at its folder here: the write below finds out whether
  // another process took the index or removed the folder. The date of its first file is read
  // again when a fetch chooses among stores.
  if (count_ < 0) scanIfNeeded();
  if (lastIndex_ < 0) {
    firstIndex_ = 0;
    lastIndex_ = -1;
  }
  const auto& bytes = data->bytes();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string failure;
  int failureReason = 0;  // the errno of a failed write, 0 for a failure of the store's own
  if (path_.empty()) failure = "no store folder";
  // Indexes are never reused while open, even after a failed write. A file already holding the
  // index is never overwritten: another process sharing the store (extensions of one app group can
  // run at once) took it since this one scanned, so the event takes the next free index instead.
  constexpr int kMaxTakenIndexes = 1000;
  // Likewise a process that found the store empty at its start may remove the folder just before
  // this write: the folder is made again once.
  bool remade = false;
  // The folder stays open between writes, so a write does not walk its path again. A folder removed
  // since (and perhaps made again by another process) refuses the write: it is opened afresh once
  // before the failure counts. A name already taken says nothing against the open folder.
  bool reopened = false;
  for (int taken = 0; failure.empty(); ++taken) {
    const std::string name = eventFileName(++lastIndex_);
    Ref<platform::Error> error;
    if (folder().writeNewFile(name, text, &error)) break;
    if (!error || error->code() != EEXIST) {
      folder_.reset();
      if (!reopened) {
        reopened = true;
        continue;
      }
    }
    const std::string path = fs::appendPathComponent(path_, name);
    if (taken < kMaxTakenIndexes && fs::fileExists(path)) continue;
    if (!remade && !fs::fileExists(path_)) {
      remade = true;
      hasIdentities_ = false;  // the identities file went with the folder
      identitiesRead_ = true;
      if (fs::createDirectory(path_, true)) continue;
    }
    // The folder's write names its entries from the folder; the line names the whole path.
    failureReason = error ? static_cast<int>(error->code()) : 0;
    failure = "cannot write " + path + (failureReason != 0 ? ": " + fs::errnoText(failureReason) : "");
  }
  if (!failure.empty()) {
    countLifecycle("event.not_processed.persist.failed.lite.file", *event);
    // The event is lost: say so rather than drop it silently (delivery goes on regardless). A
    // full disk fails every later event of the run the same way: one line says it for all.
    if (failureReason == 0 || firstFailureOfItsKind(failureReason)) {
      platform::reportContainerStoreFailure(
          path_, "analytics: event \"" + std::string(nameOf(*event)) + "\" not stored: " + failure +
                     (failureReason == 0 ? "" : " (later events failing so are not reported)"));
    }
    return;
  }
  countLifecycle(KVAnalyticsLifecycleCounterName(KVAnalyticsLifecycleCounter::Persisted), *event);
  ++count_;
  const double now = platform::Date::now()->timeIntervalSince1970();
  if (now < earliestFileDate_) earliestFileDate_ = now;

  const KVAnalyticsSerializedIdentities& identities = event->metadata().serializedIdentities;
  loadIdentitiesIfNeeded();
  // Also when the file is gone: a process that found this store empty removes it before trying to
  // remove the folder.
  if (!hasIdentities_ || !(identities == identities_) || !identitiesFileExists()) {
    // Temporary files of killed writers: those the scan's listing named, else a listing now.
    if (scannedDotNames_) {
      (void)fs::removeAbandonedTemporaryFiles(identitiesFilePath(), *scannedDotNames_);
      scannedDotNames_.reset();
    } else {
      (void)fs::removeAbandonedTemporaryFiles(identitiesFilePath());
    }
    // Unsynced like the event files it describes.
    if (fs::writeFile(identitiesFilePath(), KVAnalyticsJoinedIdentities(identities), true, nullptr, fs::kDefaultFileMode,
                      fs::WriteSync::deferred)) {
      identities_ = identities;
      hasIdentities_ = true;
      identitiesRead_ = true;
    }
  }
  broadcastFileCountInformation();
}

Ref<KVAnalyticsBatch> KVAnalyticsFileBasedStoreProvider::fetchAnalyticsEvents(uint64_t maxEventCount, bool removeOnFetch) {
  scanIfNeeded();
  return fetchScanned(maxEventCount, removeOnFetch);
}

Ref<KVAnalyticsBatch> KVAnalyticsFileBasedStoreProvider::fetchScanned(uint64_t maxEventCount, bool removeOnFetch) {
  fetchWindow_.clear();
  Ref<KVAnalyticsBatch> batch;
  // The files are opened relative to the open folder, under one name rewritten for each index. The
  // folder is opened only when a second file must be read (the first is read by its path): files
  // the sweep read and that are as they were then need only a look at their status, and a store
  // the scan found without event files has no folder to open.
  std::optional<fs::DirectoryHandle> folder;
  bool readByPath = false;
  std::map<int64_t, SweptFile> swept = std::move(swept_);
  swept_.clear();
  // The name is written once and then counted up in place, digit by digit.
  char digits[19];
  const std::string_view name(digits, sizeof digits);
  for (int64_t rest = firstIndex_, at = 18; at >= 0; --at, rest /= 10) digits[at] = static_cast<char>('0' + rest % 10);
  for (int64_t index = firstIndex_; index >= 0 && index <= lastIndex_; ++index) {
    if (index != firstIndex_) {
      for (int at = 18; at >= 0 && ++digits[at] > '9'; --at) digits[at] = '0';
    }
    std::optional<std::string> bytes;
    bool kept = false;
    if (auto sweptFile = swept.find(index); sweptFile != swept.end()) {
      // A file replaced since (another inode) or changed in place (other times) is read anew.
      const auto now = fs::fileStamp(fs::appendPathComponent(path_, name));
      if (now && now->regularFile && *now == sweptFile->second.stamp) {
        bytes = std::move(sweptFile->second.bytes);
        kept = true;
      }
    }
    // Anything but a regular file under the name (a directory, a link, a FIFO) is passed over, and
    // so is an oversized file.
    if (!kept && !readByPath && !folder) {
      readByPath = true;
      const std::string path = fs::appendPathComponent(path_, name);
      platform::Ref<platform::Error> readError;
      bytes = fs::readFile(path, {.maxBytes = kKVAnalyticsMaxEventFileBytes, .finalLink = fs::FinalLink::refuse},
                           &readError);
      if (!bytes) platform::reportRefusedRead(path, readError);
    } else if (!kept) {
      if (!folder) folder.emplace(path_);
      if (!folder->isOpen()) break;
      platform::Ref<platform::Error> readError;
      bytes = fs::readFile(std::string(name),
                           {.maxBytes = kKVAnalyticsMaxEventFileBytes, .finalLink = fs::FinalLink::refuse,
                            .directory = &*folder},
                           &readError);
      if (!bytes) platform::reportRefusedRead(fs::appendPathComponent(path_, name), readError);
    }
    if (!bytes) continue;
    if (bytes->empty()) {
      KVAnalyticsIncrementDebugCounter("extension.event.empty.file.found", std::string_view());
      fetchWindow_.push_back(index);
      continue;
    }
    auto event = eventOrRemove(path_, name, std::move(*bytes));
    if (!event) {
      if (count_ > 0) --count_;
      continue;
    }
    if (!batch) {
      KVStructuredLogBatchMetadata metadata;
      loadIdentitiesIfNeeded();
      metadata.serializedIdentities = identities_;
      batch = std::make_shared<KVAnalyticsBatch>(metadata);
    }
    batch->appendEvent(event);
    countLifecycle("event.fetched.from.file.store", *event);
    fetchWindow_.push_back(index);
    if (fetchWindow_.size() >= maxEventCount) break;
  }
  if (removeOnFetch) removeEventsFromLastFetch();
  return batch;
}

const std::vector<std::string>& KVAnalyticsFileBasedStoreProvider::fetchedEventsFileNames() const {
  fetchWindowNames_.clear();
  for (int64_t index : fetchWindow_) fetchWindowNames_.push_back(eventFileName(index));
  return fetchWindowNames_;
}

Ref<KVAnalyticsBatch> KVAnalyticsFileBasedStoreProvider::fetchAllAnalyticsEvents() {
  return fetchAnalyticsEvents(static_cast<uint64_t>(count_), true);
}

void KVAnalyticsFileBasedStoreProvider::removeEventsFromLastFetch() {
  scanIfNeeded();
  for (int64_t index : fetchWindow_) (void)fs::removeItem(eventFilePath(index));
  fetchWindow_.clear();
  closeAnalyticsEventStore();
  scanIfNeeded();
}

void KVAnalyticsFileBasedStoreProvider::removeAnalyticsEvents(uint64_t n) {
  scanIfNeeded();
  uint64_t removed = 0;
  if (auto names = fs::contentsOfDirectory(path_)) {
    for (const std::string& name : *names) {
      if (removed >= n) break;
      if (!KVAnalyticsIsEventFileName(name)) continue;
      const std::string path = fs::appendPathComponent(path_, name);
      auto status = fs::fileStatus(path);
      if (status && status->isRegularFile && fs::removeItem(path)) ++removed;
    }
  }
  closeAnalyticsEventStore();
  scanIfNeeded();
}

void KVAnalyticsFileBasedStoreProvider::removeAllAnalyticsEventsInStore() {
  removeAnalyticsEvents(std::numeric_limits<uint64_t>::max());
}

void KVAnalyticsFileBasedStoreProvider::closeAnalyticsEventStore() {
  forgetScan();
  folder_.reset();
}

void KVAnalyticsFileBasedStoreProvider::removeUnparsableEventFiles() {
  // The scan that opened the store has just counted its event files (the sweep runs first on the
  // queue): with none there is nothing to read, and with one for every index from the first to
  // the last the names are known without listing the folder a second time.
  if (count_ == 0) return;
  std::vector<std::string> names;
  const bool inIndexOrder = firstIndex_ >= 0 && lastIndex_ >= firstIndex_ && count_ == lastIndex_ - firstIndex_ + 1;
  if (inIndexOrder) {
    names.reserve(static_cast<size_t>(count_));
    for (int64_t index = firstIndex_; index <= lastIndex_; ++index) names.push_back(eventFileName(index));
  } else if (auto listed = fs::contentsOfDirectory(path_)) {
    std::erase_if(*listed, [](const std::string& name) { return !KVAnalyticsIsEventFileName(name); });
    names = std::move(*listed);
  } else {
    return;
  }
  // Anything but a regular file under an event file's name, or an oversized one, is passed over.
  // The first files, named in index order here, are kept for the fetch that follows (see swept_).
  // Through the store's open folder (the scan's listing left it open): not opened again.
  const fs::DirectoryHandle& directory = folder();
  swept_.clear();
  size_t keptBytes = 0;
  bool removed = false;
  for (size_t at = 0; at < names.size(); ++at) {
    const std::string& name = names[at];
    const bool keep = inIndexOrder && at < kSweptFilesKept && keptBytes < kSweptBytesKept;
    struct stat st {};
    platform::Ref<platform::Error> readError;
    std::optional<std::string> bytes = fs::readFile(name,
                                                    {.maxBytes = kKVAnalyticsMaxEventFileBytes,
                                                     .finalLink = fs::FinalLink::refuse,
                                                     .directory = &directory,
                                                     .status = keep ? &st : nullptr},
                                                    &readError);
    if (!bytes) platform::reportRefusedRead(fs::appendPathComponent(path_, name), readError);
    if (!bytes || bytes->empty()) continue;
    bool settled = false;
    const fs::FileStamp stamp = keep ? fs::fileStampOfStatus(st, &settled) : fs::FileStamp{};
    std::string copy = settled && keptBytes + bytes->size() <= kSweptBytesKept ? *bytes : std::string();
    if (!eventOrRemove(path_, name, std::move(*bytes))) {
      removed = true;
    } else if (!copy.empty()) {
      keptBytes += copy.size();
      swept_.emplace(firstIndex_ + static_cast<int64_t>(at), SweptFile{stamp, std::move(copy)});
    }
  }
  if (removed) {
    closeAnalyticsEventStore();
    scanIfNeeded();
  }
}

bool KVAnalyticsFileBasedStoreProvider::removeSerializedIdentitiesIfEmptyStore() {
  if (count_ != 0) return false;
  if (!fs::removeItem(identitiesFilePath())) return false;
  identities_ = {};
  hasIdentities_ = false;
  identitiesRead_ = true;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Identity-based store

KVAnalyticsIdentityBasedFileStore::KVAnalyticsIdentityBasedFileStore(std::string rootPath,
                                                                     platform::dispatch::QueuePtr processingQueue,
                                                                     KVAnalyticsExperimentValues experimentValues)
    : root_(std::move(rootPath)), processingQueue_(std::move(processingQueue)), experimentValues_(std::move(experimentValues)) {
  loadStores({});
}

std::string KVAnalyticsAppIdentityWithoutSession(std::string_view appIdentity) {
  // "app id^version^session id^bundle id^consent": the third part goes, its separators stay.
  const size_t first = appIdentity.find('^');
  const size_t second = first == std::string_view::npos ? first : appIdentity.find('^', first + 1);
  if (second == std::string_view::npos) return std::string(appIdentity);
  const size_t third = appIdentity.find('^', second + 1);
  std::string out(appIdentity.substr(0, second + 1));
  if (third != std::string_view::npos) out += appIdentity.substr(third);
  return out;
}

std::string KVAnalyticsIdentityBasedFileStore::identityKeyOfEvent(const KVAnalyticsEvent& event) {
  KVAnalyticsUserIdentity user = KVAnalyticsLoggedInUser::shared().identity();
  user.analyticsClaim.reset();
  return KVAnalyticsJoinedIdentities({KVAnalyticsAppIdentityWithoutSession(event.serializedAppIdentity()), std::string(),
                                      KVAnalyticsSerializeUserIdentity(user)});
}

std::string KVAnalyticsIdentityBasedFileStore::storePathFromIdentity(std::string_view key) const {
  // 128 bits from two seeds: identity keys are few and not chosen by an adversary.
  char name[40];
  std::snprintf(name, sizeof name, "%016" PRIx64 "%016" PRIx64, zstd::zstdXXH64(key.data(), key.size(), 0),
                zstd::zstdXXH64(key.data(), key.size(), 0x9E3779B97F4A7C15ull));
  return fs::appendPathComponent(root_, std::string(name) + "." + kKVAnalyticsIdentityStoreExtension);
}

std::optional<fs::FileStamp> KVAnalyticsIdentityBasedFileStore::rootStampOf(const std::string& path, bool* settled,
                                                                          bool* isDirectory) {
  std::optional<fs::FileStamp> stamp = fs::fileStamp(path, settled);
  if (!stamp || !stamp->present) return std::nullopt;
  if (isDirectory) *isDirectory = stamp->directory;
  return stamp;
}

bool KVAnalyticsIdentityBasedFileStore::rootUnchangedSinceListing() const {
  if (!listedRoot_) return false;
  auto now = rootStampOf(root_, nullptr);
  return now && *now == *listedRoot_;
}

std::optional<std::vector<fs::DirectoryEntry>> KVAnalyticsIdentityBasedFileStore::loadStores(std::string_view key) {
  const bool first = !identityless_;
  // Taken before the listing: a change that lands between the two only makes the next fetch list
  // the root again. The first look makes the root unless it is a folder already.
  bool settled = false;
  bool isDirectory = false;
  std::optional<fs::FileStamp> stamp = rootStampOf(root_, &settled, &isDirectory);
  if (first && !isDirectory) {
    (void)fs::createDirectory(root_, true);
    stamp = rootStampOf(root_, &settled);
  }
  std::optional<std::vector<fs::DirectoryEntry>> entries;
  if (auto directory = fs::DirectoryStream::open(root_)) {
    entries.emplace();
    while (auto entry = directory->next()) {
      if (entry->name == "." || entry->name == "..") continue;
      entries->push_back(std::move(*entry));
    }
  }
  listedRoot_ = entries && settled ? stamp : std::nullopt;
  // The identityless store's folder is the root just listed.
  if (first) {
    identityless_ = std::make_shared<KVAnalyticsFileBasedStoreProvider>(root_, processingQueue_, experimentValues_,
                                                                        entries ? &*entries : nullptr);
  }
  if (!entries) return entries;
  const std::string suffix = std::string(".") + kKVAnalyticsIdentityStoreExtension;
  std::map<std::string, std::string> paths;
  for (const fs::DirectoryEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const std::string path = fs::appendPathComponent(root_, name);
    // The listing's type settles it, except for a link, which counts by what it points to.
    bool isDirectory = entry.type == fs::kEntryDirectory;
    if (entry.type == fs::kEntrySymbolicLink || entry.type == fs::kEntryUnknown) {
      if (!fs::fileExists(path, &isDirectory)) continue;
    }
    if (!isDirectory) continue;
    paths[name.substr(0, name.size() - suffix.size())] = path;
  }
  if (!key.empty()) {
    const std::string path = storePathFromIdentity(key);
    const std::string name = fs::lastPathComponent(path);
    paths.emplace(name.substr(0, name.size() - suffix.size()), path);
  }
  std::map<std::string, std::shared_ptr<KVAnalyticsFileBasedStoreProvider>> stores;
  for (const auto& [name, path] : paths) {
    auto existing = identityStores_.find(name);
    stores[name] = existing != identityStores_.end()
                       ? existing->second
                       : std::make_shared<KVAnalyticsFileBasedStoreProvider>(path, processingQueue_, experimentValues_);
  }
  identityStores_ = std::move(stores);
  return entries;
}

void KVAnalyticsIdentityBasedFileStore::insertAnalyticsEvent(const Ref<KVAnalyticsEvent>& event) {
  if (!event) {
    identityless_->insertAnalyticsEvent(event);
    return;
  }
  const std::string key = identityKeyOfEvent(*event);
  const std::string name = fs::lastPathComponent(storePathFromIdentity(key));
  const std::string digest = name.substr(0, name.size() - 1 - std::char_traits<char>::length(kKVAnalyticsIdentityStoreExtension));
  auto found = identityStores_.find(digest);
  // The root is listed again only for a key without a store yet; a fetch lists it anyway, so
  // stores other processes made are found before the next batch is chosen.
  if (found == identityStores_.end()) {
    loadStores(key);
    found = identityStores_.find(digest);
  }
  // Only when the root cannot be listed: the event then fails in the identityless store.
  (found != identityStores_.end() ? *found->second : *identityless_).insertAnalyticsEvent(event);
}

std::shared_ptr<KVAnalyticsFileBasedStoreProvider> KVAnalyticsIdentityBasedFileStore::earliestStore() const {
  std::shared_ptr<KVAnalyticsFileBasedStoreProvider> earliest;
  double date = 0;
  auto consider = [&](const std::shared_ptr<KVAnalyticsFileBasedStoreProvider>& store) {
    if (heldBack_.count(store->storePath()) != 0) return;
    // The first candidate stands until a strictly earlier one comes: ties keep the identityless
    // store, then the first in key order.
    if (!earliest || store->earliestFileDate() < date) {
      earliest = store;
      date = store->earliestFileDate();
    }
  };
  consider(identityless_);
  for (const auto& [name, store] : identityStores_) consider(store);
  return earliest;
}

Ref<KVAnalyticsBatch> KVAnalyticsIdentityBasedFileStore::fetchAnalyticsEvents(uint64_t maxEventCount, bool removeOnFetch) {
  // Other processes of the app group may have made stores, or emptied the first files of ours.
  // The root is listed again unless its status shows that nothing was added to it or removed from
  // it since the last listing; then the stores are those already known, and the identityless
  // store (whose folder is the root) holds the files it last counted.
  if (!rootUnchangedSinceListing()) {
    // The identityless store's folder is the root just listed.
    identityless_->scanIfNeeded(loadStores({}));
  } else if (identityless_->numberOfAnalyticsEventsInStore() != 0) {
    identityless_->scanIfNeeded();
  }
  // A store without a scan is scanned. The date of a scanned store's first file (which another
  // process may have removed) is read again only when it can change the choice: when another
  // store that takes part holds events too.
  size_t withEvents = identityless_->holdsEvents() && heldBack_.count(identityless_->storePath()) == 0 ? 1 : 0;
  for (const auto& [name, store] : identityStores_) {
    if (!store->holdsEvents()) store->scanIfNeeded();
    if (store->holdsEvents() && heldBack_.count(store->storePath()) == 0) ++withEvents;
  }
  if (withEvents > 1) {
    for (const auto& [name, store] : identityStores_) {
      if (store->holdsEvents()) store->scanIfNeeded();
    }
  }
  lastFetchStore_ = earliestStore();
  if (!lastFetchStore_) return nullptr;  // every store is held back
  // Every store was scanned just now.
  Ref<KVAnalyticsBatch> batch = lastFetchStore_->fetchScanned(maxEventCount, removeOnFetch);
  if (removeOnFetch) lastFetchStore_.reset();
  return batch;
}

void KVAnalyticsIdentityBasedFileStore::removeEventsFromLastFetch() {
  if (lastFetchStore_) lastFetchStore_->removeEventsFromLastFetch();
  lastFetchStore_.reset();
}

void KVAnalyticsIdentityBasedFileStore::holdBackStoreOfLastFetch() {
  if (lastFetchStore_) heldBack_.insert(lastFetchStore_->storePath());
  lastFetchStore_.reset();
}

int64_t KVAnalyticsIdentityBasedFileStore::numberOfAnalyticsEventsInStore() const {
  int64_t count = identityless_->numberOfAnalyticsEventsInStore();
  for (const auto& [name, store] : identityStores_) count += store->numberOfAnalyticsEventsInStore();
  return count;
}

void KVAnalyticsIdentityBasedFileStore::removeAllAnalyticsEventsInStore() {
  identityless_->removeAllAnalyticsEventsInStore();
  for (const auto& [name, store] : identityStores_) store->removeAllAnalyticsEventsInStore();
}

void KVAnalyticsIdentityBasedFileStore::closeAnalyticsEventStore() {
  identityless_->closeAnalyticsEventStore();
  for (const auto& [name, store] : identityStores_) store->closeAnalyticsEventStore();
}

void KVAnalyticsIdentityBasedFileStore::removeUnparsableEventFiles() {
  identityless_->removeUnparsableEventFiles();
  for (const auto& [name, store] : identityStores_) store->removeUnparsableEventFiles();
}

void KVAnalyticsIdentityBasedFileStore::removeEmptyStores() {
  std::map<std::string, std::shared_ptr<KVAnalyticsFileBasedStoreProvider>> kept;
  for (const auto& [name, store] : identityStores_) {
    if (store->numberOfAnalyticsEventsInStore() >= 1) {
      kept[name] = store;
    } else if (store->removeSerializedIdentitiesIfEmptyStore()) {
      // Only while still empty: another process of the app group may have stored an event in it
      // since this one scanned; that process writes the identities file again with the event.
      (void)fs::removeEmptyDirectory(store->storePath());
    }
  }
  identityStores_ = std::move(kept);
}
