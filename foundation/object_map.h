// The object map: a thread-safe identity map of model objects keyed by primary key, so that for
// one key at most one live model object exists and every request for that key returns it. The
// map holds its objects weakly and never builds them itself: a delegate constructs and updates
// them. Object futures are in queue_scheduler.h.
//
// Storage key: a primary key is stored under its base key. A key containing "_card" or "mccr" is
// its own base key; otherwise the base key is the part before the first "_", or the whole key when
// that part is empty. A lookup tries the key itself, then its base key. So "123_456" is stored
// under "123", and "12_34" and "12_56" find the same object.
//
// Concurrency: any thread may call anything. Lookups run in parallel on a concurrent queue;
// insertions and `clear` are barriers on it, so an insertion is atomic with respect to every
// lookup: when two threads construct an object for one key at the same time, the first one
// stored wins and both callers get it. The delegate is called on the calling thread, outside the
// map's queues, and is not serialised by the map.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/queue_scheduler.h"
#include "foundation/storable_object.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/objects/object.h"

class QMObjectMapDelegate {
 public:
  virtual ~QMObjectMapDelegate() = default;
  /// A new model object for `pk`, built from `initialTree` (a GraphQL tree, or null). Null when
  /// none can be built; the map then returns nothing.
  virtual std::shared_ptr<QMStorableObject> constructInstanceWithPK(const std::string& pk,
                                                                    const platform::Id& initialTree) = 0;
  /// Applies a JSON dictionary to a model object, new or existing.
  virtual void updateInstance(const std::shared_ptr<QMStorableObject>& instance,
                              const platform::Ref<platform::Dictionary>& dictionary) = 0;
};

/// The identifier of a JSON dictionary: its "id", else "pk", else "external_id", each converted
/// to text (a string itself, a URL's absolute string, a number's string value). Nothing for
/// anything that is not a dictionary or holds none of them as such a value.
[[nodiscard]] std::optional<std::string> QMObjectIdentifierFromDictionary(const platform::Id& json);

class QMObjectMap final : public platform::Object {
 public:
  /// A new map with `delegate` (held weakly).
  [[nodiscard]] static std::shared_ptr<QMObjectMap> newWithDelegate(
      const std::shared_ptr<QMObjectMapDelegate>& delegate);
  QMObjectMap();

  [[nodiscard]] std::shared_ptr<QMObjectMapDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<QMObjectMapDelegate>& delegate);

  /// The live object for `pk`, or null; no key gives null without touching the map.
  [[nodiscard]] std::shared_ptr<QMStorableObject> existingObjectWithPK(const std::optional<std::string>& pk);
  /// The live object for `pk`, constructed (without a tree) and inserted when there is none.
  /// Null when the delegate is gone or builds nothing.
  [[nodiscard]] std::shared_ptr<QMStorableObject> objectWithPK(const std::string& pk);
  /// As `objectWithPK`, constructing from `initialTree` when there is no live object.
  [[nodiscard]] std::shared_ptr<QMStorableObject> objectWithPk(const std::string& pk,
                                                               const platform::Id& initialTree);
  /// The object for the dictionary's identifier, constructed when absent, then updated by the
  /// delegate with the dictionary; a pending future for its key receives it. Nothing, and no
  /// delegate call, for a value that is not a dictionary or a dictionary without an identifier.
  [[nodiscard]] std::shared_ptr<QMStorableObject> objectWithDict(const platform::Id& json);
  /// The consolidation of a decoded object: the live object already held for its key, or
  /// `object` itself once stored under it (atomic with respect to every lookup and insertion).
  [[nodiscard]] std::shared_ptr<QMStorableObject> consolidateObject(const std::shared_ptr<QMStorableObject>& object);
  /// Every live object, in no particular order.
  [[nodiscard]] std::vector<std::shared_ptr<QMStorableObject>> allObjects();
  /// Forgets every object (pending futures are kept); returns once done.
  void clear();

  [[nodiscard]] std::string className() const override { return "QMObjectMap"; }

 private:
  using ObjectTable = std::unordered_map<std::string, std::weak_ptr<QMStorableObject>>;

  std::shared_ptr<QMStorableObject> lookupLocked(const std::string& pk) const;
  std::shared_ptr<QMStorableObject> insert(const std::shared_ptr<QMStorableObject>& object);
  std::shared_ptr<QMStorableObject> lookup(const std::string& pk);

  ObjectTable objects_;                                     // only inside queue_ blocks
  size_t nextPurgeAt_ = 16;                                 // only inside queue_ barriers
  // Only on futureQueue_: touched through `objectFutures()`, which checks so (Debug builds).
  std::unordered_map<std::string, std::weak_ptr<QMObjectFuture>>& objectFutures();
  std::unordered_map<std::string, std::weak_ptr<QMObjectFuture>> objectFutures_;
  const platform::dispatch::QueuePtr queue_;
  const platform::dispatch::QueuePtr futureQueue_;
  mutable platform::Mutex delegateMutex_;
  std::weak_ptr<QMObjectMapDelegate> delegate_ KV_GUARDED_BY(delegateMutex_);
};
