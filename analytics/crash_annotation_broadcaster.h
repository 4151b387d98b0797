// Crash-report annotations as every component writes them: normalising a value to text and
// handing the pair to the crash-annotation listeners that the plug-in registry lists (socket
// 0x7783D0EA; in Pushmend the crash reporter's entry point, crashreporting/crash_annotations.h).
// Analytics owns the broadcaster because its session id and reliability values are its first
// writers; nothing here links the crash reporter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/objects/object.h"

/// The signature of every function listed by socket 0x7783D0EA: key, value (nullopt removes the
/// key) and mode (0: through the crash handler's size rules, 1: straight into the annotation
/// table).
using KVCrashAnnotationListenerFunction = void(const std::string& key, const std::optional<std::string>& value,
                                               int mode);

/// The annotation broadcaster: a plug-in call of every function listed by socket 0x7783D0EA, in
/// record order, with (key, value, mode). Ends the process when the socket key is not in the
/// running program's registry (every program of this system has it). Any thread.
void KVCrashAnnotationBroadcast(const std::string& key, const std::optional<std::string>& value, int mode);

/// `annotateExtensionState`: sets the crash annotation (`setCrashAnnotationForKey`), then a plug-in
/// call of every record of socket 0x7A9B60CB (extension-state listeners, function at offset 4)
/// with the key and value. Returns the last listener's result, or null when there is none. Kept
/// here, below the notification service, because the reliability page file annotates
/// "rkvs_enabled" through it. Any thread.
platform::Id annotateExtensionState(const std::string& key, const platform::Id& value);

/// `setCrashAnnotationForKey`: a `String` is passed as its text, a `Number` as its string value,
/// null and `Null` as a removal; a value of any other class is dropped without any call. The pair
/// goes to the broadcaster with mode 1. Any thread.
void setCrashAnnotationForKey(const std::string& key, const platform::Id& value);

/// Whether the listeners of socket 0x7783D0EA hear this process's analytics session ids, decided
/// once per process: always outside app extensions; in an app extension only when its lower-cased
/// main-bundle identifier contains "corvane" or "tamsin", or contains "halvern" and "pushmend" or
/// "sharewell".
[[nodiscard]] bool KVCrashAnnotationListenersAllowed();
/// The rule above for given facts.
[[nodiscard]] bool KVCrashAnnotationListenersAllowedFor(bool inAppExtension, std::string_view bundleIdentifier);
/// `KVCrashAnnotationBroadcast` when `KVCrashAnnotationListenersAllowed()`; nothing otherwise.
void KVCrashAnnotationBroadcastIfAllowed(const std::string& key, const std::optional<std::string>& value, int mode);
