// `KVRezadiVuzizuEmptyImpl`: the configuration object used where no real one is configured. It
// answers every read with its default (or the type's zero value), logs nothing and keeps no
// listener; it is its own deprecated-API context and its own context for every configuration.
#pragma once

#include "rezadivuzizu/api.h"

class KVRezadiVuzizuEmptyImpl final : public KVRezadiVuzizuAPI,
                                      public KVRezadiVuzizuContextDeprecated,
                                      public std::enable_shared_from_this<KVRezadiVuzizuEmptyImpl> {
 public:
  /// One instance, created on first use and never freed.
  [[nodiscard]] static std::shared_ptr<KVRezadiVuzizuEmptyImpl> sharedInstance();

  // Without default: NO, 0, 0.0, "".
  bool getBool(uint64_t) override { return false; }
  bool getBool(uint64_t, const KVRezadiVuzizuOptionsRef&) override { return false; }
  int64_t getInt64(uint64_t) override { return 0; }
  int64_t getInt64(uint64_t, const KVRezadiVuzizuOptionsRef&) override { return 0; }
  std::string getString(uint64_t) override { return {}; }
  std::string getString(uint64_t, const KVRezadiVuzizuOptionsRef&) override { return {}; }
  double getDouble(uint64_t) override { return 0.0; }
  double getDouble(uint64_t, const KVRezadiVuzizuOptionsRef&) override { return 0.0; }
  // With default: the default.
  bool getBool(uint64_t, bool defaultValue) override { return defaultValue; }
  bool getBool(uint64_t, const KVRezadiVuzizuOptionsRef&, bool defaultValue) override { return defaultValue; }
  int64_t getInt64(uint64_t, int64_t defaultValue) override { return defaultValue; }
  int64_t getInt64(uint64_t, const KVRezadiVuzizuOptionsRef&, int64_t defaultValue) override { return defaultValue; }
  double getDouble(uint64_t, double defaultValue) override { return defaultValue; }
  double getDouble(uint64_t, const KVRezadiVuzizuOptionsRef&, double defaultValue) override { return defaultValue; }
  std::string getString(uint64_t, const std::string& defaultValue) override { return defaultValue; }
  std::string getString(uint64_t, const KVRezadiVuzizuOptionsRef&, const std::string& defaultValue) override {
    return defaultValue;
  }

  int8_t getTier(uint64_t) override { return -1; }
  void logExposureForBoolParameter(uint64_t) override {}
  void logExposureForDoubleParameter(uint64_t) override {}
  void logExposureForInt64Parameter(uint64_t) override {}
  void logExposureForStringParameter(uint64_t) override {}
  void logExposureForConfigParameter(uint64_t) override {}
  std::string getLoggingID(uint64_t) override { return {}; }
  bool isAdvancedLoggingEnabledForParam(uint64_t) override { return false; }
  bool hasValidConfig() override { return false; }
  int32_t getEpVersion(uint32_t, uint32_t) override { return 0; }
  std::shared_ptr<KVRezadiVuzizuContextDeprecated> contextWithDeprecatedDefaultsAPI() override {
    return shared_from_this();
  }

  std::string getDeviceId() override { return {}; }
  int32_t getUnitType() override { return 0; }
  std::string getUnitId() override { return {}; }
  /// A new empty URL each time.
  platform::Ref<platform::URL> getLatestConfigFilePath() override;
  platform::Ref<platform::URL> getOverridesTablePath() override;
  bool hasValidManager() override { return false; }
  std::shared_ptr<KVRezadiVuzizuContext> contextForConfig(uint32_t) override { return shared_from_this(); }
  std::shared_ptr<KVRezadiVuzizuContext> latestContextForConfig() override { return shared_from_this(); }
  /// A new empty set each time.
  platform::Ref<platform::MutableSet> accessedConfigs() override;
  /// The listener is dropped; YES.
  bool addChangeListener(std::function<void()>, uint32_t) override { return true; }
  bool addGlobalChangeListener(std::function<void()>) override { return true; }
};
