/*
 * Builds the view trees of an upload's status for the lock screen and the Dynamic Island. The
 * presentation method is the entry for one presentation: it goes through lockScreen or
 * dynamicIsland, and both assemble the same leading, center and trailing containers from the
 * activity context with their own style, line limits and padding. Colours come by two routes: some
 * are picked at once from the colour scheme handed in, while the thumbnail's background is a
 * dynamic colour kept in a mutex-guarded table for the whole process. The tap URL is worked out
 * beside the views and attached last, so it covers the finished tree.
 */
#include "liveactivity/activity_views.h"

#include <map>
#include <mutex>
#include <utility>

#include "liveactivity/activity_images.h"
#include "liveactivity/status_text.h"
#include "liveactivity/tap_url.h"
#include "platform/base/mutex.h"
#include "platform/process/process_info.h"
#include "widgetsupport/ui/color_extensions.h"

namespace {

using platform::Color;
using platform::Ref;
using platform::ui::Alignment;
using platform::ui::ColorScheme;
using platform::ui::ContentMode;
using platform::ui::Edge;
using platform::ui::Font;
using platform::ui::FontWeight;
using platform::ui::Insets;
using platform::ui::Shape;
using platform::ui::View;
using ShareType = UploadStatusLiveActivityShareType;
using Status = UploadStatus::Case;

// Takes components from 0 to 255; the parameters are doubles, so dividing by 255 keeps the
// fraction.
Ref<Color> srgb(double r, double g, double b) { return Color::rgb(r / 255, g / 255, b / 255, 1); }

// A colour for one appearance (light or not) and design-switch state.
using ColorFunction = Ref<Color> (*)(bool light, bool designSwitch);

// A plain function rather than a capturing lambda, because its address is half of the key in
// dynamicColor's table.
Ref<Color> thumbnailBackground(bool light, bool designSwitch) {
  if (light) return designSwitch ? srgb(243, 245, 247) : srgb(239, 239, 239);
  return designSwitch ? srgb(43, 48, 54) : srgb(54, 54, 54);
}

// The process-wide dynamic colours, one per colour function and switch state, made on first use.
Ref<Color> dynamicColor(ColorFunction function, bool designSwitch) {
  static platform::Mutex mutex;
  // Allocated once and never freed, so no static destructor can take the colours away while
  // something still draws at exit.
  static auto* table = new std::map<std::pair<ColorFunction, bool>, Ref<Color>>;
  platform::MutexLock lock(mutex);
  // A first lookup inserts a null entry, which the next line fills under the same lock. The switch
  // state is part of the key, so a changed switch gets its own colour and does not reuse the one
  // made for the other state.
  Ref<Color>& color = (*table)[{function, designSwitch}];
  if (!color) color = Color::dynamic(function(true, designSwitch), function(false, designSwitch));
  return color;
}

// Light for light appearance, dark otherwise.
Ref<Color> byAppearance(ColorScheme scheme, Ref<Color> dark, Ref<Color> light) {
  // Any scheme other than Dark gets the light colour. The arguments run dark then light, the
  // reverse of Color::dynamic, so check the order when moving colours between the two.
  return scheme == ColorScheme::Dark ? std::move(dark) : std::move(light);
}

// A template icon from the asset catalogue, stretched and tinted.
View icon(uint32_t assetId, const Ref<Color>& tint) {
  // Template mode keeps only the icon's shape and lets the tint colour it; without resizable, the
  // frames set by the callers would not scale the image.
  return View::image(QMWidgetAssetImage(assetId)).renderingModeTemplate().resizable().foregroundColor(tint);
}

// Black in dark appearance, white otherwise. The lock screen's solid background and the badge's
// circle share it, so the circle blends into that background.
Ref<Color> solidTint(ColorScheme scheme) { return byAppearance(scheme, Color::black(), Color::white(1, 1)); }

}  // namespace

double thumbnailCornerRadius(ContainerStyle style) { return style == ContainerStyle::compact ? 5 : 8; }

// Reads the design switch at every call, unlike the placeholder's colour, which stays as it was at
// its first use.
Ref<Color> thumbnailBackgroundColor() {
  return dynamicColor(thumbnailBackground, widgetsupport::QMDesignIsPrismColorsEnabled());
}

Ref<Color> badgeCircleColor(ColorScheme scheme) { return solidTint(scheme); }

View LeadingContainerView::body() const {
  const ShareType shareType = context.attributes.postType;
  const double side = trailingSide(style);
  // A feed post gets no backing colour; for other types it shows around a placeholder smaller than
  // the square, such as 24 points within the expanded 40.
  const Ref<Color> background = shareType == ShareType::lmrFeedPost ? Color::clear() : thumbnailBackgroundColor();
  // The order matters: Fill may overflow the square, the frame fixes its size, the background is
  // laid behind it, and the clip then cuts both to the rounded corners.
  const View thumbnail = QMThumbnailView(context.state, shareType, style, context.thumbnailDirectories)
                             .erased()
                             .aspectRatio(std::nullopt, ContentMode::Fill)
                             .frame(side, side)
                             .background(background, Edge::All)
                             .clipShape(Shape::roundedRectangle(thumbnailCornerRadius(style)))
                             .contentTransition("identity")
                             .accessibilityIdentifier("thumbnail");
  // Only a paused upload outside the compact style goes on to carry the badge.
  if (context.state.status.kind != Status::pausedOnBackground || style == ContainerStyle::compact) {
    return View::hstack({thumbnail});
  }
  // The 16-point icon with 2 points of padding makes a 20-point circle. Aligned to the corner of a
  // 40-point thumbnail and offset by 2, it spans 22 to 42 on each axis, overhanging the edge; it
  // is not cut because the clip belongs to the thumbnail alone.
  const View badge = icon(kQMWidgetAssetErrorBadge, platform::ui::systemRed())
                         .erased()
                         .aspectRatio(std::nullopt, ContentMode::Fill)
                         .frame(16, 16)
                         .padding(2)
                         .background(View::fill(Shape::circle(), badgeCircleColor(colorScheme)))
                         .offset(2, 2);
  return View::zstack({thumbnail, badge}, Alignment::bottomTrailing());
}

View CenterContainerView::body() const {
  // Width stays flexible so the text wraps, while height is fixed to what the wrapped lines need;
  // callers cap the number of lines.
  return View::hstack({View::text(uploadStatusText(context.attributes, context.state))
                           .font(Font::system(15, FontWeight::Semibold))
                           .fixedSize(false, true)});
}

View TrailingContainerView::body() const {
  const UploadStatus& status = context.state.status;
  if (status.kind == Status::uploading) {
    return uploadingTrailingContainer(context.attributes.gradientStyle, status.progress, style)
        .accessibilityIdentifier("trailing");
  }
  const double side = trailingSide(style);
  // The green check is the fallback: any status that is not uploading, failed or paused shows as
  // completed, so a new status kind needs its own case here.
  View content = status.kind == Status::failed               ? icon(kQMWidgetAssetCircleX, platform::ui::systemRed())
                 : status.kind == Status::pausedOnBackground ? icon(kQMWidgetAssetErrorOutline, platform::ui::systemRed())
                                                             : icon(kQMWidgetAssetCircleCheck, platform::ui::systemGreen());
  return View::hstack({content.erased().aspectRatio(1, ContentMode::Fill).frame(side, side)})
      .accessibilityIdentifier("trailing");
}

// A paused upload gets a row without the trailing container and a button shape below it; every
// other status gets one row with all three containers.
View LockScreenLiveActivityView::body() const {
  const LeadingContainerView leading{colorScheme, context, ContainerStyle::expanded};
  const CenterContainerView center{context};
  View content = View::spacer();
  if (context.state.status.kind == Status::pausedOnBackground) {
    const View row = View::hstack(
        {leading.body(), View::spacer(), center.body().lineLimit(kPausedLockScreenStatusLineLimit), View::spacer()});
    const ShareType shareType = context.attributes.postType;
    const Font font = shareType == ShareType::lmrFeedPost ? Font::system(15, FontWeight::Semibold) : Font::system(20);
    // Drawn only: a tap on a paused activity opens the host app, as any tap without a widget URL.
    const View button = View::zstack({
        View::fill(Shape::roundedRectangle(22), platform::ui::systemGray4())
            .frame(std::nullopt, platform::ui::kInfinity, std::nullopt, platform::ui::kInfinity, Alignment::center()),
        View::text(uploadStatusButtonLabel(shareType))
            .font(font)
            .lineLimit(kButtonLabelLineLimit)
            .background(Color::clear())
            .padding(Insets{10, 16, 10, 16}),
    });
    // The side insets are zero because the shared return below adds 16 points horizontally to both
    // layouts.
    content = View::vstack({row, View::spacer(16), button}).padding(Insets{16, 0, 16, 0});
  } else {
    content = View::hstack({leading.body(), View::spacer(), center.body().lineLimit(kLockScreenStatusLineLimit),
                            View::spacer(), TrailingContainerView{context, ContainerStyle::expanded}.body()})
                  .padding(Insets{kLockScreenRowVerticalPadding, 0, kLockScreenRowVerticalPadding, 0});
  }
  return content.erased().padding(Edge::Horizontal, 16);
}

// Null means that no tint is given, as for the default material.
Ref<Color> LockScreenLiveActivityView::activityBackgroundTint() const {
  switch (context.attributes.backgroundStyle) {
    case BackgroundStyle::solid: return solidTint(colorScheme);
    case BackgroundStyle::defaultMaterial: return nullptr;
    case BackgroundStyle::opacity: {
      double red = 0, green = 0, blue = 0, alpha = 0;
      solidTint(colorScheme)->getRed(&red, &green, &blue, &alpha);
      // Keeps the solid tint's components and replaces its alpha: at an opacity of 0.5, dark
      // appearance gives (0, 0, 0, 0.5) and light gives (1, 1, 1, 0.5).
      return Color::rgb(red, green, blue, context.attributes.backgroundOpacity);
    }
  }
  return nullptr;
}

Ref<Color> LockScreenLiveActivityView::activitySystemActionForegroundColor() const {
  // The inverse of solidTint, so the system action's colour contrasts with the solid background.
  return byAppearance(colorScheme, Color::white(1, 1), Color::black());
}

namespace {

// Empty when the context yields no tap URL; callers then leave the view without one.
std::optional<std::string> widgetURL(const UploadStatusActivityContext& context) {
  if (Ref<platform::URL> url = uploadStatusTapURL(context.attributes, context.state)) return url->absoluteString();
  return std::nullopt;
}

}  // namespace

UploadStatusLockScreen UploadStatusLiveActivity::lockScreen(const UploadStatusActivityContext& context,
                                                            ColorScheme scheme) const {
  const LockScreenLiveActivityView view{scheme, context};
  UploadStatusLockScreen out{view.body().erased(), view.activityBackgroundTint(),
                             view.activitySystemActionForegroundColor(), widgetURL(context)};
  // The URL is attached here already, so presentation returns this view as it is.
  if (out.widgetURL) out.view = out.view.widgetURL(*out.widgetURL);
  return out;
}

UploadStatusDynamicIsland UploadStatusLiveActivity::dynamicIsland(const UploadStatusActivityContext& context,
                                                                  ColorScheme scheme) const {
  const View compactTrailing = TrailingContainerView{context, ContainerStyle::compact}.body();
  // The centre's priority of 100 ranks the status text above the two sides. The URL is returned
  // beside the views, not attached to them, and presentation adds it to the one it picks.
  return UploadStatusDynamicIsland{
      .expanded = {.leading = LeadingContainerView{scheme, context, ContainerStyle::expanded}.body().padding(Edge::Top, 4),
                   .center = CenterContainerView{context}.body().lineLimit(kExpandedIslandStatusLineLimit),
                   .trailing = TrailingContainerView{context, ContainerStyle::expanded}.body().padding(Edge::Top, 4),
                   .leadingPriority = 0,
                   .centerPriority = 100,
                   .trailingPriority = 0},
      .compactLeading = LeadingContainerView{scheme, context, ContainerStyle::compact}.body().padding(Edge::Leading, 6),
      .compactTrailing = compactTrailing,
      .minimal = compactTrailing,  // the same view
      .widgetURL = widgetURL(context),
  };
}

// The scheme argument shapes the lock screen only; the island is built without it and returns a
// null tint. A presentation matching none of the named cases gets the minimal view.
platform::ui::PresentationContent UploadStatusLiveActivity::presentation(platform::ui::Presentation presentation,
                                                                         const UploadStatusActivityContext& context,
                                                                         ColorScheme scheme) const {
  using platform::ui::Presentation;
  if (presentation == Presentation::LockScreen) {
    UploadStatusLockScreen lock = lockScreen(context, scheme);
    return {lock.view, lock.backgroundTint};
  }
  UploadStatusDynamicIsland island = dynamicIsland(context);
  View view = presentation == Presentation::IslandExpanded         ? platform::ui::expandedIslandView(island.expanded)
              : presentation == Presentation::IslandCompactLeading ? island.compactLeading
              : presentation == Presentation::IslandCompactTrailing ? island.compactTrailing
                                                                    : island.minimal;
  if (island.widgetURL) view = view.widgetURL(*island.widgetURL);
  return {view, nullptr};
}

std::vector<UploadStatusLiveActivity> LMRWidgetsGlancewell::body() {
  // Live Activities need iOS 16.1, so an older system is offered an empty list.
  if (!platform::ProcessInfo::isOperatingSystemAtLeastVersion({16, 1, 0})) return {};
  return {UploadStatusLiveActivity{}};
}
