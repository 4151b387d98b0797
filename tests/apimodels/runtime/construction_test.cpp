// Construction from properties, JSON and trees: the root key text, validation and the error
// chains.
#include <gtest/gtest.h>

#include "apimodels/generated/api_types.h"
#include "apimodels/runtime/errors.h"
#include "apimodels/runtime/tree_builder.h"
#include "apimodels/runtime/value_object_fixture.h"
#include "platform/formats/json.h"

namespace {

using apimodels_test::chain;
using apimodels_test::CountingStore;
using apimodels_test::kRecordClass;
using apimodels_test::Nodes;
using platform::Id;
using platform::Ref;

Id json(std::string_view text) { return platform::JSONSerialization::JSONObjectWithData(text); }

// Builds from JSON that is expected to fail and returns the error chain as text, outermost first,
// each link being a code and its message, joined by " <- ". A build that succeeds is reported as a
// test failure here.
std::string parseError(const QMAPIValueObjectClass& valueClass, std::string_view text,
                       const QMAPIStoreProviding* maps = nullptr) {
  Ref<platform::Error> error;
  auto value = QMAPIValueObjectWithJSONDictionary(valueClass, json(text), maps, &error);
  EXPECT_EQ(value, nullptr) << text;
  return chain(error);
}

TEST(Construction, PropertiesNeedOneValuePerField) {
  Ref<platform::Error> error;
  // Two values do not match the number of fields, so the build is refused as a whole. The chain
  // holds just the root error, with no inner one naming a field.
  EXPECT_EQ(QMAPITextEntityRange::valueWithProperties(*platform::arr({"e", 1}), &error), nullptr);
  EXPECT_EQ(chain(error), "7 root object failed to parse");
  EXPECT_EQ(error->domain(), "QMAPIValueObjectErrorDomain");
}

TEST(Construction, ANestedValueWithoutStrongIdIsKeyedUnderItsField) {
  // Both values are built without a strong id, so both roots would have the same key text; the
  // nested one must still read its own fields, and the outer one its own.
  auto amounts = QMAPIDonationAmountConfig::valueWithJSONDictionary(json(R"({"user_currency": "EUR", "prefill_amount": 5})"));
  // The nested value has to exist before the sheet is built, since the sheet takes it as a ready
  // object and not as JSON.
  ASSERT_NE(amounts, nullptr);
  QMAPIConsumptionSheetConfig::Fields fields;
  fields.donationUrl = platform::str("https://example.org/d");
  fields.donationAmountConfig = amounts;
  auto sheet = QMAPIConsumptionSheetConfig::valueWith(fields);
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->donationUrl()->utf8(), "https://example.org/d");
  ASSERT_NE(sheet->donationAmountConfig(), nullptr);
  EXPECT_EQ(sheet->donationAmountConfig()->userCurrency()->utf8(), "EUR");
  EXPECT_TRUE(sheet->donationAmountConfig()->isEqual(*amounts));
  // The roots must differ. With one shared id, the sheet and its nested config would be looked up
  // as the same node, and one would read the other's fields.
  EXPECT_NE(sheet->tesselTree()->tree()->root()->id(),
            sheet->donationAmountConfig()->tesselTree()->tree()->root()->id());
}

TEST(Construction, RootKeyTextAndStrongIds) {
  // A user without a strong id gets the one-character key text; with one, type name and id.
  auto user = QMAPIUserDict::valueWithJSONDictionary(json("{}"));
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->tesselTree()->tree()->root()->id(), tessel::keyTextId("\x1F"));
  // The id arrives as the number 17 and ends up as the text "17", both in the root key and in
  // strongIdValue().
  auto named = QMAPIUserDict::valueWithJSONDictionary(json(R"({"pk": 17})"));
  ASSERT_NE(named, nullptr);
  // The literal is split on purpose. A hex escape takes in as many hex digits as follow, so
  // "\x1F17" would be read as one oversized escape instead of the separator followed by "17".
  EXPECT_EQ(named->tesselTree()->tree()->root()->id(), tessel::keyTextId("XDTUserDict\x1F" "17"));
  EXPECT_EQ(named->strongIdValue()->utf8(), "17") << "the derived id fills strong_id__";

  EXPECT_EQ(parseError(QMAPIMediaDict::modelClass(), "{}"), "7 root object failed to parse <- 8 nil value for strong field id");
  // A number in strong_id__ itself is refused, although a numeric pk was accepted above as the
  // source of the derived id.
  EXPECT_EQ(parseError(QMAPIMediaDict::modelClass(), R"({"strong_id__": 5})"),
            "7 root object failed to parse <- 9 expected a string for strong field id");
  // The top-level value is an array, so the failure comes from the container check and names no
  // field.
  EXPECT_EQ(parseError(QMAPIMediaDict::modelClass(), "[1]"),
            "7 root object failed to parse <- 2 NSDictionary was not passed in as JSON");
  // Positional: the strong id is the property at strong_id__'s place.
  QMAPIMediaDict::Fields fields;
  // No field is set, so there is no strong id to key the root with and the build fails. Setting
  // graphQLID alone is enough for the next one to succeed.
  EXPECT_EQ(QMAPIMediaDict::valueWith(fields), nullptr);
  fields.graphQLID = platform::str("m1");
  auto media = QMAPIMediaDict::valueWith(fields);
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(media->graphQLID()->utf8(), "m1");
  EXPECT_EQ(media->tesselTree()->tree()->root()->id(), tessel::keyTextId("XDTMediaDict\x1F" "m1"));
}

TEST(Construction, JSONScalarMismatchesNameTheirField) {
  const auto& pic = QMAPIProfilePicUrlInfo::modelClass();
  const auto& gating = QMAPIGatingDict::modelClass();
  struct Case {
    const QMAPIValueObjectClass& valueClass;
    const char* json;
    const char* inner;
  };
  // Each row breaks one kind of field, and the code shows which check caught it. A missing url and
  // a null url give the same error 10, while one of the wrong type gives 11. There is no coercion
  // between types: "1" is not an int, true is not a long, 1 is not a bool, and 1.5 is neither a
  // string nor an int, so it fails as an ID.
  const Case cases[] = {
      {pic, R"({"height": 1, "width": 2})", "10 expected a non-null value for url"},
      {pic, R"({"height": 1, "width": 2, "url": null})", "10 expected a non-null value for url"},
      {pic, R"({"height": 1, "width": 2, "url": 3})", "11 expected a string for url"},
      {gating, R"({"gating_type": 3})", "12 expected a string for enum key gating_type"},
      {QMAPIBCAdsPermission::modelClass(), R"({"bc_ads_permission_id": 1.5})",
       "13 expected an ID (string or int) for bc_ads_permission_id"},
      {pic, R"({"height": "1", "width": 2, "url": "u"})", "14 expected an int for height"},
      {QMAPIExpiringDiscountDict::modelClass(), R"({"end_time": true})", "15 expected a long for end_time"},
      {QMAPIUserDict::modelClass(), R"({"latitude": "north"})", "16 expected a double for latitude"},
      {QMAPIAvatarStatus::modelClass(), R"({"has_avatar": 1})", "17 expected a bool for has_avatar"},
      {gating, R"({"buttons": "b"})", "20 expected an array for buttons"},
  };
  for (const Case& c : cases) {
    // The root link is the same for every row, so the table lists only the inner message.
    EXPECT_EQ(parseError(c.valueClass, c.json), std::string("7 root object failed to parse <- ") + c.inner) << c.json;
  }
  // A nested failure chains through the nested field's key.
  EXPECT_EQ(parseError(QMAPIUserDict::modelClass(), R"({"hd_profile_pic_url_info": {"height": 1}})"),
            "7 root object failed to parse <- 7 object failed to parse for key hd_profile_pic_url_info"
            " <- 10 expected a non-null value for url");
  // Without an out-pointer the constructor still fails.
  EXPECT_EQ(QMAPIValueObjectWithJSONDictionary(pic, json("{}"), nullptr, nullptr), nullptr);
}

TEST(Construction, JSONValuesReadBack) {
  // 2147483648 is 2^31, one more than a 32-bit int can hold, so height must come back as a 64-bit
  // number ('q'), while 2 comes back as a plain int ('i').
  auto pic = QMAPIProfilePicUrlInfo::valueWithJSONDictionary(json(R"({"height": 2147483648, "width": 2, "url": "u"})"));
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(pic->height()->objCType(), 'q');
  EXPECT_EQ(pic->height()->longLongValue(), 2147483648LL);
  EXPECT_EQ(pic->width()->objCType(), 'i');

  auto user = QMAPIUserDict::valueWithJSONDictionary(json(
      R"({"id": "9", "account_badges": [1, 2], "bio_links": [{"url": "a"}, {"url": "b"}], "upcoming_events": [],
          "friendship_status": {"following": true}, "pronouns": ["x"], "latitude": 1})"));
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->bioLinks()->count(), 2u);
  EXPECT_EQ(platform::cast<QMAPIUserBioLinkDict>(user->bioLinks()->objectAtIndex(1))->url()->utf8(), "b");
  EXPECT_TRUE(user->friendshipStatus()->following()->boolValue());
  EXPECT_EQ(user->pronouns()->count(), 1u);
  // The JSON holds the integer 1, which a double field accepts and reads back as 1.0; only
  // non-numbers such as "north" are refused.
  EXPECT_EQ(user->latitude()->doubleValue(), 1.0);
  EXPECT_EQ(user->accountBadges()->count(), 2u);
}

// Two trees with the same root and the same nodes, field for field.
bool sameNodes(const std::shared_ptr<XQTesselTree>& a, const std::shared_ptr<XQTesselTree>& b) {
  const tessel::NodeStore& sa = a->tree()->scope()->store();
  const tessel::NodeStore& sb = b->tree()->scope()->store();
  // The equal sizes checked here let the loop below run in one direction only: if each key of `a`
  // is found in `b` and the counts match, `b` can have no extra node.
  if (a->tree()->root()->key() != b->tree()->root()->key() || sa.size() != sb.size()) return false;
  for (const auto& [key, node] : sa) {
    tessel::NodePtr other = sb.get(key);
    if (!other || other->fields().size() != node->fields().size()) return false;
    // Fields are compared by position, so two nodes with the same fields in a different order
    // count as different.
    for (size_t i = 0; i < node->fields().size(); ++i) {
      if (node->fields()[i]->name() != other->fields()[i]->name() ||
          !tessel::fieldsEqual(*node->fields()[i], other->fields()[i])) {
        return false;
      }
    }
  }
  return true;
}

TEST(Construction, JSONTextBuildsWhatTheJSONObjectBuilds) {
  auto store = CountingStore::make();
  // The mix covers both outcomes: nested objects, lists, nulls and unknown keys, then a missing or
  // mistyped strong id, wrong field types and a top level that is not an object. The table does
  // not say which should succeed, since the test asks only that both routes agree.
  const char* documents[] = {
      R"({"id": "m1", "caption_is_edited": true, "like_count": 2147483648, "comment_count": -3,
          "user": {"id": "9", "bio_links": [{"url": "a"}]}, "coauthor_producers": [{"pk": 5}, {"id": "6"}],
          "gating": {"buttons": ["x", "y"], "description": null}, "taken_at": 1.5e3, "usertags": null,
          "achievements_info": {"x": 1}, "unknown_key": [1, 2]})",
      R"({"pk": 12, "product_type": "clips", "carousel_media": []})",
      R"({"strong_id__": "s", "id": "ignored"})",
      R"({})",
      R"({"strong_id__": 5})",
      R"({"id": "m", "like_count": "many"})",
      R"({"id": "m", "user": {"username": 7}})",
      R"({"id": "m", "gating": [1]})",
      R"([1, 2])",
      R"("text")",
  };
  for (const char* text : documents) {
    Ref<platform::Error> fromObjectError;
    Ref<platform::Error> fromTextError;
    auto fromObject = QMAPIMediaDict::valueWithJSONDictionary(json(text), store.get(), &fromObjectError);
    auto fromText = QMAPIMediaDict::valueWithJSONText(text, store.get(), &fromTextError);
    // This holds for successes as well, where both chains are empty, so an error reported by only
    // one route shows up here.
    EXPECT_EQ(chain(fromObjectError), chain(fromTextError)) << text;
    // Both sides are dereferenced below once `fromObject` is set, so a disagreement has to stop
    // the test here.
    ASSERT_EQ(fromObject == nullptr, fromText == nullptr) << text;
    if (fromObject) {
      EXPECT_TRUE(sameNodes(fromObject->tesselTree(), fromText->tesselTree())) << text;
      // Storable objects are new objects each time: the maps hold them under the same owners.
      EXPECT_TRUE(fromObject->storableObjectMap()->allKeys()->isEqual(*fromText->storableObjectMap()->allKeys()) ||
                  fromObject->storableObjectMap()->count() == fromText->storableObjectMap()->count())
          << text;
    }
  }
  Ref<platform::Error> error;
  // The text breaks off in the middle of the object. Malformed JSON has to come back as a null
  // value with the root error 7, and only the code is pinned, not the message.
  EXPECT_EQ(QMAPIMediaDict::valueWithJSONText("{\"id\": ", nullptr, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), 7);
}

TEST(Construction, StorableObjectsNeedAStoreAndGoToTheMap) {
  // With no store at all, error 0 sits directly under the root error. When a finished tree is
  // validated without a store, by contrast, it is wrapped in error 5.
  EXPECT_EQ(parseError(QMAPIChainingUpsellCardDict::modelClass(), R"({"upsell_target_user": {"pk": "1"}})"),
            "7 root object failed to parse <- 0 nil API store");
  auto store = CountingStore::make();
  auto card = QMAPIChainingUpsellCardDict::valueWithJSONDictionary(
      json(R"({"upsell_target_user": {"pk": "1"}, "upsell_title": "t"})"), store.get());
  ASSERT_NE(card, nullptr);
  // The stored user is the store's own object type, so the cast shows that the creator ran and its
  // result was kept.
  auto user = platform::cast<apimodels_test::PkObject>(card->upsellTargetUser());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->pk(), "1");
  // A storable object given as a positional argument goes to the map as it is.
  QMAPIChainingUpsellCardDict::Fields fields;
  fields.upsellTargetUser = user;
  auto positional = QMAPIChainingUpsellCardDict::valueWith(fields);
  ASSERT_NE(positional, nullptr);
  // Pointer equality: the object passed in is the one returned, with no second conversion.
  EXPECT_EQ(positional->upsellTargetUser(), user);
  // A creator that fails, with an out-pointer: error 5 on the field.
  EXPECT_EQ(parseError(QMAPIChainingUpsellCardDict::modelClass(), R"({"upsell_target_user": {"username": "x"}})",
                       store.get()),
            "7 root object failed to parse <- 5 storable object plugin experienced error with key upsell_target_user");
  // A store that continues on nullable-field errors drops the wrong field and keeps the value.
  store->continueOnErrors = true;
  // The string given for upsell_position is of the wrong type and would normally fail the whole
  // card. With continueOnErrors set, that field reads as nil and the valid title beside it is
  // kept.
  auto kept = QMAPIChainingUpsellCardDict::valueWithJSONDictionary(
      json(R"({"upsell_position": "x", "upsell_title": "t"})"), store.get());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->upsellPosition(), nullptr);
  EXPECT_EQ(kept->upsellTitle()->utf8(), "t");
}

TEST(Construction, PropertiesMapMakesMissingKeysExplicitNulls) {
  // The map is empty, yet the field counts as set with a nil value. An explicit null and an absent
  // field are different states, and isFieldSet() is what tells them apart.
  auto value = QMAPIAvatarStatus::valueWithPropertiesMap(*platform::dict());
  ASSERT_NE(value, nullptr);
  EXPECT_TRUE(value->isFieldSet("has_avatar"));
  EXPECT_EQ(value->hasAvatar(), nullptr);
  // Unset sentinel: the field stays absent.
  auto unset = QMAPIAvatarStatus::valueWithProperties(*platform::arr({QMAPITesselTreeUnsetNull::null()}));
  ASSERT_NE(unset, nullptr);
  EXPECT_FALSE(unset->isFieldSet("has_avatar"));
}

// ---- Validation of trees ------------------------------------------------------------------------

struct Validated {
  // Null when validation failed; `error` then holds the chain, and is empty otherwise.
  std::shared_ptr<QMAPIValueObject> value;
  std::string error;
};

// Stores `fields` as a root node under the one-character key used for values without a strong id,
// then validates the tree as a kRecordClass value. `nodes` must already hold any node that the
// fields refer to.
Validated validate(Nodes& nodes, std::vector<tessel::FieldPtr> fields, std::shared_ptr<QMAPIStore> store = nullptr,
                   bool storableOnly = false) {
  tessel::NodePtr root = nodes.add("\x1F", std::move(fields));
  Ref<platform::Error> error;
  auto value = QMAPIValueObjectWithTree(kRecordClass, nodes.tree(root), nullptr, store, storableOnly, &error);
  return {value, chain(error)};
}

TEST(Validation, RequiredAndMistypedFields) {
  // The smallest set of fields that passes, returned as a fresh vector on each call because every
  // case then changes its own copy. l_string has to stay last, since dropString removes it with
  // pop_back().
  auto required = [] {
    return std::vector<tessel::FieldPtr>{tessel::makeInt64Field("g_long", 1), tessel::makeStringField("l_string", "s")};
  };
  struct Case {
    std::vector<tessel::FieldPtr> extra;
    bool dropString;
    const char* error;  // empty: passes
  };
  // Extra fields replace the valid ones of the same name, so a double in g_long fails even though
  // an int64 was added first. Not every mismatch is an error: a string in e_int passes, and so
  // does an explicit null for i_nested_list, whereas an explicit null for h_nested does not.
  std::vector<Case> cases;
  cases.push_back({{}, false, ""});
  cases.push_back({{}, true, "7 root object failed to parse <- 10 expected a non-null value for l_string"});
  cases.push_back({{tessel::makeDoubleField("g_long", 1.0)}, false,
                   "7 root object failed to parse <- 15 expected a long for g_long"});
  cases.push_back({{tessel::makeStringField("e_int", "not checked")}, false, ""});
  cases.push_back({{tessel::makeNullField("h_nested")}, false,
                   "7 root object failed to parse <- 19 expected an object for h_nested"});
  cases.push_back({{tessel::makeNullField("i_nested_list")}, false, ""});
  for (Case& c : cases) {
    // A new set of nodes per case, because each case adds its root under the same key.
    Nodes nodes;
    auto fields = required();
    if (c.dropString) fields.pop_back();
    for (auto& f : c.extra) fields.push_back(f);
    // Later fields of the same name replace earlier ones in the node.
    Validated v = validate(nodes, fields);
    EXPECT_EQ(v.error, c.error);
    EXPECT_EQ(v.value != nullptr, std::string(c.error).empty()) << c.error;
  }
  Ref<platform::Error> error;
  // A missing tree is caught before any root is examined, so error 1 stands alone without the
  // usual root error 7 around it.
  EXPECT_EQ(QMAPIValueObjectWithTree(kRecordClass, nullptr, nullptr, nullptr, false, &error), nullptr);
  EXPECT_EQ(chain(error), "1 nil input");
}

TEST(Validation, SharedNestedNodeIsValidatedOnceAndStorableOnlySkipsScalars) {
  // Two fields of a user point at one shopping-info node whose storable list needs the creator.
  Nodes nodes;
  tessel::NodePtr merchant = nodes.add("m", {tessel::makeStringField("pk", "5")});
  // This node is the one shared by both fields. Its list refers to the merchant by key, so that
  // the account has to be converted into a storable object during validation.
  tessel::NodePtr shopping =
      nodes.add("s", {tessel::makeNodeKeyVectorField("linked_merchant_accounts", {merchant->key()})});
  // Each literal packs several parts separated by NUL characters. The letter after each \0 also
  // ends the octal escape, which would otherwise take in following octal digits. Static storage is
  // needed because the constexpr schema below keeps a pointer to this array.
  static constexpr QMAPIValueObjectField kTwice[] = {
      {"a\0a\0QMAPICreatorShoppingInfoDict", QMAPIValueObjectFieldKindValueObject, true},
      {"b\0b\0QMAPICreatorShoppingInfoDict", QMAPIValueObjectFieldKindValueObject, true},
      {"c\0c", QMAPIValueObjectFieldKindInt, false},
  };
  // The 3 has to match the number of entries in kTwice and must change along with it.
  static constexpr QMAPIValueObjectSchema kTwiceSchema{"XDTTwice", nullptr, false, 3, kTwice, true};
  static constexpr QMAPIValueObjectClass kTwiceClass{"QMAPITwice", &kTwiceSchema, kRecordClass.make};
  // Fields a and b carry the same node key, and c holds a string where an int is declared.
  tessel::NodePtr root = nodes.add("\x1F", {tessel::makeNodeKeyField("a", shopping->key()),
                                            tessel::makeNodeKeyField("b", shopping->key()),
                                            tessel::makeStringField("c", "wrong")});
  auto store = CountingStore::make();
  Ref<platform::Error> error;
  EXPECT_EQ(QMAPIValueObjectWithTree(kTwiceClass, nodes.tree(root), nullptr, store, false, &error), nullptr);
  EXPECT_EQ(chain(error), "7 root object failed to parse <- 14 expected an int for c");
  // Two fields led to the shopping node, but its one merchant was converted once, so the second
  // visit reused the first result. The bad field c comes last in the schema, so the conversion had
  // already happened when the build failed.
  EXPECT_EQ(store->conversions, 1);

  // Reset so that the next count covers only the second build.
  store->conversions = 0;
  // The fifth argument turns on storable-only mode: the wrong scalar in c no longer matters, but
  // nested nodes are still walked to reach their storables.
  auto value = QMAPIValueObjectWithTree(kTwiceClass, nodes.tree(root), nullptr, store, true, nullptr);
  ASSERT_NE(value, nullptr) << "storable-only mode skips the wrong scalar";
  EXPECT_EQ(store->conversions, 1);
  auto nested = platform::cast<QMAPICreatorShoppingInfoDict>(value->objectForField(kTwice[0]));
  ASSERT_NE(nested, nullptr);
  ASSERT_EQ(nested->linkedMerchantAccounts()->count(), 1u);
  // The pk comes from the merchant node, so the list yields the converted object and not a bare
  // node.
  EXPECT_EQ(platform::cast<apimodels_test::PkObject>(nested->linkedMerchantAccounts()->objectAtIndex(0))->pk(), "5");

  // Without a store the storable list fails: "nil API store", then error 5 on the field.
  Ref<platform::Error> noStore;
  // Storable-only mode does not lift the need for a store: the nested list still has to be
  // converted, and the error names that inner field, not a or b.
  EXPECT_EQ(QMAPIValueObjectWithTree(kTwiceClass, nodes.tree(root), nullptr, nullptr, true, &noStore), nullptr);
  EXPECT_EQ(chain(noStore),
            "7 root object failed to parse <- 5 storable object plugin experienced error with key "
            "linked_merchant_accounts <- 0 nil API store");
}

TEST(Errors, TextsAndChaining) {
  EXPECT_EQ(QMAPIValueObjectErrorText(3, nullptr), "value object was missing, no key found");
  // Code 3 has two wordings, and a null key selects the one that names no key.
  EXPECT_EQ(QMAPIValueObjectErrorText(3, "k"), "value object plugin experienced error with key k");
  EXPECT_EQ(QMAPIValueObjectErrorText(22, "f"), "coversion to JSON is not supported for storable objects in field f");
  // A code outside the table falls back to the text of code 0.
  EXPECT_EQ(QMAPIValueObjectErrorText(99, "f"), "nil API store");
  Ref<platform::Error> error;
  // Returns null besides filling the slot, so a failing builder can report and return in one
  // statement.
  EXPECT_EQ(QMAPIValueObjectMakeError(14, "a", &error), nullptr);
  // The slot already holds error 14, and reporting 7 into it wraps the earlier error rather than
  // replacing it. This is how the chains compared throughout these tests are built up from the
  // inside out.
  EXPECT_FALSE(QMAPIValueObjectReportError(7, nullptr, &error));
  EXPECT_EQ(chain(error), "7 root object failed to parse <- 14 expected an int for a");
  // A null out-pointer is allowed: the result is still false and there is nothing to fill.
  EXPECT_FALSE(QMAPIValueObjectReportError(7, nullptr, nullptr));
}

}  // namespace

namespace {

// A failed build leaves the builder as it was: no node of an element built before the failure.
TEST(Construction, AFailedBuildLeavesNoNodesBehind) {
  tessel::NodeStore nodes;
  Nodes before;
  // One node is present beforehand, so the test can tell a rollback to the earlier state from a
  // plain clearing of the store.
  nodes.put(before.add("kept", {}));
  auto map = platform::MutableDictionary::make();
  Ref<platform::Error> error;
  QMAPIParseContext context;
  context.builder = &nodes;
  context.error = &error;
  // The first element is valid and gets built; the second has a number where a bool is expected,
  // so the failure comes after work has already been done.
  const Id list = json(R"([{"has_avatar": true}, {"has_avatar": 1}])");
  // Supplies values by the field's JSON name. The two required scalars are valid and the remaining
  // fields are null, which leaves the list as the only cause of failure.
  auto source = [&](const QMAPIValueObjectField& field, size_t) -> Id {
    if (field.json() == "g_long") return platform::num(1);
    if (field.json() == "l_string") return platform::str("s");
    if (field.json() == "i_nested_list") return list;
    return nullptr;
  };
  EXPECT_EQ(buildNodeStoreFromJSONDictionary(context, apimodels_test::kRecordSchema, "root", *map, source), nullptr);
  // Still just "kept": the node of the valid first element has been taken out again.
  EXPECT_EQ(nodes.size(), 1u);
  EXPECT_EQ(chain(error).substr(0, 2), "7 ");

  // The same failure with an empty store, which must end up empty again.
  tessel::NodeStore empty;
  context.builder = &empty;
  EXPECT_EQ(buildNodeStoreFromJSONDictionary(context, apimodels_test::kRecordSchema, "root", *map, source), nullptr);
  EXPECT_TRUE(empty.empty());
}

// Storable fields as nodes, with the type name on every node: the normalised form of a response.
TEST(Construction, StorablesBecomeNodesWhenAsked) {
  tessel::NodeStore nodes;
  auto map = platform::MutableDictionary::make();
  QMAPIParseContext context;
  context.builder = &nodes;
  // With this set, the nested object becomes a node of its own, and the test hands in no store to
  // convert it.
  context.storablesAsNodes = true;
  auto tree = QMAPIValueObjectTreeFromJSON(
      context, json(R"({"g_long": 1, "l_string": "s", "k_storable": {"pk": "5", "id": "5"}})"),
      apimodels_test::kRecordSchema, map.get(), nullptr);
  ASSERT_NE(tree, nullptr);
  const tessel::NodePtr& root = tree->tree()->root();
  EXPECT_EQ(*tessel::fieldStringValue(*root->findField("__typename")), "XDTTestRecord");
  const tessel::FieldPtr& edge = root->findField("k_storable");
  // Tag 'r' marks a reference to another node by key; the next check makes sure that the node it
  // points to is really in the store.
  ASSERT_TRUE(edge && edge->type() == 'r');
  EXPECT_TRUE(tree->tree()->scope()->store().contains(*tessel::fieldNodeKey(*edge)));
  // Nothing was converted, so the storable map stays empty.
  EXPECT_EQ(map->count(), 0u);
}

// Kinds 4 (int) and 13 (int list) are stored 64 bits wide even when every value fits in 32 bits;
// reading still takes the 32-bit tags (FieldRead.EachKindByTheStoredTag).
TEST(Construction, IntKindsAreStoredSixtyFourBitsWide) {
  tessel::NodeStore nodes;
  auto map = platform::MutableDictionary::make();
  QMAPIParseContext context;
  context.builder = &nodes;
  // The values are small on purpose: 7, 1 and 2 would fit in 32 bits, so a builder that picked the
  // width by value would give other tags than the ones expected below.
  auto tree = QMAPIValueObjectTreeFromJSON(
      context, json(R"({"e_int": 7, "f_int_list": [1, 2], "g_long": 3, "l_string": "s"})"),
      apimodels_test::kRecordSchema, map.get(), nullptr);
  ASSERT_NE(tree, nullptr);
  const tessel::NodePtr& root = tree->tree()->root();
  // Lower-case 'l' is the tag of a single 64-bit value and upper-case 'L' that of a list. g_long,
  // a long field by declaration, serves as the reference that e_int has to match.
  for (auto [name, tag] : {std::pair{"e_int", 'l'}, std::pair{"f_int_list", 'L'}, std::pair{"g_long", 'l'}}) {
    const tessel::FieldPtr& f = root->findField(name);
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(f->type(), tag) << name;
  }
}

}  // namespace
