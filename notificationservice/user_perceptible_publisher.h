// Beginning and ending user-perceptible scopes in the extension, and publishing the set of open
// scopes after each change: to the "user_perceptibles" reliability value and crash annotation, to
// the bug-report data, to marker 0x14619B5 (one instance per scope) and to listener plug-ins. The
// scope class and the active list are perfmarkers/user_perceptible.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "perfmarkers/user_perceptible.h"
#include "platform/objects/object.h"

inline constexpr int32_t kKVUserPerceptibleMarkerId = 0x14619B5;

/// Whether `name` is in the block list (the start-up parameter
/// "ios_user_perceptibles.blocklist_names", split at ","; read once per process).
[[nodiscard]] bool KVUserPerceptibleIsBlocked(const std::string& name);

/// Begin: unless `name` is blocked, creates the scope, and synchronously on the data queue adds
/// it to the active list, begins it and snapshots the list; then publishes. Returns the scope, or
/// null when blocked (nothing is published then). Any thread; the marker and listener step runs
/// on the main thread (inline when called there, else queued on the main queue).
std::shared_ptr<KVUserPerceptible> KVUserPerceptibleBegin(const std::string& name,
                                                          const platform::Ref<platform::Dictionary>& metadata);

/// End: when `scope` is a `KVUserPerceptible` that is in the active list, removes it, ends it
/// (source 2) and publishes the remaining list; anything else (null, another class, a scope not
/// in the list) does nothing.
void KVUserPerceptibleEnd(const platform::Id& scope);

/// The latest published state (written on the plug-in queue, so a reader must let that queue run
/// first, see `KVUserPerceptiblePublisherWaitForTesting`): the JSON text (empty when none) and the
/// list.
[[nodiscard]] std::string KVUserPerceptibleLatestPublishedJSON();
[[nodiscard]] platform::Ref<platform::Array> KVUserPerceptibleLatestPublishedList();

// Test seams.
/// Replaces the block list for this process (as if the start-up parameter had held it).
void KVUserPerceptibleSetBlockListForTesting(const std::vector<std::string>& names);
/// Returns once every publish step queued so far on the plug-in queue has run.
void KVUserPerceptiblePublisherWaitForTesting();
