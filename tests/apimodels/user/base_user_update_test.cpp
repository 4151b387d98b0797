// The base user's dictionary parse (phase one: the six storable-bearing fields) and update (phase
// two: every field through its setter, converted by type), and the update entry that checks the
// dictionary's identity and writes in one batch.
#include <gtest/gtest.h>

#include "apimodels/user/base_user_fixture.h"
#include "apimodels/user/user_parsing.h"
#include "platform/url/url.h"

namespace {

using apimodels_user_test::fieldForKey;
using apimodels_user_test::freshUser;
using apimodels_user_test::json;
using platform::cast;
using platform::Id;
using platform::Ref;

// Both phases as the update entry runs them, without the identity check; the errors by phase.
QMUserUpdateErrors applyDictionary(const std::shared_ptr<QMBaseUser>& user, const Ref<platform::Dictionary>& dictionary) {
  // Errors from the first phase land in prepared and those from the second in written. A failed
  // EXPECT in here marks the test as failed but lets it go on, so callers still get the errors.
  QMUserUpdateErrors errors;
  EXPECT_TRUE(QMUserUpdateFromResponseDictionary(user, dictionary, QMUserUpdateIdentity::MayOmit, &errors));
  return errors;
}

std::vector<const QMBaseUser_StorableObjectsPair*> pairs(const QMBaseUser_StorableObjects& record) {
  // The pointers lead into the caller's record, so they are valid just as long as that record
  // lives.
  return {&record.expiringDiscount,    &record.upcomingEvents,      &record.chainingSuggestions,
          &record.profileContextFacepileUsers, &record.creatorShoppingInfo, &record.chainingUpsellCards};
}

TEST(BaseUserUpdate, EmptyDictionaryChangesNothingAndHandsOutNoErrors) {
  auto user = freshUser();
  user->setBiography(platform::str("kept"));
  // A recognisable dictionary placed in the error slot beforehand. If either phase assigned the
  // slot without having an error to report, the comparison at the end would fail.
  auto sentinel = platform::Dictionary::make({{platform::str("untouched"), platform::num(1)}});
  Ref<platform::Dictionary> errors = sentinel;
  QMBaseUser_StorableObjects record = user->parseStorableObjectsWithDictionary(*json("{}"), &errors);
  for (const auto* pair : pairs(record)) {
    // Not present means the key was missing and the field must be left alone. Present with a null
    // value is a different state, which clears the field.
    EXPECT_FALSE(pair->present);
    EXPECT_EQ(pair->value, nullptr);
  }
  // Takes the record from the first phase, so the two calls must run in this order.
  user->updateStorableObjectWithDictionary(*json("{}"), record, &errors);
  EXPECT_EQ(errors, sentinel);
  EXPECT_EQ(user->biography()->utf8(), "kept");
}

// Each case: the value under the key, then what the field reads (nil: the field is cleared).
struct Conversion {
  const char* dictionary;
  const char* key;
  Id expected;
};

TEST(BaseUserUpdate, EachFieldTypeConvertsOrClears) {
  // Numbers and strings convert unevenly. An int field cuts 12.7 to 12 but refuses "12", while a
  // string field turns 42 into "42" and true into "1". Int lists drop elements that aren't
  // numbers, so [1, "2", 3] gives [1, 3]. String lists convert numbers and drop the rest, so ["a",
  // 5, {}] gives ["a", "5"]. A value of the wrong shape clears the field.
  const Conversion cases[] = {
      {R"({"is_private": true})", "is_private", platform::boolean(true)},
      {R"({"is_private": null})", "is_private", nullptr},
      {R"({"is_private": "yes"})", "is_private", nullptr},
      {R"({"is_private": 1})", "is_private", platform::boolean(true)},
      {R"({"follower_count": 12.7})", "follower_count", platform::num(12)},
      {R"({"follower_count": "12"})", "follower_count", nullptr},
      {R"({"reel_media_seen_timestamp": 1700000000123})", "reel_media_seen_timestamp", platform::num(1700000000123LL)},
      {R"({"latitude": 2})", "latitude", platform::num(2.0)},
      {R"({"latitude": "2"})", "latitude", nullptr},
      {R"({"biography": 42})", "biography", platform::str("42")},
      {R"({"biography": true})", "biography", platform::str("1")},
      {R"({"biography": ["a"]})", "biography", nullptr},
      {R"({"ai_agent_type": "CASE_NAME"})", "ai_agent_type", platform::str("CASE_NAME")},
      {R"({"account_badges": [1, "2", 3]})", "account_badges", platform::arr({1, 3})},
      {R"({"account_badges": 1})", "account_badges", nullptr},
      {R"({"pronouns": ["a", 5, {}]})", "pronouns", platform::arr({"a", "5"})},
      {R"({"pronouns": "a"})", "pronouns", nullptr},
      {R"({"upcoming_events": []})", "upcoming_events", platform::arr({})},
      {R"({"upcoming_events": null})", "upcoming_events", nullptr},
      {R"({"bio_links": {}})", "bio_links", nullptr},
  };
  for (const Conversion& c : cases) {
    // A new user for each case keeps one conversion from affecting the next.
    auto user = freshUser();
    const QMBaseUserField* field = fieldForKey(c.key);
    ASSERT_NE(field, nullptr) << c.key;
    // A value there before, so clearing shows.
    applyDictionary(user, json(R"({"is_private": false, "follower_count": 1, "reel_media_seen_timestamp": 1, "latitude": 1,
                         "biography": "x", "ai_agent_type": "X", "account_badges": [9], "pronouns": ["x"],
                         "upcoming_events": [{"id": "e0"}], "bio_links": [{"url": "u"}]})"));
    // Proves that the field held something first. A new case with another key needs a starting
    // value in the dictionary above, or it stops here.
    ASSERT_NE(field->get(*user), nullptr) << c.key;
    QMUserUpdateErrors errors = applyDictionary(user, json(c.dictionary));
    Id read = field->get(*user);
    if (c.expected) {
      ASSERT_NE(read, nullptr) << c.dictionary;
      EXPECT_TRUE(read->isEqual(*c.expected)) << c.dictionary << " reads " << read->description();
    } else {
      EXPECT_EQ(read, nullptr) << c.dictionary;
    }
    // A scalar or list that doesn't convert is cleared silently. Errors are kept for value objects
    // that fail to build.
    EXPECT_EQ(errors.prepared, nullptr) << c.dictionary;
    EXPECT_EQ(errors.written, nullptr) << c.dictionary;
    // Only the named field changed.
    for (const char* other : {"biography", "follower_count"}) {
      // Comparing through string_view compares the text. Two plain char pointers would compare
      // addresses. The case's own field is skipped because it may rightly have been cleared.
      if (std::string_view(other) != c.key) {
        EXPECT_NE(fieldForKey(other)->get(*user), nullptr) << c.dictionary;
      }
    }
  }
}

TEST(BaseUserUpdate, StringFieldsTakeURLsAsTheirAbsoluteString) {
  auto user = freshUser();
  auto dictionary = platform::MutableDictionary::make();
  // JSON text can't produce a URL object, so this dictionary is built by hand.
  dictionary->setObject(platform::URL::withString("https://example.com/a?b=1"), "external_url");
  applyDictionary(user, dictionary);
  EXPECT_EQ(user->_private_externalUrl()->utf8(), "https://example.com/a?b=1");
}

TEST(BaseUserUpdate, ValueThatFailsToBuildLeavesNilAndItsError) {
  auto user = freshUser();
  applyDictionary(user, json(R"({"channels_info": {"comments_toggle_default_on": true}, "username": "u"})"));
  ASSERT_TRUE(user->channelsInfo());
  // An array stands where an object is needed, so the build fails. The value set just before must
  // not survive the failure.
  QMUserUpdateErrors errors = applyDictionary(user, json(R"({"channels_info": [], "username": "v"})"));
  EXPECT_EQ(user->channelsInfo(), nullptr);
  EXPECT_EQ(user->username()->utf8(), "v");  // the other fields are written all the same
  ASSERT_TRUE(errors.written);
  // Errors are keyed by field, and username, which was written without trouble, adds no entry.
  EXPECT_EQ(errors.written->count(), 1u);
  auto error = cast<platform::Error>(errors.written->objectForKey("channels_info"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "QMAPIValueObjectErrorDomain");
}

TEST(BaseUserUpdate, ValueListKeepsValidElementsAndRecordsElementErrors) {
  auto user = freshUser();
  // The second element fails because a value object doesn't turn the number 5 into a string,
  // though the user's own string fields would.
  QMUserUpdateErrors errors = applyDictionary(user, json(R"({"bio_links": [{"url": "https://a"}, {"url": 5}]})"));
  ASSERT_TRUE(user->bioLinks());
  EXPECT_EQ(user->bioLinks()->count(), 1u);
  ASSERT_TRUE(errors.written);
  // For a list, the entry under the key is an array with one error for each failed element. For a
  // single value object it is the error itself.
  auto elementErrors = cast<platform::Array>(errors.written->objectForKey("bio_links"));
  ASSERT_TRUE(elementErrors);
  EXPECT_EQ(elementErrors->count(), 1u);
  EXPECT_TRUE(platform::isKind<platform::Error>(elementErrors->objectAtIndex(0)));
}

TEST(BaseUserUpdate, FirstPhasePreparesTheSixFields) {
  auto user = freshUser();
  Ref<platform::Dictionary> errors;
  // Puts the six fields through different outcomes in one parse: explicit null, a list with some
  // bad elements, a value that isn't a list, a value object that fails and one that builds from an
  // empty dictionary.
  QMBaseUser_StorableObjects record = user->parseStorableObjectsWithDictionary(
      *json(R"({"upcoming_events": null,
                "chaining_suggestions": [{"pk": 5}, {"name": "no identifier"}, 7],
                "profile_context_facepile_users": "not a list",
                "chaining_upsell_cards": [{"upsell_title": "t"}, {"upsell_title": 1}],
                "expiring_discount": {"end_time": "soon"},
                "creator_shopping_info": {}})"),
      &errors);
  EXPECT_TRUE(record.upcomingEvents.present);
  EXPECT_EQ(record.upcomingEvents.value, nullptr);
  ASSERT_TRUE(record.chainingSuggestions.present);
  auto suggestions = cast<platform::Array>(record.chainingSuggestions.value);
  ASSERT_TRUE(suggestions);
  // Just the first of three elements survives. The second has no identifier to make a user from,
  // and 7 isn't a dictionary.
  ASSERT_EQ(suggestions->count(), 1u);
  auto suggested = cast<QMBaseUser>(suggestions->objectAtIndex(0));
  ASSERT_TRUE(suggested);
  // The numeric identifier 5 becomes the string key "5".
  EXPECT_EQ(suggested->pk(), "5");
  EXPECT_TRUE(record.profileContextFacepileUsers.present);
  // A value that isn't a list counts as present with nothing in it, so the second phase will clear
  // the field.
  EXPECT_EQ(record.profileContextFacepileUsers.value, nullptr);
  ASSERT_TRUE(record.chainingUpsellCards.present);
  EXPECT_EQ(cast<platform::Array>(record.chainingUpsellCards.value)->count(), 1u);
  EXPECT_TRUE(record.expiringDiscount.present);
  // The failed build leaves the same present and null pair as an explicit null would. The error
  // dictionary is what tells the two apart.
  EXPECT_EQ(record.expiringDiscount.value, nullptr);
  EXPECT_TRUE(record.creatorShoppingInfo.present);
  EXPECT_TRUE(platform::isKind<QMAPICreatorShoppingInfoDict>(record.creatorShoppingInfo.value));

  ASSERT_TRUE(errors);
  // Just the two fields with value objects that failed are listed. The dropped suggestions and the
  // facepile text leave no error.
  EXPECT_EQ(errors->count(), 2u);
  EXPECT_TRUE(platform::isKind<platform::Error>(errors->objectForKey("expiring_discount")));
  auto cardErrors = cast<platform::Array>(errors->objectForKey("chaining_upsell_cards"));
  ASSERT_TRUE(cardErrors);
  EXPECT_EQ(cardErrors->count(), 1u);

  // The second phase writes what was prepared; phase one wrote nothing.
  EXPECT_EQ(user->_private_chainingSuggestions(), nullptr);
  // The dictionary passed here is empty, so what gets written for these six fields must come from
  // the record and not from a second look at the dictionary.
  user->batchUpdates(false, [&] { user->updateStorableObjectWithDictionary(*json("{}"), record, nullptr); });
  ASSERT_TRUE(user->_private_chainingSuggestions());
  EXPECT_EQ(cast<QMStorableObject>(user->_private_chainingSuggestions()->objectAtIndex(0))->pk(), "5");
  // Prepared as present and null, so it reads nil after the write.
  EXPECT_EQ(user->_private_profileContextFacepileUsers(), nullptr);
  EXPECT_TRUE(user->creatorShoppingInfo());
}

TEST(BaseUserUpdate, NullErrorPointersDropTheErrors) {
  auto user = freshUser();
  // Each of these values fails to build, so there are errors to drop in both phases: the upsell
  // cards in the first, the channels and links in the second.
  auto dictionary = json(R"({"channels_info": 1, "chaining_upsell_cards": [3], "bio_links": [3]})");
  QMBaseUser_StorableObjects record = user->parseStorableObjectsWithDictionary(*dictionary, nullptr);
  // The record is moved in and must not be read afterwards.
  user->updateStorableObjectWithDictionary(*dictionary, std::move(record), nullptr);
  EXPECT_EQ(user->channelsInfo(), nullptr);
  ASSERT_TRUE(user->bioLinks());
  // The one bad element is dropped but the list itself was valid, so the field reads as an empty
  // array and not nil.
  EXPECT_EQ(user->bioLinks()->count(), 0u);
}

// A store without creators: every element of a storable list gives nothing.
class StoreWithoutCreators final : public QMAPIStore, public QMAPIStoreProviding,
                                   public std::enable_shared_from_this<StoreWithoutCreators> {
 public:
  // Answers null for every type name, which leaves the parser with no way to turn an element into
  // an object.
  std::shared_ptr<QMAPIStorableObjectCreating> storableObjectCreatorWithTypeName(const char*) override {
    return nullptr;
  }
  bool shouldContinueOnNullableFieldErrors() const override { return false; }
  bool shouldCacheFieldsInValueObjects() const override { return true; }
  std::shared_ptr<QMAPIStore> APIStore() const override {
    // The method is const but must return a pointer to a non-const store, hence the cast.
    // shared_from_this needs the store to be owned by a shared_ptr already, as the test does with
    // make_shared.
    return std::const_pointer_cast<StoreWithoutCreators>(shared_from_this());
  }
};

TEST(BaseUserUpdate, WithoutACreatorAPresentListBecomesEmpty) {
  auto user = std::make_shared<QMBaseUser>("12");
  const auto store = std::make_shared<StoreWithoutCreators>();  // the user holds its store weakly
  user->setQMAPIStoreProvidingOnce(store);
  applyDictionary(user, json(R"({"upcoming_events": [{"id": "e1"}], "chaining_suggestions": [{"pk": 1}]})"));
  ASSERT_TRUE(user->upcomingEvents());
  // The elements are lost but the key was present with a real list, so the field becomes empty and
  // not nil. The same holds for the suggestions below.
  EXPECT_EQ(user->upcomingEvents()->count(), 0u);
  EXPECT_EQ(user->_private_chainingSuggestions()->count(), 0u);
}

TEST(BaseUserUpdate, UpdateAppliesOnlyToTheUserTheDictionaryNames) {
  auto user = freshUser("12");
  // Without the MayOmit argument the dictionary must name this user. A different identifier, a
  // missing one, a null user and a null dictionary are each refused with false.
  EXPECT_FALSE(QMUserUpdateFromResponseDictionary(user, json(R"({"id": "13", "username": "a"})")));
  EXPECT_FALSE(QMUserUpdateFromResponseDictionary(user, json(R"({"username": "a"})")));
  EXPECT_FALSE(QMUserUpdateFromResponseDictionary(nullptr, json(R"({"id": "12"})")));
  EXPECT_FALSE(QMUserUpdateFromResponseDictionary(user, nullptr));
  // A refusal comes before any write: neither the username nor the identifier from the rejected
  // dictionaries reached the user.
  EXPECT_EQ(user->username(), nullptr);
  EXPECT_EQ(user->_private_graphQLID(), nullptr);

  // The identifier may come under pk instead of id, and as a number: 12 matches the key "12".
  EXPECT_TRUE(QMUserUpdateFromResponseDictionary(user, json(R"({"pk": 12, "username": "a"})")));
  EXPECT_EQ(user->username()->utf8(), "a");
  // A key with a suffix names the user it was stripped from.
  EXPECT_TRUE(QMUserUpdateFromResponseDictionary(user, json(R"({"id": "12_34", "username": "b"})")));
  EXPECT_EQ(user->username()->utf8(), "b");
  // The suffix is ignored just for the comparison. The field keeps the identifier as it was sent.
  EXPECT_EQ(user->_private_graphQLID()->utf8(), "12_34");

  // The user type's registered dictionary update is the same entry.
  QMAPIStorableObject& storable = *user;
  // Called through the base type, so the update has to find the user's own version. The dictionary
  // names user 12 and passes the same identity check.
  storable.updateStorableObjectWithDictionary(json(R"({"id": "12", "username": "c"})"));
  EXPECT_EQ(user->username()->utf8(), "c");
}

}  // namespace
