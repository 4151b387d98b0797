// User and device sessions: one object per initialiser and scope, re-entry, scope end with its
// delayed release, the provider, and the getters of this folder.
#include "session/scoped_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <thread>
#include <vector>

#include "apimodels/user/qm_user.h"
#include "platform/app/temp_root.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "rezadivuzizu/empty_impl.h"
#include "session/shared_feature_sets.h"

namespace {

// Asks user and device sessions for objects by initialiser function and checks when one is
// created, when an existing one is returned and what is let go after the scope ends. The function
// passed in acts as the key, so the small functions below serve as identities as well as
// factories, and their counters tell a new object from a kept one. The counters and the list of
// endings are globals, which the fixture resets before each test. The last test turns to the
// accessors for the shared launcher set and feature sets.
constexpr uint64_t kSecond = 1'000'000'000ULL;

struct Service {
  int serial = 0;
};

// Initialisers count their calls in these (reset by each test's fixture).
std::atomic<int> retainedCalls{0};
std::atomic<int> nullCalls{0};
std::atomic<int> throwingCalls{0};

std::shared_ptr<Service> makeRetained(const std::shared_ptr<QMUserSession>&) {
  // The counter is atomic because one test lets eight threads ask at once. The first object made
  // in a test gets serial 1.
  return std::make_shared<Service>(Service{++retainedCalls});
}
std::shared_ptr<Service> makeOther(const std::shared_ptr<QMUserSession>&) { return std::make_shared<Service>(); }
std::shared_ptr<Service> makeNull(const std::shared_ptr<QMUserSession>&) {
  ++nullCalls;
  return nullptr;
}
std::shared_ptr<Service> makeDevice(const std::shared_ptr<QMDeviceScopedObjects>&) {
  return std::make_shared<Service>();
}

// Asks for its own object: re-entry.
std::shared_ptr<Service> makeSelfAsking(const std::shared_ptr<QMUserSession>& session) {
  // The second request arrives while the first is still being served, so there is no finished
  // object to return, and running the initialiser again would never end.
  return session->valueWithInitializer(&makeSelfAsking);
}
// Asks for another object while it is made: fine.
std::shared_ptr<Service> makeDependent(const std::shared_ptr<QMUserSession>& session) {
  auto other = session->valueWithInitializer(&makeOther);
  // Gives null if the nested request failed, so a caller that checks only this object also learns
  // about the inner one.
  return other ? std::make_shared<Service>(Service{1}) : nullptr;
}
// Throws the first time only.
std::shared_ptr<Service> makeThrowingOnce(const std::shared_ptr<QMUserSession>&) {
  // The counter is compared before it is raised: the first call sees 0 and throws, the second sees
  // 1 and creates.
  if (throwingCalls++ == 0) throw std::runtime_error("first attempt fails");
  return std::make_shared<Service>();
}

// Records the order in which created objects hear of the scope's end.
struct Ending final : QMScopeEnding {
  explicit Ending(std::vector<const Ending*>* heard) : heard(heard) {}
  void scopeWillEnd() override { heard->push_back(this); }
  std::vector<const Ending*>* heard;
};
// Global because the initialisers are plain functions and cannot capture a list. It holds bare
// addresses, so a test keeps the objects alive while comparing.
std::vector<const Ending*> endings;
std::shared_ptr<Ending> makeEndingRetained(const std::shared_ptr<QMUserSession>&) {
  return std::make_shared<Ending>(&endings);
}
// The same body as the function above, but a distinct function, so that each object has its own
// key.
std::shared_ptr<Ending> makeEndingReleasable(const std::shared_ptr<QMUserSession>&) {
  return std::make_shared<Ending>(&endings);
}

class SessionTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, before this class resets its own state.
    TempRootTest::SetUp();
    retainedCalls = 0;
    nullCalls = 0;
    throwingCalls = 0;
    endings.clear();
  }
  static std::shared_ptr<QMUserSession> newSession(const std::string& pk = "42",
                                                   std::shared_ptr<QMDeviceSession> device = nullptr) {
    return QMUserSession::make(std::make_shared<QMUser>(pk), 0, std::move(device));
  }
  // Runs whatever the advanced clock made due, on whichever queue it went to.
  static void runDueWork() { platform::dispatch::runMainQueueUntilIdle(nullptr, 10 * kSecond); }
};

TEST_F(SessionTest, OneObjectPerInitializerAndScope) {
  auto device = QMDeviceSession::make();
  auto session = newSession("42", device);
  auto first = session->valueWithInitializer(&makeRetained);
  EXPECT_EQ(session->valueWithInitializer(&makeRetained), first);
  EXPECT_EQ(retainedCalls, 1);
  // The releasable map and another session each have an entry of their own.
  EXPECT_NE(session->releasableValueWithInitializer(&makeRetained), first);
  EXPECT_NE(newSession("42", device)->valueWithInitializer(&makeRetained), first);
  // One each for the retained map, the releasable map and the second session; the repeated request
  // added none.
  EXPECT_EQ(retainedCalls, 3);
  // The device session's map is not the user session's.
  auto deviceObject = device->valueWithInitializer(&makeDevice);
  ASSERT_TRUE(deviceObject);
  EXPECT_EQ(device->valueWithInitializer(&makeDevice), deviceObject);
  EXPECT_FALSE(QMDeviceSession::make()->valueWithInitializer(&makeDevice) == deviceObject);
  // A created null is kept, not retried.
  EXPECT_FALSE(session->valueWithInitializer(&makeNull));
  EXPECT_FALSE(session->valueWithInitializer(&makeNull));
  // Two requests but one call: the map remembers that the initialiser has answered, even when the
  // answer was null.
  EXPECT_EQ(nullCalls, 1);
}

TEST_F(SessionTest, ReentryRaisesCircularDependencyAndOtherObjectsAreMadeNormally) {
  auto session = newSession();
  try {
    (void)session->valueWithInitializer(&makeSelfAsking);
    // Reached only if the request returned normally, which would mean that re-entry went
    // unnoticed.
    FAIL() << "re-entry was not refused";
  } catch (const CircularDependency& error) {
    EXPECT_EQ(error.name(), "CircularDependency");
    EXPECT_EQ(error.reason(), "Circular dependency in QMScopedObjectsMap");
  }
  // Uses the same session again, so this also shows that the refused request did not leave it
  // blocked.
  EXPECT_TRUE(session->valueWithInitializer(&makeDependent));
}

TEST_F(SessionTest, AfterAThrowingInitializerTheSameThreadCreatesNormally) {
  auto session = newSession();
  EXPECT_THROW((void)session->valueWithInitializer(&makeThrowingOnce), std::runtime_error);
  auto made = session->valueWithInitializer(&makeThrowingOnce);
  EXPECT_TRUE(made);
  EXPECT_EQ(session->valueWithInitializer(&makeThrowingOnce), made);
  // The failed attempt and the successful one; the third request was answered from the map.
  EXPECT_EQ(throwingCalls, 2);
}

TEST_F(SessionTest, ConcurrentFirstRequestsGetTheOneObject) {
  auto session = newSession();
  constexpr int kThreads = 8;
  // Holds the threads until all eight have started, so that their first requests are likely to
  // overlap.
  std::barrier start(kThreads);
  // Sized in advance, and each thread writes only its own slot, so the vector needs no lock. The
  // slots are read after the joins.
  std::vector<std::shared_ptr<Service>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = session->valueWithInitializer(&makeRetained);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& object : got) EXPECT_EQ(object, got[0]);
  // Comparing the pointers would not reveal a second object that was made and thrown away; the
  // count does.
  EXPECT_EQ(retainedCalls, 1);
}

TEST_F(SessionTest, ReleasableObjectsGoThreeSecondsAfterTheScopeEnds) {
  // Created before the scope ends so that the delayed release is timed by it and the test need not
  // really wait.
  platform::VirtualClock clock;
  auto session = newSession();
  auto releasable = session->releasableValueWithInitializer(&makeRetained);
  auto retained = session->valueWithInitializer(&makeOther);
  std::weak_ptr<Service> weakReleasable = releasable;
  // Gives up the test's own strong reference. Otherwise the object would outlive its release from
  // the map and the expiry check below would fail.
  releasable.reset();
  session->scopeWillEnd();

  // Ended: existing objects answer, a new releasable one is not made, a new retained one is.
  EXPECT_EQ(session->releasableValueWithInitializer(&makeRetained), weakReleasable.lock());
  EXPECT_FALSE(session->releasableValueWithInitializer(&makeOther));
  EXPECT_TRUE(session->valueWithInitializer(&makeDependent));

  // Stops at 2,999,999,999 ns, one short of the delay, where the object must still be there. The
  // single nanosecond added later makes the release due.
  clock.advance(3 * kSecond - 1);
  runDueWork();
  EXPECT_TRUE(session->releasableValueWithInitializer(&makeRetained));
  clock.advance(1);
  // Advancing the clock only makes the work due; it still has to be run before its effect can be
  // seen.
  runDueWork();
  // Null and not a fresh object, because an ended scope makes no new releasable ones.
  EXPECT_FALSE(session->releasableValueWithInitializer(&makeRetained));
  EXPECT_TRUE(weakReleasable.expired());
  // The delayed release leaves the retained map alone, so the object made before the end is still
  // the one returned.
  EXPECT_EQ(session->valueWithInitializer(&makeOther), retained);
}

TEST_F(SessionTest, ScopeEndTellsEachCreatedObjectOnceReleasableFirst) {
  auto session = newSession();
  auto retained = session->valueWithInitializer(&makeEndingRetained);
  auto releasable = session->releasableValueWithInitializer(&makeEndingReleasable);
  session->scopeWillEnd();
  // The retained object was created first but hears last, so the order follows the maps and not
  // the time of creation. Comparing whole lists also rules out a second notice.
  EXPECT_EQ(endings, (std::vector<const Ending*>{releasable.get(), retained.get()}));
}

TEST_F(SessionTest, ProviderAnswersTheSessionUntilItIsFreed) {
  auto session = newSession();
  auto provider = session->userSessionProvider();
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->userSession_DO_NOT_RETAIN(), session);
  EXPECT_EQ(session->userSession_DO_NOT_RETAIN(), session);
  // Drops the last strong reference. The provider would still answer with the session if it kept
  // it alive.
  session.reset();
  EXPECT_FALSE(provider->userSession_DO_NOT_RETAIN());
}

TEST_F(SessionTest, SessionHandleRecordsWhoRetainsIt) {
  auto session = newSession();
  DoNotRetainQMUserSession handle(session);
  EXPECT_EQ(handle.retainSession(), session);
  EXPECT_EQ(handle.retainSession(), session);
  EXPECT_TRUE(handle.isEqual(*session));
  auto stacks = handle.capturedRetainingStacksWithFilter(0);
  // One stack per retain, although both calls return the same session.
  ASSERT_EQ(stacks.size(), 2u);
  EXPECT_FALSE(stacks[0].empty());

  // Capturing one stack only: the first retain's, nothing after.
  DoNotRetainQMUserSession once(session);
  once.onlyCaptureOneStack();
  (void)once.retainSession();
  EXPECT_EQ(once.capturedRetainingStacksWithFilter(1).size(), 1u);
}

TEST_F(SessionTest, UserScopesAreEqualByUser) {
  auto a = newSession("7");
  auto b = newSession("7");
  EXPECT_TRUE(a->isEqual(*b));
  // Objects that compare equal must also hash alike, or hashed collections would treat the two
  // sessions as different users.
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_FALSE(a->isEqual(*newSession("8")));
  EXPECT_FALSE(a->isEqual(*QMDeviceSession::make()));
  EXPECT_EQ(a->pk(), "7");
}

TEST_F(SessionTest, ASessionReadsThroughAnEmptyConfigurationObject) {
  auto session = newSession();
  auto rezadivuzizu = session->rezadiVuzizu();
  EXPECT_TRUE(std::dynamic_pointer_cast<KVRezadiVuzizuEmptyImpl>(rezadivuzizu));
  EXPECT_EQ(session->rezadiVuzizu(), rezadivuzizu);
  EXPECT_EQ(session->launcherSet()->rezadiVuzizu(), rezadivuzizu);
  // With both flags true the answer is true, and with both false it is false: the empty
  // configuration has no value of its own to put in their place.
  EXPECT_TRUE(rezadiVuzizuBoolWithoutLogging(session.get(), true, true, 0x2041000000020002ULL));
  EXPECT_FALSE(rezadiVuzizuBoolWithoutLogging(session.get(), false, false, 0x2041000000020002ULL));
  EXPECT_EQ(session->sessionStandardUserDefaults(), session->sessionStandardUserDefaults());
}

TEST_F(SessionTest, DeviceScopeWithoutASessionAnswersNothing) {
  // Derives from the device scope without supplying a session, so there is no map to ask and both
  // requests come back null.
  struct BareDeviceScope final : QMDeviceScopedObjects {};
  auto bare = std::make_shared<BareDeviceScope>();
  EXPECT_FALSE(bare->valueWithInitializer(&makeDevice));
  EXPECT_FALSE(bare->launcherSet());
}

TEST_F(SessionTest, EightConcurrentFirstCallsGetOneLauncherSetAndOneFeatureSets) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  // One slot per thread, as in the earlier concurrent test, and read only after the joins.
  std::vector<std::shared_ptr<QMLauncherSet>> launcherSets(kThreads);
  std::vector<std::shared_ptr<KVRezadiVuzizuAPI>> featureSets(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Half the threads start from each accessor.
      if (i % 2 == 0) {
        // Even threads ask for the launcher set first and odd ones for the feature sets. The two
        // are linked, as the checks below show, so creation is started from both ends at once.
        launcherSets[i] = QMSharedLauncherSet();
        featureSets[i] = QMSharedFeatureSets();
      } else {
        featureSets[i] = QMSharedFeatureSets();
        launcherSets[i] = QMSharedLauncherSet();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(launcherSets[i], launcherSets[0]);
    EXPECT_EQ(featureSets[i], featureSets[0]);
  }
  // Closes the circle: the launcher set hands out the very feature sets that the other accessor
  // returned, so neither path made a private copy.
  EXPECT_EQ(launcherSets[0]->rezadiVuzizu(), featureSets[0]);
  EXPECT_EQ(launcherSets[0]->launcherSet(), launcherSets[0]);
  EXPECT_TRUE(rezadiVuzizuBoolWithoutLogging(launcherSets[0], true, true, 0x2041000000020002ULL));
  // The device scope hands out the same two.
  auto device = QMDeviceSession::make();
  EXPECT_EQ(device->launcherSet(), launcherSets[0]);
  EXPECT_EQ(device->rezadiVuzizu(), featureSets[0]);
}

}  // namespace
