// Internal to platform_core: the binary property-list reader behind PropertyListSerialization
// (property_list.h is the public interface).
#pragma once

#include <string>
#include <string_view>

#include "platform/core/object.h"

namespace platform::detail {

/// Parses a "bplist00" document. Returns null and sets `why` on any malformation.
[[nodiscard]] Id readBinaryPropertyList(std::string_view bytes, unsigned options, size_t maxDepth,
                                        std::string& why);

}  // namespace platform::detail
