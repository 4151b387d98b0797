// The start-up config reader as the facade sees it: in reader mode every typed read by name goes
// to it (the reader holds the units' contexts and runs the typed read core). Only this interface
// exists in this build: start-up ends in dictionary mode, so no reader is ever created by the
// facade; tests drive the reader-mode branch with a double.
#pragma once

#include <cstdint>
#include <string>

#include "rezadivuzizu/core/specifier.h"

namespace rezadivuzizu {

class KVRezadiVuzizuStartupConfigReader {
 public:
  virtual ~KVRezadiVuzizuStartupConfigReader() = default;
  // Typed reads by parameter name (UTF-8). Each returns `defaultValue` on any failure, never
  // throws, and writes the value source (and the specifiers it went through) into `options`.
  [[nodiscard]] virtual bool readBool(const std::string& name, apiOptions* options, bool defaultValue) = 0;
  [[nodiscard]] virtual int64_t readInt64(const std::string& name, apiOptions* options, int64_t defaultValue) = 0;
  [[nodiscard]] virtual double readDouble(const std::string& name, apiOptions* options, double defaultValue) = 0;
  [[nodiscard]] virtual std::string readString(const std::string& name, apiOptions* options,
                                               const std::string& defaultValue) = 0;
};

}  // namespace rezadivuzizu
