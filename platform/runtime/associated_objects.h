// Associated objects: values attached to an object under a key, the stand-in for the runtime's
// `objc_setAssociatedObject` / `objc_getAssociatedObject`. The values live in one process-wide
// side table keyed by the object's address; an entry whose object has been destroyed is never
// returned (the table holds a weak reference to check) and is swept out on later use, so a new
// object at a reused address starts with no values.
//
// Keys are addresses of process-wide variables, compared by identity. Values are shared
// pointers of any type: the caller that set a value must read it back with the same type.
// All calls are thread-safe; a value is released outside the table's lock.
#pragma once

#include <memory>

#include "platform/objects/object.h"

namespace platform::runtime {

/// Stores `value` under `key` on `object` (strong reference); null removes the value. `object`
/// must be owned by a shared_ptr.
void setAssociatedObject(const Object& object, const void* key, std::shared_ptr<void> value);
/// The value stored under `key`, or null.
[[nodiscard]] std::shared_ptr<void> getAssociatedObject(const Object& object, const void* key);
/// Removes and returns the value stored under `key` in one step (null when none), so that two
/// threads can never both take the same value.
[[nodiscard]] std::shared_ptr<void> takeAssociatedObject(const Object& object, const void* key);

}  // namespace platform::runtime
