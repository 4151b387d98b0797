// The blocking enumerations and the analytics string of each place a block can start from.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace widgetsupport {

/// Where a block starts (raw values 0-35). Two places log the same string: 5 and 33 are both
/// "profile".
enum class QMBlockEntryPoint : int64_t {};
inline constexpr int64_t kQMBlockEntryPointCount = 36;

/// Three surfaces (raw 0-2).
enum class QMBlockSurfaceType : int64_t {};
/// Two states (raw 0-1).
enum class QMBlockState : int64_t {};

/// The case of a raw value; nullopt outside the enumeration's range.
[[nodiscard]] std::optional<QMBlockEntryPoint> QMBlockEntryPointFromRaw(int64_t raw);
[[nodiscard]] std::optional<QMBlockSurfaceType> QMBlockSurfaceTypeFromRaw(int64_t raw);
[[nodiscard]] std::optional<QMBlockState> QMBlockStateFromRaw(int64_t raw);

class QMBlockingEnumsUtils {
 public:
  /// `blockStringFrom:`: the analytics string of an entry point. Only cases made by
  /// `QMBlockEntryPointFromRaw` may be passed.
  [[nodiscard]] static std::string_view blockStringFrom(QMBlockEntryPoint entryPoint);
};

}  // namespace widgetsupport
