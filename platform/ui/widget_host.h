// The widget host: where the system shows a live activity. It owns the presentation canvases
// (sizes in points per device profile), the system colours the activity views use, the dynamic
// island's expanded regions, and draws a presentation the way the system frames it: the lock
// screen's platter behind the lock-screen view, the island's black shapes behind the island views,
// transparent outside.
//
// Canvases in points (the system gives widgets no fixed numbers; these are ours):
//
//   profile      scale  lock screen  expanded island  compact leading/trailing  minimal
//   iphone-6.1   3      360 wide     371 wide         52.33 × 36.67             36.67 × 36.67
//   iphone-6.7   3      392 wide     408 wide         62.33 × 36.67             36.67 × 36.67
//
// The lock screen and the expanded island are as tall as their content within 84…160 points.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/graphics/canvas.h"
#include "platform/graphics/color.h"
#include "platform/ui/layout.h"
#include "platform/ui/view.h"

namespace platform::ui {

enum class Presentation { LockScreen, IslandExpanded, IslandCompactLeading, IslandCompactTrailing, IslandMinimal };

inline constexpr Presentation kAllPresentations[] = {Presentation::LockScreen, Presentation::IslandExpanded,
                                                     Presentation::IslandCompactLeading,
                                                     Presentation::IslandCompactTrailing, Presentation::IslandMinimal};

/// "lock-screen", "island-expanded", "island-compact-leading", "island-compact-trailing",
/// "island-minimal".
[[nodiscard]] const char* presentationName(Presentation presentation);
[[nodiscard]] std::optional<Presentation> presentationNamed(std::string_view name);

struct DeviceProfile {
  std::string_view name;
  double scale;
  double lockScreenWidth, expandedIslandWidth;
  Size compact, minimal;
};

/// The profiles, the default ("iphone-6.1") first.
[[nodiscard]] std::span<const DeviceProfile> deviceProfiles();
[[nodiscard]] const DeviceProfile* deviceProfileNamed(std::string_view name);

inline constexpr double kMinimumActivityHeight = 84;
inline constexpr double kMaximumActivityHeight = 160;
/// The corner radius of the lock screen's platter.
inline constexpr double kPlatterCornerRadius = 22;

/// The canvas of `presentation` for a view that wants `contentHeight` points (the lock screen and
/// the expanded island only; the others have fixed sizes).
[[nodiscard]] Size presentationSize(Presentation presentation, const DeviceProfile& profile, double contentHeight);

// The system colours (dynamic: light and dark appearance).
[[nodiscard]] Ref<Color> systemRed();
[[nodiscard]] Ref<Color> systemGreen();
/// The fourth system grey (fills of buttons).
[[nodiscard]] Ref<Color> systemGray4();
/// The material the lock screen shows when the activity sets no background tint: white at 90 %
/// in light appearance, grey 28 at 90 % in dark.
[[nodiscard]] Ref<Color> defaultActivityMaterial();

/// The expanded island's regions. Leading and trailing sit at the sides, the centre between them;
/// the region of the highest priority is offered the width first.
struct ExpandedIslandRegions {
  View leading, center, trailing;
  double leadingPriority = 0, centerPriority = 0, trailingPriority = 0;
};

/// The regions as one view: a row aligned at the top, padded by the island's margins.
[[nodiscard]] View expandedIslandView(const ExpandedIslandRegions& regions);

/// What the system draws for one presentation of an activity.
struct PresentationContent {
  View view;
  /// The lock screen's platter fill; none: the default material.
  Ref<Color> backgroundTint;
};

struct RenderedPresentation {
  Size points;
  std::unique_ptr<Canvas> canvas;  // null when no canvas can be made
  /// The boxes of the content as drawn; they point into the content's view, so they are valid
  /// while it lives.
  Box content;
};

/// Lays out and draws `content` in the presentation's canvas at `scale`: the lock screen in
/// `scheme` on its platter, island presentations in dark appearance on their black shapes (a
/// rounded rectangle expanded, a capsule compact, a circle minimal); the view is centred in the
/// canvas, except that an expanded island taller than its canvas keeps its top edge (its regions
/// are aligned at the top, so the thumbnail and the ring stay where they are and the overflow is
/// cut at the bottom).
[[nodiscard]] RenderedPresentation renderPresentation(Presentation presentation, const DeviceProfile& profile,
                                                      double scale, ColorScheme scheme,
                                                      const PresentationContent& content);

}  // namespace platform::ui
