// The thread-local registries (thread_local.h).
//
// Per registry: ids are handed out under the registry lock (released ids are reused last in,
// first out); each thread's element array is grown and published under the same lock and read by
// its own thread without locking. For every id a set records which threads' entries hold an
// element, so destroying a ThreadLocal can reach every thread's object; the array of sets grows
// lock-free (older arrays are retired, never freed, because readers may still hold them).
//
// Locks, outermost first: the fork lock (shared while an element is installed or removed and
// while a thread exits; exclusive across fork), the all-threads lock (shared at thread exit of a
// strict registry; exclusive across fork), a set's own lock, then the registry lock.
//
// Thread exit runs from pthread key destructors: the registry key's destructor takes the entry
// out of every set and disposes its elements pass by pass (a destructor may create new
// thread-locals); the last release of the thread's entry list frees all entries and arrays.
#include "support/brindle/thread_local.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/base/mutex.h"
#include "support/brindle/at_fork.h"
#include "support/brindle/exception.h"
#include "support/brindle/shared_mutex.h"
#include "support/brindle/thread_id.h"

namespace brindle {
namespace threadlocal_detail {

static_assert(sizeof(pthread_t) <= sizeof(std::uint64_t));

namespace {

// Every pthread key with a destructor made here, at most 65536, under a one-byte spin flag (which
// the thread-safety analysis does not model).
class PthreadKeyTable {
 public:
  static constexpr std::size_t kMaxKeys = 65536;

  void record(pthread_key_t key) {
    lockFlag();
    if (count_ == kMaxKeys) {
      flag_.clear(std::memory_order_release);
      throwLogicError("pthread_key limit has already been reached");
    }
    keys_[count_++] = key;
    flag_.clear(std::memory_order_release);
  }

 private:
  void lockFlag() {
    for (unsigned spins = 0; flag_.test_and_set(std::memory_order_acquire); ++spins) {
      if (spins < 4096) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        ::usleep(500);
      }
    }
  }

  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
  std::size_t count_ = 0;
  pthread_key_t keys_[kMaxKeys];
};

PthreadKeyTable& keyTable() {
  static PthreadKeyTable* const table = new PthreadKeyTable();
  return *table;
}

pthread_key_t createKey(void (*destructor)(void*)) {
  pthread_key_t key;
  int err = ::pthread_key_create(&key, destructor);
  if (err != 0) {
    throwSystemError(err, "pthread_key_create failed");
  }
  if (destructor != nullptr) {
    keyTable().record(key);
  }
  return key;
}

void setSpecific(pthread_key_t key, const void* value) {
  int err = ::pthread_setspecific(key, value);
  if (err != 0) {
    throwSystemError(err, "pthread_setspecific failed");
  }
}

// The process-wide keys: the thread's entry list, and the mark of a dying thread.
struct GlobalKeys {
  pthread_key_t entryList;
  pthread_key_t threadIsDying;  // thread_is_dying_global
};

GlobalKeys& globalKeys() {
  static GlobalKeys keys{createKey(&threadlocal::onThreadExit), createKey(nullptr)};
  return keys;
}

PerThreadEntryList* getThreadEntryList() {
  const GlobalKeys& keys = globalKeys();
  auto* list = static_cast<PerThreadEntryList*>(::pthread_getspecific(keys.entryList));
  if (list == nullptr) {
    list = static_cast<PerThreadEntryList*>(std::calloc(1, sizeof(PerThreadEntryList)));
    if (list == nullptr) {
      throwBadAlloc();
    }
    list->count = 1;
    setSpecific(keys.entryList, list);
  }
  return list;
}

// One pass over the entry's elements, disposing and clearing each; true when any was disposed.
// Each element is cleared before its deleter runs, which may grow the array or set new elements.
bool disposePass(PerThreadEntry* entry) {
  bool any = false;
  for (std::size_t i = 0; i < entry->capacity; ++i) {
    ElementWrapper element = entry->elements[i];
    if (element.ptr == nullptr) {
      continue;
    }
    entry->elements[i] = ElementWrapper{nullptr, 0};
    threadlocal::disposeElement(element, TLPDestructionMode::kThisThread);
    element.cleanup();
    any = true;
  }
  return any;
}

}  // namespace

// The threads holding an element for one id. Changed under its own lock.
struct PerIdEntrySet {
  platform::Mutex mutex;
  std::vector<PerThreadEntry*> entries KV_GUARDED_BY(mutex);
  std::unordered_map<PerThreadEntry*, std::size_t> positions KV_GUARDED_BY(mutex);

  PerIdEntrySet() { positions.max_load_factor(1.0f); }

  void insert(PerThreadEntry* e) KV_REQUIRES(mutex) {
    if (positions.emplace(e, entries.size()).second) {
      entries.push_back(e);
    }
  }
  bool erase(PerThreadEntry* e) KV_REQUIRES(mutex) {
    auto it = positions.find(e);
    if (it == positions.end()) {
      return false;
    }
    const std::size_t pos = it->second;
    positions.erase(it);
    if (pos + 1 != entries.size()) {
      entries[pos] = entries.back();
      positions[entries[pos]] = pos;
    }
    entries.pop_back();
    if (entries.size() <= entries.capacity() / 4) {
      entries.shrink_to_fit();
      std::unordered_map<PerThreadEntry*, std::size_t> rebuilt;
      rebuilt.max_load_factor(1.0f);
      for (std::size_t i = 0; i < entries.size(); ++i) {
        rebuilt.emplace(entries[i], i);
      }
      positions.swap(rebuilt);
    }
    return true;
  }
  void clear() KV_REQUIRES(mutex) {
    entries.clear();
    positions.clear();
  }
};

struct EntrySetArray {
  std::size_t capacity;
  PerIdEntrySet** sets;
  EntrySetArray* retired;  // the array this one replaced
};

struct StaticRegistryBase::Impl {
  platform::Mutex mutex;                     // id allocation, element-array publication
  std::vector<std::uint32_t> freeIds KV_GUARDED_BY(mutex);
  pthread_key_t key;
  bool strict;
  SharedMutex allThreadsLock;
  SharedMutex forkLock;
  std::atomic<EntrySetArray*> sets{nullptr};
};

// The registry's read-only traversal limit: ids below both the set array's capacity and the
// next-id counter.
namespace {
template <class F>
void forEachIdSet(EntrySetArray* array, std::uint32_t nextId, F&& f) {
  if (array == nullptr) {
    return;
  }
  const std::size_t limit = std::min<std::size_t>(array->capacity, nextId);
  for (std::size_t id = 0; id < limit; ++id) {
    f(*array->sets[id]);
  }
}
}  // namespace

StaticRegistryBase::StaticRegistryBase(bool strict) : impl_(new Impl()) {
  impl_->strict = strict;
  impl_->key = createKey(&StaticRegistryBase::onThreadExitForRegistry);
  globalKeys();
  Impl* impl = impl_;
  // The locks are taken before the fork and let go after it, in the parent or the child: the
  // analysis cannot follow locks held from one handler to the next.
  detail::ForkHandlerList::append(
      this,
      [impl]() KV_NO_THREAD_SAFETY_ANALYSIS {
        if (!impl->forkLock.tryLockBriefly()) {
          return false;  // an installation or thread exit is under way; the fork retries
        }
        impl->allThreadsLock.lock();
        impl->mutex.lock();
        return true;
      },
      [impl]() KV_NO_THREAD_SAFETY_ANALYSIS {
        impl->mutex.unlock();
        impl->allThreadsLock.unlock();
        impl->forkLock.unlock();
      },
      [this, impl]() KV_NO_THREAD_SAFETY_ANALYSIS {
        impl->mutex.unlock();
        impl->allThreadsLock.unlock();
        // Only the forking thread exists in the child: keep its entry, forget the others.
        auto* self = static_cast<PerThreadEntry*>(::pthread_getspecific(impl->key));
        forEachIdSet(impl->sets.load(), nextId_.load(), [self](PerIdEntrySet& set) {
          platform::MutexLock lock(set.mutex);
          const bool wasMember = self != nullptr && set.positions.count(self) != 0;
          set.clear();
          if (wasMember) {
            set.insert(self);
          }
        });
        impl->forkLock.unlock();
      });
}

PerThreadEntry* StaticRegistryBase::threadEntry() {
  auto* entry = static_cast<PerThreadEntry*>(::pthread_getspecific(impl_->key));
  return entry != nullptr ? entry : makeThreadEntry();
}

PerThreadEntry* StaticRegistryBase::makeThreadEntry() {
  if (auto* existing = static_cast<PerThreadEntry*>(::pthread_getspecific(impl_->key))) {
    return existing;
  }
  PerThreadEntryList* list = getThreadEntryList();
  auto* entry = static_cast<PerThreadEntry*>(std::calloc(1, sizeof(PerThreadEntry)));
  if (entry == nullptr) {
    throwBadAlloc();
  }
  entry->list = list;
  entry->next = list->head;
  list->head = entry;
  entry->threadHandle = static_cast<std::uint64_t>(::pthread_self());
  entry->osThreadId = detail::currentThreadOsId();
  entry->meta = this;
  list->count += 1;
  setSpecific(impl_->key, entry);
  return entry;
}

void StaticRegistryBase::growElementArray(EntryId& idRef, PerThreadEntry* entry) {
  std::uint32_t id = idRef.value.load(std::memory_order_acquire);
  if (id != EntryId::kInvalid && entry->capacity > id) {
    return;
  }
  if (id == EntryId::kInvalid) {
    platform::MutexLock lock(impl_->mutex);
    id = idRef.value.load(std::memory_order_acquire);
    if (id == EntryId::kInvalid) {
      if (!impl_->freeIds.empty()) {
        id = impl_->freeIds.back();
        impl_->freeIds.pop_back();
      } else {
        id = nextId_.fetch_add(1);
      }
      idRef.value.store(id, std::memory_order_release);
    }
  }
  if (entry->capacity > id) {
    return;
  }
  // Grow generously when many ids are already in use, modestly otherwise.
  const double generous = (static_cast<double>(id) + 5) * 1.7;
  const std::size_t newCapacity =
      entry->meta != nullptr && generous <= static_cast<double>(nextId_.load())
          ? static_cast<std::size_t>(generous)
          : static_cast<std::size_t>((static_cast<double>(id) + 5) * 1.1);
  auto* elements = static_cast<ElementWrapper*>(std::calloc(newCapacity, sizeof(ElementWrapper)));
  if (elements == nullptr) {
    throwBadAlloc();
  }
  ElementWrapper* old;
  {
    platform::MutexLock lock(impl_->mutex);
    if (entry->capacity != 0) {
      std::memcpy(static_cast<void*>(elements), entry->elements,
                  entry->capacity * sizeof(ElementWrapper));
    }
    old = entry->elements;
    totalElementWrappers_.fetch_add(newCapacity - entry->capacity);
    entry->elements = elements;
    entry->capacity = newCapacity;
  }
  std::free(old);
}

void StaticRegistryBase::ensureEntrySetArray(std::uint32_t id) {
  EntrySetArray* current = impl_->sets.load(std::memory_order_acquire);
  while (current == nullptr || current->capacity <= id) {
    std::size_t capacity = 1;
    while (capacity <= id) {
      capacity <<= 1;
    }
    auto* grown = new EntrySetArray{capacity, new PerIdEntrySet*[capacity], current};
    const std::size_t kept = current != nullptr ? current->capacity : 0;
    for (std::size_t i = 0; i < capacity; ++i) {
      grown->sets[i] = i < kept ? current->sets[i] : new PerIdEntrySet();
    }
    if (impl_->sets.compare_exchange_strong(current, grown, std::memory_order_acq_rel)) {
      return;
    }
    // Another thread published first; drop ours and look at theirs.
    for (std::size_t i = kept; i < capacity; ++i) {
      delete grown->sets[i];
    }
    delete[] grown->sets;
    delete grown;
  }
}

void StaticRegistryBase::installElement(PerThreadEntry* entry, std::uint32_t id, void* object,
                                        DeleterFunction deleter) {
  SharedMutex::ReadHold forkHold(impl_->forkLock);
  ensureEntrySetArray(id);
  if (!entry->removed) {
    PerIdEntrySet& set = *impl_->sets.load(std::memory_order_acquire)->sets[id];
    platform::MutexLock lock(set.mutex);
    set.insert(entry);
  }
  ElementWrapper& element = entry->elements[id];
  ElementWrapper old = element;
  element = ElementWrapper{nullptr, 0};
  if (threadlocal::disposeElement(old, TLPDestructionMode::kThisThread)) {
    old.cleanup();
  }
  entry->elements[id].set(object, deleter);
}

void StaticRegistryBase::destroy(EntryId& idRef) {
  const std::uint32_t id = idRef.value.exchange(EntryId::kInvalid, std::memory_order_acq_rel);
  if (id == EntryId::kInvalid) {
    return;  // never used
  }
  std::vector<ElementWrapper> taken;
  {
    SharedMutex::ReadHold forkHold(impl_->forkLock);
    EntrySetArray* array = impl_->sets.load(std::memory_order_acquire);
    if (array != nullptr && id < array->capacity) {
      PerIdEntrySet& set = *array->sets[id];
      platform::MutexLock setLock(set.mutex);
      platform::MutexLock lock(impl_->mutex);
      for (PerThreadEntry* e : set.entries) {
        if (id < e->capacity && e->elements[id].ptr != nullptr) {
          taken.push_back(e->elements[id]);
          e->elements[id] = ElementWrapper{nullptr, 0};
        }
      }
      set.clear();
    }
  }
  // Deleters run outside every lock: they may use other thread-locals.
  for (ElementWrapper& element : taken) {
    threadlocal::disposeElement(element, TLPDestructionMode::kAllThreads);
    element.cleanup();
  }
  platform::MutexLock lock(impl_->mutex);
  impl_->freeIds.push_back(id);
}

std::size_t StaticRegistryBase::entrySetSizeForTesting(std::uint32_t id) {
  EntrySetArray* array = impl_->sets.load(std::memory_order_acquire);
  if (array == nullptr || id >= array->capacity) {
    return 0;
  }
  platform::MutexLock lock(array->sets[id]->mutex);
  return array->sets[id]->entries.size();
}

void StaticRegistryBase::onThreadExitForRegistry(void* p) {
  auto* entry = static_cast<PerThreadEntry*>(p);
  StaticRegistryBase* meta = entry->meta;
  Impl* impl = meta->impl_;
  setSpecific(globalKeys().threadIsDying, reinterpret_cast<void*>(1));
  // Thread-locals used by the destructors below must still find this entry.
  setSpecific(impl->key, entry);
  {
    SharedMutex::ReadHold forkHold(impl->forkLock);
    if (impl->strict) {
      impl->allThreadsLock.lockShared();
    }
    forEachIdSet(impl->sets.load(std::memory_order_acquire), meta->nextId_.load(),
                 [entry](PerIdEntrySet& set) {
                   platform::MutexLock lock(set.mutex);
                   set.erase(entry);
                 });
    if (impl->strict) {
      impl->allThreadsLock.unlockShared();
    }
  }
  {
    platform::MutexLock lock(impl->mutex);
    entry->removed = true;
    meta->totalElementWrappers_.fetch_sub(entry->capacity);
  }
  while (disposePass(entry)) {
  }
  setSpecific(impl->key, nullptr);
  threadlocal::onThreadExit(entry->list);
}

void ElementWrapper::set(void* object, DeleterFunction fn) {
  auto bits = reinterpret_cast<std::uintptr_t>(fn);
  // Compilers may assume functions sit at even addresses while the linker places some at odd
  // ones; the barrier makes the test below look at the real address.
  asm volatile("" : "+r"(bits));
  if ((bits & 1) != 0) [[unlikely]] {
    setCallable(object, fn);
    return;
  }
  ptr = object;
  deleter = bits;
}

void ElementWrapper::setCallable(void* object, DeleterCallable fn) {
  auto* held = new DeleterCallable(std::move(fn));
  ptr = object;
  deleter = reinterpret_cast<std::uintptr_t>(held) | 1;
}

void ElementWrapper::cleanup() {
  if ((deleter & 1) != 0) {
    delete reinterpret_cast<DeleterCallable*>(deleter & ~std::uintptr_t{1});
  }
  ptr = nullptr;
  deleter = 0;
}

}  // namespace threadlocal_detail

namespace threadlocal {

using threadlocal_detail::ElementWrapper;
using threadlocal_detail::PerThreadEntry;
using threadlocal_detail::PerThreadEntryList;

bool disposeElement(ElementWrapper& element, TLPDestructionMode mode) {
  if (element.ptr == nullptr) {
    return false;
  }
  if ((element.deleter & 1) != 0) {
    auto* fn = reinterpret_cast<threadlocal_detail::DeleterCallable*>(element.deleter &
                                                                      ~std::uintptr_t{1});
    (*fn)(element.ptr, mode);  // an empty callable throws std::bad_function_call
  } else {
    reinterpret_cast<threadlocal_detail::DeleterFunction>(element.deleter)(element.ptr, mode);
  }
  return true;
}

void onThreadExit(void* p) {
  auto* list = static_cast<PerThreadEntryList*>(p);
  if (--list->count != 0) {
    return;  // another registry of this thread has yet to run its exit
  }
  for (;;) {
    bool any = false;
    for (PerThreadEntry* e = list->head; e != nullptr; e = e->next) {
      threadlocal_detail::setSpecific(e->meta->impl_->key, e);
      const bool strict = e->meta->impl_->strict;
      if (strict) {
        e->meta->impl_->allThreadsLock.lockShared();
      }
      while (threadlocal_detail::disposePass(e)) {
        any = true;
      }
      if (strict) {
        e->meta->impl_->allThreadsLock.unlockShared();
      }
      threadlocal_detail::setSpecific(e->meta->impl_->key, nullptr);
    }
    if (!any) {
      break;
    }
  }
  for (PerThreadEntry* e = list->head; e != nullptr;) {
    PerThreadEntry* next = e->next;
    std::free(e->elements);
    std::free(e);
    e = next;
  }
  std::free(list);
}

}  // namespace threadlocal
}  // namespace brindle
