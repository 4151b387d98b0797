// Parameter-map text helpers, the request data's once-only loading with the parser and start-up
// container caches, and the translation maps built from a list. The file formats themselves are
// checked end to end through rvz-store (tests/tools/rvz_store_params_test.py).
#include "rezadivuzizu/params/params_map.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "rezadivuzizu/core/specifier.h"
#include "rezadivuzizu/core/stable_translation.h"
#include "rezadivuzizu/params/request_data.h"
#include "tests/platform/files/planted_files.h"
#include "tests/platform/files/scratch_directory.h"

namespace {

using namespace rezadivuzizu;
namespace fs = std::filesystem;

// Checks the parameter-map code from the bottom up: splitting and number reading first, then file
// names and specifier packing, then whole maps written to a scratch folder and loaded. The loading
// tests go through the parser directly or through request data, which parses on first use and may
// share its parser by path. Lists are often compared as pointers, so equality there means the same
// loaded object and not just equal contents. The start-up test depends on its order of calls,
// because each step changes what the container cache holds.
TEST(ParamsText, SplitKeepsOrDropsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(splitStringView(',', "a,,b,", false), (V{"a", "", "b", ""}));
  EXPECT_EQ(splitStringView(',', "a,,b,", true), (V{"a", "b"}));
  EXPECT_EQ(splitStringView(',', "", false), (V{""}));
  EXPECT_EQ(splitStringView(',', "", true), V{});
}

// The default 7 marks a refused piece, and no row has 7 as its real value. A leading plus, a
// space, a 0x prefix or trailing text refuses the whole piece. The range limits differ: 4294967295
// fits the unsigned reader but makes the signed one fall back.
TEST(ParamsText, NumbersReadWholePiecesOnly) {
  struct Case {
    std::string_view piece;
    int base;
    uint32_t unsignedValue;
    int32_t signedValue;
  };
  const Case cases[] = {
      {"2F", 16, 0x2F, 0x2F},       {"2f", 16, 0x2F, 0x2F},       {"12", 10, 12, 12},
      {"-1", 10, 7, -1},            {"+1", 10, 7, 7},             {" 1", 10, 7, 7},
      {"0x1", 16, 7, 7},            {"", 10, 7, 7},               {"1a", 10, 7, 7},
      {"4294967295", 10, 4294967295u, 7}, {"4294967296", 10, 7, 7}, {"-2147483648", 10, 7, INT32_MIN},
      {"--1", 10, 7, 7},            {"-", 10, 7, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseUnsignedOrDefault(c.piece, 7, c.base), c.unsignedValue) << c.piece;
    EXPECT_EQ(parseSignedOrDefault(c.piece, 7, c.base), c.signedValue) << c.piece;
  }
}

// The two checks part only on "a": a single letter will do for a parameter but not for a
// configuration. Digits alone fail, also after one underscore, while a letter or a second
// underscore makes the token pass.
TEST(ParamsText, NameTokens) {
  struct Case {
    std::string_view text;
    bool config, param;
  };
  const Case cases[] = {{"feed", true, true}, {"a", false, true},     {"12", false, false}, {"_12", false, false},
                        {"_a", true, true},   {"_", false, false},    {"", false, false},   {"1a", true, true},
                        {"__", true, true},   {"_1_", true, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(isConfigNameToken(c.text), c.config) << c.text;
    EXPECT_EQ(isParamNameToken(c.text), c.param) << c.text;
  }
}

// Only "True" with a capital reads as true here, unlike the overrides JSON, which takes "true" and
// "1". Numbers must use up the whole text, so "12 " gives 0 and "2.5x" gives 0.0. An unknown type
// such as 6 yields the variant's alternative 4 and tag 0.
TEST(ParamsText, ValuesOfQuestionLines) {
  EXPECT_EQ(std::get<bool>(paramValueFromText("True", 1).value), true);
  EXPECT_EQ(std::get<bool>(paramValueFromText("true", 1).value), false);
  EXPECT_EQ(std::get<int64_t>(paramValueFromText("-9223372036854775808", 2).value), INT64_MIN);
  EXPECT_EQ(std::get<int64_t>(paramValueFromText("12 ", 2).value), 0);
  EXPECT_EQ(std::get<double>(paramValueFromText("2.5", 4).value), 2.5);
  EXPECT_EQ(std::get<double>(paramValueFromText("2.5x", 4).value), 0.0);
  EXPECT_EQ(std::get<std::string>(paramValueFromText("a b", 3).value), "a b");
  EXPECT_EQ(paramValueFromText("2", 4).tag, 4);
  EXPECT_EQ(paramValueFromText("x", 6).value.index(), 4u);
  EXPECT_EQ(paramValueFromText("x", 6).tag, 0);
}

TEST(ParamsFiles, UnitTypesAndNamesPaths) {
  EXPECT_EQ(unitTypeFromMapFileName("/d/params_map_v4_u7.txt"), 7);
  EXPECT_EQ(unitTypeFromMapFileName("params_map_v4_x.txt"), 0);
  EXPECT_EQ(unitTypeFromMapFileName("/d/params_map_kRezadiVuzizuAdminId.txt"), 4);
  EXPECT_EQ(unitTypeFromMapFileName("/d/params_map.txt"), 0);
  // Only the last path component counts, so a folder named like a v4 map doesn't lend its unit to
  // the file in it. The names path likewise replaces the prefix in the file name and leaves the
  // folder as it is.
  EXPECT_EQ(unitTypeFromMapFileName("/params_map_v4_u1/params_map.txt"), 0);
  EXPECT_EQ(paramsNamesPathFor("/a/params_map_x/params_map_v4_u2.txt"), "/a/params_map_x/params_names_v4_u2.txt");
  EXPECT_EQ(paramsNamesPathFor("/a/params_map.txt"), "");
}

TEST(ParamsFiles, SpecifierPacking) {
  config_meta_t r;
  r.slotId = 0x1234;
  r.localParamIndex = 0xABC;
  r.configIndex = 7;
  r.valueType = 3;
  r.unitType = 6;
  r.specifierFlag60 = 1;
  r.specifierFlag61 = 1;
  EXPECT_TRUE(fitsSpecifierLayout(r));
  // The slot takes bits 0 to 15, the parameter index starts at bit 16, the configuration index at
  // 32, the type at 48 and the unit at 54. The two flags take bits 60 and 61, hence 3 shifted by
  // 60.
  EXPECT_EQ(localSpecifierOf(r), 0x1234u | 0xABCull << 16 | 7ull << 32 | 3ull << 48 | 6ull << 54 | 3ull << 60);
  // Each change pushes one field just out of range, such as unit 64 where six bits end at 63. The
  // configuration id isn't part of the local form but is still limited to 20 bits. The unary plus
  // turns each lambda into a function pointer, as the braced list needs a single type.
  for (auto broken : {+[](config_meta_t& m) { m.configIndex = -1; }, +[](config_meta_t& m) { m.slotId = 0x10000; },
                      +[](config_meta_t& m) { m.localParamIndex = 0x10000; },
                      +[](config_meta_t& m) { m.unitType = 64; },
                      +[](config_meta_t& m) { m.configId = 0x100000; }}) {
    config_meta_t m = r;
    broken(m);
    EXPECT_FALSE(fitsSpecifierLayout(m));
  }
}

class RequestDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of this process's own: the test's own run and its executable's whole run may go at once.
    scratch_ = std::make_unique<platform::testing::ScratchDirectory>("rvz_params");
    ASSERT_FALSE(scratch_->path().empty());
    dir_ = scratch_->path();
  }
  void TearDown() override { scratch_.reset(); }
  std::string writeMap(const std::string& name, const std::string& text) {
    auto path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // caller opens it.
    std::ofstream(path) << text;
    return path;
  }
  fs::path dir_;
  std::unique_ptr<platform::testing::ScratchDirectory> scratch_;
};

// Three parameters under two configurations. Configuration numbers are hexadecimal, so feed's 12
// is looked up as 0x12 in the translation test.
constexpr const char* kMap = "v2,m,2\n*feed,0,12\na,1,4\nb,2,8\n*ads,0,9\nc,3,10\nEND\n";

TEST_F(RequestDataTest, TextMapHeaders) {
  struct Case {
    const char* text;
    const char* name;
    int32_t count;
    size_t records;
  };
  // The count comes from the header line and not from counting: the first row says 3 but holds one
  // configuration. An unknown version such as v3 costs the name and count, yet the records are
  // still kept.
  const Case cases[] = {
      {"v2,the-map,3\n*c,0,1\na,1\n", "the-map", 3, 1},
      {"v3,the-map,3\n*c,0,1\na,1\n", "", -1, 1},
      {"END\nv2,,late,x\n*c,0,1\na,1\n", "late", -1, 1},  // empty pieces skipped; "END" first
      {"*c,0,1\na,1\n", "", -1, 0},  // the first line is the header whatever it is: a has no configuration
  };
  for (const auto& c : cases) {
    auto path = writeMap("params_map.txt", c.text);
    KVRezadiVuzizuParamsMapParser parser;
    parser.parseFile(path);
    EXPECT_EQ(parser.mapName(), c.name) << c.text;
    EXPECT_EQ(parser.paramRecords()->size(), c.records) << c.text;
    KVRezadiVuzizuParamsMapHeader header;
    // This succeeds even for a first line that isn't a known header, so callers must look at the
    // name and the count of -1 to tell.
    ASSERT_TRUE(readParamsMapHeaderOfFile(path, &header));
    if (std::string_view(c.text).starts_with("END")) continue;  // the header reader looks at line 1 only
    EXPECT_EQ(header.name, c.name) << c.text;
    EXPECT_EQ(header.configCount, c.count) << c.text;
  }
}

// A v4 map: the 30 header bytes, the name and one entry per parameter (configuration 7, slot = index).
std::string v4Map(std::string_view name, uint16_t parameters) {
  std::string out(30, '\0');
  auto put16 = [&](size_t at, uint16_t v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>(v >> 8);
  };
  put16(2, 12);
  put16(4, 0x7FFF);
  put16(6, 1);
  put16(8, parameters);
  put16(28, static_cast<uint16_t>(name.size()));
  out.append(name);
  for (uint64_t i = 0; i < parameters; ++i) {
    // For i = 1 the entry is 0x700200010800, written low byte first as 00 08 01 00 02 70 00 00.
    // Parameter indexes start at 1 while slots start at 0.
    const uint64_t entry = 7ull << 44 | (i + 1) << 32 | i << 16 | 1ull << 11;
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<char>((entry >> (8 * b)) & 0xFF));
  }
  return out;
}

TEST_F(RequestDataTest, AV4MapNameIsCutAtItsFirstZeroByte) {
  // The explicit length 5 keeps the bytes after the zero. The entries therefore start at byte 35,
  // and a parser that moved on by the cut length of 2 would read them from the wrong place.
  const std::string path = writeMap("params_map_v4_u0.txt", v4Map(std::string_view("ab\0cd", 5), 2));
  KVRezadiVuzizuParamsMapParser parser;
  parser.parseFile(path);
  EXPECT_TRUE(parser.succeeded());
  EXPECT_EQ(parser.mapName(), "ab");
  EXPECT_EQ(parser.paramRecords()->size(), 2u);  // the whole name is skipped all the same
  KVRezadiVuzizuParamsMapHeader header;
  ASSERT_TRUE(readParamsMapHeaderOfFile(path, &header));
  EXPECT_EQ(header.name, "ab");
  EXPECT_EQ(header.configCount, 1);
}

// Maps and names files planted as a FIFO, a directory, a link or a file above the reader's cap are
// read as missing at once: an empty list, no names, and no wait for a writer.
TEST_F(RequestDataTest, PlantedMapsAndNamesFilesReadAsMissing) {
  // Opening a FIFO for reading can block until a writer appears, so the guard has to exist before
  // the first file is planted.
  planted::HangGuard guard;
  const std::string v4 = v4Map("m", 3);
  for (planted::Kind kind : planted::kAll) {
    SCOPED_TRACE(planted::nameOf(kind));
    const fs::path dir = dir_ / std::to_string(static_cast<int>(kind));
    fs::create_directories(dir);
    // The v4 cap is the format's largest map; text maps and names files have 4 MiB.
    planted::plant(kind, (dir / "params_map_v4_u0.txt").string(), v4, 30 + 128 + 8 * 60000);
    planted::plant(kind, (dir / "params_map.txt").string(), kMap, 4 << 20);
    KVRezadiVuzizuParamsMapParser v4Parser, textParser;
    v4Parser.parseFile((dir / "params_map_v4_u0.txt").string());
    EXPECT_TRUE(v4Parser.paramRecords()->empty());
    textParser.parseFile((dir / "params_map.txt").string());
    EXPECT_TRUE(textParser.paramRecords()->empty());
    KVRezadiVuzizuParamsMapHeader header;
    EXPECT_FALSE(readParamsMapHeaderOfFile((dir / "params_map_v4_u0.txt").string(), &header));

    // A sound map beside a planted names file: the records, without names.
    const fs::path beside = dir / "names";
    fs::create_directories(beside);
    std::ofstream(beside / "params_map_v4_u0.txt", std::ios::binary) << v4;
    // This text would name configuration 7, parameter 1, which is the map's first record. Its
    // empty name therefore shows that the planted file wasn't used.
    planted::plant(kind, (beside / "params_names_v4_u0.txt").string(), R"(["7:feed:1:alpha"])", 4 << 20);
    KVRezadiVuzizuParamsMapParser named;
    named.parseFile((beside / "params_map_v4_u0.txt").string());
    ASSERT_EQ(named.paramRecords()->size(), 3u);
    EXPECT_EQ(named.paramRecords()->front().paramName, "");
  }
}

TEST_F(RequestDataTest, SharedParsersGiveTheSameListAndParseOnce) {
  auto path = writeMap("params_map.txt", kMap);
  // Building the objects reads nothing. The file is removed before "own" first asks for its list,
  // which is why "own" ends up with an empty list.
  KVRezadiVuzizuRequestData first(path, true), second(path, true), own(path, false);
  auto list = first.paramList();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);
  fs::remove(path);  // the cache answers without reading the file again
  EXPECT_EQ(second.paramList(), list);
  EXPECT_EQ(own.paramList()->size(), 0u);  // its own parser finds no file
  EXPECT_EQ(first.paramList(), list);      // loaded once per request data
  ASSERT_TRUE(first.namedParams());
  EXPECT_EQ(first.requestSchemaHash(), "m");  // the map's identifier
  EXPECT_EQ(own.requestSchemaHash(), "");
}

TEST_F(RequestDataTest, ConcurrentFirstUseLoadsOnce) {
  auto path = writeMap("params_map.txt", kMap);
  KVRezadiVuzizuRequestData data(path, false);
  std::vector<std::shared_ptr<const KVRezadiVuzizuParamList>> seen(8);
  std::vector<std::thread> threads;
  // The vector has its final size before any thread starts, and each thread writes only its own
  // element. The index is captured by value because the loop goes on changing it.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = data.paramList(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

TEST_F(RequestDataTest, TranslationMapsFromTheList) {
  auto path = writeMap("params_map.txt", kMap);
  auto data = std::make_shared<KVRezadiVuzizuRequestData>(path, false);
  KVRezadiVuzizuStableSpecifierTranslationTable table(data);
  // c: configuration 9 (ordinal 1), parameter index 3, double slot 0.
  uint64_t stable = kSpecifierStableBit | 4ull << 48 | 2ull << 54 | 9ull << 28 | 3ull << 16;
  EXPECT_EQ(table.translate(stable), 4ull << 48 | 2ull << 54 | 1ull << 32 | 3ull << 16);
  EXPECT_EQ(data->configKeyToLocalIndex()->at(0x12), 0u);
}

TEST_F(RequestDataTest, StartupContainersByLevel) {
  int builds = 0;
  auto list = std::make_shared<const KVRezadiVuzizuParamList>(1);
  KVRezadiVuzizuStartupConfigRecord record;
  record.unitType = 3;
  record.recordNumber = 41;
  record.texts = {"a", "b", "c", "d", "e"};
  auto factory = [&](int32_t level) {
    // The level is captured by value because the outer call has returned by the time the factory
    // runs, while the counter and the list live as long as the test.
    return [&, level](int32_t, KVRezadiVuzizuStartupConfigRecord) {
      ++builds;
      auto c = std::make_shared<KVRezadiVuzizuStartupConfigContainer>();
      c->level = level;
      c->paramList = list;
      c->schemaHash = "hash-" + std::to_string(level);
      return c;
    };
  };
  // The failed request isn't remembered: once the factories are set, the same level gives a
  // container.
  EXPECT_EQ(startupContainerFor(record, 1), nullptr);  // no factories: not usable
  record.level1Factory = factory(1);
  record.level2Factory = factory(2);
  auto one = startupContainerFor(record, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(startupContainerFor(record, 1), one);
  auto two = startupContainerFor(record, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->level, 2);
  EXPECT_EQ(startupContainerFor(record, 1), two);  // a higher level serves lower requests
  // One build per level: the repeated level 1 requests are answered from the cache, the last of
  // them by the level 2 container.
  EXPECT_EQ(builds, 2);

  KVRezadiVuzizuRequestData data("/nonexistent/params_map.txt", false);
  // The record has to be set before the first list request, since request data loads only once.
  // With no map at that path, the list can come only from the cached container.
  data.startupRecord = record;
  EXPECT_EQ(data.paramList(), list);
  EXPECT_EQ(data.requestSchemaHash(), "hash-2");  // the cached level-2 container serves level 1
}

}  // namespace
