// Helpers the hand-written models share for their initialisers and keyed decoders.
#pragma once

#include <string_view>

#include "platform/archiving/keyed_archiver.h"
#include "platform/objects/object.h"

namespace apimodels {

/// Copy-on-store: a mutable argument changed later leaves the model as it was.
template <class T>
[[nodiscard]] platform::Ref<T> copied(const platform::Ref<T>& value) {
  return value ? platform::cast<T>(value->copy()) : nullptr;
}

/// The object under `key` when the archive holds one of `className` (or a subclass); null when the
/// key is absent or holds another class (the decoding goes on).
template <class T>
[[nodiscard]] platform::Ref<T> decodeIfPresent(const platform::Coder& coder, const char* className,
                                               std::string_view key) {
  if (!coder.containsValueForKey(key)) return nullptr;
  return platform::cast<T>(coder.decodeObjectOfClassesOrNull({className}, key));
}

}  // namespace apimodels
