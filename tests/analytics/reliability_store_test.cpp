// The reliability page file: page layout, key slots and growth, value cuts, the reader's refusals,
// the lifecycle session id, the shared writer and its crash-annotation mirror.
#include "analytics/reliability_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>

#include "analytics/analytics_test_plugins.h"
#include "platform/app/container_folders.h"
#include "platform/app/temp_root.h"
#include "platform/objects/uuid.h"
#include "tests/platform/files/planted_files.h"
#include "tests/platform/process/diagnostic_lines.h"

namespace {

using ::testing::ElementsAre;

// Clears the recorded crash annotations before each test, so that a test which compares the whole
// list sees its own entries only.
class ReliabilityStoreTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    analytics_test::clearAnnotations();
  }
  std::string path(const std::string& name = "pages") const { return root_ + "/" + name; }
  // The limit of 1 GiB lies far above the 1 MiB a page file can reach. A failed read gives an
  // empty string, so a missing file and an empty one look the same to the caller.
  static std::string bytes(const std::string& file) { return platform::fs::readFile(file, {.maxBytes = 1 << 30}).value_or(""); }
  // Null covers both ways of refusing a file: no reader is made for the path, or the reader
  // rejects the content.
  static platform::Ref<platform::Dictionary> read(const std::string& file) {
    auto reader = KVReliabilityKeyValueStoreReader::withPath(file);
    return reader ? reader->readKeyValues() : nullptr;
  }
  static std::string keyAt(int slot) { return "key" + std::to_string(slot); }
};

// "k=v;" per entry, keys sorted.
std::string flat(const platform::Ref<platform::Dictionary>& values) {
  // The map puts the entries in key order, so the text does not depend on the order in which the
  // dictionary enumerates.
  std::map<std::string, std::string> sorted;
  values->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
    sorted[platform::describe(key)] = platform::describe(value);
  });
  std::string out;
  for (const auto& [key, value] : sorted) out += key + "=" + value + ";";
  return out;
}

// Page 0 is the header, so the first key written is on page 1 and the nth on page n. An index that
// starts beyond the end of the file makes substr throw.
std::string page(const std::string& file, size_t index) {
  return platform::fs::readFile(file, {.maxBytes = 1 << 30}).value_or("").substr(index * kReliabilityPageSize, kReliabilityPageSize);
}

// A key page holds the zero-padded key in bytes 0 to 255, the type in byte 256 and the value from
// byte 257. The types are 0 for none, 1 for a string and 2 for a double.
TEST_F(ReliabilityStoreTest, PagesHoldTheHeaderThenOneKeyEachAndReadBack) {
  auto writer = KVReliabilityKeyValueStoreWriter::withPath(path());
  ASSERT_TRUE(writer);
  // writeKey answers the value the key had before, so null on a first write is not a sign of
  // failure.
  EXPECT_FALSE(writer->writeKey("text", platform::str("hello")));
  EXPECT_FALSE(writer->writeKey("number", platform::num(2.5)));
  EXPECT_FALSE(writer->writeKey("gone", platform::str("x")));
  EXPECT_EQ(platform::describe(writer->writeKey("gone", nullptr)), "x");

  const std::string file = bytes(path());
  // A new file is given its full starting size at once: the header and 49 key pages, 204800 bytes.
  ASSERT_EQ(file.size(), 50u * 4096);
  // Four bytes of magic, then the page size as a little-endian 32-bit number: 00 10 00 00 is
  // 0x1000, or 4096. The length 8 is passed because the literal contains zero bytes.
  EXPECT_EQ(file.substr(0, 8), std::string("rs01\x00\x10\x00\x00", 8));
  // The rest of the header page is zero: the next byte that is not is the "t" of "text" at the
  // start of page 1.
  EXPECT_EQ(file.find_first_not_of('\0', 8), 4096u);
  const std::string first = page(path(), 1);
  EXPECT_EQ(first.substr(0, 5), std::string("text\0", 5));
  EXPECT_EQ(first[256], 1);
  EXPECT_EQ(first.substr(257, 6), std::string("hello\0", 6));
  const std::string second = page(path(), 2);
  EXPECT_EQ(second[256], 2);
  double real = 0;
  // Copied out because the value starts at the odd offset 257, which is not aligned for a double.
  std::memcpy(&real, second.data() + 257, sizeof real);
  EXPECT_EQ(real, 2.5);
  EXPECT_EQ(page(path(), 3)[256], 0);  // the removed key keeps its page, typed "none"
  EXPECT_EQ(page(path(), 4), std::string(4096, '\0'));

  auto values = read(path());
  ASSERT_TRUE(values);
  EXPECT_EQ(values->count(), 2u);
  EXPECT_EQ(platform::describe(values->objectForKey("text")), "hello");
  EXPECT_EQ(platform::describe(values->objectForKey("number")), "2.5");
  EXPECT_FALSE(values->objectForKey("gone"));
  EXPECT_EQ(writer->snapshot()->count(), 2u);
}

TEST_F(ReliabilityStoreTest, KeysDifferingInCaseShareOnePageAndOtherClassesAreNotWritten) {
  auto writer = KVReliabilityKeyValueStoreWriter::withPath(path());
  ASSERT_TRUE(writer);
  EXPECT_FALSE(writer->writeKey("a", platform::str("first")));
  // The old value comes back although the spelling differs, which shows that the lookup ignores
  // case.
  EXPECT_EQ(platform::describe(writer->writeKey("A", platform::str("second"))), "first");
  // A refused value leaves the key's page alone: the read below still finds "second".
  EXPECT_FALSE(writer->writeKey("a", platform::arr({1})));
  EXPECT_FALSE(writer->writeKey("b", platform::Dictionary::make()));
  // Page 2 is still blank, so a new key with a value that cannot be stored does not use up a page.
  EXPECT_EQ(page(path(), 2), std::string(4096, '\0'));
  auto values = read(path());
  ASSERT_TRUE(values);
  EXPECT_EQ(values->count(), 1u);
  EXPECT_EQ(platform::describe(values->objectForKey("A")), "second");
  // The writer keeps the key as first written; the page carries the latest spelling.
  EXPECT_EQ(platform::describe(writer->snapshot()->objectForKey("a")), "second");
}

// The 50 starting pages have room for 49 keys. The 50th key grows the file to 60 pages, and steps
// of ten lead to 250; the next step stops at 256 instead of 260. Less the header, that leaves 255
// keys.
TEST_F(ReliabilityStoreTest, FileGrowsByTenPagesUpTo256AndThe256thKeyIsRefused) {
  auto writer = KVReliabilityKeyValueStoreWriter::withPath(path());
  ASSERT_TRUE(writer);
  for (int i = 0; i < 49; ++i) (void)writer->writeKey(keyAt(i), platform::num(i));
  EXPECT_EQ(std::filesystem::file_size(path()), 50u * 4096);
  (void)writer->writeKey(keyAt(49), platform::num(49));
  EXPECT_EQ(writer->pageCount(), 60u);
  EXPECT_EQ(std::filesystem::file_size(path()), 60u * 4096);
  // Brings the total to 255 keys, which fills the last page.
  for (int i = 50; i < 255; ++i) (void)writer->writeKey(keyAt(i), platform::num(i));
  EXPECT_EQ(std::filesystem::file_size(path()), 256u * 4096);

  // Null is also the answer to a first write, so the refusal is proved by the unchanged size and
  // by the key's absence from the read below.
  EXPECT_FALSE(writer->writeKey("one too many", platform::str("x")));
  EXPECT_EQ(std::filesystem::file_size(path()), 1048576u);
  EXPECT_EQ(platform::describe(writer->writeKey(keyAt(254), platform::num(-1))), "254");  // known keys still write

  auto values = read(path());
  ASSERT_TRUE(values);
  EXPECT_EQ(values->count(), 255u);
  EXPECT_EQ(platform::describe(values->objectForKey(keyAt(0))), "0");
  EXPECT_EQ(platform::describe(values->objectForKey(keyAt(254))), "-1");
  EXPECT_FALSE(values->objectForKey("one too many"));
}

// Growth happens only when a new key finds no free page, so the 49 keys written first need none
// and the 50th triggers it.
TEST_F(ReliabilityStoreTest, FailedGrowthLeavesTheWriterInertAndTheWrittenPagesIntact) {
  auto writer = KVReliabilityKeyValueStoreWriter::withPath(path());
  ASSERT_TRUE(writer);
  for (int i = 0; i < 49; ++i) (void)writer->writeKey(keyAt(i), platform::num(i));
  // The growth reopens the path; with the file moved away that fails.
  std::filesystem::rename(path(), path("moved"));
  EXPECT_FALSE(writer->writeKey(keyAt(49), platform::num(49)));
  EXPECT_FALSE(writer->writeKey(keyAt(0), platform::num(100)));  // inert: even a known key
  // Read under the new name, since the rename moved the file and not its content.
  auto values = read(path("moved"));
  ASSERT_TRUE(values);
  EXPECT_EQ(values->count(), 49u);
  // Still 0 and not 100: the write after the failed growth did not reach the page.
  EXPECT_EQ(platform::describe(values->objectForKey(keyAt(0))), "0");
}

// On a full disk the pages cannot have blocks: a store into the mapping would kill the process
// (SIGBUS), so no page file is made, and a growth that cannot have them makes the writer inert
// with every page written so far intact. Each says why on one line.
TEST_F(ReliabilityStoreTest, WithoutBlocksForItsPagesNoFileIsMadeAndNoGrowthHappens) {
  std::string error;
  {
    platform::testing::FullDisk disk;
    // The scope ends the simulated full disk before the checks that follow. The reason for the
    // failure comes back through the error argument.
    EXPECT_FALSE(KVReliabilityKeyValueStoreWriter::withPath(path(), &error));
  }
  EXPECT_EQ(error, "No space left on device");
  EXPECT_EQ(bytes(path()), "");

  platform::testing::FullDisk disk(/*failAt=*/1);  // the creation's reservation is taken, the growth's is not
  auto writer = KVReliabilityKeyValueStoreWriter::withPath(path());
  ASSERT_TRUE(writer);
  // These 49 keys fit in the pages reserved at creation, so they succeed while the disk is already
  // full for any growth.
  for (int i = 0; i < 49; ++i) (void)writer->writeKey(keyAt(i), platform::num(i));
  EXPECT_FALSE(writer->writeKey(keyAt(49), platform::num(49)));
  EXPECT_FALSE(writer->writeKey(keyAt(0), platform::num(100)));  // inert: even a known key
  // Ended by hand and not by scope, because the lines it collected are compared further down.
  disk.end();

  EXPECT_EQ(bytes(path()).size(), 50u * 4096);
  auto values = read(path());
  ASSERT_TRUE(values);
  EXPECT_EQ(values->count(), 49u);
  EXPECT_EQ(platform::describe(values->objectForKey(keyAt(0))), "0");
  // Exactly one line, although two writes were turned away: once inert, the writer does not repeat
  // itself.
  EXPECT_THAT(disk.lines, ElementsAre("the reliability page file " + path() +
                                 " cannot grow (No space left on device): no further value is written to it"));
}

// The shared writer exists once per process: its refusal is seen in a process of its own.
TEST_F(ReliabilityStoreTest, WithoutBlocksTheSharedWriterIsMissingAndValuesStillReachTheAnnotations) {
  // The style is a setting of the whole process, so it is saved here and put back at the end for
  // the tests that follow.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new process, whose shared writer is not made yet
  // The statement runs in the child process, where a failed expectation would not reach the
  // parent, so the result travels by exit code and stderr. Code 0 needs all three: no shared
  // writer, a single diagnostic line, and the one annotation for extn_state. The list has no
  // rkvs_enabled entry, which is recorded only when the shared writer could be made. The lines are
  // printed to stderr because the pattern is matched against that.
  EXPECT_EXIT(
      {
        platform::testing::FullDisk disk;
        const bool missing = sharedReliabilityKeyValueStoreWriter() == nullptr;
        (void)KVReliabilityWriteSharedValue("extn_state", platform::str("running"));
        disk.end();
        for (const std::string& line : disk.lines) std::fprintf(stderr, "%s\n", line.c_str());  // matched below
        const bool annotated = analytics_test::annotations() == std::vector<std::string>{"extn_state=running mode=1"};
        std::exit(missing && annotated && disk.lines.size() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "the reliability page file .*/AppExit/TerminationInfo/.* cannot be made \\(No space left on device\\): "
      "this run's values are not kept for the next one");
  GTEST_FLAG_SET(death_test_style, style);
}

// A value may take the rest of its page, 4096 - 257 = 3839 bytes, and a key 255 of its 256 bytes,
// so that a zero follows it. Where the limit falls inside a UTF-8 character, the whole character
// is dropped, because the reader does not accept half of one.
TEST_F(ReliabilityStoreTest, LongKeysAndValuesAreCutAtACharacterBoundary) {
  auto writer = KVReliabilityKeyValueStoreWriter::withPath(path());
  ASSERT_TRUE(writer);
  const std::string plain(5000, 'v');
  // "é" is two bytes; placed at 3838-3839 the 3839-byte cut would split it.
  const std::string split = std::string(3838, 'w') + "\xC3\xA9" + "tail";
  // 257 bytes in all. A cut at 255 would keep one byte of the last character, so the key falls
  // back to its 254 plain letters.
  const std::string longKey = std::string(254, 'k') + "\xE2\x82\xAC";  // a 3-byte character over byte 255
  (void)writer->writeKey("plain", platform::str(plain));
  (void)writer->writeKey("split", platform::str(split));
  (void)writer->writeKey(longKey, platform::str("v"));

  auto values = read(path());
  ASSERT_TRUE(values);
  // All 3839 bytes come back, so a value that fills its page is read up to the page end without a
  // closing zero.
  EXPECT_EQ(platform::describe(values->objectForKey("plain")), std::string(3839, 'v'));
  // One byte less than the limit: keeping byte 3838 would leave the first half of the two-byte
  // character.
  EXPECT_EQ(platform::describe(values->objectForKey("split")), std::string(3838, 'w'));
  EXPECT_EQ(platform::describe(values->objectForKey(std::string(254, 'k'))), "v");
  EXPECT_EQ(page(path(), 3)[255], '\0');
  // The writer's own view keeps the whole value.
  EXPECT_EQ(platform::describe(writer->snapshot()->objectForKey("plain")), plain);
}

TEST_F(ReliabilityStoreTest, WriteKeyValuesWritesEveryEncodableEntry) {
  auto writer = KVReliabilityKeyValueStoreWriter::withPath(path());
  ASSERT_TRUE(writer);
  // The array under "c" cannot be stored; it is skipped without stopping the other entries,
  // whatever order they come in.
  writer->writeKeyValues(*platform::dict({{"a", "1"}, {"b", 2}, {"c", platform::arr({})}}));
  auto values = read(path());
  ASSERT_TRUE(values);
  EXPECT_EQ(values->count(), 2u);
  EXPECT_EQ(platform::describe(values->objectForKey("a")), "1");
  EXPECT_EQ(platform::describe(values->objectForKey("b")), "2");
}

TEST_F(ReliabilityStoreTest, CreationFailsWithoutAWritableFileAndAWriterStartsEmpty) {
  // Missing parent folders are not created: the caller has to make them first.
  EXPECT_FALSE(KVReliabilityKeyValueStoreWriter::withPath(root_ + "/missing/dir/pages"));
  // A link planted at the path is not followed.
  ASSERT_TRUE(platform::fs::writeFile(path("target"), "keep"));
  std::filesystem::create_symlink(path("target"), path("link"));
  EXPECT_FALSE(KVReliabilityKeyValueStoreWriter::withPath(path("link")));
  // The target keeps its content, so it was neither emptied nor written to through the link.
  EXPECT_EQ(bytes(path("target")), "keep");

  {
    auto writer = KVReliabilityKeyValueStoreWriter::withPath(path());
    ASSERT_TRUE(writer);
    (void)writer->writeKey("old", platform::str("value"));
  }
  // The first writer is gone by now, but its file is still there. A new writer on the same path
  // starts the file over, so "old" is no longer found; values of an earlier run must be read
  // before this.
  auto again = KVReliabilityKeyValueStoreWriter::withPath(path());
  ASSERT_TRUE(again);
  auto values = read(path());
  ASSERT_TRUE(values);
  EXPECT_EQ(values->count(), 0u);
  // Only the owner may read and write the file. The mask takes the permission bits alone, so other
  // mode bits do not disturb the comparison.
  EXPECT_EQ(std::filesystem::status(path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A valid file of one string page, then changed by `damage`.
struct ReaderCase {
  const char* name;
  void (*damage)(std::string& file);
  const char* expected;  // describe() of the result, or null for a refused file
};

// Three pages: the header, the entry k=v, and a blank page where some cases put a second entry. A
// blank page is no error, and the reader does not insist on the 50 pages a writer starts with.
std::string onePageFile() {
  std::string file(3 * 4096, '\0');
  std::memcpy(file.data(), "rs01\x00\x10\x00\x00", 8);
  std::memcpy(file.data() + 4096, "k", 1);
  file[4096 + 256] = 1;
  std::memcpy(file.data() + 4096 + 257, "v", 1);
  return file;
}

// A wrong header, an unknown type, an unreadable key or a page cut too short refuses the whole
// file, while an unreadable string value costs only its own key. Setting byte 5 to 0x20 makes the
// size 0x2000, or 8192. A cut at 4096 + 300 leaves key and type whole, but a string needs its full
// page; a cut at 4096 + 100 ends inside the key. 0xC3 opens a two-byte character that the zero
// after it does not complete.
TEST_F(ReliabilityStoreTest, ReaderRefusesWhatIsNotAPageFile) {
  const ReaderCase cases[] = {
      {"valid", [](std::string&) {}, "k=v;"},
      {"other magic", [](std::string& f) { f[3] = '2'; }, nullptr},
      {"page size 8192", [](std::string& f) { f[5] = 0x20; }, nullptr},
      {"page size 0", [](std::string& f) { f[5] = 0; }, nullptr},
      {"page size 0xFFFFFFFF", [](std::string& f) { std::memset(f.data() + 4, 0xFF, 4); }, nullptr},
      {"header only", [](std::string& f) { f.resize(6); }, nullptr},
      {"unknown type", [](std::string& f) { f[4096 + 256] = 3; }, nullptr},
      {"key not UTF-8", [](std::string& f) { f[4096] = '\xFF'; }, nullptr},
      {"string page cut short", [](std::string& f) { f.resize(4096 + 300); }, nullptr},
      {"key cut short", [](std::string& f) { f.resize(4096 + 100); }, nullptr},
      {"value not UTF-8 drops the key", [](std::string& f) { f[4096 + 257] = '\xC3'; }, ""},
      {"file ends after the header page", [](std::string& f) { f.resize(4096); }, ""},
      {"a later page of the same key wins",
       [](std::string& f) {
         // Copies the whole entry to the blank page and changes only its value, so the two pages
         // differ in nothing but "v" and "w".
         std::memcpy(f.data() + 8192, f.data() + 4096, 4096);
         f[8192 + 257] = 'w';
       },
       "k=w;"},
      {"a type-0 page removes the key",
       [](std::string& f) {
         // Pages apply in file order: this later page with the same key and type 0 takes back what
         // the first one set.
         std::memcpy(f.data() + 8192, "k", 1);
         f[8192 + 256] = 0;
       },
       ""},
      {"a number page may end after its double",
       [](std::string& f) {
         f[4096 + 256] = 2;
         const double real = 7;
         std::memcpy(f.data() + 4096 + 257, &real, sizeof real);
         // The double occupies bytes 257 to 264 of its page, so 265 bytes are just enough; a
         // string page cut at this point would be refused.
         f.resize(4096 + 265);
       },
       "k=7;"},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy and writes it over the same path, so no damage carries over
    // to the next.
    std::string file = onePageFile();
    c.damage(file);
    ASSERT_TRUE(platform::fs::writeFile(path(), file));
    auto values = read(path());
    if (c.expected == nullptr) {
      EXPECT_FALSE(values);
    } else {
      // Fatal, since flat() goes through the pointer without checking it.
      ASSERT_TRUE(values);
      EXPECT_EQ(flat(values), c.expected);
    }
  }
  EXPECT_FALSE(KVReliabilityKeyValueStoreReader::withPath(path("none")));
}

// A page file is a file of a container like any other: what is planted in its place is refused at
// once, with one line naming it.
TEST_F(ReliabilityStoreTest, PlantedPageFilesAreRefusedAtOnce) {
  // Collects the diagnostic output so that the refusals below can be counted.
  platform::testing::DiagnosticLines diagnostics;
  planted::HangGuard guard;
  auto writer = KVReliabilityKeyValueStoreWriter::withPath(path());
  ASSERT_TRUE(writer);
  (void)writer->writeKey("k", platform::str("v"));
  // Bytes of a real page file, handed to the planting helper, so the content itself gives no
  // reason for a refusal.
  const std::string sound = bytes(path());
  for (planted::Kind kind : planted::kAll) {
    SCOPED_TRACE(planted::nameOf(kind));
    const std::string file = path(std::to_string(static_cast<int>(kind)));
    planted::plant(kind, file, sound, kReliabilityMaxFileBytes);
    // Cleared for each kind, so the single line counted below belongs to this refusal and not to
    // an earlier one.
    diagnostics.clear();
    EXPECT_FALSE(KVReliabilityKeyValueStoreReader::withPath(file));
    const std::vector<std::string> lines = diagnostics.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(file), std::string::npos) << lines[0];
  }
  // The largest file the writer makes still reads.
  for (int key = 0; key < 254; ++key) (void)writer->writeKey(keyAt(key), platform::num(key));  // 255 with "k"
  // With 255 keys and the header the file has 256 pages, 1048576 bytes. The limit is inclusive: a
  // file of exactly this size is still accepted.
  EXPECT_EQ(bytes(path()).size(), kReliabilityMaxFileBytes);
  auto values = read(path());
  ASSERT_TRUE(values);
  EXPECT_EQ(values->count(), 255u);
}

// Page files of earlier runs go after seven days, and beyond the newest few: each run adds one,
// so without this the folder grows with the number of runs.
TEST_F(ReliabilityStoreTest, CleanUpRemovesOldPageFilesAndKeepsTheNewestFew) {
  namespace stdfs = std::filesystem;
  const std::string directory = path("TerminationInfo");
  ASSERT_TRUE(platform::fs::createDirectory(directory));
  // A fixed moment passed to the clean-up as the present, so the ages do not depend on the clock
  // of the machine.
  const double now = 2'000'000'000;
  auto file = [&](const std::string& name, double changed) {
    ASSERT_TRUE(platform::fs::writeFile(directory + "/" + name, "rs01"));
    // The file clock may count from another starting point than 1970, so the time is carried over
    // as a distance from the present. A time 100 seconds after the system's now becomes the file
    // clock's now plus 100 seconds.
    const auto when = stdfs::file_time_type::clock::now() +
                      std::chrono::duration_cast<stdfs::file_time_type::duration>(
                          std::chrono::duration<double>(changed - platform::Date::now()->timeIntervalSince1970()));
    stdfs::last_write_time(directory + "/" + name, when);
  };
  file("week-old-a", now - 8 * 86400);
  // Only a minute past the limit of seven days, to test close to the edge.
  file("week-old-b", now - 7 * 86400 - 60);
  // One minute apart: run-0 is 3600 seconds old and run-9 3060, all well within seven days, so
  // only the count can remove them.
  for (int i = 0; i < 10; ++i) file("run-" + std::to_string(i), now - 3600 + i * 60);  // run-9 newest
  ASSERT_TRUE(platform::fs::createDirectory(directory + "/folder"));
  // Neither the folder nor the link counts as a page file. The link stays even after run-0, which
  // it points to, has been removed.
  stdfs::create_symlink(directory + "/run-0", directory + "/link");

  // Two too old, then three more, so that with the next run's file there are eight.
  EXPECT_EQ(KVReliabilityCleanUpPageFiles(directory, now, 8), 5u);
  // Of 12 files, 2 are too old, which leaves 10. A limit of 8 with one place held for the next run
  // keeps 7, so run-0 to run-2 go as well: 5 in all.
  auto left = platform::fs::contentsOfDirectory(directory).value();
  // A directory listing comes in no fixed order, so it is sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"folder", "link", "run-3", "run-4", "run-5", "run-6", "run-7", "run-8",
                                            "run-9"}));
  // Seven files are left and the place for the next one is free, so a second pass finds nothing to
  // remove.
  EXPECT_EQ(KVReliabilityCleanUpPageFiles(directory, now, 8), 0u);
  // A folder that does not exist counts as nothing to remove, as on a first run.
  EXPECT_EQ(KVReliabilityCleanUpPageFiles(path("missing"), now, 8), 0u);
}

// One test for the shared writer, which exists once per process.
TEST_F(ReliabilityStoreTest, SharedWriterIsNamedByTheLifecycleIdAndMirrorsIntoTheCrashAnnotations) {
  const std::string directory = platform::fs::applicationSupportDirectory() + "/lifecycle";
  ASSERT_TRUE(platform::fs::createDirectory(directory));
  // Has to be in place before anything asks for the shared writer or the session ids: the previous
  // id is what this file held before the current one replaced it.
  ASSERT_TRUE(platform::fs::writeFile(directory + "/last_lifecycle_session_id", "previous-id"));

  auto* writer = sharedReliabilityKeyValueStoreWriter();
  ASSERT_TRUE(writer);
  const std::string current = KVCurrentLifecycleSessionId();
  EXPECT_TRUE(platform::isUUIDString(current));
  EXPECT_EQ(KVPreviousLifecycleSessionId(), "previous-id");
  EXPECT_EQ(KVLifecycleSessionIdFilePath(), directory + "/last_lifecycle_session_id");
  // The file now carries this run's id, which the next run will find as its previous one.
  EXPECT_EQ(bytes(KVLifecycleSessionIdFilePath()), current);
  EXPECT_TRUE(platform::fs::isExcludedFromBackup(directory));
  EXPECT_EQ(writer->path(), platform::fs::applicationSupportDirectory() + "/AppExit/TerminationInfo/" + current);
  // Making the shared writer records this annotation by itself, before any value is written.
  EXPECT_THAT(analytics_test::annotations(), ElementsAre("rkvs_enabled=1 mode=1"));
  EXPECT_EQ(sharedReliabilityKeyValueStoreWriter(), writer);

  // Drops the entry from the writer's creation, so the list compared below starts with the first
  // value.
  analytics_test::clearAnnotations();
  EXPECT_FALSE(KVReliabilityWriteSharedValue("extn_notif_plugin_identifier", platform::str("foa_delivery_logging")));
  // Writing null removes the key and answers its last value; the annotations are told of the
  // removal as "(nil)".
  EXPECT_EQ(platform::describe(KVReliabilityWriteSharedValue("extn_notif_plugin_identifier", nullptr)),
            "foa_delivery_logging");
  KVReliabilityWriteSharedValue("count", platform::num(3));
  KVReliabilityWriteSharedValues(*platform::dict({{"a", "1"}}));
  // A value the page cannot hold is still offered to the annotations (which drop it).
  KVReliabilityWriteSharedValue("list", platform::arr({1}));

  // Order and number are both exact: the removal has an entry of its own, and the array has none.
  EXPECT_THAT(analytics_test::annotations(),
              ElementsAre("extn_notif_plugin_identifier=foa_delivery_logging mode=1",
                          "extn_notif_plugin_identifier=(nil) mode=1", "count=3 mode=1", "a=1 mode=1"));
  auto values = read(sharedReliabilityKeyValueStoreWriter()->path());
  ASSERT_TRUE(values);
  // The removed key and the array are missing, and rkvs_enabled does not show up either: it goes
  // to the annotations and not to the page file.
  EXPECT_EQ(flat(values), "a=1;count=3;");
}

}  // namespace
