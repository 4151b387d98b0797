// Launcher sets: the object through which feature code reaches the configuration object of its
// scope, and the bool read that callers without a user make through the process-wide one. The
// process-wide launcher set and the feature sets under it are made by the session layer
// (session/shared_feature_sets.h), which can reach the device identities they need.
#pragma once

#include <cstdint>
#include <memory>

#include "rezadivuzizu/api.h"

class QMLauncherSet;

/// Anything that answers `launcherSet`: a scope, or a launcher set itself.
class QMLauncherSetProviding {
 public:
  virtual ~QMLauncherSetProviding() = default;
  [[nodiscard]] virtual std::shared_ptr<QMLauncherSet> launcherSet() = 0;
};

/// A launcher set: a configuration object (possibly none) and itself as its own launcher set.
class QMLauncherSet : public QMLauncherSetProviding {
 public:
  [[nodiscard]] virtual std::shared_ptr<KVRezadiVuzizuAPI> rezadiVuzizu() = 0;
};

/// `QMLauncherSetImpl`: holds its configuration object strongly; immutable, so any thread may use
/// it. Also answers the user and device launcher-set providing protocols, which are this one.
class QMLauncherSetImpl final : public QMLauncherSet, public std::enable_shared_from_this<QMLauncherSetImpl> {
 public:
  /// `initWithRezadivuzizu:`; a null object makes a launcher set whose reads give their defaults.
  [[nodiscard]] static std::shared_ptr<QMLauncherSetImpl> make(std::shared_ptr<KVRezadiVuzizuAPI> rezadivuzizu);

  [[nodiscard]] std::shared_ptr<KVRezadiVuzizuAPI> rezadiVuzizu() override { return rezadivuzizu_; }
  [[nodiscard]] std::shared_ptr<QMLauncherSet> launcherSet() override { return shared_from_this(); }

  explicit QMLauncherSetImpl(std::shared_ptr<KVRezadiVuzizuAPI> rezadivuzizu) : rezadivuzizu_(std::move(rezadivuzizu)) {}

 private:
  const std::shared_ptr<KVRezadiVuzizuAPI> rezadivuzizu_;
};

/// The bool parameter `specifier` read through the holder's launcher set, its configuration
/// object and that object's deprecated-defaults context, with the options `none` when
/// `logExposure` is true and `withoutLogging` when it is false. `defaultValue` when the holder is
/// null or any step on the way yields nothing.
[[nodiscard]] bool rezadiVuzizuBoolWithoutLogging(QMLauncherSetProviding* holder, bool defaultValue, bool logExposure,
                                                  uint64_t specifier);
[[nodiscard]] inline bool rezadiVuzizuBoolWithoutLogging(const std::shared_ptr<QMLauncherSetProviding>& holder,
                                                         bool defaultValue, bool logExposure, uint64_t specifier) {
  return rezadiVuzizuBoolWithoutLogging(holder.get(), defaultValue, logExposure, specifier);
}
