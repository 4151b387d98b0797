// A user session's Tessel consistency stack: the engine holding the session's normalised store,
// the serial executor all store work runs on, the consistency service, the GraphQL service and its
// analytics decorator, behind the facade the rest of the system talks to; and the batch updater
// over it. The session makes the stack once, on the first `tesselConsistency` call.
//
// Every setting comes from RezadiVuzizu through the session's launcher set; without a context
// each takes its default. One CDN cache-key generator serves every session of the process: the
// first session that finds it unconfigured configures it, and the engine compares media URLs by
// their keys.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "graphqlmodel/batch_updater.h"
#include "graphqlmodel/fragment_model_callbacks.h"
#include "graphqlmodel/model/model_builder.h"
#include "graphqlmodel/service_token.h"
#include "networking/cdncachekey/cdn_cache_key.h"
#include "platform/dispatch/queue.h"
#include "platform/objects/object.h"
#include "tessel/consistency/engine.h"
#include "tessel/consistency/executor.h"
#include "tessel/consistency/service.h"
#include "tessel/graphql/block_list.h"
#include "tessel/graphql/consistency.h"

class QMUserSession;
class QMLauncherSetProviding;

/// What a generated model answers the facade. A lambda is whatever object the model's
/// `convertToApplyOperation` understands.
class XQTesselGraphQLModelProviding {
 public:
  virtual ~XQTesselGraphQLModelProviding() = default;
  [[nodiscard]] virtual std::string graphqlModelName() const = 0;
  [[nodiscard]] virtual const XQGraphQLModelInfo* tesselModelInfo() const = 0;
  [[nodiscard]] virtual tessel::TreePtr tesselTree() const = 0;
  [[nodiscard]] virtual bool isFullConsistencyEnabled() const = 0;
  [[nodiscard]] virtual std::function<std::string(const tessel::Tree&)> trellisTreeJsonEncoder() const = 0;
  [[nodiscard]] virtual tessel::graphql::ProviderPtr generatingActiveFieldsProviderForSubscription() const = 0;
  [[nodiscard]] virtual tessel::graphql::ProviderPtr generatingActiveFieldsProviderForFullModel() const = 0;
  [[nodiscard]] virtual tessel::internal::MutationFunction convertToApplyOperation(const platform::Id& lambda) const = 0;
};

/// Data that hands its store over once: the second member is the store to publish.
class XQTesselMovableData {
 public:
  virtual ~XQTesselMovableData() = default;
  [[nodiscard]] virtual std::pair<std::shared_ptr<const void>, tessel::NodeStorePtr> moveData() = 0;
};

/// The session's consistency facade: the analytics-decorated GraphQL service with the switches the
/// stack was built with. Every method may be called on any thread; update blocks run on the
/// caller's queue, serialised per subscription or lookup.
class XQTesselGraphQLConsistency final : public platform::Object {
 public:
  using UpdateBlock = tessel::graphql::ios::FragmentModelCallbacks::UpdateBlock;

  XQTesselGraphQLConsistency(std::shared_ptr<tessel::graphql::Consistency> consistency, bool enableTreeJsonEncoding,
                             tessel::graphql::ConsistencyBlockListPtr subscriptionBlocklist,
                             bool enableLambdaSubscribeForNonQVSupportedModels,
                             std::shared_ptr<const void> keepAlive = nullptr)
      : consistency_(std::move(consistency)),
        enableTreeJsonEncoding_(enableTreeJsonEncoding),
        subscriptionBlocklist_(std::move(subscriptionBlocklist)),
        enableLambdaSubscribe_(enableLambdaSubscribeForNonQVSupportedModels),
        keepAlive_(std::move(keepAlive)) {}

  /// Subscribes to the model's tree; the update block receives each new model on `callbackQueue`.
  /// Without a block or a queue: an empty token and no subscription. Releasing the token cancels
  /// the subscription unless it is bound or its automatic cancel is disabled.
  [[nodiscard]] std::shared_ptr<KVGraphQLServiceToken> subscribeWithModel(
      const std::shared_ptr<const XQTesselGraphQLModelProviding>& model, UpdateBlock updateCallback,
      const platform::dispatch::QueuePtr& callbackQueue) const;
  /// Looks the model up once; the block runs once on `callbackQueue`. Nothing without a block or queue.
  void lookupWithModel(const std::shared_ptr<const XQTesselGraphQLModelProviding>& model, UpdateBlock updateCallback,
                       const platform::dispatch::QueuePtr& callbackQueue) const;
  /// The model as the session store has it now; nil when the store has no node for its root.
  [[nodiscard]] platform::Ref<XQGraphQLModel> synchronousLookupWithModel(
      const std::shared_ptr<const XQTesselGraphQLModelProviding>& model) const;

  /// Publishing: each as an update from a mutation. Null arguments publish nothing.
  void publish(XQTesselMovableData* data) const;
  void publishTreeUpdater(const platform::Ref<XQTesselTreeUpdater>& updater) const;
  void publishTree(const platform::Ref<XQTesselTreeBase>& tree) const;
  /// Only a builder over a GraphQL tree updater publishes (the updater's nodes).
  void publishBuilder(const platform::Id& builder) const;
  void publishModel(const std::shared_ptr<const XQTesselGraphQLModelProviding>& model) const;
  void publishLambda(const platform::Id& lambda,
                     const std::shared_ptr<const XQTesselGraphQLModelProviding>& baseModel) const;

  /// The layered service that storable objects and the batch updater work on.
  [[nodiscard]] std::shared_ptr<tessel::consistency::LayeredService> consistency() const {
    return consistency_->consistency();
  }
  /// The analytics-decorated GraphQL service.
  [[nodiscard]] const std::shared_ptr<tessel::graphql::Consistency>& graphQLConsistency() const {
    return consistency_;
  }
  /// The current module's name from the plug-in on socket 1467780235; empty without one.
  [[nodiscard]] static std::string currentModuleName();
  [[nodiscard]] bool enableTreeJsonEncoding() const { return enableTreeJsonEncoding_; }
  /// Null when the block-list switch is off.
  [[nodiscard]] const tessel::graphql::ConsistencyBlockListPtr& subscriptionBlocklist() const {
    return subscriptionBlocklist_;
  }
  [[nodiscard]] bool enableLambdaSubscribeForNonQVSupportedModels() const { return enableLambdaSubscribe_; }
  [[nodiscard]] std::string className() const override { return "XQTesselGraphQLConsistency"; }

 private:
  void publishStore(tessel::NodeStorePtr store, int32_t updateKind, const char* sourceName,
                    const char* debugSourceName) const;

  const std::shared_ptr<tessel::graphql::Consistency> consistency_;
  const bool enableTreeJsonEncoding_;
  const tessel::graphql::ConsistencyBlockListPtr subscriptionBlocklist_;
  const bool enableLambdaSubscribe_;
  // What the decorated service points to without owning (the marker logger it reports to).
  const std::shared_ptr<const void> keepAlive_;
};

/// `XQTesselGraphQLConsistencyBlockList`: holds a block list and gives it back.
class XQTesselGraphQLConsistencyBlockList final : public platform::Object {
 public:
  explicit XQTesselGraphQLConsistencyBlockList(tessel::graphql::ConsistencyBlockListPtr blocklist)
      : blocklist_(std::move(blocklist)) {}
  [[nodiscard]] const tessel::graphql::ConsistencyBlockListPtr& blocklist() const { return blocklist_; }
  [[nodiscard]] std::string className() const override { return "XQTesselGraphQLConsistencyBlockList"; }

 private:
  const tessel::graphql::ConsistencyBlockListPtr blocklist_;
};

/// What the stack reads from RezadiVuzizu, in the order it reads it.
struct TesselConsistencyStackSettings {
  int64_t fullPruneInterval = 0;
  bool enableFieldPruning = false;
  int64_t fieldPruningNodeSizeThreshold = 0;
  int64_t fieldPruningInterval = 0;
  std::string cdnCacheKeyConfig;
  bool optimizedSubscriberInvalidationPruning = false;
  int64_t optimisticSnapshotUpdateInterval = 0;
  bool utilityEngineQueue = false;
  int64_t pruneInterval = 256;
  bool queueOptimizer = false;
  int64_t queueHealthCheckMs = 500;
  bool qosConsistencyOperations = false;
  bool pruneOnIdle = true;
  bool subscriptionBlocklist = false;
  bool lambdaSubscribe = false;
};

/// The settings read through `holder`'s launcher set (defaults for a null holder or no context).
[[nodiscard]] TesselConsistencyStackSettings readTesselConsistencyStackSettings(QMLauncherSetProviding* holder);
/// The engine's settings for `settings`, comparing strings with `comparator`.
[[nodiscard]] tessel::internal::EngineSettings tesselEngineSettings(const TesselConsistencyStackSettings& settings,
                                                                    tessel::internal::StringComparator comparator);
/// The consistency service's settings for `settings`.
[[nodiscard]] tessel::consistency::ServiceSettings tesselServiceSettings(const TesselConsistencyStackSettings& settings);
/// The serial executor "tessel.consistency", targeting the utility global queue when asked.
[[nodiscard]] std::shared_ptr<tessel::SerialAsyncExecutor> makeTesselConsistencyExecutor(bool utilityQueue);

/// The process-wide CDN cache-key generator, created on first use and never freed.
[[nodiscard]] halvern::cdn_cache_key::CacheKeyGenerator& sharedCdnCacheKeyGenerator();
/// Configures the shared generator with `configText` unless it already has a configuration.
void configureSharedCdnCacheKeyGenerator(const std::string& configText);
/// Whether two media URLs have the same key under the shared generator.
[[nodiscard]] bool cdnUrlsHaveSameCacheKey(const std::string& a, const std::string& b);

/// What an engine-hook plug-in gives back: the engine to use and the tree JSON encoding switch.
struct TesselEngineHookResult {
  std::shared_ptr<tessel::internal::LayeredEngine> engine;
  bool enableTreeJsonEncoding = false;
};
using TesselEngineHook = TesselEngineHookResult(const std::shared_ptr<QMUserSession>& session,
                                                std::shared_ptr<tessel::internal::LayeredEngine> engine);
inline constexpr uint32_t kTesselEngineHookSocket = 1367520431;
inline constexpr uint32_t kCurrentModuleSocket = 1467780235;

/// Builds a session's stack (the session's `tesselConsistency` initializer).
[[nodiscard]] std::shared_ptr<XQTesselGraphQLConsistency> makeConsistencyStack(
    const std::shared_ptr<QMUserSession>& session);
/// The same with settings already read.
[[nodiscard]] std::shared_ptr<XQTesselGraphQLConsistency> makeConsistencyStack(
    const std::shared_ptr<QMUserSession>& session, const TesselConsistencyStackSettings& settings);

/// The session's `tesselConsistency`, made once per session.
[[nodiscard]] std::shared_ptr<XQTesselGraphQLConsistency> QMUserSessionTesselConsistency(
    const std::shared_ptr<QMUserSession>& session);
/// The session's `batchTesselUpdater`, over its `tesselConsistency`.
[[nodiscard]] std::shared_ptr<QMBatchTesselUpdater> QMUserSessionBatchTesselUpdater(
    const std::shared_ptr<QMUserSession>& session);
