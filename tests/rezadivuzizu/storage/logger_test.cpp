/*
 * Drives exposure, access, error and marker logging with fakes and asserts on what reaches the
 * queues, the listener or the marker client. Fixture wires a fake store, a listener and a stack
 * trace source into one context. The read functions take an info word, find its logging id in the
 * store and report through the context to the logger and the listener. The logger passes its
 * records to the aggregation client it owns, whose snapshot the tests then compare. Deduplication
 * lives in the logger, so tests that count events start from a new Fixture.
 */
#include "rezadivuzizu/storage/logger.h"

#include <gtest/gtest.h>

namespace rezadivuzizu {
namespace {

struct FakeStore : KVRezadiVuzizuExposureSource {
  std::vector<std::string> loggingIds;
  std::string firstUnitId;
  std::string getLoggingId(uint32_t index) const override {
    // An index past the end gives an empty id, which the out-of-range case relies on: 0x902 asks
    // for index 9 of five ids.
    return index < loggingIds.size() ? loggingIds[index] : std::string();
  }
  std::string getFirstUnitId() const override { return firstUnitId; }
};

struct Listener : KVRezadiVuzizuExposureListener {
  std::vector<std::string> seen;
  // The unnamed number is left out of the recorded line, so no test checks the value passed for
  // it. An empty last argument still leaves its separating space at the end.
  void onExposure(const std::string& l, const std::string& s, uint64_t, const std::string& t,
                  const std::string& u) override {
    seen.push_back("exposure " + l + " " + s + " " + t + " " + u);
  }
  void onAccessWithoutExposure(const std::string& l, const std::string& u) override {
    seen.push_back("access " + l + " " + u);
  }
};

struct Traces : KVRezadiVuzizuStackTraceProvider {
  bool wantsStackTrace(uint32_t flags) override { return flags & 0x80; }
  std::string stackTrace() override { return "trace"; }
};

struct Fixture {
  explicit Fixture(bool logAccess = false, std::string unitId = "logger-unit") {
    auto client = std::make_unique<KVRezadiVuzizuAggregationLogger>();
    // The raw pointer is taken before the client is moved into the logger, which owns it from then
    // on. It stays valid only while the logger lives, so snap() needs the logger member to be
    // kept.
    aggregation = client.get();
    logger = std::make_shared<KVRezadiVuzizuLogger>(unitId, 2, "uni", "mgr", std::move(client), nullptr, logAccess);
    // The position matters: info words in the tests pick an id by index, so 0x102 means "x_rt" and
    // 0x402 means "ab". New ids belong at the end.
    store.loggingIds = {"plain", "x_rt", "_rt", "rt", "ab"};
    // The context points at members of this same object, so a copied or moved Fixture would still
    // refer to the old one's store and traces.
    context.store = &store;
    context.logger = logger;
    context.listener = listener;
    context.stackTraceProvider = &traces;
  }
  KVRezadiVuzizuAggregationLogger::Snapshot snap() const { return aggregation->snapshot(); }
  KVRezadiVuzizuAggregationLogger* aggregation;
  std::shared_ptr<KVRezadiVuzizuLogger> logger;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  FakeStore store;
  Traces traces;
  KVRezadiVuzizuExposureContext context;
};

TEST(RezadiVuzizuLogger, ExposureEdgeCases) {
  // info word: logging-id index in bits 8-31, exposure kind in bits 1-2, advanced logging bit 3.
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, const char*>> reads;  // (info, source)
    size_t events, realtime, heard;  // heard: the listener hears every exposure, undeduplicated
  };
  // Worked example: 0x102 has index 1 and low byte 0x02, so "x_rt" is exposed with kind 1 and its
  // suffix sends it to the realtime queue. 0x110 has the same index, but its low byte 0x10 leaves
  // bits 1-3 clear and nothing is logged. 0x002 and 0x004 differ only in kind and still make one
  // event, while a change of source from "auto" to "man" makes a second.
  const Case cases[] = {
      {"same logging id twice, one event", {{0x002, "auto"}, {0x004, "auto"}}, 1, 0, 2},
      {"manual exposure after a typed read", {{0x002, "auto"}, {0x002, "man"}}, 2, 0, 2},
      {"_rt suffix goes realtime", {{0x102, "auto"}}, 0, 1, 1},
      {"exactly _rt goes realtime", {{0x202, "auto"}}, 0, 1, 1},
      {"two characters never realtime", {{0x302, "auto"}, {0x402, "auto"}}, 2, 0, 2},
      {"bits 1-3 clear: no exposure", {{0x001, "auto"}, {0x110, "auto"}, {0x040, "auto"}}, 0, 0, 0},
      {"advanced logging alone exposes", {{0x008, "auto"}}, 1, 0, 1},
      {"logging id index out of range", {{0x902, "auto"}}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since ids already seen by one logger would suppress events in the
    // next case.
    Fixture f;
    for (auto [info, source] : c.reads) logReadExposure(f.context, info, source, 0x1234);
    auto s = f.snap();
    EXPECT_EQ(s.events.size(), c.events);
    EXPECT_EQ(s.realtimeEvents.size(), c.realtime);
    for (const auto& e : s.events) EXPECT_EQ(e.name, "rezadivuzizu_exposure_log");
    EXPECT_EQ(f.listener->seen.size(), c.heard);
  }
}

TEST(RezadiVuzizuLogger, ExposureFields) {
  Fixture f(false, "logger-unit");
  f.logger->setExtraId("k", "v");
  // 0x00A is index 0 with bits 1 and 3 set. The store has no first unit id yet, so the event falls
  // back to the logger's own unit id.
  logReadExposure(f.context, 0x00A, "auto", 1);  // advanced logging: stack trace captured
  f.store.firstUnitId = "store-unit";
  // This call bypasses the context and is given the unit id directly, which takes precedence over
  // the logger's own.
  f.logger->logExposure("other", "man", "", "stable", "store-unit");
  auto s = f.snap();
  ASSERT_EQ(s.events.size(), 2u);
  // The whole map is compared, so an unexpected key fails too: no stable_spec appears when none
  // was given. The unit type 2 is written as text.
  EXPECT_EQ(s.events[0].fields, (KVRezadiVuzizuEventFields{{"logging_id", "plain"},
                                                           {"unit_id", "logger-unit"},
                                                           {"unit_type", "2"},
                                                           {"extra_ids", "k:v"},
                                                           {"stack_trace", "trace"},
                                                           {"universe", "uni"}}));
  EXPECT_EQ(s.events[1].fields.at("unit_id"), "store-unit");
  EXPECT_EQ(s.events[1].fields.at("stable_spec"), "stable");
  // The line ends in a space because the store's first unit id was still empty at that read.
  EXPECT_EQ(f.listener->seen.front(), "exposure plain auto trace ");
}

TEST(RezadiVuzizuLogger, AccessWithoutExposureOnlyWhenAsked) {
  for (bool enabled : {false, true}) {
    Fixture f(enabled);
    // Both this word and the next have index 0, so they share the id "plain" although their low
    // bits differ.
    logReadWithoutExposure(f.context, 0x002);
    logReadWithoutExposure(f.context, 0x008);  // same logging id: once per logger
    logReadWithoutExposure(f.context, 0x001);  // bits 1-3 clear: nothing
    auto s = f.snap();
    ASSERT_EQ(s.events.size(), enabled ? 1u : 0u);
    if (enabled) {
      EXPECT_EQ(s.events[0].name, "rezadivuzizu_param_access_without_exposure");
      EXPECT_EQ(s.events[0].fields, (KVRezadiVuzizuEventFields{
                                        {"logging_id", "plain"}, {"unit_id", "logger-unit"}, {"unit_type", "2"}}));
    }
    // The listener hears both accesses whether or not the logger records them: the constructor
    // flag and the deduplication apply to the logger's event alone.
    EXPECT_EQ(f.listener->seen.size(), 2u);
  }
}

TEST(RezadiVuzizuLogger, ErrorsAndDroppedEvents) {
  Fixture f;
  f.logger->logError("MmapError", "mmapFile", "msg");
  // An event with an empty name, or with no fields as in the next call, is dropped, so the error
  // stays the only record.
  f.logger->logEvent("", {{"a", "b"}});
  f.logger->logEvent("name", {});
  auto s = f.snap();
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].name, "rezadivuzizu_error");
  EXPECT_EQ(s.events[0].fields, (KVRezadiVuzizuEventFields{
                                    {"err_name", "MmapError"}, {"call_path", "mmapFile"}, {"err_message", "msg"},
                                    {"manager_name", "mgr"}}));
  // Disabling stops new records but keeps those already queued, hence the count of 1 below.
  f.logger->setDisabled(true);
  f.logger->logError("A", "b", "c");
  EXPECT_EQ(f.snap().events.size(), 1u);

  KVRezadiVuzizuLogger noClient("u", 1, "", "m", nullptr, nullptr, true);
  noClient.logError("A", "b", "c");  // no client: nothing, no crash
  EXPECT_EQ(noClient.newInstanceKey(), 0);

  // Neither listener nor logger alive: the read step stops quietly.
  Fixture gone;
  // Only the context's handles are cleared. The Fixture still holds the logger, so the aggregation
  // can be read afterwards to show that nothing arrived.
  gone.context.logger.reset();
  gone.context.listener.reset();
  logReadExposure(gone.context, 0x002, "auto", 1);
  EXPECT_TRUE(gone.snap().events.empty());
}

TEST(RezadiVuzizuAggregationLogger, QueuesAreBoundedAndForwardToALiveTarget) {
  KVRezadiVuzizuAggregationLogger aggregation;
  // Five more than the limit, each with its own name, so the survivors show which end was cut: c0
  // to c4 go and c5 becomes the front.
  for (uint32_t i = 0; i < KVRezadiVuzizuAggregationLogger::kMaxQueuedRecords + 5; ++i)
    aggregation.logCount("c" + std::to_string(i), i);
  // Each kind of record has its own queue, so this one is kept without pushing out another count,
  // and the dropped total stays at 5.
  aggregation.logEventWithExtras("e", {{"a", "1"}}, {{"x", "2"}});
  auto s = aggregation.snapshot();
  ASSERT_EQ(s.counts.size(), KVRezadiVuzizuAggregationLogger::kMaxQueuedRecords);
  EXPECT_EQ(s.counts.front().name, "c5");  // the oldest went first
  EXPECT_EQ(s.dropped, 5u);
  ASSERT_EQ(s.eventsWithExtras.size(), 1u);
  EXPECT_EQ(s.eventsWithExtras[0].extras.at("x"), "2");

  auto target = std::make_shared<KVRezadiVuzizuAggregationLogger>();
  // The target is not kept alive by the aggregation: the test holds the sole owning pointer, and
  // resetting it below destroys the target.
  aggregation.setTarget(target);
  aggregation.logEvent("forwarded", {{"a", "b"}});
  EXPECT_EQ(target->snapshot().events.size(), 1u);
  EXPECT_TRUE(aggregation.snapshot().events.empty());
  target.reset();  // a destroyed target is skipped: records queue again
  aggregation.logRealtimeEvent("queued", {{"a", "b"}});
  EXPECT_EQ(aggregation.snapshot().realtimeEvents.size(), 1u);
  EXPECT_NE(dynamic_cast<KVRezadiVuzizuAggregationLogger*>(aggregation.create().get()), nullptr);
}

struct RecordingMarkers : KVRezadiVuzizuMarkerClient {
  // Borrowed from the test, because the logger owns this client and the recorded calls are read
  // from outside it. The vector must outlive the logger.
  std::vector<std::string>* calls;
  explicit RecordingMarkers(std::vector<std::string>* c) : calls(c) {}
  void markerStart(int32_t id, int32_t key) override { calls->push_back("start " + std::to_string(id) + " " + std::to_string(key)); }
  void markerEnd(int32_t id, int32_t, int16_t action) override { calls->push_back("end " + std::to_string(id) + " " + std::to_string(action)); }
  // Only the name is recorded here; the id, key and time are ignored, so the test does not prove
  // that they arrive intact.
  void markerPoint(int32_t, int32_t, const std::string& n, int64_t) override { calls->push_back("point " + n); }
  void markerAnnotate(int32_t, int32_t, const KVRezadiVuzizuMarkerAnnotations& a) override {
    for (const auto& [k, v] : a) calls->push_back("annotate " + k + "=" + v);
  }
  void markerValue(int32_t, const std::string& n, int64_t v, int64_t) override { calls->push_back("value " + n + " " + std::to_string(v)); }
  int32_t newInstanceKey() override { return 77; }
};

TEST(RezadiVuzizuLogger, MarkerCallsAreForwardedUnchanged) {
  std::vector<std::string> calls;
  KVRezadiVuzizuLogger logger("u", 1, "", "m", nullptr, std::make_unique<RecordingMarkers>(&calls), false);
  // The key comes from the client's fixed 77, so "start 5 77" below shows it travelling out
  // through the logger and back in.
  int32_t key = logger.newInstanceKey();
  logger.markerStart(5, key);
  logger.markerAnnotate(5, key, {{"a", "1"}});
  logger.markerPoint(5, key, "p", 1);
  logger.markerValue(5, "v", 3, 1);
  logger.markerEnd(5, key, 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"start 5 77", "annotate a=1", "point p", "value v 3", "end 5 2"}));
}

TEST(RezadiVuzizuJSONWriter, OwnsAGenerator) {
  std::vector<std::string> errors;
  // The callback collects errors by reference; a writer that has written nothing must have empty
  // text and must not have called it.
  KVRezadiVuzizuJSONWriter writer([&](const std::string& e) { errors.push_back(e); });
  EXPECT_NE(writer.generator(), nullptr);
  EXPECT_EQ(writer.text(), "");
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace rezadivuzizu
