// The crash-resilient listener over the allow-list plug-in functions and the logging policy.
#include "perfmarkers/crash_resilient_listener.h"

#include "registry/socket_records.h"

namespace halvern::perflogger {
namespace {

// The allow-list functions of socket 0x04DB31C1 {39, 42, 43}, when the program declares them.
std::optional<FunctionTripleRecord> allowList() {
  // Only the first record counts. Without one, callers skip the plug-in call and the policy alone
  // decides.
  auto records = socketRecordsIfDeclared<FunctionTripleRecord>(0x04DB31C1);
  if (records.empty()) return std::nullopt;
  return records.front();
}

}  // namespace

KVMRKCrashResilientListener::KVMRKCrashResilientListener(std::shared_ptr<KVMRKLoggingPolicyConfig> policy,
                                                         std::shared_ptr<MRKResilientMarkerStorage> storage)
    : policy_(std::move(policy)), storage_(std::move(storage)) {}

// Returns a copy made under the policy's mutex, so callers read it after the lock is released. No
// policy and no entry for the marker both give none.
std::optional<KVMRKCrashResilienceSetting> KVMRKCrashResilientListener::setting(int32_t markerId) const {
  if (!policy_) return std::nullopt;
  platform::MutexLock lock(policy_->crashResilienceMutex);
  auto found = policy_->crashResilience.find(markerId);
  if (found == policy_->crashResilience.end()) return std::nullopt;
  return found->second;
}

// The allow-list is asked first, and a yes ends the search, so a disabled policy setting cannot
// veto a listed marker. A function index of -1 means there is nothing to call.
bool KVMRKCrashResilientListener::mirrors(int32_t markerId) const {
  if (auto list = allowList(); list && list->third != -1 &&
                               XPluginsInvokeFunctionIndex<bool(int32_t)>(list->third, markerId)) {
    return true;
  }
  auto found = setting(markerId);
  return found && found->enabled;
}

void KVMRKCrashResilientListener::onMarkerStart(int32_t markerId, int32_t instanceKey, int64_t, bool) {
  // Testing the storage first spares the plug-in call and the policy lock when nothing can be
  // stored. The cast turns instance key -1 into 4294967295; every callback casts alike, so later
  // events carry the same key.
  if (storage_ && mirrors(markerId)) storage_->onMarkerStart(markerId, static_cast<uint32_t>(instanceKey));
}

void KVMRKCrashResilientListener::onMarkerEnd(int32_t markerId, int32_t instanceKey, int16_t, int64_t, bool) {
  if (storage_ && mirrors(markerId)) storage_->onMarkerEnd(markerId, static_cast<uint32_t>(instanceKey));
}

void KVMRKCrashResilientListener::onMarkerDrop(int32_t markerId, int32_t instanceKey) {
  if (storage_ && mirrors(markerId)) storage_->onMarkerDrop(markerId, static_cast<uint32_t>(instanceKey));
}

// Does not go through mirrors(): the key must be accepted by itself, and a mirrored marker may
// still have annotations left out.
void KVMRKCrashResilientListener::onMarkerAnnotate(int32_t markerId, int32_t instanceKey, const std::string& key,
                                                   const MRKAnnotationValue& value) {
  if (key.empty() || !storage_) return;
  bool keep = false;
  if (auto list = allowList(); list && list->second != -1) {
    keep = XPluginsInvokeFunctionIndex<bool(int32_t, const char*)>(list->second, markerId, key.c_str());
  }
  if (!keep) {
    auto found = setting(markerId);
    // An entry that lists the key but is disabled keeps nothing.
    keep = found && found->enabled && found->annotationKeys.count(key) != 0;
  }
  if (keep) storage_->onMarkerAnnotate(markerId, static_cast<uint32_t>(instanceKey), {MRKAnnotation(key, value)});
}

}  // namespace halvern::perflogger
