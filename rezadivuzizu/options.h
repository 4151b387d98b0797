// `KVRezadiVuzizuOptions`: the options object of one read, holding the `apiOptions` record that
// the read core reads and writes (rezadivuzizu/core/specifier.h), and its five shared instances.
#pragma once

#include "platform/objects/object.h"
#include "rezadivuzizu/core/specifier.h"

class KVRezadiVuzizuOptions final : public platform::Object {
 public:
  /// All flags off, valueSource 23, getLatest off.
  KVRezadiVuzizuOptions() = default;

  // Setters return the receiver, so they chain.
  KVRezadiVuzizuOptions& setWithoutLogging() {
    apiOptions_.isWithoutLogging = true;
    return *this;
  }
  KVRezadiVuzizuOptions& setRequestForValueSource() {
    apiOptions_.isRequestForValueSource = true;
    return *this;
  }
  KVRezadiVuzizuOptions& setIgnoreOverrideForInternalUse() {
    apiOptions_.isIgnoreOverride = true;
    return *this;
  }
  KVRezadiVuzizuOptions& setFromRN() {
    apiOptions_.isFromRN = true;
    return *this;
  }
  KVRezadiVuzizuOptions& setFromInternalRequest() {
    apiOptions_.isFromInternalRequest = true;
    return *this;
  }
  /// Sets the object's own latest flag; the record's isLatest stays as it is.
  KVRezadiVuzizuOptions& setGetLatest() {
    getLatest_ = true;
    return *this;
  }

  [[nodiscard]] int32_t valueSource() const { return apiOptions_.valueSource; }
  [[nodiscard]] bool getLatest() const { return getLatest_; }
  /// The record a read works on: this object's own, so that the read core's value source and
  /// specifiers come back to the caller, except for the five shared instances, whose record is
  /// copied into `scratch` first: reads on many threads share them, and writing into a shared
  /// record would be a data race and would hand one read's value source to another.
  [[nodiscard]] apiOptions* recordForRead(apiOptions& scratch) {
    if (!shared_) return &apiOptions_;
    scratch = apiOptions_;
    return &scratch;
  }
  /// The record itself; the read core writes the value source and specifiers into it.
  [[nodiscard]] apiOptions* record() { return &apiOptions_; }
  [[nodiscard]] const apiOptions& record() const { return apiOptions_; }

  // The shared instances, created together on first use and never freed. They are shared and
  // mutable: a caller that needs other flags builds its own instance.
  [[nodiscard]] static const platform::Ref<KVRezadiVuzizuOptions>& none();
  [[nodiscard]] static const platform::Ref<KVRezadiVuzizuOptions>& withoutLogging();
  [[nodiscard]] static const platform::Ref<KVRezadiVuzizuOptions>& latest();
  [[nodiscard]] static const platform::Ref<KVRezadiVuzizuOptions>& fromRN();
  [[nodiscard]] static const platform::Ref<KVRezadiVuzizuOptions>& fromInternalRequest();

  [[nodiscard]] std::string className() const override { return "KVRezadiVuzizuOptions"; }

 private:
  friend struct KVRezadiVuzizuSharedOptions;
  apiOptions apiOptions_;
  bool getLatest_ = false;
  bool shared_ = false;  // one of the five shared instances
};
