// The product mutator's checks, suppression events, received-notification tracker and routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "notificationservice/contact_store_plugin.h"
#include "notificationservice/product/product_test_support.h"
#include "notificationservice/product_mutator.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/intents/intents.h"

namespace {

using platform::Ref;
using producttest::ProductMutatorTest;
using producttest::MutatorRun;

// Reads the tracker's list straight from the group defaults, in stored order, so the checks see
// what was really written. A missing key gives an empty vector. Entries must be text, as each one
// is read as a string.
std::vector<std::string> receivedList() {
  std::vector<std::string> out;
  if (auto stored = producttest::groupDefaults()->arrayForKey(kQMNotificationTrackerReceivedNotificationsKey)) {
    for (const auto& object : *stored) out.push_back(platform::cast<platform::String>(object)->utf8());
  }
  return out;
}

// Replaces the stored list with old-0 up to old-(count - 1), oldest first, without going through
// the tracker. That is how a test gets a list longer than the tracker itself would leave.
void storeReceivedList(size_t count) {
  auto array = std::make_shared<platform::MutableArray>();
  for (size_t i = 0; i < count; ++i) array->addObject(platform::str("old-" + std::to_string(i)));
  producttest::groupDefaults()->setObject(array, kQMNotificationTrackerReceivedNotificationsKey);
}

// Runs the mutator once per row. Whatever the row, the content must arrive unchanged and the
// received and will-display events must be logged once; only the suppression event differs. The
// rows also show that accounts come from the logged-in list: "no accounts" has session user 123
// and still counts as none, and "neither matches" logs 123 and 77, not session user 55.
TEST_F(ProductMutatorTest, ChecksOnlyLogAndEveryNotificationIsDeliveredOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> loggedIn;
    std::vector<std::string> sessionUsers;
    Ref<platform::Dictionary> payload;
    const char* reason;  // null: no suppression event
    const char* ids;     // the logged "device_logged_in_user_ids" as JSON, null when absent
  };
  // In "u of another type" account 123 is logged in, but the payload's u is a number and not text,
  // so it matches nobody. "neither matches" leaves out "abc" and the empty key, which do not read
  // as integers, and keeps the stored order, giving [123,77]. Without a u, a matching text wxrid
  // is enough.
  const Case cases[] = {
      {"repeat", {"123"}, {"123"}, platform::dict({{"pi", "seen"}, {"u", "123"}}), kSuppressionReasonRepeat, nullptr},
      {"no accounts", {}, {"123"}, platform::dict({{"pi", "p1"}, {"u", "123"}}), kSuppressionReasonNoAccounts, "[]"},
      {"addressed user logged in", {"123"}, {"123"}, platform::dict({{"pi", "p1"}, {"u", "123"}}), nullptr, nullptr},
      {"second candidate logged in", {"123"}, {"123"}, platform::dict({{"pi", "p1"}, {"wxrid", "123"}}), nullptr, nullptr},
      {"u of another type", {"123"}, {"123"}, platform::dict({{"pi", "p1"}, {"u", 123}}), kSuppressionReasonLoggedOut,
       "[123]"},
      {"neither matches", {"123", "abc", "", "77"}, {"55"}, platform::dict({{"pi", "p1"}, {"u", "9"}, {"wxrid", "8"}}),
       kSuppressionReasonLoggedOut, "[123,77]"},
      // Keys are read as payload integers are: an optional sign, digits only, within 64 bits.
      {"signed and unreadable keys", {"+7", "-8", " 9", "9 ", "++1", "99999999999999999999"}, {"55"},
       platform::dict({{"pi", "p1"}, {"u", "9"}}), kSuppressionReasonLoggedOut, "[7,-8]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // gtest calls SetUp once per test, not per row. Without this call the "p1" of one row would be
    // a repeat in the next, and the event counts would add up across rows.
    SetUp();
    producttest::setLoggedInUserPKs(c.loggedIn);
    producttest::setSessionUsers(c.sessionUsers);
    // Has to follow SetUp, which wipes the list. Only the first row carries the identifier "seen",
    // so only that row is a repeat.
    QMNotificationTrackerRecordReceived("123", "seen", 1.0);
    MutatorRun run(c.payload);
    lumoraMutatorRun(run.pluginContent());
    EXPECT_EQ(run.completions(), 1);  // the plain path completes before returning
    ASSERT_TRUE(run.delivered());
    // original() is a separate copy, so a change made in place to the content the plug-in holds
    // would show up here.
    EXPECT_TRUE(run.delivered()->isEqual(*run.original()));

    auto suppressed = producttest::eventsNamed("qm_notification_suppressed");
    if (c.reason == nullptr) {
      EXPECT_TRUE(suppressed.empty());
    } else {
      ASSERT_EQ(suppressed.size(), 1u);
      EXPECT_TRUE(platform::isEqual(suppressed[0]->objectForKey("reason"), platform::str(c.reason)));
      auto ids = suppressed[0]->objectForKey("device_logged_in_user_ids");
      // An absent key and an empty list are different results: a repeat logs no ids at all, while
      // "no accounts" logs "[]".
      if (c.ids == nullptr) {
        EXPECT_FALSE(ids);
      } else {
        ASSERT_TRUE(ids);
        EXPECT_EQ(platform::JSONSerialization::stringWithJSONObject(ids, 0), c.ids);
      }
    }
    EXPECT_EQ(producttest::eventsNamed("qm_notification_received").size(), 1u);
    EXPECT_EQ(producttest::eventsNamed("qm_notification_will_display").size(), 1u);
  }
}

TEST_F(ProductMutatorTest, ReceivedListKeepsTheNewest52) {
  // The 53rd new identifier drops the oldest.
  storeReceivedList(52);
  // 52 stored entries plus "new" make 53, so old-0 goes and old-1 moves to the front.
  MutatorRun run(platform::dict({{"pi", "new"}, {"u", "42"}}));
  lumoraMutatorRun(run.pluginContent());
  auto list = receivedList();
  ASSERT_EQ(list.size(), 52u);
  EXPECT_EQ(list.front(), "old-1");
  EXPECT_EQ(list.back(), "new");
  // The run supplies its own time, so only a lower bound can be checked. The direct calls below
  // pass a time and can be compared exactly.
  EXPECT_GT(producttest::groupDefaults()->doubleForKey("QMNotificationTrackerLastReceivedTimestamp_42"), 1.6e9);

  // A list that grew past the limit elsewhere is brought back to it by the next new identifier.
  storeReceivedList(60);
  // 60 stored entries plus one make 61, so nine go, old-0 to old-8. The 5.0 also replaces the much
  // larger time left by the run: a new identifier stores the time it is given, even an earlier
  // one.
  EXPECT_TRUE(QMNotificationTrackerRecordReceived("42", "newer", 5.0));
  list = receivedList();
  ASSERT_EQ(list.size(), 52u);
  EXPECT_EQ(list.front(), "old-9");
  EXPECT_EQ(list.back(), "newer");

  // A repeat changes nothing, not even the user's timestamp.
  EXPECT_FALSE(QMNotificationTrackerRecordReceived("42", "newer", 9.0));
  EXPECT_EQ(receivedList(), list);
  EXPECT_EQ(producttest::groupDefaults()->doubleForKey("QMNotificationTrackerLastReceivedTimestamp_42"), 5.0);
}

// Each user has a key of its own, the prefix plus the user id, so old keys have to go as new users
// arrive. The stages cover the number of users, a clock that runs backwards and the total key
// size, each starting from the keys the previous one left.
TEST_F(ProductMutatorTest, LastReceivedTimestampsKeepTheNewestUsersOnly) {
  const std::string prefix = std::string(kQMNotificationTrackerLastReceivedTimestampKey) + "_";
  // Scans the whole suite and cuts the prefix off each match. The ids come back without it, which
  // is why the byte sum further down adds prefix.size() per key.
  auto timestampKeys = [&] {
    std::vector<std::string> keys;
    producttest::groupDefaults()->dictionaryRepresentation()->enumerateKeysAndObjects(
        [&](const platform::Id& key, const platform::Id&, bool&) {
          const std::string text = platform::cast<platform::String>(key)->utf8();
          if (text.rfind(prefix, 0) == 0) keys.push_back(text.substr(prefix.size()));
        });
    return keys;
  };
  // Unrelated keys and a damaged timestamp; 100 users, each newer than the last.
  producttest::groupDefaults()->setString("other", "kept");
  // setString takes the value first and the key second, so this puts text under the timestamp key
  // of user "broken".
  producttest::groupDefaults()->setString("not a time", prefix + "broken");
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(QMNotificationTrackerRecordReceived("user" + std::to_string(i), "p" + std::to_string(i), 1000.0 + i));
  }
  auto keys = timestampKeys();
  ASSERT_EQ(keys.size(), kLastReceivedTimestampUsersLimit);
  // Times run from 1000 to 1099, so users 48 to 99 are the newest 52 and must all have survived.
  for (int i = 48; i < 100; ++i) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), "user" + std::to_string(i)), keys.end()) << i;
  }
  EXPECT_EQ(producttest::groupDefaults()->stringForKey("kept")->utf8(), "other");
  // A clock set back still keeps the user just written.
  EXPECT_TRUE(QMNotificationTrackerRecordReceived("late", "p-late", 1.0));
  // Time 1.0 is older than the times of all the numbered users, so dropping strictly by time would
  // have removed "late" at once.
  keys = timestampKeys();
  EXPECT_EQ(keys.size(), kLastReceivedTimestampUsersLimit);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "late"), keys.end());

  // Long user ids: the keys stay within their byte bound, and the suite stays small.
  for (int i = 0; i < 60; ++i) {
    // Each id is at least 3,001 bytes long. Even 52 of them pass 156,000 bytes, so a limit on
    // users alone could not keep the file under the 65,536 bytes checked below.
    EXPECT_TRUE(QMNotificationTrackerRecordReceived(std::string(3000, 'x') + std::to_string(i), "q" + std::to_string(i), 5000.0 + i));
  }
  keys = timestampKeys();
  size_t bytes = 0;
  for (const auto& key : keys) bytes += prefix.size() + key.size();
  EXPECT_LE(bytes, kLastReceivedTimestampKeyBytesLimit);
  // Removing nearly everything would also meet the byte bound; this makes sure a useful number of
  // users is kept.
  EXPECT_GE(keys.size(), 10u);
  EXPECT_LT(platform::fs::readFile(producttest::groupDefaults()->filePath(), {.maxBytes = 1 << 30})->size(), 64u * 1024u);
}

// A payload without pi or u, or with a numeric pi, must leave the list empty and still complete
// exactly once: having nothing to track must not hold up delivery.
TEST_F(ProductMutatorTest, TrackerNeedsBothTextIdentifiers) {
  const Ref<platform::Dictionary> payloads[] = {
      platform::dict({{"pi", "p1"}}),
      platform::dict({{"u", "42"}}),
      platform::dict({{"pi", 17}, {"u", "42"}}),
  };
  for (const auto& payload : payloads) {
    MutatorRun run(payload);
    lumoraMutatorRun(run.pluginContent());
    EXPECT_EQ(run.completions(), 1);
  }
  EXPECT_TRUE(receivedList().empty());
  // A user id with a path in it is only part of a key.
  EXPECT_TRUE(QMNotificationTrackerRecordReceived("../../x", "p2", 3.0));
  EXPECT_EQ(producttest::groupDefaults()->doubleForKey("QMNotificationTrackerLastReceivedTimestamp_../../x"), 3.0);
}

// Of "5", 6, "5" and "abc", the number is skipped and the second "5" dropped. A stored value that
// is text and not an array gives an empty result, not a set of one.
TEST_F(ProductMutatorTest, LoggedInSetIsDistinctTextInStoredOrder) {
  producttest::groupDefaults()->setObject(platform::arr({"5", 6, "5", "abc"}), kLoggedInUserPKKey);
  EXPECT_EQ(QMLoggedInUserPKSet(true), (std::vector<std::string>{"5", "abc"}));
  producttest::groupDefaults()->setObject(platform::str("5"), kLoggedInUserPKKey);
  EXPECT_TRUE(QMLoggedInUserPKSet(true).empty());
}

// The status is shared by the whole process, so it is set back at the end; the first check depends
// on that starting value when the test is repeated.
TEST(ContactStorePlugin, AnswersThePlatformStatusThroughTheRegistry) {
  EXPECT_EQ(QMCNContactStore::contactsAuthorizationStatus(), 0);  // not asked yet
  platform::CNContactStore::setAuthorizationStatus(platform::CNAuthorizationStatus::Authorized);
  EXPECT_EQ(QMCNContactStore::contactsAuthorizationStatus(), 3);
  platform::CNContactStore::setAuthorizationStatus(platform::CNAuthorizationStatus::NotDetermined);
}

}  // namespace
