// The factory of the configuration objects of user sessions and of the device's shared feature
// sets, and the two registry look-ups whose objects it is handed. Every piece comes from a plug-in
// when its registry socket names one; in this build all three sockets are empty, so the factory
// makes the empty implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/objects/object.h"
#include "rezadivuzizu/api.h"
#include "rezadivuzizu/provider_object.h"  // QMCallSocketFirstPlugin, the provider handed on

/// Signature of the factories of data sockets 0x7E23DFC5 and 0x75515291: (user id, app device id,
/// family device id or null, unit type, deferred analytics logger or null, provider object or
/// null) → configuration object. The unit type is 1 for the device (the shared feature sets) and
/// 2 for a user session.
using QMSessionRezadiVuzizuFactoryFunction = std::shared_ptr<KVRezadiVuzizuAPI>(
    const std::string& userID, const std::string& appDeviceID, const std::optional<std::string>& familyDeviceID,
    int32_t unitType, const platform::Id& deferredAnalyticsLogger, const platform::Id& provider);

/// `QMMakeSessionRezadiVuzizu`: the object of the first-record function of socket 0x7E23DFC5,
/// else of socket 0x75515291, else a new `KVRezadiVuzizuEmptyImpl`. Never null: a plug-in that
/// answers null is taken as no plug-in.
[[nodiscard]] std::shared_ptr<KVRezadiVuzizuAPI> QMMakeSessionRezadiVuzizu(
    const std::string& userID, const std::string& appDeviceID, const std::optional<std::string>& familyDeviceID,
    int32_t unitType, const platform::Id& deferredAnalyticsLogger, const platform::Id& provider);

/// `QMSharedDeferredAnalyticsLogger`: the process-wide deferred analytics logger, or null. No
/// program of this build makes one: the function of data socket 0x389718ED is analytics'
/// unit-test detection in Pushmend and does nothing in Glancewell, and calling either as a logger
/// factory would call it through the wrong signature, so the socket is not asked for a logger.
[[nodiscard]] platform::Id QMSharedDeferredAnalyticsLogger();
