// The annotation broadcaster over socket 0x7783D0EA, the value normaliser in front of it, and the
// extension-state annotation with its listeners (socket 0x7A9B60CB).
#include "analytics/crash_annotation_broadcaster.h"

#include "foundation/process_environment.h"
#include "platform/app/bundle.h"
#include "platform/objects/text_trim.h"
#include "registry/socket_records.h"

// Carries annotation pairs to their listeners, and the other writers here end in this call.
// `setCrashAnnotationForKey` first turns a value into text or a removal, `annotateExtensionState`
// goes through that and then asks its own listeners, and `KVCrashAnnotationBroadcastIfAllowed`
// puts the per-process rule in front. Only that last path checks the rule; the others broadcast in
// every process.
void KVCrashAnnotationBroadcast(const std::string& key, const std::optional<std::string>& value, int mode) {
  XPluginsCallEachListedFunction<KVCrashAnnotationListenerFunction>(
      socketRecords<FunctionRecord>(0x7783D0EA), key, value, mode);
}

void setCrashAnnotationForKey(const std::string& key, const platform::Id& value) {
  if (!value || platform::isKind<platform::Null>(value)) {
    KVCrashAnnotationBroadcast(key, std::nullopt, 1);
    return;
  }
  if (auto text = platform::cast<platform::String>(value)) {
    KVCrashAnnotationBroadcast(key, text->utf8(), 1);
    return;
  }
  if (auto number = platform::cast<platform::Number>(value)) {
    KVCrashAnnotationBroadcast(key, number->stringValue(), 1);
    return;
  }
  // Any other class has no text form a crash report could carry: dropped without a call.
}

bool KVCrashAnnotationListenersAllowedFor(bool inAppExtension, std::string_view bundleIdentifier) {
  if (!inAppExtension) return true;
  const std::string lower = platform::asciiLowercase(bundleIdentifier);
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("corvane") || has("tamsin")) return true;
  // The third word alone is not enough: the identifier must also contain one of the two that
  // follow. These are substring matches, so position and separators do not matter.
  return has("halvern") && (has("pushmend") || has("sharewell"));
}

bool KVCrashAnnotationListenersAllowed() {
  // Neither fact changes while the process runs, so one evaluation serves all later calls.
  static const bool allowed = KVCrashAnnotationListenersAllowedFor(
      foundation::KVIsRunningInAppExtension(), platform::Bundle::mainBundle()->bundleIdentifier());
  return allowed;
}

void KVCrashAnnotationBroadcastIfAllowed(const std::string& key, const std::optional<std::string>& value, int mode) {
  if (KVCrashAnnotationListenersAllowed()) KVCrashAnnotationBroadcast(key, value, mode);
}

platform::Id annotateExtensionState(const std::string& key, const platform::Id& value) {
  using StateListener = platform::Id(const std::string& key, const platform::Id& value);
  // The annotation is set before any listener runs. Listeners then get the original `value`, even
  // one of a class that the annotation drops.
  setCrashAnnotationForKey(key, value);
  platform::Id result;
  for (const FunctionTripleRecord& record : socketRecords<FunctionTripleRecord>(0x7A9B60CB)) {
    // Each answer overwrites the one before, so record order decides which is returned.
    result = XPluginsInvokeFunctionIndex<StateListener>(record.second, key, value);
  }
  return result;
}
