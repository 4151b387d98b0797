#include "platform/core/deep_copy.h"

#include <typeinfo>
#include <vector>

#include "platform/core/ordered_set.h"

namespace platform {

Id deepImmutableCopy(const Id& object) {
  if (!object) return nullptr;
  // The usual leaves, told by their exact class: immutable, so they are their own copy, and the
  // four collection casts below (which fail slowly) are not tried on each of them.
  const Object& value = *object;
  const std::type_info& type = typeid(value);
  if (type == typeid(String) || type == typeid(Number) || type == typeid(Null) || type == typeid(Date)) return object;
  auto copied = [](const std::vector<Id>& items) {
    std::vector<Id> out;
    out.reserve(items.size());
    for (const Id& item : items) out.push_back(deepImmutableCopy(item));
    return out;
  };
  if (auto array = cast<Array>(object)) return std::make_shared<Array>(copied(array->objects()));
  if (auto orderedSet = cast<OrderedSet>(object)) {
    return std::make_shared<OrderedSet>(copied(orderedSet->objects()));
  }
  if (auto set = cast<Set>(object)) return std::make_shared<Set>(copied(set->allObjects()));
  if (auto dictionary = cast<Dictionary>(object)) {
    Dictionary::Entries entries;
    entries.reserve(dictionary->count());
    dictionary->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
      entries.emplace_back(deepImmutableCopy(key), deepImmutableCopy(value));
    });
    return Dictionary::make(entries);
  }
  return object->copy();
}

}  // namespace platform
