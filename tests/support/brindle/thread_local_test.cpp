// Thread-locals, process-wide singletons, the unique-instance check and the at-fork list.
#include "support/brindle/thread_local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/brindle/at_fork.h"
#include "support/brindle/singleton.h"
#include "support/brindle/unique_instance.h"

namespace brindle {
namespace {

using threadlocal_detail::StaticRegistry;

// Counts live objects and deletions per test.
struct Counted {
  // The counters are static and atomic because several threads create and destroy objects at once.
  // They outlive a single test, so a test that checks `deleted` sets it to 0 first.
  static inline std::atomic<int> live{0};
  static inline std::atomic<int> deleted{0};
  int value = 0;
  Counted() { ++live; }
  ~Counted() {
    --live;
    ++deleted;
  }
};

// The local tag type selects a registry that no other test uses, which is why the ids here start
// at 1.
TEST(ThreadLocalTest, FirstIdIsOneAndItsArrayHasSixSlots) {
  struct FreshTag {};
  auto& registry = StaticRegistry<FreshTag>::instance();
  EXPECT_EQ(registry.nextIdForTesting(), 1u);
  ThreadLocal<int, FreshTag> tl;
  *tl = 7;
  EXPECT_EQ(registry.nextIdForTesting(), 2u);
  // (1 + 5) * 1.1 = 6.6, since (1 + 5) * 1.7 exceeds the next-id counter (2).
  EXPECT_EQ(registry.threadEntry()->capacity, 6u);
  // Only this thread has an array in the registry, so the total over all threads equals the
  // capacity of its own array.
  EXPECT_EQ(registry.totalElementWrappers(), 6u);
  EXPECT_EQ(*tl.get(), 7);
}

TEST(ThreadLocalTest, EachThreadHasItsOwnObjectDestroyedAtThreadExit) {
  struct Tag {};
  Counted::deleted = 0;
  {
    ThreadLocal<Counted, Tag> tl;
    tl->value = 1;
    std::vector<std::thread> threads;
    std::vector<Counted*> seen(4);
    // The counter acts as a barrier. Without it one thread could exit before the next starts, its
    // freed object's address could be handed out again, and the set of four distinct addresses
    // checked below could come out smaller.
    std::atomic<int> arrived{0};
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        seen[i] = tl.get();
        EXPECT_EQ(tl->value, 0);
        tl->value = i + 10;
        ++arrived;
        while (arrived < 4) {  // all four objects alive at once
          std::this_thread::yield();
        }
        EXPECT_EQ(tl.get(), seen[i]);
        EXPECT_EQ(tl->value, i + 10);
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    // A joined thread has already run its thread-exit cleanup, so the four deletions are complete
    // here and need no further wait.
    EXPECT_EQ(Counted::deleted, 4);
    EXPECT_EQ(tl->value, 1);  // the main thread's own object is untouched
    EXPECT_EQ(std::set<Counted*>(seen.begin(), seen.end()).size(), 4u);
  }
  // Destroying the ThreadLocal disposes the main thread's object too.
  EXPECT_EQ(Counted::deleted, 5);
}

TEST(ThreadLocalTest, DestroyingAThreadLocalReachesLiveThreadsAndFreesItsId) {
  struct Tag {};
  Counted::deleted = 0;
  // On the heap, so that the test can destroy it at a chosen moment while the other thread is
  // still running.
  auto* tl = new ThreadLocal<Counted, Tag>();
  std::atomic<bool> created{false};
  std::atomic<bool> release{false};
  std::thread t([&] {
    tl->get();
    // Set only after get() has made the object, so the main thread cannot count the entries before
    // this one exists.
    created = true;
    while (!release) {
      std::this_thread::yield();
    }
  });
  while (!created) {
    std::this_thread::yield();
  }
  tl->get();
  auto& registry = StaticRegistry<Tag>::instance();
  // This is the first ThreadLocal under its tag, so it has id 1; the two entries are the worker's
  // and the main thread's.
  EXPECT_EQ(registry.entrySetSizeForTesting(1), 2u);
  delete tl;  // the other thread is alive but no longer uses it
  EXPECT_EQ(Counted::deleted, 2);
  EXPECT_EQ(registry.entrySetSizeForTesting(1), 0u);
  release = true;
  t.join();
  EXPECT_EQ(Counted::deleted, 2);  // nothing left to dispose at thread exit

  ThreadLocal<int, Tag> reused;
  *reused = 3;
  EXPECT_EQ(registry.nextIdForTesting(), 2u);  // id 1 was reused
}

// In a forked child only the forking thread exists: the registry forgets the other threads'
// entries and keeps its own.
TEST(ThreadLocalTest, AForkedChildKeepsOnlyTheForkingThreadsEntry) {
  struct ForkTag {};
  ThreadLocal<int, ForkTag> tl;  // the registry's first id: 1
  auto& registry = StaticRegistry<ForkTag>::instance();
  std::atomic<bool> created{false};
  std::atomic<bool> release{false};
  std::thread other([&] {
    *tl = 1;
    created = true;
    // The thread has to stay alive across the fork, otherwise its entry would already be gone and
    // the child would have nothing to forget.
    while (!release) {
      std::this_thread::yield();
    }
  });
  while (!created) {
    std::this_thread::yield();
  }
  *tl = 2;
  ASSERT_EQ(registry.entrySetSizeForTesting(1), 2u);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child gathers its checks in a bool and hands them over as an exit status, because a
    // gtest failure recorded in the child's memory would never reach the parent. Leaving through
    // _exit also skips the exit handlers and static destructors copied from the parent.
    bool ok = registry.entrySetSizeForTesting(1) == 1 && *tl == 2;
    ThreadLocal<int, ForkTag> fresh;  // the registry still works in the child
    *fresh = 3;
    ok = ok && *fresh == 3;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(registry.entrySetSizeForTesting(1), 2u);  // the parent is untouched
  release = true;
  other.join();
}

// A thread-local used from a destructor that runs at thread exit finds the thread's entry; the
// object it creates is disposed in a later pass.
struct ExitTag {};
// Runs when the owning thread exits, and then asks for a thread-local which that thread has not
// touched before.
struct Reviver {
  ThreadLocal<Counted, ExitTag>* other;
  ~Reviver() { other->get()->value = 42; }
};

TEST(ThreadLocalTest, DestructorsAtThreadExitMayUseThreadLocals) {
  Counted::deleted = 0;
  // Declared before `reviver`, and so destroyed after it, because each Reviver keeps a pointer to
  // this object.
  ThreadLocal<Counted, ExitTag> counted;
  ThreadLocal<Reviver, ExitTag> reviver([&] { return new Reviver{&counted}; });
  // The thread touches only `reviver`. The single Counted deleted is therefore the one made by
  // ~Reviver during thread exit, and it is gone by the time join() returns.
  std::thread([&] { reviver.get(); }).join();
  EXPECT_EQ(Counted::deleted, 1);
}

TEST(ThreadLocalTest, AnEmptyMakerThrowsAndKeepsNothing) {
  struct Tag {};
  ThreadLocal<int, Tag> tl{std::function<int*()>()};
  EXPECT_THROW(tl.get(), std::bad_function_call);
}

TEST(ThreadLocalTest, DisposeElementCallsEitherDeleterKindWithTheMode) {
  using threadlocal_detail::ElementWrapper;
  // Static, because the first deleter below is a lambda without captures and can name only
  // variables with static storage.
  static TLPDestructionMode seen;
  int object = 0;
  ElementWrapper plain{};
  // A wrapper with nothing set reports false: there was no object to dispose.
  EXPECT_FALSE(threadlocal::disposeElement(plain, TLPDestructionMode::kThisThread));
  plain.set(&object, [](void*, TLPDestructionMode mode) { seen = mode; });
  EXPECT_TRUE(threadlocal::disposeElement(plain, TLPDestructionMode::kAllThreads));
  EXPECT_EQ(seen, TLPDestructionMode::kAllThreads);
  plain.cleanup();

  void* got = nullptr;
  ElementWrapper callable{};
  // This deleter captures `got` by reference, so it carries state and goes through setCallable
  // instead of set.
  callable.setCallable(&object, [&](void* p, TLPDestructionMode mode) {
    got = p;
    seen = mode;
  });
  EXPECT_TRUE(threadlocal::disposeElement(callable, TLPDestructionMode::kThisThread));
  EXPECT_EQ(got, &object);
  EXPECT_EQ(seen, TLPDestructionMode::kThisThread);
  callable.cleanup();
  EXPECT_EQ(callable.deleter, 0u);

  ElementWrapper empty{};
  // An empty callable is accepted when it is set and fails only when the element is disposed. The
  // wrapper still has to be cleaned up after the throw.
  empty.setCallable(&object, threadlocal_detail::DeleterCallable());
  EXPECT_THROW(threadlocal::disposeElement(empty, TLPDestructionMode::kThisThread),
               std::bad_function_call);
  empty.cleanup();
}

TEST(SingletonThreadLocalTest, OnePerThreadAndType) {
  struct Tag {};
  int* mine = &SingletonThreadLocal<int, Tag>::get();
  // The extra parentheses keep the comma in the template argument list from splitting the macro's
  // arguments.
  EXPECT_EQ(mine, (&SingletonThreadLocal<int, Tag>::get()));
  int* theirs = nullptr;
  std::thread([&] { theirs = &SingletonThreadLocal<int, Tag>::get(); }).join();
  // The main thread's int is still alive while the other one is made, so the two addresses cannot
  // coincide.
  EXPECT_NE(mine, theirs);
}

// Many threads racing to create one singleton: the maker runs once, all see one instance.
struct MadeOnce {
  // Counts constructions under every tag together, which is why the untagged instance at the end
  // of the test brings it to 2.
  static inline std::atomic<int> made{0};
  MadeOnce() {
    ++made;
    std::this_thread::yield();  // widen the window for a second maker
  }
};

TEST(SingletonTest, RacingThreadsMakeTheSingletonOnce) {
  struct RaceTag {};  // a singleton nobody else makes, so the race starts from scratch
  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  std::vector<MadeOnce*> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      // Each thread spins until all 16 have started, so that the calls to create() overlap as much
      // as possible.
      while (ready < kThreads) {
      }
      // Each thread writes only its own element, so the vector needs no lock; the joins below make
      // the results visible to the main thread.
      got[i] = &detail::StaticSingletonManagerWithRtti::create<MadeOnce, RaceTag>();
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(MadeOnce::made, 1);
  for (MadeOnce* p : got) {
    EXPECT_EQ(p, got[0]);
  }
  // The tag is part of a singleton's identity: the same type without one is a second instance.
  MadeOnce* untagged = &detail::StaticSingletonManagerWithRtti::create<MadeOnce>();
  EXPECT_NE(untagged, got[0]);
  EXPECT_EQ(MadeOnce::made, 2);
}

TEST(SingletonTest, TypeNameHashIsDjbXor) {
  EXPECT_EQ(detail::typeNameHash(""), 5381u);
  // Each character multiplies the hash by 33 and then XORs the byte in: 5381 * 33 = 177573, and
  // 177573 ^ 97 = 177604. Adding the byte instead would give 177670.
  EXPECT_EQ(detail::typeNameHash("a"), (5381u * 33) ^ 'a');
}

// TmplA and TmplB have the same shape, so only the identity of the template can tell their
// registrations apart.
template <class...>
struct TmplA {};
template <class...>
struct TmplB {};
struct KeyType {};

TEST(UniqueInstanceTest, SameRegistrationPassesOtherTemplateOrKeysThrow) {
  using detail::TypeListTag;
  using detail::UniqueInstance;
  // The first call registers the key and the second repeats it exactly, which is allowed. The
  // third keeps the key and the trailing argument but changes the template, and throws.
  UniqueInstance::enforce<TmplA>(TypeListTag<KeyType>{}, TypeListTag<int>{});
  UniqueInstance::enforce<TmplA>(TypeListTag<KeyType>{}, TypeListTag<int>{});
  try {
    UniqueInstance::enforce<TmplB>(TypeListTag<KeyType>{}, TypeListTag<int>{});
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "mismatched unique instance");
  }
}

TEST(UniqueInstanceDeathTest, DifferingTrailingArgumentsAbortWithBothDescriptions) {
  // In this style the child runs the test binary afresh instead of continuing from a bare fork,
  // which matters in a process where other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using detail::TypeListTag;
  using detail::UniqueInstance;
  // A key of its own keeps these registrations apart from those made under KeyType.
  struct Key2 {};
  EXPECT_DEATH(
      {
        UniqueInstance::enforce<TmplA>(TypeListTag<Key2, int>{}, TypeListTag<char>{});
        UniqueInstance::enforce<TmplA>(TypeListTag<Key2, int>{}, TypeListTag<long>{});
      },
      "Overloaded unique instance over <.*Key2, int, \\.\\.\\.> with differing trailing "
      "arguments:\n  brindle::.*TmplA<.*Key2, int, char>\n  brindle::.*TmplA<.*Key2, int, long>\n");
}

TEST(ForkHandlerListTest, DuplicateIdentityIsRefused) {
  // The address serves as the identity, so it must stay the same for as long as the list keeps the
  // entry.
  static int identity;
  static bool registered = false;  // the list outlives repeated runs of this test
  if (!registered) {
    detail::ForkHandlerList::append(&identity, nullptr, nullptr, nullptr);
    registered = true;
  }
  try {
    detail::ForkHandlerList::append(&identity, nullptr, nullptr, nullptr);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "at-fork: append: duplicate");
  }
}

// The hooks are run directly here (a real fork is exercised by the random-number tests).
TEST(ForkHandlerListTest, ADecliningPrepareUndoesTheNewerOnesAndRetries) {
  // Static, because the hooks are lambdas without captures and stay in the list after the test
  // returns.
  static std::vector<std::string> log;
  static int declines;
  static bool registered = false;  // the list outlives repeated runs of this test
  log.clear();
  // With 1, the first older.prepare compares 1 <= 0 and declines, leaving 0; the retry compares 0
  // <= 0 and agrees, leaving -1. The second round below therefore succeeds at once.
  declines = 1;
  if (!registered) {
    registered = true;
    // Both registrations here pass a null identity and both are kept, so null does not count as a
    // duplicate.
    detail::ForkHandlerList::append(
      nullptr,
      [] {
        log.push_back("older.prepare");
        return declines-- <= 0;
      },
      [] { log.push_back("older.parent"); }, [] { log.push_back("older.child"); });
  detail::ForkHandlerList::append(
      nullptr,
      [] {
        log.push_back("newer.prepare");
        return true;
      },
      [] { log.push_back("newer.parent"); }, [] { log.push_back("newer.child"); });
  }
  detail::ForkHandlerList::prepare();
  detail::ForkHandlerList::parent();
  // Prepare hooks run newest first, parent and child hooks oldest first. The first newer.parent
  // undoes the prepare that had already succeeded when the older one declined; then the whole
  // sequence starts again.
  EXPECT_THAT(log, testing::ElementsAre("newer.prepare", "older.prepare", "newer.parent",
                                        "newer.prepare", "older.prepare", "older.parent",
                                        "newer.parent"));
  log.clear();
  detail::ForkHandlerList::prepare();
  detail::ForkHandlerList::child();
  EXPECT_THAT(log, testing::ElementsAre("newer.prepare", "older.prepare", "older.child",
                                        "newer.child"));
}

}  // namespace
}  // namespace brindle
