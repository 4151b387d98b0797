// The reader-fragment field visitor turns list fields into arrays in list order.
#include "graphqlmodel/reader_fragment_field_visitor.h"

#include <gtest/gtest.h>

namespace {

using platform::Array;
using platform::Number;

TEST(ReaderFragmentFieldVisitor, ListsBecomeArraysInOrder) {
  TreeWithReaderFragmentFieldVisitor visitor;
  visitor.visitInt64Vector("n", {});
  auto empty = platform::cast<platform::MutableArray>(visitor.result());
  ASSERT_TRUE(empty);  // an empty list is an empty mutable array, not nothing
  EXPECT_EQ(empty->count(), 0u);

  tessel::visitField(*tessel::makeBoolVectorFieldForName("b", {true, false}), visitor);
  auto bools = platform::cast<Array>(visitor.result());
  ASSERT_TRUE(bools);
  ASSERT_EQ(bools->count(), 2u);
  EXPECT_TRUE(platform::cast<Number>(bools->objectAtIndex(0))->isBool());
  EXPECT_FALSE(platform::cast<Number>(bools->objectAtIndex(1))->boolValue());

  tessel::visitField(*tessel::makeInt64VectorFieldForName("l", {-1, 1LL << 40}), visitor);
  auto longs = platform::cast<Array>(visitor.result());
  EXPECT_EQ(platform::cast<Number>(longs->objectAtIndex(1))->longLongValue(), 1LL << 40);

  tessel::visitField(*tessel::makeDoubleVectorFieldForName("d", {0.5, -2.0}), visitor);
  EXPECT_EQ(platform::cast<Number>(platform::cast<Array>(visitor.result())->objectAtIndex(0))->doubleValue(), 0.5);

  tessel::visitField(*tessel::makeStringVectorFieldForName("s", {"a", std::string("b\0c", 3)}), visitor);
  auto texts = platform::cast<Array>(visitor.result());
  ASSERT_EQ(texts->count(), 2u);
  EXPECT_EQ(platform::cast<platform::String>(texts->objectAtIndex(1))->utf8(), "b");  // up to a zero byte

  tessel::visitField(*tessel::makeStringFieldForName("x", "scalar"), visitor);
  EXPECT_EQ(visitor.result(), nullptr);  // each visit replaces the result
}

}  // namespace
