// Reads of a verified FlatBuffers buffer without alignment assumptions: a value-store body may
// start at any offset of its file, so every scalar is copied out with memcpy. Callers pass only
// positions that the verifier has checked.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace rezadivuzizu::flatbuffer_reading {

template <typename T>
[[nodiscard]] inline T load(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;  // little-endian hosts only, as the file format
}

/// The position of field `id` of `table`, or null when the table's vtable does not hold it.
[[nodiscard]] inline const uint8_t* fieldPosition(const uint8_t* table, int id) {
  const uint8_t* vtable = table - load<int32_t>(table);
  uint32_t entry = 4 + 2 * static_cast<uint32_t>(id);
  if (entry + 2 > load<uint16_t>(vtable)) return nullptr;
  uint16_t offset = load<uint16_t>(vtable + entry);
  return offset ? table + offset : nullptr;
}

/// The target of the offset stored at `p`.
[[nodiscard]] inline const uint8_t* indirect(const uint8_t* p) { return p + load<uint32_t>(p); }

/// The target (string, vector or table) of offset field `id`, or null when absent.
[[nodiscard]] inline const uint8_t* offsetField(const uint8_t* table, int id) {
  const uint8_t* p = fieldPosition(table, id);
  return p ? indirect(p) : nullptr;
}

template <typename T>
[[nodiscard]] inline T scalarField(const uint8_t* table, int id) {
  const uint8_t* p = fieldPosition(table, id);
  return p ? load<T>(p) : T{};
}

/// Element `index` of a vector of strings whose first element is at `elements`.
[[nodiscard]] inline std::string_view stringAt(const uint8_t* elements, uint32_t index) {
  const uint8_t* string = indirect(elements + 4 * size_t{index});
  return {reinterpret_cast<const char*>(string + 4), load<uint32_t>(string)};
}

}  // namespace rezadivuzizu::flatbuffer_reading
