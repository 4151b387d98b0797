// Small process-wide values that the analytics loggers and their neighbours read: the version text
// reported with events, the switches plug-ins give for advertising-identifier use and the SQLite
// VFS wrapper, the radio-access-technology name, the telephony observers' broadcast and the
// unit-test detection plug-in. The app-group containers and defaults are foundation's
// `KORUAppGroup` (computed once per group), and the `KVTimer` fire trampoline is the timer's own.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/objects/object.h"

/// Once: "<version> (<build>)" of `foundation::KVAppVersionString` and `KVAppBuildNumber` when both
/// are non-empty, whichever is non-empty alone, else null.
[[nodiscard]] platform::Ref<platform::String> KVAppVersionAndBuild();
/// The rule behind it, for any two values (null counts as empty).
[[nodiscard]] platform::Ref<platform::String> KVAppVersionAndBuildOf(const platform::Ref<platform::String>& version,
                                                                     const platform::Ref<platform::String>& build);

/// Signature of the switches of sockets 0x30364BE2 and 0x750F34A8.
using KVAnalyticsSwitchFunction = bool();
/// Once: socket 0x30364BE2's flag; false when the socket is empty.
[[nodiscard]] bool KVAnalyticsAdvertisingIdentifierAllowed();
/// Once: socket 0x750F34A8's switch of the SQLite VFS wrapper; false (the default VFS) when empty.
[[nodiscard]] bool KVAnalyticsSQLiteVFSWrapperEnabled();

/// "GPRS", "EDGE", "WCDMA", "HSDPA", "HSUPA", "CDMA - 1xRTT", "CDMA - EvDo rev. 0", "CDMA - EvDo
/// rev. A", "CDMA - EvDo rev. B", "eHRPD", "LTE", "NR", "NRNSA" for the radio access technologies
/// of platform/app/radio_access_technology.h; "UNKNOWN" for anything else and for null.
[[nodiscard]] std::string QMRadioAccessTechnologyName(const char* radioAccessTechnology);

/// A telephony observer: called with the new telephony information.
using KVTelephonyObserver = std::function<void(const platform::Id& information)>;
/// `KVTelephonyObserversNotify`: the block the networking layer runs after the telephony
/// information changed; it calls every captured observer, in order, with the captured information.
[[nodiscard]] std::function<void()> KVTelephonyObserversNotify(std::vector<KVTelephonyObserver> observers,
                                                               platform::Id information);

/// Signature of the unit-test detection function of socket 0x389718ED.
using KVAnalyticsRunningTestsFunction = bool();
/// Registry function 134: `foundation::KVIsRunningTests()`.
[[nodiscard]] bool KVAnalyticsIsRunningTests();
/// Asks socket 0x389718ED; false when it is empty.
[[nodiscard]] bool KVAnalyticsRunningTestsFromRegistry();
