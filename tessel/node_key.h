// Node keys: the identity of one record of the tree store. A key is {kind, id}; the id is the
// 64-bit SpookyHash V2 (seed 0) of the record's key text. Key texts join their parts with the byte
// 0x1F (type name, 0x1F, strong id; parent text, 0x1F, field name; list elements add 0x1F and the
// decimal index). Every key this system makes has kind 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessel {

struct NodeKey {
  uint16_t kind = 0;
  uint64_t id = 0;

  friend bool operator==(const NodeKey& a, const NodeKey& b) { return a.kind == b.kind && a.id == b.id; }
  friend bool operator!=(const NodeKey& a, const NodeKey& b) { return !(a == b); }
};

// The hash of every container keyed by node keys: the id itself, unmixed (keys that differ only in
// kind share a bucket).
struct NodeKeyHash {
  std::size_t operator()(const NodeKey& key) const noexcept { return static_cast<std::size_t>(key.id); }
};

// The process-wide kind cell (value 0) that nodes point at; created once, never freed.
const uint16_t* emptyNodeKind();

// The separator between the parts of a key text.
inline constexpr char kKeyTextSeparator = '\x1F';

// The id of a key text: SpookyHash V2, 64 bits, seed 0, over the bytes as they are (no
// normalisation; the empty text hashes like any other).
uint64_t keyTextId(std::string_view keyText);

// The key text of a node built without a key: "MISSING_KEY_" and one decimal 32-bit draw from the
// calling thread's random generator, so every keyless build gets a fresh id.
std::string missingKeyText();

}  // namespace tessel
