/*
 * Exercises an SQLite-backed event store through its calls and checks the file from a second
 * connection, so that only committed data counts. The fixture gives each test an empty directory
 * and clears the counters that record persisted, fetched and rejected events. Events go in as JSON
 * blobs, come out in row order and are deleted with the fetch or by a later call; option bits
 * decide when inserts commit, whether a reopened connection is configured and when it closes.
 * Further cases cover damaged and locked files, the factory that picks a store by path suffix, and
 * a reader that leaves the rows alone.
 */
#include "analytics/store/persistent_store_provider.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>

#include "analytics/analytics_test_plugins.h"
#include "analytics/event_store_factory.h"
#include "analytics/store/sqlite_vfs.h"
#include "analytics/store/unified_event_store.h"
#include "platform/app/container_folders.h"
#include "platform/files/file_system.h"

namespace fs = platform::fs;
using platform::Ref;

namespace {

KVAnalyticsExperimentValues withOptions(uint64_t options) {
  KVAnalyticsExperimentValues values;
  values.storeOptions = options;
  return values;
}

// A connection of the test's own, as another process would have: it sees what is committed.
class Peer {
 public:
  // SQLite's open creates a missing file, so the tests make a Peer only after a store has written
  // one.
  explicit Peer(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  ~Peer() { sqlite3_close_v2(db_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Gives -1 when the statement fails and also when it yields no row, so a count of 0 stays
  // distinct from an error.
  int64_t integer(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    int64_t value = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      value = sqlite3_column_int64(st, 0);
    }
    // Finalizing ends the implicit read, so the next query sees rows committed since. It does
    // nothing for the null statement a failed prepare leaves.
    sqlite3_finalize(st);
    return value;
  }
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      // The text belongs to the statement and is gone after finalize, so it is copied first.
      value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return value;
  }
  void insertBlob(std::string_view bytes) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO log_events (log_event_data) VALUES (?)", -1, &st, nullptr), SQLITE_OK);
    // An empty literal still has a non-null pointer, so it is bound as a zero-length blob. A null
    // pointer would bind NULL, which the NOT NULL column refuses.
    sqlite3_bind_blob(st, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  int64_t rows() { return integer("SELECT COUNT(1) FROM log_events"); }

 private:
  sqlite3* db_ = nullptr;
};

// The extra field is JSON held as a string inside JSON, hence the escaped inner quotes: for seq 1
// it holds {"seq":1} as text.
std::string eventJSON(const std::string& name, int seq) {
  return R"({"name":")" + name + R"(","time":1000,"tags":0,"sampling_rate":1,"extra":"{\"seq\":)" +
         std::to_string(seq) + R"(}"})";
}

// The timestamp and identities are fixed, so a second call with the same arguments builds the same
// bytes. The first test relies on this when it compares a stored blob with a rebuilt event.
Ref<KVAnalyticsEvent> event(const std::string& name, int seq) {
  KVStructuredLogEventMetadata m;
  m.timestamp = 1000;
  m.serializedIdentities = {"app", "device", "user"};
  return KVAnalyticsEvent::withSerializedPayloadData(name, platform::dataOf("{\"seq\":" + std::to_string(seq) + "}"), m);
}

// A null batch gives an empty list, so a failed fetch shows up as a mismatch in comparisons of
// whole lists.
std::vector<std::string> names(const Ref<KVAnalyticsBatch>& batch) {
  std::vector<std::string> out;
  if (batch) {
    for (const auto& e : batch->events()) out.push_back(e->eventName().value_or(""));
  }
  return out;
}

class PersistentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    analytics_test::clearCounters();
    (void)fs::removeItem(directory());
  }
  void TearDown() override { (void)fs::removeItem(directory()); }

  static std::string directory() {
    return fs::temporaryDirectory() + "legacy-store-test-" + std::to_string(::getpid());
  }
  // The ending matters to the factory test, which gets the SQLite store for this path but nothing
  // for one ending in ".sqlite".
  static std::string path() { return fs::appendPathComponent(directory(), "com.example.ext_event_store.sqlite3"); }

  // Each call makes a new provider on the same file, so calling it again stands for a reopen. A
  // provider used as a temporary is gone at the end of its statement, while its rows stay.
  static std::shared_ptr<KVAnalyticsPersistentStoreProvider> store(uint64_t options = 0) {
    return std::make_shared<KVAnalyticsPersistentStoreProvider>(path(), nullptr, withOptions(options));
  }
  // Counter names are listed once per count, so the number of equal names is the counter's value.
  static size_t counted(const std::string& name) {
    auto all = analytics_test::counterNames();
    return static_cast<size_t>(std::count(all.begin(), all.end(), name));
  }
};

TEST_F(PersistentStoreTest, FirstInsertCreatesTheDirectoryAndTheTableWithItsExactText) {
  auto s = store();
  EXPECT_EQ(s->connection(), nullptr);  // nothing opened before the first operation
  s->insertAnalyticsEvent(event("first", 1));
  ASSERT_NE(s->connection(), nullptr);
  EXPECT_EQ(s->numberOfAnalyticsEventsInStore(), 1);
  Peer peer(path());
  // SQLite keeps the statement's text without its "IF NOT EXISTS".
  EXPECT_EQ(peer.text("SELECT sql FROM sqlite_master WHERE name = 'log_events'"),
            "CREATE TABLE log_events  ( id             INTEGER PRIMARY KEY ASC AUTOINCREMENT  , log_event_data BLOB NOT "
            "NULL  )");
  EXPECT_EQ(peer.text("PRAGMA journal_mode"), "wal");
  // The blob is the event JSON itself, unchanged.
  EXPECT_EQ(peer.text("SELECT CAST(log_event_data AS TEXT) FROM log_events"),
            std::string(reinterpret_cast<const char*>(event("first", 1)->serializedEventData()->bytes().data()),
                        event("first", 1)->serializedEventData()->length()));
  EXPECT_EQ(counted("event.persisted"), 1u);
}

TEST_F(PersistentStoreTest, FetchAndRemoveTakesTenOfTwentyFiveAndForgetsTheCount) {
  auto s = store();
  for (int i = 0; i < 25; ++i) s->insertAnalyticsEvent(event("e" + std::to_string(i), i));
  EXPECT_EQ(s->cachedEventCount(), 25);
  // Takes the oldest ten, e0 to e9, and deletes them in the same call, which leaves 15 rows.
  auto batch = s->fetchAndRemoveAnalyticsEvents(10);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->numberOfAnalyticsEvents(), 10u);
  EXPECT_EQ(names(batch).front(), "e0");
  EXPECT_EQ(names(batch).back(), "e9");
  EXPECT_EQ(s->cachedEventCount(), -1);  // the next count asks SQL again
  EXPECT_EQ(s->numberOfAnalyticsEventsInStore(), 15);
  EXPECT_EQ(Peer(path()).rows(), 15);
  EXPECT_EQ(counted("event.fetched.from.persistent.store"), 10u);
  // Without removal the rows stay until the last fetch is removed.
  auto kept = s->fetchAnalyticsEvents(5, false);
  EXPECT_EQ(names(kept).front(), "e10");
  EXPECT_EQ(Peer(path()).rows(), 15);
  // Deletes what the last fetch returned, e10 to e14, and takes the rows from 15 to 10.
  s->removeEventsFromLastFetch();
  EXPECT_EQ(Peer(path()).rows(), 10);
  // Fetching everything also removes it, with no separate call needed.
  auto rest = s->fetchAllAnalyticsEvents();
  EXPECT_EQ(names(rest).size(), 10u);
  EXPECT_EQ(Peer(path()).rows(), 0);
  // An empty store answers with a null batch, not an empty one.
  EXPECT_FALSE(s->fetchAnalyticsEvents(10, true));
}

TEST_F(PersistentStoreTest, EmptyAndForeignBlobsAreNeverEventsButGoWithTheFetchedRows) {
  store()->insertAnalyticsEvent(event("made", 0));  // creates the file
  {
    Peer peer(path());
    peer.insertBlob(eventJSON("a", 1));
    peer.insertBlob("");
    peer.insertBlob("\x01garbage{");
    peer.insertBlob(R"({"no":"name"})");
    peer.insertBlob(eventJSON("b", 2));
    peer.insertBlob(eventJSON("c", 3));
  }
  auto s = store();
  // The limit counts rows, not events. Rows 1 to 6 are made, a, the empty blob, the garbage, the
  // object without a name, and b, so six rows yield three events and c stays behind as row 7.
  auto batch = s->fetchAndRemoveAnalyticsEvents(6);
  EXPECT_EQ(names(batch), (std::vector<std::string>{"made", "a", "b"}));
  EXPECT_EQ(s->lastRetrievedEventID(), 6);
  // Only the garbage and the nameless object count as unparsable; the empty blob is skipped
  // without this counter.
  EXPECT_EQ(counted("event.not_processed.legacy.sql.unparsable"), 2u);
  Peer peer(path());
  EXPECT_EQ(peer.rows(), 1);
  EXPECT_EQ(peer.integer("SELECT id FROM log_events"), 7);
  // A window of nothing but empty rows yields no batch but still deletes them.
  peer.insertBlob("");
  // A closed store can still be used: the next fetch opens the file again. It takes row 7, so the
  // fetch after that finds only the empty row 8.
  s->closeAnalyticsEventStore();
  EXPECT_EQ(names(s->fetchAndRemoveAnalyticsEvents(1)), std::vector<std::string>{"c"});
  EXPECT_FALSE(s->fetchAndRemoveAnalyticsEvents(5));
  EXPECT_EQ(peer.rows(), 0);
}

TEST_F(PersistentStoreTest, TransactionsCommitAfterTheTenthInsertAndOnClose) {
  auto s = store(KVAnalyticsStoreOptionBatchInsertsInTransactions);
  s->insertAnalyticsEvent(event("opens", 0));  // no connection yet: no BEGIN
  EXPECT_FALSE(s->transactionIsOpen());
  for (int i = 1; i <= 9; ++i) s->insertAnalyticsEvent(event("e", i));
  EXPECT_TRUE(s->transactionIsOpen());
  EXPECT_EQ(s->eventsAddedDuringTransaction(), 9);
  EXPECT_EQ(Peer(path()).rows(), 1);  // the nine are not committed yet
  // The tenth insert inside the transaction triggers the commit. The first event was stored
  // outside it, so the total is 1 + 10 = 11.
  s->insertAnalyticsEvent(event("tenth", 10));
  EXPECT_FALSE(s->transactionIsOpen());
  EXPECT_EQ(Peer(path()).rows(), 11);
  // Inserts still open at close are committed, not rolled back.
  s->insertAnalyticsEvent(event("late", 11));
  s->insertAnalyticsEvent(event("late", 12));
  EXPECT_TRUE(s->transactionIsOpen());
  // Closing commits the two open inserts, which brings 11 rows to 13.
  s->closeAnalyticsEventStore();
  EXPECT_FALSE(s->transactionIsOpen());
  EXPECT_EQ(Peer(path()).rows(), 13);
}

TEST_F(PersistentStoreTest, ReopeningConfiguresOnlyWithItsOptionAndCloseAfterEachOperationCloses) {
  store()->insertAnalyticsEvent(event("made", 0));
  struct Case {
    uint64_t options;
    int64_t cacheSize;
  };
  // -2000 is SQLite's own default cache size, so seeing it means the reopened connection was left
  // unconfigured; 50 is the value the store sets.
  for (const Case& c : {Case{0, -2000}, Case{KVAnalyticsStoreOptionConfigureOnReopen, 50}}) {
    auto s = store(c.options);
    // A store opens its file at the first operation, so the count comes before the connection is
    // used.
    EXPECT_EQ(s->numberOfAnalyticsEventsInStore(), 1);
    ASSERT_NE(s->connection(), nullptr);
    sqlite3_stmt* st = nullptr;
    // The cache size belongs to a connection and is not kept in the file, so it is read through
    // the store's own connection and not a Peer.
    ASSERT_EQ(sqlite3_prepare_v2(s->connection(), "PRAGMA cache_size", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), c.cacheSize) << c.options;
    sqlite3_finalize(st);
  }
  auto s = store(KVAnalyticsStoreOptionCloseAfterEachOperation);
  s->insertAnalyticsEvent(event("x", 1));
  EXPECT_EQ(s->connection(), nullptr);
  // With this option each operation opens and closes the file, so the count of 2, made and x, is
  // read through a fresh connection.
  EXPECT_EQ(s->numberOfAnalyticsEventsInStore(), 2);
  EXPECT_EQ(s->connection(), nullptr);
  s->removeAllAnalyticsEventsInStore();
  EXPECT_EQ(Peer(path()).rows(), 0);
}

TEST_F(PersistentStoreTest, ADamagedFileIsMovedAsideWithItsSidecarsAndAFreshOneMade) {
  ASSERT_TRUE(fs::createDirectory(directory()));
  const std::string junk(4096, 'j');
  ASSERT_TRUE(fs::writeFile(path(), junk));
  ASSERT_TRUE(fs::writeFile(path() + "-wal", "w"));
  auto s = store();
  // The damage is found during this fetch, which returns nothing and moves the file aside in the
  // same call.
  EXPECT_FALSE(s->fetchAnalyticsEvents(5, true));
  EXPECT_FALSE(fs::fileExists(path()));
  // The old bytes are kept unchanged under the new name, not thrown away.
  EXPECT_EQ(fs::readFile(path() + ".damaged", {.maxBytes = 1 << 30}), junk);
  EXPECT_FALSE(fs::fileExists(path() + "-wal"));  // moved with it (or dropped by SQLite as no log)
  // The same store object carries on with a new file; it need not be made again.
  s->insertAnalyticsEvent(event("after", 1));
  EXPECT_EQ(names(s->fetchAndRemoveAnalyticsEvents(5)), std::vector<std::string>{"after"});
}

TEST_F(PersistentStoreTest, ABusyFileIsKept) {
  store()->insertAnalyticsEvent(event("kept", 1));
  Peer peer(path());
  // The peer holds the write lock from here until its COMMIT, so the store's insert cannot get it.
  ASSERT_EQ(peer.integer("BEGIN EXCLUSIVE"), -1);  // no row; the lock is what counts
  auto s = std::make_shared<KVAnalyticsPersistentStoreProvider>(path(), nullptr, KVAnalyticsExperimentValues{});
  s->insertAnalyticsEvent(event("blocked", 2));  // waits out the busy timeout, then fails
  EXPECT_EQ(counted("event.not_processed.persist.failed.legacy.sql.insert"), 1u);
  (void)peer.integer("COMMIT");
  // A lock is not damage. The event is lost and counted as a failed insert, but the file keeps its
  // name and its one row.
  EXPECT_TRUE(fs::fileExists(path()));
  EXPECT_FALSE(fs::fileExists(path() + ".damaged"));
  EXPECT_EQ(peer.rows(), 1);
}

TEST_F(PersistentStoreTest, NullEventsAndDataAreCountedNotStored) {
  auto s = store();
  s->insertAnalyticsEvent(Ref<KVAnalyticsEvent>());
  s->insertAnalyticsEvent("n", nullptr, "app", "user");
  EXPECT_EQ(counted("event.not_processed.analytics.event.null.legacy.sql"), 1u);
  EXPECT_EQ(counted("event.not_processed.analytics.event.serialized_payload.null.legacy.sql"), 1u);
  // Both inserts are turned down before the store opens anything, so not even an empty database is
  // left behind.
  EXPECT_FALSE(fs::fileExists(path()));
}

TEST_F(PersistentStoreTest, TheFactoryOpensByTheSuffixAndTheReaderChangesNothing) {
  const KVAnalyticsExperimentValues values;
  EXPECT_FALSE(KVAnalyticsOpenEventStoreAtPath(path(), values));  // no opener installed yet
  // The factory reaches the SQLite store only through this hook: the same path gives null before
  // the call and a store after it.
  KVAnalyticsInstallLegacyStoreOpener(&KVAnalyticsOpenPersistentStore);
  auto legacy = KVAnalyticsOpenEventStoreAtPath(path(), values);
  EXPECT_TRUE(std::dynamic_pointer_cast<KVAnalyticsPersistentStoreProvider>(legacy));
  EXPECT_TRUE(std::dynamic_pointer_cast<KVAnalyticsFileBasedStoreProvider>(
      KVAnalyticsOpenEventStoreAtPath(fs::appendPathComponent(directory(), "x_event_store"), values)));
  EXPECT_TRUE(std::dynamic_pointer_cast<KVAnalyticsIdentityBasedFileStore>(
      KVAnalyticsOpenEventStoreAtPath(fs::appendPathComponent(directory(), "x_event_store_identity_based"), values)));
  EXPECT_FALSE(KVAnalyticsOpenEventStoreAtPath(fs::appendPathComponent(directory(), "x_event_store.sqlite"), values));

  legacy->insertAnalyticsEvent(event("one", 1));
  // Closing first leaves the peer's connection alone on the file while it adds the empty row.
  legacy->closeAnalyticsEventStore();
  Peer(path()).insertBlob("");
  std::vector<std::pair<int64_t, size_t>> rows;
  std::string problem;
  // Unlike a fetch, the reader hands over each row as it is, empty blobs included, with its id.
  // The count of 2 afterwards shows that it deletes nothing.
  EXPECT_TRUE(KVAnalyticsPersistentStoreReadRows(
      path(), [&](int64_t row, std::string_view blob) { rows.emplace_back(row, blob.size()); }, &problem));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_GT(rows[0].second, 0u);
  EXPECT_EQ(rows[1], (std::pair<int64_t, size_t>{2, 0}));
  EXPECT_EQ(Peer(path()).rows(), 2);
  ASSERT_TRUE(fs::writeFile(fs::appendPathComponent(directory(), "junk"), std::string(2048, 'j')));
  // A file that is no database gives false and a reason in the text, so a caller can tell it from
  // an empty store.
  EXPECT_FALSE(KVAnalyticsPersistentStoreReadRows(fs::appendPathComponent(directory(), "junk"),
                                                  [](int64_t, std::string_view) {}, &problem));
  EXPECT_FALSE(problem.empty());
}

// A null name is what SQLite takes to mean its default VFS. The lookup and the wrapper count show
// that no VFS of the program's own was registered along the way.
TEST(SqliteVFSSwitchOffTest, NoNameAndNothingRegistered) {
  for (int kind : {1, 2, 3}) EXPECT_EQ(KVAnalyticsSqliteVFSNameForStoreKind(kind), nullptr);
  EXPECT_EQ(sqlite3_vfs_find("kvsql_analytics_quorl"), nullptr);
  EXPECT_EQ(KVAnalyticsSqliteVFSWrapperCount(), 0u);
}

}  // namespace
