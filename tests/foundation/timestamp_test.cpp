/*
 * Checks conversions between platform dates and whole seconds, milliseconds and microseconds, then
 * QMDate, then the reading of integers from JSON values. Values out of range saturate and NaN
 * becomes 0. QMDate keeps a microsecond count, but works in whole milliseconds when it is made
 * from an interval, compared or turned into a date; only its archive carries the full count. Its
 * date is made on first request and then shared, also between threads.
 */
#include "foundation/timestamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/json_value_coercion.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/formats/property_list.h"

namespace foundation {
namespace {

using platform::Date;

TEST(Timestamp, MillisecondsAndMicrosecondsSplitBeforeConversion) {
  EXPECT_DOUBLE_EQ(dateWithMillisecondsSince1970(-1500)->timeIntervalSince1970(), -1.5);
  EXPECT_DOUBLE_EQ(dateWithMillisecondsSince1970(1700000000123)->timeIntervalSince1970(),
                   1700000000.123);
  // Dates count from 2001, so sub-microsecond error is expected this far from that epoch.
  EXPECT_NEAR(dateWithMicrosecondsSince1970(-2500001)->timeIntervalSince1970(), -2.500001, 1e-6);
  EXPECT_DOUBLE_EQ(dateWithSecondsSince1970(42)->timeIntervalSince1970(), 42.0);
  // A date holds a double, which may lie slightly below the wanted decimal, so the way back has to
  // round to the nearest unit. Cutting could turn 123 milliseconds into 122.
  EXPECT_EQ(millisecondsSince1970(*dateWithMillisecondsSince1970(1700000000123)), 1700000000123);
  EXPECT_EQ(microsecondsSince1970(*dateWithMicrosecondsSince1970(1700000000123456)),
            1700000000123456);
  // The extremes convert without overflow.
  auto far = dateWithMicrosecondsSince1970(std::numeric_limits<int64_t>::min());
  // The lowest int64 count of microseconds is about -9.22e12 seconds, so a result near zero or
  // above it would mean the value had wrapped.
  EXPECT_LT(far->timeIntervalSince1970(), -9.2e12);
}

TEST(Timestamp, RoundingRules) {
  struct Case {
    double interval;
    int64_t floored, rounded, ceiled, milliseconds;
  };
  // The intervals are exact binary fractions, so the ties are real ones: 0.0625 s is 62.5 ms and
  // gives 63, and -0.0625 s gives -63.
  const Case cases[] = {
      {0.0625, 0, 0, 1, 63},  // half a millisecond rounds away from zero
      {-0.5, -1, -1, 0, -500},
      {2.5, 2, 3, 3, 2500},
      {-0.0625, -1, 0, 0, -63},
  };
  for (const auto& c : cases) {
    auto d = Date::withTimeIntervalSince1970(c.interval);
    EXPECT_EQ(secondsSince1970Floored(*d), c.floored) << c.interval;
    // The plain form follows the floored one, so -0.0625 gives -1 and not 0.
    EXPECT_EQ(secondsSince1970(*d), c.floored) << c.interval;
    EXPECT_EQ(secondsSince1970Rounded(*d), c.rounded) << c.interval;
    EXPECT_EQ(secondsSince1970Ceiled(*d), c.ceiled) << c.interval;
    EXPECT_EQ(millisecondsSince1970(*d), c.milliseconds) << c.interval;
  }
}

TEST(Timestamp, NonFiniteAndHugeDatesSaturate) {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  auto nan = Date::withTimeIntervalSince1970(std::nan(""));
  auto inf = Date::withTimeIntervalSince1970(INFINITY);
  auto negInf = Date::withTimeIntervalSince1970(-INFINITY);
  auto huge = Date::withTimeIntervalSince1970(1e300);
  for (const auto& d : {nan}) {
    EXPECT_EQ(secondsSince1970(*d), 0);
    EXPECT_EQ(millisecondsSince1970(*d), 0);
    EXPECT_EQ(microsecondsSince1970(*d), 0);
  }
  // 1e300 is finite but beyond int64 in every unit, so it must end at the same limit as infinity.
  for (const auto& d : {inf, huge}) {
    EXPECT_EQ(secondsSince1970Rounded(*d), kMax);
    EXPECT_EQ(millisecondsSince1970(*d), kMax);
    EXPECT_EQ(microsecondsSince1970(*d), kMax);
  }
  EXPECT_EQ(secondsSince1970Ceiled(*negInf), kMin);
  EXPECT_EQ(microsecondsSince1970(*negInf), kMin);
  // Just beyond the millisecond range but within the seconds range.
  auto big = Date::withTimeIntervalSince1970(9.3e15);
  // 9.3e15 seconds are 9.3e18 milliseconds, above the int64 limit of about 9.22e18, while the
  // count of seconds still fits. The limit therefore applies after scaling to the unit.
  EXPECT_EQ(millisecondsSince1970(*big), kMax);
  EXPECT_EQ(secondsSince1970(*big), 9300000000000000);
  EXPECT_DOUBLE_EQ(dateByAddingMilliseconds(*dateWithSecondsSince1970(1), 250)->timeIntervalSince1970(),
                   1.25);
  EXPECT_DOUBLE_EQ(dateByAddingMicroseconds(*dateWithSecondsSince1970(1), -250000)->timeIntervalSince1970(),
                   0.75);
  EXPECT_DOUBLE_EQ(dateByAddingSeconds(*dateWithSecondsSince1970(1), 2)->timeIntervalSince1970(), 3);
}

TEST(QMDate, MillisecondPrecisionFromIntervals) {
  // 1.2345678 s is cut to 1234 ms and stored as 1234000 microseconds.
  auto d = QMDate::withTimeInterval(1.2345678);
  EXPECT_EQ(d->microseconds(), 1234000);
  EXPECT_DOUBLE_EQ(d->timeIntervalSince1970(), 1.234);
  // The cut goes toward zero; rounding down would give -1235000.
  EXPECT_EQ(QMDate::withTimeInterval(-1.2345678)->microseconds(), -1234000);
  EXPECT_EQ(QMDate::withTimeInterval(std::nan(""))->microseconds(), 0);
  EXPECT_EQ(QMDate::withTimeInterval(1e300)->microseconds(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(QMDate::withTimeInterval(-INFINITY)->microseconds(), std::numeric_limits<int64_t>::min());
  // 2.0005 s is 2000.5 ms, and the half is dropped here too.
  EXPECT_EQ(QMDate::withDate(*Date::withTimeIntervalSince1970(2.0005))->microseconds(), 2000000);
  auto now = QMDate::now();
  // A rough lower bound that catches a wrong unit: the current time in milliseconds would be about
  // a thousand times too small.
  EXPECT_GT(now->microseconds(), 1600000000000000);
}

TEST(QMDate, EqualWithinOneMillisecond) {
  auto a = QMDate::withMicroseconds(1700000000123001);
  auto b = QMDate::withMicroseconds(1700000000123999);
  auto c = QMDate::withMicroseconds(1700000000124000);
  // Both values fall in millisecond 1700000000123, so they are equal although 998 microseconds
  // apart.
  EXPECT_TRUE(a->isEqual(*b));
  // Equal objects must have equal hashes, or hashed collections would fail to find them.
  EXPECT_EQ(a->hash(), b->hash());
  // These are only 999 microseconds apart but lie in different milliseconds. Equality means the
  // same whole millisecond, not a distance below one.
  EXPECT_FALSE(a->isEqual(*c));
  EXPECT_FALSE(a->isEqual(*Date::withTimeIntervalSince1970(1700000000.123)));
  EXPECT_EQ(a->copy(), a);
  EXPECT_EQ(a->date(), a->date());  // made once, then kept
}

TEST(QMDate, ThreadsRacingToTheFirstDateAllGetTheOneKept) {
  // The race exists only until the first date is made, so each round needs a fresh value, and
  // several rounds give it more chances to show.
  for (int round = 0; round < 20; ++round) {
    auto value = QMDate::withMicroseconds(1700000000123001 + round);
    std::vector<platform::Ref<Date>> seen(4);
    std::vector<std::thread> threads;
    // Each thread writes to its own slot of a vector that is not resized, so the only contention
    // is inside date().
    for (auto& slot : seen) threads.emplace_back([&value, &slot] { slot = value->date(); });
    for (auto& thread : threads) thread.join();
    for (const auto& date : seen) {
      ASSERT_EQ(date, value->date());
      // The 1 to 20 microseconds beyond the millisecond do not appear in the date.
      EXPECT_DOUBLE_EQ(date->timeIntervalSince1970(), 1700000000.123);
    }
  }
}

TEST(QMDate, ArchivingKeepsMicroseconds) {
  QMDate::registerForCoding();
  // The count is negative and not a whole number of milliseconds, so a loss of precision or sign
  // in the archive would show.
  auto original = QMDate::withMicroseconds(-1234567890123457);
  platform::Ref<platform::Error> error;
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(original, &error);
  ASSERT_TRUE(data) << platform::describe(error);
  auto back = platform::cast<QMDate>(
      platform::KeyedUnarchiver::unarchivedObjectOfClass("QMDate", *data, &error));
  ASSERT_TRUE(back) << platform::describe(error);
  EXPECT_EQ(back->microseconds(), -1234567890123457);
  // The archive's one entry "microseconds" refers to a number object in "$objects".
  auto plist = platform::cast<platform::Dictionary>(platform::PropertyListSerialization::propertyListWithData(*data));
  auto objects = platform::cast<platform::Array>(plist->objectForKey("$objects"));
  ASSERT_TRUE(objects);
  bool found = false;
  for (const auto& o : *objects) {
    auto record = platform::cast<platform::Dictionary>(o);
    auto ref = record ? platform::cast<platform::Dictionary>(record->objectForKey("microseconds")) : nullptr;
    auto uid = ref ? platform::cast<platform::Number>(ref->objectForKey("CF$UID")) : nullptr;
    // Objects without such an entry, the class record for one, are passed over.
    if (!uid) continue;
    auto value = platform::cast<platform::Number>(objects->objectAtIndex(uid->unsignedLongLongValue()));
    found = value && value->longLongValue() == -1234567890123457;
  }
  EXPECT_TRUE(found);
}

// Archives made elsewhere hold the number object; this tree's earlier ones held it inline. Both
// read back exactly; an entry of another class is an error, not a silent 0.
TEST(QMDate, ReadsTheObjectFormAndTheEarlierInlineForm) {
  QMDate::registerForCoding();
  auto archive = [](const std::string& entry, const std::string& extraObject, const std::string& key = "microseconds") {
    return "<plist version=\"1.0\"><dict><key>$archiver</key><string>NSKeyedArchiver</string>"
           "<key>$version</key><integer>100000</integer><key>$top</key><dict><key>root</key>"
           "<dict><key>CF$UID</key><integer>1</integer></dict></dict><key>$objects</key><array>"
           "<string>$null</string><dict><key>" + key + "</key>" + entry +
           "<key>$class</key><dict><key>CF$UID</key><integer>2</integer></dict></dict>"
           "<dict><key>$classname</key><string>QMDate</string><key>$classes</key><array>"
           "<string>QMDate</string><string>NSObject</string></array></dict>" + extraObject + "</array></dict></plist>";
  };
  // References are positions in "$objects": 0 is "$null", 1 the record, 2 its class and 3 the
  // extra object. Reordering the pieces in the helper above would break these numbers.
  const std::string reference = "<dict><key>CF$UID</key><integer>3</integer></dict>";
  // An empty expected count means that reading must fail. A missing entry is not a failure and
  // reads as 0.
  const struct {
    const char* name;
    std::string xml;
    std::optional<int64_t> microseconds;
  } cases[] = {
      {"object form", archive(reference, "<integer>1700000000123456</integer>"), 1700000000123456},
      {"inline form", archive("<integer>-42000001</integer>", ""), -42000001},
      {"missing entry", archive("<integer>5</integer>", "", "other"), 0},
      {"text object", archive(reference, "<string>1700000000123456</string>"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Ref<platform::Error> error;
    auto date = platform::cast<QMDate>(
        platform::KeyedUnarchiver::unarchivedObjectOfClass("QMDate", *platform::dataOf(c.xml), &error));
    // A failure must give both no object and an error; the rest of the loop body would dereference
    // the date.
    if (!c.microseconds) {
      EXPECT_FALSE(date);
      EXPECT_TRUE(error);
      continue;
    }
    ASSERT_TRUE(date) << platform::describe(error);
    EXPECT_EQ(date->microseconds(), *c.microseconds);
  }
}

TEST(JSONValueCoercion, Int64AndNumericTests) {
  using platform::str;
  EXPECT_EQ(KVInt64FromJSONValue(platform::num(42)), 42);
  EXPECT_EQ(KVInt64FromJSONValue(platform::num(2.9)), 2);
  EXPECT_EQ(KVInt64FromJSONValue(platform::num(std::nan(""))), 0);
  EXPECT_EQ(KVInt64FromJSONValue(platform::num(1e300)), std::numeric_limits<int64_t>::max());
  // Leading space is skipped and reading stops at the first character that is not a digit.
  EXPECT_EQ(KVInt64FromJSONValue(str(" 123abc")), 123);
  EXPECT_EQ(KVInt64FromJSONValue(str("99999999999999999999")), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(KVInt64FromJSONValue(platform::arr({1})), 0);
  EXPECT_EQ(KVInt64FromJSONValue(nullptr), 0);

  struct Case {
    platform::Id value;
    bool numeric;
  };
  // Coercion gives 0 for arrays and null as well, so this test is what tells a real zero from no
  // number. Text "0" counts but "00" does not, and booleans count as numbers.
  const Case cases[] = {
      {str("0"), true},         {str("abc"), false},           {str("17"), true},
      {str("00"), false},       {platform::num(0), true},      {platform::boolean(false), true},
      {platform::dict(), false}, {platform::null(), false},     {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(KVIsNumericJSONValue(c.value), c.numeric) << platform::describe(c.value);
}

}  // namespace
}  // namespace foundation
