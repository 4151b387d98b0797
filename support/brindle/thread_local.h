// Per-thread objects: brindle::ThreadLocal and brindle::SingletonThreadLocal.
//
// A ThreadLocal<T, Tag> gives each thread its own T, made by the maker on the thread's first
// get() and destroyed when the thread exits (TLPDestructionMode::kThisThread) or when the
// ThreadLocal itself is destroyed (kAllThreads: every thread's object; the ThreadLocal must not be
// in use by other threads then). SingletonThreadLocal<T, Tag, Make> is one such object per type
// per thread, living for the whole process.
//
// All ThreadLocals of one Tag share a registry (threadlocal_detail::StaticRegistry<Tag>, itself a
// process-wide singleton) that hands out ids; each thread has, per registry, one entry with an
// element array indexed by id. The registry's fork handlers keep the bookkeeping consistent in a
// forked child (at_fork.h). Implementation notes are in thread_local.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "support/brindle/singleton.h"
#include "support/brindle/unique_instance.h"

namespace brindle {

enum class TLPDestructionMode {
  kThisThread,  // the object's thread exits
  kAllThreads,  // the whole ThreadLocal is torn down
};

namespace threadlocal {
void onThreadExit(void* list);
}  // namespace threadlocal

namespace threadlocal_detail {

using DeleterFunction = void (*)(void* object, TLPDestructionMode mode);
using DeleterCallable = std::function<void(void* object, TLPDestructionMode mode)>;

// One thread's object for one id. `deleter` with bit 0 set points (rest of the word) to a
// heap-held DeleterCallable; otherwise it is a DeleterFunction. Zero in both words: empty.
// Function addresses need not be even on every processor: a function at an odd address is held
// as a callable instead.
struct ElementWrapper {
  void* ptr;
  std::uintptr_t deleter;

  void set(void* object, DeleterFunction fn);
  // Takes ownership of a copy of `fn` on the heap.
  void setCallable(void* object, DeleterCallable fn);
  // Frees a heap-held deleter and zeroes both words (the object is not touched).
  void cleanup();
};

class StaticRegistryBase;
struct PerThreadEntryList;

// One thread's state in one registry.
struct PerThreadEntry {
  ElementWrapper* elements;  // calloc'd, `capacity` elements; replaced only by its own thread
  std::size_t capacity;
  PerThreadEntryList* list;
  PerThreadEntry* next;  // in the thread's entry list
  StaticRegistryBase* meta;
  bool removed;  // the thread is exiting; the entry is no longer in any id's set
  std::uint64_t threadHandle;  // pthread_self()
  std::uint64_t osThreadId;    // kernel thread id
};

// All of one thread's entries; `count` is 1 for the list itself plus 1 per entry.
struct PerThreadEntryList {
  PerThreadEntry* head;
  std::size_t count;
};

struct EntryId {
  static constexpr std::uint32_t kInvalid = 0xFFFFFFFFu;
  std::atomic<std::uint32_t> value{kInvalid};
};

struct PerIdEntrySet;

// The registry of one tag; see thread_local.cpp for its algorithms.
class StaticRegistryBase {
 public:
  explicit StaticRegistryBase(bool strict);
  StaticRegistryBase(const StaticRegistryBase&) = delete;
  StaticRegistryBase& operator=(const StaticRegistryBase&) = delete;

  // The calling thread's entry, created on first use.
  PerThreadEntry* threadEntry();
  PerThreadEntry* makeThreadEntry();
  // Reserves an id for `id` if it has none and makes `entry`'s element array cover it.
  void growElementArray(EntryId& id, PerThreadEntry* entry);
  // Makes the per-id set array cover `id`.
  void ensureEntrySetArray(std::uint32_t id);
  // Installs `object` as `entry`'s element `id` (see ThreadLocal::createForThread).
  void installElement(PerThreadEntry* entry, std::uint32_t id, void* object,
                      DeleterFunction deleter);
  // Disposes every thread's element `id` (kAllThreads) and frees the id for reuse.
  void destroy(EntryId& id);
  // The pthread key destructor: the thread exits.
  static void onThreadExitForRegistry(void* entry);

  std::uint32_t nextIdForTesting() const { return nextId_.load(); }
  std::uint64_t totalElementWrappers() const { return totalElementWrappers_.load(); }
  // The number of threads holding an element for `id`.
  std::size_t entrySetSizeForTesting(std::uint32_t id);

 protected:
  ~StaticRegistryBase() = default;  // registries live until the process ends

 private:
  friend void threadlocal::onThreadExit(void* list);

  struct Impl;
  Impl* impl_;
  std::atomic<std::uint32_t> nextId_{1};
  std::atomic<std::uint64_t> totalElementWrappers_{0};
};

template <class Tag>
class StaticRegistry : public StaticRegistryBase {
 public:
  StaticRegistry() : StaticRegistryBase(/*strict=*/false) {}
  static StaticRegistryBase& instance() {
    return detail::StaticSingletonManagerWithRtti::create<StaticRegistry<Tag>>();
  }
};

}  // namespace threadlocal_detail

namespace threadlocal {
// Calls the element's deleter with its object and `mode`; false when it held nothing. An empty
// callable deleter throws std::bad_function_call.
bool disposeElement(threadlocal_detail::ElementWrapper& element, TLPDestructionMode mode);
// Releases one use of a thread's entry list; the last frees every entry and element array.
void onThreadExit(void* list);
}  // namespace threadlocal

template <class T, class Tag = void>
class ThreadLocal {
 public:
  ThreadLocal() : maker_([] { return new T(); }) {}
  // `maker` returns a new object owned by the ThreadLocal (deleted with `delete`).
  explicit ThreadLocal(std::function<T*()> maker) : maker_(std::move(maker)) {}
  ThreadLocal(const ThreadLocal&) = delete;
  ThreadLocal& operator=(const ThreadLocal&) = delete;
  ~ThreadLocal() { registry().destroy(id_); }

  // The calling thread's object, made on first use (maker failures propagate; nothing is kept).
  T* get() const {
    threadlocal_detail::StaticRegistryBase& reg = registry();
    threadlocal_detail::PerThreadEntry* entry = reg.threadEntry();
    std::uint32_t id = id_.value.load(std::memory_order_acquire);
    if (id >= entry->capacity) [[unlikely]] {
      reg.growElementArray(id_, entry);
      id = id_.value.load(std::memory_order_acquire);
    }
    if (void* p = entry->elements[id].ptr) [[likely]] {
      return static_cast<T*>(p);
    }
    return createForThread(reg, entry, id);
  }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }

 private:
  T* createForThread(threadlocal_detail::StaticRegistryBase& reg,
                     threadlocal_detail::PerThreadEntry* entry, std::uint32_t id) const {
    std::unique_ptr<T> object(maker_());  // an empty maker throws std::bad_function_call
    reg.installElement(entry, id, object.get(), &deleteObject);
    return object.release();
  }
  // Even-aligned so that it is held without a heap callable (see ElementWrapper).
  [[gnu::aligned(4)]] static void deleteObject(void* object, TLPDestructionMode) {
    delete static_cast<T*>(object);
  }
  static threadlocal_detail::StaticRegistryBase& registry() {
    return threadlocal_detail::StaticRegistry<Tag>::instance();
  }

  mutable threadlocal_detail::EntryId id_;
  std::function<T*()> maker_;
};

namespace detail {
template <class T>
struct DefaultMake {
  T* operator()() const { return new T(); }
};
}  // namespace detail

template <class T, class Tag = void, class Make = detail::DefaultMake<T>>
class SingletonThreadLocal {
 public:
  // The calling thread's T for (T, Tag), made with Make on the thread's first call.
  static T& get() { return *wrapper().get(); }

 private:
  struct Wrapper : ThreadLocal<T, Tag> {
    Wrapper() : ThreadLocal<T, Tag>([] { return Make{}(); }) {
      detail::UniqueInstance::enforce<SingletonThreadLocal>(detail::TypeListTag<T, Tag>{},
                                                            detail::TypeListTag<Make>{});
    }
  };
  static ThreadLocal<T, Tag>& wrapper() {
    return detail::StaticSingletonManagerWithRtti::create<Wrapper, Tag>();
  }
};

}  // namespace brindle
