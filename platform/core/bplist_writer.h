// Internal to platform_core: the binary property-list writer behind PropertyListSerialization
// (property_list.h is the public interface; the reader is bplist_reader.h).
#pragma once

#include <optional>
#include <string>

#include "platform/core/object.h"

namespace platform::detail {

/// Encodes `plist` as a "bplist00" document. Any text round-trips, NUL and control characters
/// included. Returns nullopt and sets `why` when `plist` holds what the format cannot: nil, an
/// object of another class, a dictionary key that is not text, or nesting deeper than
/// `maxDepth`.
[[nodiscard]] std::optional<std::string> writeBinaryPropertyList(const Id& plist, size_t maxDepth, std::string& why);

}  // namespace platform::detail
