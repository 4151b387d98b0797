// The 64-bit parameter handle (specifier) and its two forms, the (local, stable) pair that the
// parameter-name tables give, unit types, value-source codes and the per-read options record.
// Stable-to-local translation is in stable_translation.h.
//
// Local form (bit 62 clear):            Stable form (bit 62 set):
//   bits  0-15  slot id                   bits  0-15  unused (translation replaces them)
//   bits 16-31  parameter index           bits 16-27  stable parameter index
//   bits 32-47  local configuration index bits 28-47  stable configuration id
//   bits 48-53  value type (1 bool, 2 int64, 3 string, 4 double; 0 none)     (both forms)
//   bits 54-59  unit type (mc_unit_type_t; 0 = no unit)                        (both forms)
//   bit  60     flag 60, carried through, not interpreted by reads             (both forms)
//   bit  61     flag 61, meaningful for bool parameters only                  (both forms)
//   bit  63     zero in the local form; ignored (cleared by translation) in the stable form
// Bits 16-47 of a stable specifier are its stable id; bits 28-47 its configuration key.
// The value 0 names no parameter.
#pragma once

#include <cstdint>
#include <string_view>

namespace rezadivuzizu {

inline constexpr uint64_t kSpecifierStableBit = uint64_t{1} << 62;
inline constexpr uint64_t kSpecifierFlag60 = uint64_t{1} << 60;
inline constexpr uint64_t kSpecifierFlag61 = uint64_t{1} << 61;

enum : uint32_t {
  kValueTypeNone = 0,
  kValueTypeBool = 1,
  kValueTypeInt64 = 2,
  kValueTypeString = 3,
  kValueTypeDouble = 4,
};

[[nodiscard]] constexpr bool isStableSpecifier(uint64_t s) { return (s & kSpecifierStableBit) != 0; }
[[nodiscard]] constexpr uint32_t specifierSlotId(uint64_t s) { return static_cast<uint32_t>(s & 0xFFFF); }
/// All 16 bits of the local form's parameter index.
[[nodiscard]] constexpr uint32_t specifierLocalParamIndex(uint64_t s) {
  return static_cast<uint32_t>((s >> 16) & 0xFFFF);
}
[[nodiscard]] constexpr uint32_t specifierLocalConfigIndex(uint64_t s) {
  return static_cast<uint32_t>((s >> 32) & 0xFFFF);
}
[[nodiscard]] constexpr uint32_t specifierStableParamIndex(uint64_t s) {
  return static_cast<uint32_t>((s >> 16) & 0xFFF);
}
[[nodiscard]] constexpr uint32_t specifierStableConfigId(uint64_t s) {
  return static_cast<uint32_t>((s >> 28) & 0xFFFFF);
}
/// Bits 16-47: configId << 12 | paramIndex.
[[nodiscard]] constexpr uint32_t specifierStableId(uint64_t s) { return static_cast<uint32_t>((s >> 16) & 0xFFFFFFFF); }
[[nodiscard]] constexpr uint32_t specifierValueType(uint64_t s) { return static_cast<uint32_t>((s >> 48) & 0x3F); }
[[nodiscard]] constexpr uint32_t specifierUnitType(uint64_t s) { return static_cast<uint32_t>((s >> 54) & 0x3F); }

}  // namespace rezadivuzizu

/// Unit types: the identity a parameter value belongs to. Reads find their unit from bits 54-59;
/// only 1 to 7 have a unit slot.
enum mc_unit_type_t : int32_t {
  kRezadiVuzizuNullUnitType = 0,
  kRezadiVuzizuSessionless = 1,   // device-level unit
  kRezadiVuzizuSessionbased = 2,  // user-level unit
  kRezadiVuzizuPageId = 3,
  kRezadiVuzizuAdminId = 4,
  kRezadiVuzizuNullUnitType5 = 5,  // a second "no unit" value
  kRezadiVuzizuGroup = 6,
  kRezadiVuzizuFamilyDeviceId = 7,
};
inline constexpr int32_t kRezadiVuzizuMaxUnitType = 7;

/// What the name table gives for a parameter name: the local specifier, then the stable one;
/// both 0 when the name is unknown or empty.
struct mc_ssmc_specifier_t {
  uint64_t local = 0;
  uint64_t stable = 0;
  friend constexpr bool operator==(const mc_ssmc_specifier_t&, const mc_ssmc_specifier_t&) = default;
};

// Typed parameter handles: one specifier each, passed by value.
struct mc_bool_param_t {
  uint64_t specifier;
};
struct mc_long_param_t {
  uint64_t specifier;
};
struct mc_double_param_t {
  uint64_t specifier;
};
struct mc_string_param_t {
  uint64_t specifier;
};

namespace rezadivuzizu {

/// Value-source codes a read reports (0-23).
enum : int32_t {
  kValueSourceServer = 0,
  kValueSourceOverride = 1,
  kValueSourceServerReturnedNull = 2,
  kValueSourceNoDataOnDisk = 4,
  kValueSourceMissingServerValue = 6,
  kValueSourceMismatchParamType = 11,
  kValueSourceServerReturnedNullEmptyUnitId = 12,
  kValueSourceMismatchStableId = 14,
  kValueSourceUnknown = 23,
};

/// The text reported for a value-source code; any code outside 0-23 reads as "SERVER".
[[nodiscard]] std::string_view valueSourceName(int32_t code);

}  // namespace rezadivuzizu

/// One read's options: flags the read core reads, and what it writes back (the value source and
/// the specifiers it went through). valueSource is 23 ("UNKNOWN_SOURCE") before any read.
struct apiOptions {
  bool isWithoutLogging = false;
  bool isRequestForValueSource = false;
  bool isIgnoreOverride = false;
  bool isLatest = false;
  int32_t valueSource = rezadivuzizu::kValueSourceUnknown;
  bool isFromRN = false;
  bool isFromInternalRequest = false;
  uint64_t oriSpecifier = 0;
  uint64_t stableTranslatedSpecifier = 0;
  uint64_t appUpgradeTranslatedSpecifier = 0;
};
