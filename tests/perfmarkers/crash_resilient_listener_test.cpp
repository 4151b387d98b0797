// The crash-resilient listener: which markers it mirrors (the allow-list's whatever the policy
// says, others only with an enabled policy setting) and which annotations it passes on, heard
// directly and through a marker engine into real files.
#include <gtest/gtest.h>

#include "perfmarkers/crash_resilient_listener.h"
#include "perfmarkers/mrk_engine.h"
#include "perfmarkers/resilient_attachments_storage.h"
#include "platform/app/temp_root.h"

namespace {

using namespace halvern::perflogger;

// 144192964 in decimal, which is how the expected call lines below spell it.
constexpr int32_t kCall = 0x089835C4;

// Records what reaches the storage, one line per call.
class RecordingStorage final : public MRKResilientMarkerStorage {
 public:
  std::vector<std::string> calls;
  void onMarkerStart(int32_t id, uint32_t inst) override { add("start", id, inst); }
  void onMarkerEnd(int32_t id, uint32_t inst) override { add("end", id, inst); }
  void onMarkerDrop(int32_t id, uint32_t inst) override { add("drop", id, inst); }
  void onMarkerAnnotate(int32_t id, uint32_t inst, std::vector<MRKAnnotation> annotations) override {
    // One line per annotation rather than per call, so a call with two annotations would leave two
    // lines and one with none would leave no trace.
    for (const auto& a : annotations) add("annotate " + a.key + "=" + mrkAnnotationValueText(a.value), id, inst);
  }
  // This and the two overrides below exist to satisfy the interface; they return empty results and
  // record nothing.
  int64_t onMarkerReserved(int32_t, uint32_t, int64_t, int64_t) override { return 0; }
  MRKResilientStorageReport readReport() override { return {}; }
  std::unordered_set<int32_t> markerIds() override { return {}; }

 private:
  // Builds lines such as "start 77/1": what happened, the marker id, then the instance as an
  // unsigned number.
  void add(const std::string& what, int32_t id, uint32_t inst) {
    calls.push_back(what + " " + std::to_string(id) + "/" + std::to_string(inst));
  }
};

// Covers the policy cases the tests need: 77 is enabled with the key "step", 78 has the same key
// but is disabled, and 79 has no entry at all. The map is filled under its own mutex, which is
// released on return.
std::shared_ptr<KVMRKLoggingPolicyConfig> policy() {
  auto config = std::make_shared<KVMRKLoggingPolicyConfig>();
  platform::MutexLock lock(config->crashResilienceMutex);
  config->crashResilience[77] = {true, {"step"}, {}};
  config->crashResilience[78] = {false, {"step"}, {}};
  return config;
}

TEST(CrashResilientListener, MirrorsAllowListedMarkersAndThosePolicyEnables) {
  auto storage = std::make_shared<RecordingStorage>();
  KVMRKCrashResilientListener listener(policy(), storage);
  // kCall has no policy entry and passes through the allow-list alone; 77 passes through the
  // policy; 78 and 79 must leave no line.
  for (int32_t id : {kCall, 77, 78, 79}) {
    listener.onMarkerStart(id, 1, 0, false);
    listener.onMarkerEnd(id, 1, 2, 0, false);
    listener.onMarkerDrop(id, 2);
  }
  // Instance -1 is stored as uint32_t, hence 4294967295 in the expected line.
  listener.onMarkerStart(77, -1, 0, false);  // instance keys are kept as their 32 bits
  // Tags and points are not mirrored, even for the enabled marker 77, so these two calls add
  // nothing to the expected list.
  listener.onMarkerTag(77, 1, "tag");
  listener.onMarkerPoint(77, "point", {}, 7, 1, 0, false);
  EXPECT_EQ(storage->calls, (std::vector<std::string>{"start 144192964/1", "end 144192964/1", "drop 144192964/2",
                                                      "start 77/1", "end 77/1", "drop 77/2", "start 77/4294967295"}));

  // Without a policy only the allow-list counts.
  auto alone = std::make_shared<RecordingStorage>();
  KVMRKCrashResilientListener withoutPolicy(nullptr, alone);
  // 77 was mirrored above thanks to the policy; with a null policy it must be dropped, while kCall
  // still passes.
  withoutPolicy.onMarkerStart(77, 1, 0, false);
  withoutPolicy.onMarkerStart(kCall, 1, 0, false);
  EXPECT_EQ(alone->calls, std::vector<std::string>{"start 144192964/1"});
}

TEST(CrashResilientListener, PassesOnAllowListedFieldsAndPolicyKeys) {
  auto storage = std::make_shared<RecordingStorage>();
  KVMRKCrashResilientListener listener(policy(), storage);
  struct Case {
    int32_t markerId;
    const char* key;
    bool passed;
  };
  // The two sources of keys do not mix: kCall takes its allow-listed field but not "step", and 77
  // takes "step" but not the allow-listed field. An empty key is refused for both. 78 lists
  // "step", yet its disabled entry blocks it.
  const Case cases[] = {{kCall, "localCallId", true}, {kCall, "step", false},   {kCall, "", false},
                        {77, "step", true},           {77, "localCallId", false}, {77, "", false},
                        {78, "step", false},          {79, "step", false}};
  for (const Case& c : cases) {
    storage->calls.clear();
    listener.onMarkerAnnotate(c.markerId, 3, c.key, MRKAnnotationValue("v"));
    EXPECT_EQ(storage->calls.size(), c.passed ? 1u : 0u) << c.markerId << " " << c.key;
  }
  storage->calls.clear();
  // A value that is not a string passes too; the recorder shows the integer as the text 12.
  listener.onMarkerAnnotate(77, 3, "step", MRKAnnotationValue(int64_t{12}));
  EXPECT_EQ(storage->calls, std::vector<std::string>{"annotate step=12 77/3"});
}

class CrashResilientListenerEngineTest : public platform::testing::TempRootTest {};

TEST_F(CrashResilientListenerEngineTest, EngineMarkersInFlightReachTheFiles) {
  const std::string dir = root_ + "/run";
  const resilience::ResilientRunFiles files{dir, dir + "/_cuckoohashfile.bin", dir + "/_ringbuffer.bin",
                                            dir + "/_memmappedfile.bin", dir + "/_critical.bin"};
  {
    auto storage = resilience::ResilientMarkerWithAttachmentsStorage::createForCurrentRun(files, {});
    auto engine = MRK::create();
    // The engine delivers both ids to the listener, so it is the listener's policy check that has
    // to keep 78 out of the files.
    engine->addListener(std::make_shared<KVMRKCrashResilientListener>(policy(), storage), {77, 78});
    engine->markerStartWithAutoEnd(77, 0, 1, -1);
    engine->markerStartWithAutoEnd(77, 0, 2, -1);
    engine->markerStartWithAutoEnd(78, 0, 1, -1);
    engine->markerAnnotate(77, "step", MRKAnnotationValue("saving"), 1);
    engine->markerAnnotate(77, "ignored", MRKAnnotationValue("x"), 1);
    // Instance 2 ends normally, which leaves instance 1 of marker 77 as the only mirrored marker
    // still in flight.
    engine->markerEnd(77, 2, 2, -1);
    // Called before the block ends, where the test lets go of engine and storage, so that what was
    // logged is in the files when they are reopened.
    engine->synchronize();
  }
  // Opens the same files the way a later process would, after the block above has released the
  // writing side.
  auto previous = resilience::ResilientMarkerWithAttachmentsStorage::openPreviousRun(files, 128);
  ASSERT_TRUE(previous);
  const auto report = previous->readReport();
  ASSERT_EQ(report.recoveredMarkers.size(), 1u);
  EXPECT_EQ(report.recoveredMarkers[0].markerId, 77);
  EXPECT_EQ(report.recoveredMarkers[0].instanceKey, 1u);
  // Only "step" comes back; the annotation with the key "ignored" is not in the policy and never
  // reached the storage.
  ASSERT_EQ(report.recoveredMarkers[0].annotations.size(), 1u);
  EXPECT_EQ(mrkAnnotationValueText(report.recoveredMarkers[0].annotations[0].value), "saving");
  EXPECT_EQ(report.expectedRecords, 1);
}

}  // namespace
