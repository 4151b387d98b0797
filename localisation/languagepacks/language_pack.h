// Language packs: the translations a localisation bundle ships as the FlatBuffers resource
// "kvt_language_pack.bin" (schema kvt_language_pack.fbs). A pack maps a string's hash key to a
// variation tree; the variation arguments of a rendered string (gender, number, pronoun pairs)
// pick a path through the tree to the leaf whose text is shown.
//
// Packs come from app bundles, but a damaged file must never take the process down: every pack is
// verified once when it is loaded (depth 64, at most 1,000,000 tables), and a pack that fails
// verification or misses its ids or values cannot be made (KVLanguagePackError). The loader then
// treats the bundle as having no pack, and the caller falls back to the next source.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "localisation/languagepacks/plural_families.h"
#include "platform/app/bundle.h"
#include "platform/base/mutex.h"

namespace halvern::i18n::language_packs {

namespace fb {
struct Node;
struct LanguagePack;
}  // namespace fb

/// Variation types of the argument pairs (type, value).
enum : int32_t { kVariationGender = 0, kVariationNumber = 1, kVariationPronoun = 2 };

/// One key of a variation chain. Each key owns the next one; `match` picks the key's child of a
/// node and continues the walk from there with the next key.
class BaseKey {
 public:
  explicit BaseKey(int32_t value) : value_(value) {}
  virtual ~BaseKey() = default;
  BaseKey(const BaseKey&) = delete;
  BaseKey& operator=(const BaseKey&) = delete;

  /// The node this key (and the keys after it) select below `node`; null when a node is missing.
  [[nodiscard]] virtual const fb::Node* match(const fb::Node* node, bool forceDefault) const = 0;
  /// The branch taken when this key's own child is missing.
  [[nodiscard]] virtual const fb::Node* defaultChild(const fb::Node* node) const = 0;
  /// The key's value already is its default, so its default child has been tried.
  [[nodiscard]] virtual bool isDefault() const = 0;

  [[nodiscard]] int32_t value() const { return value_; }
  [[nodiscard]] const BaseKey* next() const { return next_.get(); }
  void setNext(std::unique_ptr<BaseKey> next) { next_ = std::move(next); }

 protected:
  /// The walk from `child` with the next key; `child` itself when this key is the last one.
  [[nodiscard]] const fb::Node* proceed(const fb::Node* child, bool forceDefault) const;

 private:
  int32_t value_;
  std::unique_ptr<BaseKey> next_;
};

class GenderKey final : public BaseKey {
 public:
  using BaseKey::BaseKey;
  [[nodiscard]] const fb::Node* match(const fb::Node* node, bool forceDefault) const override;
  [[nodiscard]] const fb::Node* defaultChild(const fb::Node* node) const override;
  [[nodiscard]] bool isDefault() const override { return value() == 3; }
};

class ViewerGenderKey final : public BaseKey {
 public:
  using BaseKey::BaseKey;
  [[nodiscard]] const fb::Node* match(const fb::Node* node, bool forceDefault) const override;
  [[nodiscard]] const fb::Node* defaultChild(const fb::Node* node) const override;
  [[nodiscard]] bool isDefault() const override { return value() == 0; }
};

class NumberKey final : public BaseKey {
 public:
  /// `category`: the plural category code of `count` in the pack's locale.
  NumberKey(int32_t category, int32_t count) : BaseKey(category), count_(count) {}
  [[nodiscard]] const fb::Node* match(const fb::Node* node, bool forceDefault) const override;
  [[nodiscard]] const fb::Node* defaultChild(const fb::Node* node) const override;
  [[nodiscard]] bool isDefault() const override;
  [[nodiscard]] int32_t count() const { return count_; }

 private:
  int32_t count_;
};

class PronounKey final : public BaseKey {
 public:
  using BaseKey::BaseKey;
  [[nodiscard]] const fb::Node* match(const fb::Node* node, bool forceDefault) const override;
  [[nodiscard]] const fb::Node* defaultChild(const fb::Node* node) const override;
  [[nodiscard]] bool isDefault() const override { return value() == 3; }
};

/// The walk of a chain from `node`: each key tries its own child; when that gives nothing and the
/// key is not already at its default, the walk goes on from the key's default child with the next
/// key. Null when a node is missing.
[[nodiscard]] const fb::Node* walkVariations(const BaseKey* key, const fb::Node* node, bool forceDefault);

}  // namespace halvern::i18n::language_packs

/// A pack that cannot be used: failed verification, missing ids or values, lengths differing.
class KVLanguagePackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The variation arguments of a rendered string: (type, value) pairs, read as 32-bit integers.
using KVVariationArguments = std::span<const int64_t>;

/// One loaded pack. Immutable after construction; the map's keys point into the kept buffer.
class KVFlatBufferLanguagePack {
 public:
  /// Throws KVLanguagePackError with the texts the pack format's tooling knows. `shouldVerifyBuffer`
  /// false is only for buffers this process built itself (benchmarks); anything read from a file
  /// is verified.
  KVFlatBufferLanguagePack(std::shared_ptr<const std::string> data, std::string_view kvLocale,
                           bool shouldVerifyBuffer, bool forceDefault = false);
  ~KVFlatBufferLanguagePack();
  KVFlatBufferLanguagePack(const KVFlatBufferLanguagePack&) = delete;
  KVFlatBufferLanguagePack& operator=(const KVFlatBufferLanguagePack&) = delete;

  /// The text of the leaf the arguments select; "" for an unknown hash key or no leaf.
  [[nodiscard]] std::string_view stringByHash(std::string_view hashKey, KVVariationArguments arguments) const;
  [[nodiscard]] size_t count() const { return index_.size(); }

 private:
  std::shared_ptr<const std::string> data_;
  const halvern::i18n::language_packs::fb::LanguagePack* root_ = nullptr;
  std::unordered_map<std::string_view, uint32_t> index_;
  std::unique_ptr<halvern::i18n::variations::CLDRNumberType> rule_;
  bool forceDefault_;
};

/// The process-wide loader: one pack per localisation bundle, loaded on first use and kept.
class KVBundledLanguagePackLoader {
 public:
  static constexpr const char* kResourceName = "kvt_language_pack";
  static constexpr const char* kResourceType = "bin";

  [[nodiscard]] static KVBundledLanguagePackLoader& sharedInstance();

  /// The translation of `hashKey` in `bundle`'s pack; nullopt without a bundle, without a usable
  /// pack, for an unknown key or without a leaf for the arguments.
  [[nodiscard]] std::optional<std::string> getStringByHash(std::string_view hashKey, KVVariationArguments arguments,
                                                           const platform::Ref<platform::Bundle>& bundle,
                                                           std::string_view kvLocale);
  /// The bundle's pack, verified; null when it has none or it cannot be used.
  [[nodiscard]] static std::shared_ptr<const KVFlatBufferLanguagePack> loadLanguagePackFromBundle(
      const platform::Bundle& bundle, std::string_view kvLocale);
  [[nodiscard]] static std::optional<std::string> getStringByHash(std::string_view hashKey,
                                                                  KVVariationArguments arguments,
                                                                  const KVFlatBufferLanguagePack* pack);

  /// Forgets the loaded packs, as a fresh process would start.
  void resetForTesting();

 private:
  platform::Mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const KVFlatBufferLanguagePack>> packs_;
};

/// The force-default flag of socket 0x1DE79F72 (off when the socket is empty).
[[nodiscard]] bool KVLanguagePackForceDefaultFlag();
