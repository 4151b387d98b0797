// The revert checker's plug-in functions in the RezadiVuzizu tests' registry (sockets 0x68B60309 and 0x13047F54,
// filled by revert_check.overlay). They serve what the running test put into the harness; with no
// harness set they answer as a host without a cache or watched list would.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/objects/object.h"
#include "rezadivuzizu/revert_check.h"

namespace revertchecktest {

struct Harness {
  KVRezadiVuzizuRevertCacheStore sessionStore;   // what cacheForSession answers
  KVRezadiVuzizuRevertCacheStore argumentStore;  // what cacheForArgument answers
  KVRezadiVuzizuRevertCheckWatchList watched;
  platform::Ref<platform::Dictionary> annotations;
  platform::Id provider;  // what the provider socket answers (null: the default marker logger)
  int clearCalls = 0;
  platform::Id cacheArgumentSeen;
};
/// The harness the plug-ins serve; null between tests.
void setHarness(std::shared_ptr<Harness> harness);

}  // namespace revertchecktest

platform::Ref<platform::Dictionary> revertCheckTestAnnotations(const platform::Id& session);
KVRezadiVuzizuRevertCacheStore revertCheckTestCacheForSession(int32_t unitType, const platform::Id& session);
KVRezadiVuzizuRevertCacheStore revertCheckTestCacheForArgument(int32_t unitType, const platform::Id& cache);
void revertCheckTestClearCache(int32_t unitType, const platform::Id& session);
KVRezadiVuzizuRevertCheckWatchList revertCheckTestWatchedParameters(int32_t phase, int32_t unitType,
                                                                    const platform::Id& session);
platform::Id revertCheckTestProvider();
