// Least forms of the flexible sampling provider and the sampling configuration store.
#include "analytics/flexible_sampling.h"

int64_t KVFlexibleSamplingRateForEvent(std::string_view, std::string_view, const KVAnalyticsSerializedIdentities&) {
  return -2;
}

platform::Id KVFlexibleSamplingConfigForIdentities(const KVAnalyticsSerializedIdentities&) { return nullptr; }

platform::Id KVAnalyticsReleaseSerializedIdentities(const KVAnalyticsSerializedIdentities&) { return nullptr; }

bool KVAnalyticsSaveSamplingConfig(const platform::Id& configuration, const platform::Ref<platform::String>&,
                                   const platform::Ref<platform::String>&) {
  return !configuration || platform::isKind<platform::Dictionary>(configuration);
}
