/*
 * Gives model objects their identity through the primary key. Equality, hashing, encoding and the
 * description all go through the virtual pk(), so a subclass that overrides it changes them
 * together. isEqual and hash must keep using the same value, or equal objects could land in
 * different hash buckets. decodePk and encodePk are the two ends of one archive entry and must
 * agree on its name.
 */
#include "foundation/storable_object.h"

#include <cstdio>
#include <functional>

#include "platform/archiving/keyed_archiver.h"

bool QMStorableObject::matchesPkEvenIfStripped(const std::optional<std::string>& other) const {
  if (!other) return false;
  const std::string key = pk();
  if (*other == key) return true;
  std::string_view stripped = *other;
  if (stripped.find("_card") == std::string_view::npos && stripped.find("mccr") == std::string_view::npos) {
    // Key "12" matches "12_x", while "12_card" skips this step and stays whole. A leading
    // underscore strips nothing, so an empty key does not match "_x".
    const size_t underscore = stripped.find('_');
    if (underscore != std::string_view::npos && underscore > 0) stripped = stripped.substr(0, underscore);
  }
  return key == stripped;
}

bool QMStorableObject::updateWithTreeIfFresh(const platform::Id& /*tree*/) { return false; }

std::optional<std::string> QMStorableObject::decodePk(const platform::Coder& coder) {
  auto text = platform::cast<platform::String>(coder.decodeObjectOfClass("NSString", "pk"));
  if (!text) return std::nullopt;
  return text->utf8();
}

void QMStorableObject::encodePk(platform::Coder& coder) const { coder.encodeObject(platform::str(pk()), "pk"); }

bool QMStorableObject::isEqual(const platform::Object& other) const {
  if (this == &other) return true;
  auto theirs = dynamic_cast<const QMStorableObject*>(&other);
  // Objects of one class only: the key space of each class is its own.
  if (theirs == nullptr || theirs->className() != className()) return false;
  return theirs->pk() == pk();
}

size_t QMStorableObject::hash() const { return std::hash<std::string>{}(pk()); }

std::string QMStorableObject::descriptionWithIndent(unsigned /*level*/) const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<" + className() + ": " + address + "> pk: " + pk();
}
