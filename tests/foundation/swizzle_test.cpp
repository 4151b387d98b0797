/*
 * Checks replacing, exchanging and adding methods on runtime classes. A swizzle puts a block under
 * a selector and returns the name under which the former implementation can still be called; a
 * refused request gives an empty result or false and leaves the methods as they were. Tests make
 * classes under names of their own, so their changes do not meet. The root class is shared, and is
 * used only for queries and for requests that must be refused.
 */
#include "foundation/swizzle.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace foundation {
namespace {

using platform::Object;
using platform::runtime::Implementation;
using platform::runtime::RuntimeClass;

using Greeting = std::string(Object&);

// The implementation ignores its receiver and returns fixed text, so the answer to a call shows
// which implementation ran.
Implementation says(std::string text) {
  return Implementation::of<Greeting>([text](Object&) { return text; });
}

// The receiver is an ordinary string object, not an instance of cls. Lookup starts from the class
// given here, so any object will do as long as the implementations do not depend on its type.
std::string call(RuntimeClass& cls, const std::string& selector) {
  auto obj = platform::str("receiver");
  return cls.invoke<std::string, Object&>(selector, *obj);
}

TEST(Swizzle, ReplacesADeclaredMethodAndKeepsTheOldOneCallable) {
  auto& cls = RuntimeClass::make("SwizzleDeclared");
  ASSERT_TRUE(cls.addMethod("greet", says("old")));
  auto renamed = KVSwizzleInstanceMethodWithBlock(&cls, true, 0, "greet", says("new"));
  ASSERT_TRUE(renamed);
  // The new name starts with "_kvswz_" and ends with "_" and the selector. The part between must
  // differ from one swizzle to the next, or a second swizzle of "greet" would collide with the
  // first.
  EXPECT_EQ(renamed->rfind("_kvswz_", 0), 0u);
  EXPECT_EQ(renamed->substr(renamed->size() - 6), "_greet");
  EXPECT_EQ(call(cls, "greet"), "new");
  EXPECT_EQ(call(cls, *renamed), "old");

  // A second swizzle with the exchange flag: a different name, the chain still reaches "old".
  auto wrapping = Implementation::of<Greeting>([&cls, first = *renamed](Object& self) {
    // This calls the name from the first swizzle, which holds "old", so "new" is skipped and the
    // result is "wrapped old". The name is copied into the block because the block stays installed
    // on the class.
    return "wrapped " + cls.invoke<std::string, Object&>(first, self);
  });
  auto again = KVSwizzleInstanceMethodWithBlock(&cls, true, kKVSwizzleExchange, "greet", wrapping);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *renamed);
  EXPECT_EQ(call(cls, "greet"), "wrapped old");
  // "greet" held "new" just before the second swizzle, so that is what moved to the second name.
  EXPECT_EQ(call(cls, *again), "new");
}

TEST(Swizzle, InheritedMethodsNeedTheFlag) {
  auto& base = RuntimeClass::make("SwizzleBase");
  auto& sub = RuntimeClass::make("SwizzleSub", &base);
  ASSERT_TRUE(base.addMethod("greet", says("base")));
  // The subclass does not declare "greet" itself, and without the flag an inherited method is not
  // enough.
  EXPECT_FALSE(KVSwizzleInstanceMethodWithBlock(&sub, true, 0, "greet", says("sub")));
  // The subclass gets its own "greet" and has no former one to rename, so the plain selector comes
  // back instead of a prefixed name. The base class keeps its method, as the calls below show.
  EXPECT_EQ(KVSwizzleInstanceMethodWithBlock(&sub, true, kKVSwizzleAllowInherited, "greet", says("sub")),
            "greet");
  EXPECT_EQ(call(sub, "greet"), "sub");
  EXPECT_EQ(call(base, "greet"), "base");
  // No method anywhere: nothing to take the type encoding from.
  EXPECT_FALSE(KVSwizzleInstanceMethodWithBlock(&sub, true, kKVSwizzleAllowInherited, "absent", says("x")));
}

TEST(Swizzle, RefusalsTable) {
  auto& cls = RuntimeClass::make("SwizzleRefusals");
  cls.addMethod("greet", says("old"));
  cls.addMethod("dealloc", Implementation::of<void(Object&)>([](Object&) {}));
  auto& root = RuntimeClass::root();
  struct Case {
    RuntimeClass* cls;
    bool instance;
    std::string selector;
    Implementation block;
    const char* why;
  };
  const Case cases[] = {
      {nullptr, true, "greet", says("x"), "no class"},
      {&cls, true, "", says("x"), "no selector"},
      {&cls, true, "greet", Implementation(), "no block"},
      {&cls, true, "dealloc", Implementation::of<void(Object&)>([](Object&) {}), "dealloc on any class"},
      {&root, true, "dealloc", Implementation::of<void(Object&)>([](Object&) {}), "root dealloc"},
      {&root, false, "alloc", Implementation::of<void()>([] {}), "root alloc"},
      {&root, false, "allocWithZone:", Implementation::of<void()>([] {}), "root allocWithZone:"},
      {&cls, true, "greet", Implementation::of<int(Object&)>([](Object&) { return 1; }), "signature"},
  };
  for (const auto& c : cases) {
    // The inherited flag is set for every row, so no row is refused merely because the method is
    // not declared on the class itself.
    EXPECT_FALSE(KVSwizzleInstanceMethodWithBlock(c.cls, c.instance, kKVSwizzleAllowInherited,
                                                  c.selector, c.block))
        << c.why;
  }
  EXPECT_EQ(call(cls, "greet"), "old");
  // "alloc" is protected on the class side of the root only: another class may replace it, and an
  // instance method of that name on the root is not covered.
  EXPECT_TRUE(KVIsProtectedSelector(&root.metaclass(), false, "alloc"));
  EXPECT_FALSE(KVIsProtectedSelector(&cls, false, "alloc"));
  EXPECT_FALSE(KVIsProtectedSelector(&root, true, "alloc"));
}

TEST(Swizzle, ExchangeImplementations) {
  auto& base = RuntimeClass::make("ExchangeBase");
  auto& cls = RuntimeClass::make("Exchange", &base);
  cls.addMethod("a", says("A"));
  cls.addMethod("b", says("B"));
  cls.addMethod("count:", Implementation::of<int(Object&, int)>([](Object&, int v) { return v; }));
  base.addMethod("inherited:", Implementation::of<int(Object&, int)>([](Object&, int v) { return -v; }));

  EXPECT_TRUE(KVExchangeMethodImplementations(&cls, true, 0, "a", "b"));
  EXPECT_EQ(call(cls, "a"), "B");
  // The second exchange undoes the first, so the checks below start again with "a" giving "A" and
  // "b" giving "B".
  EXPECT_TRUE(KVExchangeMethodImplementations(&cls, true, kKVSwizzleExchange, "a", "b"));
  EXPECT_EQ(call(cls, "a"), "A");
  EXPECT_FALSE(KVExchangeMethodImplementations(&cls, true, 0, "a", "a"));
  EXPECT_FALSE(KVExchangeMethodImplementations(&cls, true, 0, "a", "count:"));      // signatures
  EXPECT_FALSE(KVExchangeMethodImplementations(&cls, true, 0, "a", "missing"));     // no replacement
  EXPECT_FALSE(KVExchangeMethodImplementations(&cls, true, 0, "fresh", "a"));       // needs flag 1
  // The colon in "fresh:" stands for one argument, which "a" does not take, so this is refused
  // even with the flag. "fresh" without a colon fits and receives the implementation of "a".
  EXPECT_FALSE(KVExchangeMethodImplementations(&cls, true, kKVSwizzleAllowInherited, "fresh:", "a"));
  EXPECT_TRUE(KVExchangeMethodImplementations(&cls, true, kKVSwizzleAllowInherited, "fresh", "a"));
  EXPECT_EQ(call(cls, "fresh"), "A");
  EXPECT_TRUE(KVExchangeMethodImplementations(&cls, true, kKVSwizzleAllowInherited, "inherited:", "count:"));
  auto obj = platform::str("x");
  // The base version would give -3; after the exchange the class answers with that of "count:",
  // which returns 3 unchanged.
  EXPECT_EQ((cls.invoke<int, Object&, int>("inherited:", *obj, 3)), 3);
  EXPECT_FALSE(KVExchangeMethodImplementations(&RuntimeClass::root(), true, kKVSwizzleAllowInherited,
                                               "dealloc", "a"));
}

TEST(Swizzle, AddMethodWithBlock) {
  auto& base = RuntimeClass::make("AddBase");
  auto& cls = RuntimeClass::make("Add", &base);
  base.addMethod("greet", says("base"));
  // With no signature given, it has to come from an existing method of that name. "absent" has
  // none, while "greet" below finds one in the base class.
  EXPECT_FALSE(KVAddMethodWithBlock(&cls, true, "absent", std::nullopt, says("x")));
  EXPECT_TRUE(KVAddMethodWithBlock(&cls, true, "absent", std::type_index(typeid(Greeting)), says("x")));
  EXPECT_TRUE(KVAddMethodWithBlock(&cls, true, "greet", std::nullopt, says("own")));
  EXPECT_EQ(call(cls, "greet"), "own");
  // Adding does not replace: once the class declares the method itself, a second add is refused.
  EXPECT_FALSE(KVAddMethodWithBlock(&cls, true, "greet", std::nullopt, says("again")));  // declared
  // The stated signature, int(), does not match a block that takes an object and returns text.
  EXPECT_FALSE(KVAddMethodWithBlock(&cls, true, "other", std::type_index(typeid(int())), says("x")));
  EXPECT_FALSE(KVAddMethodWithBlock(&RuntimeClass::root(), false, "alloc", std::nullopt,
                                    Implementation::of<void()>([] {})));
}

TEST(Swizzle, SerialFormsActOnInstanceOrClassMethods) {
  auto& cls = RuntimeClass::make("Serial");
  ASSERT_TRUE(KVSerialAddClassMethodWithBlock(&cls, "make", std::type_index(typeid(int())),
                                              Implementation::of<int()>([] { return 1; })));
  // Class methods live on the metaclass, so the class itself must not respond to "make"; the calls
  // below go through metaclass() for the same reason.
  EXPECT_FALSE(cls.respondsTo("make"));
  auto renamed = KVSerialSwizzleClassMethodWithBlock(&cls, 0, "make", Implementation::of<int()>([] { return 2; }));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(cls.metaclass().invoke<int>("make"), 2);
  EXPECT_EQ(cls.metaclass().invoke<int>(*renamed), 1);
  // A refusal is expected here, and it must leave "other" free for the add that follows.
  ASSERT_TRUE(KVSerialAddClassMethodWithBlock(&cls, "other", std::nullopt, Implementation()) == false);
  ASSERT_TRUE(KVSerialAddClassMethodWithBlock(&cls, "other", std::type_index(typeid(int())),
                                              Implementation::of<int()>([] { return 3; })));
  EXPECT_TRUE(KVSerialExchangeClassMethodImplementations(&cls, 0, "make", "other"));
  EXPECT_EQ(cls.metaclass().invoke<int>("make"), 3);

  ASSERT_TRUE(KVSerialAddInstanceMethodWithBlock(&cls, "a", std::type_index(typeid(Greeting)), says("a")));
  ASSERT_TRUE(KVSerialAddInstanceMethodWithBlock(&cls, "b", std::type_index(typeid(Greeting)), says("b")));
  EXPECT_TRUE(KVSerialExchangeInstanceMethodImplementations(&cls, 0, "a", "b"));
  EXPECT_EQ(call(cls, "a"), "b");
  EXPECT_TRUE(KVSerialSwizzleInstanceMethodWithBlock(&cls, 0, "a", says("c")));
  EXPECT_EQ(call(cls, "a"), "c");
  EXPECT_FALSE(KVSerialSwizzleClassMethodWithBlock(nullptr, 0, "make", Implementation::of<int()>([] { return 0; })));
}

TEST(Swizzle, ConcurrentSwizzlesGetDistinctNames) {
  auto& cls = RuntimeClass::make("Concurrent");
  cls.addMethod("greet", says("old"));
  // 4 threads with 25 swizzles each make 100 new names.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run. Each thread appends only to
    // its own list, and the outer vector already has its full size, so the lists need no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (auto n = KVSerialSwizzleInstanceMethodWithBlock(&cls, 0, "greet", says("new"))) {
          names[t].push_back(*n);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> unique;
  for (const auto& list : names) unique.insert(list.begin(), list.end());
  // A repeated name and a failed swizzle would both leave the set short of 100.
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kEach));
  // The 100 renamed implementations and "greet" itself make 101; a lost update to the method table
  // would lower the count.
  EXPECT_EQ(cls.methodList().size(), static_cast<size_t>(kThreads * kEach + 1));
}

}  // namespace
}  // namespace foundation
