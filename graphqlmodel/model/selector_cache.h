// Selector hashing and the process-wide selector cache of GraphQL models.
//
// A model answers accessors by looking a selector name up in its model info. Two optional aids make
// that cheaper, each switched on per model from the model settings: a 32-bit hash of the selector
// name that lets the lookup binary-search the generated tables (whose rows are sorted by that
// hash), and a cache that remembers, per model info and selector name, what the lookup found and
// the signature it produced.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "graphqlmodel/model/model_info.h"
#include "platform/base/mutex.h"

// Accessor forms: the name ends with "IsNonNull", ends with "Value", or neither.
enum XQSelectorForm : int64_t { kXQSelectorIsNonNull = 0, kXQSelectorValue = 1, kXQSelectorPlain = 2 };

// The form of a name and the length of the name without its suffix ("Value" is tested first).
struct XQSelectorSuffix {
  int64_t form;
  size_t baseLength;
};
XQSelectorSuffix XQSelectorSuffixOfName(std::string_view name);

// The hash of a selector name: h = h * 31 + c over its bytes, each byte a signed 8-bit value,
// wrapping modulo 2^32.
int32_t XQSelectorNameHash(std::string_view name);

// The form of a name and its hashes in one pass: `fullHash` of the whole name and `baseHash` of
// the name without its recognised suffix (0 for the plain form).
struct XQSelectorHashInfo {
  int64_t form = kXQSelectorIsNonNull;
  // Base hash in the high 32 bits, full hash in the low 32 bits.
  uint64_t word = 0;

  int32_t fullHash() const { return static_cast<int32_t>(static_cast<uint32_t>(word)); }
  int32_t baseHash() const { return static_cast<int32_t>(static_cast<uint32_t>(word >> 32)); }
};
XQSelectorHashInfo XQSelectorHashInfoForName(std::string_view name);

// What a lookup found for one selector, with the signature made for it. Exactly one of the four
// rows is set; conversion, "to" and feature entries carry the Value form.
class FieldInfoForSelector {
 public:
  FieldInfoForSelector(const XQGraphQLModelFieldInfo* fieldInfo, int64_t selectorType, std::string methodSignature)
      : FieldInfoForSelector(fieldInfo, selectorType, nullptr, nullptr, nullptr, std::move(methodSignature)) {}
  static std::shared_ptr<const FieldInfoForSelector> withToFieldInfo(const XQGraphQLModelFieldInfo* row,
                                                                     std::string methodSignature);
  static std::shared_ptr<const FieldInfoForSelector> withConversionInfo(const XQGraphQLModelConversionInfo* row,
                                                                        std::string methodSignature);
  static std::shared_ptr<const FieldInfoForSelector> withFeatureInfo(const XQGraphQLModelFeatureInfo* row,
                                                                     std::string methodSignature);

  const XQGraphQLModelFieldInfo* fieldInfo() const { return fieldInfo_; }
  int64_t selectorType() const { return selectorType_; }
  const XQGraphQLModelFieldInfo* toFieldInfo() const { return toFieldInfo_; }
  const XQGraphQLModelConversionInfo* conversionInfo() const { return conversionInfo_; }
  const XQGraphQLModelFeatureInfo* featureInfo() const { return featureInfo_; }
  const std::string& methodSignature() const { return methodSignature_; }

 private:
  FieldInfoForSelector(const XQGraphQLModelFieldInfo* fieldInfo, int64_t selectorType,
                       const XQGraphQLModelFieldInfo* toFieldInfo, const XQGraphQLModelConversionInfo* conversionInfo,
                       const XQGraphQLModelFeatureInfo* featureInfo, std::string methodSignature)
      : fieldInfo_(fieldInfo),
        selectorType_(selectorType),
        toFieldInfo_(toFieldInfo),
        conversionInfo_(conversionInfo),
        featureInfo_(featureInfo),
        methodSignature_(std::move(methodSignature)) {}

  const XQGraphQLModelFieldInfo* fieldInfo_;
  int64_t selectorType_;
  const XQGraphQLModelFieldInfo* toFieldInfo_;
  const XQGraphQLModelConversionInfo* conversionInfo_;
  const XQGraphQLModelFeatureInfo* featureInfo_;
  std::string methodSignature_;
};

// Model info → selector name → entry, under one lock that is never held while calling out. Entries
// are immutable and never evicted. The cache keeps its own copy of each name: callers' selector
// texts need not outlive the call.
class XQGraphQLModelInfoFieldSelectorCache {
 public:
  static XQGraphQLModelInfoFieldSelectorCache& sharedInstance();

  std::shared_ptr<const FieldInfoForSelector> fieldInfoForSelector(const XQGraphQLModelInfo* modelInfo,
                                                                   std::string_view selector) const;
  // Replaces (and releases) an entry already recorded for the selector.
  void addEntry(const XQGraphQLModelInfo* modelInfo, std::string_view selector,
                std::shared_ptr<const FieldInfoForSelector> entry);

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  using Entries = std::unordered_map<std::string, std::shared_ptr<const FieldInfoForSelector>, NameHash, std::equal_to<>>;

  mutable platform::Mutex lock_;
  std::unordered_map<const XQGraphQLModelInfo*, Entries> cache_;
};
