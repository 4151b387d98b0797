// The device-item save of a new app device id; contract in save_app_device_id.h.
#include "analytics/appdeviceid/save_app_device_id.h"

#include "foundation/host_app_identity.h"
#include "session/accesslibrary/access_library.h"

bool QMAppDeviceIDSavesInAccessLibrary(long hostAppKind) {
  return hostAppKind == foundation::kQMBundleHostAppKindCorvane;
}

void QMSaveAppDeviceIDInAccessLibrary(const std::string& appDeviceID) {
  if (!QMAppDeviceIDSavesInAccessLibrary(foundation::QMBundleHostAppKind())) return;
  // The source becomes a one-bit mask, shifted as a 64-bit value so that a bit above 30 would
  // still fit.
  auto query = std::make_shared<FXDeviceRequestQuery>(int64_t{1} << FXAppSourceCorvane, FXDeviceItemTypeFlagDeviceID);
  // The id is captured by value because the save is not waited for, so the block may run after the
  // caller's string is gone.
  auto request = std::make_shared<FXSaveRequest>(
      query, [appDeviceID](const platform::Id&) -> platform::Id { return platform::str(appDeviceID); },
      std::string("FXQMStoreDeviceID::FXQMStoreDeviceID"));
  FXAccessLibrary::sharedInstance()->save(request, nullptr);
}
