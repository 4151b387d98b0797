#include "analytics/store/unified_event_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <random>
#include <unordered_set>
#include <utility>

#include "analytics/debuglog/debug_log.h"
#include "analytics/diagnostic_counters.h"
#include "analytics/retry_backoff.h"
#include "analytics/store/sqlite_vfs.h"
#include "perfmarkers/scoped_annotation.h"
#include "platform/codable/codable.h"
#include "platform/core/checksum.h"
#include "platform/core/file_system.h"
#include "platform/core/json.h"
#include "platform/core/mapped_file.h"
#include "platform/core/property_list.h"
#include "registry/socket_records.h"

namespace {

namespace dispatch = platform::dispatch;

constexpr const char* kCreateEvents =
    "CREATE TABLE IF NOT EXISTS analytics_events  ( id                  INTEGER PRIMARY KEY ASC AUTOINCREMENT  , "
    "event_name          TEXT NOT NULL  , sub_event_name      TEXT NOT NULL  , module              TEXT NOT NULL  , "
    "event_timestamp     NUMERIC NOT NULL  , requested_latency   NUMERIC NOT NULL  , event_tag           INTEGER NOT "
    "NULL  , applied_sample_rate INTEGER NOT NULL  , event_byte_size     INTEGER NOT NULL  , app_identity        TEXT "
    "NOT NULL  , device_identity     TEXT NOT NULL  , user_identity       TEXT NOT NULL  , event_payload       BLOB NOT "
    "NULL  , stored_timestamp    NUMERIC NOT NULL  , privacy_context     TEXT DEFAULT ''  , compression_type    INTEGER "
    "DEFAULT 0  , trace_id            TEXT DEFAULT ''  , upload_domain_type  INTEGER DEFAULT 0  );";
constexpr const char* kCreateUploads =
    "CREATE TABLE IF NOT EXISTS analytics_uploads  ( id                  INTEGER PRIMARY KEY ASC AUTOINCREMENT  , "
    "batched_timestamp   NUMERIC NOT NULL  , is_multi_batch      INTEGER NOT NULL  , events_count        INTEGER NOT "
    "NULL  , batches_count       INTEGER NOT NULL  , upload_byte_size    INTEGER NOT NULL  , retry_count         "
    "INTEGER DEFAULT 0  , minimum_latency     NUMERIC NOT NULL  , events_in_upload    TEXT NOT NULL  , upload_payload "
    "     BLOB NOT NULL  , upload_status       INTEGER NOT NULL  , stored_timestamp    NUMERIC NOT NULL  , "
    "compression_type    INTEGER DEFAULT 0  , upload_domain_type  INTEGER DEFAULT 0  );";
constexpr const char* kEventIndex =
    "CREATE INDEX IF NOT EXISTS analytics_event_indexes  on analytics_events  ( requested_latency  , event_timestamp  , "
    "stored_timestamp  );";
constexpr const char* kUploadIndex =
    "CREATE INDEX IF NOT EXISTS analytics_upload_indexes  on analytics_uploads  ( minimum_latency  , batched_timestamp  "
    ", stored_timestamp  );";
constexpr const char* kInsertEvent =
    "INSERT INTO analytics_events  ( event_name  , sub_event_name  , module  , event_timestamp  , requested_latency  , "
    "event_tag  , applied_sample_rate  , event_byte_size  , app_identity  , device_identity  , user_identity  , "
    "event_payload  , stored_timestamp  , privacy_context  , compression_type  , trace_id  , upload_domain_type  )  "
    "VALUES  ( ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  );";
constexpr const char* kInsertUpload =
    "INSERT INTO analytics_uploads  ( batched_timestamp  , is_multi_batch  , events_count  , batches_count  , "
    "upload_byte_size  , retry_count  , minimum_latency  , events_in_upload  , upload_payload  , upload_status  , "
    "stored_timestamp  , compression_type  , upload_domain_type  )  VALUES  ( ?  , ?  , ?  , ?  , ?  , ?  , ?  , ?  , "
    "?  , ?  , ?  , ?  , ?  );";
constexpr const char* kEventCount = "SELECT COUNT(1) FROM analytics_events";
constexpr const char* kUploadCount = "SELECT COUNT(1) FROM analytics_uploads";
constexpr const char* kEventsInUploads = "SELECT SUM(events_count) FROM analytics_uploads";
constexpr const char* kUserVersion = "PRAGMA user_version;";
constexpr const char* kMaxId = "SELECT MAX(id) FROM analytics_events";
constexpr const char* kSelectIdentityOldest =
    "SELECT app_identity , device_identity , user_identity , upload_domain_type FROM analytics_events WHERE id <= ? "
    "ORDER BY   stored_timestamp ASC LIMIT 1;";
constexpr const char* kSelectIdentityLatency =
    "SELECT app_identity , device_identity , user_identity , upload_domain_type FROM analytics_events WHERE id <= ? "
    "ORDER BY   requested_latency ASC,   id DESC,   stored_timestamp DESC,   event_timestamp DESC LIMIT 1;";
constexpr const char* kEventColumns =
    "SELECT id , event_name , sub_event_name , module , event_timestamp , requested_latency , event_tag , "
    "applied_sample_rate , event_byte_size , app_identity , device_identity , user_identity , event_payload , "
    "privacy_context , compression_type , trace_id , upload_domain_type FROM analytics_events WHERE app_identity = ? "
    "AND device_identity = ? AND user_identity = ? AND upload_domain_type = ? AND id <= ?";
constexpr const char* kOrderOldest = " ORDER BY   stored_timestamp ASC LIMIT ?;";
constexpr const char* kOrderEventsLatency =
    " ORDER BY   requested_latency ASC,   id DESC,   stored_timestamp DESC,   event_timestamp DESC LIMIT ?;";
constexpr const char* kUploadColumns =
    "SELECT id , batched_timestamp , is_multi_batch , events_count , batches_count , upload_byte_size , retry_count , "
    "minimum_latency , events_in_upload , upload_payload , compression_type , upload_domain_type FROM analytics_uploads";
constexpr const char* kOrderUploadsLatency =
    " ORDER BY   minimum_latency ASC,   id DESC,   stored_timestamp DESC,   batched_timestamp DESC LIMIT ?;";
constexpr const char* kExpiredEventCount = "SELECT COUNT(1) FROM  analytics_events WHERE stored_timestamp < ?;";
constexpr const char* kExpiredEventNames = "SELECT event_name FROM  analytics_events WHERE stored_timestamp < ?;";
constexpr const char* kDeleteExpiredEvents = "DELETE FROM  analytics_events WHERE stored_timestamp < ?;";
constexpr const char* kExpiredUploadCount = "SELECT COUNT(1) FROM  analytics_uploads WHERE stored_timestamp < ?;";
constexpr const char* kExpiredUploadEvents = "SELECT SUM(events_count) FROM  analytics_uploads WHERE stored_timestamp < ?;";
constexpr const char* kDeleteExpiredUploads = "DELETE FROM  analytics_uploads WHERE stored_timestamp < ?;";
constexpr const char* kExcessEventNames = "SELECT event_name FROM  analytics_events ORDER BY  id ASC LIMIT ?;";
constexpr const char* kDeleteExcessEvents = "DELETE FROM  analytics_events ORDER BY  id ASC LIMIT ?;";
constexpr const char* kDeleteExcessEventsFallback =
    "DELETE FROM  analytics_events WHERE id IN  (SELECT id FROM analytics_events ORDER BY id ASC LIMIT ?);";
constexpr const char* kExcessUploadEvents =
    "SELECT SUM(events_count) FROM (SELECT events_count FROM analytics_uploads ORDER BY id ASC LIMIT ?);";
constexpr const char* kDeleteExcessUploads = "DELETE FROM  analytics_uploads ORDER BY  id ASC LIMIT ?;";
constexpr const char* kDeleteExcessUploadsFallback =
    "DELETE FROM  analytics_uploads WHERE id IN  (SELECT id FROM analytics_uploads ORDER BY id ASC LIMIT ?);";
constexpr const char* kDeleteUploadById = "DELETE FROM  analytics_uploads WHERE id = ?;";
constexpr const char* kRaiseRetryCount = "UPDATE analytics_uploads SET retry_count = retry_count + 1 WHERE id = ?;";

constexpr size_t kStatementSlots = 28;
constexpr int64_t kMaxInsertsPerTransaction = 10;
constexpr int64_t kFallbackPurgeCap = 5000;

struct Slot {
  const char* sql = nullptr;
  sqlite3_stmt* statement = nullptr;
};

struct StoreState {
  bool initialised = false;
  std::string directory;
  std::string storePath;
  sqlite3* connection = nullptr;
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

StoreState& state() {
  static auto* s = new StoreState();
  return *s;
}

KVAnalyticsUploadTriggerState& triggerState() {
  static auto* t = new KVAnalyticsUploadTriggerState();
  return *t;
}

bool hasOption(uint64_t bit) { return (KVAnalyticsUnifiedStoreSettings().storeOptions & bit) != 0; }

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void count(std::string_view counter, uint64_t n = 1) { KVAnalyticsIncrementCounterIfNonZero(counter, n); }
void countForEvent(std::string_view counter, std::string_view eventName) {
  KVAnalyticsIncrementDebugCounter(counter, eventName);
}
void countForNames(std::string_view counter, const platform::Ref<platform::MutableArray>& names) {
  if (!names) return;
  for (size_t i = 0; i < names->count(); ++i) countForEvent(counter, platform::describe(names->objectAtIndex(i)));
}

std::string joinIds(const std::vector<int64_t>& ids) {
  std::string out;
  for (int64_t id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

// --- statements ------------------------------------------------------------------------------

// The cached prepared form of a constant SQL text (keyed by the text's address); null when it
// cannot be prepared, after reporting a generic error under `failureName`.
sqlite3_stmt* cached(const char* sql, const char* failureName) {
  StoreState& s = state();
  if (s.connection == nullptr) return nullptr;
  Slot* free = nullptr;
  for (Slot& slot : s.statements) {
    if (slot.sql == sql) return slot.statement;
    if (slot.sql == nullptr && free == nullptr) free = &slot;
  }
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(s.connection, sql, static_cast<int>(std::strlen(sql)), &statement, nullptr);
  if (rc != SQLITE_OK || statement == nullptr) {
    if ((rc & 0xff) == SQLITE_ERROR && failureName != nullptr) {
      if (s.cachedEventCount > 0) count(std::string("event.db.sql.prepare.error.") + failureName, s.cachedEventCount);
      count(std::string("db.sql.prepare.error.") + failureName);
    }
    return nullptr;
  }
  if (free != nullptr) {
    *free = Slot{sql, statement};
  }
  return statement;
}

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

bool isCached(sqlite3_stmt* statement) {
  for (const Slot& slot : state().statements) {
    if (slot.statement == statement && statement != nullptr) return true;
  }
  return false;
}

Use use(const char* sql, const char* failureName) {
  sqlite3_stmt* statement = cached(sql, failureName);
  return Use{statement, statement != nullptr && !isCached(statement)};
}

Use prepareOnce(const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (state().connection == nullptr ||
      sqlite3_prepare_v2(state().connection, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
    if (statement != nullptr) sqlite3_finalize(statement);
    return Use{nullptr, true};
  }
  return Use{statement, true};
}

// Bound without a copy: every caller steps the statement while `text` is still alive.
void bindText(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

std::string columnText(sqlite3_stmt* statement, int column) {
  const auto* text = sqlite3_column_text(statement, column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(statement, column));
}

std::string_view columnBlob(sqlite3_stmt* statement, int column) {
  const void* blob = sqlite3_column_blob(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  return blob == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(blob), size);
}

// A single integer of a one-row query with an optional bound integer; nullopt without a row or
// statement. `rcOut` receives the step's result.
std::optional<int64_t> queryInteger(const char* sql, const char* failureName, std::optional<double> bound = std::nullopt,
                                    int* rcOut = nullptr) {
  Use u = use(sql, failureName);
  if (u.statement == nullptr) return std::nullopt;
  if (bound) sqlite3_bind_double(u.statement, 1, *bound);
  const int rc = sqlite3_step(u.statement);
  if (rcOut != nullptr) *rcOut = rc;
  if (rc != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(u.statement, 0);
}

bool isDamage(int rc) { return KVAnalyticsSqliteResultIsDamage(rc); }

// --- set-aside of a damaged file -------------------------------------------------------------

void finaliseStatements() {
  for (Slot& slot : state().statements) {
    if (slot.statement != nullptr) sqlite3_finalize(slot.statement);
    slot = Slot{};
  }
}

void closeConnection() {
  StoreState& s = state();
  finaliseStatements();
  // Closing rolls an open transaction back, and its inserts with it.
  if (s.inTransaction) s.lostEventWrites += static_cast<uint64_t>(s.insertsInTransaction);
  if (s.connection != nullptr) sqlite3_close_v2(s.connection);
  s.connection = nullptr;
  s.inTransaction = false;
  s.insertsInTransaction = 0;
  s.cachedEventCount = -1;
  s.cachedUploadCount = -1;
  s.fetchUpperBoundRowId = 0;
  s.lastInsertedEventRowId = 0;
  s.handedOut.clear();
}

// Closes and moves the database and its "-wal" and "-shm" files aside together (replacing an
// earlier set-aside); only for a file SQLite called damaged.
void setAsideDamagedStore(const std::string& reason) {
  StoreState& s = state();
  const int64_t events = s.cachedEventCount;
  const int64_t uploads = s.cachedUploadCount;
  closeConnection();
  const bool moved = KVAnalyticsMoveDamagedDatabaseAside(s.storePath);
  count(moved ? "debug.db.wipe.on.sql.error.wipe.success" : "debug.db.wipe.on.sql.error.wipe.failed");
  if (moved) {
    count("debug.partial.db.wipe.success." + reason);
    if (events > 0) count("event.not_processed.db.wiped.on.sql.error.wiped", events);
    if (uploads > 0) count("upload.not_processed.db.wiped.on.sql.error.wiped", uploads);
  }
}

// A statement failed with `rc`: a damaged file is set aside (when the setting allows), every
// other failure keeps the file and is only counted.
void handleSqlError(int rc, const std::string& reason) {
  count("debug.db.wipe.on.sql.error.enter");
  if (!isDamage(rc)) {
    count("debug.db.wipe.on.sql.error.wipe.skipped." + reason);
    return;
  }
  if (!KVAnalyticsUnifiedStoreSettings().performDBWipeOnError) {
    count("debug.db.wipe.on.sql.error.wipe.skipped.file_exists");
    return;
  }
  setAsideDamagedStore(reason);
}

// --- open ------------------------------------------------------------------------------------

bool execute(const char* sql) {
  char* message = nullptr;
  const bool ok = sqlite3_exec(state().connection, sql, nullptr, nullptr, &message) == SQLITE_OK;
  sqlite3_free(message);
  return ok;
}

// True unless the column check found the column.
bool columnMissing(const char* table, const char* column) {
  std::string sql = std::string("SELECT COUNT(*) FROM pragma_table_info('") + table + "') WHERE name = ?";
  Use u = prepareOnce(sql);
  if (u.statement == nullptr) return true;
  bindText(u.statement, 1, column);
  if (sqlite3_step(u.statement) != SQLITE_ROW) return true;
  return sqlite3_column_int64(u.statement, 0) < 1;
}

void migrate() {
  std::optional<int64_t> version;
  {
    Use u = prepareOnce(kUserVersion);
    if (u.statement != nullptr && sqlite3_step(u.statement) == SQLITE_ROW) version = sqlite3_column_int64(u.statement, 0);
  }
  const int64_t v = version.value_or(-1);
  if (v > 3) return;
  struct Step {
    int64_t fromVersion;
    const char* table;
    const char* column;
    const char* alter;
  };
  static constexpr Step steps[] = {
      {0, "analytics_events", "privacy_context", "ALTER TABLE analytics_events ADD COLUMN privacy_context TEXT DEFAULT NULL;"},
      {1, "analytics_events", "compression_type", "ALTER TABLE analytics_events ADD COLUMN compression_type INTEGER DEFAULT 0;"},
      {1, "analytics_uploads", "compression_type", "ALTER TABLE analytics_uploads ADD COLUMN compression_type INTEGER DEFAULT 0;"},
      {2, "analytics_events", "trace_id", "ALTER TABLE analytics_events ADD COLUMN trace_id TEXT DEFAULT '';"},
      {3, "analytics_events", "upload_domain_type", "ALTER TABLE analytics_events ADD COLUMN upload_domain_type INTEGER DEFAULT 0;"},
      {3, "analytics_uploads", "upload_domain_type", "ALTER TABLE analytics_uploads ADD COLUMN upload_domain_type INTEGER DEFAULT 0;"},
  };
  for (const Step& step : steps) {
    if (std::max<int64_t>(v, 0) > step.fromVersion) continue;
    if (columnMissing(step.table, step.column)) (void)execute(step.alter);
  }
  (void)execute("PRAGMA user_version = 4;");
}

// How many of the two tables the open database lacks; -1 when that cannot be read.
int missingTables() {
  Use u = prepareOnce("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                      "('analytics_events', 'analytics_uploads');");
  if (u.statement == nullptr || sqlite3_step(u.statement) != SQLITE_ROW) return -1;
  return 2 - static_cast<int>(sqlite3_column_int64(u.statement, 0));
}

// Makes the missing tables in one transaction, so that a process ended half-way leaves the file
// as it was; a store made whole here (`stamp`) gets the current version in the same transaction.
// A table that exists keeps its rows (the migration brings its columns up). False, with nothing
// changed, when a step fails.
bool createTables(bool stamp) {
  if (!execute("BEGIN IMMEDIATE;")) return false;
  if (execute(kCreateEvents) && execute(kCreateUploads) && (!stamp || execute("PRAGMA user_version = 4;")) &&
      execute("COMMIT;")) {
    return true;
  }
  (void)execute("ROLLBACK;");
  return false;
}

void reconcileCounters() {
  StoreState& s = state();
  if (s.reconciled || s.connection == nullptr) return;
  s.reconciled = true;
  const int64_t events = KVAnalyticsUnifiedStoreEventCount();
  if (s.connection == nullptr) return;
  const int64_t inUploads = KVAnalyticsUnifiedStoreEventsInUploadsCount();
  const int64_t n = std::max<int64_t>(events, 0) + std::max<int64_t>(inUploads, 0);
  const auto d = static_cast<int64_t>(KVAnalyticsDuplicateEventIds().size());
  if (n > d) {
    for (const char* name : {"event.logged", "event.queued", "event.captured", "event.unified_micro_batch.capture.started",
                             "event.payload.serialized", "event.serialized", "event.persisted"}) {
      count(name, n - d);
    }
  }
}

// What the file's first bytes say before SQLite touches it (and its "-wal" and "-shm"): empty,
// a database, or something else.
enum class Header { Empty, Database, Foreign, Unreadable };
Header fileHeader(const std::string& path) {
  namespace mf = platform::fs;
  const int fd = mf::openReadOnly(path);
  if (fd < 0) return Header::Unreadable;
  const int64_t size = mf::fileSizeOf(fd);
  Header header = Header::Unreadable;
  if (size == 0) {
    header = Header::Empty;
  } else if (size > 0) {
    static constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
    const size_t length = static_cast<size_t>(std::min<int64_t>(size, sizeof(kMagic)));
    const void* bytes = mf::mapReadOnlyShared(fd, length);
    if (bytes != nullptr) {
      header = length == sizeof(kMagic) && std::memcmp(bytes, kMagic, sizeof(kMagic)) == 0 ? Header::Database : Header::Foreign;
      (void)mf::unmap(bytes, length);
    }
  }
  (void)mf::closeDescriptor(fd);
  return header;
}

// One attempt; false with `damaged` set when SQLite found the file damaged.
bool openOnce(bool& damaged) {
  StoreState& s = state();
  damaged = false;
  // An empty main file is no damage: a store whose every commit is still in the write-ahead log
  // (no checkpoint yet) has one, and its tables and rows are in the log.
  const bool existed = platform::fs::fileExists(s.storePath);
  if (existed && fileHeader(s.storePath) == Header::Foreign) {
    damaged = true;
    return false;
  }
  if (!existed) (void)platform::fs::createDirectory(platform::fs::deletingLastPathComponent(s.storePath));
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(s.storePath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 KVAnalyticsSqliteVFSNameForStoreKind(kKVAnalyticsSqliteStoreKindAnalytics));
  if (rc != SQLITE_OK || db == nullptr) {
    if (db != nullptr) sqlite3_close_v2(db);
    damaged = isDamage(rc);
    count("debug.partial.db.wipe.enter");
    return false;
  }
  s.connection = db;
  sqlite3_busy_timeout(db, 1000);
  // Reading the header first tells a damaged file from a busy one before anything is written.
  int check = SQLITE_OK;
  {
    Use u = prepareOnce(kUserVersion);
    check = u.statement == nullptr ? sqlite3_errcode(db) : sqlite3_step(u.statement);
  }
  if (check != SQLITE_ROW) {
    damaged = isDamage(check);
    closeConnection();
    return false;
  }
  const auto& settings = KVAnalyticsUnifiedStoreSettings();
  (void)execute("PRAGMA journal_mode = WAL;");
  (void)execute("PRAGMA cache_size = 2000;");
  (void)execute("PRAGMA temp_store = 2;");
  (void)execute("PRAGMA mmap_size = 5242880;");
  (void)execute("PRAGMA synchronous = NORMAL;");
  if (hasOption(KVAnalyticsStoreOptionWalAutocheckpoint)) (void)execute("PRAGMA wal_autocheckpoint = 3000;");
  if (hasOption(KVAnalyticsStoreOptionVacuumOnOpen)) {
    if (hasOption(KVAnalyticsStoreOptionAutoVacuumFull)) {
      (void)execute("PRAGMA auto_vacuum = 1;");
    } else if (hasOption(KVAnalyticsStoreOptionAutoVacuumIncremental)) {
      (void)execute("PRAGMA auto_vacuum = 2;");
    }
    static bool useVacuum = false;
    useVacuum = useVacuum || settings.enableVacuumQuery;
    (void)execute(useVacuum ? "VACUUM;" : "PRAGMA VACUUM;");
    if (hasOption(KVAnalyticsStoreOptionAutoVacuumIncremental)) (void)execute("PRAGMA incremental_vacuum;");
  }
  // Whether the tables exist is asked of the file, not of its existence: a process ended while
  // it made the store leaves a file whose header is written (switching to write-ahead logging
  // writes it) but without tables, and such a store must not be taken as made.
  const int missing = missingTables();
  if (missing < 0 || (missing > 0 && !createTables(missing == 2))) {
    const int code = sqlite3_errcode(db);
    damaged = isDamage(code);
    closeConnection();
    return false;
  }
  migrate();
  s.cachedEventCount = missing == 2 ? 0 : -1;
  s.cachedUploadCount = missing == 2 ? 0 : -1;
  if (hasOption(KVAnalyticsStoreOptionCreateIndexes)) {
    (void)execute(kEventIndex);
    (void)execute(kUploadIndex);
  }
  return true;
}

void closeAfterOperationIfAsked() {
  if (hasOption(KVAnalyticsStoreOptionCloseAfterEachOperation)) KVAnalyticsUnifiedStoreClose();
}

// --- duplicate-id lists ----------------------------------------------------------------------

std::string duplicateFile(bool uploads) {
  return platform::fs::appendPathComponent(state().directory, uploads ? "duplicateUploadStoreStrIds.plist"
                                                                      : "duplicateEventStoreStrIds.plist");
}

std::vector<int64_t> loadDuplicateList(bool uploads) {
  std::vector<int64_t> ids;
  auto bytes = platform::fs::readFile(duplicateFile(uploads));
  if (!bytes) return ids;
  auto array = platform::cast<platform::Array>(platform::PropertyListSerialization::propertyListWithData(*bytes));
  if (!array) return ids;
  for (size_t i = 0; i < array->count(); ++i) {
    auto text = platform::cast<platform::String>(array->objectAtIndex(i));
    if (!text) continue;
    const std::string value = text->utf8();
    int64_t id = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), id);
    if (error == std::errc() && end == value.data() + value.size() && !value.empty()) ids.push_back(id);
  }
  return ids;
}

void ensureDuplicatesLoaded() {
  StoreState& s = state();
  KVAnalyticsEnsureUnifiedStoreGlobals();
  if (s.duplicatesLoaded) return;
  s.duplicatesLoaded = true;
  s.duplicateEvents = loadDuplicateList(false);
  s.duplicateUploads = loadDuplicateList(true);
}

bool saveDuplicateList(bool uploads) {
  const auto& ids = uploads ? state().duplicateUploads : state().duplicateEvents;
  auto array = std::make_shared<platform::MutableArray>();
  for (int64_t id : ids) array->addObject(platform::str(std::to_string(id)));
  auto data = platform::PropertyListSerialization::dataWithPropertyList(array, platform::PropertyListSerialization::Format::XML);
  if (!data) return false;
  return platform::fs::writeFile(duplicateFile(uploads),
                                 std::string_view(reinterpret_cast<const char*>(data->bytes().data()), data->length()),
                                 true);
}

bool wipeDuplicateList(bool uploads) {
  const std::string path = duplicateFile(uploads);
  if (platform::fs::fileExists(path)) (void)platform::fs::removeItem(path);
  if (platform::fs::fileExists(path)) return false;
  (uploads ? state().duplicateUploads : state().duplicateEvents).clear();
  return true;
}

// " AND id NOT IN (…)" of integers: the duplicate list (with de-duplication on) and the ids
// already handed out this cycle.
std::string exclusionClause(bool uploads, bool withAnd) {
  std::vector<int64_t> ids;
  if (KVAnalyticsUnifiedStoreSettings().enableEventsDedupingInStore) {
    ids = uploads ? state().duplicateUploads : state().duplicateEvents;
  }
  if (!uploads) ids.insert(ids.end(), state().handedOut.begin(), state().handedOut.end());
  if (ids.empty()) return "";
  return std::string(withAnd ? " AND" : " WHERE") + " id NOT IN (" + joinIds(ids) + ")";
}

// --- payload plug-in -------------------------------------------------------------------------

// The Zstandard data plug-in (socket 0x194D8699: compress, decompress); nullopt while empty.
std::optional<std::string> zstdThroughPlugin(std::string_view bytes, bool compress) {
  using Function = platform::Ref<platform::Data>(const platform::Data&);
  auto records = socketRecordsIfDeclared<FunctionPairRecord>(0x194D8699);
  if (records.empty()) return std::nullopt;
  const int32_t index = compress ? records.front().first : records.front().second;
  if (index < 0) return std::nullopt;
  auto result = XPluginsInvokeFunctionIndex<Function>(index, *platform::dataOf(bytes));
  if (!result) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(result->bytes().data()), result->length());
}

std::string privacyContextText(const KVAnalyticsPrivacyContext& context) {
  if (!context.experimentalPrivacyContext || context.experimentalPrivacyContext->count() == 0) return "";
  auto inner = platform::JSONSerialization::dataWithJSONObject(context.experimentalPrivacyContext);
  if (!inner) return "";
  auto outer = platform::JSONSerialization::dataWithJSONObject(
      platform::dict({{"experimental_privacy_context",
                       std::string(reinterpret_cast<const char*>(inner->bytes().data()), inner->length())}}));
  return outer ? std::string(reinterpret_cast<const char*>(outer->bytes().data()), outer->length()) : "";
}

platform::Ref<platform::Dictionary> experimentalPrivacyContext(const std::string& text) {
  if (text.empty()) return nullptr;
  auto object = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(text));
  if (!object || object->count() == 0) return nullptr;
  auto inner = platform::cast<platform::String>(object->objectForKey("experimental_privacy_context"));
  if (!inner) return nullptr;
  auto parsed = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(inner->utf8()));
  return parsed && parsed->count() > 0 ? parsed : nullptr;
}

platform::Ref<platform::MutableArray> splitNames(const std::string& joined) {
  auto names = std::make_shared<platform::MutableArray>();
  size_t start = 0;
  while (!joined.empty() && start <= joined.size()) {
    const size_t comma = joined.find(',', start);
    const size_t end = comma == std::string::npos ? joined.size() : comma;
    names->addObject(platform::str(joined.substr(start, end - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

// A transaction SQLite ended by itself (it rolls back after some errors: full disk, I/O, busy,
// out of memory) took its inserts with it.
void noticeRollback() {
  StoreState& s = state();
  if (!s.inTransaction || s.connection == nullptr || sqlite3_get_autocommit(s.connection) == 0) return;
  s.lostEventWrites += static_cast<uint64_t>(s.insertsInTransaction);
  s.inTransaction = false;
  s.insertsInTransaction = 0;
}

void queueCommit() {
  StoreState& s = state();
  if (s.commitQueued) return;
  s.commitQueued = true;
  KVAnalyticsSharedQueue()->async([] {
    state().commitQueued = false;
    KVAnalyticsUnifiedStoreCommit();
  });
}

// The events read this cycle and not yet in an upload are forgotten with the fetch bound.
void resetFetchCursor() {
  state().fetchUpperBoundRowId = 0;
  state().handedOut.clear();
}

}  // namespace

// --- queue and settings ----------------------------------------------------------------------

const void* KVAnalyticsSharedQueueKey() {
  static const char key = 0;
  return &key;
}

const dispatch::QueuePtr& KVAnalyticsSharedQueue() {
  static const dispatch::QueuePtr queue = [] {
    auto q = dispatch::Queue::createSerial("com.halvern.analytics");
    q->setSpecific(KVAnalyticsSharedQueueKey(), q.get());
    return q;
  }();
  return queue;
}

bool KVAnalyticsIsOnSharedQueue() {
  return dispatch::getSpecific(KVAnalyticsSharedQueueKey()) == KVAnalyticsSharedQueue().get();
}

namespace {
std::optional<KVAnalyticsExperimentValues>& givenSettings() {
  static auto* values = new std::optional<KVAnalyticsExperimentValues>();
  return *values;
}
}  // namespace

const KVAnalyticsExperimentValues& KVAnalyticsUnifiedStoreSettings() {
  return givenSettings() ? *givenSettings() : KVAnalyticsSharedDefaultExperimentValues();
}

void KVAnalyticsUnifiedStoreUseSettings(const KVAnalyticsExperimentValues& values) { givenSettings() = values; }

// --- connection ------------------------------------------------------------------------------

bool KVAnalyticsSqliteResultIsDamage(int resultCode) {
  resultCode &= 0xff;
  return resultCode == SQLITE_CORRUPT || resultCode == SQLITE_NOTADB;
}

bool KVAnalyticsMoveDamagedDatabaseAside(const std::string& path) {
  const std::string aside = path + ".damaged";
  bool moved = true;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string from = path + suffix;
    const std::string to = aside + suffix;
    if (platform::fs::fileExists(to)) (void)platform::fs::removeItem(to);
    if (platform::fs::fileExists(from) && !platform::fs::moveItem(from, to)) moved = false;
  }
  return moved;
}

void KVAnalyticsEnsureUnifiedStoreGlobals() {
  (void)KVAnalyticsSharedQueue();
  StoreState& s = state();
  if (s.initialised) return;
  s.initialised = true;
  s.directory = KVAnalyticsDirectoryPath();
  s.storePath = platform::fs::appendPathComponent(
      platform::fs::appendPathComponent(s.directory, "unified_micro_batch"), "KVAnalyticsUnifiedEventStore.sqlite");
  const auto& settings = KVAnalyticsUnifiedStoreSettings();
  s.expiryIntervalSeconds = settings.eventExpiryIntervalInDays * 86400;
  s.uploadOldestEventsFirst = settings.uploadOldestEventsFirst;
}

std::string KVAnalyticsUnifiedStorePath() {
  KVAnalyticsEnsureUnifiedStoreGlobals();
  return state().storePath;
}

bool KVAnalyticsUnifiedStoreOpenIfNeeded() {
  KVAnalyticsEnsureUnifiedStoreGlobals();
  StoreState& s = state();
  if (s.connection != nullptr) return true;
  bool damaged = false;
  if (!openOnce(damaged) && damaged) {
    // A file SQLite calls damaged is moved aside (never deleted) and a fresh store made.
    if (KVAnalyticsUnifiedStoreSettings().performDBWipeOnError) {
      setAsideDamagedStore("sql.open.error");
      (void)openOnce(damaged);
    }
  }
  if (s.connection != nullptr && !hasOption(KVAnalyticsStoreOptionCloseAfterEachOperation)) reconcileCounters();
  return s.connection != nullptr;
}

void KVAnalyticsUnifiedStoreClose() {
  KVAnalyticsUnifiedStoreCommit();
  closeConnection();
}

bool KVAnalyticsUnifiedStoreExecute(const char* sql, const char* queryName, bool openIfClosed) {
  KVAnalyticsEnsureUnifiedStoreGlobals();
  if (state().connection == nullptr && openIfClosed) KVAnalyticsUnifiedStoreOpenIfNeeded();
  if (state().connection == nullptr || sql == nullptr) return false;
  // Named statements run as scoped marker blocks, so slow ones can be measured by name.
  bool ok = false;
  runBlockInMRKScopedAnnotation(queryName ? queryName : "", nullptr, [&] { ok = execute(sql); });
  return ok;
}

namespace {
int64_t cachedCount(int64_t StoreState::*field, const char* sql, const char* failure) {
  KVAnalyticsEnsureUnifiedStoreGlobals();
  StoreState& s = state();
  if (s.*field >= 0) return s.*field;
  if (!KVAnalyticsUnifiedStoreOpenIfNeeded()) return -1;
  if (s.*field >= 0) return s.*field;
  auto value = queryInteger(sql, failure);
  closeAfterOperationIfAsked();
  if (!value) return -1;
  s.*field = *value;
  return *value;
}
}  // namespace

int64_t KVAnalyticsUnifiedStoreEventCount() {
  return cachedCount(&StoreState::cachedEventCount, kEventCount, "fetch.event.count.prepare.failed");
}
int64_t KVAnalyticsUnifiedStoreUploadCount() {
  return cachedCount(&StoreState::cachedUploadCount, kUploadCount, "fetch.upload.count.prepare.failed");
}
int64_t KVAnalyticsUnifiedStoreEventsInUploadsCount() {
  if (!KVAnalyticsUnifiedStoreOpenIfNeeded()) return -1;
  auto value = queryInteger(kEventsInUploads, "fetch.event.count.in.upload.prepare.failed");
  closeAfterOperationIfAsked();
  return value.value_or(-1);
}

int64_t KVAnalyticsUnifiedStoreUserVersion() {
  if (state().connection == nullptr) return -1;
  Use u = prepareOnce(kUserVersion);
  if (u.statement == nullptr || sqlite3_step(u.statement) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(u.statement, 0);
}

namespace {
platform::Id payloadObject(std::string_view stored, int64_t compressionType) {
  auto payload = KVAnalyticsUnifiedStoreDecodePayload(stored, compressionType,
                                                      KVAnalyticsUnifiedStoreInflateCap(KVAnalyticsUnifiedStoreSettings()));
  if (!payload) return platform::null();
  if (platform::Id parsed = platform::JSONSerialization::JSONObjectWithData(*payload, 0, nullptr)) return parsed;
  return platform::str(*payload);
}
}  // namespace

bool KVAnalyticsUnifiedStoreReadRows(const std::string& path,
                                     const std::function<void(const platform::Ref<platform::Dictionary>&)>& row,
                                     std::string* problem) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    if (problem != nullptr) *problem = db != nullptr ? sqlite3_errmsg(db) : "cannot be opened";
    sqlite3_close_v2(db);
    return false;
  }
  sqlite3_busy_timeout(db, 1000);
  auto query = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& each) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
      if (problem != nullptr) *problem = sqlite3_errmsg(db);
      sqlite3_finalize(st);
      return false;
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) each(st);
    if (rc != SQLITE_DONE && problem != nullptr) *problem = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
  };
  bool ok = query(
      "SELECT id, event_name, event_timestamp, requested_latency, app_identity, device_identity, user_identity, "
      "upload_domain_type, event_payload, compression_type FROM analytics_events ORDER BY id",
      [&](sqlite3_stmt* st) {
        row(platform::mdict({{"store", "unified"},
                             {"row", static_cast<long long>(sqlite3_column_int64(st, 0))},
                             {"name", columnText(st, 1)},
                             {"time", sqlite3_column_double(st, 2)},
                             {"latency", sqlite3_column_double(st, 3)},
                             {"identities", platform::dict({{"app", columnText(st, 4)},
                                                            {"device", columnText(st, 5)},
                                                            {"user", columnText(st, 6)}})},
                             {"upload_domain_type", static_cast<long long>(sqlite3_column_int64(st, 7))},
                             {"payload", payloadObject(columnBlob(st, 8), sqlite3_column_int64(st, 9))}}));
      });
  ok = ok && query(
                 "SELECT id, retry_count, events_in_upload, upload_payload, compression_type FROM analytics_uploads "
                 "ORDER BY id",
                 [&](sqlite3_stmt* st) {
                   row(platform::mdict({{"store", "upload"},
                                        {"row", static_cast<long long>(sqlite3_column_int64(st, 0))},
                                        {"retry_count", static_cast<long long>(sqlite3_column_int64(st, 1))},
                                        {"events", splitNames(columnText(st, 2))},
                                        {"payload", payloadObject(columnBlob(st, 3), sqlite3_column_int64(st, 4))}}));
                 });
  sqlite3_close_v2(db);
  return ok;
}

// --- payloads --------------------------------------------------------------------------------

std::optional<KVAnalyticsEncodedPayload> KVAnalyticsUnifiedStoreEncodePayload(std::string_view payload,
                                                                            const KVAnalyticsExperimentValues& settings) {
  if ((settings.storeOptions & KVAnalyticsStoreOptionCompressPayloads) == 0) return KVAnalyticsEncodedPayload{std::string(payload), 0};
  if (!settings.disableBase64EncodingOfCompressedPayload) {
    if (payload.size() <= 1024) return KVAnalyticsEncodedPayload{std::string(payload), 0};
    auto compressed = platform::zlibCompress(payload, 9);
    if (!compressed) return KVAnalyticsEncodedPayload{std::string(payload), 0};
    return KVAnalyticsEncodedPayload{
        kKVAnalyticsCompressedPayloadPrefix +
            platform::base64Encode(std::vector<uint8_t>(compressed->begin(), compressed->end())),
        0};
  }
  if (settings.enableZstdCompression) {
    auto compressed = zstdThroughPlugin(payload, true);
    if (!compressed) return std::nullopt;
    return KVAnalyticsEncodedPayload{std::move(*compressed), 2};
  }
  auto compressed = platform::zlibCompress(payload, 9);
  if (!compressed) return std::nullopt;
  return KVAnalyticsEncodedPayload{std::move(*compressed), 1};
}

std::optional<std::string> KVAnalyticsUnifiedStoreDecodePayload(std::string_view stored, int64_t compressionType,
                                                               size_t maxBytes) {
  if (compressionType == 2) return zstdThroughPlugin(stored, false);
  // Window bits 47: a zlib or a gzip header.
  if (compressionType == 1) return platform::inflateStream(stored, 47, maxBytes);
  const std::string_view prefix = kKVAnalyticsCompressedPayloadPrefix;
  if (!stored.starts_with(prefix)) return std::string(stored);
  auto bytes = platform::base64Decode(stored.substr(prefix.size()));
  if (!bytes) return std::nullopt;
  return platform::inflateStream(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), 47, maxBytes);
}

size_t KVAnalyticsUnifiedStoreInflateCap(const KVAnalyticsExperimentValues& settings) {
  const int64_t cap = settings.maxByteSizeOfMultiBatch > 0 ? settings.maxByteSizeOfMultiBatch * 4 : 0;
  return static_cast<size_t>(std::max<int64_t>(cap, 1 << 20));
}

// --- writing ---------------------------------------------------------------------------------

bool KVAnalyticsUnifiedStoreCommit() {
  StoreState& s = state();
  if (!s.inTransaction || s.connection == nullptr) return true;
  if (execute("COMMIT;")) {
    s.inTransaction = false;
    s.insertsInTransaction = 0;
    return true;
  }
  // A commit that failed (busy) leaves the transaction open; it is retried by the next commit.
  // One that ended it without committing lost its inserts.
  noticeRollback();
  return false;
}

uint64_t KVAnalyticsUnifiedStoreLostEventWrites() { return state().lostEventWrites; }

int64_t KVAnalyticsUnifiedStoreInsertEvent(KVAnalyticsEvent& event) {
  KVAnalyticsEnsureUnifiedStoreGlobals();
  StoreState& s = state();
  const auto& settings = KVAnalyticsUnifiedStoreSettings();
  const std::string name = event.eventName().value_or("");
  const auto& ids = event.metadata().serializedIdentities;
  if (ids.appIdentity.empty() || ids.deviceIdentity.empty() || ids.userIdentity.empty()) return 0;
  if (!KVAnalyticsUnifiedStoreOpenIfNeeded()) {
    ++s.lostEventWrites;
    return 0;
  }
  auto payloadText = platform::cast<platform::String>(event.serializedEventPayloadString());
  if (!payloadText) {
    countForEvent("event.not_processed.serialized.payload.null", name);
    return 0;
  }
  auto encoded = KVAnalyticsUnifiedStoreEncodePayload(payloadText->utf8(), settings);
  if (!encoded) {
    countForEvent(settings.enableZstdCompression ? "event.not_processed.zstd_compressed.payload.null"
                                                 : "event.not_processed.zlib_compressed.payload.null",
                  name);
    return 0;
  }
  if (!s.inTransaction) {
    if (execute("BEGIN;")) {
      s.inTransaction = true;
      s.insertsInTransaction = 0;
    }
  }
  int64_t rowId = 0;
  {
    Use u = use(kInsertEvent, "insert.event.prepare.failed");
    if (u.statement == nullptr) {
      countForEvent("event.not_processed.persist.failed.unified.sql.prepare", name);
      ++s.lostEventWrites;
    } else {
      KVStructuredLogEventMetadata& m = *event.logEventMetadata();
      m.compressionType = encoded->compressionType;
      sqlite3_stmt* st = u.statement;
      bindText(st, 1, name);
      bindText(st, 2, m.subEventName);
      bindText(st, 3, m.module);
      sqlite3_bind_double(st, 4, m.timestamp);
      sqlite3_bind_double(st, 5, m.requestedLatency);
      sqlite3_bind_int64(st, 6, static_cast<int64_t>(m.eventTag));
      sqlite3_bind_int64(st, 7, static_cast<int64_t>(m.appliedSampleRate));
      sqlite3_bind_int64(st, 8, static_cast<int64_t>(m.eventByteSize));
      bindText(st, 9, ids.appIdentity);
      bindText(st, 10, ids.deviceIdentity);
      bindText(st, 11, ids.userIdentity);
      sqlite3_bind_blob(st, 12, encoded->bytes.data(), static_cast<int>(encoded->bytes.size()), SQLITE_STATIC);
      sqlite3_bind_double(st, 13, m.storedTimestamp > 0 ? m.storedTimestamp : now());
      const std::string privacy = privacyContextText(m.privacyContext);
      bindText(st, 14, privacy);
      sqlite3_bind_int64(st, 15, static_cast<int64_t>(m.compressionType));
      bindText(st, 16, m.traceID);
      sqlite3_bind_int64(st, 17, static_cast<int64_t>(m.uploadDomainType));
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) {
        rowId = sqlite3_last_insert_rowid(s.connection);
        s.lastInsertedEventRowId = rowId;
        m.eventStoreRowId = rowId;
        if (s.cachedEventCount >= 0) ++s.cachedEventCount;
        countForEvent("event.persisted", name);
      } else {
        countForEvent("event.not_processed.persist.failed.unified.sql.insert", name);
        ++s.lostEventWrites;
        noticeRollback();
        u.release();
        handleSqlError(rc, "insert.event.execute.failed");
        return 0;
      }
    }
  }
  if (s.inTransaction) {
    if (rowId > 0) ++s.insertsInTransaction;
    if (hasOption(KVAnalyticsStoreOptionBatchInsertsInTransactions) &&
        s.insertsInTransaction >= kMaxInsertsPerTransaction) {
      KVAnalyticsUnifiedStoreCommit();
    } else {
      queueCommit();
    }
  }
  closeAfterOperationIfAsked();
  return rowId;
}

namespace {
// The upload insert inside whatever transaction the caller holds; the row id, or 0.
int64_t insertUpload(KVAnalyticsUpload& upload, int* rcOut) {
  StoreState& s = state();
  const auto& settings = KVAnalyticsUnifiedStoreSettings();
  KVStructuredLogUploadMetadata& m = *upload.logUploadMetadata();
  const auto& data = upload.serializedUploadData();
  std::string payload;
  if (data) {
    payload.assign(reinterpret_cast<const char*>(data->bytes().data()), data->length());
  } else if (auto text = upload.serializedUploadString()) {
    payload = text->utf8();
  } else {
    countForNames("event.not_retried.upload.serialized.payload.null", m.eventsInUpload);
    return 0;
  }
  auto encoded = KVAnalyticsUnifiedStoreEncodePayload(payload, settings);
  if (!encoded || encoded->bytes.empty()) {
    countForNames("event.not_retried.upload.compressed.payload.null", m.eventsInUpload);
    return 0;
  }
  Use u = use(kInsertUpload, "insert.upload.prepare.failed");
  if (u.statement == nullptr) {
    countForNames("event.not_processed.upload.persist.failed.unified.sql.prepare", m.eventsInUpload);
    return 0;
  }
  m.compressionType = encoded->compressionType;
  std::string names;
  if (m.eventsInUpload) {
    for (size_t i = 0; i < m.eventsInUpload->count(); ++i) {
      if (i > 0) names += ',';
      names += platform::describe(m.eventsInUpload->objectAtIndex(i));
    }
  }
  sqlite3_stmt* st = u.statement;
  sqlite3_bind_double(st, 1, m.batchedTimestamp);
  sqlite3_bind_int64(st, 2, m.isMultiBatch ? 1 : 0);
  sqlite3_bind_int64(st, 3, static_cast<int64_t>(m.numberOfEventsInUpload));
  sqlite3_bind_int64(st, 4, static_cast<int64_t>(m.numberOfBatchesInUpload));
  sqlite3_bind_int64(st, 5, static_cast<int64_t>(m.uploadByteSize));
  sqlite3_bind_int64(st, 6, static_cast<int64_t>(m.retryCount));
  sqlite3_bind_double(st, 7, m.minimumLatencyInUpload);
  bindText(st, 8, names);
  sqlite3_bind_blob(st, 9, encoded->bytes.data(), static_cast<int>(encoded->bytes.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 10, 1);
  sqlite3_bind_double(st, 11, m.storedTimestamp > 0 ? m.storedTimestamp : now());
  sqlite3_bind_int64(st, 12, static_cast<int64_t>(m.compressionType));
  sqlite3_bind_int64(st, 13, static_cast<int64_t>(m.uploadDomainType));
  const int rc = sqlite3_step(st);
  if (rcOut != nullptr) *rcOut = rc;
  if (rc != SQLITE_DONE) {
    countForNames("event.not_processed.upload.persist.failed.unified.sql.insert", m.eventsInUpload);
    return 0;
  }
  m.uploadStatus = 1;
  m.uploadStoreRowId = sqlite3_last_insert_rowid(s.connection);
  if (s.cachedUploadCount >= 0) ++s.cachedUploadCount;
  countForNames("event.upload.persisted", m.eventsInUpload);
  return m.uploadStoreRowId;
}
}  // namespace

int64_t KVAnalyticsUnifiedStoreInsertUpload(KVAnalyticsUpload& upload) {
  KVAnalyticsUnifiedStoreCommit();
  if (!KVAnalyticsUnifiedStoreOpenIfNeeded()) return 0;
  int rc = SQLITE_OK;
  const int64_t rowId = insertUpload(upload, &rc);
  if (rowId == 0 && rc != SQLITE_OK) handleSqlError(rc, "insert.upload.execute.failed");
  closeAfterOperationIfAsked();
  return rowId;
}

// --- reading ---------------------------------------------------------------------------------

void KVAnalyticsUnifiedStoreSelectFetchIdentity() {
  StoreState& s = state();
  s.fetchApp.reset();
  s.fetchDevice.reset();
  s.fetchUser.reset();
  s.fetchUploadDomainType = -1;
  if (!KVAnalyticsUnifiedStoreOpenIfNeeded()) return;
  Use u = use(s.uploadOldestEventsFirst ? kSelectIdentityOldest : kSelectIdentityLatency, "select.identity.prepare.failed");
  if (u.statement == nullptr) return;
  sqlite3_bind_int64(u.statement, 1, s.fetchUpperBoundRowId);
  if (sqlite3_step(u.statement) != SQLITE_ROW) return;
  for (int column = 0; column < 3; ++column) {
    if (sqlite3_column_type(u.statement, column) == SQLITE_NULL) return;
  }
  s.fetchApp = columnText(u.statement, 0);
  s.fetchDevice = columnText(u.statement, 1);
  s.fetchUser = columnText(u.statement, 2);
  s.fetchUploadDomainType = sqlite3_column_int64(u.statement, 3);
}

platform::Ref<KVAnalyticsBatch> KVAnalyticsUnifiedStoreFetchEventBatch(int64_t limit, int64_t requiredUploadDomainType) {
  KVAnalyticsEnsureUnifiedStoreGlobals();
  ensureDuplicatesLoaded();
  KVAnalyticsUnifiedStoreCommit();
  StoreState& s = state();
  if (!platform::fs::fileExists(s.storePath) || !KVAnalyticsUnifiedStoreOpenIfNeeded() || s.cachedEventCount == 0) {
    return nullptr;
  }
  const auto& settings = KVAnalyticsUnifiedStoreSettings();
  if (s.fetchUpperBoundRowId < 1) {
    s.fetchUpperBoundRowId = s.lastInsertedEventRowId;
    if (s.fetchUpperBoundRowId < 1) s.fetchUpperBoundRowId = queryInteger(kMaxId, "fetch.last.entry.in.db.prepare.failed").value_or(0);
    s.fetchApp.reset();
    s.fetchDevice.reset();
    s.fetchUser.reset();
    s.fetchUploadDomainType = -1;
  }
  if (!s.fetchApp || !s.fetchDevice || !s.fetchUser) KVAnalyticsUnifiedStoreSelectFetchIdentity();
  if (!s.fetchApp || !s.fetchDevice || !s.fetchUser) return nullptr;
  if (requiredUploadDomainType != -1 && requiredUploadDomainType != s.fetchUploadDomainType) return nullptr;

  const std::string sql = std::string(kEventColumns) + exclusionClause(false, true) +
                          (s.uploadOldestEventsFirst ? kOrderOldest : kOrderEventsLatency);
  Use u = prepareOnce(sql);
  if (u.statement == nullptr) {
    count("debug.error.select.event.query.prepare.failed");
    return nullptr;
  }
  sqlite3_stmt* st = u.statement;
  bindText(st, 1, *s.fetchApp);
  bindText(st, 2, *s.fetchDevice);
  bindText(st, 3, *s.fetchUser);
  sqlite3_bind_int64(st, 4, s.fetchUploadDomainType);
  sqlite3_bind_int64(st, 5, s.fetchUpperBoundRowId);
  sqlite3_bind_int64(st, 6, limit);
  platform::Ref<KVAnalyticsBatch> batch;
  std::vector<int64_t> unreadable;
  const size_t cap = KVAnalyticsUnifiedStoreInflateCap(settings);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const int64_t id = sqlite3_column_int64(st, 0);
    const std::string name = columnText(st, 1);
    const std::string_view stored = columnBlob(st, 12);
    const int64_t compression = sqlite3_column_int64(st, 14);
    std::optional<std::string> payload;
    if (!stored.empty()) payload = KVAnalyticsUnifiedStoreDecodePayload(stored, compression, cap);
    if (!payload) {
      // An empty or undecodable payload can never be uploaded: its row goes rather than being
      // skipped on every read.
      if (!stored.empty()) {
        count(compression == 2 ? "debug.event.error.event.payload.zstd_decompress.failed"
                               : "debug.event.error.event.payload.decompress.failed");
      }
      countForEvent("debug.event.error.event.payload.unable.to.load.from.db", name);
      unreadable.push_back(id);
      continue;
    }
    KVStructuredLogEventMetadata m;
    m.subEventName = columnText(st, 2);
    m.module = columnText(st, 3);
    m.timestamp = sqlite3_column_double(st, 4);
    m.requestedLatency = sqlite3_column_double(st, 5);
    m.rawConfiguredLatencyInMs = -1;
    m.eventTag = static_cast<uint64_t>(sqlite3_column_int64(st, 6));
    m.appliedSampleRate = static_cast<uint64_t>(sqlite3_column_int64(st, 7));
    m.eventByteSize = static_cast<uint64_t>(sqlite3_column_int64(st, 8));
    m.eventStoreRowId = id;
    m.serializedIdentities = {columnText(st, 9), columnText(st, 10), columnText(st, 11)};
    m.privacyContext.experimentalPrivacyContext = experimentalPrivacyContext(columnText(st, 13));
    m.compressionType = static_cast<uint64_t>(compression);
    m.traceID = columnText(st, 15);
    m.uploadDomainType = static_cast<uint64_t>(sqlite3_column_int64(st, 16));
    auto event = KVAnalyticsEvent::withSerializedPayloadData(name, platform::dataOf(*payload), m);
    if (!batch) {
      KVStructuredLogBatchMetadata bm;
      bm.batchedTimestamp = now();
      bm.eventsStoreRowIds = std::make_shared<platform::MutableArray>();
      bm.eventsInBatch = std::make_shared<platform::MutableArray>();
      bm.serializedIdentities = m.serializedIdentities;
      bm.uploadDomainType = m.uploadDomainType;
      batch = std::make_shared<KVAnalyticsBatch>(bm);
    }
    batch->appendEvent(event);
    batch->logBatchMetadata()->eventsStoreRowIds->addObject(platform::num(static_cast<long long>(id)));
    countForEvent("event.fetched", name);
    s.handedOut.insert(id);
  }
  u.release();
  if (!unreadable.empty()) (void)KVAnalyticsUnifiedStoreDeleteEvents(unreadable);
  closeAfterOperationIfAsked();
  return batch;
}

std::vector<platform::Ref<KVAnalyticsBatch>> KVAnalyticsUnifiedStoreFetchEventBatches(bool keepCurrentGroup) {
  KVAnalyticsEnsureUnifiedStoreGlobals();
  if (!keepCurrentGroup) KVAnalyticsUnifiedStoreSelectFetchIdentity();
  const auto& settings = KVAnalyticsUnifiedStoreSettings();
  std::vector<platform::Ref<KVAnalyticsBatch>> batches;
  int64_t required = -1;
  uint64_t events = 0, bytes = 0;
  for (;;) {
    auto batch = KVAnalyticsUnifiedStoreFetchEventBatch(settings.maxNumberOfEventsInBatch, required);
    if (required != -1 && state().fetchUploadDomainType != -1 && required != state().fetchUploadDomainType) break;
    if (!batch) {
      if (state().cachedEventCount > 0) count("debug.table.error.fetch.events.returned.null.with_non_empty_db");
      break;
    }
    batches.push_back(batch);
    if (required == -1) required = static_cast<int64_t>(batch->metadata().uploadDomainType);
    if (!settings.useMultiBatch) break;
    events += batch->metadata().numberOfEventsInBatch;
    if (events >= static_cast<uint64_t>(0.9 * static_cast<double>(settings.maxNumberOfEventsInMultiBatch))) break;
    bytes += batch->metadata().batchByteSize;
    if (bytes >= static_cast<uint64_t>(0.9 * static_cast<double>(settings.maxByteSizeOfMultiBatch))) break;
  }
  return batches;
}

bool KVAnalyticsUnifiedStoreDeleteEvents(const std::vector<int64_t>& rowIds) {
  if (rowIds.empty()) return true;
  if (!KVAnalyticsUnifiedStoreOpenIfNeeded()) return false;
  const std::string sql = "DELETE FROM  analytics_events WHERE id IN (" + joinIds(rowIds) + ")";
  Use u = prepareOnce(sql);
  if (u.statement == nullptr) return false;
  const int rc = sqlite3_step(u.statement);
  if (rc != SQLITE_DONE) {
    u.release();
    handleSqlError(rc, "delete.events.execute.failed");
    return false;
  }
  const int removed = sqlite3_changes(state().connection);
  if (state().cachedEventCount >= 0) state().cachedEventCount = std::max<int64_t>(0, state().cachedEventCount - removed);
  for (int64_t id : rowIds) state().handedOut.erase(id);
  return true;
}

bool KVAnalyticsUnifiedStoreMoveEventsIntoUpload(const std::vector<platform::Ref<KVAnalyticsBatch>>& batches,
                                                 KVAnalyticsUpload& upload) {
  KVAnalyticsUnifiedStoreCommit();
  if (!KVAnalyticsUnifiedStoreOpenIfNeeded()) return false;
  StoreState& s = state();
  std::vector<int64_t> ids;
  for (const auto& batch : batches) {
    const auto& rowIds = batch->metadata().eventsStoreRowIds;
    for (size_t i = 0; rowIds && i < rowIds->count(); ++i) {
      if (auto n = platform::cast<platform::Number>(rowIds->objectAtIndex(i))) ids.push_back(n->longLongValue());
    }
  }
  if (!execute("BEGIN;")) return false;
  const int64_t eventsBefore = s.cachedEventCount, uploadsBefore = s.cachedUploadCount;
  bool ok = KVAnalyticsUnifiedStoreDeleteEvents(ids) && s.connection != nullptr;
  int rc = SQLITE_OK;
  if (ok) ok = insertUpload(upload, &rc) != 0;
  if (ok) ok = execute("COMMIT;");
  if (!ok) {
    if (s.connection != nullptr) {
      (void)execute("ROLLBACK;");
      s.cachedEventCount = eventsBefore;
      s.cachedUploadCount = uploadsBefore;
    }
    if (rc != SQLITE_OK && rc != SQLITE_DONE) handleSqlError(rc, "insert.upload.execute.failed");
    upload.logUploadMetadata()->uploadStoreRowId = 0;
    return false;
  }
  for (int64_t id : ids) s.handedOut.erase(id);
  closeAfterOperationIfAsked();
  return true;
}

platform::Ref<KVAnalyticsUpload> KVAnalyticsUnifiedStoreFetchUpload() {
  KVAnalyticsEnsureUnifiedStoreGlobals();
  ensureDuplicatesLoaded();
  KVAnalyticsUnifiedStoreCommit();
  StoreState& s = state();
  if (!platform::fs::fileExists(s.storePath) || !KVAnalyticsUnifiedStoreOpenIfNeeded()) return nullptr;
  const auto& settings = KVAnalyticsUnifiedStoreSettings();
  const std::string sql = std::string(kUploadColumns) + exclusionClause(true, false) +
                          (s.uploadOldestEventsFirst ? kOrderOldest : kOrderUploadsLatency);
  platform::Ref<KVAnalyticsUpload> upload;
  int64_t unreadable = 0;
  {
    Use u = prepareOnce(sql);
    if (u.statement == nullptr) {
      count("debug.error.select.upload.query.prepare.failed");
      return nullptr;
    }
    sqlite3_stmt* st = u.statement;
    sqlite3_bind_int64(st, 1, 1);
    if (sqlite3_step(st) == SQLITE_ROW) {
      const int64_t id = sqlite3_column_int64(st, 0);
      KVStructuredLogUploadMetadata m;
      m.batchedTimestamp = sqlite3_column_double(st, 1);
      m.isMultiBatch = sqlite3_column_int64(st, 2) != 0;
      m.numberOfEventsInUpload = static_cast<uint64_t>(sqlite3_column_int64(st, 3));
      m.numberOfBatchesInUpload = static_cast<uint64_t>(sqlite3_column_int64(st, 4));
      m.uploadByteSize = static_cast<uint64_t>(sqlite3_column_int64(st, 5));
      m.retryCount = static_cast<uint64_t>(sqlite3_column_int64(st, 6));
      m.minimumLatencyInUpload = sqlite3_column_double(st, 7);
      m.eventsInUpload = splitNames(columnText(st, 8));
      m.uploadStatus = 1;
      m.uploadStoreRowId = id;
      m.compressionType = static_cast<uint64_t>(sqlite3_column_int64(st, 10));
      m.uploadDomainType = static_cast<uint64_t>(sqlite3_column_int64(st, 11));
      const std::string_view stored = columnBlob(st, 9);
      std::optional<std::string> payload;
      if (!stored.empty()) payload = KVAnalyticsUnifiedStoreDecodePayload(stored, static_cast<int64_t>(m.compressionType),
                                                                           KVAnalyticsUnifiedStoreInflateCap(settings));
      if (!payload) {
        countForNames("debug.event.error.upload.payload.unable.to.load.from.db", m.eventsInUpload);
        unreadable = id;
      } else {
        upload = std::make_shared<KVAnalyticsUpload>(platform::dataOf(*payload), m);
        countForNames("debug.event.fetched.from.uploads", m.eventsInUpload);
      }
    }
  }
  if (unreadable != 0) {
    Use d = use(kDeleteUploadById, nullptr);
    if (d.statement != nullptr) {
      sqlite3_bind_int64(d.statement, 1, unreadable);
      if (sqlite3_step(d.statement) == SQLITE_DONE && s.cachedUploadCount > 0) --s.cachedUploadCount;
    }
  }
  closeAfterOperationIfAsked();
  return upload;
}

bool KVAnalyticsUnifiedStoreUploadSucceeded(int64_t uploadRowId) {
  KVAnalyticsUnifiedStoreCommit();
  ensureDuplicatesLoaded();
  if (uploadRowId <= 0) return false;
  bool deleted = false;
  if (KVAnalyticsUnifiedStoreOpenIfNeeded()) {
    Use d = use(kDeleteUploadById, nullptr);
    if (d.statement != nullptr) {
      sqlite3_bind_int64(d.statement, 1, uploadRowId);
      deleted = sqlite3_step(d.statement) == SQLITE_DONE;
      if (deleted && sqlite3_changes(state().connection) > 0 && state().cachedUploadCount > 0) --state().cachedUploadCount;
    }
  }
  if (!deleted || KVAnalyticsShouldSimulateDuplicateEntry()) {
    // The server has it: the row must never be sent again.
    auto& list = state().duplicateUploads;
    if (std::find(list.begin(), list.end(), uploadRowId) == list.end()) list.push_back(uploadRowId);
    count(saveDuplicateList(true) ? "event.deduplication.success.duplicate.upload.store.updated"
                                  : "event.deduplication.failed.unable.to.update.duplicate.upload.id.store");
  }
  KVAnalyticsUnifiedStorePurgeDuplicates();
  closeAfterOperationIfAsked();
  return deleted;
}

std::optional<double> KVAnalyticsUnifiedStoreNextRetryDelay(double minimumLatencyInUpload) {
  return state().retryBackoff.nextDelay(minimumLatencyInUpload);
}

bool KVAnalyticsUnifiedStoreUploadFailed(int64_t uploadRowId, double minimumLatencyInUpload) {
  KVAnalyticsUnifiedStoreCommit();
  if (uploadRowId <= 0 || !KVAnalyticsUnifiedStoreOpenIfNeeded()) return false;
  bool ok = false;
  {
    Use u = use(kRaiseRetryCount, nullptr);
    if (u.statement != nullptr) {
      sqlite3_bind_int64(u.statement, 1, uploadRowId);
      ok = sqlite3_step(u.statement) == SQLITE_DONE && sqlite3_changes(state().connection) > 0;
    }
  }
  KVAnalyticsUploadTrigger().uploadInProgress = false;
  closeAfterOperationIfAsked();
  if (auto delay = KVAnalyticsUnifiedStoreNextRetryDelay(minimumLatencyInUpload)) {
    KVAnalyticsSharedQueue()->after(static_cast<uint64_t>(*delay) * 1000000000ull,
                                    [] { KVAnalyticsUnifiedStorePurgeAndTriggerUpload(); });
  }
  return ok;
}

// --- duplicates ------------------------------------------------------------------------------

const std::vector<int64_t>& KVAnalyticsDuplicateEventIds() {
  ensureDuplicatesLoaded();
  return state().duplicateEvents;
}

const std::vector<int64_t>& KVAnalyticsDuplicateUploadIds() {
  ensureDuplicatesLoaded();
  return state().duplicateUploads;
}

bool KVAnalyticsShouldSimulateDuplicateEntry() {
  const int64_t rate = KVAnalyticsUnifiedStoreSettings().simulateDuplicateEntriesRate;
  if (rate < 1) return false;
  static std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, rate - 1)(generator) == 0;
}

void KVAnalyticsUnifiedStorePurgeDuplicates() {
  ensureDuplicatesLoaded();
  if (!KVAnalyticsUnifiedStoreSettings().enableEventsDedupingInStore) return;
  StoreState& s = state();
  KVAnalyticsUnifiedStoreCommit();
  if (!s.duplicateEvents.empty()) {
    const auto size = static_cast<uint64_t>(s.duplicateEvents.size());
    if (KVAnalyticsUnifiedStoreDeleteEvents(s.duplicateEvents)) {
      count("event.deduplication.events.purge.success", size);
      (void)wipeDuplicateList(false);
    } else {
      count("event.deduplication.events.purge.failed", size);
    }
  }
  if (!s.duplicateUploads.empty() && KVAnalyticsUnifiedStoreOpenIfNeeded()) {
    const auto size = static_cast<uint64_t>(s.duplicateUploads.size());
    Use u = prepareOnce("DELETE FROM  analytics_uploads WHERE id IN (" + joinIds(s.duplicateUploads) + ")");
    if (u.statement != nullptr && sqlite3_step(u.statement) == SQLITE_DONE) {
      const int removed = sqlite3_changes(s.connection);
      if (s.cachedUploadCount >= 0) s.cachedUploadCount = std::max<int64_t>(0, s.cachedUploadCount - removed);
      count("event.deduplication.uploads.purge.success", size);
      (void)wipeDuplicateList(true);
    } else {
      count("event.deduplication.uploads.purge.failed", size);
    }
  }
}

// --- purging ---------------------------------------------------------------------------------

KVAnalyticsUploadTriggerState& KVAnalyticsUploadTrigger() { return triggerState(); }

void KVAnalyticsUnifiedStorePurgeExpired() {
  KVAnalyticsEnsureUnifiedStoreGlobals();
  KVAnalyticsUnifiedStoreCommit();
  StoreState& s = state();
  if (!KVAnalyticsUnifiedStoreOpenIfNeeded()) return;
  const double cutoff = now() - static_cast<double>(s.expiryIntervalSeconds);
  const int64_t m = queryInteger(kExpiredEventCount, "fetch.expired.event.count.prepare.failed", cutoff).value_or(0);
  if (m > 0) {
    Use u = use(kDeleteExpiredEvents, "delete.expired.event.prepare.failed");
    if (u.statement == nullptr) {
      count("debug.event.purge.expired.failed.event.store", m);
    } else {
      sqlite3_bind_double(u.statement, 1, cutoff);
      const int rc = sqlite3_step(u.statement);
      if (rc == SQLITE_DONE) {
        if (s.cachedEventCount >= 0) s.cachedEventCount = std::max<int64_t>(0, s.cachedEventCount - m);
        count("event.not_processed.purged.expired", m);
      } else {
        count("debug.event.purge.expired.failed.event.store", m);
        u.release();
        handleSqlError(rc, "delete.expired.event.execute.failed");
      }
    }
  }
  if (!KVAnalyticsUnifiedStoreOpenIfNeeded()) return;
  const int64_t n = queryInteger(kExpiredUploadCount, "fetch.expired.upload.count.prepare.failed", cutoff).value_or(0);
  if (n > 0) {
    const int64_t e = queryInteger(kExpiredUploadEvents, "fetch.expired.event.count.in.upload.prepare.failed", cutoff).value_or(0);
    Use u = use(kDeleteExpiredUploads, "delete.expired.upload.prepare.failed");
    if (u.statement == nullptr) {
      count("debug.uploads.purge.expired.failed.upload.store", n);
    } else {
      sqlite3_bind_double(u.statement, 1, cutoff);
      const int rc = sqlite3_step(u.statement);
      if (rc == SQLITE_DONE) {
        if (s.cachedUploadCount >= 0) s.cachedUploadCount = std::max<int64_t>(0, s.cachedUploadCount - n);
        count("event.not_processed.purged.expired.from.upload.store", e);
      } else {
        count("debug.uploads.purge.expired.failed.upload.store", n);
        u.release();
        handleSqlError(rc, "delete.expired.upload.execute.failed");
      }
    }
  }
  closeAfterOperationIfAsked();
}

namespace {
// Deletes the `k` oldest rows through the primary statement or, where this SQLite has no LIMIT
// on DELETE, the fallback (capped at 5000 rows per call). Answers the rows removed.
int64_t purgeOldest(int64_t k, const char* primary, const char* fallback, int64_t StoreState::*cachedField,
                    const char* (&counters)[2], const std::string& reason) {
  StoreState& s = state();
  Use u = [&] {
    Use first = use(primary, nullptr);
    if (first.statement != nullptr) return first;
    k = std::min(k, kFallbackPurgeCap);
    return use(fallback, nullptr);
  }();
  if (u.statement == nullptr) {
    count(counters[1], k);
    return 0;
  }
  sqlite3_bind_int64(u.statement, 1, k);
  const int rc = sqlite3_step(u.statement);
  if (rc != SQLITE_DONE) {
    count(counters[1], k);
    u.release();
    handleSqlError(rc, reason);
    return 0;
  }
  const int64_t removed = sqlite3_changes(s.connection);
  if (s.*cachedField >= 0) s.*cachedField = std::max<int64_t>(0, s.*cachedField - removed);
  count(counters[0], removed);
  return removed;
}
}  // namespace

void KVAnalyticsUnifiedStorePurgeExcess() {
  KVAnalyticsEnsureUnifiedStoreGlobals();
  KVAnalyticsUnifiedStoreCommit();
  const auto& settings = KVAnalyticsUnifiedStoreSettings();
  if (!KVAnalyticsUnifiedStoreOpenIfNeeded()) return;
  const int64_t n = KVAnalyticsUnifiedStoreEventCount();
  if (n >= 0 && n >= settings.maxNumberOfEventsBeforePurge) {
    const int64_t k = n - settings.minNumberOfEventsAfterPurge;
    static const char* counters[2] = {"event.not_processed.purged.excess", "debug.event.purge.excess.failed.event.store"};
    if (k > 0) (void)purgeOldest(k, kDeleteExcessEvents, kDeleteExcessEventsFallback, &StoreState::cachedEventCount, counters,
                                 "delete.excess.event.execute.failed");
  }
  if (!KVAnalyticsUnifiedStoreOpenIfNeeded()) return;
  const int64_t h = KVAnalyticsUnifiedStoreUploadCount();
  if (h >= 0 && h >= settings.maxNumberOfUploadsBeforePurge) {
    const int64_t k = h - settings.minNumberOfUploadsAfterPurge;
    static const char* counters[2] = {"event.not_processed.purged.excess.from.upload.store",
                                      "debug.uploads.purge.excess.failed.upload.store"};
    if (k > 0) (void)purgeOldest(k, kDeleteExcessUploads, kDeleteExcessUploadsFallback, &StoreState::cachedUploadCount,
                                 counters, "delete.excess.upload.execute.failed");
  }
  closeAfterOperationIfAsked();
}

const char* KVAnalyticsUnifiedStoreUsageCounter(uint64_t mebibytes) {
  if (mebibytes < 100) return "db.usage.less_than_100mb";
  if (mebibytes < 500) return "db.usage.larger_than_100mb.less_than_500mb";
  if (mebibytes < 1024) return "db.usage.larger_than_500mb.less_than_1gb";
  if (mebibytes < 5120) return "db.usage.larger_than_1gb.less_than_5gb";
  return "db.usage.larger_than_5gb";
}

void KVAnalyticsUnifiedStoreResetRetryBackoff() { state().retryBackoff.reset(); }

void KVAnalyticsEnsureUploadSetUp() {
  if (state().uploadSetUp) return;
  state().uploadSetUp = true;
  KVAnalyticsUploadSetUp();
}

void KVAnalyticsUnifiedStorePurgeAndTriggerUpload() {
  if (!KVAnalyticsIsOnSharedQueue()) {
    KVAnalyticsSharedQueue()->async([] { KVAnalyticsUnifiedStorePurgeAndTriggerUpload(); });
    return;
  }
  KVAnalyticsEnsureUnifiedStoreGlobals();
  KVAnalyticsEnsureUploadSetUp();
  KVAnalyticsUnifiedStorePurgeExpired();
  if (!KVAnalyticsUnifiedStoreSettings().disableEventPurging) {
    KVAnalyticsUnifiedStorePurgeExcess();
    KVAnalyticsUnifiedStorePurgeDuplicates();
  }
  resetFetchCursor();
  uint64_t total = 0;
  const std::string directory = platform::fs::deletingLastPathComponent(state().storePath);
  if (auto names = platform::fs::contentsOfDirectory(directory)) {
    for (const std::string& name : *names) {
      if (!name.starts_with("KVAnalyticsUnifiedEventStore")) continue;
      auto status = platform::fs::fileStatus(platform::fs::appendPathComponent(directory, name));
      if (status && status->isRegularFile) total += status->size;
    }
  }
  count(KVAnalyticsUnifiedStoreUsageCounter(total >> 20));
  KVAnalyticsUploadTriggerState& trigger = KVAnalyticsUploadTrigger();
  if (trigger.uploadsPaused) {
    trigger.uploadRequestedWhilePaused = true;
  } else if (trigger.uploadInProgress) {
    trigger.uploadPendingAfterCurrent = true;
  } else {
    trigger.uploadInProgress = true;
    KVAnalyticsRunUploadCycle();
  }
}

void KVAnalyticsUnifiedStoreResetForTesting() {
  closeConnection();
  StoreState& s = state();
  s = StoreState();
  KVAnalyticsUploadTrigger() = KVAnalyticsUploadTriggerState();
}
