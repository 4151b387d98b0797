// Deep immutable copies of object graphs: what user defaults store and what payload readers keep,
// so that later changes to a caller's mutable collections cannot reach the copy.
#pragma once

#include "platform/objects/object.h"

namespace platform {

/// Arrays, ordered sets and sets: deep copies of their elements (a counted set gives a plain set
/// of them); dictionaries: a plain dictionary of deep copies of keys and values; anything else
/// (hash tables too): `copy()`. A plain immutable array or dictionary whose members are all their
/// own copies is returned itself (nothing can change it). Null stays null.
[[nodiscard]] Id deepImmutableCopy(const Id& object);

}  // namespace platform
