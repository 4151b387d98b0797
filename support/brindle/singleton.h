// Process-wide singletons of the library, each created exactly once and keyed by type.
//
// StaticSingletonManagerWithRtti::create<T, Tag>() returns the one T for (T, Tag), made with
// `new T()` on first use and never destroyed. The fast path is one acquire load of a pointer
// cached in a per-type source record; the first call goes through the registry (singleton.cpp),
// a hash map under one global mutex whose storage comes from the reentrant allocator, and
// constructs the instance under the entry's own mutex, so a maker runs at most once per type
// even under races and may itself create other singletons.
//
// UniqueInstance (unique_instance.h) builds on this to catch one key registered with two
// different argument lists.
#pragma once

#include <atomic>
#include <typeinfo>

namespace brindle::detail {

class StaticSingletonManagerWithRtti {
 public:
  // One per singleton type; constant-initialised, so usable before any dynamic initialiser.
  struct Src {
    std::atomic<void*> instance{nullptr};  // published with release ordering
    const std::type_info* key;
    void* (*make)();

    constexpr Src(const std::type_info* k, void* (*m)()) : key(k), make(m) {}
  };

  template <class T, class Tag = void>
  static T& create() {
    static Src src{&typeid(Key<T, Tag>), &makeInstance<T>};
    void* p = src.instance.load(std::memory_order_acquire);
    if (p == nullptr) [[unlikely]] {
      p = typeRegistryEntry(src);
    }
    return *static_cast<T*>(p);
  }

 private:
  template <class T, class Tag>
  struct Key {};

  template <class T>
  static void* makeInstance() {
    return new T();
  }

  friend void* typeRegistryEntry(Src& src);
};

// Returns the instance for `src`'s key, making it once; publishes it in `src`.
void* typeRegistryEntry(StaticSingletonManagerWithRtti::Src& src);

// The text hash of the registry: h = 5381, then for each byte h = (h * 33) ^ byte.
std::size_t typeNameHash(const char* name);

}  // namespace brindle::detail
