/*
 * Exercises the SQLite event store through its free functions, from payload encoding and batched
 * commits to the hand-over of events to uploads, recovery of damaged files and the duplicate-id
 * lists. The fixture points the container at a temporary folder of this process, then resets the
 * store's process-wide state and deletes its files before each test. Work on the open store runs
 * in blocks on the shared analytics queue, and its outcome is mostly judged through a second,
 * read-only connection that sees committed rows alone. The order of queue tasks therefore matters:
 * an insert leaves a commit queued behind it, and its row shows up only once that commit has run.
 */
#include "analytics/store/unified_event_store.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "analytics/analytics_test_plugins.h"
#include "analytics/store/unified_store_internal.h"
#include "platform/app/container.h"
#include "platform/app/container_folders.h"
#include "platform/files/file_system.h"
#include "platform/formats/checksum.h"
#include "tests/platform/files/planted_files.h"
#include "tests/platform/process/diagnostic_lines.h"

namespace fs = platform::fs;

namespace {

// The store's path, read on the analytics queue as every store call must be.
std::string storePathOnQueue() {
  // Blocks already on the queue, such as the one in use(), take this direct path, since a nested
  // sync onto a serial queue would wait on itself.
  if (KVAnalyticsIsOnSharedQueue()) return KVAnalyticsUnifiedStorePath();
  std::string path;
  KVAnalyticsSharedQueue()->sync([&] { path = KVAnalyticsUnifiedStorePath(); });
  return path;
}

KVAnalyticsExperimentValues experimentWithOptions(uint64_t options) {
  KVAnalyticsExperimentValues values;
  values.storeOptions = options;
  return values;
}

// Runs the block on the analytics queue and hands back what it returned. The result is
// default-constructed first and assigned inside, so the block's return type must allow both.
// Blocks that return nothing go to sync directly. Capturing locals by reference works because sync
// returns only after the block has run.
template <class Block>
auto onQueue(Block block) {
  decltype(block()) result{};
  KVAnalyticsSharedQueue()->sync([&] { result = block(); });
  return result;
}

class UnifiedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One container per process: the tests run as parallel processes.
    static const bool once = [] {
      platform::Container::setRootPath(root());
      return true;
    }();
    (void)once;
    // The counters are cleared after the reset, so that nothing recorded while resetting counts
    // towards the test.
    use(KVAnalyticsExperimentValues{});
    analytics_test::clearCounters();
  }
  void TearDown() override {
    // Default settings are put back as well, because they belong to the process and would
    // otherwise reach the next test.
    use(KVAnalyticsExperimentValues{});
    (void)fs::removeItem(root());
  }

  static const std::string& root() {
    static const std::string path = fs::temporaryDirectory() + "unified-store-test-" + std::to_string(::getpid());
    return path;
  }

  // Forgets the store, removes its files and reads `settings` from now on.
  void use(const KVAnalyticsExperimentValues& settings) {
    // Everything happens in one queue block, so no other task on the queue can open the store
    // between the reset and the removal of its files.
    KVAnalyticsSharedQueue()->sync([&] {
      KVAnalyticsUnifiedStoreResetForTesting();
      KVAnalyticsUnifiedStoreUseSettings(settings);
      // The whole folder goes, which takes the database together with its -wal and -shm
      // companions.
      const std::string directory = fs::deletingLastPathComponent(storePathOnQueue());
      (void)fs::removeItem(directory);
      // The duplicate-id lists lie one level above the store's folder, so removing that folder
      // does not take them along.
      for (const char* list : {"duplicateEventStoreStrIds.plist", "duplicateUploadStoreStrIds.plist"}) {
        (void)fs::removeItem(fs::appendPathComponent(fs::deletingLastPathComponent(directory), list));
      }
    });
  }

  // Builds an event with all three identities set. An empty `user` gives one that the store
  // refuses, and different users give different identity groups, which the store reads as separate
  // batches.
  static platform::Ref<KVAnalyticsEvent> event(const std::string& name, const std::string& user = "user",
                                               const std::string& payloadText = "{\"k\":1}") {
    KVStructuredLogEventMetadata m;
    m.timestamp = 1000;
    m.serializedIdentities = {"app", "device", user};
    return KVAnalyticsEvent::withSerializedPayloadData(name, platform::dataOf(payloadText), m);
  }

  // Gives the new row's id, or 0 when the event was not stored. The row need not be committed yet
  // when this returns.
  static int64_t insert(const platform::Ref<KVAnalyticsEvent>& e) {
    return onQueue([&] { return KVAnalyticsUnifiedStoreInsertEvent(*e); });
  }

  // The rows another (read-only) connection sees: what is committed.
  static std::vector<std::string> committedRows() {
    // Each row becomes text such as "unified:2" or "upload:1". Called off the queue, looking up
    // the path passes through the queue, so a commit queued earlier runs before the read. Called
    // inside a queue block, that commit is still waiting and its rows are missing here. A failed
    // read is not reported, it just yields no further rows.
    std::vector<std::string> rows;
    std::string problem;
    (void)KVAnalyticsUnifiedStoreReadRows(storePathOnQueue(), [&](const platform::Ref<platform::Dictionary>& row) {
      rows.push_back(platform::describe(row->objectForKey("store")) + ":" + platform::describe(row->objectForKey("row")));
    }, &problem);
    return rows;
  }
};

// Type 0 covers both plain text and prefixed Base64, told apart by the prefix alone, while types 1
// and 2 stand for raw zlib and zstd bytes. With Base64 on, 1024 bytes stay plain and 1025 are
// compressed. With Base64 off the size does not matter, so even the two bytes "{}" are compressed.
TEST(UnifiedStorePayload, EncodingsAndTheirInverse) {
  const std::string small(1024, 'a');
  const std::string large(1025, 'b');
  struct Case {
    const char* name;
    std::string payload;
    uint64_t options;
    bool disableBase64;
    bool zstd;
    bool encodes;
    uint64_t type;
    bool prefixed;
  };
  const Case cases[] = {
      {"plain without the option", large, 0, false, false, true, 0, false},
      {"1024 bytes stay as they are", small, KVAnalyticsStoreOptionCompressPayloads, false, false, true, 0, false},
      {"1025 bytes are prefixed Base64", large, KVAnalyticsStoreOptionCompressPayloads, false, false, true, 0, true},
      {"zlib without Base64, any size", "{}", KVAnalyticsStoreOptionCompressPayloads, true, false, true, 1, false},
      {"zstd without its plug-in fails", large, KVAnalyticsStoreOptionCompressPayloads, true, true, false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KVAnalyticsExperimentValues settings = experimentWithOptions(c.options);
    settings.disableBase64EncodingOfCompressedPayload = c.disableBase64;
    settings.enableZstdCompression = c.zstd;
    auto encoded = KVAnalyticsUnifiedStoreEncodePayload(c.payload, settings);
    ASSERT_EQ(encoded.has_value(), c.encodes);
    // A case that is expected to fail ends here, so its type and prefix columns are not compared.
    if (!encoded) continue;
    EXPECT_EQ(encoded->compressionType, c.type);
    EXPECT_EQ(encoded->bytes.starts_with(kKVAnalyticsCompressedPayloadPrefix), c.prefixed);
    // The cap of 1 MiB lies far above the largest case of 1025 bytes, so it plays no part in this
    // round trip.
    EXPECT_EQ(KVAnalyticsUnifiedStoreDecodePayload(encoded->bytes, static_cast<int64_t>(encoded->compressionType), 1 << 20),
              c.payload);
  }
}

TEST(UnifiedStorePayload, BadStoredBytesDecodeToNothingAndInflationIsCapped) {
  // The prefix makes the decoder expect Base64 even though the type is 0. The two lines after it
  // carry no prefix and fail by their type: bytes that are no zlib stream, and zstd without its
  // plug-in.
  EXPECT_FALSE(KVAnalyticsUnifiedStoreDecodePayload("kva_zlib_b64:not base64!", 0, 1 << 20));
  EXPECT_FALSE(KVAnalyticsUnifiedStoreDecodePayload("not zlib", 1, 1 << 20));
  EXPECT_FALSE(KVAnalyticsUnifiedStoreDecodePayload("anything", 2, 1 << 20));
  // One MiB of zeros shrinks to about a thousandth of its size, well under the 4096-byte cap used
  // below. Checking the length of the input would let it through, so the cap has to apply to the
  // inflated output.
  const auto bomb = platform::zlibCompress(std::string(1 << 20, '\0'), 9);
  ASSERT_TRUE(bomb);
  EXPECT_FALSE(KVAnalyticsUnifiedStoreDecodePayload(*bomb, 1, 4096)) << "a stream inflating past the cap is refused";
  // The same stream decodes in full under a cap of 2 MiB, which shows that the refusal above came
  // from the cap and not from a bad stream.
  EXPECT_EQ(KVAnalyticsUnifiedStoreDecodePayload(*bomb, 1, 2 << 20)->size(), size_t{1} << 20);
}

TEST_F(UnifiedStoreTest, ANewStoreIsStampedAndCountsFromItsCache) {
  auto opened = onQueue([] {
    // The open has a statement of its own because the arguments of make_tuple may be evaluated in
    // any order, and the version and counts need an open store.
    const bool open = KVAnalyticsUnifiedStoreOpenIfNeeded();
    return std::make_tuple(open, KVAnalyticsUnifiedStoreUserVersion(), KVAnalyticsUnifiedStoreEventCount(),
                           KVAnalyticsUnifiedStoreUploadCount());
  });
  // A fresh store opens, carries version 4 in its user_version and holds no events and no uploads.
  EXPECT_EQ(opened, std::make_tuple(true, int64_t{4}, int64_t{0}, int64_t{0}));
  EXPECT_FALSE(onQueue([] { return KVAnalyticsUnifiedStoreExecute(nullptr, "q", true); }));
}

// The store and its companions are the app's alone, whatever the umask lets SQLite make.
TEST_F(UnifiedStoreTest, TheStoreFilesArePrivate) {
  // Under umask 0022 a file created with mode 0666 ends up as 0644, so the 0600 expected below
  // must come from the store itself. The umask belongs to the whole process and thus also covers
  // the queue's thread; it is put back right after the insert.
  const mode_t before = ::umask(0022);
  EXPECT_GT(insert(event("private")), 0);
  ::umask(before);
  int checked = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    // A companion file may not exist at this moment, so a missing one is skipped. The count at the
    // end keeps the test from passing without having looked at a single file.
    if (::stat((storePathOnQueue() + suffix).c_str(), &st) != 0) continue;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    ++checked;
  }
  EXPECT_GE(checked, 1);
}

TEST_F(UnifiedStoreTest, AnEventWithoutAllThreeIdentitiesIsNotStored) {
  // An empty user identity is enough for a refusal: the insert answers 0 and the event count stays
  // where it was.
  EXPECT_EQ(insert(event("e", "")), 0);
  EXPECT_EQ(onQueue([] { return KVAnalyticsUnifiedStoreEventCount(); }), 0);
  auto stored = event("e");
  const int64_t row = insert(stored);
  EXPECT_GT(row, 0);
  // The insert also writes the row id into the event object itself, so a caller holding the event
  // can find its row later.
  EXPECT_EQ(stored->metadata().eventStoreRowId, row);
}

TEST_F(UnifiedStoreTest, InsertsFollowingEachOtherShareOneCommitThatComesBeforeAnyOtherTask) {
  // Two inserts in one queue block: neither is visible to another connection until the block
  // ends and the queued commit runs.
  const auto seenInside = onQueue([&] {
    (void)KVAnalyticsUnifiedStoreInsertEvent(*event("a"));
    (void)KVAnalyticsUnifiedStoreInsertEvent(*event("b"));
    return committedRows().size();
  });
  EXPECT_EQ(seenInside, 0u);
  // This empty task is queued behind the commit that the inserts asked for, so both rows are
  // committed when it returns.
  KVAnalyticsSharedQueue()->sync([] {});
  EXPECT_EQ(committedRows().size(), 2u);
}

TEST_F(UnifiedStoreTest, WithGroupedTransactionsTheTenthInsertCommitsAtOnce) {
  use(experimentWithOptions(KVAnalyticsStoreOptionBatchInsertsInTransactions));
  const auto seen = onQueue([&] {
    std::vector<size_t> visible;
    for (int i = 0; i < 11; ++i) {
      (void)KVAnalyticsUnifiedStoreInsertEvent(*event("e"));
      // Read inside the block, before any queued commit can run, so a row seen here was committed
      // by the insert itself.
      visible.push_back(committedRows().size());
    }
    return visible;
  });
  // The insert at i = 9 is the tenth and commits all ten. The one at i = 10 opens a new group, so
  // the count stays at 10 until the queued commit brings it to 11.
  EXPECT_EQ(seen, (std::vector<size_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 10}));
  KVAnalyticsSharedQueue()->sync([] {});
  EXPECT_EQ(committedRows().size(), 11u);
}

TEST_F(UnifiedStoreTest, EventsLeaveOnlyTogetherWithTheUploadThatCarriesThem) {
  // Row 1 belongs to u1, rows 2 and 3 to u2. The read below returns the two events of u2, the
  // group inserted last.
  for (const char* user : {"u1", "u2", "u2"}) insert(event("e", user));
  auto batches = onQueue([] { return KVAnalyticsUnifiedStoreFetchEventBatches(false); });
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]->numberOfAnalyticsEvents(), 2u) << "one identity group per read";
  EXPECT_EQ(committedRows().size(), 3u) << "reading deletes nothing";
  EXPECT_TRUE(onQueue([] { return KVAnalyticsUnifiedStoreFetchEventBatches(true); }).empty())
      << "rows handed out this cycle are not read again";

  KVStructuredLogUploadMetadata m;
  m.numberOfEventsInUpload = 2;
  m.eventsInUpload = platform::marr({"e", "e"});
  KVAnalyticsUpload upload(platform::dataOf(std::string("payload")), m);
  // Storing the upload and deleting the events it carries is one step for the store, so an event
  // is never gone without an upload row that holds it.
  EXPECT_TRUE(onQueue([&] { return KVAnalyticsUnifiedStoreMoveEventsIntoUpload(batches, upload); }));
  // Rows 2 and 3 are gone and the upload has taken their place. Row ids are counted per table,
  // which is why both entries end in 1.
  EXPECT_EQ(committedRows(), (std::vector<std::string>{"unified:1", "upload:1"}));

  auto fetched = onQueue([] { return KVAnalyticsUnifiedStoreFetchUpload(); });
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->serializedUploadString()->utf8(), "payload");
  // The argument is the upload's row id. A failure keeps the row and raises its retry count, while
  // a success deletes it.
  EXPECT_TRUE(onQueue([] { return KVAnalyticsUnifiedStoreUploadFailed(1); }));
  EXPECT_EQ(onQueue([] { return KVAnalyticsUnifiedStoreFetchUpload(); })->retryCount(), 1u) << "kept, with its retry";
  EXPECT_TRUE(onQueue([] { return KVAnalyticsUnifiedStoreUploadSucceeded(1); }));
  EXPECT_EQ(committedRows(), (std::vector<std::string>{"unified:1"}));

  // The event of u1 was not part of the move, so it is still stored and makes up the next batch.
  auto second = onQueue([] { return KVAnalyticsUnifiedStoreFetchEventBatches(false); });
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]->serializedUserIdentity(), "u1");
}

TEST_F(UnifiedStoreTest, AnEncoderThatFailsIsNamedInTheStateOfEachEventAndUpload) {
  // Without Base64 the payload is compressed whatever its size: zstd through its plug-in (absent
  // here), else zlib (made to fail through its seam where the case asks).
  struct Case {
    const char* name;
    bool zstd;
    bool zlibFails;
    const char* eventState;
    const char* uploadState;
  };
  const Case cases[] = {
      {"zlib that works", false, false, "event.persisted", "event.upload.persisted"},
      {"zlib that fails", false, true, "event.not_processed.zlib_compressed.payload.null",
       "event.not_retried.upload.zlib_compressed.payload.null"},
      {"zstd without its plug-in", true, false, "event.not_processed.zstd_compressed.payload.null",
       "event.not_retried.upload.zstd_compressed.payload.null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KVAnalyticsExperimentValues settings = experimentWithOptions(KVAnalyticsStoreOptionCompressPayloads);
    settings.disableBase64EncodingOfCompressedPayload = true;
    settings.enableZstdCompression = c.zstd;
    use(settings);
    // The unary plus turns the lambda into a plain function pointer, so that both branches of the
    // conditional have a common type. Passing nullptr brings the normal zlib back.
    kvanalytics_unified_store::useZlibForTesting(
        c.zlibFails ? +[](std::string_view) { return std::optional<std::string>(); } : nullptr);
    // Cleared again for each case, because the states counted below must come from this case's
    // event and upload alone.
    analytics_test::clearCounters();
    const bool stored = insert(event("ev")) > 0;
    KVStructuredLogUploadMetadata m;
    m.eventsInUpload = platform::marr({"up1", "up2"});
    KVAnalyticsUpload upload(platform::dataOf(std::string("payload")), m);
    const bool uploadStored = onQueue([&] { return KVAnalyticsUnifiedStoreInsertUpload(upload); }) > 0;
    // The replacement is process-wide, so it is taken back before the checks and cannot reach the
    // next case or test.
    kvanalytics_unified_store::useZlibForTesting(nullptr);
    const bool works = !c.zstd && !c.zlibFails;
    EXPECT_EQ(stored, works);
    EXPECT_EQ(uploadStored, works);
    std::vector<std::string> states;
    // Joins counter and event name, since one upload reports a state for each event it carries:
    // "up1" and "up2" both appear.
    for (const auto& call : analytics_test::counters()) states.push_back(call.counter + " " + call.eventName);
    const std::vector<std::string> expected = {std::string(c.eventState) + " ev", std::string(c.uploadState) + " up1",
                                               std::string(c.uploadState) + " up2"};
    for (const std::string& state : expected) {
      EXPECT_NE(std::find(states.begin(), states.end(), state), states.end()) << state;
    }
    // The loop above proves that the expected states are present, and this count proves that there
    // are no more of them. A failing encoder gives one state for "ev" and two for the upload,
    // three in all.
    EXPECT_EQ(std::count_if(states.begin(), states.end(),
                            [](const std::string& s) { return s.find("compressed.payload.null") != std::string::npos; }),
              works ? 0 : 3)
        << "one state per event, naming the encoder";
  }
}

TEST_F(UnifiedStoreTest, ARowWhosePayloadCannotBeDecodedIsDeletedAndCounted) {
  // Compression is off by default, so this text is stored as it is. On reading, its prefix makes
  // the decoder treat the rest as Base64, which fails.
  insert(event("broken", "user", "kva_zlib_b64:@@@"));
  insert(event("fine"));
  auto batches = onQueue([] { return KVAnalyticsUnifiedStoreFetchEventBatches(false); });
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]->numberOfAnalyticsEvents(), 1u);
  // The broken row 1 is deleted by the read, while row 2 stays: being handed out in a batch does
  // not remove a row.
  EXPECT_EQ(committedRows(), (std::vector<std::string>{"unified:2"}));
  const auto names = analytics_test::counterNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "debug.event.error.event.payload.unable.to.load.from.db"), names.end());
}

TEST_F(UnifiedStoreTest, PurgeKeepsTheNewestRowsAndTriggersOneCycleAtATime) {
  KVAnalyticsExperimentValues settings;
  // A purge starts above 5 rows and keeps 3. The six inserts below exceed the limit, so rows 1 to
  // 3 go and rows 4 to 6 stay.
  settings.maxNumberOfEventsBeforePurge = 5;
  settings.minNumberOfEventsAfterPurge = 3;
  use(settings);
  // The first trigger sets uploads up (its cycle finds nothing); the next one meets a running cycle.
  KVAnalyticsSharedQueue()->sync([] { KVAnalyticsUnifiedStorePurgeAndTriggerUpload(); });
  for (int i = 0; i < 6; ++i) insert(event("e"));
  KVAnalyticsSharedQueue()->sync([] {
    // Set in the same block as the trigger, so no other queue task can change the flag in between.
    // With a cycle marked as running, the trigger only notes that another is due and leaves the
    // remaining events in the store, where the check below can count them.
    KVAnalyticsUploadTrigger().uploadInProgress = true;  // a cycle is running
    KVAnalyticsUnifiedStorePurgeAndTriggerUpload();
  });
  EXPECT_EQ(committedRows(), (std::vector<std::string>{"unified:4", "unified:5", "unified:6"}));
  EXPECT_TRUE(onQueue([] { return KVAnalyticsUploadTrigger().uploadPendingAfterCurrent; }));
}

TEST_F(UnifiedStoreTest, ADamagedFileIsSetAsideWithItsCompanionsAndAFreshStoreMade) {
  const std::string path = onQueue([] { return KVAnalyticsUnifiedStorePath(); });
  ASSERT_TRUE(fs::createDirectory(fs::deletingLastPathComponent(path)));
  // None of the three files has valid SQLite content, so the open has to give up on the database
  // and not just on its log.
  for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_TRUE(fs::writeFile(path + suffix, std::string(4096, 'x')));
  EXPECT_TRUE(onQueue([] { return KVAnalyticsUnifiedStoreOpenIfNeeded(); }));
  EXPECT_EQ(onQueue([] { return KVAnalyticsUnifiedStoreUserVersion(); }), 4);
  // The new name goes before the suffix, as in ".damaged-wal", so the set-aside files still match
  // each other the way SQLite names companions. Their bytes must be unchanged.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_TRUE(fs::readFile(path + ".damaged" + suffix, {.maxBytes = 1 << 30}) == std::string(4096, 'x')) << suffix;
  }
}

// A store that cannot be opened says why (a full disk: "No space left on device"), for the
// tools that name the cause on their one line; an open that succeeds forgets it.
TEST_F(UnifiedStoreTest, AStoreThatCannotBeOpenedSaysWhy) {
  const std::string path = onQueue([] { return KVAnalyticsUnifiedStorePath(); });
  ASSERT_TRUE(fs::createDirectory(path));  // a folder where the database should be
  EXPECT_FALSE(onQueue([] { return KVAnalyticsUnifiedStoreOpenIfNeeded(); }));
  // This is the system's text for EISDIR, so the reason kept is that of the file system and not a
  // general SQLite message.
  EXPECT_EQ(onQueue([] { return KVAnalyticsUnifiedStoreOpenFailure(); }), "Is a directory");
  ASSERT_TRUE(fs::removeItem(path));
  EXPECT_TRUE(onQueue([] { return KVAnalyticsUnifiedStoreOpenIfNeeded(); }));
  EXPECT_EQ(onQueue([] { return KVAnalyticsUnifiedStoreOpenFailure(); }), "");
}

TEST_F(UnifiedStoreTest, AStoreLeftHalfMadeGetsItsMissingTablesAndKeepsItsRows) {
  // What a process ended while making the store leaves: a header without tables (before or after
  // the version stamp), or one table made and the other not.
  struct Case {
    const char* name;
    const char* damage;
    size_t rowsKept;
  };
  const Case cases[] = {
      {"header only", "DROP TABLE analytics_events; DROP TABLE analytics_uploads; PRAGMA user_version = 0;", 0},
      {"stamped without tables", "DROP TABLE analytics_events; DROP TABLE analytics_uploads;", 0},
      {"events table only", "DROP TABLE analytics_uploads; PRAGMA user_version = 0;", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(KVAnalyticsExperimentValues{});
    ASSERT_GT(insert(event("before")), 0);
    ASSERT_TRUE(onQueue([&] {
      // The row "before" is committed ahead of the damage, so it counts as written whether or not
      // its table is dropped next.
      KVAnalyticsUnifiedStoreCommit();
      const bool damaged = KVAnalyticsUnifiedStoreExecute(c.damage, "damage", false);
      // Closing forces the next insert to open the store again, and that open is where missing
      // tables are made.
      KVAnalyticsUnifiedStoreClose();
      return damaged;
    }));
    EXPECT_GT(insert(event("after")), 0);
    EXPECT_EQ(onQueue([] { return KVAnalyticsUnifiedStoreUserVersion(); }), 4);
    KVStructuredLogUploadMetadata m;
    KVAnalyticsUpload upload(platform::dataOf(std::string("payload")), m);
    EXPECT_GT(onQueue([&] { return KVAnalyticsUnifiedStoreInsertUpload(upload); }), 0);
    // The two added rows are the event "after" and the upload. With only the events table left,
    // "before" survives too, which makes 1 + 2 = 3.
    EXPECT_EQ(committedRows().size(), c.rowsKept + 2);
    // Rows that vanished with a dropped table had been committed, so they do not count as lost
    // writes.
    EXPECT_EQ(onQueue([] { return KVAnalyticsUnifiedStoreLostEventWrites(); }), 0u);
  }
}

TEST_F(UnifiedStoreTest, InsertsThatNeverReachACommitAreCountedAsLost) {
  // A refused insert loses itself; one that rolls its transaction back loses the inserts before it.
  struct Case {
    const char* name;
    const char* raise;
    std::vector<std::string> names;
    uint64_t lost;
  };
  // With ABORT only the refused statement is undone, so "a" and "b" stay and one write is lost.
  // With ROLLBACK the open transaction goes as well and takes "a" with it; "b" starts a new one
  // and survives, so two are lost.
  const Case cases[] = {
      {"statement aborted", "ABORT", {"a", "b"}, 1},
      {"transaction rolled back", "ROLLBACK", {"b"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting the database also removes the trigger of the previous case, so the same trigger
    // name can be created again.
    use(KVAnalyticsExperimentValues{});
    const std::string trigger = std::string("CREATE TRIGGER refuse BEFORE INSERT ON analytics_events WHEN ") +
                                "NEW.event_name = 'refused' BEGIN SELECT RAISE(" + c.raise + ", 'refused'); END;";
    ASSERT_TRUE(onQueue([&] { return KVAnalyticsUnifiedStoreExecute(trigger.c_str(), "trigger", true); }));
    // All three inserts share one block. Were they separate tasks, the queued commit would run
    // after "a" and the rollback could no longer undo it.
    const auto ids = onQueue([] {
      std::vector<int64_t> rows;
      for (const char* name : {"a", "refused", "b"}) rows.push_back(KVAnalyticsUnifiedStoreInsertEvent(*event(name)));
      return rows;
    });
    EXPECT_EQ(ids[1], 0);
    EXPECT_TRUE(onQueue([] { return KVAnalyticsUnifiedStoreCommit(); }));
    std::vector<std::string> names;
    std::string problem;
    (void)KVAnalyticsUnifiedStoreReadRows(storePathOnQueue(), [&](const platform::Ref<platform::Dictionary>& row) {
      names.push_back(platform::describe(row->objectForKey("name")));
    }, &problem);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(onQueue([] { return KVAnalyticsUnifiedStoreLostEventWrites(); }), c.lost);
  }
}

// A FIFO or an oversized file planted as a duplicate-id list is refused at once with one line
// naming it; the lists are empty and the store works on.
TEST_F(UnifiedStoreTest, PlantedDuplicateListsAreRefusedAtOnce) {
  platform::testing::DiagnosticLines diagnostics;
  planted::HangGuard guard;
  const std::string folder = fs::deletingLastPathComponent(fs::deletingLastPathComponent(storePathOnQueue()));
  ASSERT_TRUE(fs::createDirectory(folder));
  const std::string events = fs::appendPathComponent(folder, "duplicateEventStoreStrIds.plist");
  const std::string uploads = fs::appendPathComponent(folder, "duplicateUploadStoreStrIds.plist");
  // Opening a FIFO for reading normally waits until a writer appears, so the list has to be turned
  // down by the kind of file before any such wait.
  planted::plant(planted::Kind::fifo, events, "", 0);
  // The planted text is a well-formed list with the id 1, so an empty result shows that the 4 MiB
  // file was refused and not parsed.
  planted::plant(planted::Kind::oversized, uploads, "<plist><array><string>1</string></array></plist>", 4 << 20);
  auto sizes = onQueue([] {
    return std::make_pair(KVAnalyticsDuplicateEventIds().size(), KVAnalyticsDuplicateUploadIds().size());
  });
  EXPECT_EQ(sizes, std::make_pair(size_t{0}, size_t{0}));
  const std::vector<std::string> lines = diagnostics.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(events), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(uploads), std::string::npos) << lines[1];
  EXPECT_GT(insert(event("after")), 0);
}

// The duplicate-id lists change by what each call adds or purges, in the list as stored then: ids
// another process of the group listed since this one read the list stay.
TEST_F(UnifiedStoreTest, DuplicateListsKeepWhatAnotherProcessListedSinceTheyWereRead) {
  KVAnalyticsExperimentValues settings;
  settings.enableEventsDedupingInStore = false;
  settings.simulateDuplicateEntriesRate = 1;  // every succeeded upload is listed
  use(settings);
  const std::string folder = fs::deletingLastPathComponent(fs::deletingLastPathComponent(storePathOnQueue()));
  ASSERT_TRUE(fs::createDirectory(folder));
  const std::string file = fs::appendPathComponent(folder, "duplicateUploadStoreStrIds.plist");
  // Writes the list file directly, as another process would, without the store in this process
  // hearing of it.
  auto store = [&](std::vector<std::string> ids) {
    auto array = platform::marr({});
    for (const auto& id : ids) array->addObject(platform::str(id));
    auto data = platform::PropertyListSerialization::dataWithPropertyList(array, platform::PropertyListSerialization::Format::XML);
    ASSERT_TRUE(fs::writeFile(file, std::string(data->bytes().begin(), data->bytes().end())));
  };
  // Reads the file and not the store's memory, so the checks see what other processes would see. A
  // missing file gives an empty list.
  auto stored = [&] {
    std::vector<std::string> ids;
    auto bytes = fs::readFile(file, {.maxBytes = 1 << 20});
    if (!bytes) return ids;
    auto array = platform::cast<platform::Array>(platform::PropertyListSerialization::propertyListWithData(*bytes));
    for (size_t i = 0; array && i < array->count(); ++i) ids.push_back(platform::describe(array->objectAtIndex(i)));
    return ids;
  };
  EXPECT_TRUE(onQueue([] { return KVAnalyticsDuplicateUploadIds().empty(); }));  // read now: none
  store({"7"});
  // The list in memory is still empty while the file holds 7. Writing back memory plus 99 would
  // drop the 7, so the store must add 99 to the list as stored now.
  EXPECT_TRUE(onQueue([] { return KVAnalyticsUnifiedStoreUploadSucceeded(99); }));
  EXPECT_EQ(stored(), (std::vector<std::string>{"7", "99"}));
  EXPECT_EQ(onQueue([] { return KVAnalyticsDuplicateUploadIds(); }), (std::vector<int64_t>{7, 99}));

  // A purge takes out the ids it purged, not one listed since.
  store({"7", "99", "8"});
  settings.enableEventsDedupingInStore = true;
  // The settings are changed in place, since use() would delete the very list under test. The
  // store knows of 7 and 99 from its last update, and 8 was written after that, so only 8 stays.
  KVAnalyticsSharedQueue()->sync([&] {
    KVAnalyticsUnifiedStoreUseSettings(settings);
    KVAnalyticsUnifiedStorePurgeDuplicates();
  });
  EXPECT_EQ(stored(), (std::vector<std::string>{"8"}));
}

// Another writer (a process of the app group) may hold the store's write lock for longer than one
// busy wait: the insert waits on, and its event is stored, not lost.
TEST_F(UnifiedStoreTest, AnInsertWaitsOutAnotherWriterAndLosesNothing) {
  ASSERT_GT(insert(event("first")), 0);
  // Lets the first commit finish, because an open write transaction would make the peer's BEGIN
  // IMMEDIATE fail as busy.
  KVAnalyticsSharedQueue()->sync([] {});
  sqlite3* peer = nullptr;
  ASSERT_EQ(sqlite3_open(storePathOnQueue().c_str(), &peer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(peer, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  // The peer took the write lock at BEGIN IMMEDIATE, before this thread starts, so the insert is
  // sure to meet it. From here until the join only this thread uses the peer connection.
  std::thread holder([peer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the connection's busy timeout
    (void)sqlite3_exec(peer, "COMMIT;", nullptr, nullptr, nullptr);
  });
  // This holds up the analytics queue until the peer commits, about 2.5 seconds.
  const int64_t row = insert(event("second"));
  holder.join();
  sqlite3_close_v2(peer);
  EXPECT_GT(row, 0);
  KVAnalyticsSharedQueue()->sync([] {});
  EXPECT_EQ(committedRows().size(), 2u);
  EXPECT_EQ(onQueue([] { return KVAnalyticsUnifiedStoreLostEventWrites(); }), 0u);
}

// A reader that lists a store (the tools) looks at the file's kind before SQLite opens it: an
// entry planted in the store's place is refused at once.
TEST_F(UnifiedStoreTest, TheReaderRefusesWhatIsNotARegularFile) {
  planted::HangGuard guard;
  // Lies outside the fixture's root, so TearDown does not remove it and the test does so itself.
  const std::string folder = fs::temporaryDirectory() + "planted-stores-" + std::to_string(::getpid());
  ASSERT_TRUE(fs::createDirectory(folder, true));
  for (planted::Kind kind : {planted::Kind::fifo, planted::Kind::directory, planted::Kind::devZeroLink}) {
    SCOPED_TRACE(planted::nameOf(kind));
    const std::string path = folder + "/" + std::to_string(static_cast<int>(kind)) + ".sqlite";
    planted::plant(kind, path, "", 0);
    std::string problem;
    int rows = 0;
    EXPECT_FALSE(KVAnalyticsUnifiedStoreReadRows(path, [&](const auto&) { ++rows; }, &problem));
    EXPECT_EQ(problem, "not a regular file");
    EXPECT_EQ(rows, 0);
  }
  (void)fs::removeItem(folder);
}

TEST_F(UnifiedStoreTest, RetryDelaysDoubleUntilTenMinutes) {
  std::vector<std::optional<double>> zeroLatency, longLatency;
  KVAnalyticsSharedQueue()->sync([&] {
    for (int i = 0; i < 7; ++i) zeroLatency.push_back(KVAnalyticsUnifiedStoreNextRetryDelay(0));
    // Starts the doubling over, so the second series is not affected by the seven calls before it.
    KVAnalyticsUnifiedStoreResetForTesting();
    for (int i = 0; i < 3; ++i) longLatency.push_back(KVAnalyticsUnifiedStoreNextRetryDelay(250));
  });
  // The delay starts at 10 seconds, or at the latency passed in if that is longer, and doubles
  // with each call. Past 600 there is none: 320 would become 640, and 500 would become 1000.
  EXPECT_EQ(zeroLatency, (std::vector<std::optional<double>>{10, 20, 40, 80, 160, 320, std::nullopt}));
  EXPECT_EQ(longLatency, (std::vector<std::optional<double>>{250, 500, std::nullopt}));
}

TEST(UnifiedStoreUsage, CounterBands) {
  // The lower bound of a band belongs to it: 1023 is still below 1 GB, while 1024 and 5120 already
  // fall into the next band.
  const std::pair<uint64_t, const char*> cases[] = {{0, "db.usage.less_than_100mb"},
                                                    {150, "db.usage.larger_than_100mb.less_than_500mb"},
                                                    {1023, "db.usage.larger_than_500mb.less_than_1gb"},
                                                    {1024, "db.usage.larger_than_1gb.less_than_5gb"},
                                                    {5120, "db.usage.larger_than_5gb"}};
  for (const auto& [mib, name] : cases) EXPECT_STREQ(KVAnalyticsUnifiedStoreUsageCounter(mib), name) << mib;
}

}  // namespace
