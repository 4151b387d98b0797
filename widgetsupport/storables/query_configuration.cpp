// The query configuration; contract in query_configuration.h.
#include "widgetsupport/storables/query_configuration.h"

#include "registry/socket_records.h"

namespace {

// Answers the two Tessel switches from the registry and the stored values, and makes copies of a
// configuration. A forced answer is never written back, so the stored switches keep what their
// setters gave them. Copying works field by field on top of a default-constructed object.
bool registryForcesTessel() {
  const auto records = socketRecords<FunctionRecord>(1057794736);
  // Just the first record counts, and a function index of -1 is treated as no record at all.
  if (records.empty() || records.front().function == -1) return false;
  return XPluginsInvokeFunctionIndex<KVGraphQLForceTesselFunction>(records.front().function);
}

}  // namespace

KVGraphQLQueryConfiguration::KVGraphQLQueryConfiguration()
    : HTTPHeaders(platform::MutableDictionary::make()),
      HTTPRequestParameters(platform::MutableDictionary::make()),
      adaptiveConfiguration(platform::Dictionary::make()),
      trackedHTTPResponseHeaders(std::make_shared<platform::MutableSet>()) {}

platform::Ref<platform::MutableArray> KVGraphQLQueryConfiguration::analyticTags() const {
  if (!analyticTags_) return nullptr;
  // The tags go into a new array, so a caller's edits to the result do not reach the stored one.
  auto tags = platform::marr();
  tags->addObjectsFromArray(*analyticTags_);
  return tags;
}

// The registry comes first in the test, so its function is asked even when the stored value is
// already true.
bool KVGraphQLQueryConfiguration::useTessel() const { return registryForcesTessel() || useTessel_; }

bool KVGraphQLQueryConfiguration::useTesselMemModel() const { return registryForcesTessel() || useTesselMemModel_; }

platform::Id KVGraphQLQueryConfiguration::copy() const {
  // A property added to the class stays at its default in copies until a line for it is added
  // below.
  auto copy = std::make_shared<KVGraphQLQueryConfiguration>();
  copy->cacheTtlSeconds = cacheTtlSeconds;
  // This takes the stored array itself, not the getter's copy, so both configurations then refer
  // to the same tags.
  copy->analyticTags_ = analyticTags_;
  copy->ensureCacheWrite = ensureCacheWrite;
  copy->onlyCacheInitialNetworkResponse = onlyCacheInitialNetworkResponse;
  copy->failOnNetworkRequest = failOnNetworkRequest;
  copy->retryable = retryable;
  copy->replaySafe = replaySafe;
  copy->shouldBatchStream = shouldBatchStream;
  copy->syncNetworkDataToConsistency = syncNetworkDataToConsistency;
  copy->useSafeStack_DO_NOT_USE = useSafeStack_DO_NOT_USE;
  copy->friendlyName = friendlyName;
  copy->logNamespace = logNamespace;
  copy->privacyContext = privacyContext;
  copy->callerMRKConfig = callerMRKConfig;
  copy->clientTraceId = clientTraceId;
  copy->freshCacheTtlSeconds = freshCacheTtlSeconds;
  copy->tesselCacheFallbackBySeconds = tesselCacheFallbackBySeconds;
  copy->timeoutToFreshResponseSeconds = timeoutToFreshResponseSeconds;
  copy->additionalCacheKeyValue = additionalCacheKeyValue;
  copy->consistencyPolicy = consistencyPolicy;
  copy->retryPolicy = retryPolicy;
  // This replaces the new dictionary made by the constructor with the source's own. A header added
  // through the copy afterwards also shows in the source, and the same holds for the request
  // parameters.
  copy->HTTPHeaders = HTTPHeaders;
  copy->HTTPRequestParameters = HTTPRequestParameters;
  copy->adaptiveConfiguration = adaptiveConfiguration;
  copy->overrideRequestURL = overrideRequestURL;
  copy->realtimeBackgroundPolicy = realtimeBackgroundPolicy;
  return copy;
}
