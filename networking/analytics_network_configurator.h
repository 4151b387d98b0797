// The product's network configurator (`QMAnalyticsNetworkConfigurator`, registry function 20
// behind socket 0x47459A71): posts an upload of the core upload cycle as a form-encoded request
// to the logging endpoint (or health counters to theirs) through the base networker, and reports
// the outcome to the context's handlers. Hosts, the client token and the test override follow
// analytics/upload_endpoint.h: without a host, an app id or a token nothing is sent, no handler
// runs and the answer is false.
#pragma once

#include <optional>
#include <string>

#include "analytics/network_configurator.h"
#include "platform/objects/object.h"
#include "session/deviceid/family_device_id_report.h"

class QMAnalyticsNetworkConfigurator final : public KVAnalyticsNetworkConfigurator {
 public:
  /// Schedules the request and answers false (the answer never reports success).
  bool performRequestWithContext(const std::string& contextName, KVAnalyticsRequestContext context) override;
  /// "no logging host ...", "no app id ...", "no client token ..." or "no payload", the first
  /// that applies; the same checks that make `performRequestWithContext` send nothing.
  [[nodiscard]] std::string unsentReason(const KVAnalyticsRequestContext& context) const override;
  [[nodiscard]] std::string className() const override { return "QMAnalyticsNetworkConfigurator"; }
};

/// Registry function 20: a new product configurator.
[[nodiscard]] platform::Id QMAnalyticsNetworkConfiguratorMake();

/// The form body: "name=value" per parameter in the dictionary's order (one item per element of
/// an array value), joined by "&", with everything but ASCII letters, digits and "-._~"
/// percent-encoded from UTF-8.
[[nodiscard]] platform::Ref<platform::Data> QMAnalyticsFormEncodedBody(const platform::Dictionary& parameters);

/// The "x-kv-exp-tag" value of the settings' experiment tags: each text starting with "exp:",
/// with every "exp:" removed and white space trimmed, kept when it matches
/// "^[a-zA-Z0-9_]+\:(on|off)\z" (case ignored) exactly once; the kept ones joined by ",";
/// nullopt when none is kept.
[[nodiscard]] std::optional<std::string> QMAnalyticsExperimentTagHeader(const platform::Ref<platform::Array>& tags);

/// The analytics log block a successful upload hands, with its response, to the family device
/// id's regeneration check (`regenerateFDIDUponServerResponse:analyticsLogBlock:`). None until the
/// application analytics layer sets one (its shared object, once made, sets the block that logs
/// with the module "qmanalytics"); without one the check logs nothing.
void QMAnalyticsNetworkConfiguratorSetFamilyDeviceIDLogBlock(KVFamilyDeviceIDAnalyticsLogBlock block);
