// Guards that one key is registered with one argument list.
//
// A registration names a template, its key type arguments and its trailing type arguments; the
// first registration for a list of key arguments is stored (in a process-wide singleton,
// singleton.h). A later one that differs only in its trailing arguments is fatal: the two are
// printed to standard error ("Overloaded unique instance over <...>") and the process aborts. A
// later one whose template or key arguments differ throws std::logic_error
// "mismatched unique instance". SingletonThreadLocal registers itself here, so two definitions of
// one per-thread singleton with different makers cannot silently share one object.
#pragma once

#include <cstddef>
#include <string>
#include <typeinfo>

#include "platform/base/mutex.h"
#include "support/brindle/singleton.h"

namespace brindle::detail {

// Tag types that carry templates and type arguments; their demangled names wrap the real ones.
template <template <class...> class>
struct TemplateTag {};
template <class T>
struct TypeTag {};
template <class...>
struct TypeListTag {};

class UniqueInstance {
 public:
  struct Registration {
    const std::type_info* tmpl;
    const std::type_info* const* keys;
    std::size_t keyCount;
    const std::type_info* const* mapped;
    std::size_t mappedCount;
  };

  // The registration stored for one list of key arguments.
  struct Global {
    platform::Mutex mutex;
    const Registration* first KV_GUARDED_BY(mutex) = nullptr;
  };

  template <template <class...> class Z, class... Key, class... Mapped>
  static void enforce(TypeListTag<Key...>, TypeListTag<Mapped...>) {
    static const std::type_info* const keys[] = {&typeid(TypeTag<Key>)..., nullptr};
    static const std::type_info* const mapped[] = {&typeid(TypeTag<Mapped>)..., nullptr};
    static const Registration local{&typeid(TemplateTag<Z>), keys, sizeof...(Key), mapped,
                                    sizeof...(Mapped)};
    check(StaticSingletonManagerWithRtti::create<Global, TypeListTag<UniqueInstance, Key...>>(),
          local);
  }

  // Stores `local` as the first registration or compares it with the stored one.
  static void check(Global& global, const Registration& local);
  // Reports a mismatch between the stored registration and a later one (see above).
  static void reportMismatch(const Registration& global, const Registration& local);
  // "<template><<keys>, <trailing>>" with names as described in unique_instance.cpp.
  static std::string describe(const Registration& r);
};

}  // namespace brindle::detail
