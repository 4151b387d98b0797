// Cairn, the layered key-value store: what a client holds. A container names who uses the store
// (its attribution), carries extension values, and talks to the top layer of a stack
// (cairn_layers.h). Every read and write passes the container's attribution down; layers never
// change it. Values are copied when they enter a container, so later changes by the caller never
// reach the store.
//
// Keys are objects (text for every stack of this system); a null value means removal. Errors:
// domain "QMCairn", code 3 when no value exists for a key; layers decorate the errors they make
// or forward with the key ("QMCairnErrorKey") and "<layer class>.<layer identifier>"
// ("QMCairnErrorLayerDescription").
//
// Containers add no locking: thread safety is that of their layer stack.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/devirtualized_value_object.h"
#include "foundation/queue_scheduler.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/objects/object.h"

inline constexpr const char* kQMCairnErrorDomain = "QMCairn";
inline constexpr long long kQMCairnErrorNoValue = 3;
inline constexpr const char* kQMCairnErrorKey = "QMCairnErrorKey";
inline constexpr const char* kQMCairnErrorLayerDescription = "QMCairnErrorLayerDescription";
/// The platform's file errors that layers report when the failure they saw carries none.
inline constexpr const char* kQMCairnCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr long long kQMCairnFileWriteUnknownError = 512;
inline constexpr long long kQMCairnFileReadUnknownError = 256;

/// The shared "no value" error (made once per process).
[[nodiscard]] const platform::Ref<platform::Error>& QMCairnNoValueError();

/// Completion of a write or flush: null on success.
using QMCairnCompletion = std::function<void(const platform::Ref<platform::Error>& error)>;

/// Names a container: a UUID. Immutable; equal when the UUIDs are.
class QMCairnContainerIdentifier final : public platform::Object, public platform::Coding {
 public:
  /// Null when `uuid` is not a UUID.
  [[nodiscard]] static platform::Ref<QMCairnContainerIdentifier> withUUIDString(std::string_view uuid);
  /// The all-zero identifier "00000000-0000-0000-0000-000000000000" that both stacks use.
  [[nodiscard]] static platform::Ref<QMCairnContainerIdentifier> zero();
  static void registerForCoding();

  /// Upper-case UUID text.
  [[nodiscard]] const std::string& UUIDString() const { return value_; }

  [[nodiscard]] std::string className() const override { return "QMCairnContainerIdentifier"; }
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  [[nodiscard]] std::string descriptionWithIndent(unsigned) const override { return value_; }
  [[nodiscard]] platform::Id copy() const override { return self(); }
  [[nodiscard]] std::string classForCoder() const override { return className(); }
  void encodeWithCoder(platform::Coder& coder) const override;

  explicit QMCairnContainerIdentifier(std::string uuid) : value_(std::move(uuid)) {}

 private:
  std::string value_;
};

/// Who uses a store: an immutable devirtualized record of four fields, compared, hashed and coded
/// field by field.
class QMCairnAttribution final : public foundation::QMDevirtualizedValueObject {
 public:
  platform::Ref<QMCairnContainerIdentifier> identifier;
  platform::Ref<platform::String> consumer;
  platform::Ref<platform::String> owner;
  platform::Ref<platform::String> contents;

  [[nodiscard]] static platform::Ref<QMCairnAttribution> make(platform::Ref<QMCairnContainerIdentifier> identifier,
                                                              std::string consumer, std::string owner,
                                                              std::string contents);
  static void registerForCoding();

  [[nodiscard]] const foundation::FieldTable& fieldTable() const override {
    return classInfo<QMCairnAttribution>();
  }
  [[nodiscard]] static const foundation::FieldTable& internal_classInfo();
  [[nodiscard]] std::string className() const override { return "QMCairnAttribution"; }
};

/// The key of one extension value: a getter's selector name.
class QMCairnExtensionKey final : public platform::Object {
 public:
  explicit QMCairnExtensionKey(std::string selectorName) : name_(std::move(selectorName)) {}
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] std::string className() const override { return "QMCairnExtensionKey"; }
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override { return std::hash<std::string>()(name_); }
  [[nodiscard]] std::string descriptionWithIndent(unsigned) const override { return name_; }
  [[nodiscard]] platform::Id copy() const override { return self(); }

 private:
  std::string name_;
};

/// Extension values by getter: a getter (a selector without ':') answers the value mapped to its
/// key; any other selector is not recognised.
class QMCairnExtensions final : public platform::Object {
 public:
  /// `mapping` (extension key → value) is copied; null means empty.
  explicit QMCairnExtensions(const platform::Ref<platform::Dictionary>& mapping = nullptr);

  /// The value of the getter `selectorName`. Throws kInvalidArgumentException ("unrecognized
  /// selector") when the selector is no getter or the mapping has no value for it.
  [[nodiscard]] platform::Id valueForGetter(std::string_view selectorName) const;
  [[nodiscard]] bool respondsToSelector(std::string_view selectorName) const;
  [[nodiscard]] const platform::Ref<platform::Dictionary>& mapping() const { return mapping_; }

  [[nodiscard]] std::string className() const override { return "QMCairnExtensions"; }

 private:
  platform::Ref<platform::Dictionary> mapping_;
};

class QMCairnLayer;

/// Reads through the top layer of a stack with the container's attribution.
class QMCairnReadableKeyedContainer : public platform::Object {
 public:
  using DictionaryRepresentationHandler =
      std::function<platform::Ref<platform::Dictionary>(const platform::Ref<QMCairnAttribution>& attribution)>;

  QMCairnReadableKeyedContainer(platform::Ref<QMCairnAttribution> attribution,
                                platform::Ref<QMCairnExtensions> extensions, platform::Ref<QMCairnLayer> layer);

  [[nodiscard]] const platform::Ref<QMCairnAttribution>& attribution() const { return attribution_; }
  /// The attribution's identifier; null without attribution.
  [[nodiscard]] platform::Ref<QMCairnContainerIdentifier> identifier() const;
  [[nodiscard]] const platform::Ref<QMCairnLayer>& layer() const { return layer_; }
  [[nodiscard]] const platform::Ref<QMCairnExtensions>& extensions() const { return extensions_; }
  /// Set once, while the container is built.
  void setDictionaryRepresentationHandler(DictionaryRepresentationHandler handler) {
    dictionaryRepresentationHandler_ = std::move(handler);
  }

  /// The value, or null with the layer's error.
  [[nodiscard]] platform::Id objectForKey(const platform::Id& key, platform::Ref<platform::Error>* error = nullptr) const;
  [[nodiscard]] platform::Id objectForKey(std::string_view key, platform::Ref<platform::Error>* error = nullptr) const;
  [[nodiscard]] platform::Id objectForKeyedSubscript(const platform::Id& key) const { return objectForKey(key); }
  [[nodiscard]] platform::Ref<platform::Set> allKeys() const;
  [[nodiscard]] size_t count() const { return allKeys()->count(); }
  [[nodiscard]] platform::Ref<platform::Array> allValues() const;
  /// The handler's dictionary when there is a handler; otherwise every key of `allKeys` read.
  [[nodiscard]] platform::Ref<platform::Dictionary> dictionaryRepresentation() const;

  [[nodiscard]] std::string className() const override { return "QMCairnReadableKeyedContainer"; }
  /// Another readable container with an equal key set whose values are equal key by key.
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override { return count(); }

 private:
  platform::Ref<QMCairnAttribution> attribution_;
  platform::Ref<QMCairnExtensions> extensions_;
  platform::Ref<QMCairnLayer> layer_;
  DictionaryRepresentationHandler dictionaryRepresentationHandler_;
};

/// A readable container that also writes.
class QMCairnWritableKeyedContainer final : public QMCairnReadableKeyedContainer {
 public:
  using QMCairnReadableKeyedContainer::QMCairnReadableKeyedContainer;

  /// Sends a copy of `value` (null removes) to the layer; `completion` gets the layer's result.
  void sendValue(const platform::Id& value, const platform::Id& key, QMCairnCompletion completion = {});
  void sendValue(const platform::Id& value, std::string_view key, QMCairnCompletion completion = {});
  void setObjectForKeyedSubscript(const platform::Id& value, const platform::Id& key) { sendValue(value, key); }
  /// Flushes the stack; when it completes, `completion` (if any) is scheduled on `scheduler`
  /// with the flush error.
  void flushWithCompletionScheduler(const std::shared_ptr<QMScheduler>& scheduler, QMCairnCompletion completion = {});

  [[nodiscard]] std::string className() const override { return "QMCairnWritableKeyedContainer"; }
};
