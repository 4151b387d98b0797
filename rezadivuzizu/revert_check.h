// The revert checker: a diagnostic run when a configuration object has been created and again a
// minute later, supplied wholly by the plug-in of registry data socket 0x68B60309. With that
// socket empty (every program of this build) it returns at once; the watched-parameter
// comparison, its cache and its marker report are not part of this build yet.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/core/object.h"
#include "rezadivuzizu/api.h"

/// Phases of the check: right after creation, and one minute later.
inline constexpr int32_t kKVRezadiVuzizuRevertCheckAfterInit = 1;
inline constexpr int32_t kKVRezadiVuzizuRevertCheckOneMinutePastInit = 2;

/// `KVRezadiVuzizuRevertCheck` (session or null, configuration object, phase, read options or
/// null, cache argument or null). Never changes a parameter value and reports nothing back.
void KVRezadiVuzizuRevertCheck(const platform::Id& session, const std::shared_ptr<KVRezadiVuzizuAPI>& rezadivuzizu,
                               int32_t phase, const KVRezadiVuzizuOptionsRef& options, const platform::Id& cache);
