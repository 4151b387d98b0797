// The file-based event stores of processes that must not run the SQLite store (the notification
// service extension): `KVAnalyticsFileBasedStoreProvider`, one directory of numbered event files,
// and `KVAnalyticsIdentityBasedFileStore`, a root holding one identityless file store plus one file
// store per identity key, so that every batch read from it belongs to one identity.
//
// On disk (a file store's directory):
//   <19-digit zero-padded index>   one event's serialized event JSON, names sort by index
//   _serializedIdentities.txt      "<app>$#<device>$#<user>" ("$#" removed from each part)
// The identity-based root holds the identityless store's files and one directory per identity
// key, "<32 hex digits>.identity_event_store": a digest of the key, since the key holds user ids,
// "$#" and possibly "/" and may exceed a file name; the identities file inside keeps the
// identities themselves.
//
// Event and identities files are written to a temporary name and renamed into place, so a torn
// file never carries a 19-digit name. A 19-digit file that does not rebuild into a named event is
// counted ("extension.event.unparsable.file.found") and deleted when a fetch meets it, and by the
// sweep the extension logger runs at start-up (`removeUnparsableEventFiles`), so one lying behind
// the events of a store that is not drained does not stay.
//
// No locks: the owner calls every method on its serial processing queue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analytics/analytics_batch.h"
#include "analytics/analytics_event.h"
#include "analytics/experiment_values.h"
#include "platform/dispatch/queue.h"
#include "platform/files/directory_stream.h"
#include "platform/files/file_system.h"

namespace platform::fs {
class DirectoryHandle;
}

/// The store protocol of the extension and legacy event stores (`KVAnalyticsStoreProvider`).
class KVAnalyticsStoreProvider {
 public:
  virtual ~KVAnalyticsStoreProvider() = default;
  virtual void insertAnalyticsEvent(const platform::Ref<KVAnalyticsEvent>& event) = 0;
  /// A batch of at least one event when one exists (even with a maximum of 0), else null.
  [[nodiscard]] virtual platform::Ref<KVAnalyticsBatch> fetchAnalyticsEvents(uint64_t maxEventCount,
                                                                             bool removeOnFetch) = 0;
  [[nodiscard]] platform::Ref<KVAnalyticsBatch> fetchAndRemoveAnalyticsEvents(uint64_t maxEventCount) {
    return fetchAnalyticsEvents(maxEventCount, true);
  }
  /// Deletes the files the last fetch handed out.
  virtual void removeEventsFromLastFetch() = 0;
  /// The count as stored: -1 while unknown.
  [[nodiscard]] virtual int64_t numberOfAnalyticsEventsInStore() const = 0;
  virtual void removeAllAnalyticsEventsInStore() = 0;
  virtual void closeAnalyticsEventStore() = 0;
};

/// Socket 0x1CFD05EC's function: (count, first index, last index) after every scan and insert.
using KVAnalyticsFileCountBroadcastFunction = void(int64_t count, int64_t firstIndex, int64_t lastIndex);

/// The name of the identities file.
inline constexpr const char* kKVAnalyticsSerializedIdentitiesFileName = "_serializedIdentities.txt";
/// The path extension of identity store directories.
inline constexpr const char* kKVAnalyticsIdentityStoreExtension = "identity_event_store";

/// The largest event file a store reads; a larger one (or anything but a regular file under an
/// event file's name) is passed over, with a line on standard error. An event file holds one
/// serialized event: the loggers refuse events over 1 MiB by default ("max_event_byte_size"), but
/// not every logger enforces it, so four times that still reads, while a planted or damaged file
/// cannot take the process's memory.
inline constexpr uint64_t kKVAnalyticsMaxEventFileBytes = 4 << 20;
/// The largest identities file a store reads: three identities joined, a few hundred bytes.
inline constexpr uint64_t kKVAnalyticsMaxIdentitiesFileBytes = 64 << 10;

/// The serialized app identity ("app id^version^session id^bundle id^consent") with the session id
/// left empty; text with fewer than three parts is returned as it is.
[[nodiscard]] std::string KVAnalyticsAppIdentityWithoutSession(std::string_view appIdentity);
/// True for a name of exactly 19 decimal digits (the event file names).
[[nodiscard]] bool KVAnalyticsIsEventFileName(std::string_view name);
/// The identities as the identities file holds them: the three parts, "$#" removed from each,
/// joined by "$#".
[[nodiscard]] std::string KVAnalyticsJoinedIdentities(const KVAnalyticsSerializedIdentities& identities);
/// The identities file's text read back: with at least three "$#"-separated parts, parts 0 to 2;
/// otherwise nullopt (the store then has no identities).
[[nodiscard]] std::optional<KVAnalyticsSerializedIdentities> KVAnalyticsParseJoinedIdentities(std::string_view text);


class KVAnalyticsFileBasedStoreProvider final : public platform::Object, public KVAnalyticsStoreProvider {
 public:
  /// Unknown values, then a scan (which creates the directory), or, given the folder's entries as
  /// the caller listed them just before, a scan of those.
  KVAnalyticsFileBasedStoreProvider(std::string path, platform::dispatch::QueuePtr processingQueue,
                                    KVAnalyticsExperimentValues experimentValues,
                                    const std::vector<platform::fs::DirectoryEntry>* listing = nullptr);
  ~KVAnalyticsFileBasedStoreProvider() override;

  void insertAnalyticsEvent(const platform::Ref<KVAnalyticsEvent>& event) override;
  [[nodiscard]] platform::Ref<KVAnalyticsBatch> fetchAnalyticsEvents(uint64_t maxEventCount, bool removeOnFetch) override;
  /// Fetch with removal and the current count as the maximum (-1 reads as the largest value).
  [[nodiscard]] platform::Ref<KVAnalyticsBatch> fetchAllAnalyticsEvents();
  void removeEventsFromLastFetch() override;
  /// Unlinks up to `n` event files in directory order, then scans again.
  void removeAnalyticsEvents(uint64_t n);
  void removeAllAnalyticsEventsInStore() override;
  [[nodiscard]] int64_t numberOfAnalyticsEventsInStore() const override { return count_; }
  void closeAnalyticsEventStore() override;
  /// Reads every event file and deletes those that are no event (see above); empty files stay for
  /// the fetch that deletes them with its window. The folder is listed again only when the count of
  /// the last scan does not name every file by itself (none, or one for each index in its range).
  void removeUnparsableEventFiles();
  /// With a count of exactly 0: deletes the identities file and forgets the identities (true).
  bool removeSerializedIdentitiesIfEmptyStore();

  /// Scans the folder when no scan is held; otherwise reads the date of the first file again.
  void scanIfNeeded();
  /// The same, given the folder's entries as the caller listed them just before.
  void scanIfNeeded(const std::optional<std::vector<platform::fs::DirectoryEntry>>& listing);
  [[nodiscard]] double earliestFileDate() const { return earliestFileDate_; }
  /// True while the last scan (or insert) holds event files: a scan then only reads the first
  /// file's date again.
  [[nodiscard]] bool holdsEvents() const { return firstIndex_ >= 0 && lastIndex_ >= 0; }
  [[nodiscard]] const std::string& storePath() const { return path_; }
  [[nodiscard]] int64_t firstEventIndex() const { return firstIndex_; }
  [[nodiscard]] int64_t lastEventIndex() const { return lastIndex_; }
  [[nodiscard]] const KVAnalyticsSerializedIdentities& serializedIdentities() const {
    loadIdentitiesIfNeeded();
    return identities_;
  }
  [[nodiscard]] bool hasSerializedIdentities() const {
    loadIdentitiesIfNeeded();
    return hasIdentities_;
  }
  /// The file names of the last fetch.
  [[nodiscard]] const std::vector<std::string>& fetchedEventsFileNames() const;

  [[nodiscard]] std::string className() const override { return "KVAnalyticsFileBasedStoreProvider"; }

 private:
  friend class KVAnalyticsIdentityBasedFileStore;

  /// The fetch after a scan the caller has just made.
  [[nodiscard]] platform::Ref<KVAnalyticsBatch> fetchScanned(uint64_t maxEventCount, bool removeOnFetch);
  void forgetScan();
  void broadcastFileCountInformation() const;
  [[nodiscard]] static std::string eventFileName(int64_t index);
  [[nodiscard]] std::string eventFilePath(int64_t index) const;
  [[nodiscard]] std::string identitiesFilePath() const;
  // The folder open for writes, opened on first use.
  [[nodiscard]] const platform::fs::DirectoryHandle& folder();
  // Through the open folder when there is one.
  [[nodiscard]] bool identitiesFileExists() const;

  std::string path_;
  std::unique_ptr<platform::fs::DirectoryHandle> folder_;  // once an event was written
  // The names starting with "." that the last scan's listing of the folder found (temporary files
  // of killed writers among them), until the first write of the identities file removes those it
  // may: that write then needs no listing of its own. Unset when no listing is at hand.
  std::optional<std::vector<std::string>> scannedDotNames_;
  platform::dispatch::QueuePtr processingQueue_;  // kept; every call comes on it
  int64_t count_ = -1;
  // The identities file as last read or written. A scan that finds no event file leaves it unread
  // until something wants it (an insert, a fetch that found events): most stores are empty at a
  // fetch, and a fetch of nothing has no use for it.
  void loadIdentitiesIfNeeded() const;
  mutable KVAnalyticsSerializedIdentities identities_;
  mutable bool hasIdentities_ = false;
  mutable bool identitiesRead_ = true;
  // The indexes of the last fetch; their names are made only when asked for.
  std::vector<int64_t> fetchWindow_;
  mutable std::vector<std::string> fetchWindowNames_;
  double earliestFileDate_;
  int64_t firstIndex_ = 2147483647;
  int64_t lastIndex_ = -1;
  KVAnalyticsExperimentValues experimentValues_;
  // Event files the start-up sweep read, with the status their open file had before the read:
  // the next fetch takes the bytes of a file whose status by name is still that one instead of
  // reading it again. Only the first files of the store, as many as a fetch takes at most
  // (kept from the sweep to that fetch, then dropped).
  struct SweptFile {
    platform::fs::FileStamp stamp;
    std::string bytes;
  };
  std::map<int64_t, SweptFile> swept_;
};

class KVAnalyticsIdentityBasedFileStore final : public platform::Object, public KVAnalyticsStoreProvider {
 public:
  KVAnalyticsIdentityBasedFileStore(std::string rootPath, platform::dispatch::QueuePtr processingQueue,
                                    KVAnalyticsExperimentValues experimentValues);

  /// Into the store of the event's identity key (created on first use).
  void insertAnalyticsEvent(const platform::Ref<KVAnalyticsEvent>& event) override;
  /// From the store whose lowest-numbered file is oldest (ties: the identityless store, then the
  /// first in key order), leaving out the stores held back (below); null when every store with
  /// events is held back.
  [[nodiscard]] platform::Ref<KVAnalyticsBatch> fetchAnalyticsEvents(uint64_t maxEventCount, bool removeOnFetch) override;
  void removeEventsFromLastFetch() override;
  /// Keeps the store of the last fetch out of later fetches, its events where they are: one
  /// batch the endpoint could not take now (a time-out, a server error) must not hold up the
  /// stores behind it, nor be sent again in the same flush. Forgets the last fetch.
  void holdBackStoreOfLastFetch();
  /// Every store takes part in fetches again (at the start of the next flush).
  void releaseHeldBackStores() { heldBack_.clear(); }
  [[nodiscard]] size_t numberOfHeldBackStores() const { return heldBack_.size(); }
  [[nodiscard]] int64_t numberOfAnalyticsEventsInStore() const override;
  void removeAllAnalyticsEventsInStore() override;
  void closeAnalyticsEventStore() override;

  /// `removeUnparsableEventFiles` of the identityless store and of every identity store.
  void removeUnparsableEventFiles();
  /// Drops every identity store without events, deleting its directory once its identities file
  /// is gone (start-up of the extension logger).
  void removeEmptyStores();
  [[nodiscard]] size_t numberOfIdentityBasedStores() const { return identityStores_.size(); }
  /// "<root>/<digest of key>.identity_event_store".
  [[nodiscard]] std::string storePathFromIdentity(std::string_view key) const;
  /// The identity key of an event: app identity without its session id
  /// (`KVAnalyticsAppIdentityWithoutSession`), "", and the logged-in user's serialized identity
  /// with its claim blanked, each without "$#", joined by "$#". The session id stays out because
  /// each extension process starts a session of its own: keyed by it, every run opened a folder of
  /// its own, and without an upload host they piled up with the number of runs. A store therefore
  /// holds the events of several runs of one app identity and user; its identities (file, and
  /// the batches it hands out) are those of its latest event, so events of earlier runs re-logged
  /// from it carry the latest session id.
  [[nodiscard]] static std::string identityKeyOfEvent(const KVAnalyticsEvent& event);
  [[nodiscard]] const std::string& storePath() const { return root_; }
  [[nodiscard]] const platform::dispatch::QueuePtr& processingQueue() const { return processingQueue_; }

  [[nodiscard]] std::string className() const override { return "KVAnalyticsIdentityBasedFileStore"; }

 private:
  /// Re-lists the root, answering its entries; `key`, when non-empty, is mapped even before its
  /// directory exists. The first call makes the root and opens the identityless store over the
  /// same listing.
  std::optional<std::vector<platform::fs::DirectoryEntry>> loadStores(std::string_view key);
  /// True when the root, by its status now, is as it was when it was last listed: no store and no
  /// identityless event file was added or removed since (by this process or another).
  [[nodiscard]] bool rootUnchangedSinceListing() const;
  [[nodiscard]] std::shared_ptr<KVAnalyticsFileBasedStoreProvider> earliestStore() const;

  std::string root_;
  platform::dispatch::QueuePtr processingQueue_;
  KVAnalyticsExperimentValues experimentValues_;
  std::shared_ptr<KVAnalyticsFileBasedStoreProvider> identityless_;
  // Directory name without its extension (the key's digest) → store.
  std::map<std::string, std::shared_ptr<KVAnalyticsFileBasedStoreProvider>> identityStores_;
  std::shared_ptr<KVAnalyticsFileBasedStoreProvider> lastFetchStore_;
  // The root's status taken just before its last listing, kept only when it can tell a later
  // change (its times lie before the clock tick of the look, so any later change moves them).
  [[nodiscard]] static std::optional<platform::fs::FileStamp> rootStampOf(const std::string& path, bool* settled,
                                                                        bool* isDirectory = nullptr);
  std::optional<platform::fs::FileStamp> listedRoot_;
  // The folders of the stores held back from fetches until `releaseHeldBackStores`.
  std::set<std::string> heldBack_;
};
