// The logging policy configuration: section parsing, the in-place update and the model's coding.
#include "perfmarkers/mrk_logging_policy_config.h"

#include "platform/base/mutex.h"
#include "platform/formats/json.h"

namespace halvern::perflogger {

using platform::Id;
using platform::Ref;

namespace {

// A value "is an integer" when it is a number, or a string whose leading-digits value is non-zero
// or which is exactly "0" (so "x" is not, but "0" is).
bool isInteger(const Id& value) {
  if (platform::cast<platform::Number>(value)) return true;
  // Text such as "12ab" passes with 12, while "00" and "x" both read as 0 without being exactly
  // "0" and so fail.
  if (auto text = platform::cast<platform::String>(value)) return text->longLongValue() != 0 || text->utf8() == "0";
  return false;
}

// A value that is neither number nor string gives 0, so a caller that must tell a real zero from a
// non-integer has to ask isInteger first.
int64_t integerValue(const Id& value) {
  if (auto number = platform::cast<platform::Number>(value)) return number->longLongValue();
  if (auto text = platform::cast<platform::String>(value)) return text->longLongValue();
  return 0;
}

// The shift is done on 64 unsigned bits and the low 32 are kept. Module 3 gives 196608, and module
// 40000 wraps to -1673527296. KVMRKMarkerValueTable::lookup finds the same key by masking off a
// marker id's low 16 bits.
int32_t moduleKey(const Id& module) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(integerValue(module)) << 16));
}

// Module 3 with marker 7 gives 196608 | 7 = 196615. The marker is not masked, so it must lie
// within 0 to 65535 to leave the module's bits alone.
int32_t markerKey(const Id& module, const Id& marker) {
  const uint64_t key = (static_cast<uint64_t>(integerValue(module)) << 16) | static_cast<uint64_t>(integerValue(marker));
  return static_cast<int32_t>(static_cast<uint32_t>(key));
}

// The section's JSON, or null when the text is absent or is not JSON.
Id parseSection(const Ref<platform::String>& text) {
  if (!text) return nullptr;
  return platform::JSONSerialization::JSONObjectWithData(text->utf8());
}

// The key's `intValue` (keys of the crash-resilience and pivot sections).
int32_t markerIdKey(const Id& key) {
  // A key that is not a string gives 0, the same as text without a leading number. Both callers
  // drop id 0, so it stands for "no marker".
  auto text = platform::cast<platform::String>(key);
  return text ? text->intValue() : 0;
}

// Anything but an array gives an empty set. Elements that are not strings are skipped and
// duplicates collapse.
std::unordered_set<std::string> stringsOf(const Id& value) {
  std::unordered_set<std::string> out;
  if (auto array = platform::cast<platform::Array>(value)) {
    for (const Id& element : array->objects()) {
      if (auto text = platform::cast<platform::String>(element)) out.insert(text->utf8());
    }
  }
  return out;
}

}  // namespace

std::optional<std::unordered_map<int32_t, KVMRKCrashResilienceSetting>> mrkParseCrashResilienceSection(
    const Ref<platform::String>& text) {
  auto object = platform::cast<platform::Dictionary>(parseSection(text));
  // No result and an empty map differ for updateWithModel: the first keeps the settings in force,
  // the second, from "{}", removes them all.
  if (!object) return std::nullopt;
  std::unordered_map<int32_t, KVMRKCrashResilienceSetting> out;
  object->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
    const int32_t markerId = markerIdKey(key);
    if (markerId == 0) return;
    KVMRKCrashResilienceSetting setting;
    // Being listed is enough to enable a marker. A value that is not a dictionary only leaves both
    // name sets empty.
    setting.enabled = true;
    if (auto entry = platform::cast<platform::Dictionary>(value)) {
      setting.annotationKeys = stringsOf(entry->objectForKey("annotations"));
      setting.pointNames = stringsOf(entry->objectForKey("points"));
    }
    // Keys with the same integer value, such as "7" and "7a", share one entry, and the one
    // enumerated last replaces the other.
    out[markerId] = std::move(setting);
  });
  return out;
}

std::optional<std::unordered_map<int32_t, std::unordered_map<std::string, int32_t>>> mrkParsePivotsSection(
    const Ref<platform::String>& text) {
  auto object = platform::cast<platform::Dictionary>(parseSection(text));
  if (!object) return std::nullopt;
  std::unordered_map<int32_t, std::unordered_map<std::string, int32_t>> out;
  object->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
    const int32_t markerId = markerIdKey(key);
    if (markerId == 0) return;
    // The entry is made before the value is looked at, so a marker whose value is not a dictionary
    // still appears, with no pivots.
    auto& pivots = out[markerId];
    if (auto entry = platform::cast<platform::Dictionary>(value)) {
      entry->enumerateKeysAndObjects([&](const Id& name, const Id& pivot, bool&) {
        const auto integer = static_cast<int32_t>(integerValue(pivot));
        // Zero means "no pivot" here: a value that is no integer is dropped together with a real
        // 0. The test comes after the narrowing to 32 bits, so it judges the number that would be
        // stored.
        if (integer != 0) pivots[platform::describe(name)] = integer;
      });
    }
  });
  return out;
}

std::optional<KVMRKMarkerValues> mrkParseMarkerValueSection(const Ref<platform::String>& text, bool typedObjects) {
  auto object = platform::cast<platform::Dictionary>(parseSection(text));
  if (!object) return std::nullopt;
  KVMRKMarkerValues out;
  object->enumerateKeysAndObjects([&](const Id& module, const Id& value, bool&) {
    // An integer directly under the outer key is the default for "*" or the value of a whole
    // module. Other outer keys are ignored, and the return below skips just this entry.
    if (isInteger(value)) {
      auto text = platform::cast<platform::String>(module);
      if (text && text->utf8() == "*") {
        out.defaultValue = integerValue(value);
      } else if (isInteger(module)) {
        out.values[moduleKey(module)] = integerValue(value);
      }
      return;
    }
    auto entries = platform::cast<platform::Dictionary>(value);
    if (!entries) return;
    const bool moduleIsInteger = isInteger(module);
    entries->enumerateKeysAndObjects([&](const Id& marker, const Id& markerValue, bool&) {
      auto markerText = platform::cast<platform::String>(marker);
      // The inner "*" shares its key with the plain "<module>": value form. For example, {"3":
      // {"*": 10, "7": 1}} stores 10 under 196608 and 1 under 196615, so marker 7 of module 3
      // finds 1 and the module's other markers fall back to 10.
      const int32_t key = markerText && markerText->utf8() == "*" ? moduleKey(module) : markerKey(module, marker);
      // When typedObjects is false, a dictionary is treated as a plain value below, and its
      // integer value is 0.
      auto typed = typedObjects ? platform::cast<platform::Dictionary>(markerValue) : nullptr;
      if (typed) {
        // Only the "type" entry counts; the module is not checked here (a module key that is no
        // number stands for module 0).
        if (Id type = typed->objectForKey("type")) out.values[key] = integerValue(type);
      } else if (moduleIsInteger) {
        // The value is not tested with isInteger, so one that is no integer is stored as 0 rather
        // than skipped.
        out.values[key] = integerValue(markerValue);
      }
    });
  });
  return out;
}

std::optional<std::unordered_set<int32_t>> mrkParseBlocklistSection(const Ref<platform::String>& text) {
  if (!text || text->utf8().empty()) return std::nullopt;
  auto array = platform::cast<platform::Array>(parseSection(text));
  if (!array) return std::nullopt;
  std::unordered_set<int32_t> out;
  for (const Id& element : array->objects()) {
    // The test keeps a non-integer element from entering the set as id 0.
    if (isInteger(element)) out.insert(static_cast<int32_t>(integerValue(element)));
  }
  return out;
}

// --- Configuration.

KVMRKLoggingPolicyConfig::KVMRKLoggingPolicyConfig()
    : defaultMetadataProviderConfiguration(std::make_unique<DefaultMetadataProviderConfiguration>()) {}

void KVMRKLoggingPolicyConfig::updateWithModel(const KVMRKLoggingPolicyModel& model) {
  {
    // Held over the whole rebuild, so code that resolves under this lock sees either the old
    // policy or the new one, not a mix of sections.
    platform::MutexLock resolution(resolutionLock);
    if (auto parsed = mrkParseMarkerValueSection(model.JSONEncodedSamplingConfig, false)) sampleRates.replaceWith(*parsed);
    if (auto parsed = mrkParseMarkerValueSection(model.JSONEncodedSamplingPoliciesConfig, true)) {
      samplingMethods.replaceWith(*parsed);
    }
    if (auto parsed = mrkParseMarkerValueSection(model.JSONEncodedMetadataProviderConfig, true)) {
      metadataMasks.replaceWith(*parsed);
    }
    if (auto parsed = mrkParsePivotsSection(model.JSONEncodedPivotsConfig)) {
      platform::MutexLock lock(pivotsMutex);
      pivots = std::move(*parsed);
    }
    {
      // Parsing happens before the table's lock is taken, so isBlocklisted waits just for the
      // swap.
      auto parsed = mrkParseBlocklistSection(model.JSONEncodedEventBlockListConfig);
      platform::MutexLock lock(blocklistMutex);
      blocklist.clear();
      if (parsed) blocklist = std::move(*parsed);
    }
    if (auto parsed = mrkParseCrashResilienceSection(model.JSONEncodedEventCrashResiliency)) {
      platform::MutexLock lock(crashResilienceMutex);
      crashResilience = std::move(*parsed);
    }
    // Cached resolutions were computed from the old tables, so they must go before resolutionLock
    // is released.
    resolutionCache.clear();
  }
  // Called with resolutionLock released, so a listener may take that lock or read the tables.
  notifyListeners();
}

void KVMRKLoggingPolicyConfig::clear() {
  {
    platform::MutexLock resolution(resolutionLock);
    // The empty braces are a KVMRKMarkerValues with neither default nor values, so later lookups
    // in the table find nothing.
    sampleRates.replaceWith({});
    samplingMethods.replaceWith({});
    metadataMasks.replaceWith({});
    {
      platform::MutexLock lock(pivotsMutex);
      pivots.clear();
    }
    {
      platform::MutexLock lock(blocklistMutex);
      blocklist.clear();
    }
    {
      platform::MutexLock lock(crashResilienceMutex);
      crashResilience.clear();
    }
    resolutionCache.clear();
  }
  notifyListeners();
}

bool KVMRKLoggingPolicyConfig::isBlocklisted(int32_t markerId) const {
  platform::MutexLock lock(blocklistMutex);
  return blocklist.count(markerId) != 0;
}

// Listeners are not compared, so one added twice is told twice per update.
void KVMRKLoggingPolicyConfig::addUpdateListener(std::weak_ptr<KVMRKLoggingPolicyConfigListener> listener) {
  platform::MutexLock lock(listenersMutex_);
  updateListeners_.push_back(std::move(listener));
}

void KVMRKLoggingPolicyConfig::notifyListeners() {
  // The lock stays held during the callbacks, so adding a listener has to wait until the round is
  // over.
  platform::MutexLock lock(listenersMutex_);
  for (size_t i = 0; i < updateListeners_.size();) {
    // The strong reference keeps the listener alive for the length of its callback.
    if (auto listener = updateListeners_[i].lock()) {
      listener->loggingPolicyConfigDidUpdate(*this);
      ++i;
    } else {
      // Erasing moves the next listener to index i, so i is not advanced.
      updateListeners_.erase(updateListeners_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

}  // namespace halvern::perflogger
