// Saving a newly made app device id into the access library, which shares it with the maker's
// other apps. A library of its own below analytics' logger, so that the app device id can call it.
#pragma once

#include <string>

/// Whether a host-app kind saves its app device id into the access library: only the parent
/// product's main app (kind 0).
[[nodiscard]] bool QMAppDeviceIDSavesInAccessLibrary(long hostAppKind);

/// `QMSaveAppDeviceIDInAccessLibrary`: for host-app kind 0, hands the shared access library a save
/// of the id as the parent product's device-id item (log location
/// "FXQMStoreDeviceID::FXQMStoreDeviceID"), without waiting for it; every other kind does nothing.
void QMSaveAppDeviceIDInAccessLibrary(const std::string& appDeviceID);
