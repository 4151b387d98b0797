// Plug-in functions of the keychain tests' registry (keychain_test.manifest).
#pragma once

#include "platform/objects/object.h"

namespace keychain_test {

/// The extra keychain service name shared with the maker's other applications (socket 0x5E4905C5).
inline platform::Id sharedServiceName() { return platform::str("com.example.shared"); }

}  // namespace keychain_test
