// Dynamic layout values over views and the screen; contracts in dynamic_layout.h.
#include "widgetsupport/ui/dynamic_layout.h"

#include "platform/app/device.h"
#include "platform/ui/kit.h"

namespace widgetsupport {

std::shared_ptr<QMDynamicLayoutDimension> QMDynamicLayoutDimensionInset(
    double inset, const std::shared_ptr<platform::ui::kit::View>& view, QMDynamicLayoutDimensionType dimension) {
  // The closure holds the view weakly, so a view that stores its own dimension does not keep
  // itself alive.
  std::weak_ptr<platform::ui::kit::View> weak = view;
  return QMDynamicLayoutDimension::custom([weak, inset, dimension]() -> double {
    auto strong = weak.lock();
    if (!strong) return 0;
    const platform::Rect frame = strong->frame();
    // The inset comes off both sides: width 320 with inset 16 gives 288. Nothing is clamped, so an
    // inset above half the extent gives a negative value.
    return (dimension == QMDynamicLayoutDimensionType::width ? frame.size.width : frame.size.height) - 2 * inset;
  });
}

std::shared_ptr<QMDynamicLayoutSize> QMPresentingContext_LEGACY_DO_NOT_USE::screenSize() {
  return QMDynamicLayoutSize::custom([] {
    const auto screen = platform::Screen::mainScreen();
    return platform::Size{screen.width, screen.height};
  });
}

}  // namespace widgetsupport
