// Extension experiment values and launcher-set parameter reads; contracts in
// extension_experiments.h.
#include "rezadivuzizu/extension_experiments.h"

#include "platform/core/object.h"
#include "session/device_defaults.h"

std::shared_ptr<QMLauncherSet> QMSharedLauncherSet() {
  // Never destroyed: readers on other threads may still use it while the process exits.
  static auto* shared = new std::shared_ptr<QMLauncherSet>(std::make_shared<QMLauncherSet>());
  return *shared;
}

bool rezadiVuzizuBoolWithoutLogging(const std::shared_ptr<QMLauncherSet>& launcherSet, bool defaultValue,
                                    bool withDefaultOptions, uint64_t specifier) {
  if (!launcherSet) return defaultValue;
  auto context = launcherSet->contextWithDeprecatedDefaultsAPI();
  if (!context) return defaultValue;
  const auto& options = withDefaultOptions ? KVRezadiVuzizuOptions::none() : KVRezadiVuzizuOptions::withoutLogging();
  return context->getBool(specifier, options, defaultValue);
}

platform::Id QMExperimentObjectValue(const std::shared_ptr<QMDeviceDefaults>& scope, const std::string& key,
                                     const std::string& parameterName) {
  if (!scope) return nullptr;
  return scope->objectForKey("extension_mc_proxy." + parameterName + "." + key);
}

int64_t QMExperimentIntegerValue(const std::shared_ptr<QMDeviceDefaults>& scope, const std::string& key,
                                 const std::string& parameterName, int64_t defaultValue) {
  auto value = platform::cast<platform::Number>(QMExperimentObjectValue(scope, key, parameterName));
  if (!value) return defaultValue;
  return value->longLongValue();
}
