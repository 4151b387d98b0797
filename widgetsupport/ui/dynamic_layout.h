// Lazily evaluated layout values: a dimension, a size or a rectangle whose value is computed by a
// closure each time it is read (nothing is cached), so a value made from a view or another layout
// value follows it. Mapping makes a new value from a block applied to the source's value at the
// time of reading; the mapped value keeps its source alive. The legacy presenting context gives the
// main screen's size as such a value.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/runtime/geometry.h"

namespace platform::ui::kit {
class View;
}

namespace widgetsupport {

/// `QMDynamicLayoutProperty`: one closure that produces the value on every read.
template <class Value>
struct QMDynamicLayoutProperty {
  std::function<Value()> getValue;
};

enum class QMDynamicLayoutDimensionType : long { width = 0, height = 1 };

template <class Value>
class QMDynamicLayout;
using QMDynamicLayoutDimension = QMDynamicLayout<double>;
using QMDynamicLayoutSize = QMDynamicLayout<platform::Size>;
using QMDynamicLayoutRect = QMDynamicLayout<platform::Rect>;

/// One class per value type (double, size, rectangle); objects live in `shared_ptr`s.
template <class Value>
class QMDynamicLayout : public std::enable_shared_from_this<QMDynamicLayout<Value>> {
 public:
  using Ptr = std::shared_ptr<QMDynamicLayout>;

  /// The designated initialiser: stores `property` unchanged.
  [[nodiscard]] static Ptr make(QMDynamicLayoutProperty<Value> property) {
    return Ptr(new QMDynamicLayout(std::move(property)));
  }
  /// `custom:`: a value computed by `block`.
  [[nodiscard]] static Ptr custom(std::function<Value()> block) {
    return make(QMDynamicLayoutProperty<Value>{std::move(block)});
  }

  /// Calls the closure.
  [[nodiscard]] Value value() const { return property_.getValue(); }
  [[nodiscard]] const QMDynamicLayoutProperty<Value>& property() const { return property_; }

  /// `mapToDimension:`, `mapToSize:`, `mapToRect:`: a new value of `block` applied to this one's
  /// value at each read; the new value holds this one and the block.
  [[nodiscard]] std::shared_ptr<QMDynamicLayoutDimension> mapToDimension(std::function<double(const Value&)> block) const {
    return mapTo<double>(std::move(block));
  }
  [[nodiscard]] std::shared_ptr<QMDynamicLayoutSize> mapToSize(std::function<platform::Size(const Value&)> block) const {
    return mapTo<platform::Size>(std::move(block));
  }
  [[nodiscard]] std::shared_ptr<QMDynamicLayoutRect> mapToRect(std::function<platform::Rect(const Value&)> block) const {
    return mapTo<platform::Rect>(std::move(block));
  }

  QMDynamicLayout() = delete;  // "init()" is unavailable: use the factories

 private:
  explicit QMDynamicLayout(QMDynamicLayoutProperty<Value> property) : property_(std::move(property)) {}

  template <class Result>
  std::shared_ptr<QMDynamicLayout<Result>> mapTo(std::function<Result(const Value&)> block) const {
    auto source = this->shared_from_this();
    return QMDynamicLayout<Result>::custom([source, block = std::move(block)] { return block(source->value()); });
  }

  QMDynamicLayoutProperty<Value> property_;
};

/// `inset:from:dimension:`: the view's frame width (or height) minus twice `inset`; the view is
/// held weakly and a view that is gone gives 0.
[[nodiscard]] std::shared_ptr<QMDynamicLayoutDimension> QMDynamicLayoutDimensionInset(
    double inset, const std::shared_ptr<platform::ui::kit::View>& view, QMDynamicLayoutDimensionType dimension);

/// `QMPresentingContext_LEGACY_DO_NOT_USE`.
class QMPresentingContext_LEGACY_DO_NOT_USE {
 public:
  /// The main screen's bounds size at each read (platform::Screen).
  [[nodiscard]] static std::shared_ptr<QMDynamicLayoutSize> screenSize();
  /// The same for any responder (which is not consulted).
  template <class Responder>
  [[nodiscard]] static std::shared_ptr<QMDynamicLayoutSize> sizeForResponder(const Responder&) {
    return screenSize();
  }
};

}  // namespace widgetsupport
