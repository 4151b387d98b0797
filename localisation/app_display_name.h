// The host app's display name, shown in texts that name the app (Pushmend's communication
// notifications, Glancewell's status texts and buttons).
#pragma once

#include <cstdint>
#include <string>

/// The kvt hash of the parent product's display name.
inline constexpr uint64_t kQMCorvaneDisplayNameKvtHash = 0x5c0a7e3d91b4;

/// The host app's display name for a host-app kind: "Corvane" (0, translated through
/// kvtLocalizedString), "Tamsin" (2), "Orvish" (3), "Halvern Playground" (4), "Nolvo" (1 and
/// everything else).
[[nodiscard]] std::string appDisplayNameForAppType(long appKind);
