// Writes and reads the node-store byte format (node_serializer.h); the persistence file's atomic
// write is in persistence.cpp.
//
// Layout (all numbers little-endian, no padding; archive.h does the primitive items):
//
//   string  u64 byte count n, then n bytes (no terminator)
//   key     u64 node id (the kind is not written; it reads back as 0)
//
//   archive blob      u32 version (4 written; 3 or 4 read) | u64 root id | node-store section
//   persistence file  u32 version (4)                      | node-store section
//   node-store section  u64 node count N (< 131,072,000) | N node records (store order)
//   node record         u64 id (version 4 only) | u64 field count F (< 327,680,000) | F fields
//   field               string name | u8 tag | payload:
//     'n' null, 'E' empty list: none      'b' one byte (0 false, anything else true)
//     'i' i32   'l' i64   'd' f64         's' string   'r' key
//     'B' 'I' 'L' 'D' 'S' 'R': u64 count c, then c items (bools one byte each, not packed)
//
// Version 3 has no id in the node record: the id is the value of the record's 'l' field named
// "__primary_key__", which is not kept as a field (in version 4 that name is an ordinary field);
// a version 3 record without it gets a fresh "MISSING_KEY_" id.
//
// Validity checks of the reader, in order of the bytes:
//   1. version 3 or 4 (blob and persistence file)
//   2. node count below 131,072,000, then room for N records of at least 8 (v3) or 16 (v4) bytes
//   3. field count below 327,680,000, then room for F fields of at least 9 bytes
//   4. string length at most 100,000,000, then that many bytes; the text is all of them, zero
//      bytes included (values and names are read by their stored length)
//   5. list count at most the in-memory list's capacity (table below), then room for c items
//   6. an unknown tag (including 'e') has no payload: the next byte starts the next field
//   7. blob: the root id names a node of the store
// Room checks come before any reservation, so a count that the remaining bytes cannot hold fails
// as an early end without allocating for it. A count that passes them but whose space the memory
// cannot hold (std::bad_alloc) fails with that count's own text, like a count past its limit.
#include "tessel/serialize/node_serializer.h"

#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tessel/node_pool.h"

namespace tessel::serialize {
namespace {

// The reader's own kind cell (value 0): keys compare kind values, so its nodes mix freely with
// nodes built elsewhere.
const uint16_t* readerKindCell() {
  static const uint16_t* const cell = new uint16_t(0);
  return cell;
}

constexpr std::string_view kPrimaryKeyName = "__primary_key__";
// Names read as static views, so the commonest names allocate nothing.
constexpr std::string_view kStrongIdName = "strong_id__";
constexpr std::string_view kTypenameName = "__typename";

// Largest element counts of the in-memory lists.
constexpr uint64_t kMaxBoolListCount = 9223372036854775807ULL;   // 2^63 - 1
constexpr uint64_t kMaxIntListCount = 4611686018427387903ULL;    // 2^62 - 1
constexpr uint64_t kMaxInt64ListCount = 2305843009213693951ULL;  // 2^61 - 1 (doubles too)
constexpr uint64_t kMaxKeyListCount = 1152921504606846975ULL;    // 2^60 - 1
constexpr uint64_t kMaxStringListCount = 768614336404564650ULL;

// Smallest encodings, for the room checks.
constexpr std::size_t kMinFieldBytes = 8 + 1;  // empty name and a tag
constexpr std::size_t kMinStringBytes = 8;

template <class T>
void writeList(OutputArchive& archive, char tag, const std::vector<T>& values) {
  archive.write<uint8_t>(static_cast<uint8_t>(tag));
  archive.write<uint64_t>(values.size());
  for (const T& value : values) archive.write<T>(value);
}

// Reserves room for `count` items of a count read from the input; a reservation the memory cannot
// hold is that count's format error, never a std::bad_alloc out of the reader.
template <class Container>
void reserveFromCount(Container& container, uint64_t count, const char* message) {
  try {
    container.reserve(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    throw std::runtime_error(message);
  } catch (const std::length_error&) {
    throw std::runtime_error(message);
  }
}

// Reads a list count and checks it against the list's capacity and the bytes left.
uint64_t readListCount(InputArchive& archive, uint64_t largest, std::size_t itemBytes) {
  const uint64_t count = archive.read<uint64_t>();
  if (count > largest) throw std::runtime_error(kVectorSizeMessage);
  archive.requireRoomFor(count, itemBytes);
  return count;
}

template <class T>
std::vector<T> readList(InputArchive& archive, uint64_t largest) {
  const uint64_t count = readListCount(archive, largest, sizeof(T));
  std::vector<T> values;
  reserveFromCount(values, count, kVectorSizeMessage);
  for (uint64_t i = 0; i < count; ++i) values.push_back(archive.read<T>());
  return values;
}

std::vector<bool> readBoolList(InputArchive& archive) {
  const uint64_t count = readListCount(archive, kMaxBoolListCount, 1);
  std::vector<bool> values;
  reserveFromCount(values, count, kVectorSizeMessage);
  for (uint64_t i = 0; i < count; ++i) values.push_back(archive.readBool());
  return values;
}

std::vector<NodeKey> readKeyList(InputArchive& archive) {
  const uint64_t count = readListCount(archive, kMaxKeyListCount, sizeof(uint64_t));
  std::vector<NodeKey> values;
  reserveFromCount(values, count, kVectorSizeMessage);
  for (uint64_t i = 0; i < count; ++i) values.push_back(NodeKey{0, archive.read<uint64_t>()});
  return values;
}

std::vector<std::string> readStringList(InputArchive& archive) {
  const uint64_t count = readListCount(archive, kMaxStringListCount, kMinStringBytes);
  std::vector<std::string> values;
  reserveFromCount(values, count, kVectorSizeMessage);
  for (uint64_t i = 0; i < count; ++i) values.push_back(deserializeString(archive));
  return values;
}

uint32_t readVersion(InputArchive& archive) {
  const uint32_t version = archive.read<uint32_t>();
  if (version != kOldestReadVersion && version != kWrittenVersion) throw std::runtime_error(kVersionMismatchMessage);
  return version;
}

}  // namespace

void SerializingFieldVisitor::visitNull(std::string_view) { archive_.write<uint8_t>('n'); }
void SerializingFieldVisitor::visitBool(std::string_view, bool value) {
  archive_.write<uint8_t>('b');
  archive_.writeBool(value);
}
void SerializingFieldVisitor::visitInt(std::string_view, int32_t value) {
  archive_.write<uint8_t>('i');
  archive_.write<int32_t>(value);
}
void SerializingFieldVisitor::visitInt64(std::string_view, int64_t value) {
  archive_.write<uint8_t>('l');
  archive_.write<int64_t>(value);
}
void SerializingFieldVisitor::visitDouble(std::string_view, double value) {
  archive_.write<uint8_t>('d');
  archive_.write<double>(value);
}
void SerializingFieldVisitor::visitString(std::string_view, std::string_view value) {
  archive_.write<uint8_t>('s');
  archive_.writeString(value);
}
void SerializingFieldVisitor::visitNodeKey(std::string_view, const NodeKey& value) {
  archive_.write<uint8_t>('r');
  archive_.write<uint64_t>(value.id);
}
void SerializingFieldVisitor::visitBoolVector(std::string_view, const std::vector<bool>& value) {
  archive_.write<uint8_t>('B');
  archive_.write<uint64_t>(value.size());
  for (const bool b : value) archive_.writeBool(b);
}
void SerializingFieldVisitor::visitIntVector(std::string_view, const std::vector<int32_t>& value) {
  writeList(archive_, 'I', value);
}
void SerializingFieldVisitor::visitInt64Vector(std::string_view, const std::vector<int64_t>& value) {
  writeList(archive_, 'L', value);
}
void SerializingFieldVisitor::visitDoubleVector(std::string_view, const std::vector<double>& value) {
  writeList(archive_, 'D', value);
}
void SerializingFieldVisitor::visitStringVector(std::string_view, const std::vector<std::string>& value) {
  archive_.write<uint8_t>('S');
  archive_.write<uint64_t>(value.size());
  for (const std::string& text : value) archive_.writeString(text);
}
void SerializingFieldVisitor::visitNodeKeyVector(std::string_view, const std::vector<NodeKey>& value) {
  archive_.write<uint8_t>('R');
  archive_.write<uint64_t>(value.size());
  for (const NodeKey& key : value) archive_.write<uint64_t>(key.id);
}
void SerializingFieldVisitor::visitEmptyVector(std::string_view) { archive_.write<uint8_t>('E'); }

void serializeNode(OutputArchive& archive, const Node& node) {
  archive.write<uint64_t>(node.id());
  archive.write<uint64_t>(node.fields().size());
  serializeFieldRecords(archive, node);
}

void serializeFieldRecords(OutputArchive& archive, const Node& node) {
  SerializingFieldVisitor visitor(archive);
  for (const FieldPtr& field : node.fields()) {
    archive.writeString(field->name());
    visitField(*field, visitor);
  }
}

void serializeNodeStore(OutputArchive& archive, const NodeStore& store, const NodeKeySet& keys) {
  if (keys.empty()) {
    archive.write<uint64_t>(store.size());
    for (const auto& [key, node] : store) serializeNode(archive, *node);
    return;
  }
  // The count must match the records that follow: keys without a node are left out of both.
  uint64_t present = 0;
  for (const NodeKey& key : keys) present += store.contains(key) ? 1 : 0;
  archive.write<uint64_t>(present);
  for (const NodeKey& key : keys) {
    if (const NodePtr& node = store.find(key)) serializeNode(archive, *node);
  }
}

std::string deserializeString(InputArchive& archive) {
  const uint64_t length = archive.read<uint64_t>();
  if (length > kMaxStringLength) throw std::runtime_error(kStringSizeMessage);
  const std::string_view bytes = archive.readBytes(static_cast<std::size_t>(length));
  // All of the stored bytes: a zero byte is part of the text, as the stored length says.
  try {
    return std::string(bytes);
  } catch (const std::bad_alloc&) {
    throw std::runtime_error(kStringSizeMessage);
  }
}

NodePtr readSerializedFields(InputArchive& archive, uint32_t version) {
  Node::Builder builder(readerKindCell());
  if (version == kWrittenVersion) builder.setId(archive.read<uint64_t>());
  const uint64_t fieldCount = archive.read<uint64_t>();
  if (fieldCount >= kMaxFieldCount) throw std::runtime_error(kFieldCountMessage);
  archive.requireRoomFor(fieldCount, kMinFieldBytes);
  reserveFromCount(builder, fieldCount, kFieldCountMessage);
  for (uint64_t i = 0; i < fieldCount; ++i) {
    std::string name = deserializeString(archive);
    const char tag = static_cast<char>(archive.read<uint8_t>());
    FieldPtr field;
    switch (tag) {
      case 'n': field = makeNullFieldForName(std::move(name)); break;
      case 'E': field = makeEmptyVectorFieldForName(std::move(name)); break;
      case 'b': field = makeBoolFieldForName(std::move(name), archive.readBool()); break;
      case 'i': field = makeIntFieldForName(std::move(name), archive.read<int32_t>()); break;
      case 'd': field = makeDoubleFieldForName(std::move(name), archive.read<double>()); break;
      case 'r': field = makeNodeKeyFieldForName(std::move(name), NodeKey{0, archive.read<uint64_t>()}); break;
      case 'l': {
        const int64_t value = archive.read<int64_t>();
        if (version == kOldestReadVersion && name == kPrimaryKeyName) {
          builder.setId(static_cast<uint64_t>(value));
          break;
        }
        field = makeInt64FieldForName(std::move(name), value);
        break;
      }
      case 's': {
        std::string value = deserializeString(archive);
        if (name == kStrongIdName) {
          field = makeStringField(kStrongIdName, std::move(value));
        } else if (name == kTypenameName) {
          field = makeStringField(kTypenameName, std::move(value));
        } else {
          field = makeStringFieldForName(std::move(name), std::move(value));
        }
        break;
      }
      case 'B': field = makeBoolVectorFieldForName(std::move(name), readBoolList(archive)); break;
      case 'I': field = makeIntVectorFieldForName(std::move(name), readList<int32_t>(archive, kMaxIntListCount)); break;
      case 'L':
        field = makeInt64VectorFieldForName(std::move(name), readList<int64_t>(archive, kMaxInt64ListCount));
        break;
      case 'D':
        field = makeDoubleVectorFieldForName(std::move(name), readList<double>(archive, kMaxInt64ListCount));
        break;
      case 'S': field = makeStringVectorFieldForName(std::move(name), readStringList(archive)); break;
      case 'R': field = makeNodeKeyVectorFieldForName(std::move(name), readKeyList(archive)); break;
      default:
        // Unknown tags carry no payload: the next byte starts the next field record.
        break;
    }
    if (field) builder.setField(std::move(field));
  }
  return builder.build();
}

NodeStore deserializeNodeStore(InputArchive& archive, uint32_t version) {
  const uint64_t count = archive.read<uint64_t>();
  if (count >= kMaxNodeCount) throw std::runtime_error(kNodeCountMessage);
  archive.requireRoomFor(count, version == kWrittenVersion ? 16 : 8);
  NodeStore store;
  reserveFromCount(store, count, kNodeCountMessage);
  // The store's nodes and fields are made together: one pool for them.
  NodePool pool;
  const NodePool::Scope scope(pool);
  for (uint64_t i = 0; i < count; ++i) store.put(readSerializedFields(archive, version));
  return store;
}

std::string writeArchiveBlob(const NodeStore& scope, const NodeKey& root) {
  const std::size_t rootAt = scope.indexOf(root);
  if (rootAt == scope.size()) throw std::invalid_argument("writeArchiveBlob: the root node is not in the store");
  std::string bytes;
  OutputArchive archive(bytes);
  archive.write<uint32_t>(kWrittenVersion);
  archive.write<uint64_t>(root.id);
  const std::size_t countAt = archive.size();
  archive.write<uint64_t>(0);  // the node count, known once the walk ends
  // Breadth-first from the root, each node written when its turn comes; `collected` is also the
  // queue (nodes before `next` are written). The section lists the nodes in that order, which
  // readers do not depend on.
  // The nodes met are marked by their place in the scope: a bitmap of a bit per node, small enough
  // to stay in the cache, where a set of keys would be another table to miss in.
  std::vector<const Node*> collected{(scope.begin() + static_cast<std::ptrdiff_t>(rootAt))->second.get()};
  std::vector<bool> met(scope.size());
  met[rootAt] = true;
  const auto reach = [&](const NodeKey& target) {
    const std::size_t at = scope.indexOf(target);
    if (at == scope.size() || met[at]) return;  // an edge to a node the scope lacks stays dangling
    met[at] = true;
    collected.push_back((scope.begin() + static_cast<std::ptrdiff_t>(at))->second.get());
  };
  for (std::size_t next = 0; next < collected.size(); ++next) {
    // The walk is bound by fetching nodes and fields from memory: ask for the ones of the coming
    // turns while this one is written (two nodes ahead, then the fields of the next).
    if (next + 2 < collected.size()) __builtin_prefetch(collected[next + 2]);
    if (next + 1 < collected.size()) {
      for (const FieldPtr& field : collected[next + 1]->fields()) __builtin_prefetch(field.get());
    }
    const Node& node = *collected[next];
    serializeNode(archive, node);
    for (const FieldPtr& field : node.fields()) {
      const char tag = field->type();
      if (tag == 'r') {
        reach(*fieldNodeKey(*field));
      } else if (tag == 'R') {
        for (const NodeKey& target : *fieldNodeKeys(*field)) reach(target);
      }
    }
  }
  archive.writeAt<uint64_t>(countAt, collected.size());
  archive.finish();
  return bytes;
}

ArchiveBlob readArchiveBlob(std::string_view bytes) {
  InputArchive archive(bytes);
  ArchiveBlob blob;
  blob.version = readVersion(archive);
  blob.root = NodeKey{0, archive.read<uint64_t>()};
  NodeStore store = deserializeNodeStore(archive, blob.version);
  if (!store.contains(blob.root)) throw std::runtime_error(kRootNotFoundMessage);
  blob.store = makeSharedNodeStoreMoved(std::move(store));
  return blob;
}

std::string writeNodeStoreFileBytes(const NodeStore& store, const NodeKeySet& keys) {
  std::string bytes;
  OutputArchive archive(bytes);
  archive.write<uint32_t>(kWrittenVersion);
  serializeNodeStore(archive, store, keys);
  archive.finish();
  return bytes;
}

NodeStoreFile readNodeStoreFile(std::string_view bytes) {
  InputArchive archive(bytes);
  NodeStoreFile file;
  file.version = readVersion(archive);
  file.store = makeSharedNodeStoreMoved(deserializeNodeStore(archive, file.version));
  return file;
}

}  // namespace tessel::serialize
