/*
 * Picks, fills and translates the short texts that describe an upload. Share type and status
 * select a template and its hash from constant tables; render finds the parameter tokens in the
 * English text, gathers one value per token and passes text, hash and values to the localisation
 * layer. The status texts and the button label share that path, while a custom text in the content
 * state bypasses it and is at most shortened.
 */
#include "liveactivity/status_text.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "foundation/host_app_identity.h"
#include "localisation/app_display_name.h"
#include "localisation/kvt_string.h"
#include "platform/text/text.h"

namespace {

using ShareType = UploadStatusLiveActivityShareType;
using Status = UploadStatus::Case;

// Rows per status: uploading, completed (both completed states), failed, pausedOnBackground.
constexpr UploadStatusKvtString kSharedTexts[] = {
    {"Your {KVTParam|post_type} is uploading...", 0x4322CC78BFB7},
    {"Your {KVTParam|post_type} upload is complete", 0x251AD19FA59B},
    {"Something went wrong with your upload. Please try again later.", 0x11720A5CE052},
    {"Your {KVTParam|post_type} hasn't finished uploading on {KVTParam|app_name}.", 0xB1A3407437AC},
};
constexpr UploadStatusKvtString kFeedPostTexts[] = {
    {"Uploading your {KVTParam|post_type}...", 0xFD02F3FFE673},
    {"Your {KVTParam|post_type} was uploaded.", 0x4BEE432F7A99},
    {"Your {KVTParam|post_type} failed to upload. Please try again.", 0x0B6360E07A6C},
    {"Reopen {KVTParam|app_name} to finish uploading your {KVTParam|post_type}.", 0x349A67C2E94C},
};
constexpr UploadStatusKvtString kDirectTexts[] = {
    {"Your message is sending...", 0xA7B6DB9FE949},
    {"Your message was sent.", 0x7C5D65E19C94},
    {"Your message was not delivered. Please try again later.", 0x19BA43506926},
    {"Your message hasn't finished sending on {KVTParam|app_name}.", 0x253527EA3C63},
};

constexpr std::string_view kPostTypeToken = "{KVTParam|post_type}";
constexpr std::string_view kAppNameToken = "{KVTParam|app_name}";

// Maps a status to its row in the three tables, whose order differs from that of the enumeration;
// a reordered table needs the same change here.
size_t row(Status status) {
  switch (status) {
    case Status::uploading: return 0;
    case Status::completed:
    case Status::completedWithMediaId: return 1;
    case Status::failed: return 2;
    case Status::pausedOnBackground: return 3;
  }
  // Reached only by a value outside the enumeration, which then reads as failed and keeps the
  // index within the four rows.
  return 2;
}

// Renders `string` with the two parameters, each where its token stands (in the template's order).
std::string render(const UploadStatusKvtString& string, ShareType shareType) {
  const std::string_view text = string.text;
  struct Token {
    size_t position;
    bool postType;
  };
  std::vector<Token> tokens;
  for (const auto& [token, postType] : {std::pair{kPostTypeToken, true}, std::pair{kAppNameToken, false}}) {
    for (size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + token.size())) {
      tokens.push_back({at, postType});
    }
  }
  // The search above collects every post_type before any app_name, but values are handed over by
  // position. In the paused feed post text app_name stands at 7 and post_type at 52; they are
  // found as 52, 7 and sorted to 7, 52, so each value meets its own token.
  std::sort(tokens.begin(), tokens.end(), [](const Token& a, const Token& b) { return a.position < b.position; });
  std::vector<KVI18nKvtParam> values;
  values.reserve(tokens.size());
  for (const Token& token : tokens) {
    if (token.postType) {
      const UploadStatusKvtString word = uploadStatusPostTypeWord(shareType);
      values.emplace_back(kvtLocalizedString(word.text, word.hash).value_or(word.text));
    } else {
      values.emplace_back(uploadStatusAppName());
    }
  }
  std::vector<const KVI18nKvtParameter*> parameters;
  // Pointers into values are taken only once it is complete, because a reallocation would leave
  // them dangling; values must also outlive the render call.
  for (const KVI18nKvtParam& value : values) parameters.push_back(&value);
  // The tokens and parameters always match, so a nil rendering cannot happen; should a
  // translation table ever break that, the English template still says something.
  return kvtRenderString(string.text, string.hash, parameters).value_or(string.text);
}

}  // namespace

UploadStatusKvtString uploadStatusTextTemplate(ShareType shareType, Status status) {
  switch (shareType) {
    case ShareType::lmrFeedPost: return kFeedPostTexts[row(status)];
    case ShareType::direct: return kDirectTexts[row(status)];
    default: return kSharedTexts[row(status)];
  }
}

UploadStatusKvtString uploadStatusPostTypeWord(ShareType shareType) {
  switch (shareType) {
    case ShareType::shortVideos: return {"video", 0xA1BA405969BE};
    case ShareType::stories: return {"story", 0x83278E63388E};
    case ShareType::qmFeedPost: return {"post", 0xE82DE3DBE5B6};
    // The same English word as for qmFeedPost but under its own hash, so the two must not be
    // merged.
    case ShareType::lmrFeedPost: return {"post", 0xA004E3D20EB4};
    case ShareType::direct: return {"message", 0x238AB75CAE05};
  }
  return {"post", 0xE82DE3DBE5B6};
}

UploadStatusKvtString uploadStatusButtonTemplate(ShareType shareType) {
  if (shareType == ShareType::lmrFeedPost) return {"Open {KVTParam|app_name}", 0x463827562B06};
  return {"Resume", 0x7020A28D4F5E};
}

std::string uploadStatusAppName() { return appDisplayNameForAppType(foundation::QMBundleHostAppKind()); }

std::string uploadStatusText(const QMUploadStatusLiveActivityAttributes& attributes,
                             const QMUploadStatusLiveActivityAttributes::ContentState& state) {
  if (state.customText) {
    const std::string& text = *state.customText;
    // The limit counts bytes, not characters, and a text of exactly that size passes whole. An
    // empty custom text is still present, so it is returned instead of the table's text.
    if (text.size() <= kUploadStatusTextMaxBytes) return text;
    // Whole composed characters only: a flag, an emoji sequence or a letter with its marks that
    // the bound falls in is left out rather than drawn in part.
    const size_t kept = platform::text::composedCharacterRange(text, {kUploadStatusTextMaxBytes, 0}).location;
    // The three-byte ellipsis comes on top of the kept bytes: if a four-byte emoji starts at
    // 16382, kept is 16382 and the result has 16385 bytes.
    return text.substr(0, kept) + "\u2026";
  }
  return render(uploadStatusTextTemplate(attributes.postType, state.status.kind), attributes.postType);
}

std::string uploadStatusButtonLabel(ShareType shareType) { return render(uploadStatusButtonTemplate(shareType), shareType); }
