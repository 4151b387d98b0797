// Blocking enumerations; contracts in block_entry_points.h.
#include "widgetsupport/host/block_entry_points.h"

#include <array>

namespace widgetsupport {

namespace {

// Turns raw numbers into the blocking enumerations and an entry point into its analytics string.
// The enumerations declare no named cases, so the range check in the FromRaw functions is what
// gives a value its meaning. The table is indexed by raw value, so its order is fixed: raw 3 gives
// "direct_thread_creation". A missing row would still compile and leave an empty string at the
// end.
constexpr std::array<std::string_view, kQMBlockEntryPointCount> kBlockStrings = {
    "default",
    "block_list",
    "direct_inbox",
    "direct_thread_creation",
    "direct_search",
    "profile",
    "activity_feed",
    "comment",
    "suggested_block_list",
    "ctrl",
    "report",
    "profile_more_action",
    "story_viewer_list",
    "live_comment_for_host",
    "live_host_header",
    "live_guest_header",
    "post_live_moderation",
    "profile_follow_toggle",
    "direct_pending_inbox",
    "direct_thread",
    "pseudo_block_warning_card",
    "direct_thread_detail",
    "block_list_search",
    "sr_upsells",
    "comment_deletion_toast_upsell",
    "comment_deletion_bottom_sheet_upsell",
    "appreciation_gifts_feed",
    "nolvo_profile",
    "nolvo_post",
    "sharedList",
    "notes_details",
    "schools_directory",
    "social_context_bubble_menu",
    "profile",
    "comments",
    "slide_thread",
};

// `count` is exclusive: with 36 entry points, 35 passes and 36 gives nullopt, as does -1.
template <class Enum>
std::optional<Enum> inRange(int64_t raw, int64_t count) {
  if (raw < 0 || raw >= count) return std::nullopt;
  return static_cast<Enum>(raw);
}

}  // namespace

std::optional<QMBlockEntryPoint> QMBlockEntryPointFromRaw(int64_t raw) {
  return inRange<QMBlockEntryPoint>(raw, kQMBlockEntryPointCount);
}
std::optional<QMBlockSurfaceType> QMBlockSurfaceTypeFromRaw(int64_t raw) { return inRange<QMBlockSurfaceType>(raw, 3); }
std::optional<QMBlockState> QMBlockStateFromRaw(int64_t raw) { return inRange<QMBlockState>(raw, 2); }

std::string_view QMBlockingEnumsUtils::blockStringFrom(QMBlockEntryPoint entryPoint) {
  // `at` throws std::out_of_range for a value past the table, where plain indexing would be
  // undefined.
  return kBlockStrings.at(static_cast<size_t>(entryPoint));
}

}  // namespace widgetsupport
