/*
 * Builds two layered key-value stores over user defaults, one answered from a memory cache with
 * queued writes, the other moving values between user defaults and files. Each builder makes the
 * bottom layers first and hands them to the layer above, so callers see only the container or data
 * store at the top. In the file-backed stack a key becomes a file path by way of
 * QMCairnFileNameForKey before it reaches the file layer. A selector reads configuration switches
 * to choose between the plain standard defaults and that stack. Nothing is remembered between
 * calls, so each call that builds a stack builds new layers.
 */
#include "session/cairn/cairn_stacks.h"

#include "foundation/bundle_helpers.h"
#include "platform/files/file_system.h"
#include "platform/objects/uuid.h"
#include "rezadivuzizu/startup_configs.h"

using platform::cast;
using platform::Id;
using platform::Ref;

namespace {

constexpr uint64_t kMarkerPolicyStoreSwitch = 0x008102B0000015EBULL;
constexpr uint64_t kMarkerPolicyFilesToDefaultsSwitch = 0x008102B0000115ECULL;
constexpr size_t kMaxFileNameBytes = 255;

Ref<QMCairnAttribution> markerPolicyAttribution() {
  return QMCairnAttribution::make(QMCairnContainerIdentifier::zero(), "KVMRKLoggingPolicy",
                                  "QMMRKoggingPolicySingleton", "KVMRKLoggingPolicy");
}

}  // namespace

Ref<QMCairnWritableKeyedContainer> QMCairnMakeUserDefaultsCachingContainer(Ref<platform::UserDefaults> userDefaults,
                                                                           Ref<platform::MutableDictionary> initialCache,
                                                                           bool utilityQueue) {
  auto attribution = QMCairnAttribution::make(QMCairnContainerIdentifier::zero(), "QMUserDefaults", "QMUserDefaults",
                                              "identifiers");
  const std::string identifier = platform::newUUIDString();
  auto defaultsLayer = std::make_shared<QMCairnUserDefaultsStoringLayer>(identifier, std::move(userDefaults));
  auto cache = std::make_shared<QMCairnDictionaryStoringLayer>(identifier, std::move(initialCache));
  auto queued = std::make_shared<QMCairnAsyncLayer>(
      identifier, nullptr, kQMCairnUserDefaultsLayerQueueLabel,
      platform::dispatch::QueueAttributes::serial(utilityQueue ? platform::dispatch::QoS::Utility
                                                               : platform::dispatch::QoS::Default),
      defaultsLayer);
  auto readAhead = std::make_shared<QMCairnCacheMultiplexingReadAheadLayer>(identifier, queued, cache);
  auto container = std::make_shared<QMCairnWritableKeyedContainer>(attribution, std::make_shared<QMCairnExtensions>(),
                                                                    readAhead);
  // The handler holds the cache weakly so that it does not keep the layer alive by itself. It
  // reads the cache rather than user defaults, so the listing covers the seeded entries and later
  // writes, including those still waiting on the queue.
  std::weak_ptr<QMCairnDictionaryStoringLayer> weakCache = cache;
  container->setDictionaryRepresentationHandler([weakCache](const QMCairnAttributionRef& attribution) {
    auto layer = weakCache.lock();
    return layer ? layer->dictionaryRepresentationAttributedTo(attribution) : platform::Dictionary::make();
  });
  return container;
}

std::optional<std::string> QMCairnFileNameForKey(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (size_t i = 0; i < key.size(); ++i) {
    // Made unsigned because plain char may be signed: a UTF-8 byte of 0x80 or more would then be
    // negative, pass the "< 0x20" test and give a bad index into kHex.
    auto byte = static_cast<unsigned char>(key[i]);
    // Escaping "%" itself keeps two keys from sharing a file: "a/b" becomes "a%2Fb", while the key
    // "a%2Fb" becomes "a%252Fb". A dot is escaped only in first place, which also rules out the
    // names "." and "..".
    if (byte == '/' || byte == '%' || byte < 0x20 || byte == 0x7F || (i == 0 && byte == '.')) {
      name += '%';
      name += kHex[byte >> 4];
      name += kHex[byte & 0xF];
    } else {
      name += static_cast<char>(byte);
    }
  }
  // The limit applies to the escaped name, in bytes. A key of 85 slashes gives 255 bytes and
  // passes; 86 slashes give 258 and name no file.
  if (name.empty() || name.size() > kMaxFileNameBytes) return std::nullopt;
  return name;
}

Ref<QMCairnKeyValueDataStore> QMCairnMakeMarkerLoggingPolicyStore(QMCairnMigrationDirection direction,
                                                                  std::string directory) {
  // keyToFile compares each path's parent with this string, so trailing slashes are stripped next:
  // "/a/mrk//" becomes "/a/mrk", while a lone "/" stays as it is.
  if (directory.empty()) directory = foundation::findOrCreateApplicationSupportSubDirectory("mrk");
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();

  auto defaultsLayer =
      std::make_shared<QMCairnUserDefaultsStoringLayer>(platform::newUUIDString(), platform::UserDefaults::standard());
  auto files = std::make_shared<QMCairnFileManagerStoringLayer>(platform::newUUIDString());
  // The folder is captured by value because the layer calls this long after the function has
  // returned. A null result means the key has no file: it is not a string, or its name is empty or
  // too long.
  auto keyToFile = [directory](const Id& key) -> Id {
    auto text = cast<platform::String>(key);
    if (!text) return nullptr;
    auto name = QMCairnFileNameForKey(text->utf8());
    if (!name) return nullptr;
    auto path = platform::fs::appendPathComponent(directory, *name);
    // The name holds no "/" and does not start with ".", so this always holds; checked anyway
    // because a path outside the folder must never be written.
    if (platform::fs::deletingLastPathComponent(path) != directory) return nullptr;
    return platform::str(path);
  };
  // The last function returns a new empty set whatever the attribution, so escaped file names are
  // not turned back into keys here.
  auto keyed = std::make_shared<QMCairnKeyTransformingLayer>(
      platform::newUUIDString(), files, keyToFile,
      [](const QMCairnAttributionRef&) { return std::make_shared<platform::Set>(); });
  auto archived = std::make_shared<QMCairnSingleValueArchivingLayer>(platform::newUUIDString(), keyed);
  Ref<QMCairnLayer> top;
  // The migrating layer takes the source first and the destination second, so the two branches
  // differ only in the order of the same two layers.
  if (direction == QMCairnMigrationDirection::DefaultsToFiles) {
    top = std::make_shared<QMCairnValueMigratingLayer>(platform::newUUIDString(), defaultsLayer, archived);
  } else {
    top = std::make_shared<QMCairnValueMigratingLayer>(platform::newUUIDString(), archived, defaultsLayer);
  }
  auto container = std::make_shared<QMCairnWritableKeyedContainer>(markerPolicyAttribution(),
                                                                    std::make_shared<QMCairnExtensions>(), top);
  return std::make_shared<QMCairnKeyValueDataStore>(container);
}

std::shared_ptr<foundation::KVUserDefaultsInterface> QMCairnMarkerLoggingPolicyUserDefaults() {
  auto configs = KVRezadiVuzizuStartupConfigs::getInstance();
  // Without a configuration object the switch counts as off. The direction switch is read only
  // once this one is on.
  if (!configs || !configs->getBool(mc_bool_param_t{kMarkerPolicyStoreSwitch}, false)) {
    return std::make_shared<foundation::KVPlatformUserDefaults>(platform::UserDefaults::standard());
  }
  bool filesToDefaults = configs->getBool(mc_bool_param_t{kMarkerPolicyFilesToDefaultsSwitch}, false);
  return QMCairnMakeMarkerLoggingPolicyStore(
      filesToDefaults ? QMCairnMigrationDirection::FilesToDefaults : QMCairnMigrationDirection::DefaultsToFiles);
}
