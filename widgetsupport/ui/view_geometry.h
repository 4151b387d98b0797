// View geometry, animation and decoration helpers of the interface kit, over the kit's views
// and layers as data (platform/ui/kit.h).
//
// Shared rules: every point and size these helpers write passes through the sanitisers, so that
// a not-a-number or infinite coordinate never reaches a layer; positions are set on the layer
// through its anchor point; some writes are rounded to the main screen's pixel grid
// (`platform::Screen::mainScreen().scale`).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/graphics/bitmap.h"
#include "platform/graphics/color.h"
#include "platform/text/attributed_string.h"
#include "platform/ui/kit.h"
#include "platform/ui/view.h"

namespace widgetsupport {

using platform::EdgeInsets;
using platform::Point;
using platform::Rect;
using platform::Size;
using platform::ui::kit::Layer;
using platform::ui::kit::ScrollView;
using platform::ui::kit::ShapeLayer;
using platform::ui::kit::View;

enum class QMLineType : int64_t { top = 0, bottom = 1, left = 2, right = 3, verticalCenter = 4, horizontalCenter = 5 };
enum class QMScrollDirection : int64_t { none = 0, towardTop = 1, towardBottom = 2, towardLeft = 3, towardRight = 4 };

// Sanitisers and the pixel grid.

/// Each coordinate that is not finite becomes 0.
[[nodiscard]] Point QMSanitizedPoint(Point point);
/// When either dimension is not finite, each dimension that is negative or not finite becomes 0;
/// two finite dimensions stay as they are, even when negative.
[[nodiscard]] Size QMSanitizedSize(Size size);
/// round(v × s) / s (halves away from zero), s the main screen's scale.
[[nodiscard]] double QMRoundToPixel(double value);
/// ceil(v × s) / s, except that a product within 0.0001 above a whole number rounds to it.
[[nodiscard]] double QMCeilToPixel(double value);
/// floor(v × s) / s, except that a product within 0.0001 below a whole number rounds to it.
[[nodiscard]] double QMFloorToPixel(double value);
/// Origin floored and size ceiled to the pixel grid.
[[nodiscard]] Rect QMRectPixelAligned(Rect rect);

// Framing.

[[nodiscard]] double qm_frameX(const View& view);
[[nodiscard]] double qm_frameY(const View& view);
[[nodiscard]] double qm_frameWidth(const View& view);
[[nodiscard]] double qm_frameHeight(const View& view);
[[nodiscard]] double qm_frameRight(const View& view);
[[nodiscard]] double qm_frameBottom(const View& view);
[[nodiscard]] Point qm_position(const View& view);
[[nodiscard]] Point qm_anchorPoint(const View& view);
void qm_setPosition(View& view, Point position);
void qm_setAnchorPoint(View& view, Point anchorPoint);
/// Layer position = origin + anchor point × bounds size.
void qm_setOrigin(View& view, Point origin);
void qm_setX(View& view, double x);
void qm_setY(View& view, double y);
/// New bounds size, keeping the frame's origin.
void qm_setSize(View& view, Size size);
void qm_setWidth(View& view, double width);
void qm_setHeight(View& view, double height);
/// The centre whose frame origin lies on the pixel grid.
void qm_setCenter(View& view, Point center);
void qm_setCenterX(View& view, double x);
void qm_setCenterY(View& view, double y);
void qm_setFrameRight(View& view, double right);
void qm_setFrameBottom(View& view, double bottom);
/// Nothing for a frame with a not-a-number component; else the sanitised frame.
void qm_setFrame(View& view, Rect frame);
/// Nothing for an invalid frame; else bounds (0, 0, sanitised size) and centre the frame's middle.
void setBoundsAndCenterWithFrame(View& view, Rect frame);
/// The frame of the current size placed so that `anchorPoint` (unit) lies at `position`, its
/// origin rounded to the pixel grid.
void qm_setFrameUsingPosition(View& view, Point position, Point anchorPoint);
/// As above, the whole frame through `QMRectPixelAligned`.
void qm_setFrameAlignedUsingPosition(View& view, Point position, Point anchorPoint);
/// The bounds inset by the safe-area insets.
[[nodiscard]] Rect qm_safeArea(const View& view);
/// `sizeThatFits:` limited in each dimension to `size` (a negative dimension counting as 0).
[[nodiscard]] Size qm_enforcedSizeThatFits(const View& view, Size size);
void qm_setSizeToEnforcedSizeThatFits(View& view, Size size);
/// No component is not a number.
[[nodiscard]] bool qm_isValidFrame(Rect frame);
/// A view with the frame, no user interaction, clear background and a 1-point border of `color`
/// (returned, not added anywhere).
[[nodiscard]] std::shared_ptr<View> debugViewWithFrame(Rect frame, const platform::Ref<platform::Color>& color);

/// Moves the anchor point to `anchorPoint` (unit) without moving the view on screen; nothing
/// when the new position is not a number. Done with implicit actions disabled.
void qm_setAnchorPointAndDoNotMove(View& view, Point anchorPoint);
/// Places the layer so that its unit point `anchorPoint` lies at `position` in the superlayer;
/// the anchor point itself is unchanged, a not-a-number coordinate becomes 0.
void qm_setPosition(View& view, Point position, Point anchorPoint);

// Readable content guide (the readable guide only on a horizontally regular view).

[[nodiscard]] double qm_readableContentWidth(const View& view);
[[nodiscard]] Rect qm_readableContentFrame(const View& view);
[[nodiscard]] EdgeInsets qm_readableContentInsets(const View& view);
[[nodiscard]] EdgeInsets qm_readableContentInsetsWithInsets(const View& view, EdgeInsets insets);
[[nodiscard]] bool qm_shouldUseReadableContentWidth(const View& view);

/// Hidden itself or below a hidden view.
[[nodiscard]] bool isHiddenOrHasHiddenAncestor(const View& view);

// Borders. Corners are `platform::ui::kit::RectCorner` flags.

/// Masks the view to a rounded rectangle of its bounds and adds (and returns) a border layer of
/// the same path.
std::shared_ptr<ShapeLayer> addBorderWithRoundCorner(View& view, unsigned corners, double radius,
                                                     const platform::Ref<platform::Color>& borderColor,
                                                     double borderWidth);
/// Rounded on two corners of one side; the border is open on the opposite side.
std::shared_ptr<ShapeLayer> addTopRoundCornerWithRadius(View& view, double radius,
                                                        const platform::Ref<platform::Color>& borderColor,
                                                        double borderWidth);
std::shared_ptr<ShapeLayer> addBottomRoundCornerWithRadius(View& view, double radius,
                                                           const platform::Ref<platform::Color>& borderColor,
                                                           double borderWidth);
std::shared_ptr<ShapeLayer> addLeftRoundCornerWithRadius(View& view, double radius,
                                                         const platform::Ref<platform::Color>& borderColor,
                                                         double borderWidth);
/// Removes `border` (when given) and the view's mask.
void removeBorder(View& view, const std::shared_ptr<Layer>& border);

/// Adds (and returns) a line view of thickness `width` along one side or centre line; a type
/// outside `QMLineType` gives an empty frame. `insets` move the origin and shrink the size.
std::shared_ptr<View> addLineOfType(View& view, int64_t type, double width,
                                    const platform::Ref<platform::Color>& color, EdgeInsets insets = {});

/// The layer's shadow: `QMShadowColor`, no offset, radius 7.5, the opacity, rasterised at the
/// main screen's scale.
void addShadowOpacity(View& view, double opacity);

// Animations (recorded on the view's layer).

void qm_pulseAnimation(View& view);
void qm_subtlePulseAnimation(View& view);
void qm_shakeAnimation(View& view);
void qm_startWiggleAnimation(View& view);
void qm_startRandomPulsingAnimation(View& view);
void qm_startRandomPulsingAnimationWithPulseDuration(View& view, double duration, double minScale);
void qm_startPulsingAnimation(View& view);
/// Sets `keyPath` to `value` with the implicit animation's timing, from where the layer is now
/// shown. Nothing for a key path the layer does not animate or a value of the wrong kind; only
/// the value is set when the current transaction disables actions.
void qm_addAnimationWithKeyPath(Layer& layer, const std::string& keyPath, const platform::ui::kit::LayerValue& value);

// Scroll geometry.

/// Whether the target offset lies within `pages` screens of the edge scrolled toward.
[[nodiscard]] bool nearEdgeInDirection(const ScrollView& view, QMScrollDirection direction, Point targetOffset,
                                       double leadingPages);
[[nodiscard]] bool isScrollingVerticallyTowardOrigin(const ScrollView& view);

// Strings (measured and drawn by platform/ui).

/// The pixel-aligned rectangle the text takes wrapped to `width` in `font`.
[[nodiscard]] Rect qm_boundingRectForWidth(const std::string& text, double width, platform::ui::Font font);
/// The same for an attributed string in its own font attribute ("NSFont", a `FontObject`;
/// without one, the platform's default of 12 points). Text is laid out in one font here: with
/// several, the largest, so the rectangle holds the text.
[[nodiscard]] Rect qm_boundingRectForWidth(const platform::AttributedString& text, double width);
/// An image of the text on one line in `font`, at the main screen's scale; null for empty text.
[[nodiscard]] platform::Ref<platform::Image> qm_imageWithFont(const std::string& text, platform::ui::Font font);

}  // namespace widgetsupport
