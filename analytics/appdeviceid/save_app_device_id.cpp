// The device-item save of a new app device id; contract in save_app_device_id.h.
#include "analytics/appdeviceid/save_app_device_id.h"

#include "foundation/host_app_identity.h"

bool QMAppDeviceIDSavesInAccessLibrary(long hostAppKind) {
  return hostAppKind == foundation::kQMBundleHostAppKindCorvane;
}

void QMSaveAppDeviceIDInAccessLibrary(const std::string&) {
  if (!QMAppDeviceIDSavesInAccessLibrary(foundation::QMBundleHostAppKind())) return;
  // The save request goes here once the access library exists.
}
