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
#pragma once

#include <stdexcept>
#include <string>

#include "support/brindle/dynamic.h"
#include "tessel/node_store.h"

namespace tesseltool {

inline constexpr const char* kRootKeyText = "ROOT";

// Adds the nodes of `document` (a JSON object) to `store` and returns the key of the top object's
// node. Throws std::runtime_error naming the field when the document cannot be normalised.
tessel::NodeKey normaliseDocument(const brindle::dynamic& document, tessel::NodeStore& store);

}  // namespace tesseltool
