// The session's user store: one canonical `QMUser` per primary key, made from user dictionaries,
// GraphQL fragment trees or decoded users, kept subscribed to the session's consistency service,
// and futures of users asked for by user name, fulfilled when a user of that name is parsed.
//
// Creation reads its switches once, through the session's launcher set (all default off):
// whether a decoded duplicate publishes its stale state, whether users batch friendship-status
// updates and use the simple business rule, and the eight subscription switches.
//
// Threads: any thread may call anything. The object map serialises its own table; the futures
// table is read and written only on the serial queue "com.corvane.QMUserFutures"; a future's user
// is set at most once, under the future's mutex.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "apimodels/api_store.h"
#include "foundation/object_map.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/objects/object.h"
#include "session/runtime_announcer.h"
#include "session/scoped_objects.h"
#include "widgetsupport/services/announcer_protocols.h"

class QMAPIStorableSubscriptionConfig;
class QMBatchTesselUpdater;
class QMLauncherSet;
class QMUser;
class QMUserSession;
class XQTesselGraphQLConsistency;

/// `QMUsernameFuture`: the user of one user name, once the map has parsed one.
class QMUsernameFuture final : public platform::Object {
 public:
  /// `initWithUsername:user:` (the user may be null).
  QMUsernameFuture(std::string username, std::shared_ptr<QMUser> user)
      : user_(std::move(user)), username_(std::move(username)) {}
  [[nodiscard]] std::shared_ptr<QMUser> user() const;
  [[nodiscard]] const std::string& username() const { return username_; }
  /// Sets the user when none is set yet and `candidate`'s user name equals this one ignoring
  /// case; false when it did not.
  bool fulfillWithUser(const std::shared_ptr<QMUser>& candidate);
  [[nodiscard]] std::string className() const override { return "QMUsernameFuture"; }

 private:
  mutable platform::Mutex mutex_;
  std::shared_ptr<QMUser> user_ KV_GUARDED_BY(mutex_);
  const std::string username_;
};

class QMUserMap final : public platform::Object,
                        public QMObjectMapDelegate,
                        public QMAPIStorableObjectCreating,
                        public QMScopeEnding {
 public:
  /// `initWithAPIStoreProvider:tesselConsistency:batchUpdater:launcherSet:parsingAnnouncer:`.
  [[nodiscard]] static std::shared_ptr<QMUserMap> make(
      std::shared_ptr<QMAPIStoreProviding> storeProvider, std::shared_ptr<XQTesselGraphQLConsistency> consistency,
      std::shared_ptr<QMBatchTesselUpdater> batchUpdater, const std::shared_ptr<QMLauncherSet>& launcherSet,
      std::shared_ptr<QMRuntimeAnnouncer<QMUserParsingAnnouncer>> parsingAnnouncer);

  /// The user a dictionary names ("id", "pk" or "external_id"), updated from it or made; the
  /// parsing announcer hears of it. Null, and no announcement, for a dictionary without one.
  [[nodiscard]] std::shared_ptr<QMUser> userWithDict(const platform::Id& json);
  /// As `userWithDict`.
  [[nodiscard]] platform::Id objectWithDict(const platform::Id& json) override;
  /// As `userWithDict`, without the announcement (an element of a list).
  [[nodiscard]] platform::Id edgeObjectWithDict(const platform::Id& json) override;
  /// The user for `pk`, made from `initialTree` (an `XQTesselTree`, may be null) when none is held.
  [[nodiscard]] platform::Id objectWithPk(const std::string& pk, const platform::Id& initialTree) override;
  /// The user a fragment tree describes (keyed by its "strong_id__"), brought up to the tree when
  /// the tree is fresher; null for no tree. `error` is never written.
  [[nodiscard]] platform::Id objectFromConvertingFragmentTree(const std::shared_ptr<XQTesselTree>& tree,
                                                              platform::Ref<platform::Error>* error) override;
  /// A decoded user's canonical instance: gives it the store provider, then consolidates it.
  [[nodiscard]] std::shared_ptr<QMUser> consolidateDeserializedObject(const std::shared_ptr<QMUser>& user);
  /// The canonical instance for `user`'s key: the one already held (which takes the incoming
  /// user's interop kvid, PL addressability and PL eligibility where it has none), or `user`
  /// itself, now held and subscribed.
  [[nodiscard]] std::shared_ptr<QMUser> consolidateDeserializedUser(const std::shared_ptr<QMUser>& user);

  /// The future of the user named `username` (compared without case): the one already
  /// registered while its requester keeps it, else a new one, registered and, when the map
  /// already holds a user of that name, fulfilled with it. Null for an empty name.
  [[nodiscard]] std::shared_ptr<QMUsernameFuture> futureForUsername(const std::string& username);

  // ---- Object-map delegate -----------------------------------------------------------------
  std::shared_ptr<QMStorableObject> constructInstanceWithPK(const std::string& pk,
                                                            const platform::Id& initialTree) override;
  void updateInstance(const std::shared_ptr<QMStorableObject>& instance,
                      const platform::Ref<platform::Dictionary>& dictionary) override;

  /// The session ends: every user still alive lets go of the storable objects it holds, so that
  /// users referring to each other are freed with their last outside holder (the map holds them
  /// weakly, each held the other strongly) and with them the session's consistency engine.
  void scopeWillEnd() override;

  [[nodiscard]] const std::shared_ptr<QMAPIStorableSubscriptionConfig>& subscriptionConfig() const {
    return subscriptionConfig_;
  }
  [[nodiscard]] std::string className() const override { return "QMUserMap"; }

  QMUserMap(std::shared_ptr<QMAPIStoreProviding> storeProvider,
            std::shared_ptr<QMRuntimeAnnouncer<QMUserParsingAnnouncer>> parsingAnnouncer);

 private:
  void applyModes(QMUser& user) const;
  void fulfillFutureWithUser(const std::shared_ptr<QMUser>& user);

  // Only on queue_: touched through `usernameFutures()`, which checks so (Debug builds).
  std::unordered_map<std::string, std::weak_ptr<QMUsernameFuture>>& usernameFutures();
  std::unordered_map<std::string, std::weak_ptr<QMUsernameFuture>> usernameFutureObjects_;
  const std::shared_ptr<QMAPIStoreProviding> storeProvider_;
  std::shared_ptr<QMObjectMap> objectMap_;
  platform::dispatch::QueuePtr queue_;
  bool unconsolidatedStalePublish_ = false;
  std::shared_ptr<QMAPIStorableSubscriptionConfig> subscriptionConfig_;
  bool batchFriendshipStatusUpdates_ = false;
  bool useSimpleIsBusiness_ = false;
  const std::shared_ptr<QMRuntimeAnnouncer<QMUserParsingAnnouncer>> parsingAnnouncer_;
  // Serialises the identity-field copy of consolidations (the canonical user's lock).
  platform::Mutex consolidationMutex_;
};

/// The session's user map (`userMap`'s creator): built over the session's API store, consistency
/// service, batch updater, launcher set and parsing announcer; the session's own user is
/// consolidated into it and handed the store.
[[nodiscard]] std::shared_ptr<QMUserMap> QMUserMapCreate(const std::shared_ptr<QMUserSession>& session);

/// The creator of socket 523230685's record "QMAPIUserDict": the user map of the store's session,
/// or null when the store has no live session.
[[nodiscard]] std::shared_ptr<QMAPIStorableObjectCreating> QMUserStorableObjectCreator(const QMAPIStore& store);
