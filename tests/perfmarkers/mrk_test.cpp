/*
 * Drives the free marker functions through a recording engine installed as the shared logger, then
 * checks what the recorder kept. The fixture puts a fresh engine in place before its test and
 * takes it out afterwards, so a call that names only a selector lands in that recorder. The scope
 * tests install no engine: they follow identifiers handed out by begin(), the one end that counts,
 * and the active list, whose removal both snapshots a scope and ends it. Order matters there,
 * because an ended scope no longer yields its identifier.
 */
#include "perfmarkers/mrk.h"
#include "perfmarkers/user_perceptible.h"

#include <gtest/gtest.h>

#include "perfmarkers/mrk_test_support.h"

using namespace halvern::perflogger;

namespace {

class RecordingFixture : public ::testing::Test {
 protected:
  void SetUp() override { markers_.install(); }
  void TearDown() override { mrkInstallSharedLogger(nullptr); }
  mrktest::RecordingEngine markers_;
  // Shares the recorder owned by markers_, which has to be declared first: members are initialised
  // in declaration order.
  std::shared_ptr<MRKRecordingListener> logger_ = markers_.recorder;
};

}  // namespace

TEST(MarkerLogger, EmptyLoggerStartsNothing) {
  mrkInstallSharedLogger(nullptr);
  EXPECT_FALSE(mrkMarkerStartOnSharedLogger(-1, 0x10001, 0));
  // The result is dereferenced at once, so with nothing installed the getter must still hand back
  // an object that answers false, not null.
  EXPECT_FALSE(mrkSharedLogger(-2)->isMarkerActive(0x10001, 0));
  bool ran = false;
  mrkMarkerPointWithAnnotations(-2, 0x10001, 0, "p", 7, -1, [&](const MRKAnnotationAdder&) { ran = true; });
  EXPECT_FALSE(ran);
}

TEST_F(RecordingFixture, PointsOnlyWhileActiveAndNowReplacesMinusOne) {
  bool ran = false;
  mrkMarkerPointWithAnnotations(-2, 0x3538EE, 0, "early", 7, -1, [&](const MRKAnnotationAdder&) { ran = true; });
  EXPECT_FALSE(ran) << "the block of a point on an inactive marker never runs";

  ASSERT_TRUE(mrkMarkerStart(-2, 0x3538EE, 0, -1, 0));
  mrkMarkerPointWithAnnotations(-2, 0x3538EE, 0, "p1", 7, -1, [](const MRKAnnotationAdder& add) {
    add("k", platform::num(3));
  });
  // Neither a null name nor a null block may crash or leave a point behind; pointNames below lists
  // p1 alone.
  mrkMarkerPointWithAnnotations(-2, 0x3538EE, 0, nullptr, 7, -1, nullptr);
  mrkMarkerAnnotateWithBlock(-2, 0x3538EE, 0, [](const MRKAnnotationAdder& add) { add("pnid", platform::str("x")); });
  mrkMarkerAnnotateWithBlock(-2, 0x3538EE, 0, nullptr);
  mrkMarkerEndWithArguments(-2, 0x3538EE, 0, 2, -1);
  mrkMarkerEndOnSharedLogger(-2, 0x3538EE, 0, 3);  // not in flight any more: ignored

  EXPECT_EQ(logger_->pointNames(0x3538EE, 0), std::vector<std::string>{"p1"});
  EXPECT_EQ(logger_->annotation(0x3538EE, 0, "pnid").stringValue(), "x");
  auto events = logger_->events();
  // The start, p1, the pnid annotation and the first end. The calls with null arguments and the
  // second end add nothing.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back().kind, MRKRecordingListener::Kind::End);
  // A second end that got through would show its 3 here.
  EXPECT_EQ(events.back().actionId, 2);
  for (const auto& e : events) {
    // The annotate call takes no time, so only the other kinds are checked for one.
    if (e.kind != MRKRecordingListener::Kind::Annotate) {
      EXPECT_GT(e.timeNs, 0) << "-1 means now";
    }
  }
}

TEST_F(RecordingFixture, PointByNameIsAnInstantEvent) {
  // No start comes before this: unlike a point with annotations, a point by name needs no active
  // marker.
  mrkMarkerPointByName(-2, 0x14619B5, "UPS/x/0", 7, [](const MRKAnnotationAdder& add) {
    add("user_perceptible_name", platform::str("n"));
  });
  auto events = logger_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, MRKRecordingListener::Kind::Instant);
  EXPECT_EQ(events[0].name, "UPS/x/0");
  ASSERT_EQ(events[0].annotations.size(), 1u);
  EXPECT_EQ(events[0].annotations[0].key, "user_perceptible_name");
}

TEST(UserPerceptible, IdentifiersFollowBeginOrderAndEndOnce) {
  auto a = std::make_shared<KVUserPerceptible>("a", platform::dict({{"run_id", "r"}}));
  auto b = std::make_shared<KVUserPerceptible>("b", nullptr);
  EXPECT_TRUE(a->identifier().empty());
  a->begin();
  b->begin();
  ASSERT_EQ(a->identifier().rfind("UPS/", 0), 0u);
  // Cuts the key's decimal digits off the end: with key 0 one character goes and the trailing
  // slash stays.
  const auto prefix = a->identifier().substr(0, a->identifier().size() - std::to_string(a->instanceKey()).size());
  EXPECT_EQ(b->identifier(), prefix + std::to_string(a->instanceKey() + 1));
  EXPECT_EQ(prefix.back(), '/');
  // Each test runs in a process of its own: the first scope that begins gets 0.
  EXPECT_EQ(a->instanceKey(), 0);
  EXPECT_EQ(a->identifier(), prefix + "0");

  b->endFromSource(7);
  // The first end wins, so the source stays 7.
  b->endFromSource(2);
  EXPECT_EQ(b->endSource(), 7);
  // b began with key 1, so the empty identifier and the 0 show that a snapshot taken after the end
  // has lost both.
  auto frozen = b->makeFrozenUPS();
  EXPECT_TRUE(frozen->identifier.empty());
  EXPECT_EQ(frozen->instanceKey, 0);

  auto never = std::make_shared<KVUserPerceptible>("never", nullptr);
  never->endFromSource(2);
  EXPECT_EQ(never->endSource(), 0) << "a scope that never began is not marked ended";
  never->begin();
  never->endFromSource(3);
  EXPECT_EQ(never->endSource(), 3) << "so a later begin and end still work";
}

TEST(UserPerceptible, ActiveListRemoveFreezesBeforeEnding) {
  auto scope = std::make_shared<KVUserPerceptible>("notification.service.ext", nullptr);
  auto other = std::make_shared<KVUserPerceptible>("other", nullptr);
  scope->begin();
  other->begin();
  upsActiveListAdd(scope);
  upsActiveListAdd(other);
  EXPECT_EQ(upsActiveNames(), (std::vector<std::string>{"notification.service.ext", "other"}));

  auto stranger = std::make_shared<KVUserPerceptible>("stranger", nullptr);
  stranger->begin();
  std::shared_ptr<KVFrozenUPS> frozen;
  std::vector<std::string> names{"untouched"};
  // A scope that began but was never added is left running, and neither output is written.
  upsActiveListRemove(stranger, &frozen, &names);
  EXPECT_FALSE(frozen);
  EXPECT_EQ(stranger->endSource(), 0);
  EXPECT_EQ(names, std::vector<std::string>{"untouched"});

  // Read before the removal, which ends the scope and with it the identifier.
  const auto id = scope->identifier();
  upsActiveListRemove(scope, &frozen, &names);
  ASSERT_TRUE(frozen);
  EXPECT_EQ(frozen->identifier, id);
  // The removal itself ends the scope, with source 2.
  EXPECT_EQ(scope->endSource(), 2);
  EXPECT_EQ(names, std::vector<std::string>{"other"});
  // Both outputs are optional.
  upsActiveListRemove(other, nullptr, nullptr);
  EXPECT_TRUE(upsActiveNames().empty());

  // A released scope's entry reads as nothing and is skipped.
  auto released = std::make_shared<KVUserPerceptible>("released", nullptr);
  released->begin();
  upsActiveListAdd(released);
  // Drops the only strong reference held here, so an empty list also shows that the list does not
  // own its scopes.
  released.reset();
  EXPECT_TRUE(upsActiveNames().empty());
}
