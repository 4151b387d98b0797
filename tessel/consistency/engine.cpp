// The consistency engine's publishing, optimistic mutations and subscriber notification
// (engine.h). Pruning, retention and persistence are in engine_prune.cpp.
#include "tessel/consistency/engine.h"

#include <algorithm>
#include <functional>

namespace tessel::internal {
namespace {

// The incoming fields that are absent from, or unequal to, the stored node's; null when all are
// equal, when both are the same node or when the keys differ.
NodePtr difference(const NodePtr& incoming, const NodePtr& stored) {
  // The pointer test also covers two nulls. Past it both nodes are dereferenced, so a caller must
  // not pass just one null; the callers here test the stored side first.
  if (incoming == stored || incoming->key() != stored->key()) return nullptr;
  std::unique_ptr<Node::Builder> changed;
  int32_t hint = 0;
  for (const FieldPtr& field : incoming->fields()) {
    if (hint >= 0) ++hint;
    const FieldPtr& current = stored->findFieldWithHint(field->name(), &hint);
    if (current && fieldsEqual(*field, current)) continue;
    // The builder is made at the first difference, so comparing equal nodes builds nothing. With
    // stored {a:1, b:2} and incoming {a:1, b:3, c:4} the result holds b:3 and c:4. A field that
    // only the stored node has is not reported.
    if (!changed) changed = std::make_unique<Node::Builder>(Node::Builder::keyOnly(*incoming));
    changed->setField(field);
  }
  return changed ? changed->build() : nullptr;
}

// `node` reduced to the fields `fields` selects on it when it gives a field list; null when no
// field is left.
NodePtr reduceToSelected(const NodePtr& node, const ActiveFields& fields, bool hasList) {
  if (!node || node->fields().empty()) return nullptr;
  if (!hasList) return node;
  const NodeKey key = node->key();
  // Counting first lets a node whose fields are all selected be returned as it is, shared rather
  // than rebuilt, and gives the exact size to reserve otherwise. The result never has an empty
  // field list, which callers rely on when they take fields().front().
  std::size_t kept = 0;
  for (const FieldPtr& field : node->fields()) kept += fields.hasField(key, field->name()) ? 1 : 0;
  if (kept == node->fields().size()) return node;
  if (kept == 0) return nullptr;
  Node::Builder reduced = Node::Builder::keyOnly(*node);
  reduced.reserve(kept);
  for (const FieldPtr& field : node->fields()) {
    if (fields.hasField(key, field->name())) reduced.setField(field);
  }
  return reduced.build();
}

// Labels the summary entry a subscriber gets when its own subscription or field update, rather
// than a publish, is what gives it data.
Request initialLookupRequest() {
  Request request;
  request.sourceName = "InitialLookup";
  request.debugSourceName = "Subscribe";
  return request;
}

Request mutationRequest(const std::string& name, const char* debugSourceName) {
  Request request;
  request.sourceName = name;
  request.debugSourceName = debugSourceName;
  request.isUpdateFromMutation = true;
  return request;
}

}  // namespace

// The first snapshot copies working_, so working_ must stay declared ahead of snapshot_ in the
// class: members are built in declaration order.
Engine::Engine(EngineSettings settings)
    : settings_(std::move(settings)), snapshot_(makeSharedNodeStoreCopy(working_)) {
  releasedKeys_.max_load_factor(1.0F);
  addedKeys_.max_load_factor(1.0F);
  fieldPruneCandidates_.max_load_factor(1.0F);
  incrementalCandidates_.max_load_factor(1.0F);
  retainedKeys_.max_load_factor(1.0F);
}

std::shared_ptr<SubscriberImpl> Engine::createSubscriberImpl() { return std::make_shared<SubscriberImpl>(); }

// ---- Merging -------------------------------------------------------------------------------

bool Engine::overrideMerge(const NodeStore& incoming, NodeStore& changes) {
  // Runs before the loop, while working_ still lacks the incoming keys that are new. The other
  // callers keep the same order.
  trackNewKeys(incoming);
  bool changed = false;
  for (const auto& [key, node] : incoming) {
    const NodePtr& stored = working_.find(key);
    if (!stored) {
      working_.put(node);
      changes.put(node);
    } else {
      NodePtr delta;
      NodePtr merged = mergeNodeFields(node, stored, &delta);
      if (!delta) continue;
      working_.put(std::move(merged));
      changes.put(std::move(delta));
    }
    if (settings_.trackFieldPruneCandidates) fieldPruneCandidates_.insert(key);
    changed = true;
  }
  // Counted once per merge, not per node, so the snapshot threshold is measured in merges.
  if (changed) noteChange();
  return changed;
}

// Unlike overrideMerge, this leaves trackNewKeys and noteChange to the caller, because `target`
// may be a private copy of the optimistic base instead of the working store.
bool Engine::fillInMerge(const NodeStore& incoming, NodeStore& target, NodeStore* changes) {
  bool changed = false;
  for (const auto& [key, node] : incoming) {
    const NodePtr& stored = target.find(key);
    if (!stored) {
      target.put(node);
      if (changes) changes->put(node);
      changed = true;
      continue;
    }
    NodePtr added;
    NodePtr merged = mergeNodes(node, stored, &added);
    if (!added) continue;
    target.put(std::move(merged));
    if (changes) changes->put(std::move(added));
    changed = true;
  }
  return changed;
}

void Engine::noteChange() {
  // The count is compared before it is raised. With a threshold of 0 every change refreshes the
  // snapshot at once; with 2, the first two changes only raise the count and the third copies the
  // store and resets it to 0.
  if (changesSinceSnapshot_++ >= settings_.snapshotRefreshThreshold) {
    snapshot_ = makeSharedNodeStoreCopy(working_);
    changesSinceSnapshot_ = 0;
  }
}

NodeStorePtr Engine::currentStore() {
  // Without changes since the last copy the same pointer is returned, which rebase uses to see
  // cheaply that nothing moved.
  if (changesSinceSnapshot_ >= 1) {
    snapshot_ = makeSharedNodeStoreCopy(working_);
    changesSinceSnapshot_ = 0;
  }
  return snapshot_;
}

// The working store becomes `base` + `published` + the pending mutations; `changes` receives
// what the published store changed and every node that differs between the view before and
// after, in either direction.
void Engine::rebase(const NodeStorePtr& base, const NodeStore* published, NodeStore& changes) {
  // Taken before working_ is overwritten, since this is the only record of what subscribers could
  // see until now.
  const NodeStorePtr oldView = currentStore();
  working_ = *base;
  // The base is itself an immutable store equal to the new working_, so it serves as the snapshot
  // without another copy.
  snapshot_ = base;
  changesSinceSnapshot_ = 0;
  // The published data goes in before any pending mutation is replayed, and the new base is
  // captured at that moment. Captured later, it would contain optimistic values that a commit
  // could no longer take back. With nothing pending no base is needed.
  if (published != nullptr && overrideMerge(*published, changes) && !pendingMutations_.empty()) {
    optimisticBase_ = currentStore();
  }
  // Replayed in the order they were queued, each one seeing the results of those before it. Their
  // individual changes are discarded because the comparison of the two views below finds the net
  // effect.
  for (const auto& mutation : pendingMutations_) {
    NodeStore ignored;
    const NodeStorePtr result = mutation->apply(working_).first;
    if (result) overrideMerge(*result, ignored);
  }
  const NodeStorePtr newView = currentStore();
  if (newView == oldView) return;
  for (const auto& [key, node] : *newView) {
    const NodePtr& old = oldView->find(key);
    // An untouched node is the same object in both views, so the pointer test spares most field
    // comparisons when little has changed.
    if (old == node) continue;
    NodePtr delta = old ? difference(node, old) : node;
    // An entry already recorded by the published merge is kept. As an example of what is added
    // here, if the base has a count of 5, a mutation showed 6 and it is then withdrawn, the old
    // view has 6, the new one 5, and the delta carries 5.
    if (delta && !changes.contains(key)) changes.put(std::move(delta));
  }
  for (const auto& [key, node] : *oldView) {
    if (!newView->contains(key)) changes.put(node);  // gone: its observers must hear of it
  }
}

void Engine::runPublishPostProcessor(const NodeStore& store, const Request& request) {
  // The snapshot is requested only when a processor is set, which avoids a store copy otherwise.
  // Publishing calls this after notifying, so the processor sees the state subscribers were just
  // told about.
  if (publishPostProcessor_) publishPostProcessor_(store, request, currentStore());
}

// ---- Publishing ----------------------------------------------------------------------------

void Engine::publish(const NodeStore& store, const Request& request) {
  NodeStore changes;
  if (pendingMutations_.empty() && !optimisticBase_) {
    if (overrideMerge(store, changes) && request.isUpdateFromMutation) retainNodeKeys(request.sourceName, changes);
  } else {
    rebase(optimisticBase_ ? optimisticBase_ : currentStore(), &store, changes);
  }
  if (!changes.empty()) notifySubscribers(changes, request, nullptr);
  runPublishPostProcessor(store, request);
}

// Adds data without notifying any subscriber or running the post-processor.
void Engine::supplement(const NodeStore& store, const Request&) {
  trackNewKeys(store);
  bool changed = fillInMerge(store, working_, nullptr);
  // The base must be filled in as well: the next rebase resets the working store to it, and data
  // added only to working_ would vanish. The base is shared and immutable, so a copy is changed
  // and then put in its place.
  if (optimisticBase_) {
    NodeStore base = *optimisticBase_;
    if (fillInMerge(store, base, nullptr)) optimisticBase_ = makeSharedNodeStoreMoved(std::move(base));
  }
  if (changed) noteChange();
}

// Takes in data only where it matters to what is already held. With nothing pending, a store that
// shares no key with the working store is not merged, and one that does is merged only if some
// subscriber observes a change.
void Engine::passivePublish(const NodeStore& store, const Request& request, bool runPostProcessor) {
  if (pendingMutations_.empty()) {
    // Walking the smaller side bounds the lookups: 3 incoming nodes against 10,000 held ones need
    // at most 3.
    const NodeStore& smaller = store.size() <= working_.size() ? store : working_;
    const NodeStore& larger = &smaller == &store ? working_ : store;
    const bool overlaps =
        std::any_of(smaller.begin(), smaller.end(), [&](const auto& entry) { return larger.contains(entry.first); });
    if (overlaps) {
      NodeStore changes;
      for (const auto& [key, node] : store) {
        const NodePtr& stored = working_.find(key);
        NodePtr delta = stored ? difference(node, stored) : node;
        if (delta) changes.put(std::move(delta));
      }
      if (!changes.empty()) {
        // The data reaches the working store only once some subscriber is found to care.
        bool applied = false;
        // notifySubscribers calls this before each delivery, so the first relevant subscriber
        // already gets a view containing the data. The `applied` flag turns the calls for later
        // subscribers into no-ops. If nobody is relevant, the changes are dropped.
        notifySubscribers(changes, request, [&] {
          if (applied) return;
          applied = true;
          trackNewKeys(store);
          for (const auto& [key, node] : changes) {
            const NodePtr& stored = working_.find(key);
            working_.put(stored ? mergeNodeFields(node, stored, nullptr, /*force=*/true) : node);
          }
          noteChange();
        });
      }
    }
    if (request.isUpdateFromMutation) retainNodeKeys(request.sourceName, store);
  } else {
    NodeStore changes;
    // A pending mutation implies a base, because optimisticallyMutate sets it along with the first
    // one; rebase dereferences it. On this path the data is merged whether or not anyone observes
    // it.
    rebase(optimisticBase_, &store, changes);
    if (!changes.empty()) notifySubscribers(changes, request, nullptr);
  }
  if (runPostProcessor) runPublishPostProcessor(store, request);
}

void Engine::publishLambda(const MutationFunction& mutation, const NodeKey& key, const NodeStore& store,
                           const std::string& sourceName, const std::string& debugSourceName) {
  // While mutations are pending the key is looked up in the confirmed base, so a node that exists
  // only through an optimistic mutation counts as absent and `store` is still supplied.
  // Supplementing comes before the mutation runs so that it can find the node.
  const NodeStorePtr reference = !pendingMutations_.empty() && optimisticBase_ ? optimisticBase_ : currentStore();
  if (!reference->contains(key)) {
    Request supplementRequest;
    supplementRequest.sourceName = sourceName;
    supplementRequest.debugSourceName = debugSourceName;
    supplementRequest.isUpdateFromMutation = true;
    supplement(store, supplementRequest);
  }
  publishMutationResult(mutation(working_), sourceName, debugSourceName);
}

void Engine::apply(const MutationFunction& mutation, const std::string& sourceName,
                   const std::string& debugSourceName) {
  // The result is published into the confirmed base, so with mutations pending it is also computed
  // from that base. Computed from the working store, it could write optimistic values into
  // confirmed data.
  publishMutationResult(
      !pendingMutations_.empty() && optimisticBase_ ? mutation(*optimisticBase_) : mutation(working_), sourceName,
      debugSourceName);
}

// Publishes what a mutation function returned, under the caller's names, as a mutation's write.
void Engine::publishMutationResult(std::pair<NodeStorePtr, Request>&& result, const std::string& sourceName,
                                   const std::string& debugSourceName) {
  auto& [store, request] = result;
  request.sourceName = sourceName;
  request.debugSourceName = debugSourceName;
  request.isUpdateFromMutation = true;
  // Clearing this makes notifySubscribers deliver at once, whatever the mutation function put in
  // its request.
  request.deferred = false;
  request.carriedFlag = false;
  if (store && !store->empty()) publish(*store, request);
}

void Engine::optimisticallyMutate(const std::shared_ptr<OptimisticMutation>& mutation) {
  if (!mutation || !mutation->apply) return;
  const Request request = mutationRequest(mutation->name, "Optimistic:Mutate");
  // Only the first pending mutation captures the base; later ones build on the working store while
  // the base keeps the confirmed state to return to.
  if (pendingMutations_.empty()) optimisticBase_ = currentStore();
  pendingMutations_.push_back(mutation);
  const NodeStorePtr result = mutation->apply(working_).first;
  // A null result withdraws the mutation just queued, and the base with it if it was the only one,
  // which restores the rule that a base exists exactly while something is pending.
  if (!result) {
    pendingMutations_.pop_back();
    if (pendingMutations_.empty()) optimisticBase_.reset();
    return;
  }
  NodeStore changes;
  if (overrideMerge(*result, changes)) notifySubscribers(changes, request, nullptr);
  runPublishPostProcessor(*result, request);
}

// Settles one pending mutation. A null `confirmed` rolls it back; otherwise the confirmed data
// replaces its effect. With A and B pending, committing A leaves the old base plus the confirmed
// data as the new base, with B replayed on top.
void Engine::commit(const std::shared_ptr<OptimisticMutation>& mutation, const NodeStorePtr& confirmed) {
  // Held locally because optimisticBase_ is reset below when the last mutation leaves, while
  // rebase still needs the store.
  const NodeStorePtr base = optimisticBase_;
  const auto found = std::find(pendingMutations_.begin(), pendingMutations_.end(), mutation);
  // A mutation that is unknown, already committed or withdrawn for a null result is ignored, so
  // committing twice does nothing the second time.
  if (found == pendingMutations_.end()) return;
  pendingMutations_.erase(found);
  if (pendingMutations_.empty()) optimisticBase_.reset();
  const Request request = mutationRequest(mutation->name, "Optimistic:Commit");
  NodeStore changes;
  rebase(base, confirmed.get(), changes);
  if (!changes.empty()) notifySubscribers(changes, request, nullptr);
  if (confirmed) runPublishPostProcessor(*confirmed, request);
}

// ---- Subscribers ---------------------------------------------------------------------------

Engine::SubscriberList::iterator Engine::findSubscriber(const EngineSubscriber* subscriber) {
  // Returns the place where the subscriber belongs even when it is absent, so the caller has to
  // compare the entry found and can use the position for an insertion that keeps the address
  // order.
  return std::lower_bound(subscribers_.begin(), subscribers_.end(), subscriber,
                          [](const auto& entry, const EngineSubscriber* wanted) { return entry.get() < wanted; });
}

// Compares the working store with a subscriber's last view, limited to what it selects. Without
// `collect` it stops at the first change, which is enough to decide whether to notify.
Engine::ChangeTest Engine::changeTest(const ActiveFields& fields, const NodeStorePtr& oldView, bool collect) const {
  ChangeTest result;
  for (auto it = fields.begin(), end = fields.end(); it != end; ++it) {
    const FieldsMapEntry entry = *it;
    const NodePtr& node = working_.find(entry.key);
    if (!node || node->fields().empty()) continue;
    const NodePtr& old = oldView ? oldView->find(entry.key) : node;  // no view: every node is new
    // A node missing from the old view counts as changed in full, and so does every node when
    // there is no view yet, as for a first subscription.
    NodePtr changed = reduceToSelected(oldView && old ? difference(node, old) : node, fields, entry.fields.has_value());
    if (!changed) continue;
    if (!result.firstChanged) result.firstChanged = changed;
    if (!collect) break;
    if (!result.changedNodes) result.changedNodes = makeEmptyNodeStore();
    result.changedNodes->put(std::move(changed));
  }
  return result;
}

void Engine::subscribeOrUpdate(const std::shared_ptr<EngineSubscriber>& subscriber, ActiveFieldsPtr activeFields,
                               bool deferred) {
  if (!subscriber || !activeFields) return;
  auto at = findSubscriber(subscriber.get());
  if (at == subscribers_.end() || at->get() != subscriber.get()) {
    subscribers_.insert(at, subscriber);
    refreshSubscriberCount();
  } else if (subscriber->activeFields) {
    const ActiveFields& old = *subscriber->activeFields;
    for (auto it = old.begin(), end = old.end(); it != end; ++it) {
      const NodeKey key = (*it).key;
      if (!activeFields->containsNode(key)) releaseCandidate(key);
    }
  }
  const ChangeTest test =
      changeTest(*activeFields, subscriber->store, subscriber->deliverChangedNodes && !deferred);
  // Replaced only after the loop over the old set, which it may have been keeping alive, and
  // before any delivery, which may pass these fields to the callback.
  subscriber->activeFields = activeFields;
  if (settings_.twoLevelPrune || settings_.incrementalPrune) {
    for (auto it = activeFields->begin(), end = activeFields->end(); it != end; ++it) reselectCandidate((*it).key);
  }
  // With nothing new to show, the subscriber stays registered but its callback is not called.
  if (!test.firstChanged) return;
  UpdateSummaryEntry entry{std::string(test.firstChanged->fields().front()->name()), initialLookupRequest()};
  if (deferred) {
    markDeferred(*subscriber, std::move(entry));
  } else {
    deliver(*subscriber, &entry, test.changedNodes);
  }
}

// True when every field `subscriber` selects on `changed` equals its view's, string-compared
// fields through the comparator: such a change is no change to it.
bool Engine::stringComparedEqual(const EngineSubscriber& subscriber, const Node& changed) const {
  // Needs a subscriber with active fields and a view, and a comparator that is set;
  // notifySubscribers checks all three. A false result means the change must be looked at as
  // usual.
  const ActiveFields& fields = *subscriber.activeFields;
  const NodeKey key = changed.key();
  const NodePtr& viewed = subscriber.store->find(key);
  if (!viewed || !fields.containsNode(key)) return false;
  for (const FieldPtr& field : changed.fields()) {
    if (!fields.hasField(key, field->name())) continue;
    const FieldPtr& old = viewed->findField(field->name());
    if (!old) return false;
    if (fields.isAnyUpdateField(key, field->name())) {
      const std::string* a = fieldStringValue(*field);
      const std::string* b = fieldStringValue(*old);
      // The comparator decides only when both values are strings; any other pair falls through to
      // the exact comparison. A comparator that ignores case, for instance, would make "Open" to
      // "open" no change for a field marked this way.
      if (a && b) {
        if (!settings_.stringComparator(*a, *b)) return false;
        continue;
      }
    }
    if (!fieldsEqual(*field, old)) return false;
  }
  return true;
}

// Matches each subscriber's selected fields against `changes` and either delivers at once or, for
// a deferred request, queues a summary entry. `onRelevant` may run once per matched subscriber, so
// it must tolerate repeated calls.
void Engine::notifySubscribers(const NodeStore& changes, const Request& request,
                               const std::function<void()>& onRelevant) {
  // Walked by index, each entry held while it is served: a delivery that reached back into the
  // engine and registered a subscriber would grow the list, never invalidate the walk.
  for (std::size_t i = 0; i < subscribers_.size(); ++i) {
    const std::shared_ptr<EngineSubscriber> subscriber = subscribers_[i];
    if (subscriber->cancelled() || !subscriber->activeFields) continue;
    const ActiveFields& fields = *subscriber->activeFields;
    const bool compareStrings = settings_.stringComparator && subscriber->store && fields.tracksAnyUpdates();
    // Deferred notifications collect no nodes because flushDeferred works them out afresh against
    // the store as it is then.
    const bool collect = subscriber->deliverChangedNodes && !request.deferred;
    NodePtr first;
    std::shared_ptr<NodeStore> changedNodes;
    for (auto it = fields.begin(), end = fields.end(); it != end; ++it) {
      const FieldsMapEntry entry = *it;
      const NodePtr& node = changes.find(entry.key);
      if (!node) continue;
      if (compareStrings && stringComparedEqual(*subscriber, *node)) continue;
      NodePtr reduced = reduceToSelected(node, fields, entry.fields.has_value());
      if (!reduced) continue;
      if (!first) first = reduced;
      if (!collect) break;
      if (!changedNodes) changedNodes = makeEmptyNodeStore();
      changedNodes->put(std::move(reduced));
    }
    if (!first) continue;
    if (onRelevant) onRelevant();
    UpdateSummaryEntry entry{std::string(first->fields().front()->name()), request};
    if (request.deferred) {
      markDeferred(*subscriber, std::move(entry));
    } else {
      deliver(*subscriber, &entry, changedNodes);
    }
  }
  // Cancelled entries are only skipped during the walk and removed here, since erasing inside it
  // would shift the indexes.
  dropCancelledSubscribers();
}

void Engine::markDeferred(EngineSubscriber& subscriber, UpdateSummaryEntry entry) {
  subscriber.deferred = true;
  subscriber.pendingSummary.entries.push_back(std::move(entry));
  if (subscriber.provider && subscriber.provider->recordActiveFields) {
    auto recomputed = makeStringActiveFields();
    subscriber.provider->recordActiveFields(recomputed, working_);
    // An empty result keeps the previous fields; with none at all, no later change could match
    // this subscriber.
    if (recomputed->nodeCount() > 0) subscriber.activeFields = std::move(recomputed);
  }
}

void Engine::deliver(EngineSubscriber& subscriber, UpdateSummaryEntry* entry, NodeStorePtr changedNodes) {
  // Holding the shared pointer keeps the callback alive if another thread cancels during the call.
  // A cancellation after this line does not stop this delivery.
  const auto callback = subscriber.impl->callback();
  if (!callback) {
    subscriber.pendingSummary = {};
    return;
  }
  if (subscriber.provider && subscriber.provider->recordActiveFields) {
    auto recomputed = makeStringActiveFields();
    subscriber.provider->recordActiveFields(recomputed, working_);
    // With a computing provider the view holds just the nodes reachable from it, and the fields
    // are recomputed from the same working store so that the two agree. Without one the view is
    // the whole snapshot.
    subscriber.store = makeSharedNodeStoreMoved(reachableNodes(*subscriber.provider, working_));
    subscriber.activeFields = std::move(recomputed);
  } else {
    subscriber.store = currentStore();
  }
  subscriber.deferred = false;
  // Entries queued while deferred come first, followed by this one. flushDeferred passes null
  // because its entries are already queued.
  if (entry != nullptr) subscriber.pendingSummary.entries.push_back(std::move(*entry));
  subscriber.pendingSummary.changedNodes = std::move(changedNodes);
  // The summary is moved out and the record reset before the callback runs, so a callback that
  // reaches back into the engine finds nothing still owed.
  UpdateSummary summary = std::move(subscriber.pendingSummary);
  subscriber.pendingSummary = {};
  (*callback)(subscriber.store, subscriber.activeFields, std::move(summary));
}

void Engine::dropCancelledSubscribers() {
  const auto isCancelled = [](const auto& s) { return s->cancelled(); };
  auto firstCancelled = std::find_if(subscribers_.begin(), subscribers_.end(), isCancelled);
  if (firstCancelled == subscribers_.end()) return;
  // Keeps the survivors in address order.
  firstCancelled =
      std::stable_partition(firstCancelled, subscribers_.end(), [&](const auto& s) { return !isCancelled(s); });
  for (auto it = firstCancelled; it != subscribers_.end(); ++it) {
    EngineSubscriber& dropped = **it;
    dropped.pendingSummary = {};
    dropped.deferred = false;
    if (!dropped.activeFields) continue;
    for (auto f = dropped.activeFields->begin(), end = dropped.activeFields->end(); f != end; ++f) {
      // Each key the dropped subscriber observed is offered as a prune candidate, as
      // subscribeOrUpdate does for keys that leave a field set.
      releaseCandidate((*f).key);
    }
  }
  subscribers_.erase(firstCancelled, subscribers_.end());
  refreshSubscriberCount();
}

bool Engine::flushDeferred(int32_t maximum) {
  dropCancelledSubscribers();
  int64_t met = 0;
  for (std::size_t i = 0; i < subscribers_.size(); ++i) {
    const std::shared_ptr<EngineSubscriber> subscriber = subscribers_[i];
    if (!subscriber->deferred) continue;
    // Subscribers beyond the limit are only counted and stay deferred. With a maximum of 2 and
    // three owed, two are served, `met` ends at 3 and the result is false; with two owed it ends
    // at 2 and the result is true.
    if (++met > maximum) continue;
    const ChangeTest test = changeTest(*subscriber->activeFields, subscriber->store, subscriber->deliverChangedNodes);
    if (test.firstChanged) {
      deliver(*subscriber, nullptr, test.changedNodes);
    } else {
      // The store may have returned to what the subscriber last saw, say a count going from 5 to 6
      // and back to 5. The debt is then cleared without a delivery.
      subscriber->deferred = false;
      subscriber->pendingSummary = {};
    }
  }
  return met <= maximum;
}

// Empties each callback slot before letting go of the subscriber, so anyone still holding it sees
// it as cancelled. The stores and pending mutations are left as they are.
void Engine::cancelAll() {
  while (!subscribers_.empty()) {
    subscribers_.front()->impl->cancel();
    subscribers_.erase(subscribers_.begin());
    refreshSubscriberCount();
  }
  publishPostProcessor_ = nullptr;
  pruningPostProcessor_ = nullptr;
}

}  // namespace tessel::internal
