// The telephony framework's radio-access-technology names: the text a cellular network snapshot
// gives as its radio type. Compared by value; no other meaning.
#pragma once

namespace platform::telephony {

// Defines the texts that name a cellular network's radio type. Each value is its constant's name
// without the leading k. The constants are character pointers, so == between two of them compares
// addresses; compare the text instead, for example through std::string_view.
inline constexpr const char* kRadioAccessTechnologyGPRS = "RadioAccessTechnologyGPRS";
inline constexpr const char* kRadioAccessTechnologyEdge = "RadioAccessTechnologyEdge";
inline constexpr const char* kRadioAccessTechnologyWCDMA = "RadioAccessTechnologyWCDMA";
inline constexpr const char* kRadioAccessTechnologyHSDPA = "RadioAccessTechnologyHSDPA";
inline constexpr const char* kRadioAccessTechnologyHSUPA = "RadioAccessTechnologyHSUPA";
inline constexpr const char* kRadioAccessTechnologyCDMA1x = "RadioAccessTechnologyCDMA1x";
inline constexpr const char* kRadioAccessTechnologyCDMAEVDORev0 = "RadioAccessTechnologyCDMAEVDORev0";
inline constexpr const char* kRadioAccessTechnologyCDMAEVDORevA = "RadioAccessTechnologyCDMAEVDORevA";
inline constexpr const char* kRadioAccessTechnologyCDMAEVDORevB = "RadioAccessTechnologyCDMAEVDORevB";
inline constexpr const char* kRadioAccessTechnologyeHRPD = "RadioAccessTechnologyeHRPD";
inline constexpr const char* kRadioAccessTechnologyLTE = "RadioAccessTechnologyLTE";
inline constexpr const char* kRadioAccessTechnologyNR = "RadioAccessTechnologyNR";
// Begins with the whole text of the NR value above, so a prefix test for NR would match this one
// too; only a full comparison tells them apart.
inline constexpr const char* kRadioAccessTechnologyNRNSA = "RadioAccessTechnologyNRNSA";

}  // namespace platform::telephony
