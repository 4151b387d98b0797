#include "graphqlmodel/storable/field_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace {

using platform::num;

// Many keys set, replaced and erased in a random order (so that runs of neighbouring slots form,
// wrap round the table and are closed again): the cache always holds what a plain map holds.
TEST(StorableFieldCache, AgreesWithAMapThroughSetsReplacementsAndErasures) {
  QMStorableFieldCache cache;
  std::map<std::string, long long> expected;
  std::mt19937 random(7);
  for (int step = 0; step < 20000; ++step) {
    const std::string key = "field_" + std::to_string(random() % 600);
    if (random() % 3 == 0) {
      cache.erase(key);
      expected.erase(key);
    } else {
      cache.set(key, num(step));
      expected[key] = step;
    }
    if (step % 997 == 0 || step == 19999) {
      ASSERT_EQ(cache.size(), expected.size());
      for (int k = 0; k < 600; ++k) {
        const std::string probe = "field_" + std::to_string(k);
        const platform::Id* found = cache.find(probe);
        const auto at = expected.find(probe);
        ASSERT_EQ(found != nullptr, at != expected.end()) << probe;
        if (found) {
          EXPECT_EQ(platform::cast<platform::Number>(*found)->longLongValue(), at->second) << probe;
        }
      }
    }
  }
  QMStorableFieldCache other;
  other.swap(cache);
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(other.size(), expected.size());
  cache.erase("field_1");  // an empty cache erases nothing
  EXPECT_EQ(cache.find("field_1"), nullptr);
}

}  // namespace
