// The status text (the one sentence describing the upload, shown by the centre container in every
// presentation) and the label of the paused lock screen's button. Both are kvt strings rendered by
// the localisation layer with their hashes; the parameters are the item's word ("video", "story",
// "post", "message"; itself a kvt string) and the host app's display name.
#pragma once

#include <cstddef>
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

/// The most of a custom text that is laid out: the status text shows at most 5 lines of at most
/// 408 points (the widest presentation) at 15 points, which hold under 1,400 characters even of
/// the narrowest spaces (1.5 points), under 5.5 KB of UTF-8. A longer text (the host app may send
/// up to 1 MB) is cut here, before any view measures it, and ends in "…", as it would be drawn.
inline constexpr size_t kUploadStatusTextMaxBytes = 16 * 1024;

/// The content state's `customText` as it is (a longer one cut to at most kUploadStatusTextMaxBytes
/// between composed characters, with "…"), else the table's text rendered in the active language with post_type and
/// app_name in the order the template names them.
[[nodiscard]] std::string uploadStatusText(const QMUploadStatusLiveActivityAttributes& attributes,
                                           const QMUploadStatusLiveActivityAttributes::ContentState& state);

/// The paused button's label, rendered.
[[nodiscard]] std::string uploadStatusButtonLabel(UploadStatusLiveActivityShareType shareType);
