// `KVGraphQLQueryConfiguration`: how one GraphQL query is run (cache lifetimes, retries, headers,
// the Tessel switches, optimistic data). A plain record with a getter and a setter per property;
// object properties are kept as given, not copied, except `analyticTags`, whose getter hands out
// a copy.
//
// A copy starts from the defaults and takes over the request-level properties only: the Tessel
// switches, the purpose, the sequencing key, tokens, tracked response headers, the model info,
// the render mode, the block list and optimistic data stay at their defaults in the copy.
//
// The plug-in registry can force `useTessel` and `useTesselMemModel` on: when socket 1057794736
// holds a record, its function (no arguments, a bool) is asked on every read, and true wins over
// the stored value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/objects/object.h"

struct XQGraphQLModelInfo;

/// Signature of the function of socket 1057794736.
using KVGraphQLForceTesselFunction = bool();

class KVGraphQLQueryConfiguration final : public platform::Object {
 public:
  /// `init`: the defaults.
  KVGraphQLQueryConfiguration();

  // Copied.
  int64_t cacheTtlSeconds = 9223372036;
  bool ensureCacheWrite = false;
  bool onlyCacheInitialNetworkResponse = false;
  bool failOnNetworkRequest = false;
  bool retryable = true;
  bool replaySafe = false;
  bool shouldBatchStream = false;
  bool syncNetworkDataToConsistency = false;
  bool useSafeStack_DO_NOT_USE = false;
  std::string friendlyName;
  std::string logNamespace;
  platform::Id privacyContext;  // KVPrivacyContext
  platform::Id callerMRKConfig;  // XQCallerMRKConfig
  platform::Id clientTraceId;
  uint64_t freshCacheTtlSeconds = 0;
  uint64_t tesselCacheFallbackBySeconds = 0;
  uint64_t timeoutToFreshResponseSeconds = 0;
  platform::Ref<platform::String> additionalCacheKeyValue;
  int64_t consistencyPolicy = 0;
  int64_t retryPolicy = 0;
  platform::Ref<platform::MutableDictionary> HTTPHeaders;
  platform::Ref<platform::MutableDictionary> HTTPRequestParameters;
  platform::Ref<platform::Dictionary> adaptiveConfiguration;
  std::string overrideRequestURL;
  int64_t realtimeBackgroundPolicy = 0;

  // Not copied.
  bool useTesselGraphStoreParser = false;
  int32_t graphQLRequestPurpose = 0;
  platform::Ref<platform::String> sequencingKey;
  platform::Id acsToken;
  platform::Id ohaiConfig;
  platform::Ref<platform::MutableSet> trackedHTTPResponseHeaders;
  const XQGraphQLModelInfo* tesselModelInfo = nullptr;
  int64_t experimentalTesselRenderFromStoreMode = 0;
  platform::Ref<platform::Dictionary> DONOTUSE_tesselExperimentalConsistencyBlocklist;
  platform::Id optimisticInfo;        // KVGraphQLOptimisticInfo
  platform::Id tesselOptimisticInfo;  // KVGraphQLOptimisticInfo
  /// `tesselOptimisticMutation` (the TesselOptimisticMutation category's associated object).
  platform::Id tesselOptimisticMutation;

  /// A copy of the tags (null when there are none).
  [[nodiscard]] platform::Ref<platform::MutableArray> analyticTags() const;
  void setAnalyticTags(platform::Ref<platform::MutableArray> tags) { analyticTags_ = std::move(tags); }

  /// The stored switch, or true when the registry forces it.
  [[nodiscard]] bool useTessel() const;
  void setUseTessel(bool value) { useTessel_ = value; }
  [[nodiscard]] bool useTesselMemModel() const;
  void setUseTesselMemModel(bool value) { useTesselMemModel_ = value; }

  /// `copyWithZone:`: a new configuration with the copied properties (objects shared).
  [[nodiscard]] platform::Id copy() const override;
  [[nodiscard]] std::string className() const override { return "KVGraphQLQueryConfiguration"; }

 private:
  platform::Ref<platform::MutableArray> analyticTags_;  // copied
  bool useTessel_ = false;                              // not copied
  bool useTesselMemModel_ = false;                      // not copied
};
