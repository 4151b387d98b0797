// Configuration reads that app extensions make outside a user session.
//
// Extension experiment values: the host app leaves a flat set of per-user experiment values in
// user defaults, each under its own key, and picks up which of them an extension read with
// exposure:
//   "extension_mc_proxy.<parameter>.<user id>"          the value (number or text)
//   "extension_mc_proxy.<parameter>.<user id>.exposure" YES once read with exposure (per-key path)
//   "extension_mc_proxyexperiment_cache.<user id>"      parameter → value: a session's cache
//   "exposures.<user id>"                               parameters read with exposure (session path)
// A user whose own value "enable_experiment_proxy_session_optimization" is YES is served from a
// `KORUExtensionsExperimentSession` over the cache from the second read on. A missing user id is
// written "(null)" in the keys, and no session is tried for it.
//
// Reads through a launcher set are in launcher_set.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/user_defaults_interface.h"
#include "platform/base/mutex.h"
#include "platform/objects/object.h"
#include "rezadivuzizu/api.h"

/// The experiment value that switches a user's session on.
inline constexpr const char* kKORUExtensionsExperimentSessionSwitch = "enable_experiment_proxy_session_optimization";

/// The class a read expects of the stored value (`isKindOfClass:`), e.g.
/// `platform::isKind<platform::Number>`.
using KORUExpectedClass = bool (*)(const platform::Id&);

/// A user's experiment values served from the cache the host app prepared. Thread-safe: every
/// operation holds the session's own recursive lock.
class KORUExtensionsExperimentSession final : public platform::Object {
 public:
  /// `initWithUserDefaults:userId:`: the cache and the exposures as stored (empty when absent).
  KORUExtensionsExperimentSession(std::shared_ptr<foundation::KVUserDefaultsInterface> userDefaults,
                                  std::optional<std::string> userId);

  /// The cached value (null when absent); with `shouldExpose`, a name not yet exposed is added to
  /// the exposures, which are stored at once.
  [[nodiscard]] platform::Id readExperimentValueForKey(std::string_view name, bool shouldExpose);

  // The handler gets whether the name was read with exposure before (and `shouldExpose`); what it
  // returns becomes the cached value (in memory until `endExperimentAssignments`).
  void persistStringForKey(std::string_view name, bool shouldExpose,
                           const std::function<platform::Ref<platform::String>(bool)>& exposureHandler);
  void persistBooleanForKey(std::string_view name, bool shouldExpose, const std::function<bool(bool)>& exposureHandler);
  void persistInt64ForKey(std::string_view name, bool shouldExpose,
                          const std::function<long long(bool)>& exposureHandler);
  void persistDoubleForKey(std::string_view name, bool shouldExpose, const std::function<double(bool)>& exposureHandler);

  /// Stores the cache and removes the stored exposures (the in-memory set stays).
  void endExperimentAssignments();

  [[nodiscard]] std::string className() const override { return "KORUExtensionsExperimentSession"; }

 private:
  [[nodiscard]] bool shouldLogExposureForKey(std::string_view name) const;
  void persistValue(const platform::Id& value, std::string_view name);

  mutable platform::RecursiveMutex lock_;
  const std::optional<std::string> userId_;
  const std::shared_ptr<foundation::KVUserDefaultsInterface> userDefaults_;
  const platform::Ref<platform::MutableDictionary> cache_ KV_GUARDED_BY(lock_);
  // Parameter names read with exposure, in first-read order (stored as an array).
  const platform::Ref<platform::MutableArray> exposures_ KV_GUARDED_BY(lock_);
};

/// The key of a user's value ("extension_mc_proxy.<name>.<user id>", "(null)" for no user).
[[nodiscard]] std::string KORUExtensionsExperimentValueKey(std::string_view name, const std::optional<std::string>& userId);
/// The key of a session's cache and of its exposures.
[[nodiscard]] std::string KORUExtensionsExperimentCacheKey(const std::optional<std::string>& userId);
[[nodiscard]] std::string KORUExtensionsExperimentExposuresKey(const std::optional<std::string>& userId);

/// The user's value of `name` when it is of the expected class, else null. From the user's session
/// when one exists (always marked exposed there); else from the per-key entry, marked exposed when
/// `logExposure` and a value was found. The first read for a user with an id reads the session
/// switch and creates the session when it is on (that read still answers from the per-key entry).
/// Null `userDefaults` answers null.
[[nodiscard]] platform::Id KORUExtensionsExperimentReadValue(
    const std::shared_ptr<foundation::KVUserDefaultsInterface>& userDefaults, std::string_view name,
    const std::optional<std::string>& userId, KORUExpectedClass expectedClass, bool logExposure);
/// `KORUExtensionsExperimentReadValue` expecting a number.
[[nodiscard]] platform::Ref<platform::Number> KORUExtensionsExperimentNumberValue(
    const std::shared_ptr<foundation::KVUserDefaultsInterface>& userDefaults, std::string_view name,
    const std::optional<std::string>& userId, bool logExposure);
/// The number's truth with exposure logged, else `defaultValue`.
[[nodiscard]] bool QMExperimentBoolValue(const std::shared_ptr<foundation::KVUserDefaultsInterface>& userDefaults,
                                         const std::optional<std::string>& userId, std::string_view name,
                                         bool defaultValue);
