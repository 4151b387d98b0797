/*
 * Checks that records, optional integers and parallel value and key arrays become platform
 * dictionaries and numbers, and that text becomes a URL only if already valid. Dictionaries are
 * compared as JSON text, so one string shows both which keys are present and what they hold.
 */
#include "foundation/record_dictionaries.h"

#include <gtest/gtest.h>

#include "foundation/url_from_string.h"
#include "platform/formats/json.h"

namespace {

// Sorted keys give the text a fixed order, without which the string comparisons would depend on
// dictionary order.
std::string json(const platform::Id& object) {
  return platform::JSONSerialization::stringWithJSONObject(object, platform::JSONSerialization::kWritingSortedKeys);
}

TEST(RecordDictionaries, ShortKeyRecordsLeaveAbsentOptionalsOut) {
  struct Case {
    QMShortKeyRecord record;
    const char* expected;
  };
  // The third member is a plain integer with no flag, so "i" is written even when it is 0.
  const Case cases[] = {
      {{}, R"({"i":0})"},
      {{{5, 1}, {}, 7, {}, {}, {}}, R"({"d":5,"i":7})"},
      {{{1, 1}, {2, 1}, -3, {4, 1}, {5, 1}, {INT64_MIN, 1}}, R"({"d":1,"e":2,"i":-3,"l":4,"p":5,"s":-9223372036854775808})"},
      // Only the flag value 1 engages a value.
      {{{9, 0}, {9, 2}, 1, {9, 255}, {0, 1}, {}}, R"({"i":1,"p":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json(QMShortKeyDictionaryFromRecord(c.record)), c.expected);
}

TEST(RecordDictionaries, OptionalIntegersAndNonNilObjects) {
  EXPECT_EQ(QMNumberFromOptionalInt64({42, 0}), nullptr);
  ASSERT_NE(QMNumberFromOptionalInt64({INT64_MAX, 1}), nullptr);
  // INT64_MAX has no exact double, so a detour through floating point would show here.
  EXPECT_EQ(QMNumberFromOptionalInt64({INT64_MAX, 1})->longLongValue(), INT64_MAX);

  EXPECT_EQ(QMDictionaryWithNonNilObjects(nullptr, nullptr, 0)->count(), 0u);
  // A null value skips its key (which is not read, so it may be null too); a later equal key wins.
  const platform::Id values[] = {platform::num(1), nullptr, platform::num(3), platform::num(4)};
  const platform::Id keys[] = {platform::str("a"), nullptr, platform::str("c"), platform::str("a")};
  EXPECT_EQ(json(QMDictionaryWithNonNilObjects(values, keys, 4)), R"({"a":4,"c":3})");
  // With a count of 1 the later "a" is not reached, so the first value stays.
  EXPECT_EQ(json(QMDictionaryWithNonNilObjects(values, keys, 1)), R"({"a":1})");
}

TEST(RecordDictionaries, SwiftURLFormWithoutEncoding) {
  EXPECT_EQ(foundation::QMURLFromSwiftString(std::nullopt), nullptr);
  ASSERT_NE(foundation::QMURLFromSwiftString("lumora://create?x=1"), nullptr);
  EXPECT_EQ(foundation::QMURLFromSwiftString("lumora://create?x=1")->absoluteString(), "lumora://create?x=1");
  EXPECT_EQ(foundation::QMURLFromSwiftString("https://a.b/with space"), nullptr) << "nothing is encoded";
}

}  // namespace
