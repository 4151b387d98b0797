// The consistency engine's pruning, retention and persistence (engine.h). Pruning keeps the
// working store to what subscribers still observe; it never notifies anyone, since what it removes
// is by definition observed by none.
#include <algorithm>
#include <string_view>

#include "tessel/consistency/engine.h"
#include "tessel/consistency/persist.h"

namespace tessel::internal {
namespace {

// Fields the model layer uses as fulfilment markers, which survive every trim.
bool alwaysKept(std::string_view name) {
  return name.starts_with("*") || name.starts_with("is_fulfilled__") || name.starts_with("is_defer_fulfilled");
}

// `names` must be engaged, as it is dereferenced unchecked; trimFields keeps to this by returning
// before it would store a missing list.
bool listHolds(const std::optional<Iterable<std::string_view>>& names, std::string_view name) {
  for (std::string_view listed : *names) {
    if (listed == name) return true;
  }
  return false;
}

}  // namespace

void Engine::trackNewKeys(const NodeStore& incoming) {
  // Incremental pruning wins when both modes are set; with neither, nothing is tracked, since
  // prune() then scans the whole store.
  NodeKeySet* target = settings_.incrementalPrune ? &incrementalCandidates_
                       : settings_.twoLevelPrune  ? &addedKeys_
                                                  : nullptr;
  if (target == nullptr) return;
  for (const auto& [key, node] : incoming) {
    // The test is against the store as it stands, so this has to run before `incoming` is merged;
    // afterwards its keys would count as known and never become candidates.
    if (!working_.contains(key)) target->insert(key);
  }
}

void Engine::releaseCandidate(const NodeKey& key) {
  if (settings_.incrementalPrune) {
    incrementalCandidates_.insert(key);
  } else if (settings_.twoLevelPrune) {
    releasedKeys_.insert(key);
  }
}

// In two-level mode a key may stay in releasedKeys_ after this; treatCandidate asks isPrunable
// again before it erases, so an observed node is kept.
void Engine::reselectCandidate(const NodeKey& key) {
  if (settings_.incrementalPrune) {
    incrementalCandidates_.erase(key);
  } else if (settings_.twoLevelPrune) {
    addedKeys_.erase(key);
  }
}

bool Engine::isPrunable(const NodeKey& key) const {
  // Retention outranks observation: a retained key stays though no subscriber selects it. A
  // subscriber without active fields holds nothing back.
  if (settings_.retention && retainedKeys_.contains(key)) return false;
  for (const auto& subscriber : subscribers_) {
    if (subscriber->activeFields && subscriber->activeFields->containsNode(key)) return false;
  }
  return true;
}

// True when the node of `key` was erased or trimmed.
bool Engine::treatCandidate(const NodeKey& key, PruneOptions options, std::vector<NodePtr>& removed) {
  const NodePtr& node = working_.find(key);
  if (!node) return false;
  if (isPrunable(key)) {
    NodePtr erased = working_.erase(key);
    if (pruningPostProcessor_) removed.push_back(std::move(erased));
    return true;
  }
  // Still observed, so the node stays, but fields may go. With trimCandidates the trimming happens
  // here, per candidate, and fieldSweep stands down unless forced.
  if (options.forceFieldPrune || (settings_.fieldPruning && settings_.trimCandidates)) {
    if (NodePtr trimmed = trimFields(*node)) {
      working_.put(std::move(trimmed));
      return true;
    }
  }
  return false;
}

void Engine::prune(PruneOptions options) {
  // Cancelled subscribers go first, or their active fields would still hold nodes back in
  // isPrunable.
  dropCancelledSubscribers();
  std::vector<NodePtr> removed;
  bool changed = false;
  const auto treatAll = [&](NodeKeySet& candidates) {
    for (const NodeKey& key : candidates) changed |= treatCandidate(key, options, removed);
    // Emptied even of keys that stayed: a node still observed becomes a candidate again through
    // releaseCandidate.
    candidates.clear();
  };
  if (settings_.incrementalPrune) {
    treatAll(incrementalCandidates_);
    changed |= fieldSweep(options);
  } else if (settings_.twoLevelPrune) {
    // A partial run treats released keys alone; added ones wait for the full run, which also
    // sweeps fields.
    if (options.partial && releasedKeys_.empty()) return;
    treatAll(releasedKeys_);
    if (!options.partial) {
      treatAll(addedKeys_);
      changed |= fieldSweep(options);
    }
  } else {
    // Without candidate sets the whole store is scanned. Keys are gathered first because erasing
    // while iterating over working_ would disturb the loop.
    std::vector<NodeKey> prunable;
    for (const auto& [key, node] : working_) {
      if (isPrunable(key)) prunable.push_back(key);
    }
    for (const NodeKey& key : prunable) {
      NodePtr erased = working_.erase(key);
      if (pruningPostProcessor_) removed.push_back(std::move(erased));
    }
    changed |= !prunable.empty();
    changed |= fieldSweep(options);
  }
  if (changed) noteChange();
  if (pruningPostProcessor_ && !removed.empty()) pruningPostProcessor_(std::move(removed));
}

bool Engine::fieldSweep(PruneOptions options) {
  if (!options.forceFieldPrune) {
    if (!settings_.fieldPruning || settings_.trimCandidates) return false;
    // With an interval of 2, the counter reads 0 and 1 on two skipped calls and 2 on the third,
    // which sweeps and restarts it at 0.
    if (fieldPruneCounter_++ < settings_.fieldPruneInterval) return false;
  }
  fieldPruneCounter_ = 0;
  std::vector<NodePtr> trimmed;
  const auto trimOne = [&](const NodePtr& node) {
    if (NodePtr result = trimFields(*node)) trimmed.push_back(std::move(result));
  };
  if (settings_.trackFieldPruneCandidates) {
    for (const NodeKey& key : fieldPruneCandidates_) {
      if (const NodePtr& node = working_.find(key)) trimOne(node);
    }
    fieldPruneCandidates_.clear();
  } else {
    for (const auto& [key, node] : working_) trimOne(node);
  }
  // Put back after the loops, since replacing nodes while iterating over working_ could disturb
  // the iteration.
  for (NodePtr& node : trimmed) working_.put(std::move(node));
  return !trimmed.empty();
}

// The node without the fields no subscriber selects; null when nothing may be dropped.
NodePtr Engine::trimFields(const Node& node) const {
  const NodeKey key = node.key();
  // A negative minimum counts as 0; cast directly, it would become a huge unsigned number and no
  // node would be trimmed.
  if (node.fields().size() < static_cast<std::size_t>(std::max(settings_.fieldPruneMinimumFields, 0))) return nullptr;
  if (settings_.retention && retainedKeys_.contains(key)) return nullptr;
  std::vector<std::optional<Iterable<std::string_view>>> lists;
  for (const auto& subscriber : subscribers_) {
    if (!subscriber->activeFields) continue;
    auto primary = subscriber->activeFields->fields(key);
    auto secondary = subscriber->activeFields->secondaryFields(key);
    if (!primary || !secondary) return nullptr;  // selects the node without a field list
    lists.push_back(std::move(primary));
    lists.push_back(std::move(secondary));
  }
  const auto kept = [&](const FieldPtr& field) {
    const std::string_view name = field->name();
    if (alwaysKept(name)) return true;
    for (const auto& list : lists) {
      if (listHolds(list, name)) return true;
    }
    return false;
  };
  std::size_t keptCount = 0;
  // Counted first, so a node that loses nothing returns null without a copy being built; callers
  // read null as unchanged.
  for (const FieldPtr& field : node.fields()) keptCount += kept(field) ? 1 : 0;
  if (keptCount == node.fields().size()) return nullptr;
  Node::Builder builder = Node::Builder::keyOnly(node);
  builder.reserve(keptCount);
  for (const FieldPtr& field : node.fields()) {
    if (kept(field)) builder.setField(field);
  }
  return builder.build();
}

void Engine::retainNodeKeys(const std::string& sourceName, const NodeStore& store) {
  if (!settings_.retention) return;
  if (!settings_.retentionAllowList.empty() && !settings_.retentionAllowList.contains(sourceName)) return;
  for (const auto& [key, node] : store) retainedKeys_.insert(key);
}

void Engine::persist(const std::string& path, const std::shared_ptr<AsyncExecutor>& executor,
                     persist::PersistDone done) {
  // The empty-set check matters: persistToDisk takes an empty key set to mean the whole store.
  // `done` is not called when this returns early.
  if (!executor || retainedKeys_.empty() || path.empty()) return;
  persist::persistToDisk(path, working_, retainedKeys_, executor, std::move(done));
}

}  // namespace tessel::internal
