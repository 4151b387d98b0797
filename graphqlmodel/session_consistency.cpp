// The session's consistency stack and batch updater; contracts in session_consistency.h.
#include "graphqlmodel/session_consistency.h"

#include <mutex>
#include <shared_mutex>

#include "perfmarkers/mrk.h"
#include "platform/dispatch/queue.h"
#include "registry/socket_records.h"
#include "rezadivuzizu/launcher_set.h"
#include "session/scoped_objects.h"
#include "tessel/graphql/analytics_consistency.h"
#include "tessel/graphql/tree_scope.h"

namespace {

// Parameter specifiers (64-bit identities in the value store).
constexpr uint64_t kFullPruneInterval = 0x820208000b02f8;
constexpr uint64_t kEnableFieldPruning = 0x8102080016110d;
constexpr uint64_t kFieldPruningNodeSizeThreshold = 0x820208001702fa;
constexpr uint64_t kFieldPruningInterval = 0x820208001802fb;
constexpr uint64_t kCdnCacheKeyConfig = 0x830120000200bb;
constexpr uint64_t kOptimizedSubscriberInvalidationPruning = 0x810208001d1111;
constexpr uint64_t kOptimisticSnapshotUpdateInterval = 0x820208002302fc;
constexpr uint64_t kEnableUtilityEngineQueue = 0x8102080019110e;
constexpr uint64_t kPruneInterval = 0x820208000502f6;
constexpr uint64_t kQueueOptimizerEnabled = 0x810208000c1104;
constexpr uint64_t kQueueHealthCheckMs = 0x820208000d02f9;
constexpr uint64_t kQosConsistencyOperations = 0x810208000e1105;
constexpr uint64_t kPruneOnIdle = 0x2081020800101107;
constexpr uint64_t kSubscriptionBlocklistSwitch = 0x8100d0002e0594;
constexpr uint64_t kLambdaSubscribeSwitch = 0x8100d00037059a;

constexpr const char* kExecutorName = "tessel.consistency";

// Reads through the launcher set's deprecated-defaults context with the options `none`, so
// exposure is logged as for any ordinary read; every missing step gives the default.
class StackReader {
 public:
  // Walks from the holder to its launcher set, then to the API and its context, and stops at the
  // first null. context_ then stays null, which is what makes the readers below return their
  // fallbacks.
  explicit StackReader(QMLauncherSetProviding* holder) {
    if (holder == nullptr) return;
    auto launcherSet = holder->launcherSet();
    if (!launcherSet) return;
    rezadivuzizu_ = launcherSet->rezadiVuzizu();
    if (rezadivuzizu_) context_ = rezadivuzizu_->contextWithDeprecatedDefaultsAPI();
  }
  bool boolean(uint64_t specifier, bool fallback) {
    return context_ ? context_->getBool(specifier, KVRezadiVuzizuOptions::none(), fallback) : fallback;
  }
  int64_t int64(uint64_t specifier, int64_t fallback) {
    return context_ ? context_->getInt64(specifier, KVRezadiVuzizuOptions::none(), fallback) : fallback;
  }
  // Takes no fallback, unlike the other two readers: an absent context or value gives an empty
  // string.
  std::string string(uint64_t specifier) {
    return context_ ? context_->getString(specifier, KVRezadiVuzizuOptions::none(), std::string()) : std::string();
  }

 private:
  // Declared before context_, so it is destroyed after it and the API object is still held while
  // the context is released.
  std::shared_ptr<KVRezadiVuzizuAPI> rezadivuzizu_;
  std::shared_ptr<KVRezadiVuzizuContextDeprecated> context_;
};

// Keeps the low 32 bits and drops the rest without clamping. 4294967297 becomes 1, 4294967296
// becomes 0 and -1 stays -1, so a large configured value can turn into zero or a negative number.
int32_t low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

// Lets a registered plugin wrap or replace the engine. Only the first record is asked, and others
// on the socket are ignored. With no record the engine comes back unchanged and tree JSON encoding
// stays off.
TesselEngineHookResult consultEngineHook(const std::shared_ptr<QMUserSession>& session,
                                         std::shared_ptr<tessel::internal::LayeredEngine> engine) {
  const auto records = socketRecords<FunctionRecord>(kTesselEngineHookSocket);
  if (records.empty()) return {std::move(engine), false};
  return XPluginsInvokeFunctionIndex<TesselEngineHook>(records.front().function, session, std::move(engine));
}

// Goes through the session accessor rather than makeConsistencyStack, so the updater works on the
// stack the session hands out instead of building a separate one.
std::shared_ptr<QMBatchTesselUpdater> makeBatchTesselUpdater(const std::shared_ptr<QMUserSession>& session) {
  return std::make_shared<QMBatchTesselUpdater>(QMUserSessionTesselConsistency(session));
}

using ModelPtr = std::shared_ptr<const XQTesselGraphQLModelProviding>;

// Callbacks of a subscription or lookup: the update block with the model's model info, no error
// block, no reader fragment.
std::shared_ptr<tessel::graphql::ios::FragmentModelCallbacks> modelCallbacks(
    const ModelPtr& model, XQTesselGraphQLConsistency::UpdateBlock updateCallback) {
  return tessel::graphql::ios::makeFragmentModelCallbacks(std::move(updateCallback),
                                                          model ? model->tesselModelInfo() : nullptr);
}

// A client publish of a model or lambda, made into a request by the GraphQL service.
tessel::graphql::SubscriptionParameters clientPublishParameters(std::string name, const char* debugSourceName) {
  // Shared by publishModel and publishLambda. Unlike the requests publishStore builds, these are
  // not critical. The tree JSON encoder is not set here, so it keeps its default.
  tessel::graphql::SubscriptionParameters parameters;
  parameters.name = std::move(name);
  parameters.debugSourceName = debugSourceName;
  parameters.critical = false;
  parameters.isUpdateFromMutation = true;
  parameters.partialConsistency = false;
  parameters.sourceModule = XQTesselGraphQLConsistency::currentModuleName();
  return parameters;
}

}  // namespace

// A missing callback or queue ends the call before the service is touched, and the caller still
// gets a non-null token. A null model does subscribe, with a null tree, no active fields provider
// and an empty name. The caller must keep the returned token, bind it or disable its automatic
// cancel, because releasing it otherwise cancels the subscription.
std::shared_ptr<KVGraphQLServiceToken> XQTesselGraphQLConsistency::subscribeWithModel(
    const std::shared_ptr<const XQTesselGraphQLModelProviding>& model, UpdateBlock updateCallback,
    const platform::dispatch::QueuePtr& callbackQueue) const {
  if (!updateCallback || !callbackQueue) return KVGraphQLServiceToken::emptyToken();
  auto callbacks = modelCallbacks(model, std::move(updateCallback));
  auto executor = std::make_shared<tessel::SerialAsyncExecutor>("tessel.callbackQueue", callbackQueue);

  tessel::graphql::SubscriptionParameters parameters;
  parameters.name = model ? model->graphqlModelName() : std::string();
  parameters.debugSourceName = "ClientSubscribeWithModel";
  parameters.critical = false;
  parameters.isUpdateFromMutation = false;
  // Partial consistency is the default: it is turned off only by a model that reports full
  // consistency, and a null model counts as partial.
  parameters.partialConsistency = model ? !model->isFullConsistencyEnabled() : true;
  // makeConsistencyStack takes this flag from the engine hook's result, so without a hook no
  // encoder is requested from the model.
  if (enableTreeJsonEncoding_ && model) parameters.treeJsonEncoder = model->trellisTreeJsonEncoder();
  parameters.sourceModule = currentModuleName();

  auto token = consistency_->subscribe(model ? model->tesselTree() : nullptr,
                                       model ? model->generatingActiveFieldsProviderForSubscription() : nullptr,
                                       parameters, std::move(callbacks), std::move(executor));
  // A service that hands back no token still gives the caller one whose cancel does nothing.
  if (!token) return KVGraphQLServiceToken::emptyToken();
  return std::make_shared<KVGraphQLServiceToken>(std::move(token));
}

// Takes the same callback and queue checks as subscribeWithModel but returns no token, so a caller
// cannot cancel through this method. It asks for the active fields of the full model, where a
// subscription uses the subscription's own provider.
void XQTesselGraphQLConsistency::lookupWithModel(const std::shared_ptr<const XQTesselGraphQLModelProviding>& model,
                                                 UpdateBlock updateCallback,
                                                 const platform::dispatch::QueuePtr& callbackQueue) const {
  if (!updateCallback || !callbackQueue) return;
  auto callbacks = modelCallbacks(model, std::move(updateCallback));
  auto executor = std::make_shared<tessel::SerialAsyncExecutor>("tessel.lookupCallbackQueue", callbackQueue);
  consistency_->lookup(model ? model->tesselTree() : nullptr,
                       model ? model->generatingActiveFieldsProviderForFullModel() : nullptr, std::move(callbacks),
                       std::move(executor));
}

// Returns its result directly, with no callback or queue involved. It looks up the nodes of the
// model's tree, builds a new tree around them and wraps that in a new model with the same model
// info. Null means there was no model, no rooted and scoped tree, or no wrapper for the new tree.
platform::Ref<XQGraphQLModel> XQTesselGraphQLConsistency::synchronousLookupWithModel(
    const std::shared_ptr<const XQTesselGraphQLModelProviding>& model) const {
  if (!model) return nullptr;
  const tessel::TreePtr tree = model->tesselTree();
  // Without a rooted tree there is no root to look up.
  if (!tree || !tree->root() || !tree->scope()) return nullptr;
  // The lookup is given a copy of the store, because the original still belongs to the scope of
  // the caller's tree.
  tessel::NodeStore current = consistency_->lookupSnapshot(tessel::makeSharedNodeStoreCopy(tree->scope()->store()),
                                                           model->generatingActiveFieldsProviderForSubscription());
  auto update = std::make_shared<const tessel::consistency::Update>(
      tessel::consistency::Update{tessel::makeSharedNodeStoreMoved(std::move(current)), nullptr, {}});
  // The new tree keeps the old tree's query variables and, below, its root key; only the nodes
  // come from the lookup.
  auto scope =
      std::make_shared<tessel::graphql::TreeScopeWithGraphQL>(update, tessel::graphql::queryVariablesOfTree(*tree));
  auto wrapper = XQTesselTree::withTreePtr(tessel::Tree::create(tree->root()->key(), std::move(scope)));
  if (!wrapper) return nullptr;
  return XQGraphQLModel::withTree(wrapper, model->tesselModelInfo());
}

// Common end of the publishers that carry a node store; publishModel and publishLambda bypass it.
// A null store is dropped silently. The request is marked critical and as coming from a mutation,
// and neither active-field filtering nor a prior lookup is asked for.
void XQTesselGraphQLConsistency::publishStore(tessel::NodeStorePtr store, int32_t updateKind, const char* sourceName,
                                              const char* debugSourceName) const {
  if (!store) return;
  tessel::consistency::LayeredService::Request request;
  request.sourceName = sourceName;
  request.updateKind = updateKind;
  request.critical = true;
  request.isUpdateFromMutation = true;
  request.filterToActiveFields = false;
  request.filterOption = 1;
  request.lookUpFirst = false;
  request.carriedFlag = false;
  request.debugSourceName = debugSourceName;
  request.deliverChangedNodes = false;
  request.sourceModule = currentModuleName();
  consistency()->publish(std::move(store), request);
}

// Publishes only the second part of what moveData returns. This is the one caller of publishStore
// that passes 1 as the update kind; the other three pass 0.
void XQTesselGraphQLConsistency::publish(XQTesselMovableData* data) const {
  if (data == nullptr) return;
  publishStore(data->moveData().second, 1, "XQTesselGraphQLConsistency::publish", "ClientPublish");
}

void XQTesselGraphQLConsistency::publishTreeUpdater(const platform::Ref<XQTesselTreeUpdater>& updater) const {
  if (!updater) return;
  publishStore(tessel::makeSharedNodeStoreMoved(updater->nodeStore()), 0,
               "XQTesselGraphQLConsistency::publishTreeUpdater", "ClientPublish:TreeUpdater");
}

// Copies the store, since the tree's scope goes on using its own. The debug name is the same as
// for publishTreeUpdater and publishBuilder, so only the source name tells the three apart.
void XQTesselGraphQLConsistency::publishTree(const platform::Ref<XQTesselTreeBase>& tree) const {
  if (!tree || !tree->tree() || !tree->tree()->scope()) return;
  publishStore(tessel::makeSharedNodeStoreCopy(tree->tree()->scope()->store()), 0,
               "XQTesselGraphQLConsistency::publishTree", "ClientPublish:TreeUpdater");
}

// An object that is not a model builder, or a builder without a tree updater, is ignored without
// an error.
void XQTesselGraphQLConsistency::publishBuilder(const platform::Id& builder) const {
  const auto modelBuilder = platform::cast<XQGraphQLModelBuilder>(builder);
  if (!modelBuilder) return;
  const platform::Ref<XQGraphQLTreeUpdater>& treeUpdater = modelBuilder->treeBuilder();
  if (!treeUpdater) return;
  // The root node with the nodes its nested edges brought, so none of them is lost.
  tessel::NodeStore store;
  // Each snapshot is dereferenced unchecked, so the list must hold no null entries. The snapshots
  // go in first, in list order, and the updater's own nodes are merged last; keep that order, as
  // merging may depend on it.
  for (const tessel::NodeStorePtr& snapshot : treeUpdater->additionalSnapshots()) XQMergeNodeStoreInto(store, *snapshot);
  XQMergeNodeStoreInto(store, treeUpdater->updater()->nodeStore());
  publishStore(tessel::makeSharedNodeStoreMoved(std::move(store)), 0, "XQTesselGraphQLConsistency::publishBuilder",
               "ClientPublish:TreeUpdater");
}

// Hands over the model's tree as it is, without building a node store, together with the provider
// for the full model's fields. A null tree is not filtered out here.
void XQTesselGraphQLConsistency::publishModel(const std::shared_ptr<const XQTesselGraphQLModelProviding>& model) const {
  if (!model) return;
  consistency_->publish(model->tesselTree(), model->generatingActiveFieldsProviderForFullModel(),
                        clientPublishParameters(model->graphqlModelName(), "ClientPublish"));
}

// The base model turns the lambda into an apply operation and also supplies the tree and the name,
// so nothing can be published without it. The lambda itself is passed on unchecked.
void XQTesselGraphQLConsistency::publishLambda(
    const platform::Id& lambda, const std::shared_ptr<const XQTesselGraphQLModelProviding>& baseModel) const {
  if (!baseModel) return;
  consistency_->publishLambda(baseModel->convertToApplyOperation(lambda), baseModel->tesselTree(),
                              clientPublishParameters(baseModel->graphqlModelName(), "ClientPublish:Lambda"));
}

// Asks the first function registered on the socket, on every call, so the answer can differ
// between two requests. No function, or a result that is not a string, gives an empty name.
std::string XQTesselGraphQLConsistency::currentModuleName() {
  const auto records = socketRecords<FunctionRecord>(kCurrentModuleSocket);
  if (records.empty()) return {};
  const auto name = platform::cast<platform::String>(XPluginsInvokeFunctionIndex<platform::Id()>(records.front().function));
  return name ? name->utf8() : std::string();
}

// Each field's initial value in the settings struct doubles as its fallback, so defaults are
// changed there and not here. The cache key configuration is the exception and falls back to an
// empty string. A null holder therefore gives the defaults throughout.
TesselConsistencyStackSettings readTesselConsistencyStackSettings(QMLauncherSetProviding* holder) {
  StackReader read(holder);
  TesselConsistencyStackSettings s;
  s.fullPruneInterval = read.int64(kFullPruneInterval, s.fullPruneInterval);
  s.enableFieldPruning = read.boolean(kEnableFieldPruning, s.enableFieldPruning);
  s.fieldPruningNodeSizeThreshold = read.int64(kFieldPruningNodeSizeThreshold, s.fieldPruningNodeSizeThreshold);
  s.fieldPruningInterval = read.int64(kFieldPruningInterval, s.fieldPruningInterval);
  s.cdnCacheKeyConfig = read.string(kCdnCacheKeyConfig);
  s.optimizedSubscriberInvalidationPruning =
      read.boolean(kOptimizedSubscriberInvalidationPruning, s.optimizedSubscriberInvalidationPruning);
  s.optimisticSnapshotUpdateInterval =
      read.int64(kOptimisticSnapshotUpdateInterval, s.optimisticSnapshotUpdateInterval);
  s.utilityEngineQueue = read.boolean(kEnableUtilityEngineQueue, s.utilityEngineQueue);
  s.pruneInterval = read.int64(kPruneInterval, s.pruneInterval);
  s.queueOptimizer = read.boolean(kQueueOptimizerEnabled, s.queueOptimizer);
  s.queueHealthCheckMs = read.int64(kQueueHealthCheckMs, s.queueHealthCheckMs);
  s.qosConsistencyOperations = read.boolean(kQosConsistencyOperations, s.qosConsistencyOperations);
  s.pruneOnIdle = read.boolean(kPruneOnIdle, s.pruneOnIdle);
  s.subscriptionBlocklist = read.boolean(kSubscriptionBlocklistSwitch, s.subscriptionBlocklist);
  s.lambdaSubscribe = read.boolean(kLambdaSubscribeSwitch, s.lambdaSubscribe);
  return s;
}

// Maps the stack settings to the engine's and fixes the switches that have no setting. The 64-bit
// values are narrowed by low32.
tessel::internal::EngineSettings tesselEngineSettings(const TesselConsistencyStackSettings& settings,
                                                      tessel::internal::StringComparator comparator) {
  tessel::internal::EngineSettings engine;
  // Any non-zero interval, even a negative one, turns this on. The test uses the narrowed value,
  // as tesselServiceSettings does for its own fullPruneInterval, so engine and service agree:
  // 4294967296 narrows to 0 and is off for both.
  engine.twoLevelPrune = low32(settings.fullPruneInterval) != 0;
  engine.incrementalPrune = settings.optimizedSubscriberInvalidationPruning;
  engine.fieldPruning = settings.enableFieldPruning;
  engine.trimCandidates = false;
  engine.trackFieldPruneCandidates = false;
  engine.fieldPruneMinimumFields = low32(settings.fieldPruningNodeSizeThreshold);
  engine.fieldPruneInterval = low32(settings.fieldPruningInterval);
  engine.snapshotRefreshThreshold = low32(settings.optimisticSnapshotUpdateInterval);
  engine.retention = false;
  engine.stringComparator = std::move(comparator);
  return engine;
}

// The two prune intervals are narrowed to 32 bits, while the queue latency is passed on without
// low32.
tessel::consistency::ServiceSettings tesselServiceSettings(const TesselConsistencyStackSettings& settings) {
  tessel::consistency::ServiceSettings service;
  service.pruneInterval = low32(settings.pruneInterval);
  service.deferNotifications = settings.queueOptimizer;
  service.maxQueueLatencyMs = settings.queueHealthCheckMs;
  service.usePriorities = settings.qosConsistencyOperations;
  service.fullPruneInterval = low32(settings.fullPruneInterval);
  service.deferPruneWhileBusy = settings.pruneOnIdle;
  service.deferWhileCountedPending = false;
  service.persistInterval = -1;  // persistence off: no path provider, no persist executor
  return service;
}

// Both variants carry the same name; the flag decides only whether the executor is given the
// global utility queue or left to its default.
std::shared_ptr<tessel::SerialAsyncExecutor> makeTesselConsistencyExecutor(bool utilityQueue) {
  if (utilityQueue) {
    return std::make_shared<tessel::SerialAsyncExecutor>(
        kExecutorName, platform::dispatch::globalQueue(platform::dispatch::QoS::Utility));
  }
  return std::make_shared<tessel::SerialAsyncExecutor>(kExecutorName);
}

// Created on first use, which the language makes safe across threads, and never deleted, so
// references to it stay valid even while other static objects are being destroyed at exit.
halvern::cdn_cache_key::CacheKeyGenerator& sharedCdnCacheKeyGenerator() {
  static auto* generator =
      new halvern::cdn_cache_key::CacheKeyGenerator(std::make_shared<halvern::cdn_cache_key::CacheKeyGeneratorLogger>());
  return *generator;
}

// The generator is shared by the whole process, so once it holds a configuration, text from later
// sessions is ignored. The check under the shared lock keeps that usual case from needing the
// exclusive one.
void configureSharedCdnCacheKeyGenerator(const std::string& configText) {
  auto& generator = sharedCdnCacheKeyGenerator();
  {
    std::shared_lock lock(generator.mutex);
    if (generator.config) return;
  }
  {
    std::lock_guard lock(generator.mutex);
    // exchange returns the old value, so exactly one caller sees false and does the first parse.
    // Callers that find it already true leave the block, which releases the lock, and parse below.
    // They get there when the first parse left no configuration, or when they passed the check
    // above before it finished.
    if (!generator.initialized.exchange(true)) {
      // The first configuration is parsed under the lock taken here.
      (void)halvern::cdn_cache_key::parseConfig(generator, configText, true, false);
      return;
    }
  }
  (void)halvern::cdn_cache_key::parseConfig(generator, configText, true, true);
}

// Compares the keys derived from two URLs, not their text, so different URLs can count as equal.
// The result depends on the shared generator's configuration. The engine receives this function as
// its string comparator.
bool cdnUrlsHaveSameCacheKey(const std::string& a, const std::string& b) {
  auto& generator = sharedCdnCacheKeyGenerator();
  return halvern::cdn_cache_key::generateCacheKey(generator, a, "") ==
         halvern::cdn_cache_key::generateCacheKey(generator, b, "");
}

// The session itself serves as the settings holder. The settings are read once here, so later
// changes to the values do not reach a stack already built.
std::shared_ptr<XQTesselGraphQLConsistency> makeConsistencyStack(const std::shared_ptr<QMUserSession>& session) {
  return makeConsistencyStack(session, readTesselConsistencyStackSettings(session.get()));
}

// Builds from the inside out: engine, optional hook, service, GraphQL service, analytics layer and
// finally the facade. The cache key generator is configured first, because the engine's comparator
// relies on it.
std::shared_ptr<XQTesselGraphQLConsistency> makeConsistencyStack(const std::shared_ptr<QMUserSession>& session,
                                                                 const TesselConsistencyStackSettings& settings) {
  configureSharedCdnCacheKeyGenerator(settings.cdnCacheKeyConfig);

  auto engine = std::make_shared<tessel::internal::Engine>(tesselEngineSettings(settings, &cdnUrlsHaveSameCacheKey));
  // From here on hooked.engine must be used: the hook may return a different engine, and passing
  // the local one to the service would bypass it.
  TesselEngineHookResult hooked = consultEngineHook(session, engine);
  auto executor = makeTesselConsistencyExecutor(settings.utilityEngineQueue);
  auto service = tessel::consistency::Service::make(hooked.engine, executor, tesselServiceSettings(settings));
  auto graphql = std::make_shared<tessel::graphql::ConsistencyService>(service);
  // The analytics layer gets only a raw pointer, so the logger has to outlive it. The owning
  // pointer is moved into the facade at the end.
  auto markerLogger = halvern::perflogger::mrkSharedLogger(kMRKSharedLoggerSelector);
  auto analytics = std::make_shared<tessel::graphql::AnalyticsConsistencyService>(graphql, markerLogger.get());

  // Stays null when the switch is off, and the facade is then built without a block list. When it
  // is on, the wrapper lives only inside the branch and just its inner list is passed on.
  tessel::graphql::ConsistencyBlockListPtr blocklist;
  if (settings.subscriptionBlocklist) {
    auto wrapper =
        std::make_shared<XQTesselGraphQLConsistencyBlockList>(tessel::graphql::defaultConsistencyBlockList());
    blocklist = wrapper->blocklist();
  }
  return std::make_shared<XQTesselGraphQLConsistency>(std::move(analytics), hooked.enableTreeJsonEncoding,
                                                      std::move(blocklist), settings.lambdaSubscribe,
                                                      std::move(markerLogger));
}

std::shared_ptr<XQTesselGraphQLConsistency> QMUserSessionTesselConsistency(
    const std::shared_ptr<QMUserSession>& session) {
  // makeConsistencyStack is overloaded, so its address alone is ambiguous; the typed pointer picks
  // the version that takes only a session. The session must not be null, as it is dereferenced
  // unchecked.
  std::shared_ptr<XQTesselGraphQLConsistency> (*initializer)(const std::shared_ptr<QMUserSession>&) =
      &makeConsistencyStack;
  return session->valueWithInitializer(initializer);
}

// The initializer asks the same session for its consistency stack, so valueWithInitializer is
// entered again while this value is being made and has to allow such nesting.
std::shared_ptr<QMBatchTesselUpdater> QMUserSessionBatchTesselUpdater(const std::shared_ptr<QMUserSession>& session) {
  return session->valueWithInitializer(&makeBatchTesselUpdater);
}
