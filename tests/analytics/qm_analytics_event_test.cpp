// The application analytics event, radio types and the navigation records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "analytics/qm_analytics_event.h"
#include "platform/app/radio_access_technology.h"

namespace {

namespace t = platform::telephony;

TEST(QMAnalyticsEvent, MadeWithDefaults) {
  auto event = QMAnalyticsEventMake("ev");
  EXPECT_EQ(event->module(), "app");
  EXPECT_EQ(QMAnalyticsEventMake("ev", "feed")->module(), "feed");
  EXPECT_EQ(event->samplingRate(), 1u);
  EXPECT_EQ(event->tags(), 0);
  EXPECT_FALSE(event->logPreviousSessionID());
  // The time is in seconds since 1970 and is taken when the event is made. The wide margin of a
  // minute keeps a slow run from failing.
  EXPECT_NEAR(event->time(), platform::Date::now()->timeIntervalSince1970(), 60);
  EXPECT_EQ(event->extra()->count(), 0u);
  event->addTag(1);
  event->addTag(4);
  // Tags gather in one number: 1 and 4 are separate bits and give 5.
  EXPECT_EQ(event->tags(), 5);
}

// The setters differ on null: setNumber stores a null object under the key, while setString and
// setArray leave the event as it was. Numbers that are not finite become 0, since infinity and NaN
// have no form in JSON.
TEST(QMAnalyticsEvent, SettersSanitiseNumbersAndIgnoreNullValues) {
  const double inf = std::numeric_limits<double>::infinity();
  auto event = QMAnalyticsEventMake("ev");
  event->setNumber(platform::num(inf), "pos");
  event->setNumber(platform::num(-inf), "neg");
  event->setNumber(platform::num(std::nan("")), "nan");
  event->setNumber(platform::num(2.5), "real");
  event->setNumber(nullptr, "none");
  event->setString(platform::str("kept"), "s");
  // Comes after a real value for the same key, to show that a null string neither replaces nor
  // removes it.
  event->setString(nullptr, "s");
  event->setArray(nullptr, "a");
  event->setDictionary(platform::dict({{"x", 1}}), "d");
  event->setBool(true, "b");
  // Entries added in bulk pass through the same clean-up: the NaN among them is stored as 0 and
  // the string is kept.
  event->addEntriesFromDictionary(platform::dict({{"added_nan", std::nan("")}, {"added", "v"}}));

  auto extra = event->extra();
  // The whole dictionary is compared, so "a", which was only ever given a null array, must be
  // absent and not merely empty.
  EXPECT_TRUE(platform::isEqual(extra, platform::dict({{"pos", 0},
                                                       {"neg", 0},
                                                       {"nan", 0},
                                                       {"real", 2.5},
                                                       {"none", platform::null()},
                                                       {"s", "kept"},
                                                       {"d", platform::dict({{"x", 1}})},
                                                       {"b", true},
                                                       {"added_nan", 0},
                                                       {"added", "v"}})))
      << platform::describe(extra);
  // The kind of number is checked apart from its value: the replacement for infinity is an integer
  // 0, and the flag stays a boolean instead of turning into 1.
  auto zero = platform::cast<platform::Number>(event->objectForKey("pos"));
  EXPECT_TRUE(zero->isInteger());
  EXPECT_TRUE(platform::cast<platform::Number>(event->objectForKey("b"))->isBool());
  // A null value through the sanitising store removes the key.
  QMAnalyticsEventSetSanitizedValue(*event, nullptr, "s");
  EXPECT_FALSE(event->objectForKey("s"));
}

// Type 1 builds its text from the technology, and a null or unlisted technology gives plain
// "unknown" without the "mobile-" prefix. Types -1 and 3 give a fixed text even though a
// technology is passed, and 3 shares the text of 0. The expected texts are matched character for
// character, uneven separators included.
TEST(QMAnalyticsRadioType, FromConnectionTypeAndRadioTechnology) {
  const struct {
    int64_t type;
    const char* technology;
    const char* expected;
  } cases[] = {
      {-1, t::kRadioAccessTechnologyLTE, "not-detected-yet"},
      {2, nullptr, "wifi-none"},
      {0, nullptr, "none-none"},
      {3, t::kRadioAccessTechnologyLTE, "none-none"},
      {1, t::kRadioAccessTechnologyGPRS, "mobile-gprs"},
      {1, t::kRadioAccessTechnologyEdge, "mobile-edge"},
      {1, t::kRadioAccessTechnologyWCDMA, "mobile-wcdma"},
      {1, t::kRadioAccessTechnologyHSDPA, "mobile-hsdpa"},
      {1, t::kRadioAccessTechnologyHSUPA, "mobile-hsupa"},
      {1, t::kRadioAccessTechnologyCDMA1x, "mobile-cdma - 1xrtt"},
      {1, t::kRadioAccessTechnologyCDMAEVDORev0, "mobile-cdma.evdo_rev.0"},
      {1, t::kRadioAccessTechnologyCDMAEVDORevA, "mobile-cdma/evdo_rev.a"},
      {1, t::kRadioAccessTechnologyCDMAEVDORevB, "mobile-cmda-evdo_rev.b"},
      {1, t::kRadioAccessTechnologyeHRPD, "mobile-cdma/ehrpd"},
      {1, t::kRadioAccessTechnologyLTE, "mobile-lte"},
      {1, t::kRadioAccessTechnologyNR, "mobile-nr"},
      {1, t::kRadioAccessTechnologyNRNSA, "mobile-nrnsa"},
      {1, nullptr, "unknown"},
      {1, "RadioAccessTechnologySomethingNew", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QMAnalyticsRadioType(c.type, c.technology), c.expected) << c.type << " " << (c.technology ? c.technology : "(nil)");
  }
}

TEST(QMNavEvent, ModuleThenExtrasOverIt) {
  QMNavEvent plain(platform::str("feed"), nullptr);
  EXPECT_TRUE(platform::isEqual(plain.dictionaryRepresentation(), platform::dict({{"module", "feed"}})));
  // A null module still produces the key, holding a null object, so the record has a "module"
  // entry with or without a name.
  QMNavEvent none(nullptr, platform::dict({{"k", 1}}));
  EXPECT_TRUE(platform::isEqual(none.dictionaryRepresentation(), platform::dict({{"module", platform::null()}, {"k", 1}})));
  // The extras are laid over the module, so an extra that is itself called "module" wins.
  QMNavEvent replaced(platform::str("feed"), platform::dict({{"module", "other"}}));
  EXPECT_TRUE(platform::isEqual(replaced.dictionaryRepresentation(), platform::dict({{"module", "other"}})));
}

TEST(QMAnalyticsNavigationState, EqualWhenTheStepsAre) {
  QMAnalyticsNavigationState a;
  QMAnalyticsNavigationState b;
  EXPECT_TRUE(a.isEqual(b));
  // navEvents() gives access to the state's own array: adding to it changes what isEqual sees.
  a.navEvents()->addObject(platform::str("x"));
  EXPECT_FALSE(a.isEqual(b));
  b.navEvents()->addObject(platform::str("x"));
  EXPECT_TRUE(a.isEqual(b));
  // Equal states must hash alike, or a hashed collection could hold both or miss one on lookup.
  EXPECT_EQ(a.hash(), b.hash());
  // An object of another class is unequal, not an error.
  EXPECT_FALSE(a.isEqual(*platform::str("x")));
}

}  // namespace
