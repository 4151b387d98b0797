// The identity map of model objects; contract and storage-key rule in object_map.h.
#include "foundation/object_map.h"

#include <algorithm>
#include <utility>

#include "platform/base/mutex.h"
#include "platform/url/url.h"

using platform::Id;

namespace {

// A JSON value as identifier text: a string, a URL's absolute string or a number's string value.
std::optional<std::string> identifierText(const Id& value) {
  if (auto s = platform::cast<platform::String>(value)) return s->utf8();
  if (auto url = platform::cast<platform::URL>(value)) return url->absoluteString();
  if (auto n = platform::cast<platform::Number>(value)) return n->stringValue();
  return std::nullopt;
}

// The result is its own base key, so applying this twice changes nothing. With no "_", `find`
// gives npos and `substr` keeps the whole key; "_5" has an empty first part and also stays whole;
// "12_mccr" is returned before any cutting.
std::string baseKey(const std::string& pk) {
  if (pk.find("_card") != std::string::npos || pk.find("mccr") != std::string::npos) return pk;
  const std::string first = pk.substr(0, pk.find('_'));
  return first.empty() ? pk : first;
}

}  // namespace

std::optional<std::string> QMObjectIdentifierFromDictionary(const Id& json) {
  auto dictionary = platform::cast<platform::Dictionary>(json);
  if (!dictionary) return std::nullopt;
  // The order is the precedence. A value of another type falls through to the next key, but an
  // empty string still counts as found and ends the search.
  for (const char* key : {"id", "pk", "external_id"}) {
    if (auto text = identifierText(dictionary->objectForKey(platform::str(key)))) return text;
  }
  return std::nullopt;
}

std::shared_ptr<QMObjectMap> QMObjectMap::newWithDelegate(
    const std::shared_ptr<QMObjectMapDelegate>& delegate) {
  auto map = std::make_shared<QMObjectMap>();
  map->setDelegate(delegate);
  return map;
}

QMObjectMap::QMObjectMap()
    : queue_(platform::dispatch::Queue::createConcurrent("QMObjectMap")),
      futureQueue_(platform::dispatch::Queue::createSerial("com.corvane.QMObjectFuture")) {}

// Hands out a strong reference, so the delegate stays alive through the caller's use of it even if
// its owner lets go meanwhile.
std::shared_ptr<QMObjectMapDelegate> QMObjectMap::delegate() const {
  platform::MutexLock lock(delegateMutex_);
  return delegate_.lock();
}

void QMObjectMap::setDelegate(const std::shared_ptr<QMObjectMapDelegate>& delegate) {
  platform::MutexLock lock(delegateMutex_);
  delegate_ = delegate;
}

// Must run inside a `queue_` block. An expired entry counts as absent. Since `insert` stores under
// base keys only, "123_456" misses on the first probe and is found on the second, under "123".
std::shared_ptr<QMStorableObject> QMObjectMap::lookupLocked(const std::string& pk) const {
  auto found = objects_.find(pk);
  if (found != objects_.end()) {
    if (auto object = found->second.lock()) return object;
  }
  const std::string base = baseKey(pk);
  if (base == pk) return nullptr;
  found = objects_.find(base);
  return found == objects_.end() ? nullptr : found->second.lock();
}

std::shared_ptr<QMStorableObject> QMObjectMap::lookup(const std::string& pk) {
  std::shared_ptr<QMStorableObject> object;
  queue_->sync([&] { object = lookupLocked(pk); });
  return object;
}

std::shared_ptr<QMStorableObject> QMObjectMap::insert(const std::shared_ptr<QMStorableObject>& object) {
  std::shared_ptr<QMStorableObject> result;
  // The callers' earlier lookup ran in a separate block, so another thread may have stored an
  // object since. Checking again and storing within one barrier keeps a single live object per
  // key.
  queue_->syncBarrier([&] {
    const std::string pk = object->pk();
    if (auto existing = lookupLocked(pk)) {
      // Another caller stored an object for this key first; theirs is the map's object.
      result = existing;
      return;
    }
    // Assignment, not `emplace`: an expired entry may still occupy this key and has to be
    // replaced.
    objects_[baseKey(pk)] = object;
    result = object;
    // Entries of deallocated objects linger until swept; sweep whenever the table has doubled.
    if (objects_.size() >= nextPurgeAt_) {
      std::erase_if(objects_, [](const auto& entry) { return entry.second.expired(); });
      nextPurgeAt_ = std::max<size_t>(16, objects_.size() * 2);
    }
  });
  return result;
}

std::shared_ptr<QMStorableObject> QMObjectMap::existingObjectWithPK(const std::optional<std::string>& pk) {
  if (!pk) return nullptr;
  return lookup(*pk);
}

std::shared_ptr<QMStorableObject> QMObjectMap::objectWithPK(const std::string& pk) {
  return objectWithPk(pk, nullptr);
}

std::shared_ptr<QMStorableObject> QMObjectMap::objectWithPk(const std::string& pk, const Id& initialTree) {
  // A live object wins and `initialTree` is then ignored. Otherwise construction runs outside the
  // queues, so two threads may both build; `insert` returns the stored object, which may not be
  // `created`.
  if (auto existing = lookup(pk)) return existing;
  auto delegate = this->delegate();
  if (!delegate) return nullptr;
  auto created = delegate->constructInstanceWithPK(pk, initialTree);
  if (!created) return nullptr;
  return insert(created);
}

std::shared_ptr<QMStorableObject> QMObjectMap::objectWithDict(const Id& json) {
  auto dictionary = platform::cast<platform::Dictionary>(json);
  if (!dictionary) return nullptr;
  // Without an identifier there is no key to keep the object under; nothing is built.
  const auto identifier = QMObjectIdentifierFromDictionary(dictionary);
  if (!identifier) return nullptr;

  // Fetched once, so the same delegate constructs and updates. Without one, a live object is still
  // returned, just not updated.
  auto delegate = this->delegate();
  auto object = lookup(*identifier);
  if (!object) {
    if (!delegate) return nullptr;
    auto created = delegate->constructInstanceWithPK(*identifier, nullptr);
    if (!created) return nullptr;
    object = insert(created);
  }
  // Runs after `insert`, so the data reaches the object the map kept and not a duplicate that lost
  // the race. Other threads can already see the object before this update.
  if (delegate) delegate->updateInstance(object, dictionary);

  // Comes after the update, so a waiting future receives the object with the dictionary applied.
  // Futures are matched by the object's full key, not its base key.
  futureQueue_->sync([&] {
    auto& futures = objectFutures();
    auto found = futures.find(object->pk());
    if (found == futures.end()) return;
    if (auto future = found->second.lock()) future->fulfill(object);
  });
  return object;
}

std::unordered_map<std::string, std::weak_ptr<QMObjectFuture>>& QMObjectMap::objectFutures() {
  platform::dispatch::assertOnQueue(*futureQueue_);
  return objectFutures_;
}

std::shared_ptr<QMStorableObject> QMObjectMap::consolidateObject(const std::shared_ptr<QMStorableObject>& object) {
  if (!object) return nullptr;
  return insert(object);
}

std::vector<std::shared_ptr<QMStorableObject>> QMObjectMap::allObjects() {
  std::vector<std::shared_ptr<QMStorableObject>> live;
  queue_->sync([&] {
    for (const auto& [key, weak] : objects_) {
      // Locking inside the block yields strong references, so the listed objects stay alive for
      // the caller after the queue is released.
      if (auto object = weak.lock()) live.push_back(std::move(object));
    }
  });
  return live;
}

void QMObjectMap::clear() {
  // Objects held elsewhere live on, but the map no longer finds them; a later request for such a
  // key constructs a new one.
  queue_->syncBarrier([&] { objects_.clear(); });
}
