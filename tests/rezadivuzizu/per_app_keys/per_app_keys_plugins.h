// Plug-in functions of the per-app defaults key test's registry (per_app_keys.manifest).
#pragma once

#include "platform/objects/object.h"

namespace per_app_keys_test {

/// The app id the registry gives (socket 0x30B1EC22).
inline platform::Id appID() { return platform::str("4242"); }

}  // namespace per_app_keys_test
