// The session's user store; contract in user_map.h.
#include "widgetsupport/services/user_map.h"

#include "apimodels/user/qm_user.h"
#include "graphqlmodel/batch_updater.h"
#include "graphqlmodel/model/tree_wrappers.h"
#include "graphqlmodel/session_consistency.h"
#include "platform/base/mutex.h"
#include "platform/objects/utf8.h"
#include "platform/text/text.h"
#include "rezadivuzizu/launcher_set.h"
#include "session/scoped_objects.h"
#include "widgetsupport/services/api_store.h"
#include "widgetsupport/services/session_announcers.h"
#include "widgetsupport/storables/subscription_config.h"

using platform::Id;

namespace {

// make reads these switches once and keeps the answers in the map, instead of asking the launcher
// set at each use.
constexpr uint64_t kUnconsolidatedStalePublish = 0x0081020800121109ULL;
constexpr uint64_t kBatchFriendshipStatusUpdates = 0x0081065200002A78ULL;
constexpr uint64_t kUseSimpleIsBusiness = 0x0081029E000B148BULL;

bool readSwitch(const std::shared_ptr<QMLauncherSet>& launcherSet, uint64_t specifier) {
  return rezadiVuzizuBoolWithoutLogging(launcherSet.get(), false, true, specifier);
}

// Each field has its own specifier, and they do not run in numeric order (the first two end in
// 29ED and 29EC), so match them by field and not by sequence.
QMAPIStorableSubscriptionConfig::Switches readSubscriptionSwitches(const std::shared_ptr<QMLauncherSet>& launcherSet) {
  QMAPIStorableSubscriptionConfig::Switches switches;
  switches.ensurePublishAfterConversion = readSwitch(launcherSet, 0x00810633000329EDULL);
  switches.resetOnConversionPublish = readSwitch(launcherSet, 0x00810633000229ECULL);
  switches.mergeConversionTreeWithReadCache = readSwitch(launcherSet, 0x00810633000529EFULL);
  switches.mergeFragmentTreeWithSquashedState = readSwitch(launcherSet, 0x00810633000429EEULL);
  switches.sanitizeFragmentTreeBeforeConversion = readSwitch(launcherSet, 0x00810633000829F2ULL);
  switches.setUpEagerMapFromInitialTree = readSwitch(launcherSet, 0x00810633000A29F4ULL);
  switches.enableTrackAnyUpdates = readSwitch(launcherSet, 0x00810633000C29F6ULL);
  switches.batchUpdateWithCriticalPublish = readSwitch(launcherSet, 0x00810633000D29F7ULL);
  return switches;
}

// `lowercaseString`: the futures table's key.
std::string lowercase(const platform::Ref<platform::String>& text) {
  // A null name gives an empty key, which both users of the futures table treat as no name.
  return text ? platform::utf8FromUtf16(platform::text::lowercase(text->utf16())) : std::string();
}

}  // namespace

// ---- Name futures -----------------------------------------------------------------------------

std::shared_ptr<QMUser> QMUsernameFuture::user() const {
  // The pointer is copied under the lock because fulfillWithUser may be setting it on another
  // thread.
  platform::MutexLock lock(mutex_);
  return user_;
}

// The first matching user wins: once one is set, later candidates are refused and false is
// returned. A candidate without a name is refused too.
bool QMUsernameFuture::fulfillWithUser(const std::shared_ptr<QMUser>& candidate) {
  if (!candidate) return false;
  auto name = candidate->username();
  platform::MutexLock lock(mutex_);
  if (user_ || !name) return false;
  // Case is ignored, in line with the lowercased table key: a future for "Anna" accepts the user
  // "anna".
  if (platform::text::compare(name->utf16(), platform::str(username_)->utf16(), platform::text::kCompareCaseInsensitive) != 0) {
    return false;
  }
  user_ = candidate;
  return true;
}

// ---- The map ----------------------------------------------------------------------------------

QMUserMap::QMUserMap(std::shared_ptr<QMAPIStoreProviding> storeProvider,
                     std::shared_ptr<QMRuntimeAnnouncer<QMUserParsingAnnouncer>> parsingAnnouncer)
    : storeProvider_(std::move(storeProvider)), parsingAnnouncer_(std::move(parsingAnnouncer)) {}

// Maps must be obtained here and not from the constructor, which sets only the store provider and
// the announcer. The object map needs a shared pointer to this map as its delegate, and that
// exists only after construction.
std::shared_ptr<QMUserMap> QMUserMap::make(std::shared_ptr<QMAPIStoreProviding> storeProvider,
                                           std::shared_ptr<XQTesselGraphQLConsistency> consistency,
                                           std::shared_ptr<QMBatchTesselUpdater> batchUpdater,
                                           const std::shared_ptr<QMLauncherSet>& launcherSet,
                                           std::shared_ptr<QMRuntimeAnnouncer<QMUserParsingAnnouncer>> parsingAnnouncer) {
  auto map = std::make_shared<QMUserMap>(std::move(storeProvider), std::move(parsingAnnouncer));
  map->objectMap_ = QMObjectMap::newWithDelegate(map);
  // This serial queue guards the table of name futures.
  map->queue_ = platform::dispatch::Queue::createSerial("com.corvane.QMUserFutures");
  map->unconsolidatedStalePublish_ = readSwitch(launcherSet, kUnconsolidatedStalePublish);
  map->subscriptionConfig_ = std::make_shared<QMAPIStorableSubscriptionConfig>(
      std::move(consistency), std::move(batchUpdater), readSubscriptionSwitches(launcherSet));
  map->batchFriendshipStatusUpdates_ = readSwitch(launcherSet, kBatchFriendshipStatusUpdates);
  map->useSimpleIsBusiness_ = readSwitch(launcherSet, kUseSimpleIsBusiness);
  return map;
}

// Runs both for users the map builds and for decoded users it adopts, in each case before they
// subscribe to updates, so the two kinds behave alike.
void QMUserMap::applyModes(QMUser& user) const {
  if (batchFriendshipStatusUpdates_) user.enableBatchFriendshipStatusUpdates();
  if (useSimpleIsBusiness_) user.enableSimpleIsBusiness();
}

std::shared_ptr<QMUser> QMUserMap::userWithDict(const Id& json) {
  auto user = std::dynamic_pointer_cast<QMUser>(objectMap_->objectWithDict(json));
  // Only this path announces a parse; edgeObjectWithDict does the same lookup silently.
  if (user && parsingAnnouncer_) parsingAnnouncer_->announce(&QMUserParsingAnnouncer::userWasParsed, user);
  return user;
}

Id QMUserMap::objectWithDict(const Id& json) { return userWithDict(json); }

Id QMUserMap::edgeObjectWithDict(const Id& json) {
  return std::dynamic_pointer_cast<QMUser>(objectMap_->objectWithDict(json));
}

Id QMUserMap::objectWithPk(const std::string& pk, const Id& initialTree) {
  return std::dynamic_pointer_cast<QMUser>(objectMap_->objectWithPk(pk, initialTree));
}

Id QMUserMap::objectFromConvertingFragmentTree(const std::shared_ptr<XQTesselTree>& tree,
                                               platform::Ref<platform::Error>* /*error*/) {
  // The error argument is left untouched, so a null result is the only sign of failure.
  if (!tree) return nullptr;
  std::string pk;
  if (auto strongId = tree->field_UNTYPED("strong_id__")) {
    if (auto text = platform::cast<platform::String>(strongId)) {
      pk = text->utf8();
    } else if (auto number = platform::cast<platform::Number>(strongId)) {
      // A numeric id is turned into its text, so the number 42 and the string "42" lead to the
      // same user.
      pk = number->stringValue();
    }
  }
  // A tree without a strong id names no user the map could keep.
  if (pk.empty()) return nullptr;
  auto user = std::dynamic_pointer_cast<QMUser>(objectMap_->objectWithPk(pk, tree));
  // constructInstanceWithPK uses an initial tree only for a user it builds; this call offers the
  // tree to the user however it was obtained.
  if (user) user->updateWithTreeIfFresh(tree);
  return user;
}

std::shared_ptr<QMUser> QMUserMap::consolidateDeserializedObject(const std::shared_ptr<QMUser>& user) {
  if (!user) return nullptr;
  // The provider goes to the decoded copy before consolidation. If the map already holds another
  // object for this user, that one is returned and is not given the provider here.
  user->setQMAPIStoreProvidingOnce(storeProvider_);
  return consolidateDeserializedUser(user);
}

std::shared_ptr<QMUser> QMUserMap::consolidateDeserializedUser(const std::shared_ptr<QMUser>& user) {
  if (!user) return nullptr;
  // The result is the object the map holds: either this very copy, now adopted, or one that was
  // there before.
  auto canonical = std::dynamic_pointer_cast<QMUser>(objectMap_->consolidateObject(user));
  if (canonical == user) {
    // An adopted copy did not pass through constructInstanceWithPK, so it gets the same modes and
    // subscription here. It has no initial tree, hence the null.
    applyModes(*user);
    user->subscribeToUpdates(subscriptionConfig_, nullptr);
    return user;
  }
  // The copy was not adopted and is not subscribed; with the switch on, its data is still
  // published as a stale update. This comes before the null test, so it also happens when
  // consolidation returned no user.
  if (unconsolidatedStalePublish_) user->publishStaleUpdate(subscriptionConfig_);
  if (!canonical) return nullptr;
  // Makes each test and set below one step with respect to other consolidations in this map.
  // Otherwise two decoded copies could both find a field empty, and the later would overwrite the
  // earlier.
  platform::MutexLock lock(consolidationMutex_);
  // Identity facts are carried over only between objects with the same pk.
  if (canonical->pk() != user->pk()) return canonical;
  // The decoded copy may know identity facts the held user has not heard yet; it never overrides
  // what the held user knows.
  if (!canonical->interopMessagingUserKvid()) {
    if (auto value = user->interopMessagingUserKvid()) canonical->setInteropMessagingUserKvid(value);
  }
  if (!canonical->plAddressable()) {
    if (auto value = user->plAddressable()) canonical->setPlAddressable(value);
  }
  if (!canonical->_private_plEligibility()) {
    if (auto value = user->_private_plEligibility()) canonical->set_private_plEligibility(value);
  }
  return canonical;
}

std::unordered_map<std::string, std::weak_ptr<QMUsernameFuture>>& QMUserMap::usernameFutures() {
  // The table has no lock of its own: it may be touched only inside a block on the queue, and the
  // returned reference must not be kept beyond that block.
  platform::dispatch::assertOnQueue(*queue_);
  return usernameFutureObjects_;
}

std::shared_ptr<QMUsernameFuture> QMUserMap::futureForUsername(const std::string& username) {
  // Requests for "Anna" and "ANNA" share the key "anna" and so one future, which keeps the
  // spelling of the first request.
  const std::string key = lowercase(platform::str(username));
  if (key.empty()) return nullptr;
  std::shared_ptr<QMUsernameFuture> future;
  bool registered = false;
  // The call blocks until the queue has run the lambda, so this method must not be called from
  // that queue.
  queue_->sync([&] {
    auto& futures = usernameFutures();
    if (auto found = futures.find(key); found != futures.end()) {
      // The lock gives null if the earlier requesters have let the future go; a new one then
      // replaces the expired entry below.
      future = found->second.lock();
    }
    if (future) return;
    future = std::make_shared<QMUsernameFuture>(username, nullptr);
    // The table holds only a weak reference; the pointer returned to the caller is what keeps the
    // future alive.
    futures[key] = future;
    registered = true;
  });
  // Registration has to come before this scan: a user who gets the name meanwhile finds the future
  // through fulfillFutureWithUser. Scanning first would leave a gap in which that user is missed.
  // The scan runs outside the queue, so it does not hold up other requests.
  if (registered) {
    // A user parsed before the request fulfils it at once.
    for (const auto& object : objectMap_->allObjects()) {
      auto user = std::dynamic_pointer_cast<QMUser>(object);
      // fulfillWithUser does the name comparison and returns true only for a match, which ends the
      // scan.
      if (user && user->interopUserType() == 0 && future->fulfillWithUser(user)) break;
    }
  }
  return future;
}

void QMUserMap::scopeWillEnd() {
  // Objects are only told to drop their references; this method does not remove them from the
  // object map.
  for (const auto& object : objectMap_->allObjects()) {
    if (auto storable = std::dynamic_pointer_cast<QMAPIStorableObject>(object)) storable->dropStorableReferences();
  }
}

std::shared_ptr<QMStorableObject> QMUserMap::constructInstanceWithPK(const std::string& pk, const Id& initialTree) {
  auto user = QMUser::make(pk);
  applyModes(*user);
  user->setQMAPIStoreProvidingOnce(storeProvider_);
  // The checked cast gives null for a missing tree or an object of another kind; the user is then
  // subscribed without initial data.
  user->subscribeToUpdates(subscriptionConfig_, std::dynamic_pointer_cast<XQTesselTree>(initialTree));
  return user;
}

void QMUserMap::updateInstance(const std::shared_ptr<QMStorableObject>& instance,
                               const platform::Ref<platform::Dictionary>& dictionary) {
  auto user = std::dynamic_pointer_cast<QMUser>(instance);
  if (!user) return;
  // The dictionary is applied first because the steps after it read the updated user: a name that
  // arrives in this dictionary can then fulfil a waiting future. Those steps run even when the
  // dictionary is null.
  if (dictionary) user->updateStorableObjectWithDictionary(dictionary);
  user->announceLatestReelMediaTimestampUpdateIfNeeded();
  fulfillFutureWithUser(user);
}

void QMUserMap::fulfillFutureWithUser(const std::shared_ptr<QMUser>& user) {
  const std::string key = lowercase(user->username());
  // Interop users (accounts of another app) never answer a name request of this one.
  if (key.empty() || user->interopUserType() != 0) return;
  std::shared_ptr<QMUsernameFuture> future;
  // Only the lookup runs on the queue. The strong reference taken there keeps the future alive
  // until it is fulfilled outside.
  queue_->sync([&] {
    // Entries of futures their requesters let go are dropped as they are met.
    auto& futures = usernameFutures();
    auto found = futures.find(key);
    if (found == futures.end()) return;
    future = found->second.lock();
    // Only expired entries are erased. A live future stays registered after it is fulfilled, so a
    // later request for the name gets it with its user already set.
    if (!future) futures.erase(found);
  });
  // The test of user() is just a shortcut; fulfillWithUser repeats it under the future's own
  // mutex, which settles a race between two users.
  if (future && !future->user()) future->fulfillWithUser(user);
}

// ---- Session creators -------------------------------------------------------------------------

std::shared_ptr<QMUserMap> QMUserMapCreate(const std::shared_ptr<QMUserSession>& session) {
  auto store = QMUserSessionAPIStore(session);
  auto map = QMUserMap::make(store, QMUserSessionTesselConsistency(session), QMUserSessionBatchTesselUpdater(session),
                             session->launcherSet(), QMUserSessionUserParsingAnnouncer(session));
  // Brings the session's own user into the new map, so that lookups by its pk can meet the same
  // object. The provider is set on the consolidated result, since consolidateDeserializedUser,
  // unlike consolidateDeserializedObject, does not set it.
  if (auto user = std::dynamic_pointer_cast<QMUser>(session->user())) {
    if (auto canonical = map->consolidateDeserializedUser(user)) canonical->setQMAPIStoreProvidingOnce(store);
  }
  return map;
}

std::shared_ptr<QMAPIStorableObjectCreating> QMUserStorableObjectCreator(const QMAPIStore& store) {
  // Only a session store with a session provider leads to a user map. Any other store, or a
  // provider whose session is gone, gives null.
  const auto* sessionStore = dynamic_cast<const QMSessionAPIStore*>(&store);
  if (sessionStore == nullptr || !sessionStore->userSessionProvider()) return nullptr;
  auto session = sessionStore->userSessionProvider()->userSession_DO_NOT_RETAIN();
  return session ? QMUserSessionUserMap(session) : nullptr;
}
