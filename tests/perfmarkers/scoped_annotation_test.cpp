/*
 * Tests how a scoped annotation turns a name into a key, which annotations its marker carries, who
 * runs the block and how instance keys are handed out. The marker test draws one instance key and
 * expects the annotated run to take the next one, so the two calls must follow each other
 * directly. The recording engine and the scoped definition are shared state, so each test that
 * installs one removes it at its end.
 */
#include "perfmarkers/scoped_annotation.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "perfmarkers/mrk_test_plugins.h"
#include "perfmarkers/mrk_test_support.h"

namespace {

using halvern::perflogger::mrkAnnotationValueText;

TEST(ScopedAnnotationKey, SeparatorsLocaleAndNumberSuffixes) {
  struct Case {
    const char* name;
    const char* locale;
    const char* key;
  };
  // A number goes together with the separator before it, at the end (" 42") or in the middle
  // ("_12"). The locale is matched without regard to case, and the separators on both sides of it
  // stay, hence the double underscore in "load__strings".
  for (const Case& c : {Case{"Read events_table 42", "", "Read_events_table"},
                        Case{"load EN_US strings", "en_US", "load__strings"},
                        Case{"delete_from_t_12_rows", "", "delete_from_t_rows"},
                        Case{"a.b/c", "", "a_b_c"}}) {
    EXPECT_EQ(MRKScopedAnnotationKey(c.name, c.locale), c.key) << c.name;
  }
}

TEST(ScopedAnnotation, TheBlockRunsOnceInsideAnAnnotatedMarker) {
  mrktest::RecordingEngine engine;
  engine.install();
  class Scope final : public MRKScopeDescriptor {
   public:
    platform::Ref<platform::Dictionary> extraAnnotations(const platform::Dictionary&) const override {
      return platform::dict({{"attr_category", "analytics"}});
    }
  } scope;
  // Uses up one key, so the run below gets before + 1.
  const int32_t before = MRKScopedAnnotationNextInstanceKey();
  int runs = 0;
  bool active = false;
  runBlockInMRKScopedAnnotation("Read events_table 42", &scope, [&] {
    ++runs;
    // Sampled inside the block, because the marker has ended by the time the call returns.
    active = engine.isMarkerActive(kMRKScopedAnnotationMarkerId, before + 1);
  });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(active);
  EXPECT_FALSE(engine.isMarkerActive(kMRKScopedAnnotationMarkerId, before + 1));
  const auto key = engine.recorder->annotation(kMRKScopedAnnotationMarkerId, before + 1, "scoped_annotation_key");
  EXPECT_EQ(mrkAnnotationValueText(key), "Read_events_table");
  EXPECT_EQ(mrkAnnotationValueText(engine.recorder->annotation(kMRKScopedAnnotationMarkerId, before + 1, "scoped_annotation_id")),
            "Read events_table 42");
  EXPECT_EQ(mrkAnnotationValueText(engine.recorder->annotation(kMRKScopedAnnotationMarkerId, before + 1, "attr_category")),
            "analytics");
  // No definition is set in this test, and the marker says so.
  EXPECT_EQ(mrkAnnotationValueText(engine.recorder->annotation(kMRKScopedAnnotationMarkerId, before + 1, "missing_definition")),
            "1");
  // The engine is a local object, so the shared logger is cleared before it goes out of scope.
  halvern::perflogger::mrkInstallSharedLogger(nullptr);
}

TEST(ScopedAnnotation, ADefinitionRunsTheBlockItsOwnWay) {
  int definitionRuns = 0, blockRuns = 0;
  mrktest::setScopedDefinition([&](const std::function<void()>& block) {
    ++definitionRuns;
    // The definition has to call the block itself; a blockRuns of 1 shows that the caller does not
    // run it a second time.
    block();
  });
  runBlockInMRKScopedAnnotation("x", nullptr, [&] { ++blockRuns; });
  mrktest::setScopedDefinition(nullptr);
  EXPECT_EQ(definitionRuns, 1);
  EXPECT_EQ(blockRuns, 1);
}

TEST(ScopedAnnotation, ConcurrentCallsGetDifferentInstanceKeys) {
  std::vector<int32_t> a(200), b(200);
  std::thread t1([&] { for (auto& k : a) k = MRKScopedAnnotationNextInstanceKey(); });
  std::thread t2([&] { for (auto& k : b) k = MRKScopedAnnotationNextInstanceKey(); });
  t1.join();
  t2.join();
  std::set<int32_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  // 200 keys from each thread; a key handed out twice would leave the set smaller than 400.
  EXPECT_EQ(all.size(), 400u);
}

}  // namespace
