// The process-wide singleton registry (singleton.h).
//
// Type keys are std::type_info objects. On this platform a type's name is unique by address only
// for some types (the ABI marks the others for comparison by text, for example types shared
// between shared objects), so the registry always hashes the name text and compares keys with
// std::type_info's own equality, which follows that marking.
#include "support/brindle/singleton.h"

#include <functional>
#include <new>
#include <unordered_map>

#include "platform/base/mutex.h"
#include "support/brindle/reentrant_allocator.h"

namespace brindle::detail {
namespace {

struct Entry {
  platform::Mutex mutex;                      // serialises construction of this instance
  std::atomic<void*> instance{nullptr};  // published with release ordering
};

struct KeyHash {
  std::size_t operator()(const std::type_info* key) const { return typeNameHash(key->name()); }
};
struct KeyEqual {
  bool operator()(const std::type_info* a, const std::type_info* b) const { return *a == *b; }
};

using Map = std::unordered_map<const std::type_info*, Entry, KeyHash, KeyEqual,
                               ReentrantAllocator<std::pair<const std::type_info* const, Entry>>>;

struct Registry {
  platform::Mutex mutex;
  Map map KV_GUARDED_BY(mutex);

  Registry() { map.max_load_factor(1.0f); }
};

// Made on first use and never destroyed: singletons outlive every static object.
Registry& registry() {
  alignas(Registry) static unsigned char storage[sizeof(Registry)];
  static Registry* const r = ::new (storage) Registry();
  return *r;
}

}  // namespace

std::size_t typeNameHash(const char* name) {
  std::size_t h = 5381;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    h = (h * 33) ^ *p;
  }
  return h;
}

void* typeRegistryEntry(StaticSingletonManagerWithRtti::Src& src) {
  Entry* entry;
  {
    Registry& r = registry();
    platform::MutexLock lock(r.mutex);
    entry = &r.map.try_emplace(src.key).first->second;  // nodes never move
  }
  void* instance = entry->instance.load(std::memory_order_acquire);
  if (instance == nullptr) {
    platform::MutexLock lock(entry->mutex);
    instance = entry->instance.load(std::memory_order_acquire);
    if (instance == nullptr) {
      instance = src.make();
      entry->instance.store(instance, std::memory_order_release);
    }
  }
  src.instance.store(instance, std::memory_order_release);
  return instance;
}

}  // namespace brindle::detail
