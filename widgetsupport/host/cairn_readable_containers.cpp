// Read-only Cairn containers; contracts in cairn_readable_containers.h.
#include "widgetsupport/host/cairn_readable_containers.h"

#include <utility>

#include "platform/dispatch/queue.h"

namespace widgetsupport {

using platform::Id;
using platform::Ref;

namespace {

// Reads values out of Cairn layers on behalf of one attribution, and compares containers by what
// they currently hold. The containers store no values of their own, so each call asks the layers
// again. The compound container sends its layer reads through one synchronous serial scheduler,
// and its key set is the intersection of its two layers. Equality is built on those same public
// reads.
bool sameOrEqual(const Id& a, const Id& b) {
  if (a == b) return true;
  return a && b && a->isEqual(*b);
}

// A missing layer or key reads as null. The layer's error is dropped, so callers cannot tell a
// failed read from an absent value by it.
Id readValue(const Ref<QMCairnLayer>& layer, const Id& key, const QMCairnAttributionRef& attribution) {
  if (!layer || !key) return nullptr;
  Ref<platform::Error> ignored;
  return layer->receiveValueForKey(key, attribution, &ignored);
}

}  // namespace

QMCairnReadableSingleValueContainer::QMCairnReadableSingleValueContainer(QMCairnAttributionRef attribution,
                                                                         Ref<QMCairnExtensions> extensions,
                                                                         Ref<QMCairnLayer> layer)
    : attribution_(std::move(attribution)), extensions_(std::move(extensions)), layer_(std::move(layer)) {}

Id QMCairnReadableSingleValueContainer::value() const {
  // The attribution serves twice: its identifier is the key and the attribution itself goes along
  // with the read. A null identifier is caught in `readValue`.
  return attribution_ ? readValue(layer_, attribution_->identifier, attribution_) : nullptr;
}

bool QMCairnReadableSingleValueContainer::isEqual(const platform::Object& other) const {
  // An object of another type casts to null and compares unequal. Equal containers agree on
  // whether a value exists, which keeps the count-based hash consistent.
  const auto* container = dynamic_cast<const QMCairnReadableSingleValueContainer*>(&other);
  return container && sameOrEqual(value(), container->value());
}

QMCairnReadableCompoundValueKeyedContainer::QMCairnReadableCompoundValueKeyedContainer(
    QMCairnAttributionRef attribution, Ref<QMCairnExtensions> extensions, Ref<QMCairnLayer> valueLayer,
    Ref<QMCairnLayer> metaValueLayer)
    : attribution_(std::move(attribution)),
      extensions_(std::move(extensions)),
      valueLayer_(std::move(valueLayer)),
      metaValueLayer_(std::move(metaValueLayer)) {
  // This must read the member, since the parameter was already moved from. The label has a
  // fallback because attribution and identifier may both be null.
  std::string label = attribution_ && attribution_->identifier ? attribution_->identifier->description() : "(null)";
  scheduler_ = makeQMQueueScheduler(platform::dispatch::Queue::createSerial(std::move(label)));
}

// Does no scheduling itself: `allKeys` and `allValues` call it from blocks already running on the
// scheduler. The result is an empty set, not null, when a layer or its keys are missing, and
// callers dereference it unchecked.
Ref<platform::Set> QMCairnReadableCompoundValueKeyedContainer::keysLocked() const {
  auto keys = std::make_shared<platform::MutableSet>();
  if (!valueLayer_ || !metaValueLayer_) return keys;
  Ref<platform::Set> values = valueLayer_->allKeysAttributedTo(attribution_);
  Ref<platform::Set> metaValues = metaValueLayer_->allKeysAttributedTo(attribution_);
  if (!values || !metaValues) return keys;
  for (const Id& key : *values) {
    // With values under a, b, c and meta values under b, c, d, the result is b and c.
    if (metaValues->containsObject(key)) keys->addObject(key);
  }
  return keys;
}

Ref<platform::Set> QMCairnReadableCompoundValueKeyedContainer::allKeys() const {
  Ref<platform::Set> keys;
  scheduler_->scheduleSynchronously([&] { keys = keysLocked(); });
  return keys;
}

Ref<platform::Array> QMCairnReadableCompoundValueKeyedContainer::allValues() const {
  auto values = std::make_shared<platform::MutableArray>();
  scheduler_->scheduleSynchronously([&] {
    // Keys and values are read in one scheduled block, so no other read of this container falls
    // between them. Calling `allKeys` here would schedule from inside a scheduled block.
    const Ref<platform::Set> keys = keysLocked();
    for (const Id& key : *keys) {
      // A key whose value reads as null is skipped, so the array can be shorter than the key set.
      if (Id value = readValue(valueLayer_, key, attribution_)) values->addObject(value);
    }
  });
  return platform::cast<platform::Array>(values->copy());
}

Id QMCairnReadableCompoundValueKeyedContainer::objectForKey(const Id& key) const {
  Id value;
  // The key is not checked against the other layer, so a key left out of `allKeys` can still give
  // a value here.
  scheduler_->scheduleSynchronously([&] { value = readValue(valueLayer_, key, attribution_); });
  return value;
}

Id QMCairnReadableCompoundValueKeyedContainer::metaValueForKey(const Id& key) const {
  Id value;
  scheduler_->scheduleSynchronously([&] { value = readValue(metaValueLayer_, key, attribution_); });
  return value;
}

bool QMCairnReadableCompoundValueKeyedContainer::isEqual(const platform::Object& other) const {
  const auto* container = dynamic_cast<const QMCairnReadableCompoundValueKeyedContainer*>(&other);
  if (!container) return false;
  if (container == this) return true;
  Ref<platform::Set> keys = allKeys();
  // Once the sets are equal, walking one of them covers both containers.
  if (!keys->isEqual(*container->allKeys())) return false;
  for (const Id& key : *keys) {
    if (!sameOrEqual(objectForKey(key), container->objectForKey(key))) return false;
    if (!sameOrEqual(metaValueForKey(key), container->metaValueForKey(key))) return false;
  }
  return true;
}

}  // namespace widgetsupport
