// Annotation values: the adder's classification of platform objects, kinds, moves and the text
// form; the memory point blocks.
#include "perfmarkers/mrk_annotation.h"

#include <gtest/gtest.h>

#include "perfmarkers/mrk_memory_annotations.h"
#include "perfmarkers/mrk_test_plugins.h"

using namespace halvern::perflogger;

namespace {

// Runs the adder on a single pair and returns what was collected, so an empty result means that
// the adder turned down the key or the object.
MRKAnnotations adding(const char* key, const platform::Id& object) {
  return mrkCollectAnnotations([&](const MRKAnnotationAdder& add) { add(key, object); });
}

}  // namespace

TEST(MarkerAnnotation, AdderClassifiesObjects) {
  using V = MRKAnnotationValue;
  // `code` is the value's exact stored form and `kind` the coarser number that `kindOf` gives. For
  // arrays the first element decides both: {"a", 1} becomes a string array with the text "a,,,1",
  // while an array that is empty or starts with a dictionary adds nothing.
  struct Case {
    const char* what;
    platform::Id object;
    int32_t code;  // 0: nothing added
    int32_t kind;
    const char* text;
  } cases[] = {
      {"string", platform::str("x"), V::kString, 1, "x"},
      {"char number", platform::boolean(true), V::kBoolNumber, 4, "1"},
      {"unsigned long long", platform::Number::withUnsignedLongLong(18446744073709551615ull), V::kIntegerNumber, 2,
       "18446744073709551615"},
      {"int", platform::Number::withInt(-3), V::kIntegerNumber, 2, "-3"},
      {"double", platform::Number::withDouble(0.5), V::kFloatingNumber, 3, "0.5"},
      {"float", platform::Number::withFloat(2), V::kFloatingNumber, 3, "2"},
      {"string first", platform::arr({"a", 1}), V::kStringArray, 5, "a,,,1"},
      {"integers", platform::arr({1, 2}), V::kIntegerArray, 6, "1,,,2"},
      {"reals", platform::arr({0.25, 1.5}), V::kFloatingArray, 7, "0.25,,,1.5"},
      {"bools", platform::arr({true, false}), V::kBoolArray, 8, "1,,,0"},
      {"empty array", platform::arr({}), 0, 0, ""},
      {"dictionary first", platform::arr({platform::dict({{"k", 1}})}), 0, 0, ""},
      {"dictionary", platform::dict({{"k", 1}}), 0, 0, ""},
      {"null object", nullptr, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto added = adding("k", c.object);
    // Rows with code 0 expect no annotation at all, so they must leave the loop before `added[0]`
    // is read.
    if (c.code == 0) {
      EXPECT_TRUE(added.empty()) << c.what;
      continue;
    }
    // Stops the test on a wrong size, because the checks below index the first element.
    ASSERT_EQ(added.size(), 1u) << c.what;
    EXPECT_EQ(added[0].value.code(), c.code) << c.what;
    EXPECT_EQ(kindOf(added[0].value), c.kind) << c.what;
    EXPECT_EQ(mrkAnnotationValueText(added[0].value), c.text) << c.what;
  }
  EXPECT_TRUE(adding(nullptr, platform::str("x")).empty()) << "a null key adds nothing";
  // A null block yields an empty list instead of being called.
  EXPECT_TRUE(mrkCollectAnnotations(nullptr).empty());
}

TEST(MarkerAnnotation, NativeValuesReadLikeRetainedOnes) {
  const MRKAnnotationValue native(int64_t{42});
  const MRKAnnotationValue boxed = mrkAnnotationValueFromObject(platform::num(42));
  // The exact code is checked on the boxed value alone; the two values are then compared by kind,
  // number and text.
  EXPECT_EQ(boxed.code(), MRKAnnotationValue::kIntegerNumber);
  EXPECT_EQ(native.kind(), boxed.kind());
  EXPECT_EQ(native.intValue(), boxed.intValue());
  EXPECT_EQ(mrkAnnotationValueText(native), mrkAnnotationValueText(boxed));

  // The leading "a" makes this a string array, so the number 1 is converted and reads back as "1".
  auto strings = mrkAnnotationValueFromObject(platform::arr({"a", 1}));
  EXPECT_EQ(strings.stringArrayValue(), (std::vector<std::string>{"a", "1"}));
  EXPECT_EQ(mrkAnnotationValueFromObject(platform::arr({true, false})).boolArrayValue(),
            (std::vector<bool>{true, false}));
}

TEST(MarkerAnnotation, MoveLeavesCodeZero) {
  MRKAnnotationValue from = mrkAnnotationValueFromObject(platform::arr({1}));
  // This copy is an owner of its own, which lets the use count below show who else still holds the
  // array.
  const platform::Id object = from.object();
  MRKAnnotationValue to = std::move(from);
  EXPECT_EQ(from.code(), MRKAnnotationValue::kNone);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(from.object(), nullptr);
  EXPECT_EQ(to.object(), object);
  // The two owners are the local `object` and `to`. A count of 3 would mean that `from` had kept
  // its reference.
  EXPECT_EQ(object.use_count(), 2) << "the moved-from value released nothing it did not hold";
  // Moving into an annotation must empty the source just as the direct move above did.
  MRKAnnotation annotation("k", std::move(to));
  EXPECT_EQ(to.code(), MRKAnnotationValue::kNone);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(annotation.value.kind(), MRKAnnotationKind::IntArray);
}

// Array elements are joined with ",,," and booleans are written as 1 or 0, so {true, false, true}
// reads "1,,,0,,,1". An empty array and a value with code zero both give an empty text, so the
// text alone cannot tell them apart.
TEST(MarkerAnnotation, TextForm) {
  struct Case {
    MRKAnnotationValue value;
    const char* text;
  } cases[] = {
      {MRKAnnotationValue(0.1), "0.1"},
      {MRKAnnotationValue(1.0 / 3.0), "0.3333333333333333"},
      {MRKAnnotationValue(1e21), "1e+21"},
      {MRKAnnotationValue(int64_t{-9}), "-9"},
      {MRKAnnotationValue(false), "0"},
      {MRKAnnotationValue(std::vector<std::string>{"a", "b"}), "a,,,b"},
      {MRKAnnotationValue(std::vector<std::string>{}), ""},
      {MRKAnnotationValue(std::vector<int64_t>{1, -2}), "1,,,-2"},
      {MRKAnnotationValue(std::vector<double>{0.5, 2}), "0.5,,,2"},
      {MRKAnnotationValue(std::vector<bool>{true, false, true}), "1,,,0,,,1"},
      {MRKAnnotationValue(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mrkAnnotationValueText(c.value), c.text);
}

TEST(MarkerAnnotation, MemoryBlocks) {
  // With an empty dictionary only the block's own three memory annotations remain. Their order and
  // kind are checked, but not their values.
  auto plain = mrkCollectAnnotations(mrkMemoryPointAnnotationsBlock(platform::Dictionary::make({})));
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].key, "dirty_mem_b");
  EXPECT_EQ(plain[1].key, "remaining_memory_b");
  EXPECT_EQ(plain[2].key, "compressed_mem_b");
  for (const auto& a : plain) EXPECT_EQ(a.value.kind(), MRKAnnotationKind::Int) << a.key;

  auto extra = platform::Dictionary::make({{platform::str("nested"), platform::dict({{"k", 1}})},
                                           {platform::str("run"), platform::str("r1")}});
  auto withExtra = mrkCollectAnnotations(mrkMemoryPointAnnotationsBlock(extra));
  ASSERT_EQ(withExtra.size(), 4u) << "the dictionary value is dropped, the rest kept";
  EXPECT_EQ(withExtra[3].key, "run");
  // The dictionary block on its own adds no memory annotations, so of the two entries only "run"
  // is left.
  auto only = mrkCollectAnnotations(mrkDictionaryAnnotationsBlock(extra));
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].value.stringValue(), "r1");
}

TEST(MarkerAnnotation, AProgramsTransformComesFirst) {
  // The transform sees each object before it is classified: the dictionary, which would otherwise
  // add nothing, becomes a string, and a null result drops the entry.
  mrktest::setAnnotationTransform([](const platform::Id& value) -> platform::Id {
    if (platform::isKind<platform::Dictionary>(value)) return platform::str("flattened");
    if (platform::isKind<platform::String>(value)) return nullptr;
    return value;
  });
  auto added = mrkCollectAnnotations([](const MRKAnnotationAdder& add) {
    add("dictionary", platform::dict({{"k", 1}}));
    add("string", platform::str("dropped by the transform"));
    add("number", platform::num(1));
  });
  // The transform outlives the collecting call, so it is cleared before the assertions: a failing
  // ASSERT returns early and would leave it set for later tests.
  mrktest::setAnnotationTransform(nullptr);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].key, "dictionary");
  EXPECT_EQ(added[0].value.stringValue(), "flattened");
  EXPECT_EQ(added[1].key, "number");
}
