// `KVFlexibleSamplingPolicy`: a server-driven sampling policy per owner (user), kept in the
// standard user defaults. For an event name it answers a sampling frequency (n: one event in n is
// kept; the caller applies it), whether the name is blocked, and the event's configuration as
// JSON text. It keeps its own store: the sampling configuration of upload responses
// (flexible_sampling.h) is a different one. Download statistics go to the collector of
// sampling_stats_collector.h.
//
// Stored form, under "sampling_policy:<owner>" in the standard user defaults: a dictionary
// {"kKVFlexibleSamplingPolicyChecksumKey": keyed archive of the checksum string,
//  "kKVFlexibleSamplingPolicyModelKey": keyed archive of the model}. The archives are read back
// with secure coding limited to strings (checksum) and to the model class with the strings,
// numbers, sets and dictionaries its fields hold (model), so a tampered preference cannot make
// decoding instantiate any other registered class.
//
// Threads: a policy object is used from one thread at a time. The class-wide owner → policy
// cache and the configuration delegate are under one lock, so different threads may ask for
// policies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/value_object.h"
#include "platform/objects/object.h"

/// `KVFlexibleSamplingPolicyModel`: the configuration in force. `eventBlacklist`: blocked event
/// names. `frequencyConfig`: event name → a number (frequency of the whole event) or a dictionary
/// sub-event name → number, with "*" for the event when no sub-event matches.
class KVFlexibleSamplingPolicyModel final : public foundation::KVValueObject {
 public:
  static constexpr const char* kClassName = "KVFlexibleSamplingPolicyModel";

  KVFlexibleSamplingPolicyModel() = default;
  /// `initWithEventBlacklist:frequencyConfig:`: keeps immutable copies (null stays null).
  [[nodiscard]] static platform::Ref<KVFlexibleSamplingPolicyModel> make(const platform::Ref<platform::Set>& eventBlacklist,
                                                                        const platform::Ref<platform::Dictionary>& frequencyConfig);

  [[nodiscard]] const platform::Ref<platform::Set>& eventBlacklist() const { return eventBlacklist_; }
  [[nodiscard]] const platform::Ref<platform::Dictionary>& frequencyConfig() const { return frequencyConfig_; }

  [[nodiscard]] const foundation::FieldTable& fieldTable() const override;
  [[nodiscard]] std::string className() const override { return kClassName; }
  /// Registers the class for keyed decoding (idempotent); the policy calls it before it reads.
  static void registerForCoding();

 private:
  platform::Ref<platform::Set> eventBlacklist_;
  platform::Ref<platform::Dictionary> frequencyConfig_;
};

/// The class-wide configuration delegate: defaults used before any configuration was downloaded.
/// Both answers are optional: nullopt / null means "does not answer".
class KVFlexibleSamplingConfigurationDelegate {
 public:
  virtual ~KVFlexibleSamplingConfigurationDelegate() = default;
  /// `defaultSamplingFreq`: the frequency of every event while the checksum is "0".
  [[nodiscard]] virtual std::optional<uint64_t> defaultSamplingFreq() const { return std::nullopt; }
  /// `defaultFreqConfig`: the frequency configuration of a policy with nothing stored.
  [[nodiscard]] virtual platform::Ref<platform::Dictionary> defaultFreqConfig() const { return nullptr; }
};

class KVFlexibleSamplingPolicy {
 public:
  /// `setSamplingConfigurationDelegate:` (null removes it). Kept strongly.
  static void setSamplingConfigurationDelegate(std::shared_ptr<KVFlexibleSamplingConfigurationDelegate> delegate);
  [[nodiscard]] static std::shared_ptr<KVFlexibleSamplingConfigurationDelegate> samplingConfigurationDelegate();
  /// `samplingPolicyForOwner:`: the owner's cached policy, created on first request.
  [[nodiscard]] static std::shared_ptr<KVFlexibleSamplingPolicy> samplingPolicyForOwner(const std::string& ownerID);
  /// `updateFromServerResponse:`: owner = response["config_owner_id"]; false without one (or
  /// when it is not a string), true for "" (nothing changes), else the owner's policy's
  /// `updatePolicyFromServerResponse`.
  static bool updateFromServerResponse(const platform::Ref<platform::Dictionary>& response);
  /// `resetOnceToken`: the next `samplingPolicyForOwner` starts from an empty cache.
  static void resetOnceToken();

  /// `initWithOwnerID:`: reads the stored checksum and model; without a stored model, an empty
  /// block list and the delegate's `defaultFreqConfig` (else an empty dictionary); without a
  /// stored checksum, "0". A stored archive that cannot be decoded reads as null.
  explicit KVFlexibleSamplingPolicy(std::string ownerID);

  /// `updatePolicyFromServerResponse:` with {"checksum": text, "config": JSON text}: true when
  /// the checksum is "" or unchanged (nothing changes) or the new configuration was taken and
  /// stored; false when either entry is missing (or not text) or the configuration is not a JSON
  /// object (checksum, model and store stay as they were). Counts downloads, bytes and
  /// persistences on the new-library statistics collector, after asking it to flush.
  bool updatePolicyFromServerResponse(const platform::Ref<platform::Dictionary>& response);

  /// `shouldLogEvent:`: false when the name is on the block list.
  [[nodiscard]] bool shouldLogEvent(std::string_view eventName) const;
  /// `samplingFrequencyForEvent:subEventName:`: the configured frequency (a number entry, or the
  /// sub-event's, else "*"'s, else 0 in a dictionary entry; 32-bit values sign-extended); without
  /// an entry the delegate's `defaultSamplingFreq` while the checksum is "0" (0 when it does not
  /// answer), else 1.
  [[nodiscard]] uint64_t samplingFrequencyForEvent(std::string_view eventName,
                                                   std::optional<std::string_view> subEventName = std::nullopt) const;
  /// `structuredSamplingConfigForEvent:`: {"*":n} for a number entry, the pretty-printed JSON of
  /// a dictionary entry, else {"*":1}.
  [[nodiscard]] std::string structuredSamplingConfigForEvent(std::string_view eventName) const;
  /// {"config_checksum": checksum, "config_version": "v2"}; without a checksum (an undecodable
  /// stored one) the checksum entry is left out.
  [[nodiscard]] platform::Ref<platform::Dictionary> metadata() const;

  [[nodiscard]] const std::string& ownerID() const { return ownerID_; }
  /// Null only when the stored checksum could not be decoded.
  [[nodiscard]] const platform::Ref<platform::String>& checksum() const { return checksum_; }
  void setChecksum(platform::Ref<platform::String> checksum) { checksum_ = std::move(checksum); }
  [[nodiscard]] const platform::Ref<KVFlexibleSamplingPolicyModel>& samplingPolicyModel() const { return model_; }
  void setSamplingPolicyModel(platform::Ref<KVFlexibleSamplingPolicyModel> model) { model_ = std::move(model); }

  /// The user-defaults key of an owner's stored policy: "sampling_policy:<owner>".
  [[nodiscard]] static std::string storageKey(std::string_view ownerID);

 private:
  void persist();

  std::string ownerID_;
  platform::Ref<platform::String> checksum_;
  platform::Ref<KVFlexibleSamplingPolicyModel> model_;
};
