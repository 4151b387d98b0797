// Plug-in functions that several function indexes share because their whole behaviour is a
// constant answer. The program's manifest names them by these names; the socket that names an
// index fixes the signature, so only signatures that a consumer actually calls are provided.
#pragma once

#include "platform/objects/object.h"

/// Returns the largest finite double (the remaining background time inside an extension, which
/// is never short).
double XPluginsReturnLargestFiniteDouble();

/// Does nothing (a hook whose program has nothing to do at that point).
void XPluginsDoNothing();

/// Returns nil (an object-returning hook with nothing to give, e.g. the application object, which
/// an extension does not have).
platform::Id XPluginsReturnNil();

/// Returns nil for any object (a factory of a per-identity object that this program does not
/// make, e.g. the application analytics of an identity inside an extension).
platform::Id XPluginsReturnNilForObject(const platform::Id& object);

/// The application object from socket 0x1941D302: a plug-in call of the function named by the
/// first record's first field, returning what it yields; nil when the socket has no record. Ends
/// the process when the key is not in the program's table or the function cannot be resolved.
platform::Id XPluginsCallSocket1941D302();
