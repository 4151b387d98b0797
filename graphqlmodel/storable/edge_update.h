// Moving a value's nodes into a storable object's stores: the edge update re-keys value nodes by
// their place under the storable (unless they have a strong id of their own), reduces storable
// children to their identity (type name and strong id) and records the storable objects met in a
// cacher hierarchy. Its copy form (`QMCopyNodeInto`) and the two extractions cut a storable's
// own subgraph, or the subgraph behind one edge, out of a store.
//
// A storable child without a strong id cannot be keyed: the update then fails with the
// value-object error 8 and leaves the target store as it was, rather than raising half-way and
// keeping a partial copy.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "graphqlmodel/storable/storable_maps.h"
#include "platform/objects/object.h"
#include "tessel/node.h"
#include "tessel/node_store.h"

class QMAPIStore;
class QMAPIStorableObject;

/// Node id → the cacher of the value node with that strong id, for one edge update.
using QMStorableFetcherRegistry = std::unordered_map<uint64_t, std::shared_ptr<QMMutableStorableCacher>>;

/// The node's "__typename" text, or null.
[[nodiscard]] const std::string* QMNodeTypeName(const tessel::Node& node);
/// Whether the node has a "strong_id__" field that is not null.
[[nodiscard]] bool QMNodeHasStrongId(const tessel::Node& node);

/// A node of `node`'s key holding only its "__typename" and "strong_id__" (those present).
[[nodiscard]] tessel::NodePtr QMIdentityReduction(const tessel::Node& node);
/// The identity node of a storable object: keyed by its type name and key, with "__typename"
/// and "strong_id__".
[[nodiscard]] tessel::NodePtr QMStorableIdentityNode(const QMAPIStorableObject& object);

/// Makes the storable objects of storable nodes through `store`'s creators (`objectWithPk` with
/// the node's "strong_id__" and no tree); a null block for a null store.
[[nodiscard]] QMStorableCreatorBlock QMStorableCreatorForAPIStore(const std::shared_ptr<QMAPIStore>& store);
/// The storable object of a storable node through `store`, or null.
[[nodiscard]] platform::Id QMStorableObjectFromNode(const tessel::Node& node, QMAPIStore* store);

/// The edge update of `node` (whose children are in `source`) into `target`. `keyText` is the
/// text the node is keyed by when it has no strong id (empty: it keeps its key). Storable objects
/// on the node's fields come from `storableObjectMap` (flat map, may be null) or are made through
/// `store`; `registry` (may be null) shares cachers between nodes of one strong id; `cacher` (may
/// be null) records the objects. Returns the node now in `target` (the stored one when `target`
/// already held the node's key); null with error 8 when a storable child has no strong id, and
/// `target` is then unchanged.
tessel::NodePtr QMEdgeUpdate(tessel::NodeStore& target, std::string_view keyText, const tessel::NodePtr& node,
                             const tessel::ReadonlyNodeStore& source,
                             const platform::Ref<platform::Dictionary>& storableObjectMap, QMAPIStore* store,
                             QMStorableFetcherRegistry* registry,
                             const std::shared_ptr<QMMutableStorableCacher>& cacher,
                             platform::Ref<platform::Error>* error = nullptr);

/// Copies `node` and everything reachable from it into `target` under their own keys, storable
/// nodes reduced to their identity. False (target unchanged) as the edge update fails.
bool QMCopyNodeInto(const tessel::NodePtr& node, const tessel::ReadonlyNodeStore& source, tessel::NodeStore& target,
                    QMAPIStore* store, platform::Ref<platform::Error>* error = nullptr);

/// A storable's own subgraph: `root` with its edges to present targets (an edge list only when
/// every target is present), storable targets as identity stubs, value targets copied whole.
[[nodiscard]] tessel::NodeStore QMStorableSubgraph(const tessel::Node& root, const tessel::ReadonlyNodeStore& source,
                                                   QMAPIStore* store);
/// The subgraph behind one field: empty for a null field, the child step of each present target
/// of an edge or edge list, a copy of `source` for any other field.
[[nodiscard]] tessel::NodeStore QMEdgeSubgraph(const tessel::Field& field, const tessel::NodeStore& source,
                                               QMAPIStore* store);
