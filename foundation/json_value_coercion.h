// Coercion of loosely typed JSON values whose numbers may arrive as text, for the configuration
// and logging parsers. Typed dictionary readers are in safe_access.h.
#pragma once

#include <cstdint>

#include "platform/objects/object.h"

namespace foundation {

/// The value's `longLongValue` when it is a Number or a String (text reads by the platform's
/// prefix rules, saturating), else 0 (null included).
[[nodiscard]] int64_t KVInt64FromJSONValue(const platform::Id& value);

/// True for any Number; for a String, true when its `intValue` is not 0 or it is exactly "0";
/// false for anything else (null included).
[[nodiscard]] bool KVIsNumericJSONValue(const platform::Id& value);

}  // namespace foundation
