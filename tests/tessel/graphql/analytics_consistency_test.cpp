/*
 * Drives the analytics decorators around consistency callbacks and the consistency service, and
 * compares the marker calls they make with expected text. A test calls onUpdate or subscribe on a
 * decorator; the logger double turns the marker calls into lines in `calls`, while the inner
 * callbacks keep what was passed on, so logging and forwarding are checked side by side. Marker
 * instance keys come from one process-wide counter, which outlives each test, so the test that
 * checks its starting value has to run before any other that starts a marker.
 */
#include "tessel/graphql/analytics_consistency.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/tessel/consistency/engine_fixture.h"
#include "tests/tessel/graphql/graphql_doubles.h"

namespace tessel {
namespace {

using enginetest::key;
using enginetest::node;
using enginetest::store;
using graphql::Summary;
using graphqltest::RecordingCallbacks;
using halvern::perflogger::MRKAnnotations;
using halvern::perflogger::MRKAnnotationValue;

// Keeps the calls the decorator makes, as text; `starts` decides whether a start is taken.
class RecordingLogger final : public halvern::perflogger::MRKBase {
 public:
  // Only the return value of a start depends on this. The call is recorded either way, so a
  // declined start still leaves one entry in `calls`.
  bool starts = true;
  std::vector<std::string> calls;
  // Kept apart from `calls` because the keys depend on how many markers the process has started,
  // which would make the recorded text differ between runs.
  std::vector<int32_t> startedKeys;
  // Holds the annotations of the latest point only, since each point replaces them.
  MRKAnnotations pointAnnotations;

  bool markerStartWithAutoEnd(int32_t markerId, int autoEnd, int32_t instanceKey, int64_t timestamp) override {
    calls.push_back("start " + std::to_string(markerId) + " " + std::to_string(autoEnd) + " " +
                    std::to_string(timestamp));
    startedKeys.push_back(instanceKey);
    return starts;
  }
  // The marker id and instance key are dropped here, so an annotation can be tied to its marker
  // only by its position between a "start" and an "end" line.
  void markerAnnotate(int32_t, std::string_view key, MRKAnnotationValue value, int32_t) override {
    calls.push_back("annotate " + std::string(key) + "=" + halvern::perflogger::mrkAnnotationValueText(value));
  }
  void markerEnd(int32_t markerId, int16_t actionId, int32_t, int64_t timestamp) override {
    calls.push_back("end " + std::to_string(markerId) + " " + std::to_string(actionId) + " " +
                    std::to_string(timestamp));
  }
  // The text leaves the annotations out; they are moved to `pointAnnotations`, where a test can
  // check keys and count one by one.
  void markerPointWithAnnotations(int32_t markerId, std::string_view name, MRKAnnotations annotations, int32_t level,
                                  int captureProviderData, int32_t, int64_t) override {
    calls.push_back("point " + std::to_string(markerId) + " " + std::string(name) + " " + std::to_string(level) +
                    " " + std::to_string(captureProviderData));
    pointAnnotations = std::move(annotations);
  }
  // The overrides from here on record nothing, so a decorator that called one of them would leave
  // no trace in `calls`.
  bool markerStartWithSamplingBasis(int32_t, int, const std::string&, int32_t, int64_t) override { return false; }
  void endFlaggedMarkers(int16_t) override {}
  void markerTag(int32_t, const std::string&, int32_t) override {}
  void setModuleAnnotations(int, const std::map<std::string, std::string>&) override {}
  void clearModuleAnnotations(int) override {}
  void markerDrop(int32_t, int32_t) override {}
  bool isMarkerActive(int32_t, int32_t) override { return false; }
  // Overriding this one overload hides the base class's others of the same name, which is why a
  // using-declaration follows.
  void logInstantEvent(int32_t, const std::string&, int32_t, int16_t, MRKAnnotations) override {}
  using MRKBase::logInstantEvent;
  bool markerStartForJoin(int32_t, const std::string&, int, int32_t, int64_t) override { return false; }
  void markerPointJoinRequest(int32_t, const std::string&, int32_t, int64_t) override {}
  void markerPointJoinResponse(int32_t, const std::string&, int32_t, int64_t) override {}
  bool markerStartForJoinWithClock(int32_t, const halvern::perflogger::MRKJoinRecord&, int, int32_t,
                                   int64_t) override {
    return false;
  }
  void markerPointJoin(int32_t, uint32_t, const std::string&, int32_t, int64_t) override {}
  void markerEndAllInstances(int32_t, int16_t) override {}
};

// The field name carries both an alias and arguments, so an annotation of plain "profile_pic_url"
// shows that both were cut off. Pass an empty module for an update without one.
Summary status(int32_t source, std::string module = "feed") {
  Summary s;
  s.source = source;
  s.sourceName = "server";
  s.firstUpdatedFieldName = "pic:profile_pic_url(size:$s)";
  s.sourceModule = std::move(module);
  return s;
}

// First in this file: the process-wide instance-key counter is still at its start here.
TEST(AnalyticsConsistency, LoggedUpdatesTakeDescendingInstanceKeysAcrossSubscribers) {
  // Both decorators share the logger and the inner callbacks but have different tags, so the keys
  // can be compared across subscribers in the order the updates came.
  RecordingLogger logger;
  auto inner = std::make_shared<RecordingCallbacks>();
  graphql::AnalyticsConsistencyCallbacks first(inner, &logger, graphql::kConsistencyUpdateMarkerId, "ClientSubscribe: A");
  graphql::AnalyticsConsistencyCallbacks second(inner, &logger, graphql::kConsistencyUpdateMarkerId, "ClientSubscribe: B");
  first.onUpdate(nullptr, status(3));
  second.onUpdate(nullptr, status(3));
  first.onUpdate(nullptr, status(3, ""));
  ASSERT_EQ(3u, logger.startedKeys.size());
  static bool firstRunInProcess = true;  // a repeated run finds the counter where the last left it
  // The absolute value is checked once per process, because exchange clears the flag as it reads
  // it. The check relative to key0 below holds on repeated runs too.
  if (std::exchange(firstRunInProcess, false)) {
    EXPECT_EQ(2147483647, logger.startedKeys[0]);
  }
  const int32_t key0 = logger.startedKeys[0];
  EXPECT_EQ((std::vector<int32_t>{key0, key0 - 1, key0 - 2}), logger.startedKeys);
  // Logging does not consume an update: the inner callbacks receive all three.
  EXPECT_EQ(3u, inner->calls.size());

  // A marker with a module makes seven calls: one start, five annotations and one end. The third
  // update has no module and makes six, so there are 7 + 7 + 6 = 20 calls, and entry 18, just
  // before the last end, is the final annotation of the third marker.
  const std::vector<std::string> firstMarker(logger.calls.begin(), logger.calls.begin() + 7);
  EXPECT_EQ((std::vector<std::string>{"start 3215971 0 -1", "annotate subscriber_tag=ClientSubscribe: A",
                                      "annotate source=server", "annotate first_updated_field_name=profile_pic_url",
                                      "annotate is_tessel=1", "annotate source_module=feed", "end 3215971 2 -1"}),
            firstMarker);
  // Without a module the marker has no "source_module".
  EXPECT_EQ("annotate is_tessel=1", logger.calls[logger.calls.size() - 2]);
}

TEST(AnalyticsConsistency, OnlyConsistencyUpdatesAreLoggedAndADeclinedStartStopsTheMarker) {
  RecordingLogger logger;
  auto inner = std::make_shared<RecordingCallbacks>();
  graphql::AnalyticsConsistencyCallbacks callbacks(inner, &logger, graphql::kConsistencyUpdateMarkerId, "tag");
  // Neither of these two sources produces even a start call, so the filter on the source comes
  // before the logger is touched.
  callbacks.onUpdate(nullptr, status(Summary::kSourceConnectionUpdate));
  callbacks.onUpdate(nullptr, status(1));
  EXPECT_TRUE(logger.calls.empty());

  logger.starts = false;  // sampled out
  callbacks.onUpdate(nullptr, status(Summary::kSourceConsistency));
  // The one entry is the start itself; after it returns false neither an annotation nor an end
  // follows.
  EXPECT_EQ(1u, logger.calls.size());
  // Updates that were filtered out or declined by the logger still reach the inner callbacks.
  EXPECT_EQ(3u, inner->calls.size());
}

// The alias ends at the first colon, so "a:b:c" gives "b:c". A colon inside the arguments does not
// count as an alias mark: "friends(first:10)" gives "friends", not "10)".
TEST(AnalyticsConsistency, FieldPartOfAFieldName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name", "name"},
      {"friends(first:10)", "friends"},
      {"pic:profile_pic_url(size:$s)", "profile_pic_url"},
      {"alias:field", "field"},
      {"a:b:c", "b:c"},
      {"", ""},
  };
  for (const auto& [name, field] : cases) EXPECT_EQ(field, graphql::fieldPartOfFieldName(name)) << name;
}

TEST(AnalyticsConsistency, SubscribingLogsAPointAndWrapsTheCallbacks) {
  RecordingLogger logger;
  auto layered = std::make_shared<graphqltest::RecordingLayeredService>();
  graphql::AnalyticsConsistencyService service(std::make_shared<graphql::ConsistencyService>(layered), &logger);
  // The accessor returns the layered service at the bottom, not the ConsistencyService wrapped
  // around it.
  EXPECT_EQ(layered, service.consistency());
  auto inner = std::make_shared<RecordingCallbacks>();
  graphql::SubscriptionParameters parameters;
  parameters.name = "FeedQuery";
  service.subscribe(key(1), [] { return makeSharedNodeStoreMoved(store({node(1, {{"name", "ada"}})})); }, nullptr,
                    nullptr, parameters, inner, std::make_shared<graphqltest::NoopExecutor>());
  // Subscribing logs a single point and starts no marker; markers belong to the updates that come
  // later.
  ASSERT_EQ(1u, logger.calls.size());
  EXPECT_EQ("point 3222532 gql_subscription 7 2", logger.calls[0]);
  ASSERT_EQ(2u, logger.pointAnnotations.size());  // no module: no "current_module"
  EXPECT_EQ("gql_subscriber_tag", logger.pointAnnotations[0].key);
  EXPECT_EQ("ClientSubscribe: FeedQuery",
            halvern::perflogger::mrkAnnotationValueText(logger.pointAnnotations[0].value));
  EXPECT_EQ("is_tessel", logger.pointAnnotations[1].key);

  parameters.sourceModule = "feed";
  service.subscribe(key(1), [] { return makeEmptyNodeStore(); }, nullptr, nullptr, parameters, inner,
                    std::make_shared<graphqltest::NoopExecutor>());
  // These are the annotations of the second point alone, as the logger replaced those of the
  // first. The module is appended last, so the two earlier positions stay the same.
  ASSERT_EQ(3u, logger.pointAnnotations.size());
  EXPECT_EQ("current_module", logger.pointAnnotations[2].key);

  // An update the layered service delivers is logged, then handed to the caller as a tree.
  ASSERT_EQ(2u, layered->subscriptions.size());
  consistency::LayeredService::UpdateSummary summary;
  // The entry has no connection field, which gives the status the consistency source, the one that
  // is logged.
  summary.entries.push_back(graphqltest::entry("server", "name"));
  layered->subscriptions[0].callback(graphqltest::delivered(makeSharedNodeStoreMoved(store({node(1, {{"name", "bo"}})}))),
                                     std::move(summary));
  // The two subscriptions left points at entries 0 and 1, so the marker's start is entry 2 and its
  // first annotation entry 3. The tag is built from the name in the subscription parameters, not
  // from the request that caused the update.
  EXPECT_EQ("annotate subscriber_tag=ClientSubscribe: FeedQuery", logger.calls[3]);
  ASSERT_EQ(1u, inner->calls.size());
  // The delivered store holds node 1, the key subscribed to, so a tree can be built from it.
  EXPECT_NE(nullptr, inner->calls[0].tree);
}

}  // namespace
}  // namespace tessel
