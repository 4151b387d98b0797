// Configuration reads that app extensions make outside a user session: device-scoped experiment
// values that the host app leaves in the app group's defaults, and boolean parameters read through
// the process-wide launcher set. The value stores, contexts and exposure logging behind them are
// not part of this build yet; until they are, the launcher set has no RezadiVuzizu context, so
// those reads give the caller's default.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rezadivuzizu/api.h"

class QMDeviceDefaults;

/// The process-wide launcher set: where session-independent services are found.
class QMLauncherSet {
 public:
  /// The context of the deprecated defaults API; null in this build (no value stores yet).
  [[nodiscard]] std::shared_ptr<KVRezadiVuzizuContextDeprecated> contextWithDeprecatedDefaultsAPI() const { return nullptr; }
};

/// The launcher set, created once on first use; never null.
[[nodiscard]] std::shared_ptr<QMLauncherSet> QMSharedLauncherSet();

/// The boolean parameter `specifier` from the launcher set's context, read with the options
/// `none` when `withDefaultOptions` is true and `withoutLogging` when it is false; `defaultValue`
/// when there is no launcher set or no context.
[[nodiscard]] bool rezadiVuzizuBoolWithoutLogging(const std::shared_ptr<QMLauncherSet>& launcherSet,
                                                  bool defaultValue, bool withDefaultOptions, uint64_t specifier);

/// The experiment value that the host app stored for `parameterName` in the scope's defaults,
/// under "extension_mc_proxy.<parameterName>.<key>"; null when nothing is stored or no scope.
[[nodiscard]] platform::Id QMExperimentObjectValue(const std::shared_ptr<QMDeviceDefaults>& scope, const std::string& key,
                                                   const std::string& parameterName);

/// The integer experiment value that the host app stored for `parameterName` in the scope's
/// defaults, under "extension_mc_proxy.<parameterName>.<key>" (the extension experiment key with
/// `key` in the place of the user id). A stored number gives its integer value (a real is
/// truncated, saturating); anything else, nothing stored, or no scope gives `defaultValue`.
[[nodiscard]] int64_t QMExperimentIntegerValue(const std::shared_ptr<QMDeviceDefaults>& scope, const std::string& key,
                                               const std::string& parameterName, int64_t defaultValue);
