// Random (version 4) UUIDs in the platform's text form: upper-case hex, 8-4-4-4-12.
#pragma once

#include <string>

namespace platform {

/// A new random UUID, e.g. "3F2504E0-4F89-41D3-9A0C-0305E82C3301".
[[nodiscard]] std::string newUUIDString();

/// True when `text` has the 8-4-4-4-12 hex shape (either case).
[[nodiscard]] bool isUUIDString(const std::string& text);

}  // namespace platform
