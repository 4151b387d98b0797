// The app device id (one identifier per device and host app, shared by the host app and its
// extensions) and the two device-id providers that analytics reaches through the plug-in registry
// (sockets 0x6B54701E and 0x2AF2E26F).
//
// The family device id object (its creation, checks and server-driven regeneration) is not part
// of this build: its provider answers nil, and a new app device id tells nobody.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/core/user_defaults.h"
#include "platform/dispatch/queue.h"

/// The completion a device-id provider calls exactly once: the id, or nullopt (nil).
using KVDeviceIDCompletion = std::function<void(const std::optional<std::string>& deviceID)>;
/// The signature of the functions of sockets 0x6B54701E (device id) and 0x2AF2E26F (family device
/// id): the completion and the queue on which the provider calls it.
using KVDeviceIDProviderFunction = void(const KVDeviceIDCompletion& completion,
                                        const platform::dispatch::QueuePtr& queue);

/// The key of the id in the shared defaults for a host-app kind
/// (`QMAppDeviceIDDefaultsKeyForAppKind`).
[[nodiscard]] std::string QMAppDeviceIDDefaultsKeyForAppKind(long appKind);
/// The keychain account of the id in service "unique_id" for a host-app kind
/// (`QMAppDeviceIDKeychainAccountForAppKind`).
[[nodiscard]] std::string QMAppDeviceIDKeychainAccountForAppKind(long appKind);

/// `QMAppDeviceID`: the app device id, found once per process (concurrent first calls wait for
/// one search): the shared defaults' value under the kind's key; else the keychain's (service
/// "unique_id", the kind's account; a read error counts as missing), copied back into the
/// defaults; else a new upper-case UUID written to both. The shared defaults are the "app"
/// group's, or the standard defaults of a process without that group. Never empty.
[[nodiscard]] std::string QMAppDeviceID();

/// The search behind `QMAppDeviceID`, over given defaults and host-app kind, without the
/// process-wide cache (tests and tools that pick their storage).
[[nodiscard]] std::string QMAppDeviceIDFind(const platform::Ref<platform::UserDefaults>& defaults, long appKind);

/// Registry function 126 (socket 0x6B54701E): calls `completion` on `queue` with `QMAppDeviceID()`.
void KVAppDeviceIDProvider(const KVDeviceIDCompletion& completion, const platform::dispatch::QueuePtr& queue);
/// Registry function 8 (socket 0x2AF2E26F): the family device id of this device; this build keeps
/// none, so `completion` is called on `queue` with nil.
void KVFamilyDeviceIDProvider(const KVDeviceIDCompletion& completion, const platform::dispatch::QueuePtr& queue);
