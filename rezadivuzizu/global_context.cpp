/*
 * Turns plain C++ strings and numbers into platform objects, hands them to the context tracker for
 * storage, and converts what comes back. Texts are checked for valid UTF-8 before they reach the
 * tracker, so a bad key ends the call early. Dictionary changes all follow one path: fetch the
 * stored dictionary, make a mutable copy, change the copy and write the whole copy back under its
 * key. Reads of nested dictionaries cast at each level, so a missing or wrongly typed value ends
 * in an empty result.
 */
#include "rezadivuzizu/global_context.h"

#include "rezadivuzizu/context_tracker.h"

namespace rezadivuzizu {

using platform::cast;
using platform::Dictionary;
using platform::Id;
using platform::MutableDictionary;
using platform::Ref;
using Tracker = KVRezadiVuzizuContextTracker;

namespace {

/// Whether the text can become a platform text (keys and values that cannot are skipped).
bool isText(const std::string& text) { return platform::isValidUTF8(text); }

/// The dictionary's text entries, as a new mutable dictionary to merge into.
Ref<MutableDictionary> mutableFrom(const Ref<Dictionary>& current) {
  if (!current) return MutableDictionary::make();
  // The stored dictionary is left untouched; a change reaches storage only when the caller hands
  // this copy back to the tracker.
  return cast<MutableDictionary>(current->mutableCopy());
}

/// Merges `entries` into `current` unless the guard key is set and already present; null when
/// the guard stops the merge.
Ref<MutableDictionary> merged(const Ref<Dictionary>& current, const KVRezadiVuzizuTextMap& entries,
                              const std::string& guardKey) {
  // The guard looks at the stored dictionary, not at the new entries. With guard "a" and stored
  // {a:1}, merging {b:2} gives null; with stored {c:1} it gives {b:2, c:1}.
  if (current && !guardKey.empty() && current->objectForKey(guardKey)) return nullptr;
  auto result = mutableFrom(current);
  // An entry replaces a stored value of the same key, and stored keys not named here stay. One
  // invalid entry is skipped without stopping the others.
  for (const auto& [k, v] : entries) {
    if (isText(k) && isText(v)) result->setObject(platform::str(v), k);
  }
  // Not null even when nothing was added, so merging no entries into a missing dictionary still
  // makes the caller store an empty one.
  return result;
}

// Gives a dictionary key of any kind a text form: a number 7 becomes "7", other objects their
// description, null "". Different keys can therefore meet in one text, as the number 7 and the
// text "7" do.
std::string keyText(const Id& key) {
  if (auto s = cast<platform::String>(key)) return s->utf8();
  if (auto n = cast<platform::Number>(key)) return n->stringValue();
  return key ? key->description() : std::string();
}

}  // namespace

const std::shared_ptr<KVRezadiVuzizuGlobalContext>& KVRezadiVuzizuGlobalContext::shared() {
  // The static is a raw pointer to a heap-held shared_ptr, so no destructor runs at exit and the
  // returned reference stays valid. The language makes concurrent first calls wait for one
  // initialisation.
  static auto* context = new std::shared_ptr<KVRezadiVuzizuGlobalContext>(std::make_shared<KVRezadiVuzizuGlobalContext>());
  return *context;
}

void KVRezadiVuzizuGlobalContext::setLastSavedVersion(const std::string& version) {
  // An invalid version is dropped, and the one set before stays.
  if (isText(version)) Tracker::sharedInstance().setLastSavedVersion(version);
}
void KVRezadiVuzizuGlobalContext::setCurrentVersion(const std::string& version) {
  if (isText(version)) Tracker::sharedInstance().setCurrentVersion(version);
}
std::string KVRezadiVuzizuGlobalContext::getLastSavedVersion() { return Tracker::sharedInstance().lastSavedVersion(); }
std::string KVRezadiVuzizuGlobalContext::getCurrentVersion() { return Tracker::sharedInstance().currentVersion(); }

void KVRezadiVuzizuGlobalContext::setString(const std::string& key, const std::string& value) {
  // A bad value counts like a bad key: the earlier value is kept, not cleared.
  if (isText(key) && isText(value)) Tracker::setString(platform::str(value), key);
}
void KVRezadiVuzizuGlobalContext::setInteger(const std::string& key, long long value) {
  if (isText(key)) Tracker::setInteger(value, key);
}
void KVRezadiVuzizuGlobalContext::setNumber(const std::string& key, int64_t value) {
  if (isText(key)) Tracker::setNumber(platform::num(static_cast<long long>(value)), key);
}
void KVRezadiVuzizuGlobalContext::setBool(const std::string& key, bool value) {
  if (isText(key)) Tracker::setBool(value, key);
}

void KVRezadiVuzizuGlobalContext::mergeDict(const std::string& key, const KVRezadiVuzizuTextMap& entries,
                                            const std::string& guardKey) {
  if (!isText(key)) return;
  // A null result means the guard stopped the merge, and then nothing is written.
  if (auto result = merged(Tracker::dictForKey(key), entries, guardKey)) Tracker::setDict(result, key);
}

void KVRezadiVuzizuGlobalContext::mergeDictInSharedSuite(const std::string& key, const std::string& subKey,
                                                         const KVRezadiVuzizuTextMap& entries,
                                                         const std::string& guardKey) {
  if (!isText(key) || !isText(subKey)) return;
  auto outer = Tracker::dictInSharedSuiteForKey(key);
  // A value under the sub-key that is not a dictionary casts to null, so it counts as missing and
  // the merge replaces it with a new dictionary.
  auto inner = outer ? cast<Dictionary>(outer->objectForKey(subKey)) : nullptr;
  auto result = merged(inner, entries, guardKey);
  // Leaving before the outer copy is made keeps a guarded merge from writing at all.
  if (!result) return;
  // Copying the outer dictionary keeps the sibling sub-keys. Merging {c:3} under "x" into
  // {x:{a:1}, y:{b:2}} stores {x:{a:1, c:3}, y:{b:2}}.
  auto newOuter = mutableFrom(outer);
  newOuter->setObject(result, subKey);
  Tracker::setDictInSharedSuite(newOuter, key);
}

void KVRezadiVuzizuGlobalContext::remove(const std::string& key) {
  if (isText(key)) Tracker::removeForKey(key);
}
void KVRezadiVuzizuGlobalContext::removeAlias(const std::string& key) { remove(key); }

void KVRezadiVuzizuGlobalContext::removeFromDictInSharedSuite(const std::string& key, const std::string& subKey) {
  if (!isText(key) || !isText(subKey)) return;
  // With no dictionary under the key this starts from an empty one, so the write below stores an
  // empty dictionary.
  auto dict = mutableFrom(Tracker::dictInSharedSuiteForKey(key));
  dict->removeObjectForKey(subKey);
  Tracker::setDictInSharedSuite(dict, key);
}

std::string KVRezadiVuzizuGlobalContext::getString(const std::string& key) {
  if (!isText(key)) return {};
  auto s = Tracker::stringForKey(key);
  return s ? s->utf8() : std::string();
}
long long KVRezadiVuzizuGlobalContext::getInteger(const std::string& key) {
  return isText(key) ? Tracker::integerForKey(key) : 0;
}
int64_t KVRezadiVuzizuGlobalContext::getNumber(const std::string& key) {
  if (!isText(key)) return 0;
  // The value comes back untyped, so both kinds are tried: a number is used directly, a text such
  // as "12" is parsed to 12.
  Id value = Tracker::numberForKey(key);
  if (auto n = cast<platform::Number>(value)) return n->longLongValue();
  if (auto s = cast<platform::String>(value)) return s->longLongValue();
  return 0;
}
bool KVRezadiVuzizuGlobalContext::getBool(const std::string& key) { return isText(key) && Tracker::boolForKey(key); }

std::string KVRezadiVuzizuGlobalContext::getDictString(const std::string& key, const std::string& subKey) {
  if (!isText(key) || !isText(subKey)) return {};
  auto dict = Tracker::dictForKey(key);
  auto s = dict ? cast<platform::String>(dict->objectForKey(subKey)) : nullptr;
  return s ? s->utf8() : std::string();
}

bool KVRezadiVuzizuGlobalContext::hasDictEntry(const std::string& key, const std::string& subKey) {
  if (!isText(key) || !isText(subKey)) return false;
  auto dict = Tracker::dictForKey(key);
  // A value of any kind counts, so this can be true where getDictString answers "" because the
  // value is not a text.
  return dict && dict->objectForKey(subKey) != nullptr;
}

std::string KVRezadiVuzizuGlobalContext::getDictInSharedSuiteString(const std::string& key, const std::string& subKey,
                                                                     const std::string& innerKey) {
  if (!isText(key) || !isText(subKey) || !isText(innerKey)) return {};
  auto outer = Tracker::dictInSharedSuiteForKey(key);
  auto inner = outer ? cast<Dictionary>(outer->objectForKey(subKey)) : nullptr;
  auto s = inner ? cast<platform::String>(inner->objectForKey(innerKey)) : nullptr;
  return s ? s->utf8() : std::string();
}

std::map<std::string, KVRezadiVuzizuTextMap> KVRezadiVuzizuGlobalContext::getDictInSharedSuite(const std::string& key) {
  std::map<std::string, KVRezadiVuzizuTextMap> result;
  if (!isText(key)) return result;
  auto outer = Tracker::dictInSharedSuiteForKey(key);
  if (!outer) return result;
  outer->enumerateKeysAndObjects([&](const Id& k, const Id& v, bool&) {
    auto inner = cast<Dictionary>(v);
    // This check comes before the result is indexed, so a value that is not a dictionary leaves no
    // entry behind.
    if (!inner) return;
    // Indexing creates the entry at once, so an inner dictionary without text pairs still appears,
    // with an empty map.
    auto& entries = result[keyText(k)];
    inner->enumerateKeysAndObjects([&](const Id& ik, const Id& iv, bool&) {
      auto ks = cast<platform::String>(ik);
      auto vs = cast<platform::String>(iv);
      // Inner keys must be texts already; unlike the outer keys they are not converted by keyText.
      if (ks && vs) entries[ks->utf8()] = vs->utf8();
    });
  });
  return result;
}

void KVRezadiVuzizuGlobalContext::setSessionStartTime(const std::string& name, int32_t startType, int64_t time) {
  if (isText(name)) Tracker::sharedInstance().setSessionStartTime(name, startType, time);
}
void KVRezadiVuzizuGlobalContext::clearSessionStartTime(const std::string& name) {
  if (isText(name)) Tracker::sharedInstance().clearSessionStartTime(name);
}
std::string KVRezadiVuzizuGlobalContext::getSessionStartTimesStr(const std::string& name) {
  return isText(name) ? Tracker::sharedInstance().getSessionStartTimesStr(name) : std::string();
}

}  // namespace rezadivuzizu
