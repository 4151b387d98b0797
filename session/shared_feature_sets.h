// The device's configuration object (the shared feature sets) and the process-wide launcher set
// over it, through which code without a logged-in user reads its switches. Both are made on the
// first call, once per process, and never freed.
#pragma once

#include <memory>

#include "rezadivuzizu/api.h"
#include "rezadivuzizu/launcher_set.h"

/// `QMSharedFeatureSets`: made from the app device id, the family device id (use case
/// "QMFeatureSets") and `QMMakeSessionRezadiVuzizu` for the device (an empty implementation in
/// this build, so every read gives its default); checked by the revert checker at once and 60 s
/// later on a global queue. Concurrent first calls wait for the one creation. Never null.
[[nodiscard]] std::shared_ptr<KVRezadiVuzizuAPI> QMSharedFeatureSets();

/// `QMSharedLauncherSet`: a launcher set over `QMSharedFeatureSets()`. Never null.
[[nodiscard]] std::shared_ptr<QMLauncherSet> QMSharedLauncherSet();
