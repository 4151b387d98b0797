// The marker engine's listener that mirrors markers in flight into the crash-resilient storage.
//
// A marker is mirrored when the allow-list (function 43 of socket 0x04DB31C1) lists it, or when
// the logging policy has an enabled crash-resilience setting for it. An annotation is passed on,
// one at a time, when its key is non-empty and either the allow-list entry of the marker has a
// field of that name (function 42) or the policy's setting keeps that key. Instant events, tags and
// points are not mirrored.
#pragma once

#include <memory>
#include <optional>

#include "perfmarkers/mrk_listener.h"
#include "perfmarkers/mrk_logging_policy_config.h"
#include "perfmarkers/resilient_storage.h"

namespace halvern::perflogger {

class KVMRKCrashResilientListener final : public MRKListener {
 public:
  KVMRKCrashResilientListener(std::shared_ptr<KVMRKLoggingPolicyConfig> policy,
                              std::shared_ptr<MRKResilientMarkerStorage> storage);

  void onMarkerStart(int32_t markerId, int32_t instanceKey, int64_t startTimeNs, bool timeSuppliedByCaller) override;
  void onMarkerEnd(int32_t markerId, int32_t instanceKey, int16_t actionId, int64_t endTimeNs,
                   bool timeSuppliedByCaller) override;
  void onMarkerDrop(int32_t markerId, int32_t instanceKey) override;
  void onInstantEvent(int32_t, const std::string&, int32_t, const MRKAnnotations&, int64_t) override {}
  void onMarkerAnnotate(int32_t markerId, int32_t instanceKey, const std::string& key,
                        const MRKAnnotationValue& value) override;
  void onMarkerTag(int32_t, int32_t, const std::string&) override {}
  void onMarkerPoint(int32_t, const std::string&, const MRKAnnotations&, int32_t, int32_t, int64_t, bool) override {}

 private:
  [[nodiscard]] bool mirrors(int32_t markerId) const;
  [[nodiscard]] std::optional<KVMRKCrashResilienceSetting> setting(int32_t markerId) const;

  std::shared_ptr<KVMRKLoggingPolicyConfig> policy_;
  std::shared_ptr<MRKResilientMarkerStorage> storage_;
};

}  // namespace halvern::perflogger
