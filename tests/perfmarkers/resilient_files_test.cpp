// The crash-resilient marker files: the cuckoo record file, the ring-buffer file with its
// attachment entries, the storage with attachments over both and the counter file, and the
// critical file with the combined storage. Each is written by one object and read back by another
// opened on the same files, as the next process would; files left by an earlier run are refused
// when they do not match what the readers expect.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "perfmarkers/resilient_attachments_storage.h"
#include "perfmarkers/resilient_critical_storage.h"
#include "platform/app/temp_root.h"

#include <zlib.h>

namespace {

namespace fs = std::filesystem;
using namespace halvern::perflogger;
using namespace halvern::perflogger::resilience;

class ResilientFilesTest : public platform::testing::TempRootTest {
 protected:
  std::string path(const std::string& name) const { return root_ + "/" + name; }
  std::string bytes(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void writeBytes(const std::string& name, const std::string& data) const {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << data;
  }
  ResilientRunFiles runFiles(const std::string& dir = "run") const {
    const std::string d = path(dir);
    return {d, d + "/_cuckoohashfile.bin", d + "/_ringbuffer.bin", d + "/_memmappedfile.bin", d + "/_critical.bin"};
  }
};

template <class T>
T at(const std::string& data, size_t offset) {
  T value;
  std::memcpy(&value, data.data() + offset, sizeof value);
  return value;
}
template <class T>
void put(std::string& data, size_t offset, T value) {
  std::memcpy(data.data() + offset, &value, sizeof value);
}

ResilientMarkerRecord record(int32_t markerId, uint32_t instanceKey, int32_t sequence = 1, int8_t attachments = 0) {
  ResilientMarkerRecord r;
  r.markerId = markerId;
  r.instanceKey = instanceKey;
  r.sequence = sequence;
  r.attachmentCount = attachments;
  return r;
}

std::vector<std::pair<std::string, std::string>> texts(const std::vector<MRKAnnotation>& annotations) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : annotations) out.emplace_back(a.key, mrkAnnotationValueText(a.value));
  return out;
}

// --- Cuckoo record file ------------------------------------------------------------------------

TEST_F(ResilientFilesTest, NewRecordFileIsHeaderAndZeroedTablesInAPrivateFile) {
  auto table = RecordStorageCuckooHashMap::create(path("c.bin"), 128, nullptr);
  ASSERT_TRUE(table);
  const std::string data = bytes("c.bin");
  ASSERT_EQ(data.size(), 6148u);
  EXPECT_EQ(data.substr(0, 4), std::string("DL\x01\x00", 4));
  EXPECT_EQ(data.find_first_not_of('\0', 4), std::string::npos);
  EXPECT_EQ(fs::status(path("c.bin")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ResilientFilesTest, RecordSlotsFollowTheKeyHashAndHoldTheRecordBytes) {
  auto table = RecordStorageCuckooHashMap::create(path("c.bin"), 128, nullptr);
  table->put(record(0x089835C4, 7, 3, 2));
  const int64_t key = RecordStorageCuckooHashMap::keyOf(0x089835C4, 7);
  EXPECT_EQ(key, int64_t{7} << 32 | 0x089835C4);
  EXPECT_EQ(RecordStorageCuckooHashMap::keyOf(-1, 7), -1);  // a negative id fills the high half
  const std::string data = bytes("c.bin");
  const size_t slot = 4 + RecordStorageCuckooHashMap::slotIndex(key, 0, 128) * 24;
  EXPECT_EQ(at<int64_t>(data, slot), key);
  EXPECT_EQ(at<int32_t>(data, slot + 8), 0x089835C4);
  EXPECT_EQ(at<uint32_t>(data, slot + 12), 7u);
  EXPECT_EQ(at<int32_t>(data, slot + 16), 3);
  EXPECT_EQ(data[slot + 21], 2);
}

// Where a record lands, computed here from the file's definition rather than by the code under
// test: MurmurHash3's 64-bit finaliser of the key; table 0 takes h mod N, table 1 (h / N) mod N.
uint64_t referenceHash(int64_t key) {
  uint64_t h = static_cast<uint64_t>(key);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}
size_t referenceSlotOffset(int64_t key, int table, uint64_t n) {
  const uint64_t h = referenceHash(key);
  const uint64_t index = table == 0 ? h % n : (h / n) % n;
  return 4 + (table * n + index) * 24;
}

TEST_F(ResilientFilesTest, ADisplacedRecordLandsInTheSecondTableWhereTheHashPutsIt) {
  constexpr uint64_t n = 128;
  // Two instances of one marker whose keys share their table-0 slot (and not their table-1 slot).
  const int32_t marker = 0x089835C4;
  const auto key = [&](uint32_t instance) { return (int64_t{instance} << 32) | marker; };
  uint32_t second = 2;
  while (referenceSlotOffset(key(second), 0, n) != referenceSlotOffset(key(1), 0, n) ||
         referenceSlotOffset(key(second), 1, n) == referenceSlotOffset(key(1), 1, n)) {
    ++second;
  }
  auto table = RecordStorageCuckooHashMap::create(path("c.bin"), n, nullptr);
  ASSERT_TRUE(table);
  table->put(record(marker, 1, 11));
  table->put(record(marker, second, 22));  // takes the table-0 slot, moving the first to table 1
  const std::string data = bytes("c.bin");
  const size_t first0 = referenceSlotOffset(key(1), 0, n), first1 = referenceSlotOffset(key(1), 1, n);
  EXPECT_EQ(at<int64_t>(data, first0), key(second));
  EXPECT_EQ(at<int32_t>(data, first0 + 16), 22);
  ASSERT_GE(first1, 4 + n * 24) << "in the second table";
  EXPECT_EQ(at<int64_t>(data, first1), key(1));
  EXPECT_EQ(at<int32_t>(data, first1 + 8), marker);
  EXPECT_EQ(at<uint32_t>(data, first1 + 12), 1u);
  EXPECT_EQ(at<int32_t>(data, first1 + 16), 11);
  // Nothing else was written.
  std::string rest = data;
  std::memset(rest.data() + first0, 0, 24);
  std::memset(rest.data() + first1, 0, 24);
  EXPECT_EQ(rest.find_first_not_of('\0', 4), std::string::npos);
  // Both read back, each through its own table.
  EXPECT_EQ(table->get(marker, 1)->sequence, 11);
  EXPECT_EQ(table->get(marker, second)->sequence, 22);
}

TEST_F(ResilientFilesTest, PutOverwritesInPlaceCollisionsMoveAndRemoveClearsOnlyTheKey) {
  // With one slot per table every key shares the same two slots, so displacement and the
  // five-placement limit are visible.
  auto table = RecordStorageCuckooHashMap::create(path("c.bin"), 1, nullptr);
  table->put(record(1, 1, 1));
  table->put(record(2, 1, 2));  // takes table 0, pushing 1/1 to table 1
  EXPECT_EQ(bytes("c.bin").size(), 52u);
  ASSERT_TRUE(table->get(1, 1));
  EXPECT_EQ(table->get(2, 1)->sequence, 2);
  std::string before = bytes("c.bin");
  table->put(record(1, 1, 9));  // present in table 1: overwritten there, nothing moves
  std::string after = bytes("c.bin");
  EXPECT_EQ(before.substr(0, 28), after.substr(0, 28));
  EXPECT_EQ(table->get(1, 1)->sequence, 9);
  EXPECT_EQ(table->size(), 2u);

  // A third key cannot be placed: after five placements the pair in hand is lost, yet it counts.
  table->put(record(3, 1, 3));
  EXPECT_EQ(table->size(), 3u);
  EXPECT_EQ(table->readAll().size(), 2u);

  // Removing a key that no slot holds changes no byte.
  before = bytes("c.bin");
  table->remove(record(42, 42));
  EXPECT_EQ(bytes("c.bin"), before);
  const auto present = table->readAll();
  table->remove(present[0]);
  const std::string removed = bytes("c.bin");
  EXPECT_EQ(at<int64_t>(removed, 4), 0);
  EXPECT_EQ(removed.substr(12, 16), before.substr(12, 16));  // the value bytes stay
  EXPECT_EQ(table->readAll().size(), 1u);
}

TEST_F(ResilientFilesTest, RecordWhoseFirstFourteenBytesAreZeroReadsAsAbsent) {
  auto table = RecordStorageCuckooHashMap::create(path("c.bin"), 128, nullptr);
  // Key 0/0 is the empty-slot key: what it stores cannot be told from nothing.
  table->put(record(0, 0, 0));
  EXPECT_FALSE(table->get(0, 0));
  EXPECT_FALSE(table->get(5, 5));
}

TEST_F(ResilientFilesTest, PreviousRecordFileIsReadAsFoundOrRefused) {
  {
    auto table = RecordStorageCuckooHashMap::create(path("c.bin"), 128, nullptr);
    table->put(record(10, 1, 1));
    table->put(record(11, 2, 2));
  }
  std::string error;
  auto reader = RecordStorageCuckooHashMap::open(path("c.bin"), 128, &error);
  ASSERT_TRUE(reader) << error;
  EXPECT_EQ(reader->size(), 0u);
  EXPECT_EQ(reader->readAll().size(), 2u);
  EXPECT_EQ(reader->get(11, 2)->sequence, 2);
  const std::string good = bytes("c.bin");
  reader.reset();

  struct Case {
    const char* name;
    std::string data;
    const char* error;
  };
  std::string wrongVersion = good, wrongMagic = good;
  wrongVersion[2] = 2;
  wrongMagic[0] = 'X';
  const Case cases[] = {{"one byte short", good.substr(0, 6147), "file too small"},
                        {"version 2", wrongVersion, "bad version"},
                        {"starts XL", wrongMagic, "magic num"}};
  for (const Case& c : cases) {
    writeBytes("c.bin", c.data);
    error.clear();
    EXPECT_FALSE(RecordStorageCuckooHashMap::open(path("c.bin"), 128, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  EXPECT_FALSE(RecordStorageCuckooHashMap::open(path("missing.bin"), 128, &error));
}

// --- Ring-buffer file --------------------------------------------------------------------------

TEST_F(ResilientFilesTest, NewRingFileIsMagicVersionAndZeroedHeader) {
  auto ring = MmappedRingBuffer::create(path("r.bin"), 2048, false, nullptr);
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->capacity(), 2024u);
  const std::string data = bytes("r.bin");
  ASSERT_EQ(data.size(), 2048u);
  EXPECT_EQ(data.substr(0, 24), std::string("MRINGB\x03\x00", 8) + std::string(16, '\0'));
  for (size_t size : {size_t{20}, size_t{2046}, size_t{0x40000018 + 4}}) {
    EXPECT_FALSE(MmappedRingBuffer::create(path("bad.bin"), size, false, nullptr)) << size;
  }
}

TEST_F(ResilientFilesTest, RingAppendRefusesOversizeAndDropsOldestWhenFull) {
  for (bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "staged" : "two copies");
    auto ring = MmappedRingBuffer::create(path("r.bin"), 64, staged, nullptr);  // C = 40
    EXPECT_EQ(ring->append("x", 0), -2);
    const std::string big(36, 'b');  // rounded size 40 = C
    EXPECT_EQ(ring->append(big.data(), static_cast<uint32_t>(big.size())), -1);
    const std::string fits(36 - 7 + 3, 'f');  // rounded size 36 = C - 4
    EXPECT_EQ(ring->append(fits.data(), static_cast<uint32_t>(fits.size())), 0);
    EXPECT_EQ(ring->entries(), std::vector<std::string>{fits});

    // Four 8-byte entries (12 bytes each) fill 36 of 40; each new one drops the oldest.
    EXPECT_EQ(ring->append("AAAAAAAA", 8), 1);
    EXPECT_EQ(ring->append("BBBBBBBB", 8), 0);
    EXPECT_EQ(ring->append("CCCCCCCC", 8), 0);
    EXPECT_EQ(ring->append("DDDDDDDD", 8), 1);
    EXPECT_EQ(ring->entries(), (std::vector<std::string>{"BBBBBBBB", "CCCCCCCC", "DDDDDDDD"}));
    const std::string data = bytes("r.bin");
    EXPECT_EQ(at<uint32_t>(data, 16), 5u);                     // entryCount counts every append
    EXPECT_EQ(at<uint32_t>(data, 20), 4 + 32 + 4 * (4 + 8));  // bytesWritten, length words included
  }
}

TEST_F(ResilientFilesTest, RingEntryCrossingTheEndReadsBackUnchangedInTheNextRun) {
  {
    auto ring = MmappedRingBuffer::create(path("r.bin"), 64, false, nullptr);  // C = 40
    ring->append("0123456789abcdefghij", 20);                                   // 24 bytes at 0
    ring->append("KLMNOPQRSTUVWXYZ", 16);  // length word at 24, payload 28..39 then 0..3
  }
  std::string error;
  auto reader = MmappedRingBuffer::open(path("r.bin"), &error);
  ASSERT_TRUE(reader) << error;
  EXPECT_EQ(reader->entries(), std::vector<std::string>{"KLMNOPQRSTUVWXYZ"});
  const std::string data = bytes("r.bin");
  EXPECT_EQ(data.substr(24, 4), "WXYZ");
}

// Entries of lengths 1 to 13 (rounded sizes 8 to 20) walk the head and tail through every offset
// of a 40-byte data area, so the length word lands on the last word and entries cross the end at
// every point. After each append the ring (and the file as the next run opens it) must hold
// exactly the newest entries that fit, with the header fields an outside reader checks.
TEST_F(ResilientFilesTest, RingKeepsTheNewestEntriesAtEveryWrapPosition) {
  for (bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "staged" : "two copies");
    auto ring = MmappedRingBuffer::create(path("r.bin"), 64, staged, nullptr);  // C = 40
    std::deque<std::string> kept;
    uint32_t used = 0, tail = 0, appended = 0, written = 0;
    for (int step = 0; step < 200; ++step) {
      SCOPED_TRACE(step);
      const uint32_t length = 1 + static_cast<uint32_t>(step * 7 % 13);
      const std::string entry(length, static_cast<char>('a' + step % 26));
      const uint32_t size = (length + 7) & ~3u;
      int32_t dropped = 0;
      while (40 - used <= size) {
        used -= (static_cast<uint32_t>(kept.front().size()) + 7) & ~3u;
        kept.pop_front();
        ++dropped;
      }
      ASSERT_EQ(ring->append(entry.data(), length), dropped);
      kept.push_back(entry);
      used += size;
      tail = (tail + size) % 40;
      ++appended;
      written += length + 4;
      ASSERT_EQ(ring->entries(), std::vector<std::string>(kept.begin(), kept.end()));
      const std::string data = bytes("r.bin");
      EXPECT_EQ(at<uint32_t>(data, 8), (tail + 40 - used) % 40);  // head
      EXPECT_EQ(at<uint32_t>(data, 12), tail);
      EXPECT_EQ(at<uint32_t>(data, 16), appended);
      EXPECT_EQ(at<uint32_t>(data, 20), written);
      auto reader = MmappedRingBuffer::open(path("r.bin"), nullptr);
      ASSERT_TRUE(reader);
      EXPECT_EQ(reader->entries(), std::vector<std::string>(kept.begin(), kept.end()));
    }
  }
}

TEST_F(ResilientFilesTest, PreviousRingFileWithInconsistentHeaderIsRefused) {
  {
    auto ring = MmappedRingBuffer::create(path("r.bin"), 64, false, nullptr);
    ring->append("12345678", 8);  // entry 0..11
    ring->append("abcd", 4);      // entry 12..19, tail 20
  }
  const std::string good = bytes("r.bin");
  struct Case {
    const char* name;
    uint32_t head, tail;
    int64_t firstLength;  // -1: as written
    bool accepted;
  };
  const Case cases[] = {
      {"as written", 0, 20, -1, true},
      {"empty at zero", 0, 0, -1, true},
      {"head = tail = 8", 8, 8, -1, false},
      {"head past the area", 40, 20, -1, false},
      {"unaligned tail", 0, 18, -1, false},
      {"chain jumps over tail", 0, 8, -1, false},
      {"length past the area", 0, 20, 37, false},
      {"chain misses tail", 0, 20, 9, false},
  };
  for (const Case& c : cases) {
    std::string data = good;
    put(data, 8, c.head);
    put(data, 12, c.tail);
    if (c.firstLength >= 0) put(data, 24, static_cast<uint32_t>(c.firstLength));
    writeBytes("r.bin", data);
    std::string error;
    auto reader = MmappedRingBuffer::open(path("r.bin"), &error);
    EXPECT_EQ(reader != nullptr, c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(error, "err") << c.name;
    }
  }
  std::string wrong = good;
  wrong[5] = 'X';
  writeBytes("r.bin", wrong);
  EXPECT_FALSE(MmappedRingBuffer::open(path("r.bin"), nullptr));
  writeBytes("r.bin", good.substr(0, 62));
  EXPECT_FALSE(MmappedRingBuffer::open(path("r.bin"), nullptr));
}

TEST_F(ResilientFilesTest, AttachmentEntriesKeepStringsCutToFiftyBytes) {
  MarkerAttachmentEntry entry;
  entry.sequence = 0x01020304;
  entry.annotations = {{std::string(60, 'k'), MRKAnnotationValue(std::string(70, 'v'))},
                       {"count", MRKAnnotationValue(int64_t{5})},
                       {"name", MRKAnnotationValue("caf\xC3\xA9")},
                       {std::string(49, 'u') + "\xC3\xA9", MRKAnnotationValue("x")}};
  const std::string payload = ResilientMarkersStorageInRingBuffer::serialize(entry);
  EXPECT_EQ(payload.substr(0, 8), std::string(8, '\0'));
  EXPECT_EQ(at<int32_t>(payload, 8), 0x01020304);
  EXPECT_EQ(payload[12], 3);  // the integer is not stored
  EXPECT_EQ(payload.size(), 13u + (2 + 50 + 50) + (2 + 4 + 5) + (2 + 49 + 1));
  const auto decoded = ResilientMarkersStorageInRingBuffer::decode(payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->sequence, 0x01020304);
  // A cut never splits a UTF-8 character: the 51-byte key keeps 49 bytes.
  EXPECT_EQ(texts(decoded->annotations),
            (std::vector<std::pair<std::string, std::string>>{{std::string(50, 'k'), std::string(50, 'v')},
                                                              {"name", "caf\xC3\xA9"},
                                                              {std::string(49, 'u'), "x"}}));
}

TEST_F(ResilientFilesTest, AttachmentDecodingSkipsPairsThatDoNotFit) {
  auto entry = [](std::string pairs, uint8_t n) {
    std::string payload(13, '\0');
    payload[12] = static_cast<char>(n);
    return payload + pairs;
  };
  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::pair<std::string, std::string>> expected;
    bool decoded;
  };
  const Case cases[] = {
      {"twelve bytes", std::string(12, '\0'), {}, false},
      {"no pairs", entry("", 0), {}, true},
      {"two pairs", entry(std::string("\x01\x02kvv\x02\x01kkv", 10), 2), {{"k", "vv"}, {"kk", "v"}}, true},
      // The second pair's value runs past the entry: skipped, then the walk goes on after its
      // length bytes, reading "\x00\x00" as an empty pair.
      {"value past the end", entry(std::string("\x01\x01kv\x05\x05\x00\x00", 8), 3), {{"k", "v"}, {"", ""}}, true},
      {"n larger than the pairs", entry(std::string("\x01\x01kv\x01", 5), 9), {{"k", "v"}}, true},
  };
  for (const Case& c : cases) {
    const auto decoded = ResilientMarkersStorageInRingBuffer::decode(c.payload);
    ASSERT_EQ(decoded.has_value(), c.decoded) << c.name;
    if (decoded) {
      EXPECT_EQ(texts(decoded->annotations), c.expected) << c.name;
    }
  }
}

// --- Storage with attachments ------------------------------------------------------------------

TEST_F(ResilientFilesTest, StorageRecordsStartsWithSequencesAndKeepsFiveStringAnnotations) {
  const ResilientRunFiles files = runFiles();
  {
    auto storage = ResilientMarkerWithAttachmentsStorage::createForCurrentRun(files, {});
    ASSERT_TRUE(storage);
    EXPECT_EQ(fs::status(files.directory).permissions() & fs::perms::all, fs::perms::owner_all);
    storage->onMarkerStart(100, 1);
    storage->onMarkerStart(200, 2);
    storage->onMarkerStart(300, 3);
    storage->onMarkerStart(100, 1);  // restart: next sequence, no attachments
    storage->onMarkerAnnotate(200, 2, {{"only", MRKAnnotationValue(int64_t{1})}});
    storage->onMarkerAnnotate(200, 2, {{"a", "1"}, {"n", MRKAnnotationValue(int64_t{2})}, {"b", "2"}});
    std::vector<MRKAnnotation> five;
    for (const char* key : {"c", "d", "e", "f", "g"}) five.emplace_back(key, MRKAnnotationValue(std::string(key)));
    storage->onMarkerAnnotate(200, 2, five);
    storage->onMarkerAnnotate(200, 2, {{"h", "8"}});
    storage->onMarkerAnnotate(999, 9, {{"unknown", "instance"}});
    storage->onMarkerEnd(300, 3);
    storage->onMarkerDrop(555, 5);  // never started: the counter is still written
    EXPECT_EQ(at<uint32_t>(bytes("run/_memmappedfile.bin"), 0), 2u);
  }
  EXPECT_EQ(bytes("run/_cuckoohashfile.bin").size(), 6148u);
  EXPECT_EQ(bytes("run/_ringbuffer.bin").size(), 2048u);
  EXPECT_EQ(bytes("run/_memmappedfile.bin").size(), 4u);

  auto previous = ResilientMarkerWithAttachmentsStorage::openPreviousRun(files, 128);
  ASSERT_TRUE(previous);
  const MRKResilientStorageReport report = previous->readReport();
  EXPECT_EQ(report.recordsRead, 2);
  EXPECT_EQ(report.recordsRecovered, 2);
  EXPECT_EQ(report.distinctMarkerIds, 2);
  EXPECT_EQ(report.expectedRecords, 2);
  EXPECT_EQ(report.recordsLost, 0);
  EXPECT_EQ(report.counterMissing, 0);
  EXPECT_EQ(report.formatVersion, 2);
  ASSERT_EQ(report.recoveredMarkers.size(), 2u);
  // In start order: 200 started second (sequence 2), 100 restarted last (sequence 4).
  EXPECT_EQ(report.recoveredMarkers[0].markerId, 200);
  EXPECT_EQ(texts(report.recoveredMarkers[0].annotations),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}, {"c", "c"}, {"d", "d"}, {"e", "e"}}));
  EXPECT_EQ(report.recoveredMarkers[1].markerId, 100);
  EXPECT_EQ(report.recoveredMarkers[1].instanceKey, 1u);
  EXPECT_TRUE(report.recoveredMarkers[1].annotations.empty());
  EXPECT_EQ(previous->markerIds(), (std::unordered_set<int32_t>{100, 200}));
}

TEST_F(ResilientFilesTest, PreviousRunLossAndMissingParts) {
  const ResilientRunFiles files = runFiles();
  {
    auto storage = ResilientMarkerWithAttachmentsStorage::createForCurrentRun(files, {});
    storage->onMarkerStart(1, 1);
    storage->onMarkerStart(2, 2);
  }
  std::string counter(4, '\0');
  put(counter, 0, uint32_t{3});
  writeBytes("run/_memmappedfile.bin", counter);
  auto report = ResilientMarkerWithAttachmentsStorage::openPreviousRun(files, 128)->readReport();
  EXPECT_EQ(report.expectedRecords, 3);
  EXPECT_EQ(report.recordsLost, 1);
  EXPECT_FLOAT_EQ(report.lossRatio, 1.0f / 3.0f);

  fs::remove(files.counter);
  report = ResilientMarkerWithAttachmentsStorage::openPreviousRun(files, 128)->readReport();
  EXPECT_EQ(report.counterMissing, 1);
  EXPECT_EQ(report.expectedRecords, 0);
  EXPECT_EQ(report.recoveredMarkers.size(), 2u);

  // A refused record file leaves a storage whose report is empty.
  writeBytes("run/_cuckoohashfile.bin", "XL");
  auto withoutRecords = ResilientMarkerWithAttachmentsStorage::openPreviousRun(files, 128);
  ASSERT_TRUE(withoutRecords);
  EXPECT_EQ(withoutRecords->readReport().recordsRead, 0);
  EXPECT_TRUE(withoutRecords->markerIds().empty());

  // Without a valid ring-buffer file there is no previous-run storage at all.
  writeBytes("run/_ringbuffer.bin", std::string(2048, '\0'));
  EXPECT_FALSE(ResilientMarkerWithAttachmentsStorage::openPreviousRun(files, 128));
  fs::remove(files.ring);
  EXPECT_FALSE(ResilientMarkerWithAttachmentsStorage::openPreviousRun(files, 128));
}

TEST_F(ResilientFilesTest, CurrentRunWithoutADirectoryHasNoStorage) {
  writeBytes("blocked", "a file where the run directory should be");
  EXPECT_FALSE(ResilientMarkerWithAttachmentsStorage::createForCurrentRun(runFiles("blocked"), {}));
  EXPECT_FALSE(ResilientMarkerWithAttachmentsStorage::createForCurrentRun({}, {}));
}

// Every file of the current run is written through its mapping: on a full disk its blocks must
// be had first, or the first store kills the process (SIGBUS). Each row refuses the reservation
// of the Nth file made; the run goes on with the storage its missing part leaves, says so on one
// line, and the refused file is left empty.
TEST_F(ResilientFilesTest, AFileWhoseBlocksCannotBeReservedIsMissingWithOneLine) {
  const ResilientRunFiles files = runFiles();
  struct Case {
    const char* name;
    int failAt;           // the reservation refused: 0 record file, 1 ring buffer, 2 counter file
    bool critical;        // the critical file is made instead of the storage
    bool storageMade;     // a (non-critical) storage comes back
    std::string refused;  // the file left empty
    std::string consequence;
  };
  const Case cases[] = {
      {"record file", 0, false, false, files.records, "markers in flight are not kept"},
      {"ring-buffer file", 1, false, false, files.ring, "markers in flight are not kept"},
      {"in-flight counter file", 2, false, true, files.counter, "the count of markers in flight is not kept"},
      {"critical file", 0, true, false, files.critical, "critical markers in flight are kept with the others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(files.directory);
    platform::testing::FullDisk disk(c.failAt);
    std::shared_ptr<ResilientMarkerWithAttachmentsStorage> storage;
    std::string error;
    if (c.critical) {
      EXPECT_FALSE(
          ResilientCriticalStorage::create(crashResilientAllowList(), files.directory, files.critical, &error));
      EXPECT_EQ(error, "null file");
    } else {
      storage = ResilientMarkerWithAttachmentsStorage::createForCurrentRun(files, {});
    }
    disk.end();
    EXPECT_EQ(storage != nullptr, c.storageMade);
    EXPECT_EQ(fs::file_size(c.refused), 0u);
    ASSERT_EQ(disk.lines.size(), 1u);
    const std::string what = c.critical ? "the critical marker file " : "the crash-resilient marker file ";
    EXPECT_EQ(disk.lines[0], what + c.refused + " cannot be made (No space left on device): " + c.consequence);
    if (storage) {
      // Markers are still kept, only their count is not; the next run reports the count missing.
      storage->onMarkerStart(1, 7);
      storage.reset();
      const auto report = ResilientMarkerWithAttachmentsStorage::openPreviousRun(files, 128)->readReport();
      EXPECT_EQ(report.recordsRead, 1);
      EXPECT_EQ(report.counterMissing, 1);
    }
  }
}

// --- Critical file -----------------------------------------------------------------------------

constexpr int32_t kFilesCall = 0x089835C4;

TEST_F(ResilientFilesTest, BuiltInSchemaSizesAndHash) {
  const auto schema = crashResilientAllowList();
  ASSERT_EQ(schema.size(), 1u);
  EXPECT_EQ(criticalSlotSize(schema[0]), 213u);
  EXPECT_EQ(criticalFileSize(schema), 864u);
  // The hash recomputed with zlib itself.
  auto crc = [](const void* bytes, size_t n) {
    return static_cast<uint32_t>(::crc32(0, static_cast<const Bytef*>(bytes), static_cast<uInt>(n)));
  };
  auto combine = [](uint32_t x, uint32_t y) { return static_cast<uint32_t>(::crc32_combine(x, y, 1)); };
  uint32_t entry = crc(&schema[0].markerId, 4);
  for (const auto& f : schema[0].fields) {
    entry = combine(entry, combine(combine(crc(f.key.data(), f.key.size()), crc(&f.maxLength, 4)), crc(&f.fieldType, 1)));
  }
  EXPECT_EQ(criticalEntryHash(schema[0]), entry);
  EXPECT_EQ(criticalSchemaHash(schema), combine(combine(0, crc(&schema[0].slotCount, 4)), entry));
  // Any change of the schema changes the hash.
  auto other = schema;
  other[0].fields[3].maxLength = 61;
  EXPECT_NE(criticalSchemaHash(other), criticalSchemaHash(schema));
  EXPECT_EQ(criticalSchemaCombine(0, 0), 0u);
  EXPECT_EQ(criticalSchemaHash({}), 0u);
}

TEST_F(ResilientFilesTest, CriticalSlotsHoldInstancesWithTheirFields) {
  const auto schema = crashResilientAllowList();
  auto critical = ResilientCriticalStorage::create(schema, path("crit"), path("crit/_critical.bin"), nullptr);
  ASSERT_TRUE(critical);
  std::string data = bytes("crit/_critical.bin");
  ASSERT_EQ(data.size(), 864u);
  EXPECT_EQ(at<uint64_t>(data, 0), criticalSchemaHash(schema));
  EXPECT_EQ(data.find_first_not_of('\0', 8), std::string::npos);

  for (uint32_t instance = 1; instance <= 5; ++instance) critical->start(kFilesCall, instance);  // fifth: no slot
  critical->start(kFilesCall, 2);  // again: nothing changes
  critical->annotate(kFilesCall, 1,
                     {{"localCallId", MRKAnnotationValue(std::string(40, 'L'))},
                      {"signaling_id", MRKAnnotationValue(int64_t{7})},
                      {"isOutgoing", MRKAnnotationValue(int64_t{1})},
                      {"is_first_call_after_initialization", MRKAnnotationValue()},
                      {"is_connected", MRKAnnotationValue(true)},
                      {"not_a_field", "x"}});
  critical->annotate(kFilesCall, 9, {{"localCallId", "never started"}});
  data = bytes("crit/_critical.bin");
  EXPECT_EQ(at<int16_t>(data, 8), 5);   // activeInstances
  EXPECT_EQ(at<int16_t>(data, 10), 5);  // peakInstances
  const size_t slot0 = 12;
  // In use (0x80), localCallId (0x40), isOutgoing (bit 6: 0x02), is_first_call (bit 7: 0x01).
  EXPECT_EQ(static_cast<uint8_t>(data[slot0]), 0x80 | 0x40 | 0x02 | 0x01);
  EXPECT_EQ(at<uint32_t>(data, slot0 + 1), 1u);
  EXPECT_EQ(data.substr(slot0 + 5, 37), std::string(36, 'L') + '\0');
  EXPECT_EQ(data.substr(slot0 + 5 + 37, 11), std::string(11, '\0'));  // the integer wrote nothing
  EXPECT_EQ(at<int64_t>(data, slot0 + 5 + 37 + 11 + 81 + 61 + 2), 1);
  EXPECT_EQ(static_cast<uint8_t>(data[12 + 3 * 213]), 0x80);
  EXPECT_EQ(at<uint32_t>(data, 12 + 3 * 213 + 1), 4u);

  for (uint32_t instance = 1; instance <= 5; ++instance) critical->end(kFilesCall, instance);
  critical->end(kFilesCall, 1);  // not in flight any more
  data = bytes("crit/_critical.bin");
  EXPECT_EQ(at<int16_t>(data, 8), 0);
  EXPECT_EQ(at<int16_t>(data, 10), 5);
  EXPECT_EQ(data.find_first_not_of('\0', 12), std::string::npos);
}

TEST_F(ResilientFilesTest, PreviousCriticalFileIsReportedOrRefused) {
  const auto schema = crashResilientAllowList();
  {
    auto critical = ResilientCriticalStorage::create(schema, path("crit"), path("crit/_critical.bin"), nullptr);
    critical->start(kFilesCall, 11);
    critical->start(kFilesCall, 12);
    critical->annotate(kFilesCall, 12, {{"call_trigger", "push"}, {"isOutgoing", MRKAnnotationValue(int64_t{0})}});
    critical->end(kFilesCall, 11);
  }
  std::string error;
  auto previous = ResilientCriticalStorage::open(schema, path("crit/_critical.bin"), &error);
  ASSERT_TRUE(previous) << error;
  const auto report = previous->readReport();
  EXPECT_EQ(report.recordsRead, 0);
  ASSERT_EQ(report.recoveredMarkers.size(), 1u);
  EXPECT_EQ(report.recoveredMarkers[0].instanceKey, 12u);
  EXPECT_EQ(texts(report.recoveredMarkers[0].annotations),
            (std::vector<std::pair<std::string, std::string>>{
                {"call_trigger", "push"}, {"isOutgoing", "0"}, {"schema_ver", std::to_string(criticalEntryHash(schema[0]))}}));
  ASSERT_EQ(report.markerStatistics.size(), 1u);
  EXPECT_EQ(report.markerStatistics[0].slotsInUse, 1);
  EXPECT_EQ(report.markerStatistics[0].activeInstances, 1);
  EXPECT_EQ(report.markerStatistics[0].peakInstances, 2);
  previous.reset();

  const std::string good = bytes("crit/_critical.bin");
  auto otherId = schema;
  otherId[0].markerId = 0x1234;
  auto longer = schema;
  longer[0].fields[3].maxLength = 61;
  struct Case {
    const char* name;
    std::vector<CrashResilientMarkerSpec> schema;
    std::string data;
    const char* error;
  };
  const Case cases[] = {{"865 bytes", schema, good + '\0', "file too small"},
                        {"another marker id", otherId, good, "invalid schema"},
                        {"call_trigger of 61", longer, good, "file too small"},
                        {"empty", schema, "", "null file"}};
  for (const Case& c : cases) {
    writeBytes("crit/_critical.bin", c.data);
    error.clear();
    EXPECT_FALSE(ResilientCriticalStorage::open(c.schema, path("crit/_critical.bin"), &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST_F(ResilientFilesTest, CombinedStorageRoutesCriticalMarkersAndMergesReports) {
  const ResilientRunFiles files = runFiles();
  const auto schema = crashResilientAllowList();
  {
    std::shared_ptr<MRKResilientMarkerStorage> nonCritical =
        ResilientMarkerWithAttachmentsStorage::createForCurrentRun(files, {});
    std::shared_ptr<ResilientCriticalStorage> critical =
        ResilientCriticalStorage::create(schema, files.directory, files.critical, nullptr);
    ResilientCriticalAndNonCriticalStorage combined(nonCritical, critical);
    combined.onMarkerStart(kFilesCall, 1);
    combined.onMarkerStart(77, 2);
    combined.onMarkerAnnotate(kFilesCall, 1, {{"localCallId", "abc"}});
    combined.onMarkerAnnotate(77, 2, {{"step", "two"}});
    EXPECT_EQ(combined.onMarkerReserved(77, 2, 1, 2), 0);
    EXPECT_EQ(at<uint32_t>(bytes("run/_memmappedfile.bin"), 0), 1u);  // the critical marker has no record
  }
  auto combinedPrevious = std::make_shared<ResilientCriticalAndNonCriticalStorage>(
      ResilientMarkerWithAttachmentsStorage::openPreviousRun(files, 128),
      ResilientCriticalStorage::open(schema, files.critical, nullptr));
  const auto report = combinedPrevious->readReport();
  ASSERT_EQ(report.recoveredMarkers.size(), 2u);
  EXPECT_EQ(report.recoveredMarkers[0].markerId, kFilesCall);
  EXPECT_EQ(report.recoveredMarkers[0].annotations[0].key, "localCallId");
  EXPECT_EQ(report.recoveredMarkers[1].markerId, 77);
  EXPECT_EQ(texts(report.recoveredMarkers[1].annotations),
            (std::vector<std::pair<std::string, std::string>>{{"step", "two"}}));
  // The header is the record file's: the critical marker has no record there.
  EXPECT_EQ(report.recordsRead, 1);
  EXPECT_EQ(report.expectedRecords, 1);
  ASSERT_EQ(report.markerStatistics.size(), 1u);
  EXPECT_EQ(report.markerStatistics[0].activeInstances, 1);
  EXPECT_EQ(combinedPrevious->markerIds(), (std::unordered_set<int32_t>{kFilesCall, 77}));

  // Without a critical file every marker goes to the non-critical storage.
  ResilientCriticalAndNonCriticalStorage withoutCritical(
      ResilientMarkerWithAttachmentsStorage::createForCurrentRun(runFiles("run2"), {}), nullptr);
  withoutCritical.onMarkerStart(kFilesCall, 1);
  EXPECT_EQ(at<uint32_t>(bytes("run2/_memmappedfile.bin"), 0), 1u);
}

TEST_F(ResilientFilesTest, ProxyWithoutTargetDoesNothingAndWithOneForwards) {
  MRKResilientMarkerStorageProxy empty;
  empty.onMarkerStart(1, 1);
  empty.onMarkerAnnotate(1, 1, {{"k", "v"}});
  EXPECT_EQ(empty.onMarkerReserved(1, 1, 0, 0), 0);
  EXPECT_TRUE(empty.markerIds().empty());
  EXPECT_EQ(empty.readReport().formatVersion, 0);

  auto storage = ResilientMarkerWithAttachmentsStorage::createForCurrentRun(runFiles(), {});
  MRKResilientMarkerStorageProxy proxy(storage);
  proxy.onMarkerStart(5, 6);
  EXPECT_EQ(proxy.markerIds(), std::unordered_set<int32_t>{5});
  proxy.onMarkerEnd(5, 6);
  EXPECT_TRUE(proxy.markerIds().empty());
}

}  // namespace
