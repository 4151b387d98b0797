/*
 * Finds translated text in FlatBuffers language packs and caches the loaded packs. The loader
 * reads a bundle's pack file on first use, has it checked and indexed by hash key, and holds it by
 * resource path under a mutex. For a lookup the pack turns type and value pairs into a chain of
 * keys, and walkVariations leads that chain down a tree of nodes to the one whose text is
 * returned. An empty view stands for a miss, which the loader turns into nullopt so that its
 * caller can fall back.
 */
#include "localisation/languagepacks/language_pack.h"

#include <flatbuffers/flatbuffers.h>

#include "localisation/languagepacks/kvt_language_pack_generated.h"  // generated
#include "platform/files/file_system.h"
#include "registry/socket_records.h"

namespace halvern::i18n::language_packs {

using variations::kPluralFew;
using variations::kPluralMany;
using variations::kPluralOne;
using variations::kPluralOther;
using variations::kPluralTwo;
using variations::kPluralZero;

const fb::Node* BaseKey::proceed(const fb::Node* child, bool forceDefault) const {
  if (next_ == nullptr) return child;
  return walkVariations(next_.get(), child, forceDefault);
}

// Each key tries its own branch with the rest of the chain, then the default branch. With a number
// key of category "few" followed by a gender key, number_few is searched by gender first; if that
// gives null, number_default is searched with the same gender key.
const fb::Node* walkVariations(const BaseKey* key, const fb::Node* node, bool forceDefault) {
  // The verifier bounds a tree's depth, and each step of this loop descends one level, so the
  // recursion through `proceed` stays within the tree's depth times the chain's length.
  while (key != nullptr && node != nullptr) {
    // A default key's match has already searched the default child, as NumberKey does for
    // kPluralOther. Its null is final, since another round would search the same subtree.
    if (const fb::Node* found = key->match(node, forceDefault); found != nullptr || key->isDefault()) return found;
    node = key->defaultChild(node);
    key = key->next();
  }
  return node;
}

// A missing branch gives null instead of the default one: walkVariations does the falling back, so
// that the remaining keys are tried again below the default.
const fb::Node* GenderKey::match(const fb::Node* node, bool forceDefault) const {
  const fb::Node* child = forceDefault ? node->gender_default()
                          : value() == 1 ? node->gender_1()
                          : value() == 2 ? node->gender_2()
                                         : node->gender_default();
  return child == nullptr ? nullptr : proceed(child, forceDefault);
}
const fb::Node* GenderKey::defaultChild(const fb::Node* node) const { return node->gender_default(); }

// Takes the default branch whatever its value or `forceDefault`: the key steps over the
// viewer-gender level, so that the keys after it meet the levels meant for them.
const fb::Node* ViewerGenderKey::match(const fb::Node* node, bool forceDefault) const {
  const fb::Node* child = node->gender_default();
  return child == nullptr ? nullptr : proceed(child, forceDefault);
}
const fb::Node* ViewerGenderKey::defaultChild(const fb::Node* node) const { return node->gender_default(); }

const fb::Node* NumberKey::match(const fb::Node* node, bool forceDefault) const {
  // A plural category may cover more counts than 1 (Russian puts 21 in "one"), so the exact branch
  // is tried first. If nothing below it fits, the category is tried as usual. `forceDefault` does
  // not change the branch here and is just handed on.
  if (count_ == 1) {
    if (const fb::Node* exact = node->number_exactly_one()) {
      if (const fb::Node* found = proceed(exact, forceDefault)) return found;
    }
  }
  const fb::Node* child = nullptr;
  switch (value()) {
    case kPluralOne: child = node->number_one(); break;
    case kPluralTwo: child = node->number_two(); break;
    case kPluralMany: child = node->number_many(); break;
    case kPluralZero: child = node->number_zero(); break;
    case kPluralFew: child = node->number_few(); break;
    default: child = node->number_default(); break;
  }
  return child == nullptr ? nullptr : proceed(child, forceDefault);
}
const fb::Node* NumberKey::defaultChild(const fb::Node* node) const { return node->number_default(); }
bool NumberKey::isDefault() const { return value() == kPluralOther; }

// Unlike in GenderKey, 0 has a branch of its own here.
const fb::Node* PronounKey::match(const fb::Node* node, bool forceDefault) const {
  const fb::Node* child = forceDefault ? node->pronoun_default()
                          : value() == 2 ? node->pronoun_2()
                          : value() == 1 ? node->pronoun_1()
                          : value() == 0 ? node->pronoun_0()
                                         : node->pronoun_default();
  return child == nullptr ? nullptr : proceed(child, forceDefault);
}
const fb::Node* PronounKey::defaultChild(const fb::Node* node) const { return node->pronoun_default(); }

}  // namespace halvern::i18n::language_packs

namespace lp = halvern::i18n::language_packs;

namespace {

// FlatBuffers' verifier limits for packs: deep enough for any real variation tree (a chain has
// at most a few keys), small enough that the walk's recursion cannot exhaust the stack.
constexpr flatbuffers::uoffset_t kMaxDepth = 64;
constexpr flatbuffers::uoffset_t kMaxTables = 1000000;

}  // namespace

KVFlatBufferLanguagePack::KVFlatBufferLanguagePack(std::shared_ptr<const std::string> data, std::string_view kvLocale,
                                                   bool shouldVerifyBuffer, bool forceDefault)
    : data_(std::move(data)), forceDefault_(forceDefault) {
  const std::string size = std::to_string(data_ ? data_->size() : 0);
  const auto* bytes = data_ ? reinterpret_cast<const uint8_t*>(data_->data()) : nullptr;
  // Without verification a buffer must at least hold its root offset.
  if (bytes == nullptr || data_->size() < sizeof(flatbuffers::uoffset_t))
    throw KVLanguagePackError("Failed verifying flatbuffer language pack. Buffer size: " + size);
  if (shouldVerifyBuffer) {
    // Has to come before the root is read, because the offsets inside the buffer are followed
    // unchecked afterwards.
    flatbuffers::Verifier verifier(bytes, data_->size(), kMaxDepth, kMaxTables);
    if (!lp::fb::VerifyLanguagePackBuffer(verifier))
      throw KVLanguagePackError("Failed verifying flatbuffer language pack. Buffer size: " + size);
  }
  rule_ = halvern::i18n::variations::pluralRuleForLocale(kvLocale);
  root_ = lp::fb::GetLanguagePack(bytes);
  const auto* ids = root_->resource_ids();
  const auto* values = root_->resource_values();
  if (ids == nullptr || values == nullptr)
    throw KVLanguagePackError(
        "Error loading flatbuffer language pack. Resource ids or resource values are not present. Buffer size: " + size);
  // The two lists are parallel: index_ stores a position in the ids that is later used to read the
  // values, so differing lengths could lead to a read past the end.
  if (ids->size() != values->size())
    throw KVLanguagePackError("Error loading flatbuffer language pack. The sizes of resource ids (" +
                              std::to_string(ids->size()) + ") and resource values (" +
                              std::to_string(values->size()) + ") do not match. Buffer size: " + size);
  index_.reserve(ids->size());
  for (flatbuffers::uoffset_t i = 0; i < ids->size(); ++i)
    index_.insert_or_assign(ids->Get(i)->string_view(), static_cast<uint32_t>(i));  // a later duplicate wins
}

KVFlatBufferLanguagePack::~KVFlatBufferLanguagePack() = default;

// The returned view points into data_, so it is valid only while the pack lives. Keys are chained
// in argument order, which has to match the order of the levels in the tree, since the walk spends
// one key per level.
std::string_view KVFlatBufferLanguagePack::stringByHash(std::string_view hashKey, KVVariationArguments arguments) const {
  std::unique_ptr<lp::BaseKey> chain;
  lp::BaseKey* last = nullptr;
  auto append = [&](std::unique_ptr<lp::BaseKey> key) {
    lp::BaseKey* raw = key.get();
    if (last == nullptr) {
      chain = std::move(key);
    } else {
      last->setNext(std::move(key));
    }
    last = raw;
  };
  if (arguments.size() >= 2) {
    // A last argument without a partner is ignored, and a pair of unknown type adds no key.
    for (size_t i = 0; i + 1 < arguments.size(); i += 2) {
      const auto type = static_cast<int32_t>(arguments[i]);
      const auto value = static_cast<int32_t>(arguments[i + 1]);
      if (type == lp::kVariationGender) {
        append(std::make_unique<lp::GenderKey>(value));
      } else if (type == lp::kVariationNumber) {
        append(std::make_unique<lp::NumberKey>(rule_->category(value), value));
      } else if (type == lp::kVariationPronoun) {
        append(std::make_unique<lp::PronounKey>(value));
      }
    }
  }
  auto found = index_.find(hashKey);
  if (found == index_.end()) return {};
  const lp::fb::Node* node = root_->resource_values()->Get(found->second);
  if (node == nullptr) return {};
  // The viewer-gender level sits at the top of an entry's tree, so its key goes in front of those
  // from the arguments.
  if (node->varies_by_viewer_gender()) {
    auto viewer = std::make_unique<lp::ViewerGenderKey>(0);
    viewer->setNext(std::move(chain));
    chain = std::move(viewer);
  }
  const lp::fb::Node* result = chain ? lp::walkVariations(chain.get(), node, forceDefault_) : node;
  // A walk can end on an inner node without text, for instance with fewer keys than levels; that
  // counts as a miss.
  if (result == nullptr || result->text() == nullptr) return {};
  return result->text()->string_view();
}

// The bundled loader reads this when it loads a pack, and the pack keeps the answer, so a later
// change does not reach packs already cached.
bool KVLanguagePackForceDefaultFlag() {
  for (const FunctionRecord& record : socketRecords<FunctionRecord>(0x1DE79F72)) {
    if (record.function == -1) continue;
    return XPluginsInvokeFunctionIndex<bool()>(record.function);
  }
  return false;
}

KVBundledLanguagePackLoader& KVBundledLanguagePackLoader::sharedInstance() {
  static auto* loader = new KVBundledLanguagePackLoader();  // lives until the process ends
  return *loader;
}

std::optional<std::string> KVBundledLanguagePackLoader::getStringByHash(std::string_view hashKey,
                                                                       KVVariationArguments arguments,
                                                                       const platform::Ref<platform::Bundle>& bundle,
                                                                       std::string_view kvLocale) {
  if (!bundle) return std::nullopt;
  // Held through loading and lookup, so two threads cannot load the same pack twice, and the cache
  // cannot be cleared while a text is being copied from it.
  platform::MutexLock lock(mutex_);
  // The locale is not part of the key: a cached pack keeps the plural rule of the locale it was
  // first loaded with.
  const std::string& key = bundle->resourcePath();
  auto cached = packs_.find(key);
  if (cached == packs_.end()) {
    auto pack = loadLanguagePackFromBundle(*bundle, kvLocale);
    // A failure is not remembered; the next lookup tries the file again.
    if (!pack) return std::nullopt;
    cached = packs_.emplace(key, std::move(pack)).first;
  }
  return getStringByHash(hashKey, arguments, cached->second.get());
}

std::shared_ptr<const KVFlatBufferLanguagePack> KVBundledLanguagePackLoader::loadLanguagePackFromBundle(
    const platform::Bundle& bundle, std::string_view kvLocale) {
  auto path = bundle.pathForResource(kResourceName, kResourceType);
  if (!path) return nullptr;
  // The bundle's own pack (a few MiB): a regular file of at most the cap; a FIFO or a device in its
  // place is no pack, and is never waited on.
  constexpr uint64_t kMaxPackFileBytes = 256 << 20;
  auto contents = platform::fs::readFile(*path, {.maxBytes = kMaxPackFileBytes});
  if (!contents) return nullptr;
  try {
    return std::make_shared<const KVFlatBufferLanguagePack>(std::make_shared<const std::string>(std::move(*contents)),
                                                            kvLocale, true, KVLanguagePackForceDefaultFlag());
  } catch (const KVLanguagePackError&) {
    // A damaged pack is no pack: the caller falls back to the next source of the text.
    return nullptr;
  }
}

std::optional<std::string> KVBundledLanguagePackLoader::getStringByHash(std::string_view hashKey,
                                                                       KVVariationArguments arguments,
                                                                       const KVFlatBufferLanguagePack* pack) {
  if (pack == nullptr) return std::nullopt;
  std::string_view text = pack->stringByHash(hashKey, arguments);
  if (text.empty()) return std::nullopt;
  // Copied because the view points into the pack's buffer, and the caller uses the text after the
  // lock is released.
  return std::string(text);
}

void KVBundledLanguagePackLoader::resetForTesting() {
  // Lookups after this read the pack files again.
  platform::MutexLock lock(mutex_);
  packs_.clear();
}
