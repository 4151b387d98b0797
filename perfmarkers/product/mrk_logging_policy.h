// The marker logging policy (`KVMRKLoggingPolicy`): accepts the server's policy of the expected
// version from the sampling configuration of upload responses, keeps one model per owner user id
// in a key-value store (the five most recent owners), and rebuilds its live configuration
// (perfmarkers/mrk_logging_policy_config.h) in place. A new process applies the last known owner's
// model at creation, before the server answers again.
//
// Stored keys:
//   "kKVMRKLoggingPolicyLastKnownOwnerKvID"            owner of the model applied last (string)
//   "kKVMRKLoggingPolicyOwnerKvIDKeyPrefix_" + owner   keyed archive of that owner's model (data)
//   "kKVMRKLoggingPolicyAccountModelsOwnerKvIDsKey"     owners, least recent first, at most 5
//   "kKVMRKLoggingPolicyModelKey"                       a single model of older versions; read when
//                                                       no owner is known, removed by every store
// Archives are read with class checks: only the model class and the platform's strings and
// collections it holds are decoded.
//
// Registry functions: 147 (socket 0x7D6BA18B) answers the policy version "v7"; 149, 44 and 45
// are the sampling-configuration listeners of socket 0x6FD7C4E2; 37 is the batch field provider
// "mrk_config_version" (socket 0x295C13AD).
#pragma once

#include <memory>
#include <string>

#include "foundation/user_defaults_interface.h"
#include "perfmarkers/mrk_logging_policy_config.h"
#include "platform/dispatch/queue.h"
#include "platform/objects/object.h"

namespace halvern::perflogger {

class KVMRKLoggingPolicy {
 public:
  static constexpr const char* kLastKnownOwnerKey = "kKVMRKLoggingPolicyLastKnownOwnerKvID";
  static constexpr const char* kOwnerKeyPrefix = "kKVMRKLoggingPolicyOwnerKvIDKeyPrefix_";
  static constexpr const char* kOwnersKey = "kKVMRKLoggingPolicyAccountModelsOwnerKvIDsKey";
  static constexpr const char* kLegacyModelKey = "kKVMRKLoggingPolicyModelKey";
  static constexpr size_t kMaxOwners = 5;
  /// The default quality-of-service class of the internal queue (the platform's "default").
  static constexpr int kDefaultQosClass = 0x15;

  /// `initWithUserDefaults:useQosClass:qosClass:`: a new empty configuration, then (synchronously
  /// on the internal queue) the last known owner's model, or the legacy model when no owner is
  /// known, applied to it.
  explicit KVMRKLoggingPolicy(std::shared_ptr<foundation::KVUserDefaultsInterface> store, bool useQosClass = false,
                              int qosClass = kDefaultQosClass);

  /// The live configuration; the same object for the policy's whole life (updates and user
  /// switches change it in place).
  [[nodiscard]] std::shared_ptr<KVMRKLoggingPolicyConfig> config() const { return config_; }

  /// A new server policy: applied when `configuration` is a dictionary whose "perf" dictionary has
  /// the expected "version" ("v1" when absent), unless its "checksum" is the applied one and the
  /// current user owns the applied model. The model is stored for `ownerID` first. `checksum` is
  /// not read (the policy's own is).
  void updateLoggingPolicyWithConfig(const platform::Ref<platform::Dictionary>& configuration,
                                     const platform::Ref<platform::String>& ownerID,
                                     const platform::Ref<platform::String>& currentUserID,
                                     const platform::Ref<platform::String>& checksum);
  /// Records the user as the last known owner and applies that user's stored model, or empties
  /// the configuration when the user has none.
  void currentUserChanged(const platform::Ref<platform::String>& userID);

  /// The version a delivery must carry: the string of socket 0x7D6BA18B's function, else "v6".
  [[nodiscard]] static std::string policyConfigVersion();

  /// The checksum and owner of the applied model (null when none), for tests and tools.
  [[nodiscard]] platform::Ref<platform::String> currentChecksum() const;
  [[nodiscard]] platform::Ref<platform::String> currentOwnerUserID() const;

 private:
  [[nodiscard]] platform::Ref<KVMRKLoggingPolicyModel> loadModel();
  [[nodiscard]] platform::Ref<KVMRKLoggingPolicyModel> tryToLoadModelForOwnerId(const std::string& owner);
  [[nodiscard]] platform::Ref<KVMRKLoggingPolicyModel> tryToLoadLegacyModel();
  void storeModel(const KVMRKLoggingPolicyModel& model);
  void bringOwnerUserIDToFrontOfCachedQueue(const std::string& owner);
  void updateConfigWithModel(const platform::Ref<KVMRKLoggingPolicyModel>& model);

  const std::shared_ptr<foundation::KVUserDefaultsInterface> store_;
  const std::shared_ptr<KVMRKLoggingPolicyConfig> config_;
  platform::Ref<platform::String> currentChecksum_;     // on internalQueue_
  platform::Ref<platform::String> currentOwnerUserID_;  // on internalQueue_
  const platform::dispatch::QueuePtr internalQueue_;
};

/// The process-wide policy whose configuration the product delegate reads, made on first use over
/// the store `QMCairnMarkerLoggingPolicyUserDefaults` chooses.
[[nodiscard]] KVMRKLoggingPolicy& KVMRKLoggingPolicySharedInstance();

}  // namespace halvern::perflogger

// Registry functions.
/// Function 147: the policy version this build accepts, "v7".
[[nodiscard]] platform::Ref<platform::String> mrkPolicyConfigVersionV7();
/// Function 37: the batch field "mrk_config_version", the same text.
[[nodiscard]] platform::Id mrkPolicyConfigVersionBatchField();
/// Function 149: hands the delivery to the shared policy.
void mrkPolicyConfigListener(const platform::Ref<platform::Dictionary>& configuration,
                             const platform::Ref<platform::String>& ownerID, const std::string& userID,
                             const platform::Ref<platform::String>& checksum);
/// Function 44: persisting the delivery is switched on by socket 0x3528035B's function only; it
/// is empty in every program, and no persistence target exists, so the delivery is not kept.
void mrkPersistPolicyConfig(const platform::Ref<platform::Dictionary>& configuration,
                            const platform::Ref<platform::String>& ownerID, const std::string& userID,
                            const platform::Ref<platform::String>& checksum);
/// Function 45: hands the delivery to a second policy over the standard user defaults, made on the
/// first delivery (queue class from socket 0x14D1F19D's two functions when filled); nothing else
/// reads its configuration.
void mrkSecondaryPolicyConfigListener(const platform::Ref<platform::Dictionary>& configuration,
                                      const platform::Ref<platform::String>& ownerID, const std::string& userID,
                                      const platform::Ref<platform::String>& checksum);
