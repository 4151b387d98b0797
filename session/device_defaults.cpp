// Shared storage and scoped defaults; contracts in device_defaults.h.
#include "session/device_defaults.h"

#include <atomic>
#include <map>
#include <mutex>
#include <regex>

#include "foundation/host_app_identity.h"
#include "foundation/queue_scheduler.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sync.h"
#include "rezadivuzizu/startup_configs.h"
#include "session/cairn/cairn_stacks.h"

using platform::cast;
using platform::Id;
using platform::Ref;

namespace {

constexpr const char* kNilUserContainerSwitch = "qm_ios_cairn_user_defaults_caching_v2.enable_container_for_nil_user";
constexpr const char* kIncludeUserScopedKeysSwitch =
    "qm_ios_cairn_user_defaults_caching_v2.device_defaults_include_user_scoped_keys";
constexpr const char* kUtilityQueueSwitch = "qm_ios_cairn_user_defaults_caching_v2.enable_user_defaults_layer_utility_queue";
// Files the device container in the same map that holds user containers under their bare ids.
constexpr const char* kDeviceContainerKey = "QMDeviceDefaults";
constexpr const char* kMigrationCompletedKey = "migration-completed";

// Answers false when there is no configuration object, so each feature switched here then stays
// off.
bool rezadiVuzizuSwitch(const char* name) {
  auto configs = KVRezadiVuzizuStartupConfigs::getInstance();
  return configs && configs->getBool_DoNotUseYouWillLikelyGetDefaultValues(name, false);
}

/// `QMCairnUserDefaultsCachingContainerMap`: the containers of one suite by container key, and the
/// suite's snapshot that seeds them. Everything is under `mutex_`.
class ContainerMap {
 public:
  // Reads no values yet; the snapshot is taken when the first container is built.
  explicit ContainerMap(Ref<platform::UserDefaults> defaults) : defaults_(std::move(defaults)) {}

  // Needs no lock, since the reference is const and set before the map is shared.
  [[nodiscard]] const Ref<platform::UserDefaults>& userDefaults() const { return defaults_; }

  // The lock covers both lookup and build, so threads asking for one key at the same time get the
  // same container. Two containers for one key would each have a cache and miss the other's
  // writes.
  Ref<QMCairnWritableKeyedContainer> containerForKey(const std::optional<std::string>& key) {
    platform::MutexLock lock(mutex_);
    const std::string containerKey = key ? *key : kDeviceContainerKey;
    auto found = containers_.find(containerKey);
    if (found != containers_.end()) return found->second;
    // Passes the optional key, not containerKey, because build tells the device container from a
    // user's by whether the key is present.
    auto container = build(key);
    containers_.emplace(containerKey, container);
    return container;
  }

 private:
  Ref<QMCairnWritableKeyedContainer> build(const std::optional<std::string>& key) KV_REQUIRES(mutex_) {
    // Both switches are read for each build, so a container keeps the settings it was made with.
    const bool includeUserScopedKeys = rezadiVuzizuSwitch(kIncludeUserScopedKeysSwitch);
    const bool utilityQueue = rezadiVuzizuSwitch(kUtilityQueueSwitch);
    // Taken once per suite; later containers are seeded from what is left of it. It is a mutable
    // copy because entries are removed as containers claim them, and a null representation counts
    // as empty.
    if (!snapshot_) {
      auto values = defaults_->dictionaryRepresentation();
      snapshot_ = values ? cast<platform::MutableDictionary>(values->mutableCopy()) : platform::MutableDictionary::make();
    }
    auto cache = platform::MutableDictionary::make();
    // Here the device container copies everything and removes nothing, so user containers built
    // later still find their own entries in the snapshot.
    if (!key && includeUserScopedKeys) {
      snapshot_->enumerateKeysAndObjects([&](const Id& entryKey, const Id& value, bool&) { cache->setObject(value, entryKey); });
    } else {
      // A user's container takes "<user id>-" keys only: with the bare id as prefix, user 123
      // would take user 1234's entries and 1234's container would start without them.
      const std::string prefix = key ? *key + "-" : std::string();
      // Keys are gathered first and removed after the loop, because removing them inside it would
      // change the dictionary while it is being enumerated.
      std::vector<Id> taken;
      snapshot_->enumerateKeysAndObjects([&](const Id& entryKey, const Id& value, bool&) {
        auto text = cast<platform::String>(entryKey);
        // Given "123-theme", "1234-theme" and "launches", user 123 takes only the first, and the
        // device container takes only "launches". Keys that are not strings go to the device
        // container.
        const bool take = key ? text && text->utf8().starts_with(prefix) : !text || !QMIsUserScopedKey(text->utf8());
        if (!take) return;
        cache->setObject(value, entryKey);
        taken.push_back(entryKey);
      });
      for (const auto& entryKey : taken) snapshot_->removeObjectForKey(entryKey);
    }
    return QMCairnMakeUserDefaultsCachingContainer(defaults_, cache, utilityQueue);
  }

  platform::Mutex mutex_;
  const Ref<platform::UserDefaults> defaults_;
  // Entries are added but not removed, so a container, its cache and its queue last as long as the
  // map.
  std::map<std::string, Ref<QMCairnWritableKeyedContainer>> containers_ KV_GUARDED_BY(mutex_);
  // Null until the first build.
  Ref<platform::MutableDictionary> snapshot_ KV_GUARDED_BY(mutex_);
};

ContainerMap& standardMap() {
  // Never destroyed: writes queued on the containers' queues may still run while the process exits.
  static auto* map = new ContainerMap(platform::UserDefaults::standard());
  return *map;
}

// The lambda runs once, so a null result from missing shared storage also stays for the life of
// the process.
ContainerMap* appGroupMap() {
  static auto* map = [] {
    auto storage = QMSharedStorage::sharedInstance();
    return storage ? new ContainerMap(storage->sharedDefaults()) : nullptr;
  }();
  return map;
}

ContainerMap* mapFor(const Ref<platform::UserDefaults>& defaults) {
  if (!defaults) return nullptr;
  // Instances of one suite share their state, so the suite name tells which defaults these are.
  if (defaults->suiteName() == standardMap().userDefaults()->suiteName()) return &standardMap();
  auto* group = appGroupMap();
  if (group && defaults->suiteName() == group->userDefaults()->suiteName()) return group;
  // Other suites have no map. Callers then get a null container, and the scoped defaults work on
  // user defaults directly.
  return nullptr;
}

}  // namespace

// --- Shared storage -------------------------------------------------------------------------------

std::shared_ptr<QMSharedStorage> QMSharedStorage::sharedInstance() {
  // Made once, a null result included; never destroyed (readers may run on other threads at exit).
  static const auto* shared = new std::shared_ptr<QMSharedStorage>([]() -> std::shared_ptr<QMSharedStorage> {
    auto group = foundation::KORUAppGroupCreate(foundation::kKORUAppGroupKeyApp);
    // Either missing piece gives a null instance, which callers must test for.
    if (!group || !group->userDefaults()) return nullptr;
    return std::make_shared<QMSharedStorage>(group->userDefaults());
  }());
  return *shared;
}

// --- Containers and migration ---------------------------------------------------------------------

bool QMIsUserScopedKey(std::string_view key) {
  size_t digits = 0;
  while (digits < key.size() && key[digits] >= '0' && key[digits] <= '9') ++digits;
  // The size test comes before key[digits], so the index stays in range. For "123-a", digits is 3
  // and 4 < 5 holds; "123-" fails because nothing follows the dash, and "-a" because there is no
  // digit.
  return digits > 0 && digits + 1 < key.size() && key[digits] == '-';
}

Ref<QMCairnWritableKeyedContainer> QMCairnUserDefaultsCachingContainer(const Ref<platform::UserDefaults>& userDefaults,
                                                                       const std::optional<std::string>& key,
                                                                       bool forUser) {
  std::optional<std::string> containerKey = key;
  if (forUser && !key) {
    // A missing user id gets a container only when this switch is on. The name "(null)" matches
    // the prefix that QMUserDefaults::globalKeyForLocalKey writes, so seeding looks for the same
    // keys.
    if (!rezadiVuzizuSwitch(kNilUserContainerSwitch)) return nullptr;
    containerKey = "(null)";
  }
  auto* map = mapFor(userDefaults);
  return map ? map->containerForKey(containerKey) : nullptr;
}

// Copies user-scoped entries from the standard defaults to the shared ones and leaves the
// originals in place. The once_flag limits it to one run per process, and the stored flag carries
// the result over to later launches.
void QMUserDefaultsMigrateUserScopedKeysOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto standard = platform::UserDefaults::standard();
    if (standard->boolForKey(kMigrationCompletedKey)) return;
    auto storage = QMSharedStorage::sharedInstance();
    // Leaves the completed flag unset, so a later launch tries again; this process does not, as
    // call_once has finished.
    if (!storage) return;
    static const std::regex pattern("[0-9]{1,}-[A-Za-z_-]{1,}");
    auto values = standard->dictionaryRepresentation();
    if (values) {
      values->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
        auto text = cast<platform::String>(key);
        // regex_match tests the whole key: "42-feed_seen" is copied, while "42-v2" is not because
        // of its second digit.
        if (text && std::regex_match(text->utf8(), pattern)) storage->sharedDefaults()->setObject(value, text->utf8());
      });
    }
    // Set only after the loop, so a run cut short is repeated at the next launch and writes the
    // same keys again.
    standard->setBool(true, kMigrationCompletedKey);
  });
}

// --- Scoped defaults ------------------------------------------------------------------------------

QMScopedDefaults::QMScopedDefaults(Ref<platform::UserDefaults> userDefaults, Ref<QMCairnWritableKeyedContainer> container)
    : userDefaults_(std::move(userDefaults)), container_(std::move(container)) {
  // Tests the member because the parameter has already been moved from. A null container is
  // allowed and means direct access to user defaults.
  if (!userDefaults_) {
    throw platform::Exception(platform::kInvalidArgumentException, "scoped defaults need user defaults");
  }
}

// An exception from the container is answered as null, so the caller cannot tell a failed read
// from a missing key. The direct path has no such catch.
Id QMScopedDefaults::objectForKey(std::string_view key) const {
  const std::string global = globalKeyForLocalKey(key);
  if (!container_) return userDefaults_->objectForKey(global);
  try {
    return container_->objectForKey(global);
  } catch (const platform::Exception&) {
    return nullptr;
  }
}

void QMScopedDefaults::setObject(const Id& value, std::string_view key) {
  const std::string global = globalKeyForLocalKey(key);
  // Refused here, as user defaults refuse it: behind a container the value would be answered from
  // the cache at once while the write to user defaults, on the container's queue, lost it.
  if (value && !platform::PropertyListSerialization::isValidPropertyList(value)) {
    throw platform::Exception(platform::kInvalidArgumentException,
                              "Attempt to insert non-property list object " + platform::describe(value) + " for key " + global);
  }
  // A null value skips the property-list check above and is passed on either way. Behind a
  // container the write may still be queued on return; waitForQueuedWrites waits for it.
  if (container_) {
    container_->sendValue(value, global);
  } else {
    userDefaults_->setObject(value, global);
  }
}

// Without a container there is no queue to wait for, so it returns the result of synchronize and
// the timeout is not used.
bool QMScopedDefaults::waitForQueuedWrites(uint64_t timeoutNanos) const {
  if (!container_) return userDefaults_->synchronize();
  struct State {
    platform::dispatch::Semaphore done;
    std::atomic<bool> failed{false};
  };
  // Shared with the completion because that may run after a timeout has ended this call; locals
  // captured by reference would be gone by then.
  auto state = std::make_shared<State>();
  auto scheduler = _QMEagerQueueScheduler::initWithQueue(platform::dispatch::globalQueue());
  container_->flushWithCompletionScheduler(scheduler, [state](const Ref<platform::Error>& error) {
    // The failure is recorded before the signal, so a waiter that wakes sees it.
    if (error) state->failed = true;
    state->done.signal();
  });
  // False means either a timeout or a failed flush; after a timeout the writes may still finish
  // later.
  return state->done.wait(timeoutNanos) && !state->failed;
}

// Keys come back in their global form, such as "42-theme", not as the local names passed to
// setObject. Without a container this lists the whole suite, not just this scope.
Ref<platform::Dictionary> QMScopedDefaults::dictionaryRepresentation() const {
  return container_ ? container_->dictionaryRepresentation() : userDefaults_->dictionaryRepresentation();
}

// Instances for the same known suite share one container through the map, so they see each other's
// writes at once.
std::shared_ptr<QMDeviceDefaults> QMDeviceDefaults::initWithUserDefaults(const Ref<platform::UserDefaults>& userDefaults) {
  return std::make_shared<QMDeviceDefaults>(userDefaults,
                                            QMCairnUserDefaultsCachingContainer(userDefaults, std::nullopt, false));
}

// Bypasses the cache, so a write still queued by a cached instance is not yet visible here.
std::shared_ptr<QMDeviceDefaults> QMDeviceDefaults::initUncachedWithUserDefaults(
    const Ref<platform::UserDefaults>& userDefaults) {
  return std::make_shared<QMDeviceDefaults>(userDefaults, nullptr);
}

std::shared_ptr<QMDeviceDefaults> QMDeviceDefaults::sharedDeviceDefaults() {
  // Made once, a null result included; never destroyed, so readers on other threads at exit
  // never meet a destroyed object.
  static auto* shared = new std::shared_ptr<QMDeviceDefaults>([]() -> std::shared_ptr<QMDeviceDefaults> {
    auto storage = QMSharedStorage::sharedInstance();
    return storage ? initWithUserDefaults(storage->sharedDefaults()) : nullptr;
  }());
  return *shared;
}

std::shared_ptr<QMDeviceDefaults> QMDeviceDefaults::sharedUncachedDeviceDefaults() {
  static auto* shared = new std::shared_ptr<QMDeviceDefaults>([]() -> std::shared_ptr<QMDeviceDefaults> {
    auto storage = QMSharedStorage::sharedInstance();
    return storage ? initUncachedWithUserDefaults(storage->sharedDefaults()) : nullptr;
  }());
  return *shared;
}

std::shared_ptr<QMDeviceDefaults> QMDeviceDefaults::sharedStandardDeviceDefaults() {
  static auto* shared = new std::shared_ptr<QMDeviceDefaults>(initWithUserDefaults(platform::UserDefaults::standard()));
  return *shared;
}

QMUserDefaults::QMUserDefaults(std::optional<std::string> userPK, Ref<platform::UserDefaults> userDefaults,
                               Ref<QMCairnWritableKeyedContainer> container)
    : QMScopedDefaults(std::move(userDefaults), std::move(container)), userPK_(std::move(userPK)) {}

std::shared_ptr<QMUserDefaults> QMUserDefaults::initWithUserPK(const std::optional<std::string>& userPK) {
  // Must come before the container lookup: if that lookup takes the suite's snapshot, the migrated
  // entries have to be in the shared defaults already.
  QMUserDefaultsMigrateUserScopedKeysOnce();
  auto storage = QMSharedStorage::sharedInstance();
  return storage ? initWithUserPK(userPK, storage->sharedDefaults()) : nullptr;
}

std::shared_ptr<QMUserDefaults> QMUserDefaults::initWithUserPK(const std::optional<std::string>& userPK,
                                                               const Ref<platform::UserDefaults>& userDefaults) {
  // Passing true for forUser keeps a missing id from being given the device container.
  return std::make_shared<QMUserDefaults>(userPK, userDefaults,
                                          QMCairnUserDefaultsCachingContainer(userDefaults, userPK, true));
}

std::shared_ptr<QMUserDefaults> QMUserDefaults::initUncachedWithUserPK(const std::optional<std::string>& userPK,
                                                                       const Ref<platform::UserDefaults>& userDefaults) {
  return std::make_shared<QMUserDefaults>(userPK, userDefaults, nullptr);
}

// Id "42" and key "theme" give "42-theme", the form build selects by prefix. Changing the
// separator here would part stored values from their containers.
std::string QMUserDefaults::globalKeyForLocalKey(std::string_view key) const {
  return (userPK_ ? *userPK_ : std::string("(null)")) + "-" + std::string(key);
}
