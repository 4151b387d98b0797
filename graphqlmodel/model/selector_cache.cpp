// Selector hashing and the selector cache (selector_cache.h).
#include "graphqlmodel/model/selector_cache.h"

namespace {

// Hashes selector names, splits off the suffix that gives a selector its form, and keeps the
// resolved entry for each pair of model info and selector. The hashing functions are pure and need
// no lock, while lookups and additions in the shared cache take its lock. Entries are handed out
// as shared pointers to const, so a caller can go on using one after it has been replaced.
constexpr std::string_view kSelectorValueSuffix = "Value";
constexpr std::string_view kSelectorIsNonNullSuffix = "IsNonNull";

}  // namespace

// Multiplies by 31 and adds each byte, wrapping modulo 2^32: "ab" gives 97 * 31 + 98 = 3105. The
// empty name gives 0.
int32_t XQSelectorNameHash(std::string_view name) {
  uint32_t h = 0;
  // Bytes count as signed whatever the platform's char is: 0xC3 adds -61, so names outside ASCII
  // hash the same everywhere.
  for (const char c : name) h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
  return static_cast<int32_t>(h);
}

// The second value is the length of the name without its suffix: "nameIsNonNull" gives 13 - 9 = 4.
// A name that is just "Value" has base length 0.
XQSelectorSuffix XQSelectorSuffixOfName(std::string_view name) {
  if (name.ends_with(kSelectorValueSuffix)) return {kXQSelectorValue, name.size() - kSelectorValueSuffix.size()};
  if (name.ends_with(kSelectorIsNonNullSuffix)) return {kXQSelectorIsNonNull, name.size() - kSelectorIsNonNullSuffix.size()};
  return {kXQSelectorPlain, name.size()};
}

XQSelectorHashInfo XQSelectorHashInfoForName(std::string_view name) {
  const size_t n = name.size();
  const auto [form, baseLength] = XQSelectorSuffixOfName(name);
  // One pass: the base hash is taken on the way when the walk reaches the suffix.
  uint32_t h = 0, base = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i == baseLength && form != kXQSelectorPlain) base = h;
    h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(name[i])));
  }
  // The base hash goes in the high half and the full hash in the low half. For "abValue" the high
  // half is 3105, the hash of "ab"; for a plain name it is 0.
  return XQSelectorHashInfo{form, (static_cast<uint64_t>(base) << 32) | h};
}

std::shared_ptr<const FieldInfoForSelector> FieldInfoForSelector::withToFieldInfo(const XQGraphQLModelFieldInfo* row,
                                                                                  std::string methodSignature) {
  return std::shared_ptr<const FieldInfoForSelector>(
      new FieldInfoForSelector(nullptr, kXQSelectorValue, row, nullptr, nullptr, std::move(methodSignature)));
}

std::shared_ptr<const FieldInfoForSelector> FieldInfoForSelector::withConversionInfo(
    const XQGraphQLModelConversionInfo* row, std::string methodSignature) {
  return std::shared_ptr<const FieldInfoForSelector>(
      new FieldInfoForSelector(nullptr, kXQSelectorValue, nullptr, row, nullptr, std::move(methodSignature)));
}

std::shared_ptr<const FieldInfoForSelector> FieldInfoForSelector::withFeatureInfo(const XQGraphQLModelFeatureInfo* row,
                                                                                  std::string methodSignature) {
  return std::shared_ptr<const FieldInfoForSelector>(
      new FieldInfoForSelector(nullptr, kXQSelectorValue, nullptr, nullptr, row, std::move(methodSignature)));
}

XQGraphQLModelInfoFieldSelectorCache& XQGraphQLModelInfoFieldSelectorCache::sharedInstance() {
  static auto* instance = new XQGraphQLModelInfoFieldSelectorCache();  // lives until the process ends
  return *instance;
}

// Null means that nothing is cached for this pair. The pointer is copied while the lock is held.
std::shared_ptr<const FieldInfoForSelector> XQGraphQLModelInfoFieldSelectorCache::fieldInfoForSelector(
    const XQGraphQLModelInfo* modelInfo, std::string_view selector) const {
  platform::MutexLock guard(lock_);
  const auto entries = cache_.find(modelInfo);
  if (entries == cache_.end()) return nullptr;
  const auto entry = entries->second.find(selector);
  return entry == entries->second.end() ? nullptr : entry->second;
}

void XQGraphQLModelInfoFieldSelectorCache::addEntry(const XQGraphQLModelInfo* modelInfo, std::string_view selector,
                                                    std::shared_ptr<const FieldInfoForSelector> entry) {
  std::shared_ptr<const FieldInfoForSelector> previous;  // released after the lock
  platform::MutexLock guard(lock_);
  // Creates the model's table on its first entry.
  Entries& entries = cache_[modelInfo];
  if (entries.empty()) entries.max_load_factor(1.0f);
  const auto found = entries.find(selector);
  if (found != entries.end()) {
    // An existing entry is replaced, so the latest addition wins.
    previous = std::exchange(found->second, std::move(entry));
  } else {
    // The key is copied, so the caller's selector text need not outlive the call.
    entries.emplace(std::string(selector), std::move(entry));
  }
}
