// The base user's generated accessors: the field table against the user schema, naming, and
// reads and writes of each field type through the storable base.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "apimodels/user/base_user_fixture.h"

namespace {

using apimodels_user_test::fieldForKey;
using apimodels_user_test::freshUser;
using platform::cast;
using platform::Number;

// Walks the table once to gather tallies and keys, then checks them against fixed totals and
// against the schema. Adding or removing a field means changing the total, the count for its type
// and, for a prefixed getter, the private count.
TEST(BaseUserAccessors, FieldTableIsTheUserSchemaWithIdForTheStrongId) {
  const auto fields = QMBaseUser::fields();
  ASSERT_EQ(fields.size(), 467u);
  std::map<QMBaseUserFieldType, int> byType;
  int prefixed = 0;
  std::set<std::string> keys;
  for (const QMBaseUserField& field : fields) {
    // A type seen for the first time starts at zero, so types without fields never enter the map.
    ++byType[field.type];
    // The flag adds 1 when set and 0 otherwise.
    prefixed += field.isPrivate;
    keys.insert(static_cast<const char*>(field.key));
    // The key view covers the key's characters, without a terminator.
    EXPECT_EQ(field.keyView.view().data(), static_cast<const char*>(field.key));
    // strlen stops at the terminator, so equal sizes show that the view leaves it out.
    EXPECT_EQ(field.keyView.view().size(), std::strlen(field.key));
    EXPECT_EQ(std::string_view(field.getterName).starts_with("_private_"), field.isPrivate) << field.key;
    // Just the fields that hold value objects, singly or in a list, need a class to build them
    // from. Every other type, StorableList included, must have a null class name.
    const bool hasClass = field.type == QMBaseUserFieldType::Value || field.type == QMBaseUserFieldType::ValueList;
    EXPECT_EQ(field.className != nullptr, hasClass) << field.key;
  }
  EXPECT_EQ(prefixed, 111);
  // These counts add up to the 467 rows above. Map equality also fails on a type that is missing
  // from this list.
  const std::map<QMBaseUserFieldType, int> expected{
      {QMBaseUserFieldType::Bool, 242},      {QMBaseUserFieldType::String, 112},    {QMBaseUserFieldType::Int, 34},
      {QMBaseUserFieldType::Long, 3},        {QMBaseUserFieldType::Float, 5},       {QMBaseUserFieldType::Value, 47},
      {QMBaseUserFieldType::ValueList, 11},  {QMBaseUserFieldType::StringList, 8}, {QMBaseUserFieldType::IntList, 2},
      {QMBaseUserFieldType::StorableList, 3}};
  EXPECT_EQ(byType, expected);

  const QMAPIValueObjectSchema* schema = QMBaseUser("1").APIValueObjectSchema();
  // Compares pointers: the user and the dictionary class must share one schema object, not two
  // equal ones.
  ASSERT_EQ(schema, QMAPIUserDict::APIValueObjectSchema());
  std::set<std::string> schemaKeys;
  for (uint64_t i = 0; i < schema->fieldCount; ++i) schemaKeys.insert(std::string(schema->fields[i].json()));
  // The schema names the identifier strong_id__ while the table names it id. Swapping that one
  // name lets the two sets match exactly, which catches a field missing on either side.
  schemaKeys.erase("strong_id__");
  schemaKeys.insert("id");
  EXPECT_EQ(keys, schemaKeys);
  EXPECT_EQ(fieldForKey("strong_id__"), nullptr);
}

TEST(BaseUserAccessors, NamesFollowTheKey) {
  // Underscores go and the letter after each becomes a capital, while digits stay:
  // is_new_to_corvane_30d gives isNewToCorvane30d. The id key is an exception with a getter name
  // of its own, and private fields put _private_ before the converted name.
  const std::pair<const char*, const char*> cases[] = {
      {"id", "_private_graphQLID"},
      {"is_new_to_corvane_30d", "isNewToCorvane30d"},
      {"has_acrs", "hasAcrs"},
      {"latitude", "_private_latitude"},
      {"channels_info", "channelsInfo"},
      {"has_content_notes_viewed_in_the_past_3_days", "hasContentNotesViewedInThePast3Days"},
  };
  for (const auto& [key, getter] : cases) {
    const QMBaseUserField* field = fieldForKey(key);
    // Stops here on an unknown key, since the next line reads through the pointer.
    ASSERT_NE(field, nullptr) << key;
    EXPECT_STREQ(field->getterName, getter);
  }
  EXPECT_STREQ(fieldForKey("channels_info")->className, "QMAPIChannelsInfoDict");
}

TEST(BaseUserAccessors, IdentityAndTypeName) {
  auto user = freshUser("42");
  EXPECT_EQ(user->GraphQLName(), "XDTUserDict");
  EXPECT_EQ(user->pk(), "42");
  EXPECT_EQ(user->className(), "QMAPIUserDict");
}

TEST(BaseUserAccessors, FreshUserReadsNilFromEveryGetter) {
  auto user = freshUser();
  // Going through the table's get functions covers each getter without naming it, so a new row is
  // tested automatically.
  for (const QMBaseUserField& field : QMBaseUser::fields()) {
    EXPECT_EQ(field.get(*user), nullptr) << field.getterName;
  }
}

TEST(BaseUserAccessors, ScalarWritesReadBackByFieldType) {
  auto user = freshUser();
  user->setHasAcrs(platform::boolean(true));
  // A field that was never written reads nil, so presence is checked before the value is used.
  ASSERT_TRUE(user->hasAcrs());
  EXPECT_TRUE(user->hasAcrs()->isBool());
  EXPECT_TRUE(user->hasAcrs()->boolValue());

  // The fraction is dropped, not rounded: 12.7 reads back as 12.
  user->setFollowerCount(platform::num(12.7));  // stored through integerValue
  EXPECT_EQ(user->followerCount()->objCType(), 'i');
  EXPECT_EQ(user->followerCount()->longLongValue(), 12);
  // The low 32 bits of 2^40 are all zero, so the narrowed value reads 0 and not some maximum.
  user->setFollowerCount(platform::num(1LL << 40));  // an int field holding more than 32 bits
  EXPECT_EQ(user->followerCount()->longLongValue(), 0);

  // A long field picks its number type by size: 5 comes back as a 32-bit 'i', while 2^40 comes
  // back as a 64-bit 'q' with its value whole. Callers should read it with longLongValue and not
  // rely on the type code.
  user->set_private_latestReelMedia(platform::num(5));
  EXPECT_EQ(user->_private_latestReelMedia()->objCType(), 'i');
  user->set_private_latestReelMedia(platform::num(1LL << 40));
  EXPECT_EQ(user->_private_latestReelMedia()->objCType(), 'q');
  EXPECT_EQ(user->_private_latestReelMedia()->longLongValue(), 1LL << 40);

  user->set_private_latitude(platform::num(1.5));
  EXPECT_EQ(user->_private_latitude()->doubleValue(), 1.5);
  // Writing null clears the field, so it reads nil again and not 0.
  user->set_private_latitude(nullptr);
  EXPECT_EQ(user->_private_latitude(), nullptr);

  user->set_private_graphQLID(platform::str("42"));
  // The accented letter takes more than one byte in UTF-8, so this also checks that text beyond
  // ASCII survives the round trip.
  user->setBiography(platform::str("héllo"));
  EXPECT_EQ(user->_private_graphQLID()->utf8(), "42");
  EXPECT_EQ(user->biography()->utf8(), "héllo");
  // A cached read answers the same object.
  EXPECT_EQ(user->biography(), user->biography());
}

TEST(BaseUserAccessors, BooleanFieldHoldingAnotherNodeReadsFalse) {
  auto user = freshUser();
  const QMBaseUserField* field = fieldForKey("has_acrs");
  // Writes a string node straight under the boolean field's key, bypassing the typed setter. The
  // getter must then answer a real boolean false, which differs from the nil of a field that was
  // never written.
  user->updateString(platform::str("yes"), static_cast<const char*>(field->key), field->keyView.view());
  ASSERT_TRUE(user->hasAcrs());
  EXPECT_TRUE(user->hasAcrs()->isBool());
  EXPECT_FALSE(user->hasAcrs()->boolValue());
}

TEST(BaseUserAccessors, ListAndValueWritesReadBack) {
  auto user = freshUser();
  user->setPronouns(platform::arr({"she", "they"}));
  // Lists are compared by content, since the getter need not return the array that was passed in.
  EXPECT_TRUE(user->pronouns()->isEqual(*platform::arr({"she", "they"})));
  user->setAccountBadges(platform::arr({1, 3}));
  EXPECT_TRUE(user->accountBadges()->isEqual(*platform::arr({1, 3})));

  // Value objects are built from a dictionary and the build can fail, hence the check before the
  // object is stored.
  auto channels = QMAPIChannelsInfoDict::valueWithJSONDictionary(
      apimodels_user_test::json(R"({"comments_toggle_default_on": true})"));
  ASSERT_TRUE(channels);
  user->setChannelsInfo(channels);
  ASSERT_TRUE(user->channelsInfo());
  EXPECT_TRUE(user->channelsInfo()->commentsToggleDefaultOn()->boolValue());

  auto link = QMAPIUserBioLinkDict::valueWithJSONDictionary(apimodels_user_test::json(R"({"url": "https://a"})"));
  // The list setter takes an untyped array, so the element is cast back to its class when read.
  user->setBioLinks(std::make_shared<platform::Array>(std::vector<platform::Id>{link}));
  ASSERT_EQ(user->bioLinks()->count(), 1u);
  EXPECT_EQ(cast<QMAPIUserBioLinkDict>(user->bioLinks()->objectAtIndex(0))->url()->utf8(), "https://a");

  // Storable elements are identified by type name and primary key. Reading e1 back shows that the
  // list still leads to an object with the same key.
  auto event = std::make_shared<QMAPIStorableObject>("XDTUpcomingEventDict", "e1");
  user->setUpcomingEvents(std::make_shared<platform::Array>(std::vector<platform::Id>{event}));
  ASSERT_TRUE(user->upcomingEvents());
  ASSERT_EQ(user->upcomingEvents()->count(), 1u);
  EXPECT_EQ(cast<QMStorableObject>(user->upcomingEvents()->objectAtIndex(0))->pk(), "e1");

  // Null clears a value object and a list alike. The list then reads nil, not an empty array.
  user->setChannelsInfo(nullptr);
  user->setPronouns(nullptr);
  EXPECT_EQ(user->channelsInfo(), nullptr);
  EXPECT_EQ(user->pronouns(), nullptr);
}

TEST(BaseUserAccessors, TableSetterGivesNilForAnObjectOfAnotherType) {
  auto user = freshUser();
  const QMBaseUserField* field = fieldForKey("biography");
  // The table's setter accepts any object and checks its type at run time, unlike the named
  // setters. The first write puts a value there, so the second can show that a mismatch clears the
  // field and doesn't keep the old text.
  field->set(*user, platform::str("b"));
  EXPECT_EQ(user->biography()->utf8(), "b");
  field->set(*user, platform::num(3));  // not a string: the field becomes an explicit null
  EXPECT_EQ(user->biography(), nullptr);
}

}  // namespace
