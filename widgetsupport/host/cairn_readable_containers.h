// Two read-only Cairn containers the widget's build of the layered store has: one holding a single
// value, and one whose keys carry both a value and a meta value in two layers. Both only read
// through their layers (session/cairn/cairn_layers.h) with their attribution.
#pragma once

#include <memory>

#include "foundation/queue_scheduler.h"
#include "platform/objects/object.h"
#include "session/cairn/cairn_container.h"
#include "session/cairn/cairn_layers.h"

namespace widgetsupport {

/// A container of one value: the value its layer holds under the attribution's identifier.
class QMCairnReadableSingleValueContainer final : public platform::Object {
 public:
  QMCairnReadableSingleValueContainer(QMCairnAttributionRef attribution, platform::Ref<QMCairnExtensions> extensions,
                                      platform::Ref<QMCairnLayer> layer);

  /// The value, or null when there is none.
  [[nodiscard]] platform::Id value() const;
  /// 1 when the value exists, else 0.
  [[nodiscard]] size_t count() const { return value() ? 1 : 0; }

  [[nodiscard]] const QMCairnAttributionRef& attribution() const { return attribution_; }
  [[nodiscard]] const platform::Ref<QMCairnExtensions>& extensions() const { return extensions_; }
  [[nodiscard]] const platform::Ref<QMCairnLayer>& layer() const { return layer_; }

  [[nodiscard]] std::string className() const override { return "QMCairnReadableSingleValueContainer"; }
  /// Another single-value container whose value is the same object or an equal one (two absent
  /// values are equal).
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override { return count(); }

 private:
  QMCairnAttributionRef attribution_;
  platform::Ref<QMCairnExtensions> extensions_;
  platform::Ref<QMCairnLayer> layer_;
};

/// A keyed container over a value layer and a meta-value layer: its keys are those both layers
/// hold for the attribution. Every read runs synchronously on the container's own serial queue
/// (labelled with the attribution's identifier), so reads of one container never overlap.
class QMCairnReadableCompoundValueKeyedContainer final : public platform::Object {
 public:
  /// `initWithAttribution:extensions:valueLayer:metaValueLayer:`: also makes the consistency
  /// scheduler.
  QMCairnReadableCompoundValueKeyedContainer(QMCairnAttributionRef attribution,
                                             platform::Ref<QMCairnExtensions> extensions,
                                             platform::Ref<QMCairnLayer> valueLayer,
                                             platform::Ref<QMCairnLayer> metaValueLayer);

  /// The keys present in both layers.
  [[nodiscard]] platform::Ref<platform::Set> allKeys() const;
  /// The value of each key of `allKeys` that has one, in the key set's order.
  [[nodiscard]] platform::Ref<platform::Array> allValues() const;
  /// The value layer's value for `key`, or null.
  [[nodiscard]] platform::Id objectForKey(const platform::Id& key) const;
  /// The meta-value layer's value for `key`, or null.
  [[nodiscard]] platform::Id metaValueForKey(const platform::Id& key) const;

  [[nodiscard]] const std::shared_ptr<_QMQueueScheduler>& consistencyScheduler() const { return scheduler_; }

  [[nodiscard]] std::string className() const override { return "QMCairnReadableCompoundValueKeyedContainer"; }
  /// Another compound container with an equal key set whose values and meta values are equal key
  /// by key.
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override { return allKeys()->count(); }

 private:
  [[nodiscard]] platform::Ref<platform::Set> keysLocked() const;

  QMCairnAttributionRef attribution_;
  platform::Ref<QMCairnExtensions> extensions_;
  platform::Ref<QMCairnLayer> valueLayer_;
  platform::Ref<QMCairnLayer> metaValueLayer_;
  std::shared_ptr<_QMQueueScheduler> scheduler_;
};

}  // namespace widgetsupport
