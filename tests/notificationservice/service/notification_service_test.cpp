// The notification service's pipeline against scripted mutators (service_test_plugins.h): order,
// skip, synchronous and asynchronous completion, the race between a completion and the return of
// run, expiry, double completion, concurrent requests, and the payload classification. In every
// case the content handler must be called exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "notificationservice/notification_service.h"
#include "notificationservice/service/service_test_plugins.h"
#include "notificationservice/service/service_test_support.h"
#include "perfmarkers/mrk_test_support.h"

namespace {

using nstest::Behaviour;
using nstest::Delivery;
using nstest::SlotScript;
using platform::Ref;

// The engine is created and installed on first use, and the static initialiser runs once even if
// several threads arrive together. It is never deleted, so it stays valid for late marker calls up
// to the end of the process. Tests share it and clear its recorder instead of installing another.
const mrktest::RecordingEngine& recording() {
  static const auto* engine = [] {
    auto* created = new mrktest::RecordingEngine;
    created->install();
    return created;
  }();
  return *engine;
}

std::shared_ptr<halvern::perflogger::MRKRecordingListener> markers() { return recording().recorder; }

// The script, annotations, logged events and markers are shared by all tests in the process, so
// SetUp empties them before each one. TearDown joins the threads that scripted mutators started;
// otherwise a late completion could reach into the next test's script.
class NotificationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    markers()->clear();
    nstest::script({});
    nstest::clearAnnotations();
    nstest::clearLoggedEvents();
  }
  void TearDown() override { nstest::joinThreads(); }
};

// A missing content becomes the text "(null)", so a comparison fails with a readable message
// instead of dereferencing null.
std::string titleOf(const Ref<platform::NotificationContent>& content) { return content ? content->title() : "(null)"; }

// --- Completion paths -------------------------------------------------------------------------

struct PipelineCase {
  const char* name;
  std::vector<SlotScript> slots;
  std::vector<int> runs;          // run calls of m0, m1, m2
  std::string title;              // title of the delivered content
  bool deliveredWithinTheCall;    // the handler ran before didReceiveNotificationRequest returned
};

TEST_F(NotificationServiceTest, EveryPathDeliversOnceWithTheLastCompletedContent) {
  // Each row lists the behaviour of m0, m1 and m2 in order. The title follows the last completion
  // that brought a content: in the null row m0 sets "a", m1 completes with null and is ignored,
  // and m2 completes with an empty text, which leaves the title alone, so "a" is delivered. A
  // skipped mutator has 0 runs and changes nothing, so when all skip the request's own "Original"
  // comes out.
  const std::vector<PipelineCase> cases = {
      {"all complete inside run",
       {{Behaviour::CompleteInRun, "a"}, {Behaviour::CompleteInRun, "b"}, {Behaviour::CompleteInRun, "c"}},
       {1, 1, 1}, "c", true},
      {"the middle one skips",
       {{Behaviour::CompleteInRun, "a"}, {Behaviour::Skip, "b"}, {Behaviour::CompleteInRun, "c"}},
       {1, 0, 1}, "c", true},
      {"all skip", {{Behaviour::Skip}, {Behaviour::Skip}, {Behaviour::Skip}}, {0, 0, 0}, "Original", true},
      {"the first completes twice inside run",
       {{Behaviour::CompleteTwiceInRun, "a"}, {Behaviour::CompleteInRun, "b"}, {Behaviour::Skip}},
       {1, 1, 0}, "b", true},
      {"a null content keeps the best attempt",
       {{Behaviour::CompleteInRun, "a"}, {Behaviour::CompleteWithNullInRun}, {Behaviour::CompleteInRun, ""}},
       {1, 1, 1}, "a", true},
      {"the first completes on another thread",
       {{Behaviour::CompleteOnOtherThread, "a"}, {Behaviour::CompleteInRun, "b"}, {Behaviour::CompleteInRun, "c"}},
       {1, 1, 1}, "c", false},
      {"the first completes twice on another thread",
       {{Behaviour::CompleteTwiceOnOtherThread, "a"}, {Behaviour::CompleteInRun, "b"}, {Behaviour::Skip}},
       {1, 1, 0}, "b", false},
  };
  for (const PipelineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the observations afresh as well as setting the behaviour; the exact counts below
    // would otherwise add up from row to row.
    nstest::script(c.slots);
    auto delivery = std::make_shared<Delivery>();
    auto service = KVNotificationService::make();
    service->didReceiveNotificationRequest(nstest::alertRequest(), delivery->handler());
    // Nothing is asserted for the other rows at this point: a completion on another thread may
    // arrive before or after the call returns, so a count of 0 or 1 is equally right.
    if (c.deliveredWithinTheCall) {
      EXPECT_EQ(delivery->count(), 1);
    }
    ASSERT_TRUE(delivery->waitFor(1));
    // The first delivery does not mean all the work is over, as a second completion may still be
    // on its way. Only after the join is the count final.
    nstest::joinThreads();
    EXPECT_EQ(delivery->count(), 1);
    EXPECT_EQ(titleOf(delivery->content()), c.title);
    for (int slot = 0; slot < nstest::kSlots; ++slot) {
      nstest::SlotObservation seen = nstest::observed(slot);
      // Every mutator is asked once whether it should run, including the ones that then skip.
      EXPECT_EQ(seen.shouldRunCalls, 1) << "slot " << slot;
      EXPECT_EQ(seen.runCalls, c.runs[static_cast<size_t>(slot)]) << "slot " << slot;
    }
  }
}

TEST_F(NotificationServiceTest, EachMutatorReceivesTheContentTheOneBeforeCompletedWith) {
  nstest::script({{Behaviour::CompleteInRun, "a"}, {Behaviour::Skip}, {Behaviour::CompleteInRun, "c"}});
  auto delivery = std::make_shared<Delivery>();
  auto service = KVNotificationService::make();
  service->didReceiveNotificationRequest(nstest::alertRequest("Original"), delivery->handler());
  // m0 sees the request's title. m1 skips, so m2 sees "a" from m0: a skip passes the current
  // content on and does not fall back to the original.
  EXPECT_EQ(nstest::observed(0).titleAtRun, "Original");
  EXPECT_EQ(nstest::observed(2).titleAtRun, "a");
  EXPECT_EQ(delivery->count(), 1);
}

TEST_F(NotificationServiceTest, ACompletionAfterRunReturnedContinuesOnTheCompletingThread) {
  // A held mutator returns from run without completing, so the request call ends with the pipeline
  // parked at m0. Nothing has been delivered and m1 has not started.
  nstest::script({{Behaviour::Hold}, {Behaviour::CompleteInRun, "b"}, {Behaviour::Skip}});
  auto delivery = std::make_shared<Delivery>();
  auto service = KVNotificationService::make();
  service->didReceiveNotificationRequest(nstest::alertRequest(), delivery->handler());
  EXPECT_EQ(delivery->count(), 0);
  EXPECT_EQ(nstest::observed(1).runCalls, 0);

  // Written on the new thread and read here only after join, which orders the two accesses, so no
  // lock is needed.
  std::thread::id completer;
  std::thread thread([&] {
    completer = std::this_thread::get_id();
    EXPECT_TRUE(nstest::completeHeld(0, "a"));
  });
  thread.join();
  // The rest of the pipeline runs inside the completion call: m1 and the content handler both see
  // the completing thread's id. A mutator or handler must therefore not assume that it is called
  // on the thread that brought in the request.
  EXPECT_EQ(nstest::observed(1).runThread, completer);
  EXPECT_EQ(delivery->thread(), completer);
  EXPECT_EQ(delivery->count(), 1);
  EXPECT_EQ(titleOf(delivery->content()), "b");
}

// A second completion of a mutator that had finished after its run returned must not move the
// pipeline on again while the next mutator is still at work.
TEST_F(NotificationServiceTest, ASecondLateCompletionDoesNotStartTheMutatorAfterTheHeldOne) {
  nstest::script({{Behaviour::Hold}, {Behaviour::Hold}, {Behaviour::CompleteInRun, "c"}});
  auto delivery = std::make_shared<Delivery>();
  auto service = KVNotificationService::make();
  service->didReceiveNotificationRequest(nstest::alertRequest(), delivery->handler());
  // This completion starts m1 before it returns, and m1 is held in turn. The pipeline now waits
  // for m1 while m0's completion block can still be called.
  ASSERT_TRUE(nstest::completeHeld(0, "a"));
  EXPECT_EQ(nstest::observed(1).runCalls, 1);
  // If this call were taken for m1's completion, m2 would start and the handler would run with m1
  // unfinished. The zero counts below rule that out, and completing m1 afterwards still moves the
  // pipeline on normally.
  ASSERT_TRUE(nstest::completeHeldAgain(0));
  EXPECT_EQ(nstest::observed(1).runCalls, 1);
  EXPECT_EQ(nstest::observed(2).runCalls, 0);
  EXPECT_EQ(delivery->count(), 0);
  ASSERT_TRUE(nstest::completeHeld(1, "b"));
  EXPECT_EQ(nstest::observed(2).runCalls, 1);
  EXPECT_EQ(delivery->count(), 1);
  EXPECT_EQ(titleOf(delivery->content()), "c");
}

// The product mutator completes with a new content object rather than the one it was given: the
// next mutator must be given exactly that object, and the handler the last one.
TEST_F(NotificationServiceTest, ACompletionWithANewContentObjectHandsThatObjectOn) {
  // The third mutator has no text and completes with the object it was given, so the object
  // delivered at the end must be the one m1 created.
  nstest::script({{Behaviour::CompleteWithNewContentInRun, "a"},
                  {Behaviour::CompleteWithNewContentInRun, "b"},
                  {Behaviour::CompleteInRun}});
  auto delivery = std::make_shared<Delivery>();
  auto service = KVNotificationService::make();
  service->didReceiveNotificationRequest(nstest::alertRequest("Original"), delivery->handler());
  const nstest::SlotObservation first = nstest::observed(0);
  const nstest::SlotObservation second = nstest::observed(1);
  const nstest::SlotObservation third = nstest::observed(2);
  // Checked first because the pointer comparisons below would also hold if every pointer were
  // null.
  ASSERT_NE(first.completedWith, nullptr);
  // Confirms that the script really swapped the object. With the same object throughout, the
  // identity checks below would prove nothing.
  EXPECT_NE(first.completedWith, first.contentAtRun);
  EXPECT_EQ(second.contentAtRun, first.completedWith);
  EXPECT_EQ(second.titleAtRun, "a");
  EXPECT_EQ(third.contentAtRun, second.completedWith);
  EXPECT_EQ(third.titleAtRun, "b");
  ASSERT_EQ(delivery->count(), 1);
  EXPECT_EQ(delivery->content().get(), second.completedWith);
  EXPECT_EQ(titleOf(delivery->content()), "b");
}

// Each mutator completes on a thread of its own at once, racing the return of run. Whichever
// side comes second must continue, and only that one: every mutator runs once, the handler is
// called once.
TEST_F(NotificationServiceTest, CompletionRacingTheReturnOfRunContinuesExactlyOnce) {
  // Which side wins depends on thread timing, so one round exercises only some of the orders.
  // Repeating makes it likely that both are met: completion before run returns, and completion
  // after it. The assertions are fatal, so the test stops at the first bad round and names it.
  for (int round = 0; round < 300; ++round) {
    nstest::script({{Behaviour::CompleteOnOtherThread, "a"},
                    {Behaviour::CompleteOnOtherThread, "b"},
                    {Behaviour::CompleteOnOtherThread, "c"}});
    auto delivery = std::make_shared<Delivery>();
    auto service = KVNotificationService::make();
    service->didReceiveNotificationRequest(nstest::alertRequest(), delivery->handler());
    ASSERT_TRUE(delivery->waitFor(1)) << "round " << round;
    nstest::joinThreads();
    ASSERT_EQ(delivery->count(), 1) << "round " << round;
    ASSERT_EQ(titleOf(delivery->content()), "c") << "round " << round;
    for (int slot = 0; slot < nstest::kSlots; ++slot) ASSERT_EQ(nstest::observed(slot).runCalls, 1) << round;
  }
}

// --- Expiry -----------------------------------------------------------------------------------

TEST_F(NotificationServiceTest, ExpiryInTheMiddleOfAMutatorDeliversTheBestAttemptOnce) {
  // m0 has finished with "a" and m1 is held, so at expiry the best attempt is "a" and m1 is the
  // current mutator.
  nstest::script({{Behaviour::CompleteInRun, "a"}, {Behaviour::Hold}, {Behaviour::CompleteInRun, "c"}});
  auto delivery = std::make_shared<Delivery>();
  auto service = KVNotificationService::make();
  service->didReceiveNotificationRequest(nstest::alertRequest(), delivery->handler());
  EXPECT_EQ(delivery->count(), 0);

  // Expiry delivers inside this call, without waiting for m1. Only the current mutator is told
  // about it: m0 is already done, so its count stays 0.
  service->serviceExtensionTimeWillExpire();
  EXPECT_EQ(delivery->count(), 1);
  EXPECT_EQ(titleOf(delivery->content()), "a");
  EXPECT_EQ(nstest::observed(0).timeWillExpireCalls, 0);
  EXPECT_EQ(nstest::observed(1).timeWillExpireCalls, 1);

  // The late completion replaces the best attempt but starts nothing and delivers nothing.
  EXPECT_TRUE(nstest::completeHeld(1, "late"));
  EXPECT_EQ(nstest::observed(2).runCalls, 0);
  EXPECT_EQ(delivery->count(), 1);
  EXPECT_EQ(titleOf(service->bestAttemptContent()), "late");

  // A second expiry has nothing left to deliver.
  service->serviceExtensionTimeWillExpire();
  EXPECT_EQ(delivery->count(), 1);
  const std::vector<std::string> states = nstest::annotationValues("extn_state");
  EXPECT_NE(std::find(states.begin(), states.end(), "expired_ended"), states.end());
}

TEST_F(NotificationServiceTest, ExpiryAfterCompletionDeliversNothingMore) {
  // m2 skips, so the run ends inside the request call with "b" delivered, and the expiry that
  // follows finds a finished pipeline.
  nstest::script({{Behaviour::CompleteInRun, "a"}, {Behaviour::CompleteInRun, "b"}, {Behaviour::Skip}});
  auto delivery = std::make_shared<Delivery>();
  auto service = KVNotificationService::make();
  service->didReceiveNotificationRequest(nstest::alertRequest(), delivery->handler());
  service->serviceExtensionTimeWillExpire();
  EXPECT_EQ(delivery->count(), 1);
  EXPECT_EQ(titleOf(delivery->content()), "b");
  // The list was exhausted, so no mutator is current any more.
  for (int slot = 0; slot < nstest::kSlots; ++slot) EXPECT_EQ(nstest::observed(slot).timeWillExpireCalls, 0);
}

TEST_F(NotificationServiceTest, ExpiryRacingACompletionDeliversExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    // The title is not checked in this test, as it depends on when expiry strikes: "Original"
    // before m0 completes, "a" after it, "b" after m1. Only the single delivery is fixed.
    nstest::script({{Behaviour::CompleteOnOtherThread, "a"}, {Behaviour::CompleteOnOtherThread, "b"}, {Behaviour::Skip}});
    auto delivery = std::make_shared<Delivery>();
    auto service = KVNotificationService::make();
    // Both threads use service and delivery by reference, so they are joined before these go out
    // of scope at the end of the round.
    std::thread system([&] { service->didReceiveNotificationRequest(nstest::alertRequest(), delivery->handler()); });
    std::thread expiry([&] { service->serviceExtensionTimeWillExpire(); });
    system.join();
    expiry.join();
    // Comes after system is joined, since that thread is the one that starts m0's thread. Waiting
    // here lets completions that lost the race finish before the count is read.
    nstest::joinThreads();
    // Expiry may come before the request was taken in, which then completes on its own.
    ASSERT_TRUE(delivery->waitFor(1)) << "round " << round;
    ASSERT_EQ(delivery->count(), 1) << "round " << round;
  }
}

// --- Two requests at once -----------------------------------------------------------------------

TEST_F(NotificationServiceTest, ASecondRequestInFlightReportsDuplicateAndBothDeliverOnce) {
  // Holding m0 keeps the first request in flight while the second arrives; if it completed inside
  // run, the two would never overlap.
  nstest::script({{Behaviour::Hold}, {Behaviour::Skip}, {Behaviour::Skip}});
  // These totals cover the whole process and earlier tests have moved them, so the test compares
  // differences and not fixed numbers.
  const int32_t startsBefore = KVNotificationServiceTotalStarts();
  const int32_t activeBefore = KVNotificationServiceTotalActive();
  auto first = std::make_shared<Delivery>();
  auto second = std::make_shared<Delivery>();
  auto serviceA = KVNotificationService::make();
  auto serviceB = KVNotificationService::make();

  serviceA->didReceiveNotificationRequest(nstest::alertRequest("A"), first->handler());
  std::vector<std::string> states = nstest::annotationValues("extn_state");
  EXPECT_EQ(std::count(states.begin(), states.end(), "duplicate"), 0);

  // The two services are separate objects, so the duplicate is found through the shared count of
  // active requests, not through anything one service holds. Only the request that arrives second
  // reports it.
  serviceB->didReceiveNotificationRequest(nstest::alertRequest("B"), second->handler());
  states = nstest::annotationValues("extn_state");
  EXPECT_EQ(std::count(states.begin(), states.end(), "duplicate"), 1);
  EXPECT_EQ(KVNotificationServiceTotalStarts(), startsBefore + 2);
  EXPECT_EQ(KVNotificationServiceTotalActive(), activeBefore + 2);
  EXPECT_EQ(nstest::annotationValues("extn_total_active").back(), std::to_string(activeBefore + 2));

  // Two completions are held for slot 0 and are released in order of arrival: the first call
  // finishes A and the second finishes B. Each delivery must get its own title, which shows that
  // the two runs do not mix their contents.
  EXPECT_TRUE(nstest::completeHeld(0, "A done"));
  EXPECT_TRUE(nstest::completeHeld(0, "B done"));
  EXPECT_EQ(first->count(), 1);
  EXPECT_EQ(second->count(), 1);
  EXPECT_EQ(titleOf(first->content()), "A done");
  EXPECT_EQ(titleOf(second->content()), "B done");
  // Every delivered request gives back its place, so the active total returns to where it began.
  EXPECT_EQ(KVNotificationServiceTotalActive(), activeBefore);
}

// --- What the run reports ----------------------------------------------------------------------

TEST_F(NotificationServiceTest, MarkerPointsAnnotationsAndReliabilityValuesOfOneRun) {
  nstest::script({{Behaviour::CompleteInRun, "a"}, {Behaviour::Skip}, {Behaviour::CompleteInRun, "c"}});
  // SetUp does not reset this counter, so the check at the end is for one more than the value
  // found here.
  const int directDeliveries = nstest::directDeliveryCalls();
  auto delivery = std::make_shared<Delivery>();
  auto service = KVNotificationService::make();
  service->didReceiveNotificationRequest(nstest::alertRequest(), delivery->handler());
  ASSERT_EQ(delivery->count(), 1);

  // Points appear in the order they were recorded. Each mutator gets a start point before it is
  // asked whether to run, so the skipped m1 has a start and a skipped point but no end point.
  EXPECT_EQ(markers()->pointNames(KVNotificationService::kMarkerId, 0),
            (std::vector<std::string>{"initialize_plugins", "initializing_plugins_end",
                                      "did_receive_notification_request_with_content_handler",
                                      "content_mutator_m0_start", "content_mutator_m0_end",
                                      "content_mutator_m1_start", "content_mutator_m1_skipped",
                                      "content_mutator_m2_start", "content_mutator_m2_end"}));
  auto pnid = markers()->annotation(KVNotificationService::kMarkerId, 0, "pnid");
  ASSERT_EQ(pnid.kind(), halvern::perflogger::MRKAnnotationKind::String);
  EXPECT_EQ(pnid.stringValue(), "pnid-1");
  for (const char* key : {"is_silent_push", "is_bannerless_push"}) {
    auto flag = markers()->annotation(KVNotificationService::kMarkerId, 0, key);
    EXPECT_EQ(flag.kind(), halvern::perflogger::MRKAnnotationKind::Bool) << key;
    EXPECT_FALSE(flag.boolValue()) << key;
  }
  // Delivering the content also closes the marker; one left open would still be active here.
  EXPECT_FALSE(recording().isMarkerActive(KVNotificationService::kMarkerId, 0));

  // The identifier is set when a mutator's turn begins and goes back to "(nil)" when it ends, also
  // after the skipped m1. A value other than "(nil)" thus names the mutator that was at work.
  EXPECT_EQ(nstest::annotationValues("extn_notif_plugin_identifier"),
            (std::vector<std::string>{"m0", "(nil)", "m1", "(nil)", "m2", "(nil)"}));
  EXPECT_EQ(nstest::annotationValues("extn_state"),
            (std::vector<std::string>{"created", "notification_received", "ended"}));
  EXPECT_EQ(nstest::annotationValues("application_state"), (std::vector<std::string>{"active", "background"}));
  EXPECT_EQ(nstest::directDeliveryCalls(), directDeliveries + 1);
}

TEST_F(NotificationServiceTest, AMissingNotificationIdIsADash) {
  nstest::script({});
  auto delivery = std::make_shared<Delivery>();
  auto service = KVNotificationService::make();
  // The payload has an aps dictionary but no pnid. The annotation is still written, as the text
  // "-".
  service->didReceiveNotificationRequest(nstest::makeRequest(platform::dict({{"aps", platform::dict()}})),
                                         delivery->handler());
  auto pnid = markers()->annotation(KVNotificationService::kMarkerId, 0, "pnid");
  ASSERT_EQ(pnid.kind(), halvern::perflogger::MRKAnnotationKind::String);
  EXPECT_EQ(pnid.stringValue(), "-");
  EXPECT_EQ(delivery->count(), 1);
}

TEST_F(NotificationServiceTest, OddlyShapedPayloadsAreDeliveredUnchanged) {
  using platform::dict;
  // Each payload puts a value of an unexpected type, or a very long one, under a key the service
  // or its reporting may read. The pass condition is the same for all: one delivery, with nothing
  // lost or altered.
  const std::vector<std::pair<const char*, Ref<platform::Dictionary>>> cases = {
      {"aps null", dict({{"aps", platform::null()}})},
      {"pim a number", dict({{"pim", 5}, {"pnid", 7}})},
      {"unique id a dictionary", dict({{"pim", dict({{"u", dict({{"x", 1}})}})}})},
      {"pnid an array", dict({{"pnid", platform::arr({1, 2})}})},
      {"long texts", dict({{"aps", dict({{"alert", std::string(100000, 'x')}})}, {"pnid", std::string(5000, 'p')}})},
  };
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    // m0 completes without a title text, so the scripted mutators leave the content as it was and
    // it can be compared with the request's.
    nstest::script({{Behaviour::CompleteInRun}, {Behaviour::Skip}, {Behaviour::Skip}});
    auto delivery = std::make_shared<Delivery>();
    auto service = KVNotificationService::make();
    auto request = nstest::makeRequest(payload);
    service->didReceiveNotificationRequest(request, delivery->handler());
    EXPECT_EQ(delivery->count(), 1);
    ASSERT_TRUE(delivery->content());
    EXPECT_TRUE(delivery->content()->isEqual(*request->content()));
  }
}

// --- Prefetch task ---------------------------------------------------------------------------------

class NotificationServicePrefetchTest : public NotificationServiceTest {
 protected:
  // The base set-up runs first, and TearDown undoes the steps in reverse. The switch has to be
  // turned off again because it outlives the test, and other tests expect delivery without any
  // prefetch task to wait for.
  void SetUp() override {
    NotificationServiceTest::SetUp();
    nstest::setPrefetchEnabled(true);
  }
  void TearDown() override {
    nstest::setPrefetchEnabled(false);
    NotificationServiceTest::TearDown();
  }
};

TEST_F(NotificationServicePrefetchTest, TheEndOfThePipelineWaitsForThePrefetchTask) {
  nstest::script({{Behaviour::CompleteInRun, "a"}, {Behaviour::CompleteInRun, "b"}, {Behaviour::Skip}});
  auto delivery = std::make_shared<Delivery>();
  auto service = KVNotificationService::make();
  service->didReceiveNotificationRequest(nstest::alertRequest(), delivery->handler());
  // The task started after "m0", with a copy of the content "m0" completed with.
  ASSERT_EQ(nstest::prefetchTokenCount(), 1);
  EXPECT_EQ(nstest::prefetchTokenTitle(0), "a");
  // Both running mutators have completed and m2 has skipped, so the unfinished prefetch task is
  // the only thing holding the delivery back.
  EXPECT_EQ(delivery->count(), 0);

  // Finishing the task delivers inside this call, with "b" and not the "a" that the task was
  // started with: the prefetch copy does not feed back into the delivered content.
  nstest::completePrefetchToken(0);
  EXPECT_EQ(delivery->count(), 1);
  EXPECT_EQ(titleOf(delivery->content()), "b");
  // A task that reports its end twice must not call the handler again.
  nstest::completePrefetchToken(0);
  EXPECT_EQ(delivery->count(), 1);
}

TEST_F(NotificationServicePrefetchTest, ExpiryDoesNotWaitForThePrefetchTask) {
  nstest::script({{Behaviour::CompleteInRun, "a"}, {Behaviour::Hold}, {Behaviour::Skip}});
  auto delivery = std::make_shared<Delivery>();
  auto service = KVNotificationService::make();
  service->didReceiveNotificationRequest(nstest::alertRequest(), delivery->handler());
  ASSERT_EQ(nstest::prefetchTokenCount(), 1);
  // At this point both m1 and the prefetch task are unfinished. Expiry delivers despite both.
  service->serviceExtensionTimeWillExpire();
  EXPECT_EQ(delivery->count(), 1);
  // The two late arrivals, first the task and then the held mutator, each find the handler already
  // used, so the count stays at 1.
  nstest::completePrefetchToken(0);
  EXPECT_TRUE(nstest::completeHeld(1));
  EXPECT_EQ(delivery->count(), 1);
}

// --- Classification ----------------------------------------------------------------------------

TEST(NotificationPayloadClassification, AlertKindSilentAndBannerless) {
  using platform::dict;
  struct Case {
    const char* name;
    platform::Id userInfo;
    // 0 means there is no alert, 1 a text and 2 a dictionary. 3 stands for a value of any other
    // type, whether it is the alert, aps or the user info itself.
    int kind;
    bool silent;
    bool bannerless;
  };
  // Every silent row is also bannerless, but not the reverse. content-available 1 alone is silent;
  // adding a badge or a sound ends that, though still no banner is shown. An empty aps is not
  // silent, while a missing one is. An alert dictionary with only a loc-key has kind 2 and is
  // bannerless, so the kind alone does not tell whether a banner appears.
  const std::vector<Case> cases = {
      {"no user info", nullptr, 0, true, true},
      {"no aps", dict({{"pnid", "x"}}), 0, true, true},
      {"user info not a dictionary", platform::str("aps"), 3, true, true},
      {"aps not a dictionary", dict({{"aps", "alert"}}), 3, true, true},
      {"alert a string", dict({{"aps", dict({{"alert", "Hello"}})}}), 1, false, false},
      {"alert a number", dict({{"aps", dict({{"alert", 5}})}}), 3, true, true},
      {"alert with a body", dict({{"aps", dict({{"alert", dict({{"body", "b"}})}})}}), 2, false, false},
      {"alert with a subtitle only", dict({{"aps", dict({{"alert", dict({{"subtitle", "s"}})}})}}), 2, false, false},
      {"alert without texts", dict({{"aps", dict({{"alert", dict({{"loc-key", "k"}})}})}}), 2, false, true},
      {"content-available only", dict({{"aps", dict({{"content-available", 1}})}}), 0, true, true},
      {"content-available with a badge", dict({{"aps", dict({{"content-available", 1}, {"badge", 2}})}}), 0, false, true},
      {"content-available with a sound", dict({{"aps", dict({{"content-available", 1}, {"sound", "s"}})}}), 0, false, true},
      {"content-available 0", dict({{"aps", dict({{"content-available", 0}})}}), 0, false, true},
      {"empty aps", dict({{"aps", dict()}}), 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KVNotificationPayloadAlertKind(c.userInfo), c.kind);
    EXPECT_EQ(KVNotificationPayloadIsSilentPush(c.userInfo), c.silent);
    EXPECT_EQ(KVNotificationPayloadIsBannerlessPush(c.userInfo), c.bannerless);
  }
}

}  // namespace
