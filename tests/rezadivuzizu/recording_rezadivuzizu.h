// A configuration object for tests: answers bool reads from a table (the default for a specifier
// it does not hold) and records the options of every deprecated-API bool read.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/url/url.h"
#include "rezadivuzizu/api.h"

// Stands in for the configuration API and both kinds of context at once, so whichever way the code
// under test reaches a context, it gets this same object. Reads that take options and a default
// look in the public tables for bools, ints and strings and fall back to the default, while most
// other calls return fixed answers. The object must be owned by a shared_ptr, because it hands
// itself out through shared_from_this.
class RecordingRezadiVuzizu final : public KVRezadiVuzizuAPI,
                                    public KVRezadiVuzizuContextDeprecated,
                                    public std::enable_shared_from_this<RecordingRezadiVuzizu> {
 public:
  // The mutex doesn't cover these tables, so fill them before other threads start reading.
  std::map<uint64_t, bool> bools;
  /// Deprecated-API int64 and string reads answer from these (the default otherwise).
  std::map<uint64_t, int64_t> ints;
  std::map<uint64_t, std::string> strings;
  /// Whether a deprecated-API context is handed out at all.
  bool hasContext = true;

  // Returns a copy taken under the lock, so later reads don't change what the caller holds. The
  // pointers don't keep the options alive: compare them, but don't dereference them unless the
  // test still owns the options.
  [[nodiscard]] std::vector<const KVRezadiVuzizuOptions*> boolReadOptions() const {
    std::lock_guard lock(mutex_);
    return boolReadOptions_;
  }

  bool getBool(uint64_t specifier, const KVRezadiVuzizuOptionsRef& options, bool defaultValue) override {
    {
      std::lock_guard lock(mutex_);
      // Recorded before the lookup, so a read that falls back to its default is listed too. A read
      // without options is listed as a null pointer.
      boolReadOptions_.push_back(options.get());
    }
    auto found = bools.find(specifier);
    return found == bools.end() ? defaultValue : found->second;
  }
  // Forwards to the overload above, so it uses the table and is recorded as well.
  bool getBool(uint64_t specifier, bool defaultValue) override { return getBool(specifier, nullptr, defaultValue); }
  // Without options the ints table isn't consulted, and the default comes straight back. The
  // string overload without options does the same.
  int64_t getInt64(uint64_t, int64_t value) override { return value; }
  int64_t getInt64(uint64_t specifier, const KVRezadiVuzizuOptionsRef&, int64_t value) override {
    auto found = ints.find(specifier);
    return found == ints.end() ? value : found->second;
  }
  // Doubles have no table, so both forms with a default return that default.
  double getDouble(uint64_t, double value) override { return value; }
  double getDouble(uint64_t, const KVRezadiVuzizuOptionsRef&, double value) override { return value; }
  std::string getString(uint64_t, const std::string& value) override { return value; }
  std::string getString(uint64_t specifier, const KVRezadiVuzizuOptionsRef&, const std::string& value) override {
    auto found = strings.find(specifier);
    return found == strings.end() ? value : found->second;
  }

  // The reads without a default neither look in the tables nor get recorded, even when they carry
  // options. A value put into bools is therefore invisible to them.
  bool getBool(uint64_t) override { return false; }
  bool getBool(uint64_t, const KVRezadiVuzizuOptionsRef&) override { return false; }
  int64_t getInt64(uint64_t) override { return 0; }
  int64_t getInt64(uint64_t, const KVRezadiVuzizuOptionsRef&) override { return 0; }
  std::string getString(uint64_t) override { return {}; }
  std::string getString(uint64_t, const KVRezadiVuzizuOptionsRef&) override { return {}; }
  double getDouble(uint64_t) override { return 0; }
  double getDouble(uint64_t, const KVRezadiVuzizuOptionsRef&) override { return 0; }
  int8_t getTier(uint64_t) override { return -1; }
  void logExposureForBoolParameter(uint64_t) override {}
  void logExposureForDoubleParameter(uint64_t) override {}
  void logExposureForInt64Parameter(uint64_t) override {}
  void logExposureForStringParameter(uint64_t) override {}
  void logExposureForConfigParameter(uint64_t) override {}
  std::string getLoggingID(uint64_t) override { return {}; }
  bool isAdvancedLoggingEnabledForParam(uint64_t) override { return false; }
  bool hasValidConfig() override { return true; }
  int32_t getEpVersion(uint32_t, uint32_t) override { return 0; }
  std::shared_ptr<KVRezadiVuzizuContextDeprecated> contextWithDeprecatedDefaultsAPI() override {
    // Lets a test play a host that has no deprecated context. The two context calls further down
    // ignore this switch.
    if (!hasContext) return nullptr;
    return shared_from_this();
  }
  std::string getDeviceId() override { return {}; }
  int32_t getUnitType() override { return 1; }
  std::string getUnitId() override { return {}; }
  platform::Ref<platform::URL> getLatestConfigFilePath() override { return nullptr; }
  platform::Ref<platform::URL> getOverridesTablePath() override { return nullptr; }
  bool hasValidManager() override { return true; }
  std::shared_ptr<KVRezadiVuzizuContext> contextForConfig(uint32_t) override { return shared_from_this(); }
  std::shared_ptr<KVRezadiVuzizuContext> latestContextForConfig() override { return shared_from_this(); }
  platform::Ref<platform::MutableSet> accessedConfigs() override { return nullptr; }
  // Reports success but drops the callback, so a test can't expect a change notification from this
  // object.
  bool addChangeListener(std::function<void()>, uint32_t) override { return true; }
  bool addGlobalChangeListener(std::function<void()>) override { return true; }

 private:
  mutable std::mutex mutex_;
  std::vector<const KVRezadiVuzizuOptions*> boolReadOptions_;
};
