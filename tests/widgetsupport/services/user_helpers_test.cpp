/*
 * Checks the free helper functions for users and JSON values: coercion to numbers, name
 * collection, user references, ordering by pk, the deferred-login dictionary and the creator
 * segment number. Inputs are small tables and hand-built users, so no session takes part. Coerced
 * numbers are compared as serialized JSON text, which tells a boolean from a number of the same
 * value.
 */
#include "widgetsupport/services/user_helpers.h"

#include <gtest/gtest.h>

#include "apimodels/generated/api_types.h"
#include "apimodels/user/qm_user.h"
#include "foundation/queue_scheduler.h"
#include "platform/formats/json.h"
#include "widgetsupport/services/user_map.h"

namespace {

using platform::str;

// The value goes into a one-element array, hence the brackets in the expected texts. A null
// pointer becomes the bare word nil, which no serialized array can equal.
std::string json(const platform::Id& value) {
  return value ? platform::JSONSerialization::stringWithJSONObject(platform::arr({platform::Lit(value)})) : "nil";
}

TEST(UserHelpers, JSONValuesAsNumbers) {
  struct Case {
    platform::Id value;
    const char* expected;  // the number in a JSON array, or "nil"
  };
  // Surrounding white space is dropped, and the words true, false and null match in mixed case.
  // Other text counts by its leading number, so "12abc" gives 12. Integers out of range are
  // clamped: 99999999999999999999 ends at the unsigned 64-bit maximum, its negative at the signed
  // minimum.
  const Case cases[] = {
      {platform::boolean(true), "[true]"},
      {platform::num(7), "[7]"},
      {str(" 42 \n"), "[42]"},
      {str("TRUE"), "[true]"},
      {str("False"), "[false]"},
      {str("NuLL"), "nil"},
      {str("1.5"), "[1.5]"},
      {str("2e3"), "[2000]"},
      {str("12abc"), "[12]"},
      {str("-5"), "[-5]"},
      {str("18446744073709551615"), "[18446744073709551615]"},
      {str("99999999999999999999"), "[18446744073709551615]"},
      {str("-99999999999999999999"), "[-9223372036854775808]"},
      {str("e5"), "nil"},  // no double and no integer
      {str(".x"), "nil"},
      {str("abc"), "nil"},
      {str(""), "nil"},
      {platform::null(), "nil"},
      {platform::arr({1}), "nil"},
      {platform::dict({{"a", 1}}), "nil"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json(QMJSONValueAsNumber(c.value)), c.expected) << platform::JSONSerialization::stringWithJSONObject(platform::arr({platform::Lit(c.value)}));
  }
  EXPECT_TRUE(QMJSONValueAsNumber(str("yes")) == nullptr);
  // The result must keep its boolean type; a plain 1 would serialize differently.
  EXPECT_TRUE(QMJSONValueAsNumber(str("true"))->isBool());
}

TEST(UserHelpers, ReferencesNamesAndOrder) {
  auto named = QMUser::make("3");
  named->setUsername(str("c"));
  auto unnamed = QMUser::make("1");
  // The user without a name and the element that is no user are both skipped. The outer brackets
  // come from json(), the inner ones from the returned array.
  EXPECT_EQ(json(qm_user_names(*platform::arr({platform::Lit(named), platform::Lit(unnamed), "text"}))), R"([["c"]])");

  auto byUser = QMUserReference::withUser(named);
  EXPECT_EQ(byUser->user(), named);
  EXPECT_EQ(byUser->pk()->utf8(), "3");
  EXPECT_EQ(byUser->username()->utf8(), "c");
  EXPECT_TRUE(byUser->isEqual(*QMUserReference::withUser(named)));

  // Until the future is fulfilled, the reference knows only the requested name, "C" as typed; user
  // and pk appear with fulfilment.
  auto future = std::make_shared<QMUsernameFuture>("C", nullptr);
  auto byName = QMUserReference::withUsernameFuture(future);
  EXPECT_EQ(byName->user(), nullptr);
  EXPECT_EQ(byName->pk(), nullptr);
  EXPECT_EQ(byName->username()->utf8(), "C");
  EXPECT_TRUE(future->fulfillWithUser(named));
  EXPECT_FALSE(future->fulfillWithUser(named)) << "set at most once";
  EXPECT_EQ(byName->pk()->utf8(), "3");
  // Both references now lead to the same user, yet one made by name does not equal one made by
  // user.
  EXPECT_FALSE(byName->isEqual(*byUser));

  // Here the key itself supplies the pk, so it is known before any user arrives.
  auto objectFuture = std::make_shared<QMObjectFuture>("3", nullptr);
  auto byKey = QMUserReference::withObjectFuture(objectFuture);
  EXPECT_EQ(byKey->pk()->utf8(), "3");
  EXPECT_EQ(byKey->username(), nullptr);

  EXPECT_EQ(QMCompareUsersByPk(named, unnamed), 1);
  EXPECT_EQ(QMCompareUsersByPk(unnamed, named), -1);
  // The second argument may also be a bare pk string.
  EXPECT_EQ(QMCompareUsersByPk(named, str("3")), 0);
  EXPECT_EQ(QMCompareUsersByPk(QMUser::make(""), named), 0) << "a first user without a pk orders as the same";
}

TEST(UserHelpers, AccountsTagsAndSegments) {
  EXPECT_EQ(platform::JSONSerialization::stringWithJSONObject(QMLoginDeferredAccountUserDict(str("9"), nullptr, nullptr),
                                                             platform::JSONSerialization::kWritingSortedKeys),
            R"({"pk":"9","switch_account_type":"LOGIN_DEFERRED_ACCOUNT"})");

  struct Segment {
    const char* text;
    int64_t value;
  };
  for (const Segment& s : {Segment{"pre_experimenting", 1}, Segment{"experimenting", 2}, Segment{"aspiring", 3},
                           Segment{"emerging", 4}, Segment{"established", 5}, Segment{"superstar", 6},
                           Segment{"unknown", 0}, Segment{"Superstar", 0}, Segment{nullptr, 0}}) {
    // A null text leaves the key out of the dictionary, so absence is tested apart from an
    // unrecognized value.
    auto info = s.text ? QMAPICreatorInfo::valueWithJSONDictionary(platform::dict({{"creator_segmentation", s.text}}), nullptr, nullptr)
                       : QMAPICreatorInfo::valueWithJSONDictionary(platform::dict(), nullptr, nullptr);
    ASSERT_NE(info, nullptr) << (s.text ? s.text : "none");
    EXPECT_EQ(QMCreatorSegmentationEnum(*info), s.value) << (s.text ? s.text : "none");
  }
}

}  // namespace
