// The memory-mapped counter table: its file layout, saturation, the full table with and without
// funnels, overwrite and clear, and the rules that apply when a file is opened again.
#include "perfmarkers/memory_mapped_counter_storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>

#include "platform/app/temp_root.h"

namespace {

namespace fs = std::filesystem;
using Counter = KVReliabilityStatisticsCounter;
using Counters = std::vector<Counter>;

// A fresh temporary directory per test (`root_`), removed afterwards.
class CounterStorageTest : public platform::testing::TempRootTest {
 protected:
  std::string path() const { return root_ + "/stats/counters"; }
  std::string bytes() const {
    std::ifstream in(path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void writeBytes(const std::string& data) const {
    fs::create_directories(root_ + "/stats");
    std::ofstream(path(), std::ios::binary) << data;
  }
};

std::string words(std::initializer_list<int32_t> values) {
  std::string out;
  for (int32_t v : values) out.append(reinterpret_cast<const char*>(&v), 4);
  return out;
}

TEST_F(CounterStorageTest, NewFileIsTheVersionWordAndZeroedRecordsInAPrivateFile) {
  KVMemoryMappedCounterStorage storage(3, path(), 1);
  EXPECT_EQ(bytes(), words({1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(storage.allCounters(), Counters{});
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(root_ + "/stats").permissions() & fs::perms::all, fs::perms::owner_all);

  storage.bumpCounter(7, 2, 5);
  storage.bumpCounter(7, 2, 1);
  storage.bumpCounter(8, 0, -3);
  EXPECT_EQ(bytes(), words({1, 7, 2, 6, 8, 0, -3, 0, 0, 0}));
  EXPECT_EQ(storage.allCounters(), (Counters{{7, 2, 6}, {8, 0, -3}}));
}

TEST_F(CounterStorageTest, BumpsSaturateAtTheInt32Limits) {
  KVMemoryMappedCounterStorage storage(3, path(), 1);
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  storage.bumpCounter(1, 1, 2147483000);
  storage.bumpCounter(1, 1, 1000);
  storage.bumpCounter(1, 2, -2147483000);
  storage.bumpCounter(1, 2, -1000);
  storage.bumpCounter(2, 1, kMax);
  storage.bumpCounter(2, 1, -1, nullptr);  // the funnels variant saturates the same way and counts down
  EXPECT_EQ(storage.allCounters(), (Counters{{1, 1, kMax}, {1, 2, kMin}, {2, 1, kMax - 1}}));
  storage.bumpCounter(1, 1, kMax);
  storage.bumpCounter(1, 2, kMin);
  EXPECT_EQ(storage.allCounters(), (Counters{{1, 1, kMax}, {1, 2, kMin}, {2, 1, kMax - 1}}));
}

TEST_F(CounterStorageTest, AFullTableKeepsPrimaryIdOneAndListedFunnels) {
  KVMemoryMappedCounterStorage storage(3, path(), 1);
  for (int32_t s = 1; s <= 3; ++s) storage.bumpCounter(1, s, 10);
  const Counters full{{1, 1, 10}, {1, 2, 10}, {1, 3, 10}};
  storage.bumpCounter(4, 4, 1);
  EXPECT_EQ(storage.allCounters(), full);
  storage.bumpCounter(4, 4, 1, nullptr);
  storage.setCounter(4, 4, 9, nullptr);
  EXPECT_EQ(storage.allCounters(), full);

  // Listed funnels are kept too; the first other counter gives way and restarts from 0.
  KVMemoryMappedCounterStorage mixed(3, root_ + "/mixed", 1);
  mixed.bumpCounter(1, 1, 10);
  mixed.bumpCounter(5, 1, 20);
  mixed.bumpCounter(6, 1, 30);
  auto funnels = platform::Dictionary::make({{platform::num(5), platform::boolean(true)}});
  mixed.bumpCounter(7, 1, 3, funnels);
  EXPECT_EQ(mixed.allCounters(), (Counters{{1, 1, 10}, {5, 1, 20}, {7, 1, 3}}));
  // Giving way to the same primary id keeps counting from the record's value.
  mixed.bumpCounter(7, 2, 1, funnels);
  EXPECT_EQ(mixed.allCounters(), (Counters{{1, 1, 10}, {5, 1, 20}, {7, 2, 4}}));
  mixed.setCounter(8, 8, 42, funnels);
  EXPECT_EQ(mixed.allCounters(), (Counters{{1, 1, 10}, {5, 1, 20}, {8, 8, 42}}));
  mixed.bumpCounter(9, 9, 1, platform::Dictionary::make({{platform::num(5), platform::num(1)},
                                                         {platform::num(8), platform::num(1)}}));
  EXPECT_EQ(mixed.allCounters(), (Counters{{1, 1, 10}, {5, 1, 20}, {8, 8, 42}}));
}

TEST_F(CounterStorageTest, OverwriteFitsOrChangesNothingAndClearKeepsTheVersion) {
  KVMemoryMappedCounterStorage storage(3, path(), 4);
  for (int32_t p = 1; p <= 3; ++p) storage.bumpCounter(p + 10, 0, p);
  const auto before = bytes();
  storage.overwriteStorageWithCounters({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}});
  EXPECT_EQ(bytes(), before);
  storage.overwriteStorageWithCounters({{9, 8, 7}});
  EXPECT_EQ(bytes(), words({4, 9, 8, 7, 0, 0, 0, 0, 0, 0}));
  storage.clear();
  EXPECT_EQ(bytes(), words({4, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(CounterStorageTest, ReopeningKeepsClearsOrGrowsByTheSetUpRules) {
  struct Case {
    const char* name;
    std::string before;
    int32_t counters;
    int32_t version;
    std::string after;
  };
  const Case cases[] = {
      {"same shape kept", words({1, 5, 6, 7}), 1, 1, words({1, 5, 6, 7})},
      {"another version cleared", words({1, 5, 6, 7}), 1, 2, words({2, 0, 0, 0})},
      {"two records grown to three", words({1, 5, 6, 7, 8, 9, 10}), 3, 1, words({1, 5, 6, 7, 8, 9, 10, 0, 0, 0})},
      {"larger file cleared and cut", words({1, 5, 6, 7, 8, 9, 10}), 1, 1, words({1, 0, 0, 0})},
      {"size not 4 + 12k cleared", words({1, 5, 6, 7}) + "xx", 2, 1, words({1, 0, 0, 0, 0, 0, 0})},
      {"shorter than the version word cleared", "\x01", 1, 1, words({1, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(c.before);
    KVMemoryMappedCounterStorage storage(c.counters, path(), c.version);
    EXPECT_EQ(bytes(), c.after);
  }
}

// The counters are stored through the mapping, so on a full disk the file's blocks must be had
// first (a store into a page without them kills the process). Without them the storage has no
// file, says so on one line, and the file is left as it was: empty when new, its records whole
// when it was to grow.
TEST_F(CounterStorageTest, WithoutBlocksForItsBytesTheStorageHasNoFileAndTheFileIsKept) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file yet
    int32_t counters;
  };
  const Case cases[] = {
      {"new file", std::nullopt, 3},
      {"two records to grow to three", words({1, 5, 6, 7, 8, 9, 10}), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/stats");
    if (c.before) writeBytes(*c.before);
    platform::testing::FullDisk disk;
    {
      KVMemoryMappedCounterStorage storage(c.counters, path(), 1);
      EXPECT_TRUE(storage.byteArrayNull());
      storage.bumpCounter(1, 1, 1);
    }
    disk.end();
    EXPECT_EQ(bytes(), c.before.value_or(""));
    const std::string line =
        "the counter file " + path() + " cannot be made (No space left on device): its counts are not kept";
    EXPECT_EQ(disk.lines, std::vector<std::string>{line});
  }
}

TEST_F(CounterStorageTest, WithoutAFileEveryOperationDoesNothing) {
  fs::create_directories(path());  // a directory where the file should be
  KVMemoryMappedCounterStorage storage(3, path(), 1);
  EXPECT_TRUE(storage.byteArrayNull());
  storage.bumpCounter(1, 1, 1);
  storage.setCounter(1, 1, 1, nullptr);
  storage.overwriteStorageWithCounters({{1, 1, 1}});
  storage.clear();
  EXPECT_EQ(storage.allCounters(), std::nullopt);
  EXPECT_TRUE(KVMemoryMappedCounterStorage(-1, root_ + "/negative", 1).byteArrayNull());
  EXPECT_FALSE(fs::exists(root_ + "/negative"));
}

}  // namespace
