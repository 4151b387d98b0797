// The file store and the identity-based store on real directories.
#include "analytics/file_event_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <thread>

#include "analytics/analytics_test_plugins.h"
#include "platform/app/container_folders.h"
#include "platform/files/file_system.h"
#include "tests/platform/files/planted_files.h"
#include "tests/platform/process/diagnostic_lines.h"

namespace {

namespace fs = platform::fs;
using platform::Ref;

Ref<KVAnalyticsEvent> eventNamed(const std::string& name, const std::string& appIdentity = "app^1") {
  KVStructuredLogEventMetadata metadata;
  metadata.timestamp = 1700000000;
  metadata.serializedIdentities = {appIdentity, "", "7^^^^"};
  return KVAnalyticsEvent::withPayload(name, platform::dict({{"k", name}}), metadata);
}

std::vector<std::string> namesOf(const Ref<KVAnalyticsBatch>& batch) {
  std::vector<std::string> out;
  if (batch) {
    for (const auto& event : batch->events()) out.push_back(event->eventName().value_or("(nil)"));
  }
  return out;
}

std::vector<std::string> sortedEntries(const std::string& directory) {
  auto names = fs::contentsOfDirectory(directory).value_or(std::vector<std::string>{});
  std::sort(names.begin(), names.end());
  return names;
}

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Per process: the container's temporary folder is shared by every run of these tests.
    root = fs::temporaryDirectory() + "file-store-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    (void)fs::removeItem(root);
    dir = fs::appendPathComponent(root, "store");
    analytics_test::clearCounters();
  }
  void TearDown() override { (void)fs::removeItem(root); }

  std::shared_ptr<KVAnalyticsFileBasedStoreProvider> open() {
    return std::make_shared<KVAnalyticsFileBasedStoreProvider>(dir, queue, KVAnalyticsExperimentValues{});
  }
  void write(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(fs::writeFile(fs::appendPathComponent(dir, name), bytes));
  }

  platform::dispatch::QueuePtr queue = platform::dispatch::Queue::createSerial("file-store-test");
  std::string root;
  std::string dir;
};

TEST_F(FileStoreTest, TheFirstInsertCreatesTheFolderAndFileZero) {
  auto store = open();
  store->insertAnalyticsEvent(eventNamed("a"));
  EXPECT_EQ(sortedEntries(dir), (std::vector<std::string>{"0000000000000000000", "_serializedIdentities.txt"}));
  EXPECT_EQ(store->numberOfAnalyticsEventsInStore(), 1);
  auto stored = fs::readFile(fs::appendPathComponent(dir, "0000000000000000000"), {.maxBytes = 1 << 30});
  ASSERT_TRUE(stored);
  auto bytes = eventNamed("a")->serializedEventData()->bytes();
  // Same event JSON apart from the time the store does not change.
  EXPECT_NE(stored->find("\"name\":\"a\""), std::string::npos) << *stored;
  EXPECT_EQ(fs::readFile(fs::appendPathComponent(dir, "_serializedIdentities.txt"), {.maxBytes = 1 << 30}).value_or(""), "app^1$#$#7^^^^");
  EXPECT_FALSE(bytes.empty());
}

TEST_F(FileStoreTest, RemovingAFetchWindowLeavesTheRestForTheNextScan) {
  auto store = open();
  for (int i = 0; i < 5; ++i) store->insertAnalyticsEvent(eventNamed("e" + std::to_string(i)));
  auto batch = store->fetchAnalyticsEvents(3, false);
  EXPECT_EQ(namesOf(batch), (std::vector<std::string>{"e0", "e1", "e2"}));
  EXPECT_EQ(batch->metadata().serializedIdentities.appIdentity, "app^1");
  store->removeEventsFromLastFetch();
  EXPECT_EQ(store->firstEventIndex(), 3);
  EXPECT_EQ(store->lastEventIndex(), 4);
  EXPECT_EQ(store->numberOfAnalyticsEventsInStore(), 2);
  // A new instance (the next process) finds the same.
  auto reopened = open();
  EXPECT_EQ(reopened->firstEventIndex(), 3);
  EXPECT_EQ(namesOf(reopened->fetchAnalyticsEvents(10, true)), (std::vector<std::string>{"e3", "e4"}));
  EXPECT_EQ(reopened->fetchAnalyticsEvents(10, false), nullptr);
}

TEST_F(FileStoreTest, OnlyRegularFilesOfNineteenDigitsAreEvents) {
  auto store = open();
  store->insertAnalyticsEvent(eventNamed("real"));
  const std::string event = fs::readFile(fs::appendPathComponent(dir, "0000000000000000000"), {.maxBytes = 1 << 30}).value();
  ASSERT_TRUE(fs::createDirectory(fs::appendPathComponent(dir, "0000000000000000001")));
  write("000000000000000002", event);    // 18 digits
  write("00000000000000000003", event);  // 20 digits
  write("000000000000000000x", event);
  auto reopened = open();
  EXPECT_EQ(reopened->numberOfAnalyticsEventsInStore(), 1);
  EXPECT_EQ(namesOf(reopened->fetchAnalyticsEvents(10, false)), (std::vector<std::string>{"real"}));

  // Inside the window of indexes a fetch reads: a FIFO with an event waiting in it and a link to
  // an event are passed over and left alone; an event larger than one read is read whole.
  const std::string fifo = fs::appendPathComponent(dir, "0000000000000000002");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, event.data(), event.size()), static_cast<ssize_t>(event.size()));
  ASSERT_EQ(::symlink("0000000000000000000", fs::appendPathComponent(dir, "0000000000000000003").c_str()), 0);
  const std::string large(40000, 'x');
  KVStructuredLogEventMetadata metadata;
  metadata.serializedIdentities = {"app^1", "", "7^^^^"};
  auto big = KVAnalyticsEvent::withPayload("big", platform::dict({{"k", large}}), metadata);
  ASSERT_GT(big->serializedEventData()->length(), 16384u);
  const auto& bigBytes = big->serializedEventData()->bytes();
  write("0000000000000000004", std::string(bigBytes.begin(), bigBytes.end()));
  auto batch = open()->fetchAnalyticsEvents(10, false);
  EXPECT_EQ(namesOf(batch), (std::vector<std::string>{"real", "big"}));
  EXPECT_TRUE(platform::isEqual(batch->events()[1]->eventJSON(), big->eventJSON()));
  char waiting[1024];
  EXPECT_EQ(::read(writer, waiting, sizeof waiting), static_cast<ssize_t>(event.size()));
  ::close(writer);
}

// What a person or another process can plant under an event file's name or as the identities
// file: each is refused at once with one line naming it, and the store delivers the rest.
TEST_F(FileStoreTest, PlantedEventAndIdentitiesFilesAreRefusedAndTheRestIsDelivered) {
  platform::testing::DiagnosticLines diagnostics;
  planted::HangGuard guard;
  for (planted::Kind kind : planted::kAll) {
    for (bool identities : {false, true}) {
      SCOPED_TRACE(std::string(planted::nameOf(kind)) + (identities ? " as the identities file" : " as an event file"));
      dir = fs::appendPathComponent(root, std::to_string(static_cast<int>(kind)) + (identities ? "i" : "e"));
      auto store = open();
      store->insertAnalyticsEvent(eventNamed("first"));
      store->insertAnalyticsEvent(eventNamed("second"));
      store->insertAnalyticsEvent(eventNamed("third"));
      const std::string sound = fs::readFile(fs::appendPathComponent(dir, "0000000000000000001"), {.maxBytes = 1 << 30}).value();
      const std::string target = fs::appendPathComponent(
          dir, identities ? kKVAnalyticsSerializedIdentitiesFileName : "0000000000000000001");
      ASSERT_TRUE(fs::removeItem(target));
      planted::plant(kind, target, sound,
                     identities ? kKVAnalyticsMaxIdentitiesFileBytes : kKVAnalyticsMaxEventFileBytes);
      diagnostics.clear();
      auto reopened = open();
      EXPECT_EQ(reopened->hasSerializedIdentities(), !identities);
      auto batch = reopened->fetchAnalyticsEvents(10, false);
      EXPECT_EQ(namesOf(batch), identities ? (std::vector<std::string>{"first", "second", "third"})
                                           : (std::vector<std::string>{"first", "third"}));
      reopened->removeUnparsableEventFiles();
      const std::vector<std::string> lines = diagnostics.lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(target), std::string::npos) << lines[0];
      EXPECT_TRUE(fs::fileStatus(target)) << "left as it is";
    }
  }
}

TEST_F(FileStoreTest, EmptyAndUnparsableFilesNeverBecomeEvents) {
  ASSERT_TRUE(fs::createDirectory(dir));
  write("0000000000000000000", "");
  write("0000000000000000001", std::string("\0torn{", 6));
  write("0000000000000000002", "[1, 2]");  // JSON, but no event object
  write("0000000000000000003", R"({"time":1,"tags":0,"extra":"{}"})");  // no name
  write("0000000000000000004", R"({"name":"kept","time":1,"tags":0,"sampling_rate":1,"extra":"{}"})");
  auto store = open();
  // A maximum of 0 still hands out the one event there is.
  auto batch = store->fetchAnalyticsEvents(0, false);
  EXPECT_EQ(namesOf(batch), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(store->fetchedEventsFileNames(), (std::vector<std::string>{"0000000000000000000", "0000000000000000004"}));
  // The unparsable ones are gone at once, whatever the upload answers; the empty one goes with
  // the window.
  EXPECT_EQ(sortedEntries(dir), (std::vector<std::string>{"0000000000000000000", "0000000000000000004"}));
  auto counters = analytics_test::counterNames();
  EXPECT_EQ(std::count(counters.begin(), counters.end(), "extension.event.unparsable.file.found"), 3);
  EXPECT_EQ(std::count(counters.begin(), counters.end(), "extension.event.empty.file.found"), 1);
  store->removeEventsFromLastFetch();
  EXPECT_TRUE(sortedEntries(dir).empty());
}

TEST_F(FileStoreTest, IdentitiesFileRoundTrip) {
  EXPECT_EQ(KVAnalyticsJoinedIdentities({"a$#b", "", "u"}), "ab$#$#u");
  struct Case {
    const char* text;
    std::optional<KVAnalyticsSerializedIdentities> expected;
  };
  const Case cases[] = {
      {"a$#d$#u", KVAnalyticsSerializedIdentities{"a", "d", "u"}},
      {"$#$#", KVAnalyticsSerializedIdentities{}},
      {"a$#d$#u$#extra", KVAnalyticsSerializedIdentities{"a", "d", "u"}},
      {"a$#d", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(KVAnalyticsParseJoinedIdentities(c.text), c.expected) << c.text;

  // An event without identities, into a store that has some, rewrites the file to the separators.
  auto store = open();
  store->insertAnalyticsEvent(eventNamed("with"));
  KVStructuredLogEventMetadata bare;
  store->insertAnalyticsEvent(KVAnalyticsEvent::withPayload("without", platform::dict({}), bare));
  EXPECT_EQ(fs::readFile(fs::appendPathComponent(dir, "_serializedIdentities.txt"), {.maxBytes = 1 << 30}).value_or("?"), "$#$#");
  EXPECT_TRUE(open()->hasSerializedIdentities());
  EXPECT_EQ(open()->serializedIdentities(), KVAnalyticsSerializedIdentities{});
}

// A store found empty learns its identities file when an event goes in, not from the scan: another
// process may have rewritten it since, and the event must not be filed under its identities.
TEST_F(FileStoreTest, AnEventIntoAStoreFoundEmptyIsFiledUnderItsOwnIdentities) {
  const std::string file = fs::appendPathComponent(dir, "_serializedIdentities.txt");
  ASSERT_TRUE(fs::createDirectory(dir));
  ASSERT_TRUE(fs::writeFile(file, "app^1$#$#7^^^^"));
  auto store = open();
  EXPECT_EQ(store->fetchAnalyticsEvents(10, true), nullptr);
  ASSERT_TRUE(fs::writeFile(file, "app^2$#$#7^^^^"));  // another process's event came and went
  store->insertAnalyticsEvent(eventNamed("mine", "app^1"));
  EXPECT_EQ(fs::readFile(file, {.maxBytes = 1 << 30}).value_or("?"), "app^1$#$#7^^^^");
  auto batch = open()->fetchAnalyticsEvents(10, false);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->metadata().serializedIdentities.appIdentity, "app^1");
}

// A writer of the identities file killed midway leaves its temporary file; the next write of the
// identities removes it (found by the scan's listing of the folder), and nothing else.
TEST_F(FileStoreTest, TheIdentitiesWriteRemovesTemporaryFilesOfKilledWriters) {
  ASSERT_TRUE(fs::createDirectory(dir));
  const std::string abandoned = "._serializedIdentities.txt.tmp-0F2C8D3E-4B5A-4C6D-8E7F-901234ABCDEF";
  const std::string other = "._serializedIdentities.txt.tmp-mine";
  write(abandoned, "app^0$#$#7^^^^");
  write(other, "kept");
  auto store = open();
  store->insertAnalyticsEvent(eventNamed("new"));
  EXPECT_EQ(sortedEntries(dir), (std::vector<std::string>{other, "0000000000000000000", "_serializedIdentities.txt"}));
}

TEST_F(FileStoreTest, AnExistingFileAtTheNextIndexIsNeverOverwrittenAndTheEventTakesTheNextFreeOne) {
  auto store = open();
  store->insertAnalyticsEvent(eventNamed("first"));
  write("0000000000000000001", "foreign");  // as another process sharing the store would
  store->insertAnalyticsEvent(eventNamed("second"));
  store->insertAnalyticsEvent(eventNamed("third"));
  EXPECT_EQ(fs::readFile(fs::appendPathComponent(dir, "0000000000000000001"), {.maxBytes = 1 << 30}).value_or(""), "foreign");
  auto counters = analytics_test::counterNames();
  EXPECT_EQ(std::count(counters.begin(), counters.end(), "event.not_processed.persist.failed.lite.file"), 0);
  EXPECT_NE(fs::readFile(fs::appendPathComponent(dir, "0000000000000000002"), {.maxBytes = 1 << 30}).value_or("").find("second"),
            std::string::npos);
  EXPECT_NE(fs::readFile(fs::appendPathComponent(dir, "0000000000000000003"), {.maxBytes = 1 << 30}).value_or("").find("third"),
            std::string::npos);
}

TEST_F(FileStoreTest, AStoreFolderRemovedBeforeAWriteIsMadeAgain) {
  auto storedIn = [&](const char* name) {
    bool stored = false;
    for (const std::string& file : fs::contentsOfDirectory(dir).value_or(std::vector<std::string>{})) {
      stored = stored || fs::readFile(fs::appendPathComponent(dir, file), {.maxBytes = 1 << 30}).value_or("").find(name) != std::string::npos;
    }
    return stored;
  };
  auto store = open();
  store->insertAnalyticsEvent(eventNamed("first"));
  ASSERT_TRUE(fs::removeItem(dir));  // another process found the store empty and removed it
  store->insertAnalyticsEvent(eventNamed("second"));
  EXPECT_TRUE(storedIn("second"));
  // Removed and made again by another process: the write goes to the folder now at the path.
  ASSERT_TRUE(fs::removeItem(dir));
  ASSERT_TRUE(fs::createDirectory(dir));
  store->insertAnalyticsEvent(eventNamed("third"));
  EXPECT_TRUE(storedIn("third"));
  EXPECT_TRUE(fs::fileExists(fs::appendPathComponent(dir, "_serializedIdentities.txt")));
  auto counters = analytics_test::counterNames();
  EXPECT_EQ(std::count(counters.begin(), counters.end(), "event.not_processed.persist.failed.lite.file"), 0);
}

TEST_F(FileStoreTest, IdentityStoresKeepEachKeyApartAndServeTheEarliestFirst) {
  KVAnalyticsIdentityBasedFileStore store(root, queue, KVAnalyticsExperimentValues{});
  store.insertAnalyticsEvent(eventNamed("first-of-a", "a^1"));
  store.insertAnalyticsEvent(eventNamed("of-b", "b/with/slashes$#^2"));
  store.insertAnalyticsEvent(eventNamed("second-of-a", "a^1"));
  EXPECT_EQ(store.numberOfIdentityBasedStores(), 2u);
  EXPECT_EQ(store.numberOfAnalyticsEventsInStore(), 3);
  // Files written in one clock tick of the file system share a modification time: age the first
  // file of "a" so that the order does not hang on the tick the writes happened to fall into.
  {
    const std::string first = fs::appendPathComponent(
        store.storePathFromIdentity(KVAnalyticsIdentityBasedFileStore::identityKeyOfEvent(*eventNamed("x", "a^1"))),
        "0000000000000000000");
    const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, first.c_str(), times, 0), 0) << first;
  }
  std::vector<std::string> directories;
  for (const std::string& name : sortedEntries(root)) {
    EXPECT_TRUE(name.ends_with(".identity_event_store")) << name;
    EXPECT_EQ(name.size(), 32 + std::string(".identity_event_store").size()) << name;
    directories.push_back(name);
  }
  EXPECT_EQ(directories.size(), 2u);

  // The store of "a" holds the oldest file: it serves first, one identity per batch.
  auto batch = store.fetchAnalyticsEvents(10, false);
  EXPECT_EQ(namesOf(batch), (std::vector<std::string>{"first-of-a", "second-of-a"}));
  EXPECT_EQ(batch->metadata().serializedIdentities.appIdentity, "a^1");
  store.removeEventsFromLastFetch();
  batch = store.fetchAnalyticsEvents(10, true);
  EXPECT_EQ(namesOf(batch), (std::vector<std::string>{"of-b"}));
  // The store keeps the event's identities as given; its file holds them without the separator.
  EXPECT_EQ(batch->metadata().serializedIdentities.appIdentity, "b/with/slashes$#^2");
  EXPECT_EQ(store.fetchAnalyticsEvents(10, true), nullptr);

  // The next start-up removes the emptied stores whole.
  KVAnalyticsIdentityBasedFileStore next(root, queue, KVAnalyticsExperimentValues{});
  EXPECT_EQ(next.numberOfIdentityBasedStores(), 2u);
  next.removeEmptyStores();
  EXPECT_EQ(next.numberOfIdentityBasedStores(), 0u);
  EXPECT_TRUE(sortedEntries(root).empty());
}

// A fetch lists the root again only when the root's status moved since the last listing, so a
// store another process made after that listing (a new folder in the root) is found all the same,
// after a listing taken within the root's last clock tick and after one taken later.
TEST_F(FileStoreTest, AFetchFindsStoresOtherProcessesMadeSinceTheLastListing) {
  {
    KVAnalyticsIdentityBasedFileStore earlier(root, queue, KVAnalyticsExperimentValues{});
    earlier.insertAnalyticsEvent(eventNamed("of-a", "a^1"));
  }
  // The root's times then lie before the clock tick of the next listing, which can be trusted.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  KVAnalyticsIdentityBasedFileStore store(root, queue, KVAnalyticsExperimentValues{});
  EXPECT_EQ(namesOf(store.fetchAnalyticsEvents(10, true)), (std::vector<std::string>{"of-a"}));
  EXPECT_EQ(store.fetchAnalyticsEvents(10, true), nullptr);

  KVAnalyticsIdentityBasedFileStore other(root, queue, KVAnalyticsExperimentValues{});
  other.insertAnalyticsEvent(eventNamed("of-b", "b^1"));
  EXPECT_EQ(namesOf(store.fetchAnalyticsEvents(10, true)), (std::vector<std::string>{"of-b"}));
  EXPECT_EQ(store.numberOfIdentityBasedStores(), 2u);

  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(store.fetchAnalyticsEvents(10, true), nullptr);  // a trusted listing again
  KVAnalyticsIdentityBasedFileStore third(root, queue, KVAnalyticsExperimentValues{});
  third.insertAnalyticsEvent(eventNamed("of-c", "c^1"));
  EXPECT_EQ(namesOf(store.fetchAnalyticsEvents(10, true)), (std::vector<std::string>{"of-c"}));
  EXPECT_EQ(store.numberOfIdentityBasedStores(), 3u);
}

// The fetch reads again the date of each competing store's first file, which another process may
// have changed since this one wrote it: the store whose first file is now oldest serves first.
TEST_F(FileStoreTest, CompetingStoresAreChosenByTheirFirstFilesAsTheyAreNow) {
  KVAnalyticsIdentityBasedFileStore store(root, queue, KVAnalyticsExperimentValues{});
  store.insertAnalyticsEvent(eventNamed("of-b", "b^1"));
  store.insertAnalyticsEvent(eventNamed("of-a", "a^1"));
  const std::string firstOfA = fs::appendPathComponent(
      store.storePathFromIdentity(KVAnalyticsIdentityBasedFileStore::identityKeyOfEvent(*eventNamed("x", "a^1"))),
      "0000000000000000000");
  const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, firstOfA.c_str(), times, 0), 0) << firstOfA;
  EXPECT_EQ(namesOf(store.fetchAnalyticsEvents(10, true)), (std::vector<std::string>{"of-a"}));
  EXPECT_EQ(namesOf(store.fetchAnalyticsEvents(10, true)), (std::vector<std::string>{"of-b"}));
}

// Each process starts an analytics session of its own: the store of an app identity and user is
// reused by later runs instead of a folder per run.
TEST_F(FileStoreTest, RunsOfOneAppAndUserShareAStoreWhateverTheirSession) {
  const std::pair<const char*, const char*> cases[] = {
      {"app^1.0^s1^bundle^1", "app^1.0^^bundle^1"}, {"app^1.0^^bundle^", "app^1.0^^bundle^"},
      {"app^1.0^s1", "app^1.0^"}, {"a^1", "a^1"}, {"", ""}};
  for (const auto& [given, expected] : cases) EXPECT_EQ(KVAnalyticsAppIdentityWithoutSession(given), expected) << given;

  {
    KVAnalyticsIdentityBasedFileStore run(root, queue, KVAnalyticsExperimentValues{});
    run.insertAnalyticsEvent(eventNamed("run-1", "app^1.0^session-1^bundle^"));
  }
  KVAnalyticsIdentityBasedFileStore next(root, queue, KVAnalyticsExperimentValues{});
  next.insertAnalyticsEvent(eventNamed("run-2", "app^1.0^session-2^bundle^"));
  next.insertAnalyticsEvent(eventNamed("new-version", "app^2.0^session-2^bundle^"));
  EXPECT_EQ(sortedEntries(root).size(), 2u) << "one store per app version, not per run";
  std::map<std::vector<std::string>, std::string> batches;  // names -> the batch's app identity
  while (auto batch = next.fetchAnalyticsEvents(10, true)) batches[namesOf(batch)] = batch->metadata().serializedIdentities.appIdentity;
  EXPECT_EQ(batches, (std::map<std::vector<std::string>, std::string>{
                         {{"run-1", "run-2"}, "app^1.0^session-2^bundle^"},  // the latest event's
                         {{"new-version"}, "app^2.0^session-2^bundle^"}}));
}

TEST_F(FileStoreTest, TheStartUpSweepRemovesFilesThatAreNoEventInEveryStore) {
  KVAnalyticsIdentityBasedFileStore store(root, queue, KVAnalyticsExperimentValues{});
  store.insertAnalyticsEvent(eventNamed("of-a", "a^1"));
  store.insertAnalyticsEvent(eventNamed("of-a-too", "a^1"));
  store.insertAnalyticsEvent(eventNamed("of-b", "b^1"));
  const std::string storeOfA = store.storePathFromIdentity(KVAnalyticsIdentityBasedFileStore::identityKeyOfEvent(*eventNamed("x", "a^1")));
  const std::string storeOfB = store.storePathFromIdentity(KVAnalyticsIdentityBasedFileStore::identityKeyOfEvent(*eventNamed("x", "b^1")));
  // A's files are numbered without a gap (the sweep takes their names from the scan), B's are not
  // (it lists the folder).
  ASSERT_TRUE(fs::writeFile(fs::appendPathComponent(storeOfA, "0000000000000000000"), "[1]"));
  ASSERT_TRUE(fs::writeFile(fs::appendPathComponent(storeOfB, "0000000000000000009"), "garbage{"));
  ASSERT_TRUE(fs::writeFile(fs::appendPathComponent(storeOfB, "0000000000000000010"), ""));  // left for a fetch
  KVAnalyticsIdentityBasedFileStore next(root, queue, KVAnalyticsExperimentValues{});
  next.removeUnparsableEventFiles();
  EXPECT_EQ(sortedEntries(storeOfA), (std::vector<std::string>{"0000000000000000001", "_serializedIdentities.txt"}));
  EXPECT_EQ(sortedEntries(storeOfB), (std::vector<std::string>{"0000000000000000000", "0000000000000000010",
                                                               "_serializedIdentities.txt"}));
  EXPECT_EQ(next.numberOfAnalyticsEventsInStore(), 3);
}

// The fetch after the start-up sweep takes the sweep's bytes only for a file that is as it was
// then: one replaced since (by rename, or rewritten in place, same size) is read anew.
TEST_F(FileStoreTest, AFetchReadsAgainAnEventFileChangedSinceTheSweep) {
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "rewritten in place" : "replaced by rename");
    (void)fs::removeItem(root);
    {
      auto store = open();
      store->insertAnalyticsEvent(eventNamed("aa"));
      store->insertAnalyticsEvent(eventNamed("bb"));
    }
    const std::string first = fs::appendPathComponent(dir, "0000000000000000000");
    auto original = fs::readFile(first, {.maxBytes = 1 << 30});
    ASSERT_TRUE(original);
    std::string changed = *original;
    changed.replace(changed.find("\"name\":\"aa\""), 11, "\"name\":\"zz\"");
    ASSERT_EQ(changed.size(), original->size());
    // Times older than the clock's current tick, as files left by an earlier run have.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto store = open();
    store->removeUnparsableEventFiles();
    if (inPlace) {
      const int fd = ::open(first.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
      ::close(fd);
    } else {
      ASSERT_TRUE(fs::writeFile(first, changed));
    }
    EXPECT_EQ(namesOf(store->fetchAnalyticsEvents(10, false)), (std::vector<std::string>{"zz", "bb"}));
    // Unchanged, the files give what the sweep read.
    auto again = open();
    again->removeUnparsableEventFiles();
    EXPECT_EQ(namesOf(again->fetchAnalyticsEvents(10, false)), (std::vector<std::string>{"zz", "bb"}));
  }
}

TEST_F(FileStoreTest, RemovingEmptyStoresKeepsThoseWithEvents) {
  KVAnalyticsIdentityBasedFileStore store(root, queue, KVAnalyticsExperimentValues{});
  store.insertAnalyticsEvent(eventNamed("goes", "a^1"));
  store.insertAnalyticsEvent(eventNamed("stays", "b^1"));
  EXPECT_EQ(namesOf(store.fetchAnalyticsEvents(10, true)), (std::vector<std::string>{"goes"}));
  KVAnalyticsIdentityBasedFileStore next(root, queue, KVAnalyticsExperimentValues{});
  next.removeEmptyStores();
  EXPECT_EQ(next.numberOfIdentityBasedStores(), 1u);
  EXPECT_EQ(next.numberOfAnalyticsEventsInStore(), 1);
  EXPECT_EQ(sortedEntries(root).size(), 1u);
}

}  // namespace
