// The tap-through URL of a finished upload: a tap on the activity opens the published item in the
// app that shows it. No URL means the tap opens the host app.
#pragma once

#include "liveactivity/upload_status_attributes.h"
#include "platform/objects/object.h"
#include "platform/url/url.h"

/// "corvane://videos_home?media_id=<id>&source=upload_status_live_activity" for a short video
/// and "lumora://media?id=<id>" for a feed post of this product, once the status is
/// `completedWithMediaId`; null otherwise, or when the text does not parse as a URL.
///
/// The media id comes from the host app and is written as one query value: every character
/// other than ALPHA DIGIT "-" "." "_" "~" is percent-encoded, so "&", "#", "=", "?" or spaces in
/// it can neither add nor override query items nor cut the query short.
[[nodiscard]] platform::Ref<platform::URL> uploadStatusTapURL(
    const QMUploadStatusLiveActivityAttributes& attributes,
    const QMUploadStatusLiveActivityAttributes::ContentState& state);
