// The locale-code → language-identifier table.
#include "analytics/locale_language_identifiers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Flattens one row into plain strings so that rows compare with ==. A code without a row gives an
// empty vector, which is also what an empty list would give; the count check in the first test
// keeps those two cases apart.
std::vector<std::string> identifiersOf(const char* code) {
  std::vector<std::string> out;
  auto list = platform::cast<platform::Array>(KVLocaleLanguageIdentifiers()->objectForKey(platform::str(code)));
  if (!list) return out;
  for (const platform::Id& item : list->objects()) out.push_back(platform::cast<platform::String>(item)->utf8());
  return out;
}

TEST(LocaleLanguageIdentifiers, HoldsTheFortyFourRowsInTableOrder) {
  const auto& table = KVLocaleLanguageIdentifiers();
  ASSERT_TRUE(table);
  EXPECT_EQ(table.get(), KVLocaleLanguageIdentifiers().get());  // made once
  std::vector<std::string> codes;
  // Codes are gathered in enumeration order, so the positions checked below pin the order of the
  // rows as well as their number.
  table->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
    codes.push_back(platform::cast<platform::String>(key)->utf8());
    auto list = platform::cast<platform::Array>(value);
    // A fatal check inside the lambda leaves only this callback: the enumeration goes on and the
    // size check below still runs.
    ASSERT_TRUE(list);
    EXPECT_GE(list->count(), 1u);
    EXPECT_LE(list->count(), 3u);
  });
  // Fatal, because indexing positions 12 to 14 of a shorter vector would be undefined.
  ASSERT_EQ(codes.size(), 44u);
  EXPECT_EQ(codes.front(), "af_ZA");
  EXPECT_EQ(codes[12], "fa_IR");
  EXPECT_EQ(codes[13], "kv_HA");  // between fa_IR and fi_FI, as the product lists it
  EXPECT_EQ(codes[14], "fi_FI");
  EXPECT_EQ(codes.back(), "zh_TW");
}

TEST(LocaleLanguageIdentifiers, RowsKeepTheirOrderAndUnknownCodesHaveNone) {
  const struct {
    const char* code;
    std::vector<std::string> expected;
  } cases[] = {
      {"tl_PH", {"fil", "tl"}},
      {"zh_CN", {"zh", "zh-CN", "zh-Hans"}},
      {"zh_HK", {"zh-HK", "zh-Hant-HK"}},
      {"zh_TW", {"zh-Hant", "zh-TW"}},
      {"en_XA", {"en-CX"}},
      {"es_LA", {"es"}},
      {"kv_HA", {"zu"}},
      {"en_AU", {}},
      {"en-US", {}},  // the system's separator is not the table's
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(identifiersOf(c.code), c.expected) << c.code;
}

}  // namespace
