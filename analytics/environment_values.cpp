// Environment values of analytics; contracts in the header.
#include "analytics/environment_values.h"

#include <cstring>

#include "foundation/process_environment.h"
#include "platform/app/radio_access_technology.h"
#include "registry/socket_records.h"

namespace {

// The first record of a socket of single function indexes, called as a switch; false when empty.
bool askSwitch(std::span<const FunctionRecord> records) {
  // An index of -1 marks a record that names no function; it has to be caught before the invoke
  // and reads as off, like an empty socket.
  if (records.empty() || records.front().function == -1) return false;
  return XPluginsInvokeFunctionIndex<KVAnalyticsSwitchFunction>(records.front().function);
}

}  // namespace

// Version "12.3" with build "456" gives "12.3 (456)". When just one of them is non-empty, that
// same object is returned without building new text.
platform::Ref<platform::String> KVAppVersionAndBuildOf(const platform::Ref<platform::String>& version,
                                                       const platform::Ref<platform::String>& build) {
  const bool hasVersion = version && !version->empty();
  const bool hasBuild = build && !build->empty();
  if (hasVersion && hasBuild) return platform::str(version->utf8() + " (" + build->utf8() + ")");
  if (hasVersion) return version;
  if (hasBuild) return build;
  return nullptr;
}

platform::Ref<platform::String> KVAppVersionAndBuild() {
  // Allocated once and never freed, so the text stays usable while other statics are destroyed at
  // exit.
  static const auto* text = new platform::Ref<platform::String>(
      KVAppVersionAndBuildOf(foundation::KVAppVersionString(), foundation::KVAppBuildNumber()));
  return *text;
}

bool KVAnalyticsAdvertisingIdentifierAllowed() {
  // The first answer holds until the process ends, including the false of a socket that was empty
  // at that moment.
  static const bool allowed = askSwitch(socketRecords<FunctionRecord>(0x30364BE2));
  return allowed;
}

bool KVAnalyticsSQLiteVFSWrapperEnabled() {
  static const bool enabled = askSwitch(socketRecords<FunctionRecord>(0x750F34A8));
  return enabled;
}

std::string QMRadioAccessTechnologyName(const char* radioAccessTechnology) {
  namespace t = platform::telephony;
  // The table holds the addresses of the platform constants, so their text is read at each
  // comparison and not when the table is built.
  static const std::pair<const char* const*, const char*> kNames[] = {
      {&t::kRadioAccessTechnologyGPRS, "GPRS"},
      {&t::kRadioAccessTechnologyEdge, "EDGE"},
      {&t::kRadioAccessTechnologyWCDMA, "WCDMA"},
      {&t::kRadioAccessTechnologyHSDPA, "HSDPA"},
      {&t::kRadioAccessTechnologyHSUPA, "HSUPA"},
      {&t::kRadioAccessTechnologyCDMA1x, "CDMA - 1xRTT"},
      {&t::kRadioAccessTechnologyCDMAEVDORev0, "CDMA - EvDo rev. 0"},
      {&t::kRadioAccessTechnologyCDMAEVDORevA, "CDMA - EvDo rev. A"},
      {&t::kRadioAccessTechnologyCDMAEVDORevB, "CDMA - EvDo rev. B"},
      {&t::kRadioAccessTechnologyeHRPD, "eHRPD"},
      {&t::kRadioAccessTechnologyLTE, "LTE"},
      {&t::kRadioAccessTechnologyNR, "NR"},
      {&t::kRadioAccessTechnologyNRNSA, "NRNSA"},
  };
  if (radioAccessTechnology == nullptr) return "UNKNOWN";
  for (const auto& [constant, name] : kNames) {
    // Compared by content, so the caller's pointer need not be the platform constant itself.
    if (std::strcmp(*constant, radioAccessTechnology) == 0) return name;
  }
  return "UNKNOWN";
}

std::function<void()> KVTelephonyObserversNotify(std::vector<KVTelephonyObserver> observers,
                                                 platform::Id information) {
  // Both values are moved into the block, which can therefore run after the caller's list is gone.
  return [observers = std::move(observers), information = std::move(information)] {
    for (const auto& observer : observers) {
      // Calling an empty std::function throws, which would keep the observers after it from being
      // told.
      if (observer) observer(information);
    }
  };
}

bool KVAnalyticsIsRunningTests() { return foundation::KVIsRunningTests(); }

// Not cached, unlike the two switches above: the socket is asked on each call.
bool KVAnalyticsRunningTestsFromRegistry() { return askSwitch(socketRecords<FunctionRecord>(0x389718ED)); }
