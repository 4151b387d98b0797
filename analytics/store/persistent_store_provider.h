// The legacy SQLite event store: `KVAnalyticsPersistentStoreProvider`, one object per database file
// holding already serialised events (event JSON) as opaque blobs in one table:
//
//   CREATE TABLE IF NOT EXISTS log_events  ( id             INTEGER PRIMARY KEY ASC AUTOINCREMENT  ,
//   log_event_data BLOB NOT NULL  );
//
// Older app extensions left such stores ("<extension id>_event_store.sqlite3" in the app-group
// analytics directory); the core logger's extension-event source opens them through the store
// factory (`KVAnalyticsOpenEventStoreAtPath`) and drains them into the unified store.
//
// What the store promises:
// - One connection and four statements (insert, fetch, count, delete-up-to), prepared on first use
//   and finalised on close. The file is opened lazily by the first operation; an existing file is
//   reopened without being created, a missing one is created with its directory.
// - With `KVAnalyticsStoreOptionBatchInsertsInTransactions`, inserts are grouped: a "BEGIN" on an
//   open connection, a "COMMIT" after the tenth insert in it, before every fetch and remove, and
//   before a close, so a close never loses inserted events.
// - A fetch hands events out in row order; a row whose blob is empty or is no event JSON is not
//   handed out (the latter is counted, "event.not_processed.legacy.sql.unparsable") but is deleted
//   with the fetched rows.
// - Only a damaged file (SQLITE_CORRUPT, SQLITE_NOTADB) is given up: closed and moved aside with its
//   "-wal" and "-shm" files; the next operation makes a fresh one. Busy, permission and full-disk
//   errors keep the file.
// - Every operation runs inside a background activity ("PersistentStoreProvider.<Operation>") and,
//   with `KVAnalyticsStoreOptionCloseAfterEachOperation`, closes the connection afterwards.
//
// No lock: the owner calls every method on its processing queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/analytics_batch.h"
#include "analytics/analytics_event.h"
#include "analytics/experiment_values.h"
#include "analytics/file_event_store.h"
#include "platform/dispatch/queue.h"

struct sqlite3;
struct sqlite3_stmt;

inline constexpr const char* kKVAnalyticsLegacyStoreSuffix = "_event_store.sqlite3";

class KVAnalyticsPersistentStoreProvider final : public platform::Object, public KVAnalyticsStoreProvider {
 public:
  /// Opens nothing; the count is unknown (-1) and transactions follow the settings' store options.
  KVAnalyticsPersistentStoreProvider(std::string storePath, platform::dispatch::QueuePtr processingQueue,
                                     KVAnalyticsExperimentValues experimentValues);
  /// Commits and closes.
  ~KVAnalyticsPersistentStoreProvider() override;

  /// A null event is counted ("event.not_processed.analytics.event.null.legacy.sql"); otherwise its
  /// event JSON is stored with the app and user identities of its metadata.
  void insertAnalyticsEvent(const platform::Ref<KVAnalyticsEvent>& event) override;
  /// Stores `serializedData` unchanged; null data is counted
  /// ("event.not_processed.analytics.event.serialized_payload.null.legacy.sql").
  void insertAnalyticsEvent(const std::string& eventName, const platform::Ref<platform::Data>& serializedData,
                            const std::string& appIdentity, const std::string& userIdentity);
  /// Up to `maxEventCount` events in row order; null when none (or the file is missing).
  [[nodiscard]] platform::Ref<KVAnalyticsBatch> fetchAnalyticsEvents(uint64_t maxEventCount, bool removeOnFetch) override;
  /// Commits, then fetches and removes as many events as the store counts.
  [[nodiscard]] platform::Ref<KVAnalyticsBatch> fetchAllAnalyticsEvents();
  /// Deletes every row up to the last row a fetch read; the count becomes unknown.
  void removeEventsFromLastFetch() override;
  /// The cached count, or counted by SQL when unknown; -1 without a connection, 0 when counting fails.
  [[nodiscard]] int64_t numberOfAnalyticsEventsInStore() const override;
  void removeAllAnalyticsEventsInStore() override;
  /// Commits an open transaction, finalises the statements and closes the connection.
  void closeAnalyticsEventStore() override;

  [[nodiscard]] const std::string& storePath() const { return path_; }
  /// Observation for tests and tools: the open connection (null while closed), the cached count
  /// (-1 unknown), the id of the last row a fetch read, and the transaction's state.
  [[nodiscard]] sqlite3* connection() const { return db_; }
  [[nodiscard]] int64_t cachedEventCount() const { return count_; }
  [[nodiscard]] int64_t lastRetrievedEventID() const { return lastRetrievedEventID_; }
  [[nodiscard]] bool transactionIsOpen() const { return transactionIsOpen_; }
  [[nodiscard]] int64_t eventsAddedDuringTransaction() const { return eventsAddedDuringTransaction_; }

  [[nodiscard]] std::string className() const override { return "KVAnalyticsPersistentStoreProvider"; }

 private:
  bool openIfNeeded() const;
  void reopenExisting() const;
  void createNew() const;
  void configure() const;
  void commit() const;
  void close() const;
  /// A statement or open failed with `rc`: a damaged file is closed and moved aside.
  void wipeIfDamaged(int rc) const;
  sqlite3_stmt* prepareOnce(sqlite3_stmt*& slot, const char* sql) const;
  void closeAfterOperationIfAsked() const;
  [[nodiscard]] bool hasOption(uint64_t bit) const { return (experimentValues_.storeOptions & bit) != 0; }
  void insertOnQueue(const std::string& eventName, const platform::Ref<platform::Data>& data,
                     const KVAnalyticsSerializedIdentities& identities);
  platform::Ref<KVAnalyticsBatch> fetchOnQueue(uint64_t maxEventCount, bool removeOnFetch);

  std::string path_;
  platform::dispatch::QueuePtr processingQueue_;  // kept; every call comes on it
  KVAnalyticsExperimentValues experimentValues_;
  bool transactionsEnabled_;
  // The connection state; the count query of the const protocol method opens and prepares too.
  mutable int64_t count_ = -1;
  mutable sqlite3* db_ = nullptr;
  mutable sqlite3_stmt* insertStatement_ = nullptr;
  mutable sqlite3_stmt* selectBatchStatement_ = nullptr;
  mutable sqlite3_stmt* countStatement_ = nullptr;
  mutable sqlite3_stmt* deleteRetrievedStatement_ = nullptr;
  mutable bool transactionIsOpen_ = false;
  mutable int64_t eventsAddedDuringTransaction_ = 0;
  int64_t lastRetrievedEventID_ = 0;
};

/// The store factory's opener of legacy stores: a provider for `path` on no queue of its own.
[[nodiscard]] std::shared_ptr<KVAnalyticsStoreProvider> KVAnalyticsOpenPersistentStore(
    const std::string& path, const KVAnalyticsExperimentValues& experimentValues);

/// Reads the legacy store at `path` without changing it (read-only connection): each row's id and
/// blob in row order. False, with `problem` set, when the file cannot be read as such a store.
bool KVAnalyticsPersistentStoreReadRows(const std::string& path,
                                        const std::function<void(int64_t row, std::string_view blob)>& row,
                                        std::string* problem);
