// Saving a newly made app device id into the access library, which shares it with the maker's
// other apps. A library of its own below analytics' logger, so that the app device id can call it.
#pragma once

#include <string>

/// Whether a host-app kind saves its app device id into the access library: only the parent
/// product's main app (kind 0).
[[nodiscard]] bool QMAppDeviceIDSavesInAccessLibrary(long hostAppKind);

/// `QMSaveAppDeviceIDInAccessLibrary`: for host-app kind 0 the id is to be saved as a device item;
/// every other kind does nothing. The access library is not part of this build, so nothing is
/// saved yet for kind 0 either.
void QMSaveAppDeviceIDInAccessLibrary(const std::string& appDeviceID);
