// Sessions, object maps and scoped objects; contracts and state tables in scoped_objects.h.
#include "session/scoped_objects.h"

#include <algorithm>

#include "foundation/queue_scheduler.h"
#include "platform/base/call_stack.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "registry/socket_records.h"
#include "session/trace_scope.h"

namespace {

// A releasable object stays this long after its scope ended.
constexpr uint64_t kReleasableGraceNanos = 3'000'000'000ULL;
// Stacks recorded per retain of a session handle.
constexpr size_t kStackFrames = 51;

}  // namespace

// Never inlined, so a captured stack shows where an initialiser ran (the name appears in the
// symbol, mangled or not).
[[gnu::noinline]] QMScopedObjectValue QM_CALLING_SCOPED_OBJECT_INITIALIZER(QMScopedObjectCall call,
                                                                                    QMScopedObjectKey initializer,
                                                                                    void* scope) {
  return call(initializer, scope);
}

// --- Entries ---------------------------------------------------------------------------------------

QMScopedObjectValue QMScopedObject::objectForScope(void* scope) {
  // Tested before the lock: the constructing thread holds it, and a wait would never end.
  if (constructingThread_.load() == std::this_thread::get_id()) throw CircularDependency();
  platform::MutexLock lock(lock_);
  if (initialized_.load(std::memory_order_relaxed)) return object_;
  session::traceScopeBegin("QMScopedObject");
  {
    constructingThread_.store(std::this_thread::get_id());
    // Cleared on every way out: a mark left behind by a throwing initialiser would make every
    // later request on this thread a circular dependency.
    struct ClearMark {
      std::atomic<std::thread::id>& mark;
      ~ClearMark() { mark.store(std::thread::id()); }
    } clearMark{constructingThread_};
    object_ = QM_CALLING_SCOPED_OBJECT_INITIALIZER(call_, initializer_, scope);
    initialized_.store(true, std::memory_order_release);
  }
  session::traceScopeEnd("QMScopedObject", object_.platformObject);
  return object_;
}

QMScopedObjectValue QMScopedObject::createdObject() {
  platform::MutexLock lock(lock_);
  if (!initialized_.load(std::memory_order_relaxed)) return {};
  return object_;
}

// --- Maps ------------------------------------------------------------------------------------------

std::shared_ptr<QMScopedObject> QMScopedObjectMap::addEntry(Entries& entries, QMScopedObjectKey key,
                                                            QMScopedObjectCall call, bool releasable) {
  if (releasable && invalidated_) return nullptr;
  auto entry = std::make_shared<QMScopedObject>(key, call);
  entries.emplace(key, Node{entry, false, nullptr});
  return entry;
}

bool QMScopedObjectMap::learnCreated(Node& node) {
  if (!node.entry->isCreated()) return false;
  node.created = node.entry->created().object;
  node.createdKnown = true;
  return true;
}

QMScopedObjectMap::CreatedObjects QMScopedObjectMap::invalidate() {
  std::vector<std::shared_ptr<QMScopedObject>> releasable;
  std::vector<std::shared_ptr<QMScopedObject>> retained;
  {
    platform::MutexLock lock(lock_);
    for (const auto& [key, node] : releasable_) releasable.push_back(node.entry);
    for (const auto& [key, node] : retained_) retained.push_back(node.entry);
    invalidated_ = true;
  }
  // Each entry's object is read without the map lock: an entry under construction holds its own
  // lock while its initialiser may ask this map for other objects, so waiting for that entry
  // under the map lock would never end.
  CreatedObjects created;
  for (const auto& entry : releasable) {
    if (auto value = entry->createdObject(); value.object) created.releasable.push_back(std::move(value));
  }
  for (const auto& entry : retained) {
    if (auto value = entry->createdObject(); value.object) created.retained.push_back(std::move(value));
  }
  return created;
}

void QMScopedObjectMap::removeReleasableEntries() {
  Entries dropped;
  {
    platform::MutexLock lock(lock_);
    dropped.swap(releasable_);
  }
  // `dropped` goes here, outside the lock: an object's destructor may ask the session again.
}

// --- Device session -----------------------------------------------------------------------------------

std::shared_ptr<QMDeviceSession> QMDeviceSession::make() { return std::make_shared<QMDeviceSession>(); }

std::shared_ptr<void> QMDeviceSession::scopedValue(QMScopedObjectKey key, QMScopedObjectCall call,
                                                   QMDeviceScopedObjects* scope) {
  std::shared_ptr<void> created;
  auto entry = objectMap_.lookup(key, call, false, created);
  return entry ? entry->objectForScope(scope).object : created;
}

// --- User scope ------------------------------------------------------------------------------------

QMUserScopedObjects::QMUserScopedObjects(platform::Ref<QMUserProviding> user, std::shared_ptr<QMDeviceSession> deviceSession)
    : user_(std::move(user)), deviceSession_(std::move(deviceSession)) {}

std::string QMUserScopedObjects::pk() const { return user_ ? user_->pk() : std::string(); }

bool QMUserScopedObjects::isEqual(const platform::Object& other) const {
  if (this == &other) return true;
  const auto* scope = dynamic_cast<const QMUserScopedObjects*>(&other);
  if (scope == nullptr) return false;
  if (!user_ || !scope->user_) return user_ == scope->user_;
  return user_->pk() == scope->user_->pk();  // users are equal when their keys are
}

size_t QMUserScopedObjects::hash() const { return user_ ? std::hash<std::string>{}(user_->pk()) : 0; }

// --- User session ----------------------------------------------------------------------------------

QMUserSession::QMUserSession(platform::Ref<QMUserProviding> user, uint64_t creationReason,
                             std::shared_ptr<QMDeviceSession> deviceSession)
    : QMUserScopedObjects(std::move(user), std::move(deviceSession)),
      objectMap_(std::make_shared<QMScopedObjectMap>()),
      creationReason_(creationReason) {}

std::shared_ptr<QMUserSession> QMUserSession::make(platform::Ref<QMUserProviding> user, uint64_t creationReason,
                                                   std::shared_ptr<QMDeviceSession> deviceSession) {
  auto session = std::make_shared<QMUserSession>(std::move(user), creationReason, std::move(deviceSession));
  // The provider exists from the start, so services made later can hand it out at once.
  (void)session->userSessionProvider();
  return session;
}

[[gnu::noinline]] QMScopedObjectValue QMUserSession_valueWithInitializer(
    const std::shared_ptr<QMScopedObject>& entry, QMUserSession* scope) {
  return entry->objectForScope(scope);
}

std::shared_ptr<void> QMUserSession::create(const std::shared_ptr<QMScopedObject>& entry) {
  return QMUserSession_valueWithInitializer(entry, this).object;
}

void QMUserSession::scopeWillEnd() {
  auto created = objectMap_->invalidate();
  auto scheduler = makeQMQueueScheduler(platform::dispatch::Queue::createSerial("QMUserSession Invalidation"));
  // The block keeps the releasable objects until the clean-up, so none goes before it.
  (void)scheduler->after(kReleasableGraceNanos, [map = objectMap_, keep = created.releasable]() {
    map->removeReleasableEntries();
  });
  for (const auto* group : {&created.releasable, &created.retained}) {
    for (const auto& value : *group) {
      if (value.scopeEnding != nullptr) value.scopeEnding->scopeWillEnd();
    }
  }
}

void QMUserSession::configureWithEndBlocker(const std::function<void()>& endBlocker) {
  const auto self = std::static_pointer_cast<QMUserSession>(shared_from_this());
  XPluginsCallEachListedFunction<QMUserSessionEndBlockerFunction>(socketRecords<FunctionRecord>(0x584F9074), self,
                                                                 endBlocker);
}

std::shared_ptr<QMUserSession> QMUserSession::userSession_DO_NOT_RETAIN() {
  return std::static_pointer_cast<QMUserSession>(shared_from_this());
}

// --- Provider --------------------------------------------------------------------------------------

std::shared_ptr<QMUserSession> QMUserSessionProvider_DEPRECATED_DO_NOT_ADD_NEW_CALLSITES::userSession_DO_NOT_RETAIN() {
  auto providing = providing_.lock();
  return providing ? providing->userSession_DO_NOT_RETAIN() : nullptr;
}

// --- Session handle --------------------------------------------------------------------------------

std::shared_ptr<QMUserSession> DoNotRetainQMUserSession::retainSession() {
  bool capture = false;
  {
    platform::MutexLock lock(stacksLock_);
    capture = !disableStackCapture_;
  }
  if (capture) captureStack();
  return session_;
}

void DoNotRetainQMUserSession::captureStack() {
  auto stack = platform::captureCallStack(kStackFrames);
  platform::MutexLock lock(stacksLock_);
  stacks_.push_back(std::move(stack));
}

void DoNotRetainQMUserSession::onlyCaptureOneStack() {
  platform::MutexLock lock(stacksLock_);
  disableStackCapture_ = true;
  if (stacks_.empty()) stacks_.push_back(platform::captureCallStack(kStackFrames));
}

std::vector<std::string> DoNotRetainQMUserSession::capturedRetainingStacksWithFilter(unsigned filter) const {
  std::vector<std::vector<uintptr_t>> stacks;
  {
    platform::MutexLock lock(stacksLock_);
    stacks = stacks_;
  }
  std::vector<std::string> result;
  for (const auto& stack : stacks) {
    const auto frames = platform::symbolizeCallStack(stack, 1);
    if (filter == 1) {
      auto frameWith = [&](const char* text) {
        return std::find_if(frames.begin(), frames.end(),
                            [&](const std::string& frame) { return frame.find(text) != std::string::npos; });
      };
      const auto initializer = frameWith("QM_CALLING_SCOPED_OBJECT_INITIALIZER");
      const auto getter = frameWith("QMUserSession_valueWithInitializer");
      // A retain made while an initialiser of the session ran: the session asked for it.
      if (initializer != frames.end() && getter != frames.end() && getter < initializer) continue;
    }
    std::string text;
    for (size_t i = 0; i < frames.size(); ++i) {
      if (i > 0) text += '\n';
      text += frames[i];
    }
    result.push_back(std::move(text));
  }
  return result;
}

bool DoNotRetainQMUserSession::isEqual(const platform::Object& other) const {
  if (const auto* handle = dynamic_cast<const DoNotRetainQMUserSession*>(&other)) {
    return session_->isEqual(*handle->session_);
  }
  return session_->isEqual(other);
}

size_t DoNotRetainQMUserSession::hash() const { return session_->hash(); }
