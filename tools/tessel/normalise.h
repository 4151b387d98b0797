// Normalises a GraphQL-shaped JSON document into nodes, by the key-text rules of the tree store:
//
//   - an object with string "__typename" T and string "strong_id__" S has key text T 0x1F S, so the
//     same record met twice is one node (the later occurrence's fields laid over the earlier);
//   - a nested object without one has the parent's key text, 0x1F and the field name;
//   - an element of a list of objects adds a further 0x1F and its decimal index;
//   - the top object without one has key text "ROOT".
//
// Field kinds: string 's', bool 'b', integer 'l', other number 'd', null 'n', object 'r' (an edge),
// list of objects 'R', of strings 'S', of bools 'B', of integers 'L', of numbers 'D' (any
// non-integer), empty list 'E'. Any other list (mixed kinds, nulls, nested lists) is refused.
// Integers beyond the signed 64-bit range are other numbers. Members are met in document order;
// of a key repeated within one object only the last occurrence counts, as in the JSON reader.
#pragma once

#include <stdexcept>
#include <string>

#include "tessel/node_store.h"

namespace platform {
class JSONTree;
}

namespace tesseltool {

inline constexpr const char* kRootKeyText = "ROOT";

// Adds the nodes of `document` (its top value must be a JSON object) to `store` and returns the
// key of the top object's node. Throws std::runtime_error naming the field when the document cannot
// be normalised.
tessel::NodeKey normaliseDocument(const platform::JSONTree& document, tessel::NodeStore& store);

}  // namespace tesseltool
