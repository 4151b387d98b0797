// The consistency service (service.h).
#include "tessel/consistency/service.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/dispatch/clock.h"

namespace tessel::consistency {
namespace {

// Labels for the posted tasks. They go through Service::post onto the service's executor, except
// kWrappedUpdater and kLookupCallback, which name tasks posted straight to the executor the caller
// supplied for its callback.
constexpr const char* kCleanup = "consistency::Service::cleanup";
constexpr const char* kInitiate = "consistency::Service::initiate";
constexpr const char* kPublishAndSubscribe = "consistency::Service::_publishAndSubscribe";
constexpr const char* kUpdateSubscription = "consistency::Service::updateSubscription";
constexpr const char* kLookup = "consistency::Service::lookup";
constexpr const char* kPublish = "consistency::Service::publish";
constexpr const char* kPublishLambda = "consistency::Service::publishLambda";
constexpr const char* kApply = "consistency::Service::apply";
constexpr const char* kOptimisticallyMutate = "consistency::Service::optimisticallyMutate";
constexpr const char* kCommit = "consistency::Service::optimisticallyMutate::commitFn";
constexpr const char* kPrune = "consistency::Service::maybeSchedulePrune";
constexpr const char* kPersist = "consistency::Service::maybeSchedulePersist";
constexpr const char* kRetain = "consistency::Service::retainNodeKeys";
constexpr const char* kSetPublishPostProcessor = "consistency::Service::setPublishPostProcessor";
constexpr const char* kSetPruningPostProcessor = "consistency::Service::setPruningPostProcessor";
constexpr const char* kScheduleFlush = "consistency::Service::_scheduleFlushOfDeferredUpdates";
constexpr const char* kFlush = "consistency::Service::_flushDeferredUpdates";
constexpr const char* kWrappedUpdater = "consistency::Service::wrappedUpdater";
constexpr const char* kLookupCallback = "consistency::Service::lookup::callback";

bool computesFields(const LayeredService::ProviderPtr& provider) {
  return provider && provider->recordActiveFields;
}

// The provider's own set when it does not compute one.
std::shared_ptr<ActiveFields> fixedFields(const LayeredService::ProviderPtr& provider) {
  // Null stands for three cases: no provider, one that computes its fields, or one whose set is
  // null.
  return provider && !provider->recordActiveFields ? provider->activeFields : nullptr;
}

// The fields `provider` observes in `store`: its fixed set, or the set it computes (an empty set
// without a provider, so the subscriber is registered and observes nothing).
ActiveFieldsPtr activeFieldsFor(const ActiveFieldsProvider* provider, const NodeStore& store) {
  // A fixed set is returned as it is, without a look at `store`. A provider with neither a set nor
  // a function ends up with the empty set, like no provider.
  if (provider != nullptr && !provider->recordActiveFields && provider->activeFields) return provider->activeFields;
  std::shared_ptr<ActiveFields> fields = makeStringActiveFields();
  if (provider != nullptr && provider->recordActiveFields) provider->recordActiveFields(fields, store);
  return fields;
}

NodeStorePtr orEmpty(NodeStorePtr store) { return store ? std::move(store) : makeEmptyNodeStore(); }

// The snapshot's data for the nodes of `store`: with `storeOverrides` the given store's fields win,
// otherwise they only add what the snapshot lacks. A provider that computes its fields keeps what
// those fields reach.
NodeStore combineWithSnapshot(const NodeStore& snapshot, const NodeStorePtr& store,
                              const LayeredService::ProviderPtr& provider, bool storeOverrides) {
  const NodeStorePtr given = orEmpty(store);
  // The store passed second wins where both have a field, so the two orders give the two meanings
  // of storeOverrides.
  const MergingReadonlyNodeStore merged = storeOverrides ? MergingReadonlyNodeStore(snapshot, *given, true)
                                                         : MergingReadonlyNodeStore(*given, snapshot, true);
  if (computesFields(provider)) return reachableNodes(*provider, merged);
  // Without computed fields the result can hold keys of `given` and no others; snapshot nodes it
  // does not name are left out.
  NodeStore result;
  result.reserve(given->size());
  for (const auto& [key, node] : *given) {
    if (NodePtr combined = merged.get(key)) result.put(std::move(combined));
  }
  return result;
}

// `deferred` comes separately because it is decided when the task runs, not when the caller fills
// in the request. The update kind, the critical flag and the filter settings are not copied, as
// the service acts on them itself.
internal::Request engineRequest(const LayeredService::Request& request, bool deferred) {
  internal::Request result;
  result.sourceName = request.sourceName;
  result.secondName = request.secondName;
  result.debugSourceName = request.debugSourceName;
  result.sourceModule = request.sourceModule;
  result.isUpdateFromMutation = request.isUpdateFromMutation;
  result.deferred = deferred;
  result.carriedFlag = request.carriedFlag;
  result.connectionInfo = request.connectionInfo;
  result.nodeKey = request.nodeKey;
  return result;
}

}  // namespace

// The methods capture weak_from_this(), which yields a usable pointer only when a shared_ptr owns
// the service, so a service has to be owned like this.
std::shared_ptr<Service> Service::make(std::shared_ptr<internal::LayeredEngine> engine,
                                       std::shared_ptr<AsyncExecutor> executor, ServiceSettings settings) {
  return std::make_shared<Service>(std::move(engine), std::move(executor), std::move(settings));
}

// The snapshot is seeded through the member engine_, since the parameter has been moved from by
// then. engine_ therefore has to be declared before snapshot_, and the engine must not be null.
Service::Service(std::shared_ptr<internal::LayeredEngine> engine, std::shared_ptr<AsyncExecutor> executor,
                 ServiceSettings settings)
    : engine_(std::move(engine)),
      snapshot_(std::make_shared<OptimisticSnapshotHolder>(engine_->currentStore())),
      executor_(std::move(executor)),
      settings_(std::move(settings)) {}

// Waiting tasks that lock a weak pointer find the service gone and return without doing their
// work. This one cannot use weak_from_this(), which has expired by now.
Service::~Service() {
  // The task holds the engine, so subscribers are cancelled after every task queued before it.
  post([engine = engine_] { engine->cancelAll(); }, kCleanup, 0);
}

// ---- Queue bookkeeping ------------------------------------------------------------------------

void Service::post(std::function<void()> task, const char* name, int32_t priority) {
  if (settings_.usePriorities) {
    executor_->post(task, name, priority);
  } else {
    executor_->post(task, name);
  }
}

// Called on the posting thread before the task is queued, so a task already running sees what
// waits behind it. Each count() needs an uncount() with the same `critical` value, or the counters
// never return to zero and work keeps being put off.
void Service::count(bool critical) {
  pendingTotal_.fetch_add(1);
  if (settings_.deferWhileCountedPending) pendingCounted_.fetch_add(1);
  if (critical) pendingCritical_.fetch_add(1);
}

void Service::uncount(bool critical) {
  pendingTotal_.fetch_sub(1);
  if (settings_.deferWhileCountedPending) pendingCounted_.fetch_sub(1);
  if (critical) pendingCritical_.fetch_sub(1);
}

// Taken when a task is posted and carried inside it; enqueuedAt is the moment from which
// shouldDefer measures the wait.
internal::QueueState Service::queueState() const {
  internal::QueueState state;
  state.enabled = settings_.deferNotifications;
  state.enqueuedAt = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(platform::monotonicNanos()));
  state.maxQueueLatencyMs = settings_.maxQueueLatencyMs;
  state.deferWhileCountedPending = settings_.deferWhileCountedPending;
  return state;
}

// Asked on the executor after the task has taken itself off the counters, so a positive counter
// means other work is waiting.
bool Service::shouldDefer(const internal::QueueState& state) const {
  if (!state.enabled) return false;
  if (state.deferWhileCountedPending && pendingCounted_.load() > 0) return true;
  const auto now = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(platform::monotonicNanos()));
  const int64_t waitedNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - state.enqueuedAt).count();
  // With a limit of 50 ms, a wait of 50,000,000 ns does not count as too long, and one nanosecond
  // more does.
  if (waitedNanos > state.maxQueueLatencyMs * 1'000'000) return true;
  return pendingCritical_.load() > 0;
}

void Service::runEngineOperation(const NodeStore& store, const internal::Request& request, int32_t updateKind) {
  const std::optional<EngineOperation> operation = engineOperationForUpdateKind(updateKind);
  if (!operation) return;  // an unknown kind selects nothing
  switch (*operation) {
    case EngineOperation::Publish:
      return engine_->publish(store, request);
    // The last argument tells the engine whether to run the publish post-processor; the two
    // passive operations differ in nothing else here.
    case EngineOperation::PassivePublish:
      return engine_->passivePublish(store, request, true);
    case EngineOperation::Supplement:
      return engine_->supplement(store, request);
    case EngineOperation::PassivePublishWithoutPostProcessor:
      return engine_->passivePublish(store, request, false);
  }
}

// Belongs after the engine call in the same task: without it, optimisticSnapshot, readSnapshot and
// lookupInSnapshot would go on returning the data from before the task.
void Service::storeSnapshot() { snapshot_->store(engine_->lastSnapshot()); }

// ---- Publishing -------------------------------------------------------------------------------

void Service::publish(NodeStorePtr store, const ProviderPtr& provider, const Request& request) {
  count(request.critical);
  store = orEmpty(std::move(store));
  if (std::shared_ptr<ActiveFields> fixed = fixedFields(provider)) {
    // A fixed set can be applied without the engine, so the store is cut down here on the calling
    // thread. A computed set is worked out in the task.
    store = makeSharedNodeStoreMoved(projectStoreOnActiveFields(*store, *fixed, kProjectNamedFields));
  }
  const internal::QueueState state = queueState();
  post(
      [weak = weak_from_this(), store, provider, request, state] {
        const std::shared_ptr<Service> self = weak.lock();
        if (!self) return;
        self->uncount(request.critical);
        // Critical requests skip the test, so they are not deferred however long they have waited.
        const bool deferred = !request.critical && self->shouldDefer(state);
        NodeStorePtr published = store;
        if (computesFields(provider) && request.filterToActiveFields) {
          auto fields = makeStringActiveFields();
          provider->recordActiveFields(fields, *published);
          // An empty set is not applied, so when the provider records no node the store goes out
          // whole.
          if (fields->nodeCount() > 0) {
            published = makeSharedNodeStoreMoved(projectStoreOnActiveFields(*published, *fields, request.filterOption));
          }
        }
        self->runEngineOperation(*published, engineRequest(request, deferred), request.updateKind);
        self->storeSnapshot();
        if (deferred) self->scheduleFlush();
      },
      kPublish, request.critical ? 1 : 0);
  // Queued behind the publish on the same serial executor, so pruning and writing see the new
  // data.
  maybeSchedulePrune(false, false, false);
  maybeSchedulePersist(request.isUpdateFromMutation);
}

void Service::publish(NodeStorePtr store, const Request& request) { publish(std::move(store), nullptr, request); }

void Service::publishLambda(internal::MutationFunction mutation, NodeKey&& key, NodeStorePtr store,
                            const Request& request) {
  count(request.critical);
  post(
      [weak = weak_from_this(), mutation = std::move(mutation), key, store = orEmpty(std::move(store)), request] {
        const std::shared_ptr<Service> self = weak.lock();
        if (!self) return;
        self->uncount(request.critical);
        // Without a mutation the engine is left alone, but the task still has to run, because
        // count() has been called and must be undone.
        if (mutation) {
          self->engine_->publishLambda(mutation, key, *store, request.sourceName, request.debugSourceName);
        }
        self->storeSnapshot();
      },
      kPublishLambda, request.critical ? 1 : 0);
}

void Service::apply(internal::MutationFunction mutation, const Request& request) {
  count(request.critical);
  post(
      [weak = weak_from_this(), mutation = std::move(mutation), request] {
        const std::shared_ptr<Service> self = weak.lock();
        if (!self) return;
        self->uncount(request.critical);
        if (mutation) self->engine_->apply(mutation, request.sourceName, request.debugSourceName);
        self->storeSnapshot();
      },
      kApply, request.critical ? 1 : 0);
}

std::unique_ptr<OptimisticMutationHandle> Service::optimisticallyMutate(internal::MutationFunction mutation,
                                                                        const Request& request) {
  // Shared by the queued task and the handle's commit, so both name the same mutation to the
  // engine. The serial queue runs the task first, since commit can be called no earlier than the
  // handle is returned.
  auto pending = std::make_shared<internal::OptimisticMutation>();
  pending->apply = std::move(mutation);
  pending->name = request.sourceName;
  count(request.critical);
  post(
      [weak = weak_from_this(), pending, critical = request.critical] {
        const std::shared_ptr<Service> self = weak.lock();
        if (!self) return;
        self->uncount(critical);
        if (pending->apply) self->engine_->optimisticallyMutate(pending);
        self->storeSnapshot();
      },
      kOptimisticallyMutate, request.critical ? 1 : 0);

  auto handle = std::make_unique<OptimisticMutationHandle>();
  handle->mutation = pending;
  handle->commit = [weak = weak_from_this(), pending](const NodeStorePtr& confirmed) {
    const std::shared_ptr<Service> self = weak.lock();
    if (!self) return;
    // The commit counts as critical whatever the original request said, so with deferral enabled,
    // non-critical publishes ahead of it hold their notifications back.
    self->count(true);
    self->post(
        [weak, pending, confirmed] {
          const std::shared_ptr<Service> service = weak.lock();
          if (!service) return;
          service->uncount(true);
          service->engine_->commit(pending, confirmed);
          service->storeSnapshot();
        },
        kCommit, 1);
  };
  // Meant to be called after commit: its task is then queued behind the commit's and writes the
  // confirmed data. It counts towards the persist interval like a publish from a mutation.
  handle->afterCommit = [weak = weak_from_this()] {
    if (const std::shared_ptr<Service> self = weak.lock()) self->maybeSchedulePersist(true);
  };
  return handle;
}

// ---- Subscriptions ------------------------------------------------------------------------------

std::shared_ptr<internal::EngineSubscriber> Service::makeSubscriber(const NodeStorePtr& store,
                                                                     const ProviderPtr& provider,
                                                                     UpdateCallback callback, ExecutorPtr executor,
                                                                     const Request& request) {
  std::shared_ptr<internal::SubscriberImpl> impl = engine_->createSubscriberImpl();
  auto subscriber = std::make_shared<internal::EngineSubscriber>(impl, provider, request.deliverChangedNodes);
  subscriber->store = store;
  // Weak, because the callback is stored in `impl`, which the subscriber was built from; a strong
  // pointer could make the subscriber keep itself alive.
  std::weak_ptr<internal::Subscriber> weakSubscriber = subscriber;
  auto shared = std::make_shared<const UpdateCallback>(std::move(callback));
  // Called by the engine on the service's executor; the caller's callback runs on its own.
  impl->setCallback([shared, executor = std::move(executor), weakSubscriber](
                        const NodeStorePtr& view, const ActiveFieldsPtr& fields, internal::UpdateSummary&& summary) {
    // std::function needs a copyable closure, so the summary sits behind a shared pointer that
    // copies of the task share. The task moves the contents out, which makes it good for a single
    // run.
    auto carried = std::make_shared<internal::UpdateSummary>(std::move(summary));
    executor->post(
        [shared, view, fields, carried, weakSubscriber] {
          auto update = std::make_unique<Update>(Update{view, fields, weakSubscriber});
          (*shared)(std::move(update), UpdateSummary{std::move(carried->entries), std::move(carried->changedNodes)});
        },
        kWrappedUpdater);
  });
  return subscriber;
}

std::unique_ptr<Update> Service::subscribeWithTask(const char* taskName, StoreFactory factory, NodeStorePtr store,
                                                   const ProviderPtr& provider, UpdateCallback callback,
                                                   ExecutorPtr executor, const Request& request) {
  // The subscriber is created here rather than in the task, so the returned handle can refer to it
  // at once; the engine learns of it when the task reaches subscribeOrUpdate.
  std::shared_ptr<internal::EngineSubscriber> subscriber =
      makeSubscriber(store, provider, std::move(callback), std::move(executor), request);
  count(request.critical);
  const internal::QueueState state = queueState();
  post(
      [weak = weak_from_this(), factory = std::move(factory), store, provider, subscriber, request, state] {
        const std::shared_ptr<Service> self = weak.lock();
        if (!self) return;
        self->uncount(request.critical);
        NodeStorePtr initial = store;
        if (factory) {
          // The factory runs on the service's executor, so costly building does not hold up the
          // caller. Its store replaces the null one the subscriber was created with.
          initial = orEmpty(factory());
          subscriber->store = initial;
        }
        initial = orEmpty(std::move(initial));
        const ActiveFieldsPtr fields = activeFieldsFor(provider.get(), *initial);
        if (request.filterToActiveFields) {
          initial = makeSharedNodeStoreMoved(projectStoreOnActiveFields(*initial, *fields, request.filterOption));
        }
        const bool deferred = !request.critical && self->shouldDefer(state);
        // Data goes in before the subscriber is registered, so that subscribeOrUpdate works on an
        // engine that has already taken it.
        self->runEngineOperation(*initial, engineRequest(request, deferred), request.updateKind);
        self->engine_->subscribeOrUpdate(subscriber, fields, deferred);
        self->storeSnapshot();
        if (deferred) self->scheduleFlush();
      },
      taskName, request.critical ? 1 : 0);
  maybeSchedulePrune(false, false, false);
  // Returned without waiting for the task: for initiate() the store is null, and for a provider
  // that computes its fields so are the fields.
  return std::make_unique<Update>(Update{std::move(store), fixedFields(provider), subscriber});
}

std::unique_ptr<Update> Service::publishAndSubscribe(NodeStorePtr store, const ProviderPtr& provider,
                                                     UpdateCallback callback, ExecutorPtr executor,
                                                     const Request& request) {
  if (callback && executor) {
    return subscribeWithTask(kPublishAndSubscribe, nullptr, std::move(store), provider, std::move(callback),
                             std::move(executor), request);
  }
  // Nobody to tell: only the data counts, and a plain publish would wake other subscribers as if
  // the server had sent it.
  Request published = request;
  if (published.updateKind == 0) published.updateKind = 1;
  publish(store, provider, published);
  return std::make_unique<Update>(Update{std::move(store), nullptr, {}});
}

std::unique_ptr<Update> Service::initiate(StoreFactory factory, const ProviderPtr& provider, UpdateCallback callback,
                                          ExecutorPtr executor, const Request& request) {
  // Without all three there is nothing to subscribe: an empty handle, and nothing queued.
  if (!factory || !callback || !executor) return std::make_unique<Update>();
  return subscribeWithTask(kInitiate, std::move(factory), nullptr, provider, std::move(callback), std::move(executor),
                           request);
}

std::unique_ptr<Update> Service::subscribe(NodeStorePtr store, const ProviderPtr& provider, UpdateCallback callback,
                                           ExecutorPtr executor, const Request& request) {
  if (request.lookUpFirst) {
    // Runs on the calling thread against the last stored snapshot. For update kind 2 the
    // snapshot's fields win over the given store's; for other kinds the given store wins.
    store = makeSharedNodeStoreMoved(lookupInSnapshot(store, provider, request.updateKind != 2));
  }
  return publishAndSubscribe(std::move(store), provider, std::move(callback), std::move(executor), request);
}

void Service::updateSubscription(NodeStorePtr store, const ActiveFieldsProvider& provider,
                                 const std::shared_ptr<const Update>& update, const std::string& reason,
                                 const std::string& secondName) {
  // Counted in the total alone, so the task must lower that counter by hand: uncount() would also
  // lower pendingCounted_ when deferWhileCountedPending is on, and take it below what was added.
  pendingTotal_.fetch_add(1);
  const internal::QueueState state = queueState();
  // The provider is copied because the task may outlive the caller's reference.
  post(
      [weak = weak_from_this(), store = orEmpty(std::move(store)), provider = std::make_shared<ActiveFieldsProvider>(provider),
       update, reason, secondName, state] {
        const std::shared_ptr<Service> self = weak.lock();
        if (!self) return;
        self->pendingTotal_.fetch_sub(1);
        const ActiveFieldsPtr fields = activeFieldsFor(provider.get(), *store);
        const bool deferred = self->shouldDefer(state);
        internal::Request request;
        request.sourceName = reason;
        request.secondName = secondName;
        request.debugSourceName = "UpdateSubscription";
        request.deferred = deferred;
        self->engine_->supplement(*store, request);
        if (update) {
          // If the subscriber is gone, or is not an EngineSubscriber, the data has still been
          // added and nothing is registered.
          if (auto subscriber = std::dynamic_pointer_cast<internal::EngineSubscriber>(update->subscriber.lock())) {
            self->engine_->subscribeOrUpdate(subscriber, fields, deferred);
          }
        }
        self->storeSnapshot();
        if (deferred) self->scheduleFlush();
      },
      kUpdateSubscription, 0);
  maybeSchedulePrune(false, false, false);
}

// ---- Reading ----------------------------------------------------------------------------------

void Service::lookup(const NodeStorePtr& store, const ProviderPtr& provider, UpdateCallback callback,
                     ExecutorPtr executor) {
  if (!callback || !executor) return;  // nobody to answer
  pendingTotal_.fetch_add(1);
  post(
      [weak = weak_from_this(), store, provider, callback = std::move(callback), executor = std::move(executor)] {
        const std::shared_ptr<Service> self = weak.lock();
        if (!self) return;
        self->pendingTotal_.fetch_sub(1);
        // Read on the executor, so publishes queued before this lookup have run, unlike in
        // lookupInSnapshot. The false argument below lets the current data win over the given
        // store.
        const NodeStorePtr current = self->engine_->currentStore();
        NodeStorePtr result = makeSharedNodeStoreMoved(combineWithSnapshot(*current, store, provider, false));
        executor->post(
            [callback, result] {
              // The answer carries one entry marked as a lookup, and an update without fields or
              // subscriber, as nothing was registered.
              internal::UpdateSummaryEntry entry;
              entry.request.debugSourceName = "ConsistencyLookup";
              UpdateSummary summary;
              summary.entries.push_back(std::move(entry));
              callback(std::make_unique<Update>(Update{result, nullptr, {}}), std::move(summary));
            },
            kLookupCallback);
      },
      kLookup, 1);
}

// Answers at once on the calling thread, from the snapshot last stored; work still queued is not
// in it.
NodeStore Service::lookupInSnapshot(const NodeStorePtr& store, const ProviderPtr& provider, bool storeOverrides) {
  return combineWithSnapshot(*snapshot_->load(), store, provider, storeOverrides);
}

void* Service::readSnapshot(const SnapshotReader& reader, void* argument) {
  // The temporary from load() keeps the snapshot alive until the reader returns; a reader that
  // hands out pointers into it must hold a reference of its own.
  return reader ? reader(snapshot_->load(), argument) : nullptr;
}

NodeStorePtr Service::optimisticSnapshot() const { return snapshot_->load(); }

int64_t Service::subscriberCount() const { return engine_->subscriberCount(); }

// ---- Deferred notifications -------------------------------------------------------------------

void Service::scheduleFlush() {
  bool expected = false;
  // One flush chain at a time: while the flag is set, further deferred tasks rely on the flush
  // already queued.
  if (!flushScheduled_.compare_exchange_strong(expected, true)) return;
  post(
      [weak = weak_from_this(), state = queueState()] {
        if (const std::shared_ptr<Service> self = weak.lock()) self->flushDeferred(kFlushRetries, state);
      },
      kScheduleFlush, 0);
}

// Runs on the executor. Queue delay postpones the flush at most `retries` more times; a pending
// critical request postpones it until that request has run.
void Service::flushDeferred(int32_t retries, const internal::QueueState& state) {
  const auto again = [this](int32_t remaining) {
    post(
        [weak = weak_from_this(), remaining, state = queueState()] {
          if (const std::shared_ptr<Service> self = weak.lock()) self->flushDeferred(remaining, state);
        },
        kFlush, 0);
  };
  // Starting from 2 retries, queue delay can postpone twice, 2 to 1 to 0; at 0 only a critical
  // request still can. Critical postponements use up retries too. The floor of 0 matters, since -1
  // would pass the `retries != 0` test and let delay postpone again.
  if (pendingCritical_.load() > 0 || (retries != 0 && pendingTotal_.load() > 0 && shouldDefer(state))) {
    again(std::max(retries - 1, 0));
    return;
  }
  // Handled in batches: while the engine reports more to do, a new task is queued with the same
  // retries, so waiting work gets its turn in between.
  if (engine_->flushDeferred(kFlushBatch)) {
    // Cleared on the executor, where the deferring tasks also run, so none can add work between
    // the last batch and this line.
    flushScheduled_.store(false);
    return;
  }
  again(retries);
}

// ---- Pruning, persistence, retention --------------------------------------------------------

void Service::maybeSchedulePrune(bool force, bool forceFull, bool forceFieldPrune) {
  const int32_t interval = settings_.pruneInterval;
  // A negative interval turns pruning off, even for forced calls; 0 schedules on every call.
  if (interval < 0) return;
  // Set when an earlier full prune gave way to waiting work; this call then skips the counting and
  // schedules a full one.
  const bool putOff = settings_.deferPruneWhileBusy && prunePending_.load();
  if (!putOff && !force && interval != 0) {
    // With an interval of 3, calls 1 and 2 return, and call 3 goes on and resets the counter.
    // Testing for equality lets a single call through when several threads pass the mark before
    // the reset.
    if (pruneCallCounter_.fetch_add(1) + 1 != interval) return;
  }
  pruneCallCounter_.store(0);
  // The counter is last in the chain, so it advances only when nothing else has already made the
  // prune full. With fullPruneInterval 4, three partial prunes are followed by a full one.
  const bool full = putOff || settings_.fullPruneInterval == 0 || forceFull ||
                    fullPruneCounter_.fetch_add(1) + 1 >= settings_.fullPruneInterval;
  if (full) fullPruneCounter_.store(0);
  // Holds the engine and the snapshot holder themselves, so in the first case below the prune
  // completes even if the service has been destroyed.
  post(
      [weak = weak_from_this(), engine = engine_, holder = snapshot_, full, force, forceFieldPrune,
       deferWhileBusy = settings_.deferPruneWhileBusy] {
        const internal::PruneOptions options{!full, forceFieldPrune};
        if (!deferWhileBusy || force) {
          engine->prune(options);
          holder->store(engine->lastSnapshot());
          return;
        }
        const std::shared_ptr<Service> self = weak.lock();
        if (!self) return;
        // A full prune gives way while counted tasks wait; a partial one runs regardless. Prune
        // tasks are not counted, so they do not hold each other up.
        if (full && self->pendingTotal_.load() > 0) {
          self->prunePending_.store(true);  // the next call schedules it again
          return;
        }
        engine->prune(options);
        holder->store(engine->lastSnapshot());
        self->prunePending_.store(false);
      },
      kPrune, 0);
}

void Service::maybeSchedulePersist(bool eligible) {
  const int32_t interval = settings_.persistInterval;
  if (interval < 0 || !eligible || !settings_.persistExecutor || !settings_.pathProvider) return;
  // Ineligible calls have returned above without counting: with an interval of 5, the fifth
  // eligible call schedules the write, whatever plain publishes came between.
  if (interval != 0 && persistCounter_.fetch_add(1) + 1 != interval) return;
  persistCounter_.store(0);
  post(
      [weak = weak_from_this()] {
        const std::shared_ptr<Service> self = weak.lock();
        if (!self) return;
        // Called on the service's executor, where the engine's store is copied between operations;
        // the file itself is written on persistExecutor.
        self->engine_->persist(self->settings_.pathProvider->pathForStash(kPersistStashIdentifier),
                               self->settings_.persistExecutor);
      },
      kPersist, 0);
}

void Service::retainNodeKeys(const std::string& sourceName, const NodeStore& store) {
  // The store is copied because the task may run after the caller's reference has ended.
  post(
      [weak = weak_from_this(), sourceName, store = makeSharedNodeStoreCopy(store)] {
        if (const std::shared_ptr<Service> self = weak.lock()) self->engine_->retainNodeKeys(sourceName, *store);
      },
      kRetain, 0);
}

// Set through the queue, so publishes posted earlier still run with the former processor.
void Service::setPublishPostProcessor(internal::PublishPostProcessor processor) {
  post(
      [weak = weak_from_this(), processor = std::move(processor)] {
        if (const std::shared_ptr<Service> self = weak.lock()) self->engine_->setPublishPostProcessor(processor);
      },
      kSetPublishPostProcessor, 0);
}

// Queued like the publish processor: the engine's pruning state is touched on the executor alone,
// and prunes already waiting use the processor set before.
void Service::setPruningPostProcessor(internal::PruningPostProcessor processor) {
  post(
      [weak = weak_from_this(), processor = std::move(processor)] {
        if (const std::shared_ptr<Service> self = weak.lock()) self->engine_->setPruningPostProcessor(processor);
      },
      kSetPruningPostProcessor, 0);
}

}  // namespace tessel::consistency
