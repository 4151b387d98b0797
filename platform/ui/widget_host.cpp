// Presentation canvases, system colours and the drawing of one presentation.
#include "platform/ui/widget_host.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/ui/layout.h"
#include "platform/ui/render.h"

namespace platform::ui {

namespace {

// Sizes, colours and draws one activity presentation at a time. For the presentations of variable
// height, renderPresentation first measures the content, and presentationSize turns that
// measurement into the canvas size. The backdrop and then the content are laid out in that same
// size and appearance and drawn onto one canvas. Names and device profiles come from small
// constant tables searched in order.
constexpr std::array<DeviceProfile, 2> kProfiles{{
    {"iphone-6.1", 3, 360, 371, {52.33, 36.67}, {36.67, 36.67}},
    {"iphone-6.7", 3, 392, 408, {62.33, 36.67}, {36.67, 36.67}},
}};

// Indexed by the enum's numeric value, so the order here must match the declaration of
// Presentation.
constexpr const char* kNames[] = {"lock-screen", "island-expanded", "island-compact-leading", "island-compact-trailing",
                                  "island-minimal"};

// The expanded island's margins around its regions, and its corner radius.
constexpr double kIslandHorizontalMargin = 12, kIslandVerticalMargin = 12, kExpandedIslandCornerRadius = 44;

// Channels are given from 0 to 255 and scaled to 0 to 1, while alpha is already a fraction: 51
// becomes 0.2.
Ref<Color> srgb(double r, double g, double b, double a = 1) { return Color::rgb(r / 255, g / 255, b / 255, a); }

// The island's own shape in `size`, black.
View islandShape(Presentation presentation, Size size) {
  switch (presentation) {
    case Presentation::IslandExpanded:
      return View::fill(Shape::roundedRectangle(kExpandedIslandCornerRadius), Color::black());
    case Presentation::IslandMinimal: return View::fill(Shape::circle(), Color::black());
    // Half the shorter side makes a capsule: 52.33 by 36.67 gives a radius of about 18.3.
    default: return View::fill(Shape::roundedRectangle(std::min(size.width, size.height) / 2, false), Color::black());
  }
}

}  // namespace

const char* presentationName(Presentation presentation) { return kNames[static_cast<size_t>(presentation)]; }

std::optional<Presentation> presentationNamed(std::string_view name) {
  for (Presentation p : kAllPresentations) {
    if (name == presentationName(p)) return p;
  }
  return std::nullopt;
}

// The table has static storage, so this span and the pointers from deviceProfileNamed stay valid
// while the program runs.
std::span<const DeviceProfile> deviceProfiles() { return kProfiles; }

const DeviceProfile* deviceProfileNamed(std::string_view name) {
  for (const DeviceProfile& profile : kProfiles) {
    if (profile.name == name) return &profile;
  }
  return nullptr;
}

Size presentationSize(Presentation presentation, const DeviceProfile& profile, double contentHeight) {
  // NaN would slip through the clamp's comparisons, so non-finite heights are replaced first: 50
  // gives 84, 200 gives 160, and NaN gives 160.
  const double height =
      std::clamp(std::isfinite(contentHeight) ? contentHeight : kMaximumActivityHeight, kMinimumActivityHeight,
                 kMaximumActivityHeight);
  switch (presentation) {
    case Presentation::LockScreen: return {profile.lockScreenWidth, height};
    case Presentation::IslandExpanded: return {profile.expandedIslandWidth, height};
    case Presentation::IslandCompactLeading:
    case Presentation::IslandCompactTrailing: return profile.compact;
    case Presentation::IslandMinimal: return profile.minimal;
  }
  return {};
}

Ref<Color> systemRed() {
  // Built on the first call and shared by later ones; the light colour comes first, then the dark
  // one.
  static const Ref<Color> color = Color::dynamic(srgb(255, 59, 48), srgb(255, 69, 58));
  return color;
}

Ref<Color> systemGreen() {
  static const Ref<Color> color = Color::dynamic(srgb(52, 199, 89), srgb(48, 209, 88));
  return color;
}

Ref<Color> systemGray4() {
  static const Ref<Color> color = Color::dynamic(srgb(209, 209, 214), srgb(58, 58, 60));
  return color;
}

Ref<Color> defaultActivityMaterial() {
  static const Ref<Color> color = Color::dynamic(srgb(255, 255, 255, 0.9), srgb(28, 28, 28, 0.9));
  return color;
}

View expandedIslandView(const ExpandedIslandRegions& regions) {
  return View::hstack({regions.leading.layoutPriority(regions.leadingPriority),
                       regions.center.frame(std::nullopt, kInfinity, std::nullopt, std::nullopt, Alignment::center())
                           .layoutPriority(regions.centerPriority),
                       regions.trailing.layoutPriority(regions.trailingPriority)},
                      VerticalAlignment::Top)
      .padding(Insets{kIslandVerticalMargin, kIslandHorizontalMargin, kIslandVerticalMargin, kIslandHorizontalMargin});
}

RenderedPresentation renderPresentation(Presentation presentation, const DeviceProfile& profile, double scale,
                                        ColorScheme scheme, const PresentationContent& content) {
  const bool lockScreen = presentation == Presentation::LockScreen;
  // One appearance serves measuring, backdrop and content, so the measured height belongs to what
  // is drawn.
  const ColorScheme appearance = lockScreen ? scheme : ColorScheme::Dark;
  double contentHeight = 0;
  if (lockScreen || presentation == Presentation::IslandExpanded) {
    Environment environment;
    environment.colorScheme = appearance;
    const double width = lockScreen ? profile.lockScreenWidth : profile.expandedIslandWidth;
    // The height is left open so that the view reports what it wants; the other presentations keep
    // 0, which presentationSize does not use for them.
    contentHeight = sizeThatFits(content.view, {width, std::nullopt}, environment).height;
  }
  RenderedPresentation out;
  out.points = presentationSize(presentation, profile, contentHeight);
  out.canvas = Canvas::make(out.points, scale);
  // A caller must test the canvas: here the size is filled in, but nothing has been laid out or
  // drawn.
  if (!out.canvas) return out;
  const View backdrop =
      lockScreen ? View::fill(Shape::roundedRectangle(kPlatterCornerRadius),
                              content.backgroundTint ? content.backgroundTint : defaultActivityMaterial())
                 : islandShape(presentation, out.points);
  draw(layout(backdrop, out.points, appearance), *out.canvas);
  // Compares the wanted height with the clamped one. Content of 200 points on a canvas of 160
  // would lose 20 at each end if centred; aligned at the top, it loses 40 at the bottom.
  const bool overflowing = presentation == Presentation::IslandExpanded && contentHeight > out.points.height;
  out.content = layout(content.view, out.points, appearance,
                       overflowing ? Alignment{HorizontalAlignment::Center, VerticalAlignment::Top} : Alignment::center());
  draw(out.content, *out.canvas);
  return out;
}

}  // namespace platform::ui
