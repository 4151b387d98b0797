// The vocabulary every subsystem reads configuration through: the protocols a configuration
// object answers to (abstract classes; conformance is a dynamic_cast). Reads by specifier take
// the handle's 64-bit specifier; `withDefault` reads return the caller's default on any failure.
// The process-wide object is KVRezadiVuzizuStartupConfigs (startup_configs.h); the null object
// is KVRezadiVuzizuEmptyImpl (empty_impl.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/objects/object.h"
#include "platform/url/url.h"
#include "rezadivuzizu/options.h"

using KVRezadiVuzizuOptionsRef = platform::Ref<KVRezadiVuzizuOptions>;

/// Reads with a call-site default (the deprecated defaults API).
class KVRezadiVuzizuContextDeprecated {
 public:
  virtual ~KVRezadiVuzizuContextDeprecated() = default;
  [[nodiscard]] virtual bool getBool(uint64_t specifier, bool defaultValue) = 0;
  [[nodiscard]] virtual bool getBool(uint64_t specifier, const KVRezadiVuzizuOptionsRef& options,
                                     bool defaultValue) = 0;
  [[nodiscard]] virtual int64_t getInt64(uint64_t specifier, int64_t defaultValue) = 0;
  [[nodiscard]] virtual int64_t getInt64(uint64_t specifier, const KVRezadiVuzizuOptionsRef& options,
                                         int64_t defaultValue) = 0;
  [[nodiscard]] virtual double getDouble(uint64_t specifier, double defaultValue) = 0;
  [[nodiscard]] virtual double getDouble(uint64_t specifier, const KVRezadiVuzizuOptionsRef& options,
                                         double defaultValue) = 0;
  [[nodiscard]] virtual std::string getString(uint64_t specifier, const std::string& defaultValue) = 0;
  [[nodiscard]] virtual std::string getString(uint64_t specifier, const KVRezadiVuzizuOptionsRef& options,
                                              const std::string& defaultValue) = 0;
};

/// Reads without a default (the type's zero value on failure), exposure logging and parameter
/// facts.
class KVRezadiVuzizuContext {
 public:
  virtual ~KVRezadiVuzizuContext() = default;
  [[nodiscard]] virtual bool getBool(uint64_t specifier) = 0;
  [[nodiscard]] virtual bool getBool(uint64_t specifier, const KVRezadiVuzizuOptionsRef& options) = 0;
  [[nodiscard]] virtual int64_t getInt64(uint64_t specifier) = 0;
  [[nodiscard]] virtual int64_t getInt64(uint64_t specifier, const KVRezadiVuzizuOptionsRef& options) = 0;
  [[nodiscard]] virtual std::string getString(uint64_t specifier) = 0;
  [[nodiscard]] virtual std::string getString(uint64_t specifier, const KVRezadiVuzizuOptionsRef& options) = 0;
  [[nodiscard]] virtual double getDouble(uint64_t specifier) = 0;
  [[nodiscard]] virtual double getDouble(uint64_t specifier, const KVRezadiVuzizuOptionsRef& options) = 0;
  [[nodiscard]] virtual int8_t getTier(uint64_t specifier) = 0;
  virtual void logExposureForBoolParameter(uint64_t specifier) = 0;
  virtual void logExposureForDoubleParameter(uint64_t specifier) = 0;
  virtual void logExposureForInt64Parameter(uint64_t specifier) = 0;
  virtual void logExposureForStringParameter(uint64_t specifier) = 0;
  virtual void logExposureForConfigParameter(uint64_t specifier) = 0;
  [[nodiscard]] virtual std::string getLoggingID(uint64_t specifier) = 0;
  [[nodiscard]] virtual bool isAdvancedLoggingEnabledForParam(uint64_t specifier) = 0;
  [[nodiscard]] virtual bool hasValidConfig() = 0;
  [[nodiscard]] virtual int32_t getEpVersion(uint32_t epVersion, uint32_t configKey) = 0;
  [[nodiscard]] virtual std::shared_ptr<KVRezadiVuzizuContextDeprecated> contextWithDeprecatedDefaultsAPI() = 0;
};

/// A unit's whole configuration object.
class KVRezadiVuzizuAPI : public KVRezadiVuzizuContext {
 public:
  [[nodiscard]] virtual std::string getDeviceId() = 0;
  [[nodiscard]] virtual int32_t getUnitType() = 0;
  [[nodiscard]] virtual std::string getUnitId() = 0;
  [[nodiscard]] virtual platform::Ref<platform::URL> getLatestConfigFilePath() = 0;
  [[nodiscard]] virtual platform::Ref<platform::URL> getOverridesTablePath() = 0;
  [[nodiscard]] virtual bool hasValidManager() = 0;
  [[nodiscard]] virtual std::shared_ptr<KVRezadiVuzizuContext> contextForConfig(uint32_t configKey) = 0;
  [[nodiscard]] virtual std::shared_ptr<KVRezadiVuzizuContext> latestContextForConfig() = 0;
  [[nodiscard]] virtual platform::Ref<platform::MutableSet> accessedConfigs() = 0;
  virtual bool addChangeListener(std::function<void()> listener, uint32_t configKey) = 0;
  virtual bool addGlobalChangeListener(std::function<void()> listener) = 0;
};

/// Something that hands out a configuration object.
class KVRezadiVuzizuAPIProviding {
 public:
  virtual ~KVRezadiVuzizuAPIProviding() = default;
  [[nodiscard]] virtual std::shared_ptr<KVRezadiVuzizuAPI> rezadiVuzizu() = 0;
};
