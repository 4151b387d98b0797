// The unified store: opening, migrating and closing its database, the shared queue and settings,
// the cached counts, and the internals the other parts share (unified_store_internal.h). Writing
// is in unified_store_write.cpp, reading and fetching in unified_store_read.cpp, purging and the
// upload trigger in unified_store_purge.cpp.
#include "analytics/store/unified_event_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analytics/debuglog/debug_log.h"
#include "analytics/diagnostic_counters.h"
#include "analytics/retry_backoff.h"
#include "analytics/store/sqlite_open.h"
#include "analytics/store/sqlite_vfs.h"
#include "analytics/store/unified_store_internal.h"
#include "perfmarkers/scoped_annotation.h"
#include "platform/codable/codable.h"
#include "platform/files/file_system.h"
#include "platform/files/locked_change.h"
#include "platform/files/mapped_file.h"
#include "platform/formats/checksum.h"
#include "platform/formats/json.h"
#include "platform/formats/property_list.h"
#include "platform/process/diagnostics.h"
#include "registry/socket_records.h"

using kvanalytics_unified_store::StoreState;
using kvanalytics_unified_store::Use;
using kvanalytics_unified_store::closeAfterOperationIfAsked;
using kvanalytics_unified_store::closeConnection;
using kvanalytics_unified_store::execute;
using kvanalytics_unified_store::hasOption;
using kvanalytics_unified_store::kEventCount;
using kvanalytics_unified_store::kEventsInUploads;
using kvanalytics_unified_store::kUploadCount;
using kvanalytics_unified_store::kUserVersion;
using kvanalytics_unified_store::prepareOnce;
using kvanalytics_unified_store::queryInteger;
using kvanalytics_unified_store::setAsideDamagedStore;
using kvanalytics_unified_store::state;

namespace dispatch = platform::dispatch;

namespace kvanalytics_unified_store {

StoreState& state() {
  dispatch::assertOnQueue(*KVAnalyticsSharedQueue());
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

void count(std::string_view counter, uint64_t n) { KVAnalyticsIncrementCounterIfNonZero(counter, n); }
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
std::optional<int64_t> queryInteger(const char* sql, const char* failureName, std::optional<double> bound,
                                    int* rcOut) {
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

// Why SQLite refused: the system's text for the error beneath it when there is one, else SQLite's
// own message. SQLITE_FULL comes without one: the store sets no page cap, so it is a full disk.
std::string sqliteFailure(sqlite3* db, int rc) {
  const int systemError = db != nullptr ? sqlite3_system_errno(db) : 0;
  if (systemError != 0) return platform::fs::errnoText(systemError);
  if ((rc & 0xff) == SQLITE_FULL) return platform::fs::errnoText(ENOSPC);
  return db != nullptr ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc));
}

// One attempt; false with `damaged` set when SQLite found the file damaged, and the reason in the
// state's `openFailure`.
bool openOnce(bool& damaged) {
  StoreState& s = state();
  damaged = false;
  // An empty main file is no damage: a store whose every commit is still in the write-ahead log
  // (no checkpoint yet) has one, and its tables and rows are in the log.
  const bool existed = platform::fs::fileExists(s.storePath);
  if (existed && fileHeader(s.storePath) == Header::Foreign) {
    damaged = true;
    s.openFailure = "not a database";
    return false;
  }
  if (!existed) {
    (void)platform::fs::createDirectory(platform::fs::deletingLastPathComponent(s.storePath));
    KVAnalyticsSqliteCreatePrivateFile(s.storePath);
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(s.storePath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 KVAnalyticsSqliteVFSNameForStoreKind(kKVAnalyticsSqliteStoreKindAnalytics));
  if (rc != SQLITE_OK || db == nullptr) {
    s.openFailure = sqliteFailure(db, rc);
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
    s.openFailure = sqliteFailure(db, check);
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
    s.openFailure = sqliteFailure(db, code);
    closeConnection();
    return false;
  }
  s.openFailure.clear();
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

// A few ids, until the next purge deletes their rows: 4 MiB holds over 100,000 of them.
constexpr uint64_t kMaxDuplicateListBytes = 4 << 20;

// The ids of a list file's bytes (an XML array of decimal texts); anything else in it is passed over.
std::vector<int64_t> duplicateIdsOf(const std::string& bytes) {
  std::vector<int64_t> ids;
  auto array = platform::cast<platform::Array>(platform::PropertyListSerialization::propertyListWithData(bytes));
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

std::vector<int64_t> loadDuplicateList(bool uploads) {
  const std::string path = duplicateFile(uploads);
  platform::Ref<platform::Error> readError;
  auto bytes = platform::fs::readFile(
      path, {.maxBytes = kMaxDuplicateListBytes, .finalLink = platform::fs::FinalLink::refuse}, &readError);
  if (!bytes) {
    platform::reportRefusedRead(path, readError);
    return {};
  }
  return duplicateIdsOf(*bytes);
}

void ensureDuplicatesLoaded() {
  StoreState& s = state();
  KVAnalyticsEnsureUnifiedStoreGlobals();
  if (s.duplicatesLoaded) return;
  s.duplicatesLoaded = true;
  s.duplicateEvents = loadDuplicateList(false);
  s.duplicateUploads = loadDuplicateList(true);
}

namespace {

bool changeDuplicateList(bool uploads, const std::function<void(std::vector<int64_t>&)>& change) {
  const std::string path = duplicateFile(uploads);
  std::vector<int64_t> ids;
  platform::Ref<platform::Error> error;
  const bool written = platform::fs::changeFile(
      path, {.maxBytes = kMaxDuplicateListBytes},
      [&](const std::optional<std::string>& current) {
        ids = current ? duplicateIdsOf(*current) : std::vector<int64_t>();
        change(ids);
        if (ids.empty()) return platform::fs::FileChange::remove();
        auto array = std::make_shared<platform::MutableArray>();
        for (int64_t id : ids) array->addObject(platform::str(std::to_string(id)));
        auto data = platform::PropertyListSerialization::dataWithPropertyList(
            array, platform::PropertyListSerialization::Format::XML, &error);
        if (!data) return platform::fs::FileChange::keep();
        return platform::fs::FileChange::write(
            std::string(reinterpret_cast<const char*>(data->bytes().data()), data->length()));
      },
      &error) && !error;
  if (written) {
    (uploads ? state().duplicateUploads : state().duplicateEvents) = std::move(ids);
  } else {
    platform::reportRefusedRead(path, error);  // a list file refused for what it is, told once
  }
  return written;
}

}  // namespace

bool addDuplicateId(bool uploads, int64_t id) {
  const bool written = changeDuplicateList(uploads, [id](std::vector<int64_t>& ids) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  });
  auto& list = uploads ? state().duplicateUploads : state().duplicateEvents;
  if (!written && std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  return written;
}

bool removeDuplicateIds(bool uploads, const std::vector<int64_t>& purged) {
  return changeDuplicateList(uploads, [&purged](std::vector<int64_t>& ids) {
    std::erase_if(ids, [&purged](int64_t id) { return std::find(purged.begin(), purged.end(), id) != purged.end(); });
  });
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

}  // namespace kvanalytics_unified_store

using kvanalytics_unified_store::openOnce;
using kvanalytics_unified_store::reconcileCounters;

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

std::string KVAnalyticsUnifiedStoreOpenFailure() {
  KVAnalyticsEnsureUnifiedStoreGlobals();
  return state().openFailure;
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

void KVAnalyticsUnifiedStoreResetForTesting() {
  closeConnection();
  StoreState& s = state();
  s = StoreState();
  KVAnalyticsUploadTrigger() = KVAnalyticsUploadTriggerState();
}
