// The flexible sampling provider and the sampling configuration store, as the default provider B
// of the analytics environment functions reaches them. Until the upload-response handling keeps
// per-owner configurations, the provider has no configuration to answer from.
#pragma once

#include <cstdint>
#include <string_view>

#include "analytics/analytics_logging.h"
#include "platform/core/object.h"

/// The rate of the event in the owner's sampling configuration; -2 ("no configuration") while no
/// configuration is kept.
int64_t KVFlexibleSamplingRateForEvent(std::string_view eventName, std::string_view subEventName,
                                       const KVAnalyticsSerializedIdentities& identities);
/// The sampling configuration of the identities' owner; null while none is kept.
platform::Id KVFlexibleSamplingConfigForIdentities(const KVAnalyticsSerializedIdentities& identities);
/// The identities-release configuration function: the callee's copy of the identities is released
/// when it returns; answers null.
platform::Id KVAnalyticsReleaseSerializedIdentities(const KVAnalyticsSerializedIdentities& identities);
/// Saves an owner's configuration: false when `configuration` is present but not a dictionary,
/// else true.
bool KVAnalyticsSaveSamplingConfig(const platform::Id& configuration, const platform::Ref<platform::String>& ownerID,
                                   const platform::Ref<platform::String>& checksum);
