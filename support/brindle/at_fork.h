// Handlers run around fork() so that locks and per-thread data stay consistent in the child.
//
// prepare handlers run newest first in the forking thread before the fork; parent and child
// handlers run oldest first after it. A prepare handler may decline (return false, for example
// when it cannot take a lock without waiting): the parent handlers of the records already
// prepared then run, newest first, and the prepare pass starts again from the newest. The list
// lock is held from prepare until parent or child, so no record is added during a fork.
#pragma once

#include <functional>

namespace brindle::detail {

class ForkHandlerList {
 public:
  // Adds a record. A non-null `identity` may be registered once: a second time throws
  // std::invalid_argument "at-fork: append: duplicate" and leaves the list unchanged. Empty
  // callables are skipped. The first call installs the hooks (pthread_atfork; a failure throws
  // std::system_error "pthread_atfork failed").
  static void append(const void* identity, std::function<bool()> prepare,
                     std::function<void()> parent, std::function<void()> child);

  // The hooks given to pthread_atfork.
  static void prepare();
  static void parent();
  static void child();
};

}  // namespace brindle::detail
