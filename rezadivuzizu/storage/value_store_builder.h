// Value-store files from JSON, for tools and tests: the JSON is the form `flatc --json` prints
// for the store's schema (config_table.fbs), and the result can be wrapped in the envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rezadivuzizu {

/// The FlatBuffers body for `json`, or nullopt with `error` set.
[[nodiscard]] std::optional<std::string> valueStoreBodyFromJson(std::string_view json, std::string* error);

/// `body` in an envelope of version 1 whose header is `headerSize` bytes (at least 8, at most
/// 255). Nullopt when the header size is out of range or the file would not fit 32 bits.
[[nodiscard]] std::optional<std::string> envelopeValueStoreBody(std::string_view body, uint32_t headerSize = 8);

}  // namespace rezadivuzizu
