/*
 * Pins down how values are read from a loosely typed dictionary. A reader gives the stored value,
 * a conversion of it, or the caller's fallback, and a stored Null counts as no value. Key paths
 * add an error for a walk that breaks off early, the callback form tells an absent key from a Null
 * one, and the setter drops null input.
 */
#include "foundation/safe_access.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace foundation {
namespace {

using platform::arr;
using platform::boolean;
using platform::dict;
using platform::Id;
using platform::null;
using platform::num;
using platform::str;

TEST(SafeAccess, NullReadsAsNothingEverywhere) {
  // The key is present here and holds a Null object, so a reader that only looked for a missing
  // key would hand that object out.
  auto d = dict({{"n", null()}});
  EXPECT_EQ(qm_objectForKeyOrNil(*d, "n"), nullptr);
  EXPECT_EQ(qm_stringForKeyOrNil(*d, "n"), nullptr);
  EXPECT_EQ(qm_arrayForKeyOrNil(*d, "n"), nullptr);
  EXPECT_EQ(qm_dictionaryForKeyOrNil(*d, "n"), nullptr);
  EXPECT_EQ(qm_urlForKeyOrNil(*d, "n"), nullptr);
  EXPECT_TRUE(qm_boolForKey(*d, "n", true));
  EXPECT_FALSE(qm_boolForKey(*d, "n"));
  EXPECT_EQ(qm_integerForKey(*d, "n", 7), 7);
  EXPECT_EQ(qm_stringForKey(*d, "n", str("dflt"))->utf8(), "dflt");
  EXPECT_EQ(qm_objectForKeyOrNil(*d, Id()), nullptr);  // a null key is absent
}

TEST(SafeAccess, TypedReadersCheckTheClass) {
  auto inner = dict({{"k", 1}});
  auto d = dict({{"s", "text"}, {"n", 3}, {"a", arr({1})}, {"d", inner}});
  EXPECT_EQ(qm_stringForKeyOrNil(*d, "s")->utf8(), "text");
  EXPECT_EQ(qm_stringForKeyOrNil(*d, "n"), nullptr);
  EXPECT_EQ(qm_arrayForKeyOrNil(*d, "s"), nullptr);
  EXPECT_EQ(qm_arrayForKeyOrNil(*d, "a")->count(), 1u);
  EXPECT_EQ(qm_dictionaryForKeyOrNil(*d, "d"), inner);
  // "a" holds an array, so the dictionary reader falls back to the value passed in, just as it
  // would for a missing key.
  EXPECT_EQ(qm_dictionaryForKey(*d, "a", inner), inner);
  // The fallback may itself be null and is then returned as it is.
  EXPECT_EQ(qm_stringForKey(*d, "missing", nullptr), nullptr);
  // Keys of other classes work too.
  auto byNumber = dict({{1, "one"}});
  EXPECT_EQ(qm_stringForKeyOrNil(*byNumber, num(1))->utf8(), "one");
}

TEST(SafeAccess, ScalarsFromNumbersAndText) {
  auto d = dict({{"digits", "42"},
                 {"arr", arr({1})},
                 {"yes", "YES"},
                 {"t", boolean(true)},
                 {"real", 2.75},
                 {"huge", "1e400"},
                 {"hugeInt", "123456789012345678901234567890"},
                 {"nanNumber", std::nan("")},
                 {"big", 1e300},
                 {"inf", INFINITY}});
  EXPECT_EQ(qm_integerForKey(*d, "digits", -1), 42);
  // An array has no integer reading, so the fallback -1 comes back and not 0.
  EXPECT_EQ(qm_integerForKey(*d, "arr", -1), -1);
  EXPECT_TRUE(qm_boolForKey(*d, "yes"));
  EXPECT_TRUE(qm_boolForKey(*d, "t"));
  EXPECT_FALSE(qm_boolForKey(*d, "arr"));
  // The fraction is cut off, not rounded: 2.75 gives 2.
  EXPECT_EQ(qm_integerForKey(*d, "real", 0), 2);
  EXPECT_DOUBLE_EQ(qm_doubleForKey(*d, "digits", 0), 42.0);
  EXPECT_FLOAT_EQ(qm_floatForKey(*d, "real", 0), 2.75f);
  EXPECT_EQ(qm_floatForKey(*d, "missing", 1.5f), 1.5f);
  // Values beyond every range: saturation for integers, infinity for floats, never UB.
  EXPECT_EQ(qm_integerForKey(*d, "hugeInt", 0), std::numeric_limits<long long>::max());
  EXPECT_EQ(qm_integerForKey(*d, "big", 0), std::numeric_limits<long long>::max());
  EXPECT_EQ(qm_integerForKey(*d, "inf", 0), std::numeric_limits<long long>::max());
  // NaN is a stored number, so the fallback 5 is not used; the conversion itself gives 0.
  EXPECT_EQ(qm_integerForKey(*d, "nanNumber", 5), 0);
  // 1e300 is finite as a double but far above the largest float, about 3.4e38. The text "1e400" in
  // the next check is too large even for a double.
  EXPECT_TRUE(std::isinf(qm_floatForKey(*d, "big", 0)));
  EXPECT_TRUE(std::isinf(qm_floatForKey(*d, "huge", 0)));
  EXPECT_TRUE(std::isnan(qm_floatForKey(*d, "nanNumber", 0)));
}

TEST(SafeAccess, URLs) {
  auto url = platform::URL::withString("https://h/p");
  auto d = dict({{"url", url}, {"text", "https://h/q"}, {"bad", "https://h/a b"}, {"n", 1}});
  EXPECT_EQ(qm_urlForKeyOrNil(*d, "url"), url);
  EXPECT_EQ(qm_urlForKeyOrNil(*d, "text")->absoluteString(), "https://h/q");
  EXPECT_EQ(qm_urlForKeyOrNil(*d, "bad"), nullptr);  // no encoding of invalid characters
  // A number is not turned into text first, so it gives no URL.
  EXPECT_EQ(qm_urlForKeyOrNil(*d, "n"), nullptr);
}

TEST(SafeAccess, KeyPaths) {
  auto d = dict({{"a", dict({{"b", "leaf"}, {"n", null()}, {"a", dict({{"b", 1}})}})}});
  struct Case {
    const char* path;
    bool fails;
    const char* result;  // description, or nullptr for no value
  };
  // In the last row the empty middle component finds nothing while "b" is still to come, so it
  // fails like "a.x.y". The empty path has nothing left to walk, so it gives no value and no
  // error.
  const Case cases[] = {
      {"a.b.c", true, nullptr},     // runs through a string
      {"a.b", false, "leaf"},
      {"a.x", false, nullptr},      // missing at the end: no error
      {"a.x.y", true, nullptr},     // missing before the end
      {"a.n", false, nullptr},      // Null at the end reads as nothing
      {"a.a.b", false, "1"},        // repeated component names
      {"", false, nullptr},
      {"a..b", true, nullptr},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that an error from one row cannot be taken for the result of the
    // next.
    platform::Ref<platform::Error> error;
    Id value = qm_objectForKeyPath(*d, c.path, &error);
    if (c.fails) {
      ASSERT_TRUE(error) << c.path;
      // The failing rows share one domain and code with empty user info, so a caller learns that
      // the path broke but not at which component.
      EXPECT_EQ(error->domain(), "Safe Dictionary Domain");
      EXPECT_EQ(error->code(), 100);
      EXPECT_EQ(error->userInfo()->count(), 0u);
    } else {
      EXPECT_FALSE(error) << c.path;
    }
    EXPECT_EQ(value ? value->description() : std::string("<none>"),
              c.result ? c.result : "<none>")
        << c.path;
  }
  // A path naming a dictionary returns it; no error pointer is fine.
  EXPECT_TRUE(platform::isKind<platform::Dictionary>(qm_objectForKeyPath(*d, "a")));
  // This path fails, and with no error pointer given the null result is the only sign of it.
  EXPECT_EQ(qm_objectForKeyPath(*d, "a.b.c"), nullptr);
}

TEST(SafeAccess, WithObjectCallsOnceOrNever) {
  auto d = dict({{"n", null()}, {"v", 5}});
  struct Case {
    const char* key;
    bool ignoreIfMissing;
    int calls;
    bool withValue;
  };
  // The flag matters only when the key is absent. "n" is present with a Null, so the callback
  // still runs once, with a null argument, although the flag is true.
  const Case cases[] = {
      {"missing", true, 0, false},
      {"missing", false, 1, false},
      {"n", true, 1, false},
      {"v", true, 1, true},
  };
  for (const auto& c : cases) {
    std::vector<Id> seen;
    // The callback has to run before the call returns, since the recorded values are counted
    // straight afterwards.
    qm_withObjectForKeyOrNil(*d, c.key, c.ignoreIfMissing, [&](const Id& v) { seen.push_back(v); });
    // Must stop the test on a mismatch, because seen[0] is read below.
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.calls)) << c.key;
    if (c.calls == 1) {
      EXPECT_EQ(seen[0] != nullptr, c.withValue) << c.key;
    }
  }
}

TEST(SafeAccess, SetIfNotNil) {
  auto d = platform::mdict({{"k", "old"}});
  // None of these three calls may change the dictionary: a Null value, a null value and a null key
  // are each ignored, and in particular a null does not remove the old entry.
  qm_setIfNotNilObject(*d, null(), "k");
  qm_setIfNotNilObject(*d, nullptr, "k");
  qm_setIfNotNilObject(*d, str("x"), Id());
  EXPECT_EQ(d->objectForKey("k")->description(), "old");
  EXPECT_EQ(d->count(), 1u);
  qm_setIfNotNilObject(*d, str("new"), "k");
  EXPECT_EQ(d->objectForKey("k")->description(), "new");
}

}  // namespace
}  // namespace foundation
