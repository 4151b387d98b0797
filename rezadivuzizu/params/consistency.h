// The API-consistency record: once per parameter per process, when the unit's rate limiter allows
// it, the typed read core logs what a read returned and where it came from as the event
// "rezadivuzizu_api3_consistency_logging" with three text members:
//   "data"       {"configs":{<config>:{"fields":[{"pname":<param>, <value member>, "src":<source>,
//                "upgrade":0|1[, "li":<logging id>]}]}}}
//                value member by the specifier's value type: "bln" 0/1, "i64" the low 32 bits as a
//                signed number, "str" the text, "dbl" truncated toward zero; none (and no "src")
//                for another type
//   "flags"      {"mcSSMC":"1","universeType":<client-app name>}
//   "device_id"  the unit's device id
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace rezadivuzizu {

inline constexpr const char* kRezadiVuzizuConsistencyEvent = "rezadivuzizu_api3_consistency_logging";

/// The value a typed read returned.
using KVRezadiVuzizuReadValue = std::variant<bool, int64_t, double, std::string>;

/// The client-app name of a client app code: "qm_ios" for 7 (this system's app), "unknown" for
/// codes no app of this system uses.
[[nodiscard]] std::string_view clientAppName(int32_t clientAppCode);

/// Builds the two texts; holds nothing, so one instance serves every thread.
class KVRezadiVuzizuConsistencyDataFormatter {
 public:
  virtual ~KVRezadiVuzizuConsistencyDataFormatter() = default;

  /// The data text. The value member follows the specifier's value type and is written only when
  /// `value` holds that type (a read of another type returned the caller's default of its own
  /// type, which is not the parameter's value).
  [[nodiscard]] std::string dataText(std::string_view configName, std::string_view paramName,
                                     const KVRezadiVuzizuReadValue& value, int32_t valueSource, bool appUpgrade,
                                     std::string_view loggingId, uint64_t specifier) const;
  [[nodiscard]] std::string flagsText(int32_t clientAppCode) const;

  /// The double as "dbl" writes it: truncated toward zero, NaN as 0, beyond the int64 range the
  /// nearest end of it.
  [[nodiscard]] static int64_t truncatedDouble(double value);
};

}  // namespace rezadivuzizu
