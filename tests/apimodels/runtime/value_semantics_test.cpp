// Value semantics: structural equality and the hash that agrees with it, diff identifiers, copying
// with changes, the JSON form and keyed archives (tree bytes, storable map, older per-field layout).
#include <gtest/gtest.h>

#include "apimodels/generated/api_types.h"
#include "apimodels/runtime/value_object_fixture.h"
#include "platform/formats/json.h"
#include "tessel/serialize/node_serializer.h"

namespace {

using apimodels_test::kRecordClass;
using apimodels_test::Nodes;
using platform::Id;
using platform::Ref;

Id jsonObject(const char* text) { return platform::JSONSerialization::JSONObjectWithData(std::string_view(text)); }

// Parses JSON text into a value of the given class. The result has the general type, so callers
// that need typed getters cast it to the class they passed in. A failed parse is recorded with its
// whole error chain but does not end the calling test.
std::shared_ptr<QMAPIValueObject> parse(const QMAPIValueObjectClass& valueClass, const char* text) {
  // One store serves every call and lives until the program ends. Its flags keep their defaults,
  // so values are parsed without field caching and without continuing on nullable field errors.
  static const auto store = apimodels_test::CountingStore::make();
  Ref<platform::Error> error;
  auto value = QMAPIValueObjectWithJSONDictionary(valueClass, jsonObject(text), store.get(), &error);
  EXPECT_NE(value, nullptr) << text << ": " << apimodels_test::chain(error);
  return value;
}

// A storable object that archives its pk, as stores' objects do.
class CodedPk final : public QMStorableObject, public platform::Coding {
 public:
  explicit CodedPk(std::string pk) : pk_(std::move(pk)) {}
  std::string pk() const override { return pk_; }
  std::string className() const override { return "CodedPk"; }
  // Compares by pk because decoding creates a new object; comparing addresses would make a record
  // differ from its own round trip.
  bool isEqual(const platform::Object& other) const override {
    auto* o = dynamic_cast<const CodedPk*>(&other);
    return o != nullptr && o->pk_ == pk_;
  }
  // Has to match the name given to registerClass below, since the archive stores this name and
  // decoding looks the class up by it.
  std::string classForCoder() const override { return "CodedPk"; }
  void encodeWithCoder(platform::Coder& coder) const override { coder.encodeObject(platform::str(pk_), "pk"); }

  static void registerForCoding() {
    QMAPIValueObjectRegisterForCoding(QMAPIValueObjectBaseClass());
    // Reads back the one key that encodeWithCoder writes. A pk that is absent or not a string
    // gives a null object instead of a CodedPk with an empty pk.
    platform::CodingRegistry::registerClass("CodedPk", kQMStorableObjectCodingName, [](const platform::Coder& c) -> Id {
      auto pk = platform::cast<platform::String>(c.decodeObjectOfClass("NSString", "pk"));
      return pk ? std::make_shared<CodedPk>(pk->utf8()) : nullptr;
    });
  }

 private:
  std::string pk_;
};

TEST(ValueEquality, StructuralOverTheSchema) {
  const auto& media = QMAPIMediaDict::modelClass();
  struct Case {
    const QMAPIValueObjectClass& valueClass;
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {media, R"({"strong_id__": "1", "code": "c", "like_count": 2, "caption_is_edited": false})",
       R"({"caption_is_edited": false, "like_count": 2, "code": "c", "strong_id__": "1"})", true},
      // The strong id decides even when every other field agrees.
      {media, R"({"strong_id__": "1", "code": "c"})", R"({"strong_id__": "2", "code": "c"})", false},
      {media, R"({"strong_id__": "1", "code": "c"})", R"({"strong_id__": "1", "code": "d"})", false},
      // Nested values and lists of them compare structurally; a missing field differs from a set one.
      {QMAPIUserDict::modelClass(), R"({"id": "9", "bio_links": [{"url": "a"}], "friendship_status": {"following": true}})",
       R"({"friendship_status": {"following": true}, "bio_links": [{"url": "a"}], "id": "9"})", true},
      {QMAPIUserDict::modelClass(), R"({"id": "9", "bio_links": [{"url": "a"}]})",
       R"({"id": "9", "bio_links": [{"url": "b"}]})", false},
      {QMAPIProfileTheme::modelClass(), R"({"theme_id": "t"})", R"({"theme_id": "t", "theme_type": 1})", false},
      {QMAPIProfileTheme::modelClass(), R"({"theme_id": "t", "gradient_colors": ["a"]})",
       R"({"gradient_colors": ["a"], "theme_id": "t"})", true},
  };
  // Equality is checked in both directions, since both values in a row have the same class, and
  // QMAPIValueObjectIsEqualToDiffableObject has to give the same answer as isEqual.
  for (const Case& c : cases) {
    auto a = parse(c.valueClass, c.a);
    auto b = parse(c.valueClass, c.b);
    // Ends the test here if either parse failed, because the lines below dereference both values.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->isEqual(*b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(b->isEqual(*a), c.equal) << c.b << " vs " << c.a;
    EXPECT_EQ(QMAPIValueObjectIsEqualToDiffableObject(*a, b), c.equal);
    // Equal values hash equal (the mended hash; the identity hash would differ).
    if (c.equal) {
      EXPECT_EQ(a->hash(), b->hash()) << c.a;
    }
  }
  auto one = parse(media, R"({"strong_id__": "1"})");
  // Unequal values may share a hash in general; this pair shows that the strong id feeds into it.
  EXPECT_NE(one->hash(), parse(media, R"({"strong_id__": "2"})")->hash());
  // A null argument and an object of an unrelated type both compare as unequal instead of failing.
  EXPECT_FALSE(QMAPIValueObjectIsEqualToDiffableObject(*one, nullptr));
  EXPECT_FALSE(one->isEqual(*platform::str("1")));
}

TEST(ValueEquality, RootIdsMatterOnlyWithAStrongId) {
  // The fixture's record class has no strong id: different root keys, equal fields, equal values.
  Nodes nodes;
  // The two nodes hold the same two fields, added in opposite order and under different key texts,
  // so neither order nor key may count in the comparison.
  auto a = nodes.add("first", {tessel::makeStringField("l_string", "x"), tessel::makeInt64Field("g_long", 4)});
  auto b = nodes.add("second", {tessel::makeInt64Field("g_long", 4), tessel::makeStringField("l_string", "x")});
  auto va = kRecordClass.make(nodes.tree(a), nullptr, nullptr, false);
  // Caching is on for one value and off for the other, which must affect neither equality nor
  // hash.
  auto vb = kRecordClass.make(nodes.tree(b), nullptr, nullptr, true);
  EXPECT_TRUE(va->isEqual(*vb));
  EXPECT_EQ(va->hash(), vb->hash());
  // The diff identifier is the root id as signed decimal text, so two equal values can still have
  // different identifiers.
  EXPECT_NE(QMAPIValueObjectDiffIdentifier(*va), QMAPIValueObjectDiffIdentifier(*vb));
  EXPECT_EQ(QMAPIValueObjectDiffIdentifier(*va), std::to_string(static_cast<long long>(a->id())));
  EXPECT_EQ(va->copy(), va) << "a copy of an immutable value is the value itself";
}

TEST(ValueEquality, NestedValuesReferringBackToAnAncestorEnd) {
  // Each root refers to itself through a nested value and a nested list: compared once, then done.
  Nodes nodes;
  auto selfRef = [&](const char* key, bool flag) {
    // The key is worked out from the text before the node exists, which is what lets the node's
    // own fields point back to it. The text has to be the one passed to add() below.
    const tessel::NodeKey k{0, tessel::keyTextId(key)};
    return nodes.add(key, {tessel::makeBoolField("a_bool", flag), tessel::makeNodeKeyField("h_nested", k),
                           tessel::makeNodeKeyVectorField("i_nested_list", {k, k}),
                           tessel::makeInt64Field("g_long", 1), tessel::makeStringField("l_string", "s")});
  };
  // selfRef runs as the argument of tree(), so its node is already in the store when tree() copies
  // it.
  auto a = kRecordClass.make(nodes.tree(selfRef("a", true)), nullptr, nullptr, false);
  auto b = kRecordClass.make(nodes.tree(selfRef("b", true)), nullptr, nullptr, false);
  auto c = kRecordClass.make(nodes.tree(selfRef("c", false)), nullptr, nullptr, false);
  EXPECT_TRUE(a->isEqual(*b));
  // The flag is the one field value in which a and c differ, so cutting off the self-references
  // must not hide a plain difference.
  EXPECT_FALSE(a->isEqual(*c));
  // No JSON form exists for it: error 3 names the field instead of recursing.
  Ref<platform::Error> error;
  EXPECT_EQ(QMAPIValueObjectToJSON(*a, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), 3);
  // h_nested comes before i_nested_list in the schema, so it is the first of the two
  // self-references to be met and the one named.
  EXPECT_EQ(error->localizedDescription(), "value object plugin experienced error with key h_nested");
}

TEST(ValueEquality, ReceiverClassMustBeTheArgumentsOrABaseOfIt) {
  auto media = parse(QMAPIMediaDict::modelClass(), R"({"strong_id__": "1"})");
  // Gives the same tree to a value of the base class, so the results below depend on the classes
  // and not on the data.
  auto base = QMAPIValueObjectBaseClass().make(media->tesselTree(), nullptr, nullptr, false);
  auto user = parse(QMAPIUserDict::modelClass(), R"({"id": "1"})");
  EXPECT_TRUE(base->isEqual(*media)) << "the base class has no fields to differ in";
  // Equality is one-sided across classes: the base accepts a media value, but a media value does
  // not accept the base. Between two values of one class it holds in both directions, as the table
  // in StructuralOverTheSchema checks.
  EXPECT_FALSE(media->isEqual(*base));
  EXPECT_FALSE(media->isEqual(*user));
}

TEST(ValueCopy, SetterNames) {
  struct Case {
    const char* in;
    const char* capitalized;
  };
  // Only the first character changes, and only if it is a lowercase letter: themeId becomes
  // ThemeId, while URL, 2x and the empty string stay as they are.
  for (const Case& c : {Case{"", ""}, Case{"a", "A"}, Case{"themeId", "ThemeId"}, Case{"URL", "URL"},
                        Case{"2x", "2x"}}) {
    EXPECT_EQ(QMAPIValueObjectChangesCopier::capitalizeString(c.in), c.capitalized);
  }
  QMAPIValueObjectChangesCopier copier(*QMAPIMediaDict::APIValueObjectSchema());
  // A setter selector is set, the capitalized getter name and a colon, so graphQLID is written
  // through setGraphQLID: and not through its JSON key.
  EXPECT_TRUE(copier.respondsToSelector("setGraphQLID:"));
  // In the Objective-C type encoding this is a method that returns void and takes, after self and
  // the selector, one object.
  EXPECT_EQ(copier.methodSignatureForSelector("setCaptionIsEdited:"), "v@:@");
  EXPECT_FALSE(copier.respondsToSelector("setGraphQLID"));
  // A getter name is no setter: the call returns false, and asking for the signature of one below
  // gives an empty string.
  EXPECT_FALSE(copier.setValueForSelector("graphQLID", platform::str("x")));
  EXPECT_EQ(copier.methodSignatureForSelector("code"), "");
  // Everything starts unset.
  const Id unset = copier.propertiesMap()->objectForKey("code");
  // The marker is a shared object compared by address. It keeps an unset field apart from one set
  // to null, a difference the copy has to carry over.
  EXPECT_EQ(unset, QMAPITesselTreeUnsetNull::null());
}

TEST(ValueCopy, ChangesKeepUnsetFieldsUnsetAndNilMeansNull) {
  auto theme = std::static_pointer_cast<QMAPIProfileTheme>(
      parse(QMAPIProfileTheme::modelClass(), R"({"theme_id": "t", "theme_type": 2, "background_url": null})"));
  // With no block nothing changes, yet the result is a new object, unlike copy(), which returns
  // the value itself.
  auto same = theme->copyWithChanges(nullptr);
  ASSERT_NE(same, nullptr);
  EXPECT_TRUE(same->isEqual(*theme));
  EXPECT_NE(same, theme);
  EXPECT_TRUE(same->isFieldSet("background_url")) << "an explicit null stays explicit";
  // The source JSON left this key out. The copy must not turn that into a null, or isFieldSet
  // would change its answer.
  EXPECT_FALSE(same->isFieldSet("alternative_background_url"));

  auto changed = theme->copyWithChanges([](QMAPIProfileTheme::Changes& c) {
    c.setThemeId(nullptr);
    c.setThemeType(platform::Number::withInt(7));
    // Setting by selector reaches the same pending changes as the typed setters, so both kinds can
    // be mixed in one block.
    EXPECT_TRUE(c.copier().setValueForSelector("setGradientColors:", std::make_shared<platform::Array>(
                                                                            std::vector<Id>{platform::str("g")})));
  });
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->themeId(), nullptr);
  // Together with the nil read above this shows an explicit null: setting nil stores a null and
  // does not remove the field.
  EXPECT_TRUE(changed->isFieldSet("theme_id"));
  EXPECT_EQ(changed->themeType()->intValue(), 7);
  EXPECT_EQ(changed->gradientColors()->count(), 1u);
  EXPECT_EQ(theme->themeId()->utf8(), "t") << "the receiver is unchanged";

  // A change that does not validate gives nil.
  EXPECT_EQ(theme->copyWithChanges([](QMAPIProfileTheme::Changes& c) {
    // The schema is in JSON key order: alternative_background_url, background_url,
    // gradient_colors, theme_id, theme_type. Index 4 is therefore theme_type, which gets a string
    // where a number belongs. A field added before it would shift the index.
    c.copier().setValueForField(QMAPIProfileTheme::APIValueObjectSchema()->fields[4], platform::str("x"));
  }), nullptr);

  // Without an object: only what the block sets.
  auto fresh = QMAPIProfileTheme::copyObject(nullptr, [](QMAPIProfileTheme::Changes& c) {
    c.setBackgroundUrl(platform::str("b"));
  });
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->backgroundUrl()->utf8(), "b");
  // The fields the block leaves alone must be absent, not null, so isFieldSet is asked instead of
  // the getters, which read nil in both cases.
  for (const char* key : {"alternative_background_url", "theme_id", "theme_type", "gradient_colors"}) {
    EXPECT_FALSE(fresh->isFieldSet(key)) << key;
  }
  auto viaObject = QMAPIProfileTheme::copyObject(theme.get(), nullptr);
  EXPECT_TRUE(viaObject && viaObject->isEqual(*theme));
}

TEST(ValueJSON, FieldsNullsNestingAndStorableRefusal) {
  auto range = parse(QMAPITextEntityRange::modelClass(), R"({"offset": 1, "length": null, "entity": {}})");
  Ref<platform::Error> error;
  auto out = QMAPIValueObjectToJSON(*range, &error);
  ASSERT_NE(out, nullptr) << apimodels_test::chain(error);
  // Sorted keys make the text independent of dictionary order. The null length is written as null,
  // and the empty entity stays an empty object instead of being dropped.
  EXPECT_EQ(platform::JSONSerialization::stringWithJSONObject(out, platform::JSONSerialization::kWritingSortedKeys),
            R"({"entity":{},"length":null,"offset":1})");
  EXPECT_EQ(QMAPIValueObjectToJSONObject(range) != nullptr, true);

  // The first storable field in schema order is named; nothing else is returned.
  const QMAPIValueObjectSchema& schema = *QMAPIMediaDict::APIValueObjectSchema();
  std::string firstStorable;
  // The expected name is looked up in the schema, so this test keeps working when fields are added
  // to the media class. The loop stops at the first match because firstStorable is then no longer
  // empty.
  for (uint64_t i = 0; i < schema.fieldCount && firstStorable.empty(); ++i) {
    if (schema.fields[i].kind == QMAPIValueObjectFieldKindStorableObject ||
        schema.fields[i].kind == QMAPIValueObjectFieldKindStorableObjectList) {
      firstStorable = schema.fields[i].json();
    }
  }
  // The JSON holds nothing but a strong id, so the refusal below follows from the schema having a
  // storable field, not from one being filled in.
  auto media = parse(QMAPIMediaDict::modelClass(), R"({"strong_id__": "1"})");
  EXPECT_EQ(QMAPIValueObjectToJSON(*media, &error), nullptr);
  // The chain has a single entry, code 22, so this error wraps no other.
  EXPECT_EQ(apimodels_test::chain(error),
            "22 coversion to JSON is not supported for storable objects in field " + firstStorable);
  EXPECT_EQ(QMAPIValueObjectToJSONObject(media), nullptr);
}

// Archives a value and records the error text if that fails. The null check on error matters
// because the message is also built when no error was set.
Ref<platform::Data> archive(const QMAPIValueObject& value) {
  Ref<platform::Error> error;
  auto data = QMAPIValueObjectArchivedData(value, &error);
  EXPECT_NE(data, nullptr) << (error ? error->localizedDescription() : "");
  return data;
}

TEST(ValueArchive, RoundTripsTreeAndStorableMap) {
  // Must run before any archive holding a CodedPk is read, as decoding finds classes by their
  // registered names.
  CodedPk::registerForCoding();
  auto user = QMAPIUserDict::valueWithJSONDictionary(
      jsonObject(R"({"id": "9", "bio_links": [{"url": "a"}], "friendship_status": {"following": true}})"));
  ASSERT_NE(user, nullptr);
  auto back = QMAPIValueObjectUnarchived(QMAPIUserDict::modelClass(), *archive(*user));
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->isEqual(*user));

  // Storable objects travel in the map.
  Nodes nodes;
  // k_storable points to the key of a text "u" for which no node is added; the object itself comes
  // from the map.
  auto root = nodes.add("r", {tessel::makeInt64Field("g_long", 1), tessel::makeStringField("l_string", "s"),
                              tessel::makeNodeKeyField("k_storable", tessel::NodeKey{0, tessel::keyTextId("u")})});
  auto inner = platform::MutableDictionary::make();
  inner->setObject(std::make_shared<CodedPk>("u1"), platform::str("k_storable"));
  auto map = platform::MutableDictionary::make();
  // The map is keyed by the id of this root. The reader finds it again after the round trip
  // because the id comes back with the tree.
  map->setObject(inner, platform::str(std::to_string(static_cast<long long>(root->id()))));
  auto record = kRecordClass.make(nodes.tree(root), map, nullptr, false);
  QMAPIValueObjectRegisterForCoding(kRecordClass);
  auto recordBack = QMAPIValueObjectUnarchived(kRecordClass, *archive(*record));
  ASSERT_NE(recordBack, nullptr);
  EXPECT_TRUE(recordBack->isEqual(*record));
  // The pk is read through the decoded record, which shows that the object came out of the archive
  // and not from the map still held here.
  EXPECT_EQ(platform::cast<QMStorableObject>(recordBack->valueForKey("kStorable"))->pk(), "u1");
}

// The storable map of an archive is outside input: a storable field takes a storable object from
// it, a storable list field an array of them (its other elements dropped); anything else reads nil.
TEST(ValueArchive, StorableFieldsTakeOnlyStorableObjectsFromTheMap) {
  CodedPk::registerForCoding();
  QMAPIValueObjectRegisterForCoding(kRecordClass);
  Nodes nodes;
  auto root = nodes.add("m", {tessel::makeInt64Field("g_long", 1), tessel::makeStringField("l_string", "s"),
                              tessel::makeNodeKeyField("k_storable", tessel::NodeKey{0, tessel::keyTextId("u")})});
  const auto storable = [](const char* pk) -> Id { return std::make_shared<CodedPk>(pk); };
  const auto list = [](std::vector<Id> elements) -> Id { return std::make_shared<platform::Array>(std::move(elements)); };
  // Four wrong entries for a single storable field. The third is an array that does hold a
  // storable object: a single field does not unwrap it.
  for (const Id& wrong : {Id(platform::str("u1")), list({platform::str("u1")}), list({storable("u1")}),
                          Id(platform::MutableDictionary::make())}) {
    auto inner = platform::MutableDictionary::make();
    inner->setObject(wrong, platform::str("k_storable"));
    auto map = platform::MutableDictionary::make();
    map->setObject(inner, platform::str(std::to_string(static_cast<long long>(root->id()))));
    auto back = QMAPIValueObjectUnarchived(kRecordClass, *archive(*kRecordClass.make(nodes.tree(root), map, nullptr, false)));
    // One bad entry does not fail the whole archive. The value comes back, the storable field
    // reads nil, and the string field beside it is intact.
    ASSERT_NE(back, nullptr) << platform::describe(wrong);
    EXPECT_EQ(back->valueForKey("kStorable"), nullptr) << platform::describe(wrong);
    EXPECT_EQ(platform::cast<platform::String>(back->valueForKey("lString"))->utf8(), "s");
  }

  // Rows made for this test, with the same short text as JSON key and getter, to call the filter
  // directly without a record around it.
  const QMAPIValueObjectField single{"k\0k", QMAPIValueObjectFieldKindStorableObject, true};
  const QMAPIValueObjectField many{"l\0l", QMAPIValueObjectFieldKindStorableObjectList, true};
  const Id a = storable("a"), b = storable("b");
  const Id both = list({a, b}), none = list({});
  EXPECT_EQ(QMAPIValueObjectStorableMapEntry(a, single), a);
  EXPECT_EQ(QMAPIValueObjectStorableMapEntry(both, many), both);  // all storable: the array itself
  EXPECT_EQ(QMAPIValueObjectStorableMapEntry(none, many), none);  // empty as stored
  // Of the four elements the string and the null are dropped and the order is kept, leaving [a,
  // b]. The result is compared by content because a filtered list is a new array.
  const Id mixed = QMAPIValueObjectStorableMapEntry(list({platform::str("x"), a, platform::null(), b}), many);
  ASSERT_NE(mixed, nullptr);
  EXPECT_TRUE(mixed->isEqual(*both));
  // A list from which nothing is left gives nil, while the empty list above came back as an empty
  // list. A lone storable object is not wrapped into a list either, and a null entry stays null.
  for (const Id& wrong : {list({platform::str("x")}), a, Id(platform::str("x")), Id()}) {
    EXPECT_EQ(QMAPIValueObjectStorableMapEntry(wrong, many), nullptr) << platform::describe(wrong);
  }
  EXPECT_EQ(QMAPIValueObjectStorableMapEntry(both, single), nullptr);
}

// A fetcher that hands out one storable map for archiving (or none).
class MapFetcher final : public QMStorableMapFetching {
 public:
  explicit MapFetcher(Ref<platform::Dictionary> map) : map_(std::move(map)) {}
  // The lookups by key return nothing, so an object that turns up after unarchiving can only have
  // travelled in the archived map.
  Id storableForKey(const Ref<platform::String>&) override { return nullptr; }
  Ref<platform::Array> storablesForKey(const Ref<platform::String>&) override { return nullptr; }
  std::shared_ptr<QMStorableMapFetching> storableFetcherWithKey(const Ref<platform::String>&) override {
    return nullptr;
  }
  std::vector<std::shared_ptr<QMStorableMapFetching>> storableFetchersWithCount(
      std::size_t, const Ref<platform::String>&) override {
    return {};
  }
  // The tree argument is ignored, so the test has to build the map for the root id it is going to
  // use.
  Ref<platform::Dictionary> valueObjectStorableMapWithTree(const Id&) override { return map_; }

 private:
  Ref<platform::Dictionary> map_;
};

TEST(ValueArchive, ValuesBuiltWithAFetcherArchiveTheFetchersMap) {
  CodedPk::registerForCoding();
  QMAPIValueObjectRegisterForCoding(kRecordClass);
  Nodes nodes;
  auto root = nodes.add("f", {tessel::makeInt64Field("g_long", 1), tessel::makeStringField("l_string", "s"),
                              tessel::makeNodeKeyField("k_storable", tessel::NodeKey{0, tessel::keyTextId("u")})});
  auto inner = platform::MutableDictionary::make();
  inner->setObject(std::make_shared<CodedPk>("from fetcher"), platform::str("k_storable"));
  auto map = platform::MutableDictionary::make();
  map->setObject(inner, platform::str(std::to_string(static_cast<long long>(root->id()))));
  // The second round uses a fetcher without a map. The archive must still be readable then, with
  // the storable field reading nil and the string field unchanged.
  for (const Ref<platform::Dictionary>& given : {Ref<platform::Dictionary>(map), Ref<platform::Dictionary>()}) {
    // The record gets no map of its own, so the fetcher is the one source of storable objects when
    // it is archived.
    auto value = kRecordClass.make(nodes.tree(root), nullptr, std::make_shared<MapFetcher>(given), false);
    auto back = QMAPIValueObjectUnarchived(kRecordClass, *archive(*value));
    ASSERT_NE(back, nullptr) << "an empty map is written when the fetcher has none";
    auto storable = platform::cast<QMStorableObject>(back->valueForKey("kStorable"));
    EXPECT_EQ(storable ? storable->pk() : "nil", given ? "from fetcher" : "nil");
    EXPECT_EQ(platform::cast<platform::String>(back->valueForKey("lString"))->utf8(), "s");
  }
}

TEST(ValueArchive, TreeBytesAcceptOnlyVersionsThreeAndFour) {
  auto theme = parse(QMAPIProfileTheme::modelClass(), R"({"theme_id": "t"})");
  std::string bytes = QMAPIValueObjectTreeArchiveBytes(*theme->tesselTree());
  // Stops the test before the first byte is read and overwritten below.
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes[0], 4);
  EXPECT_NE(QMAPIValueObjectTreeFromArchiveBytes(bytes, nullptr), nullptr);
  // Only the version byte changes, from 4 to 5. The rest is still the tree that was just read
  // successfully, so the refusal must come from the version.
  bytes[0] = 5;
  Ref<platform::Error> error;
  EXPECT_EQ(QMAPIValueObjectTreeFromArchiveBytes(bytes, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), "Tessel_tree_deserialization_Failed");
  EXPECT_EQ(error->code(), 1);
  // The text sits in userInfo under the key "message", so code that looks for the reason has to
  // read it there.
  EXPECT_EQ(platform::cast<platform::String>(error->userInfo()->objectForKey("message"))->utf8(),
            "Mismatch between NodeStore deserialization and serialization verisons.");
}

// An object archived under a value class's name with keys of its own choosing.
class HandMade final : public platform::Object, public platform::Coding {
 public:
  // Stores a name and a writer. classForCoder answers with that name, so the unarchiver hands the
  // keys written here to the value class's own decoding.
  HandMade(std::string name, std::function<void(platform::Coder&)> write)
      : name_(std::move(name)), write_(std::move(write)) {}
  std::string className() const override { return "HandMade"; }
  std::string classForCoder() const override { return name_; }
  void encodeWithCoder(platform::Coder& coder) const override { write_(coder); }

 private:
  std::string name_;
  std::function<void(platform::Coder&)> write_;
};

// Archives hand-written keys under the name of valueClass and reads them back as that class. The
// writer runs during the call, so lambdas may capture the caller's locals by reference.
std::shared_ptr<QMAPIValueObject> unarchiveHandMade(std::function<void(platform::Coder&)> write,
                                                    const QMAPIValueObjectClass& valueClass =
                                                        QMAPIProfileTheme::modelClass()) {
  auto data =
      platform::KeyedArchiver::archivedDataWithRootObject(std::make_shared<HandMade>(valueClass.name, std::move(write)));
  return data ? QMAPIValueObjectUnarchived(valueClass, *data) : nullptr;
}

TEST(ValueArchive, DamagedArchivesGiveNilAndTheOlderLayoutIsRead) {
  auto theme = parse(QMAPIProfileTheme::modelClass(), R"({"theme_id": "t", "gradient_colors": ["a"]})");
  // The older layout has one object per schema field under its JSON key, with a null object
  // standing for a null field. The last case below shows that leaving keys out is not accepted.
  auto perField = [](platform::Coder& c) {
    c.encodeObject(platform::str("alt"), "alternative_background_url");
    c.encodeObject(platform::null(), "background_url");
    c.encodeObject(std::make_shared<platform::Array>(std::vector<Id>{platform::str("a")}), "gradient_colors");
    c.encodeObject(platform::str("t"), "theme_id");
    c.encodeObject(platform::Number::withInt(3), "theme_type");
  };
  auto old = std::static_pointer_cast<QMAPIProfileTheme>(unarchiveHandMade(perField));
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->alternativeBackgroundUrl()->utf8(), "alt");
  EXPECT_EQ(old->themeType()->intValue(), 3);

  // A nested value in the older layout is decoded as its own class (registered on the way).
  // (Taken from a parent, so its root key is its own path and not that of a top-level value.)
  auto entity = std::static_pointer_cast<QMAPITextEntityRange>(
                    parse(QMAPITextEntityRange::modelClass(), R"({"entity": {"id": "e"}})"))
                    ->entity();
  // Puts a nested value straight under its JSON key, beside the plain numbers. It is encoded as an
  // object of its own class instead of as part of one tree.
  auto range = std::static_pointer_cast<QMAPITextEntityRange>(unarchiveHandMade(
      [&](platform::Coder& c) {
        c.encodeObject(platform::Number::withInt(2), "length");
        c.encodeObject(platform::Number::withInt(1), "offset");
        c.encodeObject(entity, "entity");
      },
      QMAPITextEntityRange::modelClass()));
  ASSERT_NE(range, nullptr);
  ASSERT_NE(range->entity(), nullptr);
  // Compared by content, as the decoded entity is a new object.
  EXPECT_TRUE(range->entity()->isEqual(*entity));

  // Known to be readable, so each damaged case built from it fails for the one thing that was
  // changed.
  const std::string good = QMAPIValueObjectTreeArchiveBytes(*theme->tesselTree());
  std::string version5 = good;
  version5[0] = 5;
  // Takes the size along with the pointer because tree bytes can contain NULs, which would cut a C
  // string short.
  auto bytes = [](const std::string& b) { return std::make_shared<platform::Data>(b.data(), b.size()); };
  struct Case {
    const char* what;
    std::function<void(platform::Coder&)> write;
  };
  const Case nils[] = {
      {"tree bytes of version 5",
       [&](platform::Coder& c) {
         c.encodeObject(bytes(version5), kQMAPIValueObjectTreeArchiveKey);
         c.encodeObject(platform::MutableDictionary::make(), kQMAPIValueObjectStorableMapArchiveKey);
       }},
      {"truncated tree bytes",
       [&](platform::Coder& c) {
         // The first half keeps its valid version byte, so reading gets past the version check and
         // has to notice the missing rest.
         c.encodeObject(bytes(good.substr(0, good.size() / 2)), kQMAPIValueObjectTreeArchiveKey);
         c.encodeObject(platform::MutableDictionary::make(), kQMAPIValueObjectStorableMapArchiveKey);
       }},
      {"a map that is no dictionary",
       [&](platform::Coder& c) {
         c.encodeObject(bytes(good), kQMAPIValueObjectTreeArchiveKey);
         // The tree is intact here. A map of the wrong type makes the whole value nil, unlike a
         // wrong entry inside a proper map, which costs just that field.
         c.encodeObject(platform::str("map"), kQMAPIValueObjectStorableMapArchiveKey);
       }},
      {"tree bytes that are a string",
       [&](platform::Coder& c) {
         // The content is right and the type is wrong: tree bytes are accepted as data, not as a
         // string.
         c.encodeObject(platform::str(good), kQMAPIValueObjectTreeArchiveKey);
         c.encodeObject(platform::MutableDictionary::make(), kQMAPIValueObjectStorableMapArchiveKey);
       }},
      {"a per-field entry of the wrong type",
       [&](platform::Coder& c) {
         perField(c);
         // Writes theme_id a second time, now as a number where a string belongs.
         c.encodeObject(platform::Number::withInt(1), "theme_id");
       }},
      {"a per-field layout with a field missing", [&](platform::Coder& c) { c.encodeObject(platform::str("t"), "theme_id"); }},
  };
  for (const Case& c : nils) EXPECT_EQ(unarchiveHandMade(c.write), nullptr) << c.what;

  // Bytes that are not an archive at all, and an archive of another class.
  EXPECT_EQ(QMAPIValueObjectUnarchived(QMAPIProfileTheme::modelClass(), platform::Data("bplist00", 8)), nullptr);
  auto user = QMAPIUserDict::valueWithJSONDictionary(jsonObject(R"({"id": "9"})"));
  // The archive itself is sound, but it names the user class. The requested class has to match, or
  // the caller would get a value with the wrong schema.
  EXPECT_EQ(QMAPIValueObjectUnarchived(QMAPIProfileTheme::modelClass(), *archive(*user)), nullptr);
}

}  // namespace
