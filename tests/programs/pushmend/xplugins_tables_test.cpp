// Pushmend's generated registry tables, checked from the outside against the sockets, records and
// functions the program must carry. The test executable links the same table objects as the
// program and exports them, so the client layer's lookups by name are exercised too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "analytics/advertising_identifier.h"
#include "analytics/analytics_logging.h"
#include "analytics/corelogger/core_logger.h"
#include "apimodels/runtime/value_object.h"
#include "registry/socket_layouts.h"
#include "registry/xplugins.h"
#include "registry/xplugins_shared.h"
#include "registry/xplugins_tables.h"

namespace {

using Records = std::vector<std::vector<int32_t>>;

// Sockets whose records are plain function indexes: key -> records.
const std::map<int32_t, Records> kFunctionIndexSockets = {
    {0x0288C917, {{139}}},
    {0x04DB31C1, {{39, 42, 43}}},
    {0x08833C6D, {{142}}},
    {0x09277742, {{0}}},
    {0x0A30C0FC, {{140}}},
    {0x131EC96B, {{158, 160, 157}}},
    {0x1941D302, {{33}}},
    {0x19BCDCCD, {{159}}},
    {0x1A71C267, {{154}}},
    {0x1B0F750F, {{29}}},
    {0x1E49EA7F, {{4, 5, 6}}},
    {0x20598FF6, {{143}}},
    {0x24E2E671, {{128, 129, 130, 131}, {16, 17, 18, 19}}},
    {0x2AF2E26F, {{8}}},
    {0x2E6BC759, {{9}}},
    {0x30CA9623, {{146}}},
    {0x31D752CC, {{123, 125}}},
    {0x3234CDD0, {{38}}},
    {0x35E0E965, {{138}}},
    {0x389718ED, {{134}}},
    {0x3CB9B8F8, {{40, 41}}},
    {0x400A843E, {{27}}},
    {0x40D12708, {{13}}},
    {0x420DBD84, {{31}}},
    {0x42555BC5, {{22}}},
    {0x42E57278, {{124}}},
    {0x47459A71, {{20}}},
    {0x49C3E1C6, {{23, 24, 25}}},
    {0x4BD7698A, {{145}}},
    {0x4CB44502, {{30}}},
    {0x4CCFDBF5, {{161, 162}}},
    {0x4D2AC9B2, {{35, 36}}},
    {0x4D8D8957, {{136}}},
    {0x4E2EF8D8, {{0, 28}}},
    {0x4EF19FF1, {{1}}},
    {0x52E8164D, {{7}}},
    {0x53F23ABC, {{10, 11, 12}}},
    {0x57C8C4E3, {{1, 141}}},
    {0x5A64705F, {{14, 15}}},
    {0x5E004293, {{21}}},
    {0x5F882B8E, {{148}}},
    {0x6967D03B, {{153}}},
    {0x6B54701E, {{126}}},
    {0x6B7BE84A, {{34}}},
    {0x6CDB2D8C, {{-1, 155, 156}}},
    {0x6D615ACF, {{137, 152}}},
    {0x6FD7C4E2, {{149}, {44}, {45}}},
    {0x72F52519, {{144}}},
    {0x7783D0EA, {{26}}},
    {0x77B4B861, {{151}}},
    {0x7AF02E37, {{135}}},
    {0x7D6BA18B, {{147}}},
    {0x7F487375, {{127, 132, 133}}},
};

// These five sockets carry names, order values or numbers besides function indexes, so they cannot
// go in kFunctionIndexSockets, whose test reads every word as an index. Each has its records
// checked in a test of its own. With the 53 keys of that map they make the 58 sockets with
// plug-ins.
constexpr int32_t kContentMutators = 0x63B46E71;
constexpr int32_t kStartupHooks = 0x00EF6EC0;
constexpr int32_t kMarkerPolicyVersion = 0x295C13AD;
constexpr int32_t kNameToNumber = 0x46C4B47B;
constexpr int32_t kModelClasses = 0x30627313;

// The two groups, 106 and 68 keys, add up to 174, and 174 + 58 gives the 232 rows of the table. A
// socket that gains its first plug-in has to move from here to kFunctionIndexSockets or to the
// constants above, and the counts 174 and 58 change with it. The grouping and order serve the
// reader only, since the keys are compared as a set.
const std::vector<int32_t> kEmptySockets = {
    // Looked up by code of the program (106).
    0x00EA21B6, 0x047177C3, 0x05A11714, 0x060D066A, 0x0972D6A8, 0x09F981DF, 0x0A32CE96,
    0x0C1C7CE7, 0x0C78958D, 0x0CB16459, 0x0DB2385F, 0x10E05F90, 0x12AE3F73, 0x13047F54,
    0x14D1F19D, 0x194D8699, 0x1A5C5DB2, 0x1BBBE369, 0x1BF234E3, 0x1CFD05EC, 0x1DE79F72,
    0x1F6763EE, 0x225A5382, 0x22F63603, 0x24D60117, 0x256F086E, 0x29506B85, 0x2984D741,
    0x298CEDEA, 0x2A032854, 0x2CC1923F, 0x2D167755, 0x2E344667, 0x2FAD41EC, 0x3012A2C1,
    0x30364BE2, 0x30452C20, 0x30B1EC22, 0x30FCBA76, 0x319B945D, 0x3528035B, 0x35F04654,
    0x37BAD395, 0x37EF1177, 0x385CD837, 0x3BDFEC67, 0x3C91E270, 0x3E537C05, 0x3ED09BA9,
    0x43B769ED, 0x43BC8B21, 0x443A54C8, 0x44AD0340, 0x48726C07, 0x494BD701, 0x4A89EF0A,
    0x4ABD4E2F, 0x4B008459, 0x4D64DCB3, 0x4EFF8376, 0x4FE68134, 0x50133D15, 0x501BEF62,
    0x50C5F8D8, 0x5182B4AF, 0x52E28861, 0x549DE9A0, 0x55B928F8, 0x5612FFD3, 0x562743A5,
    0x57172C8F, 0x572BC33A, 0x577C8C8B, 0x584F9074, 0x5D548F12, 0x5D6C999B, 0x5E4905C5,
    0x63115934, 0x67AEEDFA, 0x67B41D54, 0x683B9E18, 0x68B60309, 0x6B4300AE, 0x6C23EC6A,
    0x6C5699FF, 0x6D5D8C84, 0x6F880763, 0x70132697, 0x70A6612A, 0x70F35313, 0x71837B5E,
    0x7438B09E, 0x750F34A8, 0x75515291, 0x768F8B9F, 0x77A7C811, 0x7809D31F, 0x7912AEA6,
    0x7A9B60CB, 0x7BBED77C, 0x7D55CC36, 0x7E23DFC5, 0x7E616B94, 0x7EDE5DCB, 0x7F62EC02,
    0x7FCDDEE2,
    // Looked up by no code of the program (68).
    0x0228C78D, 0x04074C0F, 0x047F2E19, 0x080BBD2E, 0x0D086231, 0x0ECAE4AB, 0x12485CCF,
    0x14DCD9A6, 0x164733E3, 0x1721439A, 0x1DDC8BBA, 0x1F260586, 0x1F2FDDDD, 0x23DE794D,
    0x25604E9B, 0x265F9D1D, 0x2B6C5E20, 0x2B9C9091, 0x2D90F808, 0x2DCAE19C, 0x31E51544,
    0x3277239F, 0x338F0F44, 0x34D272AB, 0x3805E187, 0x383F562F, 0x396A101D, 0x39929CBC,
    0x3C1046B6, 0x3DB9B883, 0x3F0CAAB0, 0x3FDFBD3A, 0x40957B1C, 0x415EC527, 0x42AE7EC8,
    0x42C4F2EC, 0x47B11AF0, 0x49308599, 0x4A85657E, 0x4CD85B46, 0x4EF5E0C1, 0x5094471C,
    0x51969D14, 0x519B02BD, 0x5305DB0E, 0x535531B3, 0x568E2D2F, 0x56D9F4FA, 0x5C75D512,
    0x5CD0E851, 0x5E9AF148, 0x63A299F2, 0x64ADBAF2, 0x65E2E84E, 0x665F304B, 0x667ACBBE,
    0x66826471, 0x674B5C86, 0x67DE887F, 0x688D455A, 0x6D3868DB, 0x6D5C9D6F, 0x7029D151,
    0x70FCC274, 0x74044958, 0x7432BCC3, 0x78E345A5, 0x7E09800B,};

// A missing key fails the calling test and yields a count of -1, which no expected record count
// equals, so it cannot be mistaken for an empty socket with count 0. EXPECT is used because
// gtest's ASSERT macros need a function that returns void.
XPluginsDataPair dataOf(int32_t key) {
  XPluginsSocketGetter getter = XPluginsGetDataPair(key);
  EXPECT_NE(getter, nullptr) << std::hex << key;
  return getter != nullptr ? getter() : XPluginsDataPair{nullptr, -1};
}

std::span<const XPluginsSocketRow> socketTable() {
  return {XPluginsSocketTable, XPluginsSocketTableCount};
}

TEST(PushmendSocketTable, Has232SortedUniqueKeysInTheDeclaredRange) {
  ASSERT_EQ(XPluginsSocketTableCount, 232u);
  // Strict less-than checks order and uniqueness at once, as two equal neighbours fail it too.
  // Together with the first and last key below, it places every key between 0x00EA21B6 and
  // 0x7FCDDEE2, so all of them are positive.
  for (size_t i = 1; i < socketTable().size(); ++i) {
    EXPECT_LT(socketTable()[i - 1].key, socketTable()[i].key) << "row " << i;
  }
  EXPECT_EQ(socketTable().front().key, 0x00EA21B6);
  EXPECT_EQ(socketTable().back().key, 0x7FCDDEE2);
  for (const XPluginsSocketRow& row : socketTable()) EXPECT_EQ(row.padding, 0);
}

TEST(PushmendSocketTable, EveryKeyIsFoundAndItsNeighboursAreNot) {
  // The keys are collected first because a neighbour of one key may itself be a key, and then it
  // must not be expected to be missing.
  std::set<int32_t> keys;
  for (const XPluginsSocketRow& row : socketTable()) keys.insert(row.key);
  for (const XPluginsSocketRow& row : socketTable()) {
    EXPECT_EQ(XPluginsGetDataPair(row.key), row.getter) << std::hex << row.key;
    // The nearest misses on both sides show that the lookup needs an exact match: 0x00EA21B6 is
    // found, 0x00EA21B5 must give null. Adding 1 cannot overflow, because the greatest key is
    // below INT32_MAX.
    for (int32_t neighbour : {row.key - 1, row.key + 1}) {
      if (keys.count(neighbour) == 0) {
        EXPECT_EQ(XPluginsGetDataPair(neighbour), nullptr) << std::hex << neighbour;
      }
    }
  }
}

TEST(PushmendSocketTable, KeyZeroUnknownAndNegativeKeysGiveNull) {
  // The values cover each way to miss: 0 and 1 lie below the first key, 0x7FFFFFFF above the last,
  // and 0x12345678 in the gap between 0x10E05F90 and 0x12485CCF. The negative ones sort before
  // every row only when keys are compared as signed numbers.
  for (int32_t key : {0, 1, 0x12345678, 0x7FFFFFFF, -1, INT32_MIN}) {
    EXPECT_EQ(XPluginsGetDataPair(key), nullptr) << std::hex << key;
  }
}

TEST(PushmendSocketTable, The174SocketsWithoutPluginsShareTheEmptyGetter) {
  // The size is checked on the vector, before the set is built, since a key listed twice would
  // vanish in the set.
  ASSERT_EQ(kEmptySockets.size(), 174u);
  XPluginsDataPair empty = XPluginsEmptySocketGetter();
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.count, 0);
  std::set<int32_t> expected(kEmptySockets.begin(), kEmptySockets.end());
  std::set<int32_t> actual;
  for (const XPluginsSocketRow& row : socketTable()) {
    // A socket counts as empty by the address of its getter, not by the count it returns. A getter
    // of its own that returned no records would land among the sockets with plug-ins in the next
    // test.
    if (row.getter == &XPluginsEmptySocketGetter) actual.insert(row.key);
  }
  EXPECT_EQ(actual, expected);
}

TEST(PushmendSocketTable, The58SocketsWithPluginsEachHaveAGetterOfTheirOwn) {
  std::set<int32_t> expected;
  for (const auto& [key, records] : kFunctionIndexSockets) expected.insert(key);
  expected.insert({kContentMutators, kStartupHooks, kMarkerPolicyVersion, kNameToNumber,
                   kModelClasses});
  ASSERT_EQ(expected.size(), 58u);
  std::set<int32_t> actual;
  std::set<XPluginsSocketGetter> getters;
  for (const XPluginsSocketRow& row : socketTable()) {
    if (row.getter != &XPluginsEmptySocketGetter) {
      actual.insert(row.key);
      getters.insert(row.getter);
    }
  }
  EXPECT_EQ(actual, expected);
  // Getters are gathered in a set, so two sockets that shared one would leave 57 entries here
  // although all 58 keys were present.
  EXPECT_EQ(getters.size(), 58u);
}

TEST(PushmendSocketRecords, FunctionIndexSocketsHoldTheListedIndexes) {
  for (const auto& [key, expected] : kFunctionIndexSockets) {
    SCOPED_TRACE(testing::Message() << std::hex << key);
    XPluginsDataPair pair = dataOf(key);
    // The count is in records, not in words. It must match before the words are read, because the
    // span below takes its length from it and the loop indexes up to the expected number of
    // records.
    ASSERT_EQ(pair.count, static_cast<int32_t>(expected.size()));
    const size_t width = expected.front().size();
    // All records of one socket have the same width, so they can be read as one flat run of words.
    // For 0x24E2E671 the count is 2 and the width 4, which gives 8 words; record 1 is words 4 to
    // 7, that is 16, 17, 18, 19.
    auto words = XPluginsRecords<int32_t>({pair.data, static_cast<int32_t>(pair.count * width)});
    for (size_t r = 0; r < expected.size(); ++r) {
      std::vector<int32_t> record(words.begin() + r * width, words.begin() + (r + 1) * width);
      EXPECT_EQ(record, expected[r]) << "record " << r;
    }
  }
}

TEST(PushmendSocketRecords, ContentMutatorsInPipelineOrder) {
  auto records = XPluginsRecords<ContentMutatorRecord>(dataOf(kContentMutators));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_STREQ(records[0].identifier, "foa_delivery_logging");
  EXPECT_EQ(records[0].order, 0);
  EXPECT_EQ(records[0].shouldRun, 46);
  // This mutator's indexes do not rise in the order the fields are checked: 46, then 48 for the
  // expiry, then 47 for the run. Exchanging the last two would call the wrong one of its
  // functions.
  EXPECT_EQ(records[0].timeWillExpire, 48);
  EXPECT_EQ(records[0].run, 47);
  EXPECT_STREQ(records[1].identifier, "lumora_notification_service_extension");
  EXPECT_EQ(records[1].order, 8);
  EXPECT_EQ(records[1].shouldRun, 1);
  EXPECT_EQ(records[1].timeWillExpire, 2);
  EXPECT_EQ(records[1].run, 3);
}

// The position in the array gives the run order, not the function index: hook 150 stands before
// hook 32. Sorting these records by index would turn the order round.
TEST(PushmendSocketRecords, StartupHooksInRunOrder) {
  auto records = XPluginsRecords<StartupHookRecord>(dataOf(kStartupHooks));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_STREQ(records[0].name, "QMSetupDebugTerminalLoggerIfNeeded");
  EXPECT_EQ(records[0].hook, 150);
  EXPECT_STREQ(records[1].name, "KVInitLanguageOverride");
  EXPECT_EQ(records[1].hook, 32);
}

TEST(PushmendSocketRecords, NamedRecords) {
  auto version = XPluginsRecords<NamedFunctionRecord>(dataOf(kMarkerPolicyVersion));
  ASSERT_EQ(version.size(), 1u);
  EXPECT_STREQ(version[0].name, "mrk_config_version");
  EXPECT_EQ(version[0].function, 37);
  auto numbers = XPluginsRecords<NameNumberRecord>(dataOf(kNameToNumber));
  ASSERT_EQ(numbers.size(), 1u);
  EXPECT_STREQ(numbers[0].name, "perf");
  // This record is where the default sampling rate of 1 for "perf" comes from; the analytics
  // socket test expects that rate for the event, and -3 for a name that is not listed.
  EXPECT_EQ(numbers[0].number, 1);
  EXPECT_EQ(numbers[0].padding2, 0);
}

// Row i must name function 49 + i, so row 0 has 49 and row 73 has 122. A new model class therefore
// shifts the index of every class sorted after it, and the functions from 123 on, which other
// expectations here give as plain numbers.
TEST(PushmendSocketRecords, ModelClassesAreSortedByteWiseAndNameFunctions49To122) {
  auto records = XPluginsRecords<ModelClassRecord>(dataOf(kModelClasses));
  ASSERT_EQ(records.size(), 74u);
  EXPECT_STREQ(records.front().name, "QMAPIActionButtonPartner");
  EXPECT_STREQ(records.back().name, "QMAPIUserSettingBundlesInfo");
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].function, static_cast<int32_t>(49 + i)) << records[i].name;
    EXPECT_EQ(std::strncmp(records[i].name, "QMAPI", 5), 0) << records[i].name;
    if (i > 0) {
      // The comparison is by byte value and strict, so a name listed twice fails as well as one
      // out of order.
      EXPECT_LT(std::strcmp(records[i - 1].name, records[i].name), 0) << records[i].name;
    }
    // Each row's function is the model class of the same name.
    const QMAPIValueObjectClass* found =
        XPluginsInvokeFunctionIndex<const QMAPIValueObjectClass*()>(records[i].function);
    ASSERT_NE(found, nullptr) << records[i].name;
    EXPECT_STREQ(found->name, records[i].name);
    // The lookup by name must return the very object that the row's function returns, not an equal
    // copy, so callers may compare classes by address.
    EXPECT_EQ(QMModelClassForName(records[i].name), found);
  }
  // This name has the common prefix and sorts between the first and last rows, so the miss happens
  // inside the table's range and not at its edges.
  EXPECT_EQ(QMModelClassForName("QMAPIMediaAchievementsInfo"), nullptr);
}

TEST(PushmendFunctionTable, Has163EntriesEndingWithTheRegistryItself) {
  ASSERT_EQ(XPluginsFunctionTableCount, 163u);
  for (uint32_t i = 0; i < 163; ++i) {
    EXPECT_NE(XPluginsGetFuncPtr(i), nullptr) << i;
    EXPECT_EQ(XPluginsGetFuncPtr(i), XPluginsFunctionTable[i]) << i;
  }
  // The last two entries are the registry's own functions, and 161 and 162 are the pair that
  // socket 0x4CCFDBF5 lists. If functions are added before them, that record and these numbers
  // have to move together.
  EXPECT_EQ(XPluginsGetFuncPtr(162), reinterpret_cast<XPluginsFunctionPtr>(&XPluginsGetFuncPtr));
  EXPECT_EQ(XPluginsGetFuncPtr(161), reinterpret_cast<XPluginsFunctionPtr>(&XPluginsFunctionInfo));
  // 163 is the first index past the end. 0xFFFFFFFF is what -1 becomes as an unsigned index, so a
  // record that holds -1 in place of a function resolves to null too.
  EXPECT_EQ(XPluginsGetFuncPtr(163), nullptr);
  EXPECT_EQ(XPluginsGetFuncPtr(0xFFFFFFFFu), nullptr);
}

TEST(PushmendFunctionTable, FunctionInfoAnswersForValidIndexesOnly) {
  // Starting from 7 shows that the zeros expected below were really written by the call.
  int32_t number = 7;
  uint8_t flag = 7;
  const char* module = nullptr;
  EXPECT_TRUE(XPluginsFunctionInfo(162, &number, &flag, &module));
  EXPECT_EQ(number, 0);
  EXPECT_EQ(flag, 0);
  EXPECT_STREQ(module, "__MAIN");
  // Each output pointer may be null, so a caller can ask only whether an index is valid.
  EXPECT_TRUE(XPluginsFunctionInfo(0, nullptr, nullptr, nullptr));

  // The outputs are set to known values again, because a refused index must return false and leave
  // all three as they were.
  number = 7;
  flag = 7;
  module = "untouched";
  EXPECT_FALSE(XPluginsFunctionInfo(163, &number, &flag, &module));
  EXPECT_EQ(number, 7);
  EXPECT_EQ(flag, 7);
  EXPECT_STREQ(module, "untouched");
  EXPECT_FALSE(XPluginsFunctionInfo(0xFFFFFFFFu, &number, &flag, &module));
}

TEST(PushmendFunctionTable, ListLookupIsAlwaysNull) {
  // Even 0x63B46E71, which has records in the socket table, gives null through this lookup.
  for (int32_t key : {0, 0x63B46E71, -1}) EXPECT_EQ(XPluginsGetListLookupDataPair(key), nullptr);
}

// No function of the table aborts when called: the table holds no placeholder (the build refuses
// one in a program's manifest) and every index resolves. The application analytics functions
// (127 to 133) answer nil inside the extension, which the shared logger getters pass on.
TEST(PushmendFunctionTable, HoldsNoPlaceholderAndTheApplicationAnalyticsAnswerNil) {
  EXPECT_TRUE(xplugins::placeholderFunctions().empty());
  for (uint32_t index = 0; index < 163; ++index) EXPECT_NE(XPluginsGetFuncPtr(index), nullptr) << index;
  // The two loops are split by signature: 128 to 131 take no argument, while 127, 132 and 133 take
  // one object. An index must be invoked with the type its function was defined with, since the
  // table keeps only untyped pointers and nothing checks the call.
  for (uint32_t index : {128u, 129u, 130u, 131u}) {
    EXPECT_EQ(XPluginsInvokeFunctionIndex<platform::Id()>(index), nullptr) << index;
  }
  for (uint32_t index : {127u, 132u, 133u}) {
    EXPECT_EQ(XPluginsInvokeFunctionIndex<platform::Id(const platform::Id&)>(index, platform::str("x")), nullptr)
        << index;
  }
  EXPECT_EQ(KVAnalyticsSharedLoggers::sharedAnalytics(), nullptr);
  EXPECT_EQ(KVAnalyticsSharedLoggers::loggerForIdentity(nullptr), nullptr);
}

TEST(PushmendFunctionTable, SharedFunctionsStandAtEachOfTheirIndexes) {
  auto at = [](uint32_t index) { return XPluginsGetFuncPtr(index); };
  // Functions of different signatures are cast to the table's pointer type so that their addresses
  // can be compared; they are never called through it.
  auto fn = [](auto* function) { return reinterpret_cast<XPluginsFunctionPtr>(function); };
  // The shared extension logger serves the second record of 0x24E2E671 as well as 0x400A843E.
  for (uint32_t index : {16u, 17u, 18u, 19u, 27u}) EXPECT_EQ(at(index), fn(&KVAnalyticsSharedExtensionLogger)) << index;
  // Socket 0x131EC96B lists three of these as 158, 160, 157, which is identifier, request, status,
  // so its record order differs from the index order. 159 belongs to socket 0x19BCDCCD.
  EXPECT_EQ(at(157), fn(&KVTrackingAuthorizationStatus));
  EXPECT_EQ(at(158), fn(&KVAdvertisingIdentifier));
  EXPECT_EQ(at(159), fn(&KVGatedAdvertisingIdentifier));
  EXPECT_EQ(at(160), fn(&KVRequestTrackingAuthorization));
  // With the advertising switch socket empty, no identifier leaves through either socket.
  EXPECT_EQ(XPluginsInvokeFunctionIndex<platform::Ref<platform::String>()>(158), nullptr);
  EXPECT_EQ(XPluginsInvokeFunctionIndex<platform::Ref<platform::String>()>(159), nullptr);
  // Function 0 serves two sockets: it is the only index in 0x09277742 and the first of the pair in
  // 0x4E2EF8D8. Changing what it returns affects both.
  EXPECT_EQ(XPluginsInvokeFunctionIndex<platform::Id()>(0)->description(), "com.halvern.familydeviceid.backup.appdeviceid.v2");
}

TEST(PushmendClientLayer, FindsTheProgramsOwnExportsByName) {
  // The lookup by name and the direct call must reach the same getter, which shows that the client
  // layer found this executable's own exports.
  EXPECT_EQ(XPluginsLookupDataPair(kContentMutators), XPluginsGetDataPair(kContentMutators));
  EXPECT_EQ(XPluginsLookupFuncPtrExport(162),
            reinterpret_cast<XPluginsFunctionPtr>(&XPluginsGetFuncPtr));
  EXPECT_EQ(XPluginsLookupFuncPtr(25, 0), XPluginsGetFuncPtr(25));
  EXPECT_EQ(XPluginsLookupFuncPtr(163, 0), nullptr);
  // Function 25 is the third index of socket 0x49C3E1C6. The value is the largest finite double,
  // and the literal has enough digits to name it exactly, so plain equality is right here.
  EXPECT_EQ(XPluginsInvokeFunctionIndex<double()>(25), 1.7976931348623157e308);
}

TEST(PushmendClientLayer, TheApplicationObjectSocketYieldsNilInAnExtension) {
  // The socket is not empty: it lists function 33, and the nil is that function's answer. The
  // index check after it shows that the call put -1 back.
  EXPECT_EQ(XPluginsCallSocket1941D302(), nullptr);
  EXPECT_EQ(XPluginsCurrentPluginIndex, -1);
}

TEST(PushmendClientLayerDeathTest, AnUnknownKeyThroughTheAbortPathEndsTheProcess) {
  // The empty pattern matches any output, so only the end of the process is checked. gtest runs
  // the statement in a child process, which lets the test go on afterwards. Key 0 gets no special
  // treatment and ends the process like an unknown key.
  EXPECT_DEATH((void)XPluginsLookupDataPairOrAbort(0x12345678), "");
  EXPECT_DEATH((void)XPluginsLookupDataPairOrAbort(0), "");
}

}  // namespace
