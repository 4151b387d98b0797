// Copy-on-store for the models' initialisers: a mutable argument changed later leaves the model
// as it was.
#pragma once

#include "platform/core/object.h"

namespace apimodels {

template <class T>
[[nodiscard]] platform::Ref<T> copied(const platform::Ref<T>& value) {
  return value ? platform::cast<T>(value->copy()) : nullptr;
}

}  // namespace apimodels
