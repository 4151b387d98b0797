#include "platform/objects/deep_copy.h"

#include <cstddef>
#include <typeinfo>
#include <vector>

#include "platform/objects/ordered_set.h"

namespace platform {

Id deepImmutableCopy(const Id& object) {
  if (!object) return nullptr;
  // The usual leaves, told by their exact class: immutable, so they are their own copy, and the
  // four collection casts below (which fail slowly) are not tried on each of them.
  const Object& value = *object;
  const std::type_info& type = typeid(value);
  if (type == typeid(String) || type == typeid(Number) || type == typeid(Null) || type == typeid(Date)) return object;
  // Deep copies of `items`; with `same` set, nothing when every item is its own copy.
  auto copied = [](const std::vector<Id>& items, bool* same = nullptr) {
    std::vector<Id> out;
    for (size_t i = 0; i < items.size(); ++i) {
      Id item = deepImmutableCopy(items[i]);
      if (same != nullptr && *same) {
        if (item == items[i]) continue;
        *same = false;
        out.reserve(items.size());
        out.assign(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (out.empty()) {
        out.reserve(items.size());
      }
      out.push_back(std::move(item));
    }
    return out;
  };
  // An immutable array or dictionary whose members are all their own copies is already frozen
  // through and through: nothing can change it, so it is its own copy too.
  if (type == typeid(Array)) {
    const auto& array = static_cast<const Array&>(value);
    bool same = true;
    std::vector<Id> items = copied(array.objects(), &same);
    return same ? object : std::make_shared<Array>(std::move(items));
  }
  // A dictionary: a plain one when every entry is its own copy, else a plain one of the copies.
  auto copiedDictionary = [&](const Dictionary& dictionary, bool plain) -> Id {
    bool same = plain;
    Dictionary::Entries entries;
    dictionary.enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
      Id keyCopy = deepImmutableCopy(key);
      Id valueCopy = deepImmutableCopy(value);
      if (same) {
        if (keyCopy == key && valueCopy == value) return;
        // The first entry that changes: the ones before it are taken as they are.
        same = false;
        entries.reserve(dictionary.count());
        dictionary.enumerateKeysAndObjects([&](const Id& k, const Id& v, bool& stop) {
          if (k == key) {
            stop = true;
            return;
          }
          entries.emplace_back(k, v);
        });
      } else if (entries.empty()) {
        entries.reserve(dictionary.count());
      }
      entries.emplace_back(std::move(keyCopy), std::move(valueCopy));
    });
    return same ? object : Dictionary::make(entries);
  };
  if (isPlainImmutableDictionary(value)) return copiedDictionary(static_cast<const Dictionary&>(value), true);
  if (auto array = cast<Array>(object)) return std::make_shared<Array>(copied(array->objects()));
  if (auto orderedSet = cast<OrderedSet>(object)) {
    return std::make_shared<OrderedSet>(copied(orderedSet->objects()));
  }
  if (auto set = cast<Set>(object)) return std::make_shared<Set>(copied(set->allObjects()));
  if (auto dictionary = cast<Dictionary>(object)) return copiedDictionary(*dictionary, false);
  return object->copy();
}

}  // namespace platform
