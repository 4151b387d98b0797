// Keyed coding of the ordered dictionaries: the key list and the value store under keys named
// after the coder class, so an archive records which ordered class it holds.
#include <mutex>

#include "foundation/ordered_dictionary.h"

using platform::Array;
using platform::Coder;
using platform::Dictionary;
using platform::Error;
using platform::Id;
using platform::Ref;

namespace {

std::string keysKey(const std::string& className) { return className + ".keys"; }
std::string kvpsKey(const std::string& className) { return className + ".kvps"; }

}  // namespace

Id KORUOrderedDictionary::decodeInto(const Ref<KORUOrderedDictionary>& out, const Coder& coder,
                                     const std::string& className, const std::string& arrayClass,
                                     const std::string& dictionaryClass) {
  // A missing object counts as empty. The two must correspond one to one: every later lookup,
  // index access and mutation relies on it, so a mismatch is refused rather than taken as is.
  auto keys = platform::cast<Array>(coder.decodeObjectOfClass(arrayClass, keysKey(className)));
  auto kvps = platform::cast<Dictionary>(coder.decodeObjectOfClass(dictionaryClass, kvpsKey(className)));
  if (coder.error()) return nullptr;
  const std::vector<Id> noKeys;
  const std::vector<Id>& keyList = keys ? keys->objects() : noKeys;
  const size_t storedCount = kvps ? kvps->count() : 0;
  bool matches = keyList.size() == storedCount;
  std::vector<Id> values;
  values.reserve(keyList.size());
  for (size_t i = 0; matches && i < keyList.size(); ++i) {
    Id value = kvps->objectForKey(keyList[i]);
    matches = value != nullptr;
    values.push_back(std::move(value));
  }
  if (matches) {
    out->assign(values, keyList);
    // Equal counts and every key found: a repeated key would leave some stored value unlisted.
    matches = out->keys_.size() == keyList.size();
  }
  if (!matches) {
    coder.failWithError(Error::withDescription(
        platform::kCoderErrorDomain, platform::kCoderReadCorruptError,
        "The archived " + className + " has keys and values that do not correspond one to one."));
    return nullptr;
  }
  return out;
}

Id KORUOrderedDictionary::initWithCoder(const Coder& coder) {
  return decodeInto(std::make_shared<KORUOrderedDictionary>(), coder, "KORUOrderedDictionary", "NSArray",
                    "NSDictionary");
}

Id KORUMutableOrderedDictionary::initWithCoder(const Coder& coder) {
  return decodeInto(std::make_shared<KORUMutableOrderedDictionary>(), coder, "KORUMutableOrderedDictionary",
                    "NSMutableArray", "NSMutableDictionary");
}

void KORUOrderedDictionary::encodeWithCoder(Coder& coder) const {
  const std::string name = classForCoder();
  const bool isMutable = dynamic_cast<const platform::MutableDictionary*>(this) != nullptr;
  Dictionary::Entries entries;
  entries.reserve(keys_.size());
  for (const Id& key : keys_) entries.emplace_back(key, objectForKey(key));
  Id keys = isMutable ? Id(std::make_shared<platform::MutableArray>(keys_)) : Id(std::make_shared<Array>(keys_));
  Id kvps = isMutable ? Id(platform::MutableDictionary::make(entries)) : Id(Dictionary::make(entries));
  coder.encodeObject(keys, keysKey(name));
  coder.encodeObject(kvps, kvpsKey(name));
}

void KORUOrderedDictionary::registerForCoding() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::CodingRegistry::registerClass("KORUOrderedDictionary", "NSDictionary",
                                            &KORUOrderedDictionary::initWithCoder);
    platform::CodingRegistry::registerClass("KORUMutableOrderedDictionary", "KORUOrderedDictionary",
                                            &KORUMutableOrderedDictionary::initWithCoder);
  });
}
