// The application analytics layer's event record (`QMAnalyticsEvent`): name, module, extra
// values, time, sampling rate and tag bits, filled through typed setters that never store an
// infinite or NaN number. Also the "radio_type" text of a network snapshot and the two navigation
// records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/objects/object.h"

class QMAnalyticsEvent final : public platform::Object {
 public:
  /// Module of events made without one.
  static constexpr const char* kDefaultModule = "app";

  /// Name and module as given (module "app" when none), no extras, the current time, sampling
  /// rate 1, no tags.
  QMAnalyticsEvent(std::string name, std::optional<std::string> module);

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& module() const { return module_; }
  /// An immutable copy of the extra values.
  [[nodiscard]] platform::Ref<platform::Dictionary> extra() const;
  [[nodiscard]] platform::Id objectForKey(std::string_view key) const;

  /// A null value is ignored (an existing one stays).
  void setString(const platform::Ref<platform::String>& value, std::string_view key);
  void setArray(const platform::Ref<platform::Array>& value, std::string_view key);
  void setDictionary(const platform::Ref<platform::Dictionary>& value, std::string_view key);
  /// A null number stores Null; infinities and NaN store 0.
  void setNumber(const platform::Ref<platform::Number>& value, std::string_view key);
  void setBool(bool value, std::string_view key);
  /// Every entry, in the dictionary's key order, through the sanitising store.
  void addEntriesFromDictionary(const platform::Ref<platform::Dictionary>& entries);

  [[nodiscard]] bool logPreviousSessionID() const { return logPreviousSessionID_; }
  void setLogPreviousSessionID(bool log) { logPreviousSessionID_ = log; }
  [[nodiscard]] double time() const { return time_; }
  void setTime(double time) { time_ = time; }
  [[nodiscard]] uint64_t samplingRate() const { return samplingRate_; }
  [[nodiscard]] int64_t tags() const { return tags_; }
  void setTags(int64_t tags) { tags_ = tags; }
  /// ORs `bits` into the tags.
  void addTag(int64_t bits) { tags_ |= bits; }

  [[nodiscard]] std::string className() const override { return "QMAnalyticsEvent"; }

 private:
  friend void QMAnalyticsEventSetSanitizedValue(QMAnalyticsEvent&, const platform::Id&, std::string_view);
  void setSanitizedValue(const platform::Id& value, std::string_view key);

  std::string name_;
  std::string module_;
  platform::Ref<platform::MutableDictionary> extra_;
  bool logPreviousSessionID_ = false;
  double time_;
  uint64_t samplingRate_ = 1;
  int64_t tags_ = 0;
};

/// `QMAnalyticsEventMake`: a new event (module "app" when none is given).
[[nodiscard]] platform::Ref<QMAnalyticsEvent> QMAnalyticsEventMake(std::string name,
                                                                   std::optional<std::string> module = std::nullopt);

/// The sanitising store every setter goes through: a number that is +infinity, -infinity or NaN
/// becomes the integer 0; a null value removes the key.
void QMAnalyticsEventSetSanitizedValue(QMAnalyticsEvent& event, const platform::Id& value, std::string_view key);

/// The "radio_type" text of a network snapshot, from its connection type (-1 not yet detected,
/// 0 not reachable, 1 cellular, 2 Wi-Fi, 3 Wi-Fi fallback) and, for cellular, its radio access
/// technology (platform/app/radio_access_technology.h; null when unknown).
[[nodiscard]] std::string QMAnalyticsRadioType(int64_t connectionType, const char* radioAccessTechnology);

/// A navigation step: the module navigated to and its extras.
class QMNavEvent final : public platform::Object {
 public:
  QMNavEvent(platform::Ref<platform::String> moduleName, const platform::Ref<platform::Dictionary>& navExtras);

  [[nodiscard]] const platform::Ref<platform::String>& moduleName() const { return moduleName_; }
  /// {"module": module name (Null when none)} with the extras added over it.
  [[nodiscard]] platform::Ref<platform::Dictionary> dictionaryRepresentation() const;

  [[nodiscard]] std::string className() const override { return "QMNavEvent"; }

 private:
  platform::Ref<platform::String> moduleName_;
  platform::Ref<platform::Dictionary> navExtras_;
};

/// The navigation steps seen so far.
class QMAnalyticsNavigationState final : public platform::Object {
 public:
  QMAnalyticsNavigationState();

  [[nodiscard]] const platform::Ref<platform::MutableArray>& navEvents() const { return navEvents_; }

  [[nodiscard]] std::string className() const override { return "QMAnalyticsNavigationState"; }
  /// Same class and element-wise equal steps.
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override;

 private:
  platform::Ref<platform::MutableArray> navEvents_;
};
