/*
 * Tests value objects driven by a field table: a class lists its members once in a static
 * FieldTable, and equality, hashing and keyed coding are expected to follow that list. Small value
 * classes supply the tables, and sample() makes equal but separate instances for the tests to
 * change. The coding tests register a class under a name first, archive an instance, then ask the
 * unarchiver for that same name. Other tests pin the hash of known words, compare nearly equal
 * reals and mix a parent with its subclass.
 */
#include "foundation/value_object.h"

#include <gtest/gtest.h>

#include <cmath>

namespace foundation {
namespace {

using platform::Ref;
using platform::String;
using platform::str;

class Sample : public KVValueObject {
 public:
  Ref<String> title;
  int64_t count = 0;
  float ratio = 0;
  double weight = 0;
  bool flag = false;
  platform::Rect frame;
  int8_t small = 0;
  uint32_t word = 0;
  platform::Range range;

  // Static, so that Extended can build on these nine fields without an instance. The local static
  // is built on the first call and lives to the end of the program, so the returned reference
  // stays valid.
  static const FieldTable& table() {
    static const auto t = FieldTable::of<Sample>({
        field("title", &Sample::title),
        field("count", &Sample::count),
        field("ratio", &Sample::ratio),
        field("weight", &Sample::weight),
        field("flag", &Sample::flag),
        field("frame", &Sample::frame),
        field("small", &Sample::small),
        field("word", &Sample::word),
        field("range", &Sample::range),
    });
    return t;
  }
  const FieldTable& fieldTable() const override { return table(); }
  std::string className() const override { return "Sample"; }
};

class Extended final : public Sample {
 public:
  int32_t extra = 0;
  static const FieldTable& table() {
    static const auto t = FieldTable::extending<Extended>(Sample::table(), {field("extra", &Extended::extra)});
    return t;
  }
  // Without this override the inherited one would answer Sample::table(), and extra would be
  // missing from the list used for an Extended.
  const FieldTable& fieldTable() const override { return table(); }
  std::string className() const override { return "Extended"; }
};

/// Fields chosen so the hash can be checked against the formula by hand.
class Hashed final : public KVIvarBasedEqualityObject {
 public:
  int64_t i = 5;
  float f = 1.5f;
  double d = 2.25;
  platform::Range r{3, 4};
  // A negative value tells sign extension (0xFFFFFFFFFFFFFFFF) from zero extension (0xFF).
  int8_t c = -1;
  const FieldTable& fieldTable() const override {
    static const auto t = FieldTable::of<Hashed>({field("i", &Hashed::i), field("f", &Hashed::f),
                                                  field("d", &Hashed::d), field("r", &Hashed::r),
                                                  field("c", &Hashed::c)});
    return t;
  }
  std::string className() const override { return "Hashed"; }
};

// Makes a new object on each call; flag, small, word and range keep their initial values.
Ref<Sample> sample() {
  auto s = std::make_shared<Sample>();
  s->title = str("t");
  s->count = 7;
  s->ratio = 0.5f;
  s->weight = 1.25;
  s->frame = {{1, 2}, {3, 4}};
  return s;
}

TEST(ValueObject, FieldWiseEqualityAndHash) {
  auto a = sample();
  auto b = sample();
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  b->count = 8;
  EXPECT_FALSE(a->isEqual(*b));
  b->count = 7;
  b->title = str("other");
  EXPECT_FALSE(a->isEqual(*b));
  b->title = nullptr;
  EXPECT_FALSE(a->isEqual(*b));
  a->title = nullptr;
  EXPECT_TRUE(a->isEqual(*b));  // both null
  b->frame.size.height = 4.5;
  EXPECT_FALSE(a->isEqual(*b));
  // The property storage takes no part.
  a->frame = b->frame;
  a->setDynamicPropertyStorage(platform::mdict({{"k", 1}}));
  EXPECT_TRUE(a->isEqual(*b));
  // This compares the references: copy() must return the receiver itself, not an equal duplicate.
  EXPECT_EQ(a->copy(), a);
  EXPECT_FALSE(a->isEqual(*str("t")));
}

TEST(ValueObject, HashFollowsTheWordFormula) {
  // Words: 5; float mix of 1.5f; double mix of 2.25; range length 4 then location 3; -1
  // sign-extended; combined with h ^= w + 0x9E3779B97F4A7C15 + (h << 6) + (h >> 2).
  EXPECT_EQ(Hashed().hashDynamic(), 0xb1887b6c0051a67aULL);
}

TEST(ValueObject, RealsCompareNearlyAndZerosHashAlike) {
  struct Case {
    double x, y;
    bool equal;
  };
  // Infinity minus infinity is NaN, so a tolerance test on the difference alone would reject the
  // two equal infinities. NaN equals nothing, not even another NaN.
  const Case doubles[] = {
      {0.1 + 0.2, 0.3, true}, {1.0, 1.0001, false}, {0.0, -0.0, true},
      {INFINITY, INFINITY, true}, {INFINITY, -INFINITY, false}, {NAN, NAN, false},
      {1e-310, 2e-310, true},  // both below the smallest normal
  };
  for (const auto& c : doubles) {
    auto a = sample();
    auto b = sample();
    a->weight = c.x;
    b->weight = c.y;
    // Only equality is checked here: 0.1 + 0.2 is 0.30000000000000004, a different double from
    // 0.3, and nothing claims that such near neighbours hash alike.
    EXPECT_EQ(a->isEqual(*b), c.equal) << c.x << " vs " << c.y;
  }
  const Case floats[] = {{0.1f + 0.2f, 0.3f, true}, {1.0f, 1.0001f, false}, {0.0f, -0.0f, true}};
  for (const auto& c : floats) {
    auto a = sample();
    auto b = sample();
    a->ratio = static_cast<float>(c.x);
    b->ratio = static_cast<float>(c.y);
    EXPECT_EQ(a->isEqual(*b), c.equal) << c.x << " vs " << c.y;
    if (c.equal) {
      // In float arithmetic 0.1f + 0.2f rounds to 0.3f itself, so this pair hashes alike, as the
      // two zeros must.
      EXPECT_EQ(a->hash(), b->hash()) << c.x << " vs " << c.y;
    }
  }
  auto a = sample();
  auto b = sample();
  a->weight = 0.0;
  b->weight = -0.0;
  // The two zeros differ in their sign bit but compare equal, so hashing the raw bits would give
  // equal objects different hashes.
  EXPECT_EQ(a->hash(), b->hash());
}

TEST(ValueObject, SubclassesCompareAllTheirFieldsWhicheverClassAskedFirst) {
  auto base1 = sample();
  auto base2 = sample();
  EXPECT_TRUE(base1->isEqual(*base2));  // the parent class is compared first

  auto e1 = std::make_shared<Extended>();
  auto e2 = std::make_shared<Extended>();
  e1->extra = 1;
  e2->extra = 2;
  // The two differ only in extra, so a comparison still using the parent's list would find them
  // equal.
  EXPECT_FALSE(e1->isEqual(*e2));
  e2->extra = 1;
  EXPECT_TRUE(e1->isEqual(*e2));
  EXPECT_EQ(e1->hash(), e2->hash());

  // The kind test: a subclass instance counts for the parent, not the other way round.
  auto plain = std::make_shared<Sample>();
  // The receiver's class decides: plain checks Sample's nine fields, which match, and does not see
  // extra = 1. Equality is therefore not symmetric between parent and subclass.
  EXPECT_TRUE(plain->isEqual(*e1));
  EXPECT_FALSE(e1->isEqual(*plain));
}

TEST(ValueObject, KeyedArchiveRoundTrip) {
  KVValueObject::registerForCoding<Sample>("Sample");
  auto original = sample();
  original->flag = true;
  // Outside the 32-bit range, so the count must be coded in 64 bits.
  original->count = -9000000000;
  original->small = -3;
  // Above the signed 32-bit maximum of 2147483647; read back as signed 32 bits it would be
  // -294967296.
  original->word = 4000000000u;
  original->range = {10, 20};
  platform::Ref<platform::Error> error;
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(original, &error);
  ASSERT_TRUE(data) << platform::describe(error);
  auto back = platform::cast<Sample>(platform::KeyedUnarchiver::unarchivedObjectOfClass("Sample", *data, &error));
  ASSERT_TRUE(back) << platform::describe(error);
  EXPECT_TRUE(back->isEqual(*original));
  EXPECT_EQ(back->title->utf8(), "t");
  EXPECT_EQ(back->count, -9000000000);
  EXPECT_EQ(back->frame, (platform::Rect{{1, 2}, {3, 4}}));
  EXPECT_EQ(back->word, 4000000000u);
  EXPECT_EQ(back->range, (platform::Range{10, 20}));
}

class Skipping final : public KVValueObject {
 public:
  Ref<String> kept;
  Ref<String> skipped;
  int32_t hooked = 0;
  const FieldTable& fieldTable() const override {
    static const auto t = FieldTable::of<Skipping>({
        field("kept", &Skipping::kept),
        field("skipped", &Skipping::skipped),
        field("hooked", &Skipping::hooked)
            .withCoding(
                [](const platform::Object& o, platform::Coder& c) {
                  // With hooked = 4 this writes 40 under another key, which shows that the hook
                  // replaced the default coding. The cast needs the object to be a Skipping.
                  c.encodeInt32(static_cast<const Skipping&>(o).hooked * 10, "hookedTimesTen");
                },
                [](platform::Object& o, const platform::Coder& c) {
                  static_cast<Skipping&>(o).hooked = c.decodeInt32("hookedTimesTen") / 10;
                }),
    });
    return t;
  }
  std::set<std::string> propertiesToSkipForCoding() const override { return {"skipped"}; }
  std::string className() const override { return "Skipping"; }
};

TEST(ValueObject, SkippedFieldsAndCodingHooks) {
  KVValueObject::registerForCoding<Skipping>("Skipping");
  auto original = std::make_shared<Skipping>();
  original->kept = str("k");
  original->skipped = str("s");
  original->hooked = 4;
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(original);
  ASSERT_TRUE(data);
  std::string text(data->bytes().begin(), data->bytes().end());
  // The brackets restrict the match to a whole tagged name; text that merely contains the word
  // does not count.
  EXPECT_EQ(text.find(">skipped<"), std::string::npos);
  EXPECT_NE(text.find("hookedTimesTen"), std::string::npos);
  auto back = platform::cast<Skipping>(platform::KeyedUnarchiver::unarchivedObjectOfClass("Skipping", *data));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kept->utf8(), "k");
  // Nothing was written for this field, so the decoded object keeps its initial null.
  EXPECT_EQ(back->skipped, nullptr);
  EXPECT_EQ(back->hooked, 4);
}

TEST(ValueObject, DecodingChecksObjectFieldClasses) {
  KVValueObject::registerForCoding<Sample>("Sample");
  // An archive whose "title" holds a number instead of a string.
  class Forged final : public platform::Object, public platform::Coding {
   public:
    std::string className() const override { return "Forged"; }
    // Archives the object under Sample's name, so the unarchiver decodes it as a Sample.
    std::string classForCoder() const override { return "Sample"; }
    void encodeWithCoder(platform::Coder& coder) const override {
      coder.encodeObject(platform::num(5), "title");
      // A well-typed count beside the wrong title; even so, nothing of the object is returned.
      coder.encodeInt64(3, "count");
    }
  };
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(std::make_shared<Forged>());
  ASSERT_TRUE(data);
  // The field's class check fails the decoding as a whole: no half-read object comes back.
  platform::Ref<platform::Error> error;
  EXPECT_EQ(platform::KeyedUnarchiver::unarchivedObjectOfClass("Sample", *data, &error), nullptr);
  EXPECT_TRUE(error);
}

// Selector fields compare by name, hash as their name's string hash and code as that name;
// ranges are equal only when location and length both are.
class Targeted final : public KVValueObject {
 public:
  Selector action;
  platform::Range span;
  const FieldTable& fieldTable() const override {
    static const auto t = FieldTable::of<Targeted>({field("action", &Targeted::action), field("span", &Targeted::span)});
    return t;
  }
  std::string className() const override { return "Targeted"; }
};

TEST(ValueObject, SelectorAndRangeMembers) {
  Targeted a;
  a.action = {"refresh:"};
  a.span = {2, 5};
  Targeted b;
  b.action = {"refresh:"};
  b.span = {2, 5};
  EXPECT_TRUE(a.isEqualDynamic(b));
  EXPECT_EQ(a.hashDynamic(), b.hashDynamic());
  b.span.length = 6;  // same location, other length
  EXPECT_FALSE(a.isEqualDynamic(b));
  b.span = a.span;
  b.action = {"reload:"};
  EXPECT_FALSE(a.isEqualDynamic(b));

  // Starting at index 1 shows that the word goes to the slot that index names and that index then
  // moves on by one. The word is also returned.
  uint64_t words[2] = {0, 0};
  size_t index = 1;
  EXPECT_EQ(selectorHashMember(a.action, words, index), static_cast<uint64_t>(str("refresh:")->hash()));
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(words[1], static_cast<uint64_t>(str("refresh:")->hash()));
  // Location comes first here, while the hash formula above takes length first.
  EXPECT_EQ(rangeRead(a.span), std::make_pair(uint64_t{2}, uint64_t{5}));

  KVValueObject::registerForCoding<Targeted>("Targeted");
  auto original = std::make_shared<Targeted>();
  original->action = a.action;
  original->span = a.span;
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(original);
  ASSERT_TRUE(data);
  auto back = platform::cast<Targeted>(platform::KeyedUnarchiver::unarchivedObjectOfClass("Targeted", *data));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->action.name, "refresh:");
  EXPECT_TRUE(back->isEqual(*original));
}

TEST(ValueObject, ObjectDescriptionCallback) {
  EXPECT_EQ(objectDescriptionCallback(nullptr), "unknown");
  Targeted object;
  EXPECT_EQ(objectDescriptionCallback(&object), "<Targeted>");
}

}  // namespace
}  // namespace foundation
