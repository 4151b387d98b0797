// The status text (the one sentence describing the upload, shown by the centre container in every
// presentation) and the label of the paused lock screen's button. Both are kvt strings rendered by
// the localisation layer with their hashes; the parameters are the item's word ("video", "story",
// "post", "message"; itself a kvt string) and the host app's display name.
#pragma once

#include <cstdint>
#include <string>

#include "liveactivity/upload_status_attributes.h"

/// A kvt string: its English template and its 48-bit hash.
struct UploadStatusKvtString {
  const char* text;
  uint64_t hash;
};

/// The status text's template for a share type and status (the two completed states share one).
[[nodiscard]] UploadStatusKvtString uploadStatusTextTemplate(UploadStatusLiveActivityShareType shareType,
                                                             UploadStatus::Case status);
/// The word naming the item; its own kvt string without parameters.
[[nodiscard]] UploadStatusKvtString uploadStatusPostTypeWord(UploadStatusLiveActivityShareType shareType);
/// The button's template: "Open {KVTParam|app_name}" for lmrFeedPost, else "Resume".
[[nodiscard]] UploadStatusKvtString uploadStatusButtonTemplate(UploadStatusLiveActivityShareType shareType);

/// The host app's display name, for the app_name parameter.
[[nodiscard]] std::string uploadStatusAppName();

/// The content state's `customText` as it is, else the table's text rendered in the active
/// language with post_type and app_name in the order the template names them.
[[nodiscard]] std::string uploadStatusText(const QMUploadStatusLiveActivityAttributes& attributes,
                                           const QMUploadStatusLiveActivityAttributes::ContentState& state);

/// The paused button's label, rendered.
[[nodiscard]] std::string uploadStatusButtonLabel(UploadStatusLiveActivityShareType shareType);
