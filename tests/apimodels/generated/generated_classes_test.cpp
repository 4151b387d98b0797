// The generated classes: schema records as the table gives them, positional constructors, typed
// getters and the renamed getters.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "apimodels/generated/api_types.h"
#include "tessel/node_store.h"
#include "tessel/tree.h"

namespace {

// Walks the whole generated table and adds up its fields, non-null fields and kinds. The totals
// are literals, so a regenerated table with one more class or field needs new numbers here.
TEST(GeneratedClasses, SchemaCountsAndOrder) {
  const auto classes = QMAPIGeneratedModelClasses();
  ASSERT_EQ(classes.size(), 74u);
  uint64_t fields = 0;
  uint64_t nonNull = 0;
  std::map<uint64_t, int> kinds;
  for (size_t i = 0; i < classes.size(); ++i) {
    const QMAPIValueObjectSchema& schema = *classes[i]->schema;
    if (i > 0) {
      // Strictly less, so the order also rules out two classes with the same name.
      EXPECT_LT(std::strcmp(classes[i - 1]->name, classes[i]->name), 0);
    }
    // Skips the five letters of QMAPI: QMAPIMediaDict leaves MediaDict, and the schema must be
    // called XDTMediaDict.
    EXPECT_EQ(std::string("XDT") + (classes[i]->name + 5), schema.typeName);
    for (uint64_t f = 0; f < schema.fieldCount; ++f) {
      if (f > 0) {
        // Keys are compared byte by byte, so capitals come before small letters, and a repeated
        // key would fail.
        EXPECT_LT(schema.fields[f - 1].json(), schema.fields[f].json()) << schema.typeName;
      }
      nonNull += schema.fields[f].nullable ? 0 : 1;
      ++kinds[schema.fields[f].kind];
      // Holds in both directions: an object-like field must name its class, and a field of another
      // kind must not.
      EXPECT_EQ(schema.fields[f].className() != nullptr, QMAPIValueObjectFieldKindIsObjectLike(schema.fields[f].kind));
    }
    fields += schema.fieldCount;
  }
  EXPECT_EQ(fields, 1346u);
  EXPECT_EQ(nonNull, 14u);
  // The counts add up to the 1346 fields above. Kinds 11 and 14 are missing because no field in
  // the table has them; operator[] adds a kind only when it is met.
  EXPECT_EQ(kinds, (std::map<uint64_t, int>{{0, 9},  {1, 203}, {2, 437}, {3, 59},  {4, 137}, {5, 15},
                                            {6, 15}, {7, 263}, {8, 47},  {9, 17},  {10, 107}, {12, 4},
                                            {13, 6}, {15, 1},  {16, 24}, {17, 2}}));

  const QMAPIValueObjectSchema& media = *QMAPIMediaDict::APIValueObjectSchema();
  EXPECT_EQ(media.fieldCount, 530u);
  EXPECT_STREQ(media.strongIdName, "id");
  EXPECT_TRUE(media.requiresStrongId);
  EXPECT_TRUE(media.containsStorableObjects);
  EXPECT_EQ(QMAPIUserDict::APIValueObjectSchema()->fieldCount, 467u);
  EXPECT_FALSE(QMAPIUserDict::APIValueObjectSchema()->requiresStrongId);
  // Compares addresses: repeated calls must hand out the same schema record, not a copy.
  EXPECT_EQ(QMAPIMediaDict::APIValueObjectSchema(), QMAPIMediaDict::APIValueObjectSchema());
  EXPECT_FALSE(QMAPIAvatarStatus::APIValueObjectSchema()->containsStorableObjects);
  EXPECT_EQ(QMAPIAvatarStatus::APIValueObjectSchema()->strongIdName, nullptr);
}

// Resolves the names of the rows and looks the rows up again by those names, so a wrong offset or
// length in the table shows up at the row that has it.
TEST(GeneratedClasses, EveryRowFindsItsNamesInTheSharedText) {
  for (const QMAPIValueObjectClass* valueClass : QMAPIGeneratedModelClasses()) {
    const QMAPIValueObjectSchema& schema = *valueClass->schema;
    for (uint64_t f = 0; f < schema.fieldCount; ++f) {
      const QMAPIValueObjectField& row = schema.fields[f];
      SCOPED_TRACE(std::string(valueClass->name) + "." + std::string(row.json()));
      EXPECT_EQ(row.text, nullptr) << "a generated row holds no pointer";
      // The stored length has to match the terminated text, since json() and jsonKey() are two
      // views of the same key.
      EXPECT_EQ(std::strlen(row.jsonKey()), row.jsonKeyLength);
      // The lookups must return the address of this very row. Two rows of a class sharing a key or
      // a getter name would therefore fail, as one lookup can return just one of them.
      EXPECT_EQ(QMAPIValueObjectFieldForJSONKey(schema, row.json()), &row);
      EXPECT_EQ(QMAPIValueObjectFieldForGetter(schema, row.getterName()), &row);
      EXPECT_EQ(std::strchr(row.getterName(), '_'), nullptr) << "getter names are camel case, keys not always";
      if (row.className() != nullptr) {
        EXPECT_EQ(std::string_view(row.className()).substr(0, 5), "QMAPI");
      }
    }
  }
  // The loop mostly compares the table with itself, so one row is also pinned to literal names.
  const QMAPIValueObjectField* fundraisers =
      QMAPIValueObjectFieldForJSONKey(*QMAPIActiveStandaloneFundraisers::APIValueObjectSchema(), "fundraisers");
  ASSERT_NE(fundraisers, nullptr);
  EXPECT_STREQ(fundraisers->className(), "QMAPIStandaloneFundraiserDictV2");
  EXPECT_STREQ(fundraisers->getterName(), "fundraisers");
}

TEST(GeneratedClasses, GetterNames) {
  struct Case {
    const QMAPIValueObjectSchema* schema;
    const char* jsonKey;
    const char* getter;
  };
  // Camel-casing the key is not enough to get these names. Both strong_id__ and id become
  // graphQLID, the capital T of iTunesItem is lowered, and description and buttons get a suffix.
  // The Corvane row is a plain conversion, for contrast.
  const Case cases[] = {
      {QMAPIMediaDict::APIValueObjectSchema(), "strong_id__", "graphQLID"},
      {QMAPIMediaDict::APIValueObjectSchema(), "iTunesItem", "itunesItem"},
      {QMAPIMediaDict::APIValueObjectSchema(), "image_versions2", "imageVersions2"},
      {QMAPIStatusResponse::APIValueObjectSchema(), "id", "graphQLID"},
      {QMAPIGatingDict::APIValueObjectSchema(), "description", "descriptionText"},
      {QMAPIGatingDict::APIValueObjectSchema(), "buttons", "buttonsValue"},
      {QMAPIUserDict::APIValueObjectSchema(), "is_new_to_corvane_30d", "isNewToCorvane30d"},
  };
  for (const Case& c : cases) {
    const QMAPIValueObjectField* field = QMAPIValueObjectFieldForJSONKey(*c.schema, c.jsonKey);
    ASSERT_NE(field, nullptr) << c.jsonKey;
    EXPECT_STREQ(field->getterName(), c.getter);
  }
  const QMAPIValueObjectSchema& media = *QMAPIMediaDict::APIValueObjectSchema();
  const QMAPIValueObjectField* strong = QMAPIValueObjectFieldForJSONKey(media, "strong_id__");
  // Rows are sorted by JSON key, not by getter name: strong_id__ lies between sto and sub, where
  // graphQLID would not. Stepping one row each way is valid because the field is neither first nor
  // last.
  EXPECT_EQ((strong - 1)->json(), "storylines_participants");
  EXPECT_EQ((strong + 1)->json(), "subscribe_cta_visible");
  // Compares positions in the field array: T is a smaller byte than a, so iTunesItem comes before
  // iab_screenshot_card_info.
  EXPECT_LT(QMAPIValueObjectFieldForJSONKey(media, "iTunesItem"), QMAPIValueObjectFieldForJSONKey(media, "iab_screenshot_card_info"));
}

TEST(GeneratedClasses, PositionalConstructorsAndTypedGetters) {
  QMAPIAvatarStatus::Fields avatarFields;
  avatarFields.hasAvatar = platform::boolean(true);
  auto avatar = QMAPIAvatarStatus::valueWith(avatarFields);
  ASSERT_NE(avatar, nullptr);
  EXPECT_TRUE(avatar->hasAvatar()->isBool());
  EXPECT_TRUE(avatar->hasAvatar()->boolValue());
  EXPECT_EQ(avatar->GraphQLName(), "XDTAvatarStatus");
  EXPECT_EQ(avatar->className(), "QMAPIAvatarStatus");

  // Members are in schema order ([entity, length, offset]); a nested value is given as a value.
  QMAPITextEntity::Fields entityFields;
  entityFields.graphQLID = platform::str("t1");
  auto entity = QMAPITextEntity::valueWith(entityFields);
  ASSERT_NE(entity, nullptr);
  QMAPITextEntityRange::Fields range;
  // Assigned in a different order from the schema on purpose of no effect: members are set by
  // name, and the constructor lines them up with the rows.
  range.offset = platform::num(3);
  range.entity = entity;
  range.length = platform::num(2);
  auto value = QMAPITextEntityRange::valueWith(range);
  ASSERT_NE(value, nullptr);
  const QMAPIValueObjectSchema& schema = *QMAPITextEntityRange::APIValueObjectSchema();
  EXPECT_EQ(schema.fields[0].json(), "entity");
  EXPECT_EQ(schema.fields[2].json(), "offset");
  EXPECT_EQ(value->offset()->intValue(), 3);
  EXPECT_EQ(value->length()->intValue(), 2);
  ASSERT_NE(value->entity(), nullptr);
  EXPECT_EQ(value->entity()->GraphQLName(), "XDTTextEntity");
  // The same Fields object is reused with one member of the wrong type. The whole value is
  // refused, not just that member.
  range.offset = platform::str("three");
  EXPECT_EQ(QMAPITextEntityRange::valueWith(range), nullptr) << "values that do not validate give nil";
}

TEST(GeneratedClasses, NamesAndNestedClassesOutsideTheTable) {
  // With no member set the class still gives a value, so none of its fields is required.
  QMAPIKVHardLinkInfo::Fields none;
  auto link = QMAPIKVHardLinkInfo::valueWith(none);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->GraphQLName(), "XDTKVHardLinkInfo");

  QMAPIGatingDict::Fields gating;
  gating.descriptionText = platform::str("d");
  auto withDescription = QMAPIGatingDict::valueWith(gating);
  ASSERT_NE(withDescription, nullptr);
  EXPECT_EQ(withDescription->descriptionText()->utf8(), "d");
  EXPECT_NE(withDescription->description(), "d") << "description stays the object's own";

  // A media tree holding a node for a class this program lacks: the field reads as nothing.
  tessel::NodeStore store;
  // The inner node is built first because the root refers to it by key, not by pointer. Both nodes
  // have to be in the store before the tree is created, since the tree gets a copy of the store.
  tessel::Node::Builder inner(tessel::emptyNodeKind(), "achievements");
  inner.setField(tessel::makeStringField("x", "y"));
  tessel::NodePtr innerNode = inner.build();
  store.put(innerNode);
  // The node key is the type name, a 0x1F byte and the ID. The literal is split because a hex
  // escape takes in the hex digits that follow it: written together, \x1F1 would be a single
  // escape.
  tessel::Node::Builder root(tessel::emptyNodeKind(), "XDTMediaDict\x1F" "1");
  root.setField(tessel::makeNodeKeyField("achievements_info", innerNode->key()));
  root.setField(tessel::makeStringField("strong_id__", "1"));
  tessel::NodePtr rootNode = root.build();
  store.put(rootNode);
  auto tree = XQTesselTree::withTreePtr(tessel::Tree::create(
      rootNode->key(), std::make_shared<tessel::TreeScope>(tessel::makeSharedNodeStoreCopy(store))));
  auto media = QMAPIMediaDict::valueWithTree(tree, nullptr);
  ASSERT_NE(media, nullptr);
  // The two calls answer different questions: the tree does hold the field, but the getter has no
  // class to wrap the node in and gives nil.
  EXPECT_TRUE(media->isFieldSet("achievements_info"));
  EXPECT_EQ(media->achievementsInfo(), nullptr);
  EXPECT_EQ(media->strongIdValue()->utf8(), "1");
}

}  // namespace
