// The user-model parsing helpers: the nested-value parse block, the relationship change blocks,
// the biography patterns and the JSON-compatible conversion.
#include <gtest/gtest.h>

#include "apimodels/user/base_user_fixture.h"
#include "apimodels/user/user_parsing.h"

namespace {

using apimodels_user_test::json;
using platform::cast;
using platform::Id;

// Each call hands back either the parsed model or null, and each null is matched by one error
// appended to the shared array. Three calls with one success therefore leave two errors.
TEST(NestedValueParseBlock, CollectsOneErrorPerFailure) {
  auto errors = std::make_shared<platform::MutableArray>();
  auto store = std::make_shared<ApimodelStore>();
  auto parse = QMMakeParseNestedValueObjectBlock(store, errors, QMAPIAvatarStatus::modelClass());
  Id good = parse(json(R"({"has_avatar": true})"));
  ASSERT_TRUE(platform::isKind<QMAPIAvatarStatus>(good));
  EXPECT_TRUE(errors->empty());
  // The number 3 is refused as a value for has_avatar, which gives the first error. The null
  // object on the next line gives the second, so missing input counts as a failure too.
  EXPECT_EQ(parse(json(R"({"has_avatar": 3})")), nullptr);
  EXPECT_EQ(parse(nullptr), nullptr);
  // This one asserts, since the next line reads index 0.
  ASSERT_EQ(errors->count(), 2u);
  EXPECT_TRUE(platform::isKind<platform::Error>(errors->objectAtIndex(0)));
  // Without an array the failures are dropped.
  auto quiet = QMMakeParseNestedValueObjectBlock(nullptr, nullptr, QMAPIAvatarStatus::modelClass());
  EXPECT_EQ(quiet(json(R"({"has_avatar": 3})")), nullptr);
}

TEST(RelationshipChangeBlocks, SetTheirFlagsAndNothingElse) {
  // Outgoing request starts true so that clearing it shows, and blocking starts true as the
  // bystander that the change blocks must carry over.
  auto relationship = QMAPIRelationshipInfoDict::valueWithJSONDictionary(
      json(R"({"blocking": true, "following": false, "followed_by": false, "outgoing_request": true,
               "is_eligible_to_subscribe": false, "subscribed": false})"));
  ASSERT_TRUE(relationship);
  auto subscribed = relationship->copyWithChanges(QMRelationshipSubscriptionChangeBlock(true, true));
  EXPECT_TRUE(subscribed->isEligibleToSubscribe()->boolValue());
  EXPECT_TRUE(subscribed->subscribed()->boolValue());
  EXPECT_FALSE(subscribed->following()->boolValue());

  // The two arguments differ, so the checks tell them apart: true lands in following and false in
  // outgoingRequest.
  auto requested = relationship->copyWithChanges(QMRelationshipFollowRequestChangeBlock(true, false));
  EXPECT_TRUE(requested->following()->boolValue());
  EXPECT_FALSE(requested->outgoingRequest()->boolValue());
  EXPECT_FALSE(requested->followedBy()->boolValue());

  auto mutual = relationship->copyWithChanges(QMRelationshipFollowStateChangeBlock(true, true, false));
  EXPECT_TRUE(mutual->following()->boolValue());
  EXPECT_TRUE(mutual->followedBy()->boolValue());
  EXPECT_FALSE(mutual->outgoingRequest()->boolValue());
  EXPECT_TRUE(mutual->blocking()->boolValue());
  EXPECT_TRUE(relationship->outgoingRequest()->boolValue());  // the original is unchanged
}

TEST(BiographyPatterns, MatchRunsAndAreCompiledOnce) {
  // In the first replacement the input holds one run of seven characters, from the first line feed
  // to the space before b, and it shrinks to a single line feed. The carriage return before c
  // stays, because no white space follows it.
  const platform::text::Regex& breaks = QMBiographyLineBreakRunsRegex();
  // Comparing addresses shows that both calls return the same object, not an equal one built anew.
  EXPECT_EQ(&breaks, &QMBiographyLineBreakRunsRegex());
  // A run needs a line break and one more white-space character after it.
  EXPECT_EQ(breaks.replacingMatches(u"a\n\n  \r\n b\rc", u"\n"), u"a\nb\rc");
  const platform::text::Regex& spaces = QMBiographySpaceRunsRegex();
  EXPECT_EQ(&spaces, &QMBiographySpaceRunsRegex());
  // Only spaces collapse: three become one, the single space reads the same afterwards, and the
  // tab is kept.
  EXPECT_EQ(spaces.replacingMatches(u"a   b c\td", u" "), u"a b c\td");
}

TEST(JSONCompatibleObject, KeepsWhatJSONHoldsAndDropsTheRest) {
  // A null pointer and the null object are different inputs: the first stays a null pointer, while
  // the second is a JSON value and comes back as itself.
  EXPECT_EQ(QMJSONCompatibleObject(nullptr), nullptr);
  EXPECT_EQ(QMJSONCompatibleObject(platform::null()), platform::null());
  auto text = platform::str("s");
  EXPECT_EQ(QMJSONCompatibleObject(text), text);
  // At the top level there is no container to leave a date or data out of, so the result itself is
  // null.
  EXPECT_EQ(QMJSONCompatibleObject(platform::date(0)), nullptr);
  EXPECT_EQ(QMJSONCompatibleObject(platform::dataOf(std::string_view("x"))), nullptr);

  // A number key becomes its string; other keys that are no strings are left out, and so are
  // entries whose values convert to nothing.
  auto dictionary = platform::Dictionary::make({{platform::num(1), platform::str("one")},
                                                {platform::str("when"), platform::date(0)},
                                                {platform::date(1), platform::str("dated key")},
                                                {platform::str("list"), platform::arr({platform::date(0), "s"})}});
  auto converted = cast<platform::MutableDictionary>(QMJSONCompatibleObject(dictionary));
  ASSERT_TRUE(converted);
  // Four entries go in and two come out. The entry "when" goes because its date converts to
  // nothing, the date key goes with its text, and "list" stays with its own date removed.
  EXPECT_TRUE(converted->isEqual(*platform::dict({{"1", "one"}, {"list", platform::arr({"s"})}})))
      << converted->description();

  auto array = platform::arr({1, platform::date(0), platform::null(), "s"});
  auto convertedArray = QMJSONCompatibleObject(array);
  ASSERT_TRUE(platform::isKind<platform::MutableArray>(convertedArray));
  // The result is a new array and not the input. Of the four elements only the date is gone: the
  // null object keeps its place.
  EXPECT_NE(convertedArray, array);
  EXPECT_TRUE(convertedArray->isEqual(*platform::arr({1, platform::null(), "s"})));
}

TEST(JSONCompatibleObject, SetBecomesAnArrayInTheSetsOrder) {
  auto set = std::make_shared<platform::Set>(std::vector<Id>{platform::str("a"), platform::str("b")});
  auto converted = cast<platform::Array>(QMJSONCompatibleObject(set));
  ASSERT_TRUE(converted);
  // The order of a set is not fixed by how it was built, so the expectation comes from the same
  // set's allObjects and not from a literal "a", "b".
  EXPECT_TRUE(converted->isEqual(platform::Array(set->allObjects())));
  EXPECT_EQ(converted->count(), 2u);
}

}  // namespace
