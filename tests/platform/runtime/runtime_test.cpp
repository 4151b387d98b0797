/*
 * Exercises classes built at run time, whose methods are found by selector string and called
 * through a typed signature, and geometry structs boxed in Value. The method tests change a
 * subclass, then check both what it answers and what its base still does. The value tests compare
 * boxes by type and contents, then archive one of each listed kind and read it back.
 */
#include <gtest/gtest.h>

#include "platform/runtime/geometry.h"
#include "platform/runtime/method_table.h"

namespace platform {
namespace {

using runtime::Implementation;
using runtime::RuntimeClass;

TEST(MethodTable, InheritsAddsReplacesAndExchanges) {
  auto& base = RuntimeClass::make("Base");
  auto& sub = RuntimeClass::make("Sub", &base);
  using Sig = int(Object&, int);
  ASSERT_TRUE(base.addMethod("twice:", Implementation::of<Sig>([](Object&, int v) { return 2 * v; })));
  // A taken selector is refused and the first body stays: the call below gives 2 * 4 = 8, not 4.
  EXPECT_FALSE(base.addMethod("twice:", Implementation::of<Sig>([](Object&, int v) { return v; })));

  auto obj = str("x");
  EXPECT_EQ((sub.invoke<int, Object&, int>("twice:", *obj, 4)), 8);
  EXPECT_TRUE(sub.methodList().empty());  // inherited, not declared
  EXPECT_FALSE(sub.declaredMethod("twice:").has_value());

  // A lookup taken before a replacement keeps the old body.
  auto before = sub.method<Sig>("twice:");
  // sub had only inherited this selector, so the replacement gives it a method of its own: sub now
  // answers 3 * 4 = 12, base still 8.
  sub.replaceMethod("twice:", Implementation::of<Sig>([](Object&, int v) { return 3 * v; }));
  EXPECT_EQ(before(*obj, 4), 8);
  EXPECT_EQ((sub.invoke<int, Object&, int>("twice:", *obj, 4)), 12);
  EXPECT_EQ((base.invoke<int, Object&, int>("twice:", *obj, 4)), 8);

  sub.addMethod("once:", Implementation::of<Sig>([](Object&, int v) { return v; }));
  // The bodies trade selectors, so "twice:" now runs the one that returns v and gives 4 instead of
  // 12.
  EXPECT_TRUE(sub.exchangeImplementations("once:", "twice:"));
  EXPECT_EQ((sub.invoke<int, Object&, int>("twice:", *obj, 4)), 4);
  EXPECT_FALSE(sub.exchangeImplementations("once:", "missing"));

  // Wrong signature or missing selector: an empty function, and invoke throws.
  EXPECT_FALSE((sub.method<int(Object&)>("twice:")));
  EXPECT_THROW((sub.invoke<int, Object&>("twice:", *obj)), Exception);
  EXPECT_THROW((sub.invoke<void>("nothing")), Exception);
}

TEST(MethodTable, ClassMethodsLiveInTheMetaclass) {
  auto& cls = RuntimeClass::make("WithClassMethods");
  cls.metaclass().addMethod("make", Implementation::of<int()>([] { return 7; }));
  EXPECT_FALSE(cls.respondsTo("make"));
  EXPECT_EQ(cls.metaclass().invoke<int>("make"), 7);
  // A metaclass is its own metaclass, which ends the chain here.
  EXPECT_EQ(&cls.metaclass().metaclass(), &cls.metaclass());
  // The root metaclass inherits from the root class.
  EXPECT_EQ(RuntimeClass::root().metaclass().superclass(), &RuntimeClass::root());
}

TEST(GeometryValue, EqualityHashAndDescription) {
  auto a = Value::with(Rect{{1, 2}, {3, 4}});
  auto b = Value::with(Rect{{1, 2}, {3, 4}});
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_FALSE(a->isEqual(*Value::with(Size{3, 4})));
  EXPECT_EQ(a->description(), "NSRect: {{1, 2}, {3, 4}}");
  // Zero and -0.0 compare equal although their bits differ, so a hash over the raw bytes would
  // fail here.
  EXPECT_EQ(Value::with(Point{-0.0, 0})->hash(), Value::with(Point{0, 0})->hash());
  ASSERT_NE(a->get<Rect>(), nullptr);
  EXPECT_EQ(a->get<Size>(), nullptr);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(GeometryValue, KeyedArchiveRoundTrip) {
  Value::registerForCoding();
  // Numbers differ within each value, so fields swapped on the way through the archive would fail
  // isEqual.
  const Value::Storage values[] = {Range{3, 4},         Point{1, -2},        Size{5, 6},
                                   Rect{{1, 2}, {3, 4}}, EdgeInsets{1, 2, 3, 4}, Offset{7, 8},
                                   AffineTransform{1, 2, 3, 4, 5, 6}};
  for (const auto& v : values) {
    auto boxed = Value::with(v);
    Ref<Error> error;
    auto data = KeyedArchiver::archivedDataWithRootObject(boxed, &error);
    // Asserted rather than expected, as data is dereferenced next.
    ASSERT_TRUE(data) << describe(error);
    auto back = KeyedUnarchiver::unarchivedObjectOfClass("NSValue", *data, &error);
    ASSERT_TRUE(back) << describe(error);
    EXPECT_TRUE(boxed->isEqual(*back)) << boxed->description();
  }
}

}  // namespace
}  // namespace platform
