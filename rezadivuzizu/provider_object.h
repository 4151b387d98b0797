// The object of registry data socket 0x13047F54, which the host app fills with its RezadiVuzizu
// provider: the session factory hands it on to the configuration objects it makes, and the
// revert checker takes it as its marker logger when it is one.
#pragma once

#include "platform/objects/object.h"

/// Signature of the function of data socket 0x13047F54.
using QMSocketFirstPluginFunction = platform::Id();
/// `QMCallSocketFirstPlugin`: the object of the first-record function of socket 0x13047F54;
/// null when the socket is empty.
[[nodiscard]] platform::Id QMCallSocketFirstPlugin();
