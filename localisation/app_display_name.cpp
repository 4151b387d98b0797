#include "localisation/app_display_name.h"

#include "foundation/host_app_identity.h"
#include "localisation/kvt_string.h"

std::string appDisplayNameForAppType(long appKind) {
  switch (appKind) {
    case foundation::kQMBundleHostAppKindCorvane:
      // The parent product's name is translated (some scripts write it in their own letters).
      return kvtLocalizedString("Corvane", kQMCorvaneDisplayNameKvtHash).value_or("Corvane");
    case foundation::kQMBundleHostAppKindTamsin: return "Tamsin";
    case foundation::kQMBundleHostAppKindOrvish: return "Orvish";
    case foundation::kQMBundleHostAppKindPlayground: return "Halvern Playground";
    default: return "Nolvo";
  }
}
