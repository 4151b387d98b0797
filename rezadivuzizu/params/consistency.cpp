// The API-consistency texts; contracts in consistency.h.
#include "rezadivuzizu/params/consistency.h"

#include <cmath>
#include <limits>

#include "rezadivuzizu/core/specifier.h"
#include "rezadivuzizu/storage/logger.h"

namespace rezadivuzizu {

std::string_view clientAppName(int32_t clientAppCode) { return clientAppCode == 7 ? "qm_ios" : "unknown"; }

int64_t KVRezadiVuzizuConsistencyDataFormatter::truncatedDouble(double value) {
  // NaN compares false with both limits and would otherwise reach the cast, which is undefined for
  // it.
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  // The comparison is strict because -2^63 itself fits in int64_t. In between, the cast cuts
  // toward zero: -3.9 becomes -3.
  if (value < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// Writes one nested record. For a true bool "p" of config "c" with source 3, no upgrade and no
// logging id it is {"configs":{"c":{"fields":[{"pname":"p","bln":1,"src":3,"upgrade":0}]}}}.
std::string KVRezadiVuzizuConsistencyDataFormatter::dataText(std::string_view configName, std::string_view paramName,
                                                             const KVRezadiVuzizuReadValue& value,
                                                             int32_t valueSource, bool appUpgrade,
                                                             std::string_view loggingId, uint64_t specifier) const {
  // No error sink: a failing generator gives an empty or partial text, and the read goes on.
  KVRezadiVuzizuJSONWriter writer;
  writer.beginMap();
  writer.string("configs");
  writer.beginMap();
  writer.string(configName);
  writer.beginMap();
  writer.string("fields");
  writer.beginArray();
  writer.beginMap();
  writer.keyString("pname", paramName);
  // Cleared when the value does not hold the type the specifier declares, or that type is not
  // handled; the record is then written without value and source.
  bool wroteValue = true;
  switch (specifierValueType(specifier)) {
    case kValueTypeBool:
      if (const bool* b = std::get_if<bool>(&value)) {
        writer.keyInteger("bln", *b ? 1 : 0);
      } else {
        wroteValue = false;
      }
      break;
    case kValueTypeInt64:
      if (const int64_t* i = std::get_if<int64_t>(&value)) {
        // Keeps the low 32 bits, read as signed: 4294967297 is written as 1, and 2147483648 as
        // -2147483648.
        writer.keyInteger("i64", static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*i))));
      } else {
        wroteValue = false;
      }
      break;
    case kValueTypeString:
      if (const std::string* s = std::get_if<std::string>(&value)) {
        writer.keyString("str", *s);
      } else {
        wroteValue = false;
      }
      break;
    case kValueTypeDouble:
      if (const double* d = std::get_if<double>(&value)) {
        writer.keyInteger("dbl", truncatedDouble(*d));
      } else {
        wroteValue = false;
      }
      break;
    default:
      wroteValue = false;
      break;
  }
  if (wroteValue) writer.keyInteger("src", valueSource);
  writer.keyInteger("upgrade", appUpgrade ? 1 : 0);
  if (!loggingId.empty()) writer.keyString("li", loggingId);
  // The closing calls must mirror the opening ones: field entry, array, config, "configs", outer
  // map.
  writer.endMap();
  writer.endArray();
  writer.endMap();
  writer.endMap();
  writer.endMap();
  return writer.text();
}

// For code 7 the text is {"mcSSMC":"1","universeType":"qm_ios"}; the 1 is written as a text, not a
// number.
std::string KVRezadiVuzizuConsistencyDataFormatter::flagsText(int32_t clientAppCode) const {
  KVRezadiVuzizuJSONWriter writer;
  writer.beginMap();
  writer.keyString("mcSSMC", "1");
  writer.keyString("universeType", clientAppName(clientAppCode));
  writer.endMap();
  return writer.text();
}

}  // namespace rezadivuzizu
