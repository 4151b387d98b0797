// The associated-objects side table; contract in the header.
#include "platform/runtime/associated_objects.h"

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"

namespace platform::runtime {

namespace {

struct Entry {
  std::weak_ptr<const Object> owner;
  std::map<const void*, std::shared_ptr<void>> values;
};

struct Table {
  platform::Mutex mutex;
  std::unordered_map<const Object*, Entry> entries;
  size_t writesSinceSweep = 0;
};

Table& table() {
  static auto* shared = new Table;  // never destroyed: objects may die during static teardown
  return *shared;
}

// The live entry of `object`, or null. A stale entry (same address, dead owner) is moved into
// `released` so its values are destroyed after the lock is dropped.
Entry* liveEntry(Table& t, const Object& object, bool create, std::vector<Entry>& released) {
  auto found = t.entries.find(&object);
  if (found != t.entries.end() && found->second.owner.expired()) {
    released.push_back(std::move(found->second));
    t.entries.erase(found);
    found = t.entries.end();
  }
  if (found != t.entries.end()) return &found->second;
  if (!create) return nullptr;
  Entry entry;
  entry.owner = object.weak_from_this();
  return &t.entries.emplace(&object, std::move(entry)).first->second;
}

// Every few writes, entries of destroyed objects are dropped so their values do not linger.
void sweepIfDue(Table& t, std::vector<Entry>& released) {
  if (++t.writesSinceSweep < 64) return;
  t.writesSinceSweep = 0;
  for (auto it = t.entries.begin(); it != t.entries.end();) {
    if (it->second.owner.expired()) {
      released.push_back(std::move(it->second));
      it = t.entries.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

void setAssociatedObject(const Object& object, const void* key, std::shared_ptr<void> value) {
  std::vector<Entry> released;
  std::shared_ptr<void> previous;
  {
    Table& t = table();
    platform::MutexLock lock(t.mutex);
    Entry* entry = liveEntry(t, object, value != nullptr, released);
    if (entry != nullptr) {
      auto slot = entry->values.find(key);
      if (slot != entry->values.end()) previous = std::move(slot->second);
      if (value) {
        entry->values[key] = std::move(value);
      } else if (slot != entry->values.end()) {
        entry->values.erase(slot);
        if (entry->values.empty()) t.entries.erase(&object);
      }
    }
    sweepIfDue(t, released);
  }
}

std::shared_ptr<void> getAssociatedObject(const Object& object, const void* key) {
  std::vector<Entry> released;
  Table& t = table();
  platform::MutexLock lock(t.mutex);
  Entry* entry = liveEntry(t, object, false, released);
  if (entry == nullptr) return nullptr;
  auto slot = entry->values.find(key);
  return slot == entry->values.end() ? nullptr : slot->second;
}

std::shared_ptr<void> takeAssociatedObject(const Object& object, const void* key) {
  std::vector<Entry> released;
  std::shared_ptr<void> taken;
  {
    Table& t = table();
    platform::MutexLock lock(t.mutex);
    Entry* entry = liveEntry(t, object, false, released);
    if (entry == nullptr) return nullptr;
    auto slot = entry->values.find(key);
    if (slot == entry->values.end()) return nullptr;
    taken = std::move(slot->second);
    entry->values.erase(slot);
    if (entry->values.empty()) t.entries.erase(&object);
  }
  return taken;
}

}  // namespace platform::runtime
