// The containing application's bundle: from an extension's main bundle
// (".../Lumora.app/PlugIns/Pushmend.appex") the enclosing ".app" directory. Networking's user
// agents and the localisation-bundle choice read it.
#pragma once

#include "platform/app/bundle.h"

namespace platform {

/// The nearest bundle whose path extension is "app", starting with the main bundle itself and
/// walking up its path; null when there is none (a program run outside an application). Worked
/// out once per main-bundle path, so it follows Bundle::setMainBundlePath. Any thread.
[[nodiscard]] Ref<Bundle> containingAppBundle();

}  // namespace platform
