// Dynamic layout values: evaluated at every read, following views, sources and the screen.
#include <gtest/gtest.h>

#include "platform/app/device.h"
#include "platform/ui/kit.h"
#include "widgetsupport/ui/dynamic_layout.h"

namespace {

using namespace widgetsupport;

TEST(DynamicLayout, InsetFollowsTheViewAndIsZeroOnceItIsGone) {
  auto view = platform::ui::kit::View::make({{0, 0}, {100, 60}});
  // The inset comes off both sides: 100 − 2 × 8 = 84 across and 60 − 2 × 8 = 44 down.
  auto width = QMDynamicLayoutDimensionInset(8, view, QMDynamicLayoutDimensionType::width);
  auto height = QMDynamicLayoutDimensionInset(8, view, QMDynamicLayoutDimensionType::height);
  EXPECT_EQ(width->value(), 84);
  EXPECT_EQ(height->value(), 44);
  view->setFrame({{0, 0}, {200, 60}});
  EXPECT_EQ(width->value(), 184);
  // Drops the test's only reference. The two values must not keep the view alive, or they would go
  // on reading 184 and 44.
  view.reset();
  EXPECT_EQ(width->value(), 0);
  EXPECT_EQ(height->value(), 0);
}

TEST(DynamicLayout, MappedValuesFollowAndKeepTheirSource) {
  platform::Size current{10, 20};
  // The block captures current by reference, so the assignment below reaches it without a new size
  // object.
  auto size = QMDynamicLayoutSize::custom([&] { return current; });
  auto area = size->mapToDimension([](const platform::Size& s) { return s.width * s.height; });
  auto rect = size->mapToRect([](const platform::Size& s) { return platform::Rect{{1, 2}, s}; });
  auto doubled = area->mapToSize([](const double& a) { return platform::Size{a, 2 * a}; });
  EXPECT_EQ(area->value(), 200);
  current = {3, 4};
  EXPECT_EQ(area->value(), 12) << "the block runs at every read";
  EXPECT_EQ(rect->value(), (platform::Rect{{1, 2}, {3, 4}}));
  EXPECT_EQ(doubled->value(), (platform::Size{12, 24}));

  // A weak pointer watches the source without holding it. doubled was built from area, not from
  // size, so it keeps the source alive through area until it is released too.
  std::weak_ptr<QMDynamicLayoutSize> source = size;
  size.reset();
  ASSERT_FALSE(source.expired()) << "the mapped values hold their source";
  EXPECT_EQ(area->value(), 12);
  area.reset();
  rect.reset();
  doubled.reset();
  EXPECT_TRUE(source.expired());

  auto fixed = QMDynamicLayoutDimension::make(QMDynamicLayoutProperty<double>{[] { return 7.0; }});
  EXPECT_EQ(fixed->value(), 7);
}

TEST(DynamicLayout, PresentingContextGivesTheScreenAtEachRead) {
  platform::Screen::setMainScreen(platform::Screen::Metrics{390, 844, 3});
  // Made once and read on both sides of the screen change; a size stored at creation would still
  // say 390 × 844.
  auto size = QMPresentingContext_LEGACY_DO_NOT_USE::screenSize();
  EXPECT_EQ(size->value(), (platform::Size{390, 844}));
  platform::Screen::setMainScreen(platform::Screen::Metrics{430, 932, 3});
  EXPECT_EQ(size->value(), (platform::Size{430, 932}));
  EXPECT_EQ(QMPresentingContext_LEGACY_DO_NOT_USE::sizeForResponder(0)->value(), (platform::Size{430, 932}));
  // Clears the fixed screen so that later tests do not run on it.
  platform::Screen::setMainScreen(std::nullopt);
}

}  // namespace
