/*
 * Archives ordered dictionaries and decodes them again, checking that key order, mutability and
 * class identity survive and that inconsistent archives are refused. Most tests go through
 * roundTrip, which joins the archiver and the unarchiver and reports failure as null plus an
 * error. Archives with missing or contradictory parts come from ForgedOrderedDictionary, which
 * writes chosen entries under a real class name so that the real decoder has to deal with them.
 * The dictionary classes must be registered before decoding, which the fixture does once for the
 * whole suite.
 */
#include <gtest/gtest.h>

#include "foundation/ordered_dictionary.h"
#include "platform/formats/property_list.h"

namespace {

using platform::arr;
using platform::Array;
using platform::cast;
using platform::dict;
using platform::Dictionary;
using platform::Id;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::num;
using platform::Ref;
using platform::str;

bool sameObject(const Id& a, const Id& b) { return platform::isEqual(a, b); }

// Writes arbitrary coded entries under an ordered dictionary's class name, to build archives that
// the real classes never produce.
class ForgedOrderedDictionary final : public platform::Object, public platform::Coding {
 public:
  // Null for either part leaves that entry out of the archive altogether, which differs from
  // storing an empty collection.
  ForgedOrderedDictionary(std::string name, Id keys, Id kvps)
      : name_(std::move(name)), keys_(std::move(keys)), kvps_(std::move(kvps)) {}
  std::string className() const override { return "Forged"; }
  // The archiver records this name instead of "Forged", so decoding is handed to the real class.
  std::string classForCoder() const override { return name_; }
  void encodeWithCoder(platform::Coder& coder) const override {
    // The entry names carry the class name as a prefix, as in the "KORUOrderedDictionary.keys"
    // that the first test finds in a genuine archive.
    if (keys_) coder.encodeObject(keys_, name_ + ".keys");
    if (kvps_) coder.encodeObject(kvps_, name_ + ".kvps");
  }

 private:
  std::string name_;
  Id keys_;
  Id kvps_;
};

class OrderedDictionaryCodingTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite.
  static void SetUpTestSuite() { KORUOrderedDictionary::registerForCoding(); }

  // Null means that either half failed. The list names the classes the decoder may accept, and
  // error tells why an object was refused.
  static Id roundTrip(const Id& object, const std::vector<std::string>& classes, Ref<platform::Error>* error) {
    auto archive = KeyedArchiver::archivedDataWithRootObject(object, error);
    if (!archive) return nullptr;
    return KeyedUnarchiver::unarchivedObjectOfClasses(classes, *archive, error);
  }
};

TEST_F(OrderedDictionaryCodingTest, ArchivesRecordTheOrderedClassAndKeepTheOrder) {
  // Values come first, then keys. The keys z, a, m are in neither ascending nor descending order,
  // so a decoder that sorted them would be caught.
  auto d = KORUOrderedDictionary::dictionaryWithObjects({num(1), num(2), num(3)}, {str("z"), str("a"), str("m")});
  auto archive = KeyedArchiver::archivedDataWithRootObject(d);
  ASSERT_TRUE(archive);

  auto plist = cast<Dictionary>(platform::PropertyListSerialization::propertyListWithData(*archive));
  auto objects = cast<Array>(plist->objectForKey("$objects"));
  // Index 0 of a keyed archive's object table holds the "$null" marker, so the root object is the
  // entry at 1.
  auto record = cast<Dictionary>(objects->objectAtIndex(1));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->objectForKey("KORUOrderedDictionary.keys"));
  EXPECT_TRUE(record->objectForKey("KORUOrderedDictionary.kvps"));
  // The recorded class chain includes NSDictionary, so a reader that asks for that class can
  // accept the archive, as the call below does.
  EXPECT_TRUE(objects->containsObject(dict({{"$classname", "KORUOrderedDictionary"},
                                            {"$classes", arr({"KORUOrderedDictionary", "NSDictionary", "NSObject"})}})));

  Ref<platform::Error> error;
  auto back = cast<KORUOrderedDictionary>(KeyedUnarchiver::unarchivedObjectOfClass("NSDictionary", *archive, &error));
  ASSERT_TRUE(back) << platform::describe(error);
  EXPECT_FALSE(platform::isKind<KORUMutableOrderedDictionary>(back));
  EXPECT_TRUE(back->isEqual(*d));  // ordered equality: same keys in the same order
}

TEST_F(OrderedDictionaryCodingTest, MutableDictionariesStayMutableAndLoseTheirComparator) {
  auto d = KORUMutableOrderedDictionary::dictionaryWithCapacity(2);
  d->setAutoSortingComparator(KORUCompare);
  d->setObject(num(2), str("b"));
  d->setObject(num(1), str("a"));
  Ref<platform::Error> error;
  // Only the immutable class is listed, yet the mutable dictionary is accepted and comes back
  // mutable.
  auto back = cast<KORUMutableOrderedDictionary>(roundTrip(d, {"KORUOrderedDictionary"}, &error));
  ASSERT_TRUE(back) << platform::describe(error);
  EXPECT_TRUE(back->isEqual(*d));
  EXPECT_FALSE(back->autoSortingComparator());
  // With the comparator still in force "0" would sort before "a"; it lands at the end because the
  // comparator was not restored.
  back->setObject(num(0), str("0"));
  EXPECT_TRUE(sameObject(back->allKeys(), arr({"a", "b", "0"})));
}

TEST_F(OrderedDictionaryCodingTest, NestedOrderedDictionariesPassAsDictionaries) {
  auto inner = KORUOrderedDictionary::dictionaryWithObjects({num(1), num(2)}, {str("y"), str("x")});
  Ref<platform::Error> error;
  // NSDictionary alone is listed, and this has to cover the ordered dictionary nested inside as
  // well as the outer one.
  auto back = cast<Dictionary>(roundTrip(dict({{"inner", inner}}), {"NSDictionary"}, &error));
  ASSERT_TRUE(back) << platform::describe(error);
  auto decodedInner = cast<KORUOrderedDictionary>(back->objectForKey("inner"));
  ASSERT_TRUE(decodedInner);
  EXPECT_TRUE(sameObject(decodedInner->allKeys(), arr({"y", "x"})));
}

TEST_F(OrderedDictionaryCodingTest, MissingPartsDecodeAsEmpty) {
  Ref<platform::Error> error;
  auto back = cast<KORUOrderedDictionary>(
      roundTrip(std::make_shared<ForgedOrderedDictionary>("KORUOrderedDictionary", nullptr, nullptr),
                {"KORUOrderedDictionary"}, &error));
  ASSERT_TRUE(back) << platform::describe(error);
  EXPECT_TRUE(back->empty());

  auto mutableBack = cast<KORUMutableOrderedDictionary>(
      roundTrip(std::make_shared<ForgedOrderedDictionary>("KORUMutableOrderedDictionary", nullptr, nullptr),
                {"KORUOrderedDictionary"}, &error));
  ASSERT_TRUE(mutableBack) << platform::describe(error);
  // Storing a key shows that the empty result is a working dictionary whose key list and values
  // are both in place.
  mutableBack->setObject(num(1), str("k"));
  EXPECT_EQ(mutableBack->count(), 1u);
}

TEST_F(OrderedDictionaryCodingTest, KeysAndValuesThatDisagreeAreRefused) {
  // Each row breaks the rule that keys and values match one to one. In "repeated key" both parts
  // have two entries, so comparing counts would not reveal it.
  struct Case {
    const char* name;
    Id keys;
    Id kvps;
  } cases[] = {
      {"key without value", arr({"a", "b"}), dict({{"a", 1}})},
      {"value without key", arr({"a"}), dict({{"a", 1}, {"b", 2}})},
      {"repeated key", arr({"a", "a"}), dict({{"a", 1}, {"b", 2}})},
      {"values but no keys", nullptr, dict({{"a", 1}})},
      {"keys of the wrong class", dict({{"a", 1}}), dict({{"a", 1}})},
  };
  for (const auto& c : cases) {
    // A new error for each row, so that one left by an earlier row cannot satisfy the check.
    Ref<platform::Error> error;
    auto forged = std::make_shared<ForgedOrderedDictionary>("KORUOrderedDictionary", c.keys, c.kvps);
    EXPECT_EQ(roundTrip(forged, {"KORUOrderedDictionary"}, &error), nullptr) << c.name;
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->code(), platform::kCoderReadCorruptError) << c.name;
  }
}

}  // namespace
