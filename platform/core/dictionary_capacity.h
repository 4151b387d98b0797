// Room made ahead in a mutable dictionary, for a writer that knows how many entries it adds.
#pragma once

#include <cstddef>

#include "platform/core/object.h"

namespace platform {

/// Makes room in `dictionary` for `count` entries in all, so that adding up to that many allocates
/// nothing more. A dictionary of another kind than `MutableDictionary::make`'s is left as it is.
void reserveEntries(MutableDictionary& dictionary, size_t count);

}  // namespace platform
