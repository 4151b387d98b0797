// The unified store's internals that its parts share: the SQL texts, the process-wide state, the
// prepared-statement cache and the helpers over them. The parts: opening, migrating and closing
// (unified_event_store.cpp), writing and payload encoding (unified_store_write.cpp), reading,
// fetching, deleting and de-duplication (unified_store_read.cpp), purging and the upload trigger
// (unified_store_purge.cpp). Only those files include this header; everything here runs on the
// shared analytics queue, as the store's functions do (unified_event_store.h).
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analytics/retry_backoff.h"
#include "analytics/store/unified_event_store.h"

namespace kvanalytics_unified_store {

// The SQL texts. Each is one object (an inline array), so the statement cache, which keys a text
// by its address, finds it whichever part uses it.
inline constexpr char kCreateEvents[] =
    "CREATE TABLE IF NOT EXISTS analytics_events  ( id                  INTEGER PRIMARY KEY ASC AUTOINCREMENT  , "
    "event_name          TEXT NOT NULL  , sub_event_name      TEXT NOT NULL  , module              TEXT NOT NULL  , "
    "event_timestamp     NUMERIC NOT NULL  , requested_latency   NUMERIC NOT NULL  , event_tag           INTEGER NOT "
    "NULL  , applied_sample_rate INTEGER NOT NULL  , event_byte_size     INTEGER NOT NULL  , app_identity        TEXT "
    "NOT NULL  , device_identity     TEXT NOT NULL  , user_identity       TEXT NOT NULL  , event_payload       BLOB NOT "
    "NULL  , stored_timestamp    NUMERIC NOT NULL  , privacy_context     TEXT DEFAULT ''  , compression_type    INTEGER "
    "DEFAULT 0  , trace_id            TEXT DEFAULT ''  , upload_domain_type  INTEGER DEFAULT 0  );";
inline constexpr char kCreateUploads[] =
    "CREATE TABLE IF NOT EXISTS analytics_uploads  ( id                  INTEGER PRIMARY KEY ASC AUTOINCREMENT  , "
    "batched_timestamp   NUMERIC NOT NULL  , is_multi_batch      INTEGER NOT NULL  , events_count        INTEGER NOT "
    "NULL  , batches_count       INTEGER NOT NULL  , upload_byte_size    INTEGER NOT NULL  , retry_count         "
    "INTEGER DEFAULT 0  , minimum_latency     NUMERIC NOT NULL  , events_in_upload    TEXT NOT NULL  , upload_payload "
    "     BLOB NOT NULL  , upload_status       INTEGER NOT NULL  , stored_timestamp    NUMERIC NOT NULL  , "
    "compression_type    INTEGER DEFAULT 0  , upload_domain_type  INTEGER DEFAULT 0  );";
inline constexpr char kEventIndex[] =
    "CREATE INDEX IF NOT EXISTS analytics_event_indexes  on analytics_events  ( requested_latency  , event_timestamp  , "
    "stored_timestamp  );";
inline constexpr char kUploadIndex[] =
    "CREATE INDEX IF NOT EXISTS analytics_upload_indexes  on analytics_uploads  ( minimum_latency  , batched_timestamp  "
    ", stored_timestamp  );";
inline constexpr char kInsertEvent[] =
    "INSERT INTO analytics_events  ( event_name  , sub_event_name  , module  , event_timestamp  , requested_latency  , "
    "event_tag  , applied_sample_rate  , event_byte_size  , app_identity  , device_identity  , user_identity  , "
    "event_payload  , stored_timestamp  , privacy_context  , compression_type  , trace_id  , upload_domain_type  )  "
    "VALUES  ( ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  );";
inline constexpr char kInsertUpload[] =
    "INSERT INTO analytics_uploads  ( batched_timestamp  , is_multi_batch  , events_count  , batches_count  , "
    "upload_byte_size  , retry_count  , minimum_latency  , events_in_upload  , upload_payload  , upload_status  , "
    "stored_timestamp  , compression_type  , upload_domain_type  )  VALUES  ( ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  , "
    "?  , ?  , ?  , ?  , ?  );";
inline constexpr char kEventCount[] = "SELECT COUNT(1) FROM analytics_events";
inline constexpr char kUploadCount[] = "SELECT COUNT(1) FROM analytics_uploads";
inline constexpr char kEventsInUploads[] = "SELECT SUM(events_count) FROM analytics_uploads";
inline constexpr char kUserVersion[] = "PRAGMA user_version;";
inline constexpr char kMaxId[] = "SELECT MAX(id) FROM analytics_events";
inline constexpr char kSelectIdentityOldest[] =
    "SELECT app_identity , device_identity , user_identity , upload_domain_type FROM analytics_events WHERE id <= ? "
    "ORDER BY   stored_timestamp ASC LIMIT 1;";
inline constexpr char kSelectIdentityLatency[] =
    "SELECT app_identity , device_identity , user_identity , upload_domain_type FROM analytics_events WHERE id <= ? "
    "ORDER BY   requested_latency ASC,   id DESC,   stored_timestamp DESC,   event_timestamp DESC LIMIT 1;";
inline constexpr char kEventColumns[] =
    "SELECT id , event_name , sub_event_name , module , event_timestamp , requested_latency , event_tag , "
    "applied_sample_rate , event_byte_size , app_identity , device_identity , user_identity , event_payload , "
    "privacy_context , compression_type , trace_id , upload_domain_type FROM analytics_events WHERE app_identity = ? "
    "AND device_identity = ? AND user_identity = ? AND upload_domain_type = ? AND id <= ?";
inline constexpr char kOrderOldest[] = " ORDER BY   stored_timestamp ASC LIMIT ?;";
inline constexpr char kOrderEventsLatency[] =
    " ORDER BY   requested_latency ASC,   id DESC,   stored_timestamp DESC,   event_timestamp DESC LIMIT ?;";
inline constexpr char kUploadColumns[] =
    "SELECT id , batched_timestamp , is_multi_batch , events_count , batches_count , upload_byte_size , retry_count , "
    "minimum_latency , events_in_upload , upload_payload , compression_type , upload_domain_type FROM analytics_uploads";
inline constexpr char kOrderUploadsLatency[] =
    " ORDER BY   minimum_latency ASC,   id DESC,   stored_timestamp DESC,   batched_timestamp DESC LIMIT ?;";
inline constexpr char kExpiredEventCount[] = "SELECT COUNT(1) FROM  analytics_events WHERE stored_timestamp < ?;";
inline constexpr char kExpiredEventNames[] = "SELECT event_name FROM  analytics_events WHERE stored_timestamp < ?;";
inline constexpr char kDeleteExpiredEvents[] = "DELETE FROM  analytics_events WHERE stored_timestamp < ?;";
inline constexpr char kExpiredUploadCount[] = "SELECT COUNT(1) FROM  analytics_uploads WHERE stored_timestamp < ?;";
inline constexpr char kExpiredUploadEvents[] = "SELECT SUM(events_count) FROM  analytics_uploads WHERE stored_timestamp < ?;";
inline constexpr char kDeleteExpiredUploads[] = "DELETE FROM  analytics_uploads WHERE stored_timestamp < ?;";
inline constexpr char kExcessEventNames[] = "SELECT event_name FROM  analytics_events ORDER BY  id ASC LIMIT ?;";
inline constexpr char kDeleteExcessEvents[] = "DELETE FROM  analytics_events ORDER BY  id ASC LIMIT ?;";
inline constexpr char kDeleteExcessEventsFallback[] =
    "DELETE FROM  analytics_events WHERE id IN  (SELECT id FROM analytics_events ORDER BY id ASC LIMIT ?);";
inline constexpr char kExcessUploadEvents[] =
    "SELECT SUM(events_count) FROM (SELECT events_count FROM analytics_uploads ORDER BY id ASC LIMIT ?);";
inline constexpr char kDeleteExcessUploads[] = "DELETE FROM  analytics_uploads ORDER BY  id ASC LIMIT ?;";
inline constexpr char kDeleteExcessUploadsFallback[] =
    "DELETE FROM  analytics_uploads WHERE id IN  (SELECT id FROM analytics_uploads ORDER BY id ASC LIMIT ?);";
inline constexpr char kDeleteUploadById[] = "DELETE FROM  analytics_uploads WHERE id = ?;";
inline constexpr char kRaiseRetryCount[] = "UPDATE analytics_uploads SET retry_count = retry_count + 1 WHERE id = ?;";

inline constexpr size_t kStatementSlots = 28;
inline constexpr int64_t kMaxInsertsPerTransaction = 10;
inline constexpr int64_t kFallbackPurgeCap = 5000;

struct Slot {
  const char* sql = nullptr;
  sqlite3_stmt* statement = nullptr;
};

struct StoreState {
  bool initialised = false;
  std::string directory;
  std::string storePath;
  sqlite3* connection = nullptr;
  std::string openFailure;  // why the last open failed (empty once one succeeded)
  int64_t cachedEventCount = -1;
  int64_t cachedUploadCount = -1;
  int64_t expiryIntervalSeconds = 0;
  bool uploadOldestEventsFirst = false;
  std::array<Slot, kStatementSlots> statements{};
  int64_t lastInsertedEventRowId = 0;
  int64_t fetchUpperBoundRowId = 0;
  bool inTransaction = false;
  int64_t insertsInTransaction = 0;
  bool commitQueued = false;
  uint64_t lostEventWrites = 0;  // inserts that failed or whose transaction ended uncommitted
  std::optional<std::string> fetchApp, fetchDevice, fetchUser;
  int64_t fetchUploadDomainType = -1;
  std::unordered_set<int64_t> handedOut;  // read this cycle, not yet moved into an upload
  bool reconciled = false;
  bool uploadSetUp = false;
  KVAnalyticsRetryBackoff retryBackoff;
  bool duplicatesLoaded = false;
  std::vector<int64_t> duplicateEvents, duplicateUploads;
};

// The store's state; confined to the shared analytics queue, which Debug builds check here.
StoreState& state();
KVAnalyticsUploadTriggerState& triggerState();
bool hasOption(uint64_t bit);
double now();
void count(std::string_view counter, uint64_t n = 1);
void countForEvent(std::string_view counter, std::string_view eventName);
void countForNames(std::string_view counter, const platform::Ref<platform::MutableArray>& names);
std::string joinIds(const std::vector<int64_t>& ids);

// --- statements

// The cached prepared form of a constant SQL text (keyed by the text's address); null when it
// cannot be prepared, after reporting a generic error under `failureName`.
sqlite3_stmt* cached(const char* sql, const char* failureName);

// Uncached statements are finalised by this guard; cached ones are reset and unbound, so the
// next use starts clean also after a failed step.
struct Use {
  sqlite3_stmt* statement;
  bool owned;
  Use(sqlite3_stmt* s, bool o) : statement(s), owned(o) {}
  Use(Use&& other) noexcept : statement(std::exchange(other.statement, nullptr)), owned(other.owned) {}
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Use& operator=(Use&&) = delete;
  ~Use() { release(); }
  // Done with the statement now (before the connection may be closed).
  void release() {
    if (statement == nullptr) return;
    if (owned) {
      sqlite3_finalize(statement);
    } else {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    }
    statement = nullptr;
  }
};

bool isCached(sqlite3_stmt* statement);
Use use(const char* sql, const char* failureName);
Use prepareOnce(const std::string& sql);
// Bound without a copy: every caller steps the statement while `text` is still alive.
void bindText(sqlite3_stmt* statement, int index, std::string_view text);
std::string columnText(sqlite3_stmt* statement, int column);
std::string_view columnBlob(sqlite3_stmt* statement, int column);
// A single integer of a one-row query with an optional bound integer; nullopt without a row or
// statement. `rcOut` receives the step's result.
std::optional<int64_t> queryInteger(const char* sql, const char* failureName, std::optional<double> bound = std::nullopt,
                                    int* rcOut = nullptr);
bool isDamage(int rc);

// --- set-aside of a damaged file, open

void finaliseStatements();
void closeConnection();
// Closes and moves the database and its "-wal" and "-shm" files aside together (replacing an
// earlier set-aside); only for a file SQLite called damaged.
void setAsideDamagedStore(const std::string& reason);
// A statement failed with `rc`: a damaged file is set aside (when the setting allows), every
// other failure keeps the file and is only counted.
void handleSqlError(int rc, const std::string& reason);
bool execute(const char* sql);
void closeAfterOperationIfAsked();

// --- duplicate-id lists

std::string duplicateFile(bool uploads);
std::vector<int64_t> loadDuplicateList(bool uploads);
void ensureDuplicatesLoaded();
// The list as stored now, read and written back (the file removed when it ends empty) under
// "<file>.lock", with only this call's change: ids another process added or purged since this one
// loaded the list stay as it left them; this process's list becomes what was written. Whether the
// file was written (a failed add still adds `id` to this process's list; a failed removal leaves it).
bool addDuplicateId(bool uploads, int64_t id);
bool removeDuplicateIds(bool uploads, const std::vector<int64_t>& purged);
// " AND id NOT IN (…)" of integers: the duplicate list (with de-duplication on) and the ids
// already handed out this cycle.
std::string exclusionClause(bool uploads, bool withAnd);

// --- payloads, transactions, the fetch cursor

// The Zstandard data plug-in (socket 0x194D8699: compress, decompress); nullopt while empty.
std::optional<std::string> zstdThroughPlugin(std::string_view bytes, bool compress);
/// Replaces the zlib compression of stored payloads (nullptr restores it), so that a test can make
/// it fail. Set only while no store operation runs.
void useZlibForTesting(std::optional<std::string> (*compress)(std::string_view payload));
std::string privacyContextText(const KVAnalyticsPrivacyContext& context);
platform::Ref<platform::Dictionary> experimentalPrivacyContext(const std::string& text);
platform::Ref<platform::MutableArray> splitNames(const std::string& joined);
// A transaction SQLite ended by itself (it rolls back after some errors: full disk, I/O, busy,
// out of memory) took its inserts with it.
void noticeRollback();
void queueCommit();
// The events read this cycle and not yet in an upload are forgotten with the fetch bound.
void resetFetchCursor();
// The upload insert inside whatever transaction the caller holds; the row id, or 0
// (unified_store_write.cpp).
int64_t insertUpload(KVAnalyticsUpload& upload, int* rcOut);

}  // namespace kvanalytics_unified_store
