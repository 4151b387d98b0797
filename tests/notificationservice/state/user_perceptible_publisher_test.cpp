// Beginning and ending user-perceptible scopes and what each change publishes.
#include "notificationservice/user_perceptible_publisher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analytics/reliability_store.h"
#include "crashreporting/crash_annotations.h"
#include "notificationservice/state/state_test_plugins.h"
#include "perfmarkers/mrk_test_support.h"
#include "platform/formats/json.h"

namespace {

using halvern::perflogger::MRKRecordingListener;
using halvern::perflogger::mrkAnnotationValueText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int32_t kPerceptibleMarker = 0x14619B5;

// Tests begin and end scopes through the publisher, then compare the places a change reaches: the
// crash annotation, the reliability store, the bug-report data, the latest published JSON, the
// marker recorder and the listener plug-ins. Several of these are shared by the whole process, so
// SetUp resets state, and tests end the scopes they begin.
class UserPerceptiblePublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KVExtensionExceptionHandlerInstall();
    KVCrashAnnotationStore::shared().reset();
    // BlockedNameCreatesAndPublishesNothing leaves names in the block list, one of them used by
    // other tests here, so it is emptied before each test.
    KVUserPerceptibleSetBlockListForTesting({});
    markers.install();
    // Comes last, so lines recorded by the steps above do not count towards a test's events.
    state_test::clearEvents();
  }
  void TearDown() override { halvern::perflogger::mrkInstallSharedLogger(nullptr); }

  static platform::Ref<platform::Dictionary> runMetadata(const std::string& run) {
    return platform::Dictionary::make({{platform::str("run_id"), platform::str(run)}});
  }
  // Gives nullopt when no value is set, which is how the tests see that the last open scope is
  // gone.
  static std::optional<std::string> annotation() {
    return KVCrashAnnotationStore::shared().annotation("user_perceptibles");
  }

  mrktest::RecordingEngine markers;
  std::shared_ptr<MRKRecordingListener> recorder = markers.recorder;
};

TEST_F(UserPerceptiblePublisherTest, BeginPublishesTheOpenScopeEverywhere) {
  auto scope = KVUserPerceptibleBegin("notification.service.ext", runMetadata("r1"));
  ASSERT_TRUE(scope);
  const int32_t key = scope->instanceKey();

  // Annotation, reliability value and bug-report value carry the same JSON list.
  ASSERT_TRUE(annotation());
  auto list = platform::cast<platform::Array>(platform::JSONSerialization::JSONObjectWithData(*annotation()));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->count(), 1u);
  auto entry = platform::cast<platform::Dictionary>(list->objectAtIndex(0));
  EXPECT_EQ(platform::describe(entry->objectForKey("name")), "notification.service.ext");
  EXPECT_EQ(platform::describe(entry->objectForKey("identifier")), scope->identifier());
  EXPECT_EQ(platform::describe(sharedReliabilityKeyValueStoreWriter()->snapshot()->objectForKey("user_perceptibles")),
            *annotation());
  EXPECT_EQ(platform::describe(KVBugReportData::sharedInstance()->dataValue("user_perceptibles")), *annotation());
  // The checks above need no wait. The latest published JSON is read only after this call, so the
  // test does not depend on when that value is updated.
  KVUserPerceptiblePublisherWaitForTesting();
  EXPECT_EQ(KVUserPerceptibleLatestPublishedJSON(), *annotation());

  // Marker: a point named by the identifier, then the scope's own marker instance with its data.
  auto events = recorder->events();
  // Only a lower bound, because annotations of the marker add events after the first two; the
  // fixed position checked below is index 0.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].kind, MRKRecordingListener::Kind::Instant);
  EXPECT_EQ(events[0].name, scope->identifier());
  EXPECT_EQ(events[0].level, 7);
  EXPECT_TRUE(markers.isMarkerActive(kPerceptibleMarker, key));
  EXPECT_EQ(mrkAnnotationValueText(recorder->annotation(kPerceptibleMarker, key, "run_id")), "r1");
  EXPECT_EQ(mrkAnnotationValueText(recorder->annotation(kPerceptibleMarker, key, "user_perceptible_name")),
            "notification.service.ext");

  // Listener plug-ins, from the main thread (the test runs there): began, then the list.
  EXPECT_THAT(state_test::eventsWithPrefix("scope"),
              ElementsAre("scope began notification.service.ext main=1", "scope list 1"));

  // Open scopes outlive the fixture. Left open, this one would show up in the next test's list and
  // keep the annotation from being cleared.
  KVUserPerceptibleEnd(scope);
}

TEST_F(UserPerceptiblePublisherTest, EndingTheLastScopeClearsWhatWasPublished) {
  auto scope = KVUserPerceptibleBegin("notification.service.ext", runMetadata("r2"));
  ASSERT_TRUE(scope);
  const int32_t key = scope->instanceKey();
  // Drops the lines recorded by the begin, so the comparisons below see just what the end causes.
  state_test::clearEvents();

  KVUserPerceptibleEnd(scope);

  // The same 2 is expected further down as the action id of the marker's End event.
  EXPECT_EQ(scope->endSource(), 2);
  EXPECT_EQ(annotation(), std::nullopt);
  // Clearing is itself passed to the annotation listener, as a call without a value, which the
  // recorder writes as (nil).
  EXPECT_THAT(state_test::eventsWithPrefix("annotation user_perceptibles"),
              ElementsAre("annotation user_perceptibles=(nil) mode=1"));
  EXPECT_FALSE(sharedReliabilityKeyValueStoreWriter()->snapshot()->objectForKey("user_perceptibles"));
  EXPECT_FALSE(KVBugReportData::sharedInstance()->dataValue("user_perceptibles"));
  KVUserPerceptiblePublisherWaitForTesting();
  EXPECT_EQ(KVUserPerceptibleLatestPublishedJSON(), "");
  EXPECT_FALSE(markers.isMarkerActive(kPerceptibleMarker, key));
  auto events = recorder->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, MRKRecordingListener::Kind::End);
  EXPECT_EQ(events.back().instanceKey, key);
  EXPECT_EQ(events.back().actionId, 2);
  // The reverse of the begin order: the shortened list is announced first, then the scope that
  // ended.
  EXPECT_THAT(state_test::eventsWithPrefix("scope"),
              ElementsAre("scope list 0", "scope ended notification.service.ext"));
}

TEST_F(UserPerceptiblePublisherTest, EndingOneOfTwoLeavesTheOther) {
  auto first = KVUserPerceptibleBegin("first", nullptr);
  auto second = KVUserPerceptibleBegin("second", nullptr);
  KVUserPerceptibleEnd(first);

  ASSERT_TRUE(annotation());
  // The quotes belong to the search text, so it matches a whole JSON string rather than part of a
  // longer name.
  EXPECT_THAT(*annotation(), HasSubstr("\"second\""));
  EXPECT_THAT(*annotation(), ::testing::Not(HasSubstr("\"first\"")));
  KVUserPerceptibleEnd(second);
  EXPECT_EQ(annotation(), std::nullopt);
}

TEST_F(UserPerceptiblePublisherTest, BlockedNameCreatesAndPublishesNothing) {
  // The blocked name is put second, so a check that looked at the first entry alone would fail
  // here.
  KVUserPerceptibleSetBlockListForTesting({"other", "notification.service.ext"});
  EXPECT_FALSE(KVUserPerceptibleBegin("notification.service.ext", runMetadata("r3")));
  // Stands for a caller that passes on the null it got from the blocked begin; this must leave no
  // event either.
  KVUserPerceptibleEnd(nullptr);

  EXPECT_TRUE(state_test::events().empty());
  EXPECT_TRUE(recorder->events().empty());
  // Counter-check: with the same block list in force, a name that is not on it still gets a scope.
  auto allowed = KVUserPerceptibleBegin("not.blocked", nullptr);
  EXPECT_TRUE(allowed);
  KVUserPerceptibleEnd(allowed);
}

TEST_F(UserPerceptiblePublisherTest, EndingSomethingElseDoesNothing) {
  // A string equal to a scope's name is not a scope object, so it must not be matched by its text.
  KVUserPerceptibleEnd(platform::str("notification.service.ext"));
  KVUserPerceptibleEnd(nullptr);
  // A scope that was never begun through the publisher is not in the list.
  KVUserPerceptibleEnd(std::make_shared<KVUserPerceptible>("stray", nullptr));

  EXPECT_TRUE(state_test::events().empty());
  EXPECT_TRUE(recorder->events().empty());
}

}  // namespace
