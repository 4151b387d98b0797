/*
 * Turns the media id of a finished upload into a deep link, by encoding the id and inserting it
 * into the link form of its share type; statuses without an id and share types without a link form
 * leave early with null.
 */
#include "liveactivity/tap_url.h"

#include <string>

platform::Ref<platform::URL> uploadStatusTapURL(const QMUploadStatusLiveActivityAttributes& attributes,
                                                const QMUploadStatusLiveActivityAttributes::ContentState& state) {
  if (state.status.kind != UploadStatus::Case::completedWithMediaId) return nullptr;
  // Built once, on first use. "%" is not in the set, so an id that already holds escapes is
  // escaped again ("a%26b" becomes "a%2526b") and one decoding restores it.
  static const platform::CharacterSet kUnreserved = platform::CharacterSet::withCharacters(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
  const std::string id = platform::percentEncode(state.status.mediaId, kUnreserved);
  std::string text;
  switch (attributes.postType) {
    case UploadStatusLiveActivityShareType::shortVideos:
      text = "corvane://videos_home?media_id=" + id + "&source=upload_status_live_activity";
      break;
    case UploadStatusLiveActivityShareType::lmrFeedPost:
      text = "lumora://media?id=" + id;
      break;
    case UploadStatusLiveActivityShareType::stories:
    case UploadStatusLiveActivityShareType::qmFeedPost:
    case UploadStatusLiveActivityShareType::direct:
      return nullptr;
  }
  return platform::URL::withString(text);
}
