// A small engine fixture: nodes from (id, {name: string value}) lists and subscribers that
// record what they are told.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessel/consistency/engine.h"

namespace tessel::enginetest {

using internal::Engine;
using internal::EngineSubscriber;
using internal::Request;
using internal::UpdateSummary;

// Gives every field a string value and the node the empty kind, so a test node is fully described
// by its id and its name/value pairs.
inline NodePtr node(uint64_t id, std::initializer_list<std::pair<const char*, const char*>> fields) {
  Node::Builder builder(emptyNodeKind());
  builder.setId(id);
  for (const auto& [name, value] : fields) builder.setField(makeStringFieldForName(name, value));
  return builder.build();
}

inline NodeStore store(std::initializer_list<NodePtr> nodes) {
  NodeStore result;
  for (const NodePtr& n : nodes) result.put(n);
  return result;
}

// Lookups and observed fields in these helpers all go through this, with 0 as the first part of
// the key. A node built by `node` is found because its key has that same first part.
inline NodeKey key(uint64_t id) { return NodeKey{0, id}; }

// The string value of field `name` of node `id` in `s`, or "<none>".
inline std::string value(const NodeStore& s, uint64_t id, const char* name) {
  // A missing node and a missing field give the same text, while a field that holds no string
  // gives a different one, so a failed expectation shows which it was.
  const NodePtr& n = s.find(key(id));
  if (!n || !n->findField(name)) return "<none>";
  const std::string* text = fieldStringValue(*n->findField(name));
  return text ? *text : "<not a string>";
}

// Fixed active fields: each id with its names, or all fields for an empty list.
inline std::shared_ptr<ActiveFields> fields(std::initializer_list<std::pair<uint64_t, std::vector<std::string>>> spec) {
  auto result = makeStringActiveFields();
  for (const auto& [id, names] : spec) {
    // An empty list has to be turned into an explicit request for all fields here, because the
    // loop below would add nothing for it.
    if (names.empty()) result->addAllFields(key(id));
    for (const std::string& name : names) result->addField(key(id), name);
  }
  return result;
}

// Holds the delivery list through a shared pointer, so a Recorder that is copied or moved into a
// vector still sees what its callback adds later.
struct Recorder {
  struct Delivery {
    NodeStorePtr view;
    UpdateSummary summary;
  };
  std::shared_ptr<EngineSubscriber> subscriber;
  std::shared_ptr<std::vector<Delivery>> deliveries = std::make_shared<std::vector<Delivery>>();

  std::size_t count() const { return deliveries->size(); }
  // Needs at least one delivery, since `back()` of an empty vector is undefined. Tests assert the
  // count before they call it.
  const Delivery& last() const { return deliveries->back(); }
};

inline Recorder subscribe(Engine& engine, std::shared_ptr<ActiveFields> observed, bool deferred = false,
                          bool changedNodes = false, std::shared_ptr<ActiveFieldsProvider> provider = nullptr) {
  Recorder recorder;
  auto impl = engine.createSubscriberImpl();
  // The callback captures this pointer and not `recorder`, which is a local that is returned by
  // value and would leave a dangling reference.
  auto deliveries = recorder.deliveries;
  impl->setCallback([deliveries](const NodeStorePtr& view, const ActiveFieldsPtr&, UpdateSummary&& summary) {
    deliveries->push_back({view, std::move(summary)});
  });
  recorder.subscriber = std::make_shared<EngineSubscriber>(impl, std::move(provider), changedNodes);
  // Comes after the callback is set, because a subscriber whose nodes are already stored gets its
  // first view during this call.
  engine.subscribeOrUpdate(recorder.subscriber, std::move(observed), deferred);
  return recorder;
}

inline Request request(const std::string& source, bool deferred = false) {
  Request r;
  r.sourceName = source;
  r.deferred = deferred;
  return r;
}

// An optimistic mutation that writes `written`.
inline std::shared_ptr<internal::OptimisticMutation> mutation(const std::string& name, NodeStore written) {
  auto m = std::make_shared<internal::OptimisticMutation>();
  m->name = name;
  auto shared = makeSharedNodeStoreMoved(std::move(written));
  // Ignores the store it is given and returns the same written nodes at each call, so applying the
  // mutation again on a changed base gives the same values.
  m->apply = [shared](const NodeStore&) { return std::make_pair(shared, Request{}); };
  return m;
}

}  // namespace tessel::enginetest
