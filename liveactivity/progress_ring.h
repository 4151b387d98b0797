// The progress ring of an upload: a circle trimmed to the progress and stroked with the
// activity's gradient, with the percentage in its middle while the upload is below 100 %.
//
// The gradient comes from the attributes' `gradientStyle`:
//   corvane    P3 255,214,0 / 255,122,0 / 255,0,105 (255,1,105 with the design switch on) /
//              211,0,197 at 0.1435, 0.3779, 0.6071, 0.831, from (0, 1) to (1, 0); made once
//              per process, so the design switch counts as it was at the first use
//   tamsin     P3 255,0,105 (255,1,105 with the switch on) / P3 118,56,250 / sRGB 59,82,231 at
//              0, 0.5, 1, from (1, 0) to (0, 1)
//   mainColor  the host app's colour at 0 and 1, from (0, 1) to (1, 0)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "liveactivity/upload_status_attributes.h"
#include "platform/graphics/color.h"
#include "platform/ui/view.h"
#include "widgetsupport/ui/gradient_layer_config.h"

/// The size a container view takes: compact (dynamic island compact and minimal presentations)
/// or expanded (expanded island and lock screen).
enum class ContainerStyle { compact, expanded };

/// The square side of the trailing container: 24 compact, 40 expanded.
[[nodiscard]] double trailingSide(ContainerStyle style);

/// The colour of a `QMCodableColor`: the light components in the named colour space (sRGB or
/// Display P3 and their extended forms; any other name is device RGB), as is when the dark
/// components make an equal colour, else a dynamic colour that is the dark one in any appearance
/// but light.
[[nodiscard]] platform::Ref<platform::Color> colorFromCodableColor(const QMCodableColor& color);

/// The gradient configuration of a style (the `corvane` one shared by the whole process).
[[nodiscard]] platform::Ref<widgetsupport::QMGradientLayerConfig> gradientLayerConfig(const GradientStyle& style);

/// The ring's gradient: colours and locations paired in order, as many as the shorter list has
/// (each location read as a single-precision number), along the start point (x, y) mirrored
/// through the centre: from (x, 1 − y) to (1 − x, y). The end point is not used.
[[nodiscard]] platform::ui::LinearGradient ringGradient(const widgetsupport::QMGradientLayerConfig& config);

/// The ring itself: an invisible track fixing the geometry, and the ring trimmed to `progress`
/// with round caps, turned a quarter counter-clockwise so it starts at the top; padded 2 points.
struct CircularProgressView {
  platform::Ref<widgetsupport::QMGradientLayerConfig> gradientLayerConfig;
  double progress = 0;
  [[nodiscard]] platform::ui::View body() const;
};

/// The ring with the progress as its initial state.
struct UploadProgressView {
  platform::Ref<widgetsupport::QMGradientLayerConfig> gradientLayerConfig;
  double progress = 0;
  [[nodiscard]] platform::ui::View body() const;
};

/// The percentage shown in the ring: progress × 100 as "%.0f" (no percent sign), or none from
/// 1.0 on.
[[nodiscard]] std::optional<std::string> progressPercentageText(double progress);

/// The trailing content while uploading: the ring with the percentage (semibold, 9 points
/// compact, 15 expanded, one line) over it.
[[nodiscard]] platform::ui::View uploadingTrailingContent(const GradientStyle& gradientStyle, double progress,
                                                          ContainerStyle style);

/// The trailing container's square around the uploading content.
[[nodiscard]] platform::ui::View uploadingTrailingContainer(const GradientStyle& gradientStyle, double progress,
                                                            ContainerStyle style);
