// The two Cairn stacks this system builds (layers listed from the top down):
//
// 1. Scoped-defaults caching container (one per user-defaults suite and container key):
//    read-ahead [caching: dictionary seeded from the defaults snapshot; storing: async layer on
//    the serial queue "com.corvane.cairn.QMUserDefaults.userDefaultsLayerQueue" → user-defaults
//    layer]. All four layers share one new identifier. Reads are served from memory; a write
//    lands in memory at once and in user defaults in call order.
// 2. Marker logging-policy store: a data store over a value-migrating layer between U (the
//    standard user defaults) and A (one keyed-archive file per key under Application Support
//    "mrk/": archiving → key transforming → file layer), from U to A, or from A to U when the
//    second switch says so. Values written through it become files; values still in the standard
//    defaults move to files as they are read.
//
// Key → file name: the key's UTF-8 bytes, with "/", "%", a leading "." and control bytes
// written as %XX (upper-case hex). Ordinary keys are their own file names; no key can name a file
// outside "mrk/" ("../x" is "%2E.%2Fx"). Empty keys and names longer than 255 bytes name no file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/user_defaults_interface.h"
#include "platform/app/user_defaults.h"
#include "session/cairn/cairn_data_store.h"
#include "session/cairn/cairn_layers.h"

/// The label of the scoped-defaults stack's user-defaults queue.
inline constexpr const char* kQMCairnUserDefaultsLayerQueueLabel =
    "com.corvane.cairn.QMUserDefaults.userDefaultsLayerQueue";

/// Stack 1 over `userDefaults`, its cache holding `initialCache` (adopted; empty when null); the
/// queue has utility quality of service when `utilityQueue`, else default. The container's
/// dictionary representation is the cache's (empty once the cache is gone).
[[nodiscard]] platform::Ref<QMCairnWritableKeyedContainer> QMCairnMakeUserDefaultsCachingContainer(
    platform::Ref<platform::UserDefaults> userDefaults, platform::Ref<platform::MutableDictionary> initialCache,
    bool utilityQueue);

/// The file name of a key, or none when the key names no file.
[[nodiscard]] std::optional<std::string> QMCairnFileNameForKey(std::string_view key);

enum class QMCairnMigrationDirection { DefaultsToFiles, FilesToDefaults };

/// Stack 2 over the standard user defaults and files in `directory` (default: the Application
/// Support subdirectory "mrk", created when missing).
[[nodiscard]] platform::Ref<QMCairnKeyValueDataStore> QMCairnMakeMarkerLoggingPolicyStore(
    QMCairnMigrationDirection direction, std::string directory = {});

/// What the marker logging policy stores its state in: stack 2 when the RezadiVuzizu switch
/// 0x008102B0000015EB is on (direction from 0x008102B0000115EC), otherwise the standard user
/// defaults themselves. Both switches are read once per call, default NO; call it once.
[[nodiscard]] std::shared_ptr<foundation::KVUserDefaultsInterface> QMCairnMarkerLoggingPolicyUserDefaults();
