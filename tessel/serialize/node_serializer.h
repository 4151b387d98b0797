// The node-store byte format: node records, node-store sections, archive blobs and the
// persistence file. The layout is documented at the top of node_serializer.cpp.
//
// Readers treat their input as hostile: every failure is a std::runtime_error with a fixed text
// (below) or the archive's early-end error, and no partly read store is handed out. A count whose
// reservation the memory cannot hold fails with that count's text, not with std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessel/field.h"
#include "tessel/node.h"
#include "tessel/node_store.h"
#include "tessel/serialize/archive.h"

namespace tessel::serialize {

inline constexpr uint32_t kWrittenVersion = 4;
inline constexpr uint32_t kOldestReadVersion = 3;

// Failure texts; "verisons" is spelled as the format's other readers spell it.
inline constexpr const char* kVersionMismatchMessage =
    "Mismatch between NodeStore deserialization and serialization verisons.";
inline constexpr const char* kNodeCountMessage = "Serialized NodeStore size surpassed max allowed size.";
inline constexpr const char* kFieldCountMessage = "fieldCount larger than max allowed size.";
inline constexpr const char* kStringSizeMessage =
    "tessel::serialize::deserializeString: Encountered invalid serialized string size.";
inline constexpr const char* kVectorSizeMessage = "Serialized vector size surpassed max allowed size.";
inline constexpr const char* kRootNotFoundMessage = "Root node key not found in deserialized NodeStore.";

// Limits: counts at or above these fail (strings: lengths above).
inline constexpr uint64_t kMaxNodeCount = 131072000;     // node count must be below
inline constexpr uint64_t kMaxFieldCount = 327680000;    // field count must be below
inline constexpr uint64_t kMaxStringLength = 100000000;  // longest accepted string

// Writes the tag byte and payload of each field kind (null as 'n').
class SerializingFieldVisitor final : public Field::Visitor {
 public:
  explicit SerializingFieldVisitor(OutputArchive& archive) : archive_(archive) {}
  void visitNull(std::string_view name) override;
  void visitBool(std::string_view name, bool value) override;
  void visitInt(std::string_view name, int32_t value) override;
  void visitInt64(std::string_view name, int64_t value) override;
  void visitDouble(std::string_view name, double value) override;
  void visitString(std::string_view name, std::string_view value) override;
  void visitNodeKey(std::string_view name, const NodeKey& value) override;
  void visitBoolVector(std::string_view name, const std::vector<bool>& value) override;
  void visitIntVector(std::string_view name, const std::vector<int32_t>& value) override;
  void visitInt64Vector(std::string_view name, const std::vector<int64_t>& value) override;
  void visitDoubleVector(std::string_view name, const std::vector<double>& value) override;
  void visitStringVector(std::string_view name, const std::vector<std::string>& value) override;
  void visitNodeKeyVector(std::string_view name, const std::vector<NodeKey>& value) override;
  void visitEmptyVector(std::string_view name) override;

 private:
  OutputArchive& archive_;
};

// One node record, version 4 form (id, field count, fields in name order).
void serializeNode(OutputArchive& archive, const Node& node);
// The field records of `node` alone (name, tag, payload each), in name order.
void serializeFieldRecords(OutputArchive& archive, const Node& node);
// A node-store section: every node of `store` when `keys` is empty, else the nodes stored under
// `keys` (a key without a node is left out, and out of the count).
void serializeNodeStore(OutputArchive& archive, const NodeStore& store, const NodeKeySet& keys = {});

// One string: all of its stored length, zero bytes included.
std::string deserializeString(InputArchive& archive);
// One node record of format `version` (3 or 4), built into a node.
NodePtr readSerializedFields(InputArchive& archive, uint32_t version);
// A node-store section of format `version`.
NodeStore deserializeNodeStore(InputArchive& archive, uint32_t version);

// ---- Archive blobs: u32 version, u64 root id, node-store section -----------------------------

// The blob of the tree rooted at `root`: the root and every node of `scope` reachable from it
// through edge and edge-list fields (breadth-first; edges to absent nodes are skipped). Throws
// std::invalid_argument when `scope` has no node for `root`.
std::string writeArchiveBlob(const NodeStore& scope, const NodeKey& root);

struct ArchiveBlob {
  uint32_t version = 0;
  NodeKey root;
  NodeStorePtr store;
};
// Reads a blob of version 3 or 4 and checks that its root node is in it.
ArchiveBlob readArchiveBlob(std::string_view bytes);

// ---- Persistence file: u32 version, node-store section ---------------------------------------

std::string writeNodeStoreFileBytes(const NodeStore& store, const NodeKeySet& keys);
// Writes the persistence file of `store` (restricted to `keys` when not empty) to `path`
// atomically: a temporary file beside it, fsynced and renamed over it, so a failed or interrupted
// write never leaves a partial file, under an exclusive lock on "<path>.lock". False when the write
// failed or the lock was refused (the old file is kept), with the reason in `failure` when given (a
// full disk: "... No space left on device"; "cannot lock <path>.lock: ...").
[[nodiscard]] bool writeNodeStoreFile(const std::string& path, const NodeStore& store, const NodeKeySet& keys,
                                      std::string* failure = nullptr);

struct NodeStoreFile {
  uint32_t version = 0;
  NodeStorePtr store;
};
NodeStoreFile readNodeStoreFile(std::string_view bytes);

}  // namespace tessel::serialize
