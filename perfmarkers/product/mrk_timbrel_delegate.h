// The product's marker delegate (`QMTimbrelDelegate`): answers the engine's sampling question from
// the logging policy configuration, falling back to the generated default rates, and turns every
// finished marker it sampled in into one application analytics event "perf". The event goes to a
// sink; the product's sink (`mrkLogPerfEvent`) hands it to the logger set with
// `mrkSetPerfEventLogger`, and drops it while none is set (the product sets none).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "analytics/qm_analytics_event.h"
#include "perfmarkers/mrk_listener.h"
#include "perfmarkers/mrk_logging_policy_config.h"
#include "support/brindle/dynamic.h"

class QMAnalyticsLoggerBatched;

namespace corvane::perflogger {

using halvern::perflogger::KVMRKLoggingPolicyConfig;
using halvern::perflogger::MRKAnnotation;
using halvern::perflogger::MRKSamplingConfig;

/// Sample sources this delegate answers with.
inline constexpr uint8_t kMRKSampleSourceClientDefault = 3;
inline constexpr uint8_t kMRKSampleSourceServerPolicy = 6;
/// Points of one name a "perf" payload reports at most.
inline constexpr size_t kMRKMaxPointsPerName = 1000;

class QMTimbrelDelegate final : public halvern::perflogger::MRKDelegate {
 public:
  using EventSink = std::function<void(const platform::Ref<QMAnalyticsEvent>& event)>;

  QMTimbrelDelegate(std::shared_ptr<KVMRKLoggingPolicyConfig> config, EventSink eventSink);

  /// Builds the "perf" event (payload flags 1) and hands it to the sink.
  void logMarker(const halvern::perflogger::internal::QuickEvent& record, const MRKSamplingConfig& config) override;
  /// The policy's answer (source 6), resolved once per marker id between two policy updates, or
  /// the generated default rate with method 0 (source 3) when the policy gives no rate. The mask
  /// always has bit 0; bit 56 is added for module 485 and marker 23410213 while their switches
  /// are on.
  [[nodiscard]] MRKSamplingConfig samplingConfig(int32_t markerId) override;

  [[nodiscard]] const std::shared_ptr<KVMRKLoggingPolicyConfig>& config() const { return config_; }

 private:
  const std::shared_ptr<KVMRKLoggingPolicyConfig> config_;
  const EventSink eventSink_;
};

/// The "perf" payload of a finished record (keys as the upload expects them; see the source).
[[nodiscard]] brindle::dynamic mrkPerfEventPayload(const halvern::perflogger::internal::QuickEvent& record,
                                                   const MRKSamplingConfig& config, int32_t flags);
/// Adds to `target` up to eight typed sub-objects of the annotations, named in the order string,
/// int, bool, double, string array, int array, bool array, double array; a sub-object only when
/// it has a key, a later annotation replacing an earlier one with the same key.
void mrkAnnotationsToPayload(brindle::dynamic& target, const std::vector<MRKAnnotation>& annotations,
                             const std::array<const char*, 8>& names);
/// The platform object of a dynamic value: null → Null, numbers and bools → Number, strings →
/// String (null when not UTF-8), arrays and objects → mutable collections without the elements,
/// keys or values that convert to null.
[[nodiscard]] platform::Id brindleDynamicToFoundation(const brindle::dynamic& value);

/// The product's sink: hands the event to the logger set below, or drops it while none is set.
void mrkLogPerfEvent(const platform::Ref<QMAnalyticsEvent>& event);
/// Names the logger `mrkLogPerfEvent` hands events to (held weakly; tools and tests set one).
void mrkSetPerfEventLogger(std::weak_ptr<QMAnalyticsLoggerBatched> logger);

}  // namespace corvane::perflogger
