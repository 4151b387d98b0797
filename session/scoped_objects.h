// User and device sessions: the scopes through which per-user and per-device services are
// reached. A session holds no service as a field: each service is a scoped object, made on first
// request by the initialiser function its getter supplies and kept in the session's object map
// under that function's address, so every getter with the same initialiser gets the same object.
// Getters of other subsystems are free functions in their own folders (e.g.
// networking/auth_header_manager.h); this file's own getters are in session_getters.h.
//
// Object-map states: open → invalidated (`scopeWillEnd`). Invalidated, the retained map still
// answers and still creates; the releasable map answers what it holds until the clean-up three
// seconds later empties it, and creates nothing. Entry states: empty → constructing (thread
// recorded) → created; a created entry never goes back, and a created null is not retried. An
// initialiser that throws leaves its entry empty and not constructing, so the next request, on any
// thread, runs it again.
//
// Threads: any thread may ask. The map's lock covers look-up and insertion only; each entry has
// its own lock, so different initialisers run at once on different threads, and a second thread
// asking for an object under construction waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "apimodels/qm_user.h"
#include "platform/base/mutex.h"
#include "platform/objects/object.h"
#include "rezadivuzizu/launcher_set.h"

class QMDeviceSession;
class QMUserDefaults;
class QMUserSession;
class QMUserSessionProvider_DEPRECATED_DO_NOT_ADD_NEW_CALLSITES;

/// `QMScopeEnding`: a scoped object told when its scope ends.
class QMScopeEnding {
 public:
  virtual ~QMScopeEnding() = default;
  virtual void scopeWillEnd() = 0;
};

/// An initialiser asked, directly or through other scoped objects, for its own object on the
/// thread that is constructing it.
class CircularDependency final : public platform::Exception {
 public:
  CircularDependency() : platform::Exception("CircularDependency", "Circular dependency in QMScopedObjectsMap") {}
};

/// The identity of an initialiser: its address, whatever its type.
using QMScopedObjectKey = void (*)();

/// What an initialiser made, with the type erased: the object (may be null) and, when it
/// conforms to `QMScopeEnding`, that interface of it.
struct QMScopedObjectValue {
  std::shared_ptr<void> object;
  QMScopeEnding* scopeEnding = nullptr;
  /// The object as a platform object, when it is one: what creation hooks are shown of it.
  const platform::Object* platformObject = nullptr;

  template <class T>
  [[nodiscard]] static QMScopedObjectValue of(const std::shared_ptr<T>& object) {
    QMScopedObjectValue value{object, nullptr, nullptr};
    if constexpr (std::is_polymorphic_v<T>) {
      value.scopeEnding = dynamic_cast<QMScopeEnding*>(object.get());
      value.platformObject = dynamic_cast<const platform::Object*>(object.get());
    }
    return value;
  }
};

/// Calls the initialiser `key` with the scope `scope` (a `Scope*`, owned by a shared_ptr).
using QMScopedObjectCall = QMScopedObjectValue (*)(QMScopedObjectKey key, void* scope);

namespace session_detail {
template <class Scope, class T>
QMScopedObjectValue callInitializer(QMScopedObjectKey key, void* scope) {
  auto initializer = reinterpret_cast<std::shared_ptr<T> (*)(const std::shared_ptr<Scope>&)>(key);
  const auto shared = std::static_pointer_cast<Scope>(static_cast<Scope*>(scope)->shared_from_this());
  return QMScopedObjectValue::of(initializer(shared));
}
}  // namespace session_detail

/// `QMScopedObject`: one entry of an object map.
class QMScopedObject {
 public:
  QMScopedObject(QMScopedObjectKey initializer, QMScopedObjectCall call) : initializer_(initializer), call_(call) {}
  QMScopedObject(const QMScopedObject&) = delete;
  QMScopedObject& operator=(const QMScopedObject&) = delete;

  /// The object, made on the first call with `scope` (the creation observers of socket
  /// 0x77A7C811 are told before and after). Throws `CircularDependency` when this thread is
  /// constructing it; passes on what the initialiser throws.
  [[nodiscard]] QMScopedObjectValue objectForScope(void* scope);
  /// The object when it has been created, else nothing (waits for a construction under way).
  [[nodiscard]] QMScopedObjectValue createdObject();
  /// Whether the object has been created; it never changes afterwards, so a caller that saw true
  /// may read `created()` without the entry's lock.
  [[nodiscard]] bool isCreated() const { return initialized_.load(std::memory_order_acquire); }
  [[nodiscard]] const QMScopedObjectValue& created() const { return object_; }

 private:
  const QMScopedObjectKey initializer_;
  const QMScopedObjectCall call_;
  platform::RecursiveMutex lock_;
  // Set once, under lock_, after object_ (release); object_ is not written again.
  std::atomic<bool> initialized_{false};
  QMScopedObjectValue object_;  // written under lock_ before initialized_
  // Read before lock_ is taken, to tell re-entry from a wait for another thread.
  std::atomic<std::thread::id> constructingThread_{};
};

/// `QMScopedObjectMap`: the retained and the releasable entries of one scope.
class QMScopedObjectMap {
 public:
  /// Looks `key` up in the retained or the releasable map, adding an entry when it is missing
  /// (and allowed). Returns the entry to create the object through; or null, with `created` set
  /// to the object when it exists (a hit: one lock and one look-up) and left null when a missing
  /// releasable entry may not be added any more (the map is invalidated).
  /// Inline: the hit is the hot path of every getter.
  [[nodiscard]] std::shared_ptr<QMScopedObject> lookup(QMScopedObjectKey key, QMScopedObjectCall call,
                                                       bool releasable, std::shared_ptr<void>& created) {
    platform::MutexLock lock(lock_);
    Entries& entries = releasable ? releasable_ : retained_;
    auto found = entries.find(key);
    if (found == entries.end()) return addEntry(entries, key, call, releasable);
    Node& node = found->second;
    if (!node.createdKnown && !learnCreated(node)) return node.entry;
    created = node.created;
    return nullptr;
  }

  struct CreatedObjects {
    std::vector<QMScopedObjectValue> releasable;
    std::vector<QMScopedObjectValue> retained;
  };
  /// Marks the map invalidated and returns the objects created so far.
  [[nodiscard]] CreatedObjects invalidate();
  /// Drops every releasable entry.
  void removeReleasableEntries();

 private:
  struct Node {
    std::shared_ptr<QMScopedObject> entry;
    // The entry's object, copied here once it is known to be created, so a hit reads the map's
    // node only.
    bool createdKnown = false;
    std::shared_ptr<void> created;
  };
  using Entries = std::unordered_map<QMScopedObjectKey, Node>;
  [[nodiscard]] std::shared_ptr<QMScopedObject> addEntry(Entries& entries, QMScopedObjectKey key,
                                                         QMScopedObjectCall call, bool releasable)
      KV_REQUIRES(lock_);
  // With lock_ held.
  [[nodiscard]] static bool learnCreated(Node& node);
  platform::Mutex lock_;
  Entries releasable_ KV_GUARDED_BY(lock_);
  Entries retained_ KV_GUARDED_BY(lock_);
  bool invalidated_ KV_GUARDED_BY(lock_) = false;
};

/// `QMScope`: a scope without objects; subclasses that hold objects override `scopeWillEnd`.
class QMScope : public platform::Object {
 public:
  virtual void scopeWillEnd() {}
  [[nodiscard]] std::string className() const override { return "QMScope"; }
};

/// `QMDeviceScopedObjects`: the device scope. Answers nothing itself; `QMDeviceSession` holds the
/// objects.
class QMDeviceScopedObjects : public QMScope, public QMLauncherSetProviding {
 public:
  /// The process-wide shared launcher set (session/shared_feature_sets.h), as a scoped object.
  [[nodiscard]] std::shared_ptr<QMLauncherSet> launcherSet() override;
  /// The process-wide shared feature sets, as a scoped object.
  [[nodiscard]] std::shared_ptr<KVRezadiVuzizuAPI> rezadiVuzizu();

  template <class T>
  using Initializer = std::shared_ptr<T> (*)(const std::shared_ptr<QMDeviceScopedObjects>& scope);

  /// `valueWithInitializer:`: the retained scoped object of `initializer` (null at this level).
  template <class T>
  [[nodiscard]] std::shared_ptr<T> valueWithInitializer(Initializer<T> initializer) {
    return std::static_pointer_cast<T>(scopedValue(reinterpret_cast<QMScopedObjectKey>(initializer),
                                                   &session_detail::callInitializer<QMDeviceScopedObjects, T>, this));
  }
  [[nodiscard]] std::string className() const override { return "QMDeviceScopedObjects"; }

 protected:
  /// `scope` is this object, handed to the initialiser (as a shared_ptr) when it runs.
  [[nodiscard]] virtual std::shared_ptr<void> scopedValue(QMScopedObjectKey, QMScopedObjectCall,
                                                          QMDeviceScopedObjects* /*scope*/) {
    return {};
  }
};

/// `QMDeviceSession`: the device scope with its object map (retained objects only; no end).
class QMDeviceSession final : public QMDeviceScopedObjects {
 public:
  /// `initPrivate`.
  [[nodiscard]] static std::shared_ptr<QMDeviceSession> make();
  [[nodiscard]] std::string className() const override { return "QMDeviceSession"; }

 protected:
  [[nodiscard]] std::shared_ptr<void> scopedValue(QMScopedObjectKey key, QMScopedObjectCall call,
                                                  QMDeviceScopedObjects* scope) override;

 private:
  QMScopedObjectMap objectMap_;
};

/// Anything that hands out a user session without being kept by the caller.
class QMUserSessionProviding {
 public:
  virtual ~QMUserSessionProviding() = default;
  /// The session, or null.
  [[nodiscard]] virtual std::shared_ptr<QMUserSession> userSession_DO_NOT_RETAIN() = 0;
};

/// `QMUserScopedObjects`: the scope of one user. Equal when the users are equal.
class QMUserScopedObjects : public QMScope, public QMUserSessionProviding {
 public:
  /// `initWithUser:deviceSession:` (the device session may be null).
  QMUserScopedObjects(platform::Ref<QMUserProviding> user, std::shared_ptr<QMDeviceSession> deviceSession);

  [[nodiscard]] const platform::Ref<QMUserProviding>& user() const { return user_; }
  [[nodiscard]] const std::shared_ptr<QMDeviceSession>& deviceSession() const { return deviceSession_; }
  /// The user's id.
  [[nodiscard]] std::string pk() const;
  /// Null at this level.
  [[nodiscard]] std::shared_ptr<QMUserSession> userSession_DO_NOT_RETAIN() override { return nullptr; }

  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  [[nodiscard]] std::string className() const override { return "QMUserScopedObjects"; }

 private:
  const platform::Ref<QMUserProviding> user_;
  const std::shared_ptr<QMDeviceSession> deviceSession_;
};

/// `QMUserSession`: a user scope with its object map; it can end (`scopeWillEnd`).
class QMUserSession final : public QMUserScopedObjects, public QMScopeEnding, public QMLauncherSetProviding {
 public:
  template <class T>
  using Initializer = std::shared_ptr<T> (*)(const std::shared_ptr<QMUserSession>& session);

  /// `initWithUser:creationReason:deviceSession:`: the session, whose provider entry exists from
  /// the start.
  [[nodiscard]] static std::shared_ptr<QMUserSession> make(platform::Ref<QMUserProviding> user, uint64_t creationReason,
                                                           std::shared_ptr<QMDeviceSession> deviceSession);

  /// `valueWithInitializer:`: the retained scoped object of `initializer`; created also after
  /// the scope ended.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> valueWithInitializer(Initializer<T> initializer) {
    return std::static_pointer_cast<T>(value(reinterpret_cast<QMScopedObjectKey>(initializer),
                                             &session_detail::callInitializer<QMUserSession, T>, false));
  }
  /// `releasableValueWithInitializer:`: the releasable scoped object of `initializer`; null for
  /// one not yet created once the scope ended, and for every one three seconds after the end.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> releasableValueWithInitializer(Initializer<T> initializer) {
    return std::static_pointer_cast<T>(value(reinterpret_cast<QMScopedObjectKey>(initializer),
                                             &session_detail::callInitializer<QMUserSession, T>, true));
  }

  /// Ends the scope: invalidates the map, tells each created object that is `QMScopeEnding` on
  /// this thread (releasable ones first), and drops the releasable objects three seconds later
  /// on a serial queue "QMUserSession Invalidation". Ending twice repeats both.
  void scopeWillEnd() override;

  /// `configureWithEndBlocker:`: hands the session and the block to every function of registry
  /// socket 0x584F9074, in order.
  void configureWithEndBlocker(const std::function<void()>& endBlocker);

  /// The session itself (retain-count enforcement is never on).
  [[nodiscard]] std::shared_ptr<QMUserSession> userSession_DO_NOT_RETAIN() override;

  [[nodiscard]] uint64_t creationReason() const { return creationReason_; }
  [[nodiscard]] std::string className() const override { return "QMUserSession"; }

  // Getters of this folder; each is `valueWithInitializer:` of its own initialiser
  // (session_getters.cpp). Getters of other subsystems live in their folders.

  /// A launcher set over the session's `rezadiVuzizu`.
  [[nodiscard]] std::shared_ptr<QMLauncherSet> launcherSet() override;
  /// The session's configuration object (`QMMakeSessionRezadiVuzizu` for the user, the app device
  /// id, no family device id, unit type 2), checked by the revert checker at once and 60 s later.
  [[nodiscard]] std::shared_ptr<KVRezadiVuzizuAPI> rezadiVuzizu();
  /// The user's keys in the app group's defaults (null without shared storage).
  [[nodiscard]] std::shared_ptr<QMUserDefaults> sessionUserDefaults();
  /// The user's keys in the standard defaults.
  [[nodiscard]] std::shared_ptr<QMUserDefaults> sessionStandardUserDefaults();
  /// The session's provider, made with the session.
  [[nodiscard]] std::shared_ptr<QMUserSessionProvider_DEPRECATED_DO_NOT_ADD_NEW_CALLSITES> userSessionProvider();

  QMUserSession(platform::Ref<QMUserProviding> user, uint64_t creationReason, std::shared_ptr<QMDeviceSession> deviceSession);

 private:
  [[nodiscard]] std::shared_ptr<void> value(QMScopedObjectKey key, QMScopedObjectCall call, bool releasable) {
    std::shared_ptr<void> created;
    auto entry = objectMap_->lookup(key, call, releasable, created);
    // A created object (or nothing to create) needs no scope.
    if (!entry) return created;
    return create(entry);
  }
  [[nodiscard]] std::shared_ptr<void> create(const std::shared_ptr<QMScopedObject>& entry);

  // Shared with the delayed clean-up, which may run after the session is gone.
  const std::shared_ptr<QMScopedObjectMap> objectMap_;
  const uint64_t creationReason_;
};

/// Signature of the functions of socket 0x584F9074: (session, end blocker).
using QMUserSessionEndBlockerFunction = void(const std::shared_ptr<QMUserSession>& session,
                                             const std::function<void()>& endBlocker);

/// `QMUserSessionProvider_DEPRECATED_DO_NOT_ADD_NEW_CALLSITES`: hands out a session it holds
/// weakly, so services that must not keep the session alive keep this instead.
class QMUserSessionProvider_DEPRECATED_DO_NOT_ADD_NEW_CALLSITES final : public platform::Object,
                                                                        public QMUserSessionProviding {
 public:
  /// `_initWithUserSessionProviding:`.
  explicit QMUserSessionProvider_DEPRECATED_DO_NOT_ADD_NEW_CALLSITES(std::weak_ptr<QMUserSessionProviding> providing)
      : providing_(std::move(providing)) {}
  /// The providing object's session; null once that object is gone.
  [[nodiscard]] std::shared_ptr<QMUserSession> userSession_DO_NOT_RETAIN() override;
  [[nodiscard]] std::string className() const override {
    return "QMUserSessionProvider_DEPRECATED_DO_NOT_ADD_NEW_CALLSITES";
  }

 private:
  const std::weak_ptr<QMUserSessionProviding> providing_;
};

/// `DoNotRetainQMUserSession`: a handle over a session that records the call stack of every
/// retain, to find who keeps a session that should have been let go. Nothing in this build hands
/// one out (retain-count enforcement is never switched on); it is carried for callers that
/// diagnose session leaks.
class DoNotRetainQMUserSession final : public platform::Object {
 public:
  /// `initWithUnderlyingUserSession:`: keeps the session strongly, no stack recorded yet.
  explicit DoNotRetainQMUserSession(std::shared_ptr<QMUserSession> session) : session_(std::move(session)) {}

  [[nodiscard]] const std::shared_ptr<QMUserSession>& underlyingUserSession() const { return session_; }
  /// `retain`: records this thread's stack unless capture is off, then the session.
  [[nodiscard]] std::shared_ptr<QMUserSession> retainSession();
  /// Turns capture off and records one stack when none is recorded yet.
  void onlyCaptureOneStack();
  /// Records up to 51 return addresses of this thread.
  void captureStack();
  /// Each recorded stack, symbolised one frame a line (its first frame left out), in capture
  /// order. With filter 1, a stack is left out when a frame of the user session's object getter
  /// lies nearer the top than a frame of `QM_CALLING_SCOPED_OBJECT_INITIALIZER` (a retain made
  /// while an initialiser ran).
  [[nodiscard]] std::vector<std::string> capturedRetainingStacksWithFilter(unsigned filter) const;

  /// Asks the session.
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  [[nodiscard]] std::string className() const override { return "DoNotRetainQMUserSession"; }

 private:
  const std::shared_ptr<QMUserSession> session_;
  mutable platform::Mutex stacksLock_;
  std::vector<std::vector<uintptr_t>> stacks_ KV_GUARDED_BY(stacksLock_);
  bool disableStackCapture_ KV_GUARDED_BY(stacksLock_) = false;
};
