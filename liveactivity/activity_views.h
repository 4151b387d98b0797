// The upload-status activity's views: the three container views every presentation is built from
// (the thumbnail, the status text, the progress ring or a status icon), the lock-screen view that
// lays them out in a row (with a button below while the upload is paused), and the widget that
// places them on the lock screen and in the dynamic island.
//
// Views are values built from the context each time they are asked for; nothing is kept between
// evaluations besides the process-wide colours.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "liveactivity/progress_ring.h"
#include "liveactivity/upload_status_attributes.h"
#include "platform/graphics/color.h"
#include "platform/ui/view.h"
#include "platform/ui/widget_host.h"

/// What the system hands the views: the activity's attributes and content state, and the
/// directories its thumbnail may be read from.
struct UploadStatusActivityContext {
  QMUploadStatusLiveActivityAttributes attributes;
  QMUploadStatusLiveActivityAttributes::ContentState state;
  std::vector<std::string> thumbnailDirectories;
};

// Line limits of the texts, per view: the platform's text views cap their text, and these keep
// every presentation within its 160-point height with lines of up to 25 points (the tallest a
// 15-point line gets from the fallback fonts of the scripts shown: Chinese and Japanese 23, Thai
// 23, a line mixing them 25), so no text moves or covers the thumbnail or the ring.
/// Lock screen, the status text beside the thumbnail and the ring, within the row's padding
/// above and below: 12 + 5 × 25 + 12 ≤ 160.
inline constexpr int kLockScreenStatusLineLimit = 5;
/// The lock-screen row's padding above and below, the expanded island's own margin: a text at
/// its line cap keeps clear of the platter's edges, its last line's descenders included.
inline constexpr double kLockScreenRowVerticalPadding = 12;
/// Paused lock screen, the status text above the button: 16 + 2 × 25 + 16 + (33 + 20) + 16 ≤ 160
/// (the button's label is one line of at most 33 points at 20 points).
inline constexpr int kPausedLockScreenStatusLineLimit = 2;
/// Expanded island, the status text in the centre region: 12 + 5 × 25 + 12 ≤ 160.
inline constexpr int kExpandedIslandStatusLineLimit = 5;
/// The paused lock screen's button label.
inline constexpr int kButtonLabelLineLimit = 1;

/// The thumbnail's corner radius: 5 compact, 8 expanded.
[[nodiscard]] double thumbnailCornerRadius(ContainerStyle style);

/// The thumbnail's background: RGB 239 light / 54 otherwise, or with the design switch on
/// 243, 245, 247 light / 43, 48, 54 otherwise. One dynamic colour per switch state for the whole
/// process, kept in a table under a mutex; the switch is read on every call.
[[nodiscard]] platform::Ref<platform::Color> thumbnailBackgroundColor();

/// The pause badge's circle: black in dark appearance, white otherwise.
[[nodiscard]] platform::Ref<platform::Color> badgeCircleColor(platform::ui::ColorScheme scheme);

/// The thumbnail, with the red error badge at its bottom-trailing corner (offset 2 points right and
/// down) while paused in the expanded style. The thumbnail's box is named "thumbnail"
/// (`accessibilityIdentifier`).
struct LeadingContainerView {
  platform::ui::ColorScheme colorScheme;
  const UploadStatusActivityContext& context;
  ContainerStyle style;
  [[nodiscard]] platform::ui::View body() const;
};

/// The status text, 15 points semibold, wrapping; it sets no line limit of its own, so it takes the
/// one of the view that places it (see the limits above).
struct CenterContainerView {
  const UploadStatusActivityContext& context;
  [[nodiscard]] platform::ui::View body() const;
};

/// The progress ring while uploading, else the status's icon (red cross, red error sign, green
/// check), in the style's square, whose box is named "trailing".
struct TrailingContainerView {
  const UploadStatusActivityContext& context;
  ContainerStyle style;
  [[nodiscard]] platform::ui::View body() const;
};

/// The lock screen (and banner) view: the containers in a row; while paused, without the
/// trailing container and with the "Resume" / "Open <app>" button below.
struct LockScreenLiveActivityView {
  platform::ui::ColorScheme colorScheme;
  const UploadStatusActivityContext& context;
  [[nodiscard]] platform::ui::View body() const;
  /// The platter's tint: solid black (dark) or white (light), the same at `backgroundOpacity` for
  /// `opacity`; none for `defaultMaterial` (the system's material stays).
  [[nodiscard]] platform::Ref<platform::Color> activityBackgroundTint() const;
  /// The colour of the system's action buttons: white in dark appearance, black otherwise.
  [[nodiscard]] platform::Ref<platform::Color> activitySystemActionForegroundColor() const;
};

/// The lock screen's content as the configuration builds it.
struct UploadStatusLockScreen {
  platform::ui::View view;
  platform::Ref<platform::Color> backgroundTint;
  platform::Ref<platform::Color> systemActionForegroundColor;
  std::optional<std::string> widgetURL;
};

/// The dynamic island's content.
struct UploadStatusDynamicIsland {
  platform::ui::ExpandedIslandRegions expanded;
  platform::ui::View compactLeading, compactTrailing, minimal;
  std::optional<std::string> widgetURL;
};

/// The widget: one activity configuration for the upload-status attributes.
struct UploadStatusLiveActivity {
  [[nodiscard]] UploadStatusLockScreen lockScreen(const UploadStatusActivityContext& context,
                                                  platform::ui::ColorScheme scheme) const;
  /// Island regions: leading and trailing (expanded, 4 points from the top, priority 0), centre
  /// (priority 100); compact leading (6 points from the leading edge), compact trailing, and the
  /// minimal presentation, which is the compact trailing view. The island is drawn dark.
  [[nodiscard]] UploadStatusDynamicIsland dynamicIsland(const UploadStatusActivityContext& context,
                                                        platform::ui::ColorScheme scheme =
                                                            platform::ui::ColorScheme::Dark) const;
  /// What the host draws for one presentation.
  [[nodiscard]] platform::ui::PresentationContent presentation(platform::ui::Presentation presentation,
                                                               const UploadStatusActivityContext& context,
                                                               platform::ui::ColorScheme scheme) const;
};

/// The widget bundle: the upload-status activity from system version 16.1 on, nothing before.
struct LMRWidgetsGlancewell {
  [[nodiscard]] static std::vector<UploadStatusLiveActivity> body();
};
