/*
 * Gives clients of a layered key-value store their handle on it: a container pairs an attribution
 * with the top layer and passes that attribution along with each read, write and flush. Reads of a
 * single value funnel into one `objectForKey` overload, and the bulk views and equality are built
 * from it plus `allKeys`, so they see the store as it is at the time of each call. Writes and
 * flushes report through completions. The identifier and attribution are value objects that can be
 * archived once their classes are registered.
 */
#include "session/cairn/cairn_container.h"

#include <algorithm>
#include <cctype>

#include "platform/objects/uuid.h"
#include "session/cairn/cairn_layers.h"

using platform::cast;
using platform::Id;
using platform::Ref;

const Ref<platform::Error>& QMCairnNoValueError() {
  static const Ref<platform::Error> error = platform::Error::make(kQMCairnErrorDomain, kQMCairnErrorNoValue);
  return error;
}

// --- Container identifier ----------------------------------------------------------------------

Ref<QMCairnContainerIdentifier> QMCairnContainerIdentifier::withUUIDString(std::string_view uuid) {
  std::string text(uuid);
  if (!platform::isUUIDString(text)) return nullptr;
  // Equality and hash compare the raw text, so upper-casing here makes two spellings of one UUID
  // equal: "ab" and "AB" digits end up alike. The lambda takes `unsigned char` because `toupper`
  // is undefined for negative values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return std::make_shared<QMCairnContainerIdentifier>(std::move(text));
}

Ref<QMCairnContainerIdentifier> QMCairnContainerIdentifier::zero() {
  // Built once, so callers share one object; even the fallback identifier stays the same for the
  // life of the process.
  static const Ref<QMCairnContainerIdentifier> identifier = [] {
    auto parsed = withUUIDString("00000000-0000-0000-0000-000000000000");
    return parsed ? parsed : withUUIDString(platform::newUUIDString());
  }();
  return identifier;
}

void QMCairnContainerIdentifier::registerForCoding() {
  platform::CodingRegistry::registerClass("QMCairnContainerIdentifier", "NSObject",
                                          [](const platform::Coder& coder) -> Id {
                                            // The key "value" must match the one `encodeWithCoder`
                                            // writes. Decoding goes through `withUUIDString`, so
                                            // archived text that is no UUID yields null instead of
                                            // a malformed identifier.
                                            auto text = cast<platform::String>(coder.decodeObjectOfClass("NSString", "value"));
                                            return text ? withUUIDString(text->utf8()) : nullptr;
                                          });
}

bool QMCairnContainerIdentifier::isEqual(const platform::Object& other) const {
  auto* identifier = dynamic_cast<const QMCairnContainerIdentifier*>(&other);
  return identifier && identifier->value_ == value_;
}

size_t QMCairnContainerIdentifier::hash() const { return std::hash<std::string>()(value_); }

void QMCairnContainerIdentifier::encodeWithCoder(platform::Coder& coder) const {
  coder.encodeObject(platform::str(value_), "value");
}

// --- Attribution --------------------------------------------------------------------------------

Ref<QMCairnAttribution> QMCairnAttribution::make(Ref<QMCairnContainerIdentifier> identifier, std::string consumer,
                                                 std::string owner, std::string contents) {
  auto attribution = std::make_shared<QMCairnAttribution>();
  attribution->identifier = std::move(identifier);
  attribution->consumer = platform::str(std::move(consumer));
  attribution->owner = platform::str(std::move(owner));
  attribution->contents = platform::str(std::move(contents));
  // Called last, once all four fields are set; the record is treated as immutable from here on.
  attribution->finishInit();
  return attribution;
}

const foundation::FieldTable& QMCairnAttribution::internal_classInfo() {
  // Comparison, hashing and coding work from this table, so a field added to the class takes part
  // in them only when it is listed here too.
  static const auto table = foundation::FieldTable::of<QMCairnAttribution>({
      foundation::field("identifier", &QMCairnAttribution::identifier, {"QMCairnContainerIdentifier"}),
      foundation::field("consumer", &QMCairnAttribution::consumer),
      foundation::field("owner", &QMCairnAttribution::owner),
      foundation::field("contents", &QMCairnAttribution::contents),
  });
  return table;
}

void QMCairnAttribution::registerForCoding() {
  // Registers the nested identifier class as well, so one call covers both classes found in an
  // archived attribution.
  QMCairnContainerIdentifier::registerForCoding();
  foundation::QMDevirtualizedValueObject::registerForCoding<QMCairnAttribution>("QMCairnAttribution");
}

// --- Extensions ---------------------------------------------------------------------------------

bool QMCairnExtensionKey::isEqual(const platform::Object& other) const {
  auto* key = dynamic_cast<const QMCairnExtensionKey*>(&other);
  return key && key->name_ == name_;
}

// A null mapping becomes an empty dictionary, which lets the lookups below use `mapping_` without
// a null check.
QMCairnExtensions::QMCairnExtensions(const Ref<platform::Dictionary>& mapping)
    : mapping_(mapping ? cast<platform::Dictionary>(mapping->copy()) : platform::Dictionary::make()) {}

bool QMCairnExtensions::respondsToSelector(std::string_view selectorName) const {
  // Keys compare and hash by name, so a key made on the spot finds the entry stored under another
  // key object.
  return mapping_->objectForKey(std::make_shared<QMCairnExtensionKey>(std::string(selectorName))) != nullptr;
}

Id QMCairnExtensions::valueForGetter(std::string_view selectorName) const {
  Id value;
  // A ':' marks a selector that takes arguments, so the lookup is skipped: "owner" is looked up,
  // while "setOwner:" leaves `value` null and ends in the same exception as an unmapped getter.
  if (selectorName.find(':') == std::string_view::npos) {
    value = mapping_->objectForKey(std::make_shared<QMCairnExtensionKey>(std::string(selectorName)));
  }
  if (!value) {
    throw platform::Exception(platform::kInvalidArgumentException,
                              "-[QMCairnExtensions " + std::string(selectorName) + "]: unrecognized selector sent to instance");
  }
  return value;
}

// --- Readable container ---------------------------------------------------------------------------

QMCairnReadableKeyedContainer::QMCairnReadableKeyedContainer(Ref<QMCairnAttribution> attribution,
                                                             Ref<QMCairnExtensions> extensions,
                                                             Ref<QMCairnLayer> layer)
    : attribution_(std::move(attribution)), extensions_(std::move(extensions)), layer_(std::move(layer)) {}

Ref<QMCairnContainerIdentifier> QMCairnReadableKeyedContainer::identifier() const {
  return attribution_ ? attribution_->identifier : nullptr;
}

Id QMCairnReadableKeyedContainer::objectForKey(const Id& key, Ref<platform::Error>* error) const {
  // `layer_` is used unchecked here and in `allKeys`, so a container must be built with a layer.
  // The attribution may be null and is passed on as it is.
  return layer_->receiveValueForKey(key, attribution_, error);
}

Id QMCairnReadableKeyedContainer::objectForKey(std::string_view key, Ref<platform::Error>* error) const {
  return objectForKey(platform::str(std::string(key)), error);
}

Ref<platform::Set> QMCairnReadableKeyedContainer::allKeys() const {
  auto keys = layer_->allKeysAttributedTo(attribution_);
  // The copy is a snapshot: callers can loop over it while the layer's own key set changes. A null
  // answer from the layer becomes an empty set.
  return keys ? cast<platform::Set>(keys->copy()) : std::make_shared<platform::Set>();
}

Ref<platform::Array> QMCairnReadableKeyedContainer::allValues() const {
  auto values = std::make_shared<platform::MutableArray>();
  // The local holds the set for the whole loop; dereferencing the temporary directly in the `for`
  // could leave the loop with a destroyed set.
  const auto keys = allKeys();
  for (const auto& key : *keys) {
    // A key whose read gives null, for example because it was removed after the listing, is left
    // out and its error dropped. With three keys and one such read, the array has two values.
    if (auto value = objectForKey(key)) values->addObject(value);
  }
  return values;
}

Ref<platform::Dictionary> QMCairnReadableKeyedContainer::dictionaryRepresentation() const {
  // The handler replaces the key-by-key reading altogether: a null result from it means an empty
  // dictionary, not a fall back to the loop below.
  if (dictionaryRepresentationHandler_) {
    auto handled = dictionaryRepresentationHandler_(attribution_);
    return handled ? handled : platform::Dictionary::make();
  }
  auto representation = platform::MutableDictionary::make();
  const auto keys = allKeys();
  for (const auto& key : *keys) {
    if (auto value = objectForKey(key)) representation->setObject(value, key);
  }
  return representation;
}

bool QMCairnReadableKeyedContainer::isEqual(const platform::Object& other) const {
  if (this == &other) return true;
  auto* container = dynamic_cast<const QMCairnReadableKeyedContainer*>(&other);
  if (!container) return false;
  auto keys = allKeys();
  // Comparing key sets first avoids reading values when they differ. Equal key sets also have
  // equal counts, which keeps equality in line with `hash`, the key count.
  if (!keys->isEqual(*container->allKeys())) return false;
  for (const auto& key : *keys) {
    auto mine = objectForKey(key);
    auto theirs = container->objectForKey(key);
    // Identical pointers skip the deeper comparison. Reads that give null on both sides therefore
    // count as equal, and their errors are not compared. Attribution and extensions play no part
    // either.
    if (mine != theirs && !platform::isEqual(mine, theirs)) return false;
  }
  return true;
}

// --- Writable container ---------------------------------------------------------------------------

void QMCairnWritableKeyedContainer::sendValue(const Id& value, const Id& key, QMCairnCompletion completion) {
  Id copied = value ? value->copy() : nullptr;
  // Calling an empty `std::function` throws, so a do-nothing completion is put in its place and
  // the layer can call what it gets without a check.
  if (!completion) completion = [](const Ref<platform::Error>&) {};
  layer()->sendValue(copied, key, attribution(), std::move(completion));
}

void QMCairnWritableKeyedContainer::sendValue(const Id& value, std::string_view key, QMCairnCompletion completion) {
  sendValue(value, platform::str(std::string(key)), std::move(completion));
}

void QMCairnWritableKeyedContainer::flushWithCompletionScheduler(const std::shared_ptr<QMScheduler>& scheduler,
                                                                 QMCairnCompletion completion) {
  // The layer is handed a callable even when `completion` is empty; the emptiness check runs
  // inside. The capture also keeps the scheduler alive until the flush finishes.
  layer()->flushAttributedTo(attribution(), [scheduler, completion = std::move(completion)](
                                                const Ref<platform::Error>& error) {
    if (!completion) return;
    if (scheduler) {
      // `error` is captured by value because the scheduled block may run after the reference
      // passed to this callback has ended.
      scheduler->schedule([completion, error] { completion(error); });
    } else {
      // Without a scheduler the completion runs directly, on whichever thread the layer reports
      // the flush.
      completion(error);
    }
  });
}
