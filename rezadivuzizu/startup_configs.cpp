// The start-up configuration object. Without value-store files every read is a miss, and a miss
// returns the caller's default (the documented answer to any failure).
#include "rezadivuzizu/startup_configs.h"

std::shared_ptr<KVRezadiVuzizuStartupConfigs> KVRezadiVuzizuStartupConfigs::getInstance() {
  static const auto* instance =
      new std::shared_ptr<KVRezadiVuzizuStartupConfigs>(std::make_shared<KVRezadiVuzizuStartupConfigs>());
  return *instance;
}

std::string KVRezadiVuzizuStartupConfigs::getString_XStackIncompatibleButUsedAcrossKVAndQM(
    const std::string& /*name*/, const std::string& defaultValue) const {
  return defaultValue;
}

bool KVRezadiVuzizuStartupConfigs::getBool(uint64_t /*specifier*/, bool defaultValue) const { return defaultValue; }

int64_t KVRezadiVuzizuStartupConfigs::getInt64(uint64_t /*specifier*/, int64_t defaultValue) const {
  return defaultValue;
}

std::string KVRezadiVuzizuStartupConfigs::getString(uint64_t /*specifier*/, const std::string& defaultValue) const {
  return defaultValue;
}
