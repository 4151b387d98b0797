// Plug-in functions that several function indexes share because their whole behaviour is a
// constant answer. The program's manifest names them by these names; the socket that names an
// index fixes the signature, so only signatures that a consumer actually calls are provided.
#pragma once

/// Returns the largest finite double (the remaining background time inside an extension, which
/// is never short).
double XPluginsReturnLargestFiniteDouble();

/// Does nothing (a hook whose program has nothing to do at that point).
void XPluginsDoNothing();
