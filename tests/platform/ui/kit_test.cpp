// The kit's views and layers as data: frames from position, anchor point and transform, points
// converted between layers, the layer tree kept consistent, and transactions per thread.
#include "platform/ui/kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace platform::ui::kit {
namespace {

void expectPoint(Point actual, Point expected) {
  EXPECT_NEAR(actual.x, expected.x, 1e-9);
  EXPECT_NEAR(actual.y, expected.y, 1e-9);
}

TEST(KitLayerTest, FrameFollowsAnchorPointAndTransform) {
  auto layer = Layer::make();
  layer->setFrame({{10, 20}, {100, 50}});
  EXPECT_EQ(layer->position, (Point{60, 45}));
  layer->anchorPoint = {0, 0};
  EXPECT_EQ(layer->frame(), (Rect{{60, 45}, {100, 50}}));
  // A quarter turn about the anchor point swaps the sides of the bounding box.
  layer->transform = {0, 1, -1, 0, 0, 0};
  const Rect turned = layer->frame();
  EXPECT_NEAR(turned.origin.x, 10, 1e-9);
  EXPECT_NEAR(turned.origin.y, 45, 1e-9);
  EXPECT_NEAR(turned.size.width, 50, 1e-9);
  EXPECT_NEAR(turned.size.height, 100, 1e-9);
}

TEST(KitLayerTest, PointsConvertThroughTheTree) {
  auto root = Layer::make();
  root->setFrame({{0, 0}, {500, 500}});
  auto a = Layer::make();
  a->setFrame({{100, 100}, {200, 200}});
  auto b = Layer::make();
  b->setFrame({{10, 20}, {50, 50}});
  b->transform = {2, 0, 0, 2, 0, 0};
  root->addSublayer(a);
  a->addSublayer(b);
  // b's centre stays where it was (the transform turns about it); its corner moves out.
  expectPoint(b->convertPointToLayer({25, 25}, a.get()), {35, 45});
  expectPoint(b->convertPointToLayer({0, 0}, a.get()), {-15, -5});
  expectPoint(b->convertPointToLayer({0, 0}, root.get()), {85, 95});
  expectPoint(root->convertPointToLayer({85, 95}, b.get()), {0, 0});
  expectPoint(b->convertPointToLayer({0, 0}, nullptr), {85, 95});

  // Re-parenting leaves the layer in one place only.
  root->addSublayer(b);
  EXPECT_TRUE(a->sublayers().empty());
  EXPECT_EQ(b->superlayer(), root);
  b->removeFromSuperlayer();
  EXPECT_EQ(root->sublayers().size(), 1u);
  EXPECT_FALSE(b->superlayer());
}

TEST(KitLayerTest, TransactionsNestAndActionsFollowThem) {
  auto layer = Layer::make();
  EXPECT_EQ(layer->actionForKey("opacity")->duration, 0.25);
  Transaction::begin();
  Transaction::setAnimationDuration(1);
  Transaction::begin();
  Transaction::setDisableActions(true);
  EXPECT_FALSE(layer->actionForKey("opacity"));
  Transaction::commit();
  EXPECT_EQ(layer->actionForKey("opacity")->duration, 1);
  EXPECT_FALSE(layer->actionForKey("zPosition"));
  Transaction::commit();
  Transaction::commit();  // one too many is harmless
  EXPECT_FALSE(Transaction::disableActions());
}

TEST(KitPathTest, RoundedRectangleClampsTheRadius) {
  const BezierPath path = BezierPath::roundedRect({{0, 0}, {20, 10}}, kTopLeft | kBottomRight, {50, 50});
  ASSERT_EQ(path.elements.size(), 8u);  // move, four sides, two arcs, close
  EXPECT_EQ(path.elements[0].point, (Point{5, 0}));
  size_t arcs = 0;
  for (const auto& e : path.elements) {
    if (e.kind == BezierPath::Element::Kind::Arc) {
      ++arcs;
      EXPECT_EQ(e.radius, 5);
      EXPECT_NEAR(std::fabs(e.endAngle - e.startAngle), std::numbers::pi / 2, 1e-12);
    }
  }
  EXPECT_EQ(arcs, 2u);
}

TEST(KitViewTest, SubviewsCarryTheirLayers) {
  auto parent = View::make({{0, 0}, {100, 100}});
  auto child = View::make({{1, 2}, {3, 4}});
  parent->addSubview(child);
  EXPECT_EQ(child->layer().superlayer(), parent->layerPointer());
  EXPECT_EQ(child->effectiveHorizontalSizeClass(), SizeClass::Compact);
  parent->horizontalSizeClass = SizeClass::Regular;
  EXPECT_EQ(child->effectiveHorizontalSizeClass(), SizeClass::Regular);
  child->removeFromSuperview();
  EXPECT_TRUE(parent->subviews().empty());
  EXPECT_TRUE(parent->layer().sublayers().empty());
}

}  // namespace
}  // namespace platform::ui::kit
