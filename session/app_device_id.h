// The app device id (one identifier per device and host app, shared by the host app and its
// extensions) and the two device-id providers that analytics reaches through the plug-in registry
// (sockets 0x6B54701E and 0x2AF2E26F).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/app/user_defaults.h"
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

/// Where the search found the app device id.
enum class QMAppDeviceIDSource {
  defaults,  // the shared defaults held it
  keychain,  // the keychain held it; it was copied back into the shared defaults
  created,   // neither held one: a new id was written to both
  unstored,  // the keychain could not be read: a new id for this process only, written nowhere
};

struct QMAppDeviceIDSearchResult {
  std::string appDeviceID;
  QMAppDeviceIDSource source;
};

/// `QMAppDeviceID`: the app device id, found once per process (concurrent first calls wait for
/// one search, `QMAppDeviceIDFind` over the shared defaults of `QMSharedStorage`, or the standard
/// defaults of a process without the app group, and the host-app kind). A created id then marks
/// the family device id for a sync and is handed to `QMSaveAppDeviceIDInAccessLibrary` on the
/// main queue; every search ends by starting the family device id's launch set-up with the id
/// (with none when it could not be stored). Never empty. Registry function 10 (socket 0x53F23ABC).
[[nodiscard]] std::string QMAppDeviceID();

/// The search behind `QMAppDeviceID`: the shared defaults' value under the kind's key; else the
/// keychain's (`KeyCoffer` service "unique_id", the kind's account), copied into the defaults;
/// else a new upper-case UUID written to both (failed writes are not checked: this process keeps
/// the new id and the next one may make another). A keychain read that fails (other than "not
/// found") is not taken for a missing id: the stored id may still be there, so the new id is this
/// process's alone and nothing is written over it.
[[nodiscard]] QMAppDeviceIDSearchResult QMAppDeviceIDFind(const platform::Ref<platform::UserDefaults>& defaults,
                                                          long appKind);

/// Registry function 126 (socket 0x6B54701E): calls `completion` on `queue` with `QMAppDeviceID()`.
void KVAppDeviceIDProvider(const KVDeviceIDCompletion& completion, const platform::dispatch::QueuePtr& queue);
/// Registry function 8 (socket 0x2AF2E26F): calls `completion` on `queue` with the family device
/// id as analytics reads it (`KVFamilyDeviceIDForAnalytics`; "" when none could be made, nil when
/// held out).
void KVFamilyDeviceIDProvider(const KVDeviceIDCompletion& completion, const platform::dispatch::QueuePtr& queue);
