/*
 * Writes store files under root_ and reads them back through the value store, the lookup of the
 * newest file and the shared file repository. A store test turns JSON into a body, may wrap it in
 * an envelope or damage its bytes, writes it and opens a store on the path. What the getters
 * return is compared with the JSON, and what went wrong is read from the recording logger handed
 * to the store. A rejected store still answers with defaults, so getters are checked after
 * failures too.
 */
#include "rezadivuzizu/storage/value_store.h"

#include <gtest/gtest.h>

#include <cstring>

#include <filesystem>
#include <thread>

#include "store_fixture.h"

namespace rezadivuzizu {
namespace {

using testing::RecordingErrorLogger;

// The parallel arrays are matched by index: 42 has info 258 and tier 5. Since 258 is 1 * 256 + 2,
// the logging id that belongs to 42 is element 1 of loggingIds.
const char* kSample = R"({
  schemaHash: "hash-1", magic: 123456,
  bools: [128, 0, 1], boolInfo: [0, 4, 1],
  int64s: [42, -7], int64Info: [258, 16],
  doubles: [1.5], doubleInfo: [0],
  strings: ["hello", "w"], stringInfo: [0, 1],
  loggingIds: ["lid0", "lid1"],
  epInfo: [{version: 3, key: 7}, {version: 5, key: 7}, {version: 1, key: 9}],
  cacheTimestamp: 1700000000, unitIds: ["u1", "u2"], appVersion: "1.2", deviceId: "dev",
  field22: 9, int64Tiers: [5, 127, 255], unused5: [1, 2]
})";

class ValueStoreTest : public testing::StoreTest {
 protected:
  // The store and the test hold the same logger, so the test can read reports after the store is
  // gone.
  std::shared_ptr<RecordingErrorLogger> logger_ = std::make_shared<RecordingErrorLogger>();
};

TEST_F(ValueStoreTest, LatestFileIsTheLargestGenerationWithSidecar) {
  struct Case {
    std::vector<std::string> files;
    std::string expected;
    int32_t generation;
  };
  // A table counts when a .meta with the same stem lies beside it, and stems compare as numbers:
  // 12 beats 9 although "9" sorts after "12" as text. 2147483648 is one more than int32_t can
  // hold, so generation 1 wins in that row. Generation 0 is valid, which is why "nothing found" is
  // -1.
  const Case cases[] = {
      {{"3.mctable", "3.meta", "7.mctable"}, "3.mctable", 3},
      {{"12.mctable", "12.meta", "9.mctable", "9.meta"}, "12.mctable", 12},
      {{"x.mctable", "x.meta"}, "", -1},
      {{".mctable", ".meta", "5.mctable.meta"}, "", -1},
      {{"2147483648.mctable", "2147483648.meta", "1.mctable", "1.meta"}, "1.mctable", 1},
      {{"0.mctable", "0.meta", "-3.mctable", "-3.meta"}, "0.mctable", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string dir = root_ + "/unit" + std::to_string(n++) + "/";
    std::filesystem::create_directories(dir);
    // write() takes a path relative to root_, so the root and its slash are cut off: root_ +
    // "/unit0/" leaves "unit0/".
    for (const auto& f : c.files) write(dir.substr(root_.size() + 1) + f, "x");
    auto [path, generation] = findPathToLatestFlatbuffer(dir);
    EXPECT_EQ(path, c.expected.empty() ? "" : dir + c.expected) << dir;
    EXPECT_EQ(generation, c.generation) << dir;
  }
  // A missing directory gives the same answer as one without a usable pair, so a caller needs a
  // single check.
  EXPECT_EQ(findPathToLatestFlatbuffer(root_ + "/missing/"), std::make_pair(std::string(), -1));
}

// The same body with every table, vector and string one byte past its alignment: the root offset
// grows by one and one byte goes in after it; every other offset is relative and stays right.
std::string misalignedWithin(const std::string& body) {
  uint32_t root = 0;
  // memcpy reads the offset without requiring the string's bytes to be aligned for uint32_t.
  std::memcpy(&root, body.data(), 4);
  ++root;
  // With a root offset of 16, the zero byte goes in at position 4, the table that stood at 16 now
  // stands at 17, and the offset written in front says 17.
  return std::string(reinterpret_cast<const char*>(&root), 4) + '\0' + body.substr(4);
}

TEST_F(ValueStoreTest, ReadsBareAndEnvelopedFilesAlike) {
  // Bodies at offsets 0, 8 and 13 of their file, and one misaligned within (the format checks no
  // alignment).
  const std::string files[] = {body(kSample), enveloped(kSample), enveloped(kSample, 13),
                               misalignedWithin(body(kSample))};
  for (size_t i = 0; i < std::size(files); ++i) {
    for (int kind = 0; kind < 3; ++kind) {  // memory-mapped, in memory, in cache
      // Each pair of file and read kind gets its own path, so a read cached under one path cannot
      // serve another round.
      std::string path = write("s" + std::to_string(i) + "_" + std::to_string(kind), files[i]);
      KVRezadiVuzizuValueStore store(path, logger_, kind == 1, kind == 2);
      SCOPED_TRACE(path);
      ASSERT_TRUE(store.hasContent()) << store.failureReason();
      EXPECT_EQ(store.getBoolData(0), 128);
      EXPECT_EQ(store.getBoolData(2), 1);
      // The sample has three bools, so index 3 is out of range and gives 17, which cannot be
      // mistaken for a stored 0 or 1.
      EXPECT_EQ(store.getBoolData(3), 17);
      EXPECT_EQ(store.getInt64Data(0, store.getInt64Info(0), 99), 42);
      EXPECT_EQ(store.getInt64Data(1, store.getInt64Info(1), 99), 99);  // info 0x10: value state set
      // Index 2 is past the end of int64s: the caller's default comes back even with info 0, and
      // the info word itself reads as kMissingInfoWord.
      EXPECT_EQ(store.getInt64Data(2, 0, 99), 99);
      EXPECT_EQ(store.getInt64Info(2), kMissingInfoWord);
      EXPECT_EQ(store.getDoubleData(0, 0, 9.0), 1.5);
      EXPECT_EQ(store.getStringData(0, 0, "d"), "hello");
      EXPECT_EQ(store.getStringData(1, store.getStringInfo(1), "d"), "d");
      // The logging id index sits above the low eight bits of the info word: 258 >> 8 is 1.
      EXPECT_EQ(store.getLoggingId(store.getInt64Info(0) >> 8), "lid1");
      EXPECT_EQ(store.getLoggingId(2), "");
      EXPECT_EQ(store.getTier(2, 0), 5);
      // A stored 127 reads as 255, the same answer as a stored 255, an index past the end, and the
      // first arguments 1 and 0, for which the sample has no tiers.
      EXPECT_EQ(store.getTier(2, 1), 255);
      EXPECT_EQ(store.getTier(2, 2), 255);
      EXPECT_EQ(store.getTier(2, 3), 255);
      EXPECT_EQ(store.getTier(1, 0), 255);
      EXPECT_EQ(store.getTier(0, 0), 255);
      EXPECT_EQ(store.getEpVersion(7), 5);  // a later element overwrites an earlier one
      EXPECT_EQ(store.getEpVersion(9), 1);
      // An absent key gives 0, so a stored version 0 could not be told from a missing one.
      EXPECT_EQ(store.getEpVersion(8), 0);
      EXPECT_EQ(store.getFirstUnitId(), "u1");
      EXPECT_EQ(store.getSchemaHash(), "hash-1");
      EXPECT_EQ(store.getAppVersion(), "1.2");
      EXPECT_EQ(store.getDeviceId(), "dev");
      EXPECT_EQ(store.getCacheTimestamp(), 1700000000);
      EXPECT_EQ(store.getField22(), 9u);
      // 3 bools; four-byte: boolInfo 3, int64Info 2, field 5 2, doubleInfo 1, strings 2, stringInfo 2,
      // loggingIds 2; eight-byte: int64s 2, doubles 1.
      EXPECT_EQ(store.getPayloadSize(), 3u + 4 * (3 + 2 + 2 + 1 + 2 + 2 + 2) + 8 * 3);
    }
  }
  EXPECT_TRUE(logger_->errors.empty());
  // Each store was destroyed at the end of its round and gave back its cached read, so no entry is
  // left.
  EXPECT_EQ(KVRezadiVuzizuFileRepository::shared().cachedCount(), 0u);
}

TEST_F(ValueStoreTest, CorruptFilesAreReportedAndDeleted) {
  std::string good = body(kSample);
  std::string env = enveloped(kSample);
  std::string badLength = env;
  // Flipping the lowest bit of this length byte makes the recorded length differ from the file's
  // size by one.
  badLength[4] ^= 1;
  std::string badVersion = env;
  badVersion[2] = 2;
  std::string badTrailer = env;
  badTrailer.back() = 0;
  // 11 bytes whose body would start at the trailer (H = L - 2).
  const std::string headerPastEnd("\x3C\xF1\x01\x09\x0B\x00\x00\x00\x00\x3C\xF1", 11);
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // The reason names the stage that refused the bytes: an empty file stops first, a damaged
  // envelope stops in verifyAndLoadBody, and a bare body with a wrong or absent magic or a cut end
  // gets as far as verifyBuffer. A lone 0x3C is too short to be taken for an envelope and is
  // checked as a body.
  const Case cases[] = {
      {"empty", "", "empty"},
      {"length", badLength, "verifyAndLoadBody"},
      {"version", badVersion, "verifyAndLoadBody"},
      {"trailer", badTrailer, "verifyAndLoadBody"},
      {"header", headerPastEnd, "verifyAndLoadBody"},
      {"short-envelope", std::string("\x3C\xF1\x01\x08\x0A\x00\x00\x00\x3C\xF1", 10), "verifyAndLoadBody"},
      {"magic", body(R"({magic: 123457, int64s: [1]})"), "verifyBuffer"},
      {"no-magic", body(R"({int64s: [1]})"), "verifyBuffer"},
      {"one-byte", "\x3C", "verifyBuffer"},
      {"truncated", good.substr(0, good.size() - 8), "verifyBuffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one logger; clearing it makes back() the report of this case.
    logger_->errors.clear();
    std::string path = write(c.name, c.bytes);
    KVRezadiVuzizuValueStore store(path, logger_);
    EXPECT_FALSE(store.hasContent());
    EXPECT_EQ(store.failureReason(), c.reason);
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_FALSE(logger_->errors.empty());
    EXPECT_EQ(logger_->errors.back(),
              std::make_tuple(std::string("DiskCorruptionError"), std::string("verifyStore:readType=3,callsite=0,delete=1"),
                              "Fail reason:" + std::string(c.reason) + ", file:" + path));
    // A store without content can still be asked: it gives the caller's default or the fixed
    // fallback of each getter.
    EXPECT_EQ(store.getInt64Data(0, 0, 5), 5);
    EXPECT_EQ(store.getBoolData(0), 17);
    EXPECT_EQ(store.getInt64Info(0), kMissingInfoWord);
    EXPECT_EQ(store.getTier(2, 0), 255);
    EXPECT_EQ(store.getCacheTimestamp(), -1);
    EXPECT_EQ(store.getPayloadSize(), 0u);
  }
}

TEST_F(ValueStoreTest, FileThatCannotBeMappedIsKept) {
  // A directory opens but does not map: the failure says nothing about the bytes, so nothing is
  // deleted (as with too many open files or no memory).
  std::filesystem::create_directories(root_ + "/7.mctable");
  KVRezadiVuzizuValueStore store(root_ + "/7.mctable", logger_);
  EXPECT_FALSE(store.hasContent());
  EXPECT_EQ(store.failureReason(), "unreadable");
  EXPECT_TRUE(std::filesystem::exists(root_ + "/7.mctable"));
  // The category is the same as for deleted files, so it does not by itself mean that the file is
  // gone.
  EXPECT_EQ(logger_->count("DiskCorruptionError"), 1u);
}

TEST_F(ValueStoreTest, FileOfFourGibibytesIsRefusedBeforeMapping) {
  // A sound store at the start of a sparse file whose size does not fit 32 bits: a truncated view
  // would verify, so the file is not mapped at all.
  std::string path = write("big.mctable", body(kSample));
  std::filesystem::resize_file(path, (uint64_t{1} << 32) + 64);
  KVRezadiVuzizuValueStore store(path, logger_);
  EXPECT_FALSE(store.hasContent());
  EXPECT_EQ(logger_->count("FileSizeError"), 1u);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(ValueStoreTest, ExperimentVersionsAcceptAtMostOneThousandElements) {
  for (int count : {1000, 1001}) {
    std::string json = "{magic: 123456, epInfo: [";
    // Key i carries version i + 1, so key 999 has version 1000 and no stored version equals the 0
    // of an absent key.
    for (int i = 0; i < count; ++i) json += (i ? "," : "") + std::string("{version: ") + std::to_string(i + 1) + ", key: " + std::to_string(i) + "}";
    json += "]}";
    std::string path = write("ep" + std::to_string(count), body(json));
    KVRezadiVuzizuValueStore store(path, nullptr);
    // The constructor got no logger, so the report expected below can arrive only through the one
    // set here.
    store.setDiagnosticLogger(logger_);
    ASSERT_TRUE(store.hasContent());
    if (count == 1000) {
      EXPECT_EQ(store.getEpVersion(999), 1000);
      EXPECT_EQ(store.epVersions().size(), 1000u);
      EXPECT_EQ(logger_->count("InvalidMemory"), 0u);
    } else {
      // One element over the limit drops the whole map, not just the surplus element, while the
      // store keeps its other content.
      EXPECT_EQ(store.getEpVersion(0), 0);
      EXPECT_TRUE(store.epVersions().empty());
      // Both getEpVersion and epVersions have asked for the map by now, yet the size is reported
      // once.
      ASSERT_EQ(logger_->count("InvalidMemory"), 1u);
      EXPECT_EQ(std::get<2>(logger_->errors.back()), "Unexpected epInfo size:1001 fname:'" + path + "'");
    }
  }
}

TEST_F(ValueStoreTest, LazyCachesAreBuiltOnceUnderConcurrentFirstUse) {
  std::string path = write("c", body(kSample));
  KVRezadiVuzizuValueStore store(path, logger_);
  std::vector<std::thread> threads;
  // Nothing has read the caches before these threads start. They hold the store by reference, so
  // they must be joined before it goes out of scope.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      EXPECT_EQ(store.getEpVersion(7), 5);
      EXPECT_EQ(store.getFirstUnitId(), "u1");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(store.unitIds(), (std::vector<std::string>{"u1", "u2"}));
}

TEST_F(ValueStoreTest, RepositorySharesOneReadUntilTheLastRelease) {
  auto& repository = KVRezadiVuzizuFileRepository::shared();
  std::string path = write("r", "abc");
  auto first = repository.get(path);
  auto second = repository.get(path);
  ASSERT_NE(first.first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.second, 3u);
  // Each get counts as one use: after two gets, the first release keeps the entry and the second
  // drops it, after which the pointers are no longer valid.
  repository.release(path);
  EXPECT_EQ(repository.cachedCount(), 1u);
  repository.release(path);
  EXPECT_EQ(repository.cachedCount(), 0u);
  // An empty path and an empty file leave nothing in the cache, so neither get needs a release.
  EXPECT_EQ(repository.get(""), std::make_pair(static_cast<const uint8_t*>(nullptr), uint64_t{0}));
  EXPECT_EQ(repository.get(write("e", "")).second, 0u);
  EXPECT_EQ(repository.cachedCount(), 0u);
}

}  // namespace
}  // namespace rezadivuzizu
