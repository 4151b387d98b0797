// The start-up configuration object: parameters that must be readable before any session exists,
// read by name with a caller's default that is returned on any failure. The value-store files
// that hold the real values are not part of this build yet: until they are, every read returns
// the caller's default, which is what a fresh install without downloaded configuration sees.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class KVRezadiVuzizuStartupConfigs {
 public:
  /// The shared instance, created once; never null.
  [[nodiscard]] static std::shared_ptr<KVRezadiVuzizuStartupConfigs> getInstance();

  /// The string parameter "<config>.<parameter>" named by `name`, or `defaultValue` when it has
  /// no value or cannot be read. Never fails.
  [[nodiscard]] std::string getString_XStackIncompatibleButUsedAcrossKVAndQM(const std::string& name,
                                                                            const std::string& defaultValue) const;

  /// Typed parameters by 64-bit specifier, answering `defaultValue` on any failure (in this build
  /// always, as above).
  [[nodiscard]] bool getBool(uint64_t specifier, bool defaultValue) const;
  [[nodiscard]] int64_t getInt64(uint64_t specifier, int64_t defaultValue) const;
  [[nodiscard]] std::string getString(uint64_t specifier, const std::string& defaultValue) const;
};
