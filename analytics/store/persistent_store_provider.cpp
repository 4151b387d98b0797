/*
 * Stores serialized analytics events as rows of one SQLite table and hands them back in batches,
 * oldest first. The connection is opened on demand, and its prepared statements, open transaction
 * and cached row count live and die with it in `close()`. Inserts may be grouped in transactions,
 * so fetching, removing and closing commit first. A fetch remembers the last id it read and
 * removal deletes up to that id, so a removal belongs after its fetch. When a result code means
 * damage, the connection is closed and the file moved aside, and a later operation starts a new
 * one.
 */
#include "analytics/store/persistent_store_provider.h"

#include <sqlite3.h>

#include <limits>
#include <utility>

#include "analytics/background_tasks.h"
#include "analytics/diagnostic_counters.h"
#include "analytics/store/sqlite_open.h"
#include "analytics/store/sqlite_vfs.h"
#include "analytics/store/unified_event_store.h"
#include "platform/files/file_system.h"

namespace {

// AUTOINCREMENT matters for removal: ids are not reused even after the table is emptied, so "id <=
// last fetched" cannot match a row inserted after the fetch. Without it, an emptied table would
// start again at 1.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS log_events  ( id             INTEGER PRIMARY KEY ASC AUTOINCREMENT  , log_event_data "
    "BLOB NOT NULL  );";
constexpr const char* kInsert = "INSERT INTO log_events  ( log_event_data  )  VALUES  ( ?  );";
constexpr const char* kSelectBatch = "SELECT id, log_event_data FROM log_events ORDER BY id ASC LIMIT ?;";
constexpr const char* kCount = "SELECT COUNT(1) FROM log_events";
constexpr const char* kDeleteRetrieved = "DELETE FROM log_events WHERE id <= ?";
constexpr int kBusyTimeoutMilliseconds = 1000;
constexpr int64_t kInsertsPerTransaction = 10;

bool execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Runs `block` inside the named background activity and answers its result.
template <typename Result>
Result inActivity(const char* name, const std::function<Result()>& block) {
  Result result{};
  // The block writes to a local variable by reference, so this relies on the activity running it
  // before the call returns.
  KVAnalyticsRunStoreOperationInBackgroundActivity(name, [&] { result = block(); });
  return result;
}

}  // namespace

// `transactionsEnabled_` is computed from the member `experimentValues_`, as the parameter has
// been moved from by then. That member must therefore be declared before the flag in the class.
KVAnalyticsPersistentStoreProvider::KVAnalyticsPersistentStoreProvider(std::string storePath,
                                                                       platform::dispatch::QueuePtr processingQueue,
                                                                       KVAnalyticsExperimentValues experimentValues)
    : path_(std::move(storePath)),
      processingQueue_(std::move(processingQueue)),
      experimentValues_(std::move(experimentValues)),
      transactionsEnabled_((experimentValues_.storeOptions & KVAnalyticsStoreOptionBatchInsertsInTransactions) != 0) {}

// Closing commits first, so events in a transaction that is still open are not rolled back with
// the object.
KVAnalyticsPersistentStoreProvider::~KVAnalyticsPersistentStoreProvider() { close(); }

// --- connection ------------------------------------------------------------------------------

void KVAnalyticsPersistentStoreProvider::configure() const {
  (void)execute(db_, "PRAGMA cache_size = 50;");
  (void)execute(db_, "PRAGMA journal_mode = WAL");
  // As for the unified store, the option is taken as NORMAL: with write-ahead logging that loses
  // at most the last commits on power loss, where OFF can leave a damaged file.
  if (hasOption(KVAnalyticsStoreOptionSynchronousOff)) (void)execute(db_, "PRAGMA synchronous = NORMAL");
}

void KVAnalyticsPersistentStoreProvider::reopenExisting() const {
  KVAnalyticsRunStoreOperationInBackgroundActivity("PersistentStoreProvider.OpenWrite", [this] {
    sqlite3* db = nullptr;
    // Without the create flag, a file that vanished since the existence check makes the open fail,
    // rather than leaving an empty database without the table.
    const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE,
                                   KVAnalyticsSqliteVFSNameForStoreKind(kKVAnalyticsSqliteStoreKindAnalytics));
    if (rc != SQLITE_OK) {
      // SQLite usually hands out a handle even when opening fails, and it must be closed to free
      // it.
      if (db != nullptr) sqlite3_close_v2(db);
      return;
    }
    db_ = db;
    // Write-ahead logging is recorded in the database file, but cache size and synchronous mode
    // belong to the connection. Without the option, a reopened connection therefore runs with
    // SQLite's defaults for those two.
    if (hasOption(KVAnalyticsStoreOptionConfigureOnReopen)) configure();
    sqlite3_busy_timeout(db_, kBusyTimeoutMilliseconds);
  });
}

void KVAnalyticsPersistentStoreProvider::createNew() const {
  KVAnalyticsRunStoreOperationInBackgroundActivity("PersistentStoreProvider.OpenCreate", [this] {
    (void)platform::fs::createDirectory(platform::fs::deletingLastPathComponent(path_));
    // This has to come before the open, which would otherwise create the file itself.
    KVAnalyticsSqliteCreatePrivateFile(path_);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                   KVAnalyticsSqliteVFSNameForStoreKind(kKVAnalyticsSqliteStoreKindAnalytics));
    if (rc != SQLITE_OK) {
      if (db != nullptr) sqlite3_close_v2(db);
      wipeIfDamaged(rc);
      return;
    }
    db_ = db;
    configure();
    sqlite3_busy_timeout(db_, kBusyTimeoutMilliseconds);
    if (!execute(db_, kCreateTable)) {
      // The code is read while the connection exists, because `close()` clears `db_`.
      const int failure = sqlite3_extended_errcode(db_);
      // A connection without the table would fail every statement: it is not kept.
      close();
      wipeIfDamaged(failure);
      return;
    }
    // This path runs when there was no file, so the count is known without a query.
    count_ = 0;
  });
}

// The presence of the file alone picks the path, so after a damaged file has been moved aside the
// next call creates a new one. A failed open is not remembered: the next operation tries again.
bool KVAnalyticsPersistentStoreProvider::openIfNeeded() const {
  if (db_ != nullptr) return true;
  if (platform::fs::fileExists(path_)) {
    reopenExisting();
  } else {
    createNew();
  }
  return db_ != nullptr;
}

void KVAnalyticsPersistentStoreProvider::commit() const {
  if (!transactionIsOpen_ || db_ == nullptr) return;
  (void)execute(db_, "COMMIT");
  // A commit that failed (busy) leaves the transaction open; the next commit retries it.
  if (sqlite3_get_autocommit(db_) != 0) {
    // Autocommit being on means that SQLite has no transaction left, either because the commit
    // worked or because an earlier error had already rolled it back. The result of COMMIT alone
    // would not tell the second case.
    transactionIsOpen_ = false;
    eventsAddedDuringTransaction_ = 0;
  }
}

void KVAnalyticsPersistentStoreProvider::close() const {
  // Closing with a transaction open would roll the inserted events back.
  commit();
  // Statements belong to the connection. One that is not finalized would keep it half alive after
  // `sqlite3_close_v2`, with the file still open.
  for (sqlite3_stmt** statement : {&insertStatement_, &selectBatchStatement_, &countStatement_, &deleteRetrievedStatement_}) {
    if (*statement != nullptr) sqlite3_finalize(*statement);
    *statement = nullptr;
  }
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  // -1 means unknown; the next request for the number counts the rows again.
  count_ = -1;
  transactionIsOpen_ = false;
  eventsAddedDuringTransaction_ = 0;
}

// After this call `db_` may be null and every cached statement finalized, so a caller that wants
// to go on must check `db_` first. Codes that do not count as damage leave the connection as it
// was.
void KVAnalyticsPersistentStoreProvider::wipeIfDamaged(int rc) const {
  if (!KVAnalyticsSqliteResultIsDamage(rc)) return;
  // The connection must be closed before the file moves, or SQLite would go on working on the
  // moved file.
  close();
  const bool moved = KVAnalyticsMoveDamagedDatabaseAside(path_);
  KVAnalyticsIncrementCounterIfNonZero(moved ? "debug.legacy.db.wipe.success" : "debug.legacy.db.wipe.failed", 1);
}

// `slot` is the member itself, so a statement is compiled once per connection. After a failure it
// is null again, and the next call makes a new attempt.
sqlite3_stmt* KVAnalyticsPersistentStoreProvider::prepareOnce(sqlite3_stmt*& slot, const char* sql) const {
  if (slot != nullptr) return slot;
  const int rc = sqlite3_prepare_v2(db_, sql, -1, &slot, nullptr);
  if (rc != SQLITE_OK) {
    if (slot != nullptr) sqlite3_finalize(slot);
    slot = nullptr;
  }
  return slot;
}

// The last fetched id is not cleared by `close()`, so a fetch followed by a removal works with
// this option too. The cached count is cleared, so each later request for it runs a query.
void KVAnalyticsPersistentStoreProvider::closeAfterOperationIfAsked() const {
  if (hasOption(KVAnalyticsStoreOptionCloseAfterEachOperation)) close();
}

// --- inserting -------------------------------------------------------------------------------

void KVAnalyticsPersistentStoreProvider::insertAnalyticsEvent(const platform::Ref<KVAnalyticsEvent>& event) {
  if (!event) {
    KVAnalyticsIncrementDebugCounter("event.not_processed.analytics.event.null.legacy.sql", std::string_view());
    return;
  }
  const auto& identities = event->metadata().serializedIdentities;
  // The name and the identities are used for the debug counters; the row stores nothing but the
  // serialized bytes.
  insertAnalyticsEvent(event->eventName().value_or(""), event->serializedEventData(), identities.appIdentity,
                       identities.userIdentity);
}

void KVAnalyticsPersistentStoreProvider::insertAnalyticsEvent(const std::string& eventName,
                                                              const platform::Ref<platform::Data>& serializedData,
                                                              const std::string& appIdentity,
                                                              const std::string& userIdentity) {
  if (!serializedData) {
    KVAnalyticsIncrementDebugCounter("event.not_processed.analytics.event.serialized_payload.null.legacy.sql", eventName);
    return;
  }
  KVAnalyticsSerializedIdentities identities;
  identities.appIdentity = appIdentity;
  identities.userIdentity = userIdentity;
  KVAnalyticsRunStoreOperationInBackgroundActivity("PersistentStoreProvider.InsertAnalyticsEvent", [&] {
    insertOnQueue(eventName, serializedData, identities);
    // This runs after an early return from `insertOnQueue` as well, so a failed insert does not
    // leave the connection open.
    closeAfterOperationIfAsked();
  });
}

void KVAnalyticsPersistentStoreProvider::insertOnQueue(const std::string& eventName, const platform::Ref<platform::Data>& data,
                                                       const KVAnalyticsSerializedIdentities& identities) {
  // BEGIN needs an existing connection, and opening happens below, so the insert that opens the
  // store commits by itself. If the connection is closed after each operation, every insert does.
  if (transactionsEnabled_ && !transactionIsOpen_ && db_ != nullptr && execute(db_, "BEGIN")) {
    transactionIsOpen_ = true;
    eventsAddedDuringTransaction_ = 0;
  }
  if (openIfNeeded()) {
    sqlite3_stmt* statement = prepareOnce(insertStatement_, kInsert);
    if (statement == nullptr) {
      KVAnalyticsIncrementDebugCounter("event.not_processed.persist.failed.legacy.sql.prepare", identities, eventName);
      wipeIfDamaged(sqlite3_extended_errcode(db_));
      return;
    }
    const auto& bytes = data->bytes();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding does not depend on how long
    // `data` lives.
    sqlite3_bind_blob(statement, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(statement);
    // Clearing the binding lets go of the copied bytes, and the reset makes the cached statement
    // ready for its next use. The result was saved before, as the code below still needs it.
    sqlite3_clear_bindings(statement);
    sqlite3_reset(statement);
    if (rc == SQLITE_DONE) {
      KVAnalyticsIncrementDebugCounter("event.persisted", identities, eventName);
      // An unknown count must stay unknown: raising -1 to 0 would claim an empty store.
      if (count_ >= 0) ++count_;
    } else {
      KVAnalyticsIncrementDebugCounter("event.not_processed.persist.failed.legacy.sql.insert", identities, eventName);
      wipeIfDamaged(rc);
      // The wipe has closed the connection and its transaction with it, so there is nothing left
      // to count towards a commit.
      if (db_ == nullptr) return;
    }
  }
  // An insert that failed without damage counts as well. If insert 1 opened the store, inserts 2
  // to 11 form the first transaction and the commit follows insert 11.
  if (transactionsEnabled_ && transactionIsOpen_ && ++eventsAddedDuringTransaction_ >= kInsertsPerTransaction) commit();
}

// --- fetching --------------------------------------------------------------------------------

platform::Ref<KVAnalyticsBatch> KVAnalyticsPersistentStoreProvider::fetchAnalyticsEvents(uint64_t maxEventCount,
                                                                                        bool removeOnFetch) {
  return inActivity<platform::Ref<KVAnalyticsBatch>>("PersistentStoreProvider.FetchAnalyticsEvents", [&] {
    auto batch = fetchOnQueue(maxEventCount, removeOnFetch);
    closeAfterOperationIfAsked();
    return batch;
  });
}

platform::Ref<KVAnalyticsBatch> KVAnalyticsPersistentStoreProvider::fetchAllAnalyticsEvents() {
  return inActivity<platform::Ref<KVAnalyticsBatch>>("PersistentStoreProvider.FetchAllAnalyticsEvents", [&] {
    commit();
    const int64_t n = numberOfAnalyticsEventsInStore();
    // When the number is unknown (-1) the largest limit is used, so the fetch still takes
    // everything. With 12 rows the limit is 12.
    auto batch = fetchOnQueue(n < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(n), true);
    closeAfterOperationIfAsked();
    return batch;
  });
}

platform::Ref<KVAnalyticsBatch> KVAnalyticsPersistentStoreProvider::fetchOnQueue(uint64_t maxEventCount, bool removeOnFetch) {
  commit();
  // A missing file means that there is nothing to read; the store is not created just for a fetch.
  if (!platform::fs::fileExists(path_) || !openIfNeeded()) return nullptr;
  sqlite3_stmt* statement = prepareOnce(selectBatchStatement_, kSelectBatch);
  if (statement == nullptr) {
    wipeIfDamaged(sqlite3_extended_errcode(db_));
    return nullptr;
  }
  // SQLite takes a negative LIMIT as no limit, and casting a huge unsigned value could give one.
  // The largest `uint64_t` is therefore cut to the largest `int64_t`; 0 stays 0 and selects no
  // rows.
  const auto limit = static_cast<int64_t>(std::min<uint64_t>(maxEventCount, std::numeric_limits<int64_t>::max()));
  sqlite3_bind_int64(statement, 1, limit);
  // The batch is made with the first usable event, so callers get null, not an empty batch, when
  // there is nothing to hand on.
  platform::Ref<KVAnalyticsBatch> batch;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    // The id is noted before the row is checked, so that removal covers skipped rows too. If row 5
    // of 4, 5 and 6 is unusable, the batch holds 4 and 6 and the removal deletes all three;
    // otherwise a bad last row would come back with every fetch.
    lastRetrievedEventID_ = sqlite3_column_int64(statement, 0);
    const void* blob = sqlite3_column_blob(statement, 1);
    const int size = sqlite3_column_bytes(statement, 1);
    if (blob == nullptr || size <= 0) continue;
    // The blob pointer is valid only until the next step, so the bytes are copied into a string
    // here.
    auto event = KVAnalyticsEvent::withSerializedEventData(std::string(), std::string(static_cast<const char*>(blob), size));
    // Bytes that are no event JSON with a name are never handed on as a nameless event; they go
    // with the rows this fetch read.
    if (!event->eventName() || event->eventName()->empty()) {
      KVAnalyticsIncrementDebugCounter("event.not_processed.legacy.sql.unparsable", std::string_view());
      continue;
    }
    if (!batch) batch = std::make_shared<KVAnalyticsBatch>(KVStructuredLogBatchMetadata{});
    batch->appendEvent(event);
    KVAnalyticsIncrementDebugCounter("event.fetched.from.persistent.store", event->metadata().serializedIdentities,
                                     *event->eventName());
  }
  sqlite3_clear_bindings(statement);
  sqlite3_reset(statement);
  // SQLITE_DONE means that the rows or the limit ran out. After another code the events read so
  // far are still returned, unless the store was wiped, in which case they are dropped.
  if (rc != SQLITE_DONE) {
    wipeIfDamaged(rc);
    if (db_ == nullptr) return nullptr;
  }
  if (removeOnFetch) removeEventsFromLastFetch();
  return batch;
}

// --- removing and counting -------------------------------------------------------------------

void KVAnalyticsPersistentStoreProvider::removeEventsFromLastFetch() {
  commit();
  // Nothing was read from a file that is not there; it is not made just to delete from it.
  if (db_ == nullptr && !platform::fs::fileExists(path_)) return;
  if (!openIfNeeded()) return;
  sqlite3_stmt* statement = prepareOnce(deleteRetrievedStatement_, kDeleteRetrieved);
  if (statement == nullptr) {
    wipeIfDamaged(sqlite3_extended_errcode(db_));
    return;
  }
  // If a fetch read ids 1 to 50 of 80, this removes those 50, and rows 51 to 80 wait for the next
  // fetch.
  sqlite3_bind_int64(statement, 1, lastRetrievedEventID_);
  const int rc = sqlite3_step(statement);
  sqlite3_clear_bindings(statement);
  sqlite3_reset(statement);
  if (rc == SQLITE_DONE) {
    // The number of deleted rows is not asked for, so the cached count is given up rather than
    // adjusted.
    count_ = -1;
  } else {
    wipeIfDamaged(rc);
  }
}

// -1 is returned when the store cannot be opened, but a query that fails on an open store gives 0.
// Counting opens the store and creates it if there is no file.
int64_t KVAnalyticsPersistentStoreProvider::numberOfAnalyticsEventsInStore() const {
  if (count_ >= 0) return count_;
  return inActivity<int64_t>("PersistentStoreProvider.NumberOfAnalyticsEvents", [this]() -> int64_t {
    int64_t result = 0;
    if (!openIfNeeded()) {
      result = -1;
    } else if (sqlite3_stmt* statement = prepareOnce(countStatement_, kCount); statement == nullptr) {
      wipeIfDamaged(sqlite3_extended_errcode(db_));
    } else {
      const int rc = sqlite3_step(statement);
      if (rc == SQLITE_ROW) result = sqlite3_column_int64(statement, 0);
      // The value is read before the reset, which ends the row. Left without a reset, the SELECT
      // would keep its read transaction open.
      sqlite3_reset(statement);
      if (rc == SQLITE_ROW) {
        count_ = result;
      } else {
        wipeIfDamaged(rc);
      }
    }
    closeAfterOperationIfAsked();
    return result;
  });
}

// The rows go but the file and the table stay, so the connection can be used on. The count is then
// known to be 0.
void KVAnalyticsPersistentStoreProvider::removeAllAnalyticsEventsInStore() {
  KVAnalyticsRunStoreOperationInBackgroundActivity("PersistentStoreProvider.RemoveAllAnalyticsEvents", [this] {
    commit();
    if (openIfNeeded()) {
      if (execute(db_, "DELETE FROM log_events")) {
        count_ = 0;
      } else {
        wipeIfDamaged(sqlite3_extended_errcode(db_));
      }
    }
    closeAfterOperationIfAsked();
  });
}

// Closing is not final: the next operation that needs the connection opens it again.
void KVAnalyticsPersistentStoreProvider::closeAnalyticsEventStore() {
  KVAnalyticsRunStoreOperationInBackgroundActivity("PersistentStoreProvider.CloseAnalyticsStore", [this] { close(); });
}

// --- factory and reading ---------------------------------------------------------------------

std::shared_ptr<KVAnalyticsStoreProvider> KVAnalyticsOpenPersistentStore(const std::string& path,
                                                                         const KVAnalyticsExperimentValues& experimentValues) {
  // No file is opened or made here; that waits for the first operation that needs it.
  return std::make_shared<KVAnalyticsPersistentStoreProvider>(path, nullptr, experimentValues);
}

// The rows are read over a separate read-only connection, so no provider's state changes. Rows may
// already have been passed on when a later step fails, so after false the caller must treat them
// as incomplete.
bool KVAnalyticsPersistentStoreReadRows(const std::string& path,
                                        const std::function<void(int64_t row, std::string_view blob)>& row,
                                        std::string* problem) {
  sqlite3* db = KVAnalyticsSqliteOpenReadOnly(path, kBusyTimeoutMilliseconds, problem);
  if (db == nullptr) return false;
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT id, log_event_data FROM log_events ORDER BY id ASC", -1, &statement, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      const void* blob = sqlite3_column_blob(statement, 1);
      const int size = sqlite3_column_bytes(statement, 1);
      // The view points into SQLite's memory and is valid only during the callback, which must
      // copy what it wants to keep. A NULL blob arrives as an empty view.
      row(sqlite3_column_int64(statement, 0),
          blob == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(blob), size));
    }
  }
  // The message belongs to the connection and is copied before that is closed. Finalizing below is
  // harmless when preparing failed, as the statement is then null.
  if (rc != SQLITE_DONE && problem != nullptr) *problem = sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  sqlite3_close_v2(db);
  return rc == SQLITE_DONE;
}
