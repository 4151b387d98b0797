// See qm_user.h: the typed views of the user's raw fields. Pure functions of the record's fields:
// every getter reads through a generated getter, every setter writes through a generated setter
// (one tree update). Enumeration maps keep the server's texts exactly; where the two directions
// disagree (a subscription status of 2 is written "default" and reads back 0; commenter types 1
// and 2 swap on a round trip; an archive status of 2 is written "none" and reads back 0) the
// server's contract is what it is and the maps stand as they are.
#include <algorithm>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

#include "apimodels/user/qm_user.h"
#include "apimodels/user/user_parsing.h"
#include "foundation/collection_extensions.h"
#include "foundation/timestamp.h"
#include "foundation/url_from_string.h"
#include "platform/text/text.h"
#include "support/json/json_wrappers.h"

using platform::Ref;

namespace {

using Entry = std::pair<std::string_view, int64_t>;
using EnumMap = std::span<const Entry>;

// The value of `text` in `map`; `otherwise` for an absent text or one not listed.
int64_t valueOf(const Ref<platform::String>& text, EnumMap map, int64_t otherwise = 0) {
  if (!text) return otherwise;
  for (const auto& [name, value] : map) {
    // The comparison is exact and case-sensitive, so a text that differs from the listed one in
    // case alone counts as unlisted and gives `otherwise`.
    if (text->utf8() == name) return value;
  }
  return otherwise;
}

// The text of `value` in `map` (nil when the map does not list it and `otherwise` is null).
Ref<platform::String> textOf(int64_t value, EnumMap map, const char* otherwise = nullptr) {
  for (const auto& [name, listed] : map) {
    // The first entry with the value wins, so a number should stand once in a map used for
    // writing. The name is copied into a std::string because a string_view does not promise a
    // terminating zero.
    if (listed == value) return platform::str(std::string(name));
  }
  // Without a fallback text the caller gets nil, and the setters below hand that nil on to the
  // generated setter as the new field value.
  return otherwise != nullptr ? platform::str(otherwise) : nullptr;
}

// Lets a caller write a short map inside the call. The list's storage lasts until the calling
// expression ends, which is long enough for the span made here, but the span must not be kept
// beyond the call.
int64_t valueOf(const Ref<platform::String>& text, std::initializer_list<Entry> map, int64_t otherwise = 0) {
  return valueOf(text, EnumMap(map.begin(), map.size()), otherwise);
}

Ref<platform::String> textOf(int64_t value, std::initializer_list<Entry> map, const char* otherwise = nullptr) {
  return textOf(value, EnumMap(map.begin(), map.size()), otherwise);
}

// The numbers start at 1 in this table and the ones below it, which leaves 0 free as the reading
// of an absent or unknown text. Adding an entry with the value 0 would blur that.
constexpr Entry kMentionOptions[] = {{"everyone", 1}, {"people_you_follow", 2}, {"people_you_follow_and_followers", 3}, {"off", 4}};
constexpr Entry kSubscriptionRead[] = {{"all", 1}, {"some", 2}, {"none", 3}};
constexpr Entry kSubscriptionWrite[] = {{"all", 1}, {"default", 2}, {"none", 3}};
constexpr Entry kModeratorStatus[] = {{"active", 1}, {"inactive", 2}, {"revoked", 3}, {"resigned", 4}, {"ineligible", 5}, {"not_assigned", 6}};
constexpr Entry kApprovalStatus[] = {{"request_once_granted", 1}, {"request_pending", 2}, {"request_declined", 3},
                                     {"request_rejected_by_brand", 4}, {"request_cancelled_by_creator", 5},
                                     {"request_limit_reached", 6}};
constexpr Entry kModeratorEligibility[] = {{"eligible", 1}, {"ineligible", 2}};
constexpr Entry kPartnerStatus[] = {{"request_once_granted", 1}, {"request_pending", 2}};
constexpr Entry kShoppableFeed[] = {{"profile_shop", 1}, {"mini_shop", 2}, {"mini_shop_wave_2", 3}, {"zero_mobile_center", 4}};
constexpr Entry kBirthdayVisibility[] = {{"NOT_VISIBLE", 1}, {"VISIBLE_WITHOUT_EFFECTS", 2}, {"VISIBLE_WITH_EFFECTS", 3}};

// Shared by the mention and the tag setter. 0 is not in the table and is dealt with first,
// otherwise it would fall through to "everyone". Any other unlisted number, such as 7, does become
// "everyone" and then reads back as 1.
Ref<platform::String> mentionText(int64_t value) {
  if (value == 0) return platform::str("");
  return textOf(value, kMentionOptions, "everyone");
}

// Treats nil and the empty text alike, so getters built on it need a single test for "nothing to
// show".
bool isNonEmpty(const Ref<platform::String>& text) { return text && !text->empty(); }

// Line breaks are ruled out first because the library test after them accepts those too.
// formattedLocationName trims with this one, so a line break at the edge of a street survives
// there, while `trimmed` further down removes it.
bool isWhitespace(char16_t c) {
  // White space without the line breaks.
  if (c == u'\n' || c == u'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029) return false;
  return platform::text::isWhitespaceOrNewline(c);
}

}  // namespace

// ---- Enumerations ----------------------------------------------------------------------------

int64_t QMUser::mentionOption() { return valueOf(_private_allowMentionSetting(), kMentionOptions); }
// Takes the text from mentionText and not straight from the table, so an out-of-range number still
// writes a valid option.
void QMUser::setMentionOption(int64_t value) { set_private_allowMentionSetting(mentionText(value)); }
int64_t QMUser::tagOption() { return valueOf(_private_allowTagSetting(), kMentionOptions); }
void QMUser::setTagOption(int64_t value) { set_private_allowTagSetting(mentionText(value)); }

int64_t QMUser::allowedCommenterTypeEnum() {
  // "any" and an absent or unknown text all read as 0, so a caller cannot tell an explicit "any"
  // from a missing field.
  return valueOf(_private_allowedCommenterType(), {{"any", 0}, {"following_and_follower", 1}, {"following", 2}, {"follower", 3}});
}
void QMUser::setAllowedCommenterTypeEnum(int64_t value) {
  // "any" is the fallback and not an entry: 0 gets it, and so does an unlisted number such as 9.
  set_private_allowedCommenterType(textOf(value, {{"following", 1}, {"following_and_follower", 2}, {"follower", 3}}, "any"));
}

int64_t QMUser::shoppingOnboardingState_DEPRECATED() {
  // "none" is left out of this map because an unlisted text already reads as 0.
  return valueOf(_private_shoppingOnboardingState(),
                 {{"not_started", 1}, {"in_review", 2}, {"approved", 3}, {"onboarded", 4}, {"disabled", 5}});
}
void QMUser::setShoppingOnboardingState_DEPRECATED(int64_t value) {
  // Here "none" has to be listed, since the fallback is a different text: 0 writes "none" and
  // reads back as 0, while an unlisted 9 writes "not_started" and reads back as 1.
  set_private_shoppingOnboardingState(
      textOf(value, {{"none", 0}, {"not_started", 1}, {"in_review", 2}, {"approved", 3}, {"onboarded", 4}, {"disabled", 5}},
             "not_started"));
}

int64_t QMUser::merchantCheckoutStyle() {
  return valueOf(_private_merchantCheckoutStyle(), {{"checkout", 1}, {"multi_item_checkout", 2}});
}
void QMUser::setMerchantCheckoutStyle(int64_t value) {
  // 0 is written as "none", which the getter does not list and so reads back as 0.
  set_private_merchantCheckoutStyle(textOf(value, {{"none", 0}, {"checkout", 1}, {"multi_item_checkout", 2}}, ""));
}

int64_t QMUser::shopManagementAccessState() {
  return valueOf(_private_shopManagementAccessState(), {{"add", 1}, {"add_hide", 2}, {"add_hide_unified_inventory", 3}});
}
void QMUser::setShopManagementAccessState(int64_t value) {
  // There is no fallback text: 0 to 3 each have an entry, and a number such as 4 passes nil to the
  // generated setter.
  set_private_shopManagementAccessState(
      textOf(value, {{"none", 0}, {"add", 1}, {"add_hide", 2}, {"add_hide_unified_inventory", 3}}));
}

int64_t QMUser::shoppableFeedType() { return valueOf(_private_sellerShoppableFeedType(), kShoppableFeed); }
// 0 has no entry, so setting the "no known type" value passes nil and not a text.
void QMUser::setShoppableFeedType(int64_t value) { set_private_sellerShoppableFeedType(textOf(value, kShoppableFeed)); }

// The four subscription statuses (live, posts, stories, reels) share one table for reading and
// another for writing, so an edit to either table changes all four.
int64_t QMUser::liveSubscriptionStatus() { return valueOf(_private_liveSubscriptionStatus(), kSubscriptionRead); }
void QMUser::setLiveSubscriptionStatus(int64_t value) { set_private_liveSubscriptionStatus(textOf(value, kSubscriptionWrite)); }
int64_t QMUser::postsSubscriptionStatus() { return valueOf(_private_postsSubscriptionStatus(), kSubscriptionRead); }
void QMUser::setPostsSubscriptionStatus(int64_t value) { set_private_postsSubscriptionStatus(textOf(value, kSubscriptionWrite)); }
int64_t QMUser::storiesSubscriptionStatus() { return valueOf(_private_storiesSubscriptionStatus(), kSubscriptionRead); }
void QMUser::setStoriesSubscriptionStatus(int64_t value) {
  set_private_storiesSubscriptionStatus(textOf(value, kSubscriptionWrite));
}
int64_t QMUser::reelsSubscriptionStatus() { return valueOf(_private_reelsSubscriptionStatus(), kSubscriptionRead); }
void QMUser::setReelsSubscriptionStatus(int64_t value) { set_private_reelsSubscriptionStatus(textOf(value, kSubscriptionWrite)); }

int64_t QMUser::liveModeratorStatus() { return valueOf(_private_liveModeratorStatus(), kModeratorStatus); }
void QMUser::setLiveModeratorStatus(int64_t value) { set_private_liveModeratorStatus(textOf(value, kModeratorStatus)); }
int64_t QMUser::liveModeratorEligibility() { return valueOf(_private_liveModeratorEligibility(), kModeratorEligibility); }
// Turns a number into its text without touching the record. Numbers other than 1 and 2 give nil.
Ref<platform::String> QMUser::liveModeratorEligibilityText(int64_t value) { return textOf(value, kModeratorEligibility); }

int64_t QMUser::approvalRequestStatus() { return valueOf(_private_approvalRequestStatus(), kApprovalStatus); }
// The setter goes through the public text function, so the text a caller can ask for and the text
// that is stored come from one table and cannot drift apart. The partner status below is built the
// same way.
void QMUser::setApprovalRequestStatus(int64_t value) { set_private_approvalRequestStatus(approvalRequestStatusText(value)); }
Ref<platform::String> QMUser::approvalRequestStatusText(int64_t value) { return textOf(value, kApprovalStatus); }

int64_t QMUser::bcApprovedPartnerStatus() { return valueOf(_private_bcApprovedPartnerStatus(), kPartnerStatus); }
void QMUser::setBcApprovedPartnerStatus(int64_t value) {
  set_private_bcApprovedPartnerStatus(bcApprovedPartnerStatusText(value));
}
Ref<platform::String> QMUser::bcApprovedPartnerStatusText(int64_t value) { return textOf(value, kPartnerStatus); }

// "off" is not listed and reads as 0, the same as an absent setting.
int64_t QMUser::storyArchiveAutoSaveStatus() { return valueOf(_private_reelAutoArchive(), {{"unset", 2}, {"on", 1}}); }
void QMUser::setStoryArchiveAutoSaveStatus(int64_t value) {
  // "on" is the fallback, so 1 writes it, and so does an unlisted number such as 5.
  set_private_reelAutoArchive(textOf(value, {{"off", 0}, {"none", 2}}, "on"));
}

int64_t QMUser::birthdayTodayVisibilityForViewer() {
  // The raw field holds a JSON value and not a text, so it is converted before the lookup. If the
  // conversion gives nil, the result is 0.
  return valueOf(support::json::QMStringFromJSONValue(_private_birthdayTodayVisibilityForViewer()), kBirthdayVisibility);
}
void QMUser::setBirthdayTodayVisibilityForViewer(int64_t value) {
  set_private_birthdayTodayVisibilityForViewer(textOf(value, kBirthdayVisibility));
}

int64_t QMUser::aiAgentType() {
  auto text = _private_aiAgentType();
  // This test must come before the lookup, because the lookup's fallback is 1 here and would also
  // be returned for nil. The result separates three cases: no text gives 0, a text that is not
  // listed gives 1, and a listed one gives 2 to 6.
  if (!isNonEmpty(text)) return 0;
  return valueOf(text, {{"koru_generated_consumer_agent", 2}, {"qm_creator", 3}, {"official_koru_assistant", 4},
                        {"user_generated_consumer_agent", 5}, {"creator_automated_response", 6}},
                 1);
}

// ---- Integer views ---------------------------------------------------------------------------

int64_t QMUser::thirdPartyDownloadsEnabled() {
  auto value = _private_thirdPartyDownloadsEnabled();
  if (!value) return 0;
  const int64_t stored = value->integerValue();
  // Just 1 and 2 are passed on. A stored 3 or -1 reads as 0, the same as a missing number, so
  // callers can switch over three values.
  return stored == 1 || stored == 2 ? stored : 0;
}
void QMUser::setThirdPartyDownloadsEnabled(int64_t value) {
  // 0, 1 and 2 are stored as they are. Anything else passes nil, which the getter reads as 0.
  set_private_thirdPartyDownloadsEnabled(value >= 0 && value <= 2 ? platform::num(static_cast<long long>(value)) : nullptr);
}

int64_t QMUser::profilePromotionStatus() {
  auto value = _private_isPromotionsInProfileEnabled();
  if (!value) return 0;
  // Folds an optional flag into three states: missing is 0, false is 1 and true is 2. The nil test
  // above keeps "unknown" apart from "switched off".
  return value->boolValue() ? 2 : 1;
}

int64_t QMUser::E2EEEligibility() {
  auto value = _private_plEligibility();
  // A missing value is -1 and not 0 as in the getters around it, so a stored 0 stays
  // distinguishable from no answer at all.
  return value ? value->integerValue() : -1;
}

int64_t QMUser::newLiveWithEligibility() {
  auto value = _private_liveWithEligibility();
  const int64_t stored = value ? value->integerValue() : 0;
  // Numbers outside 1 to 5 collapse to 0: a stored 5 is returned as 5, a stored 6 as 0.
  return stored >= 1 && stored <= 5 ? stored : 0;
}

int64_t QMUser::restrictionType() {
  auto value = _private_restrictionType();
  // The stored number is returned unchecked, as in the next two getters, so callers must expect
  // values they do not know.
  return value ? value->integerValue() : 0;
}

int64_t QMUser::interopUserType() {
  auto value = _private_interopUserType();
  return value ? value->integerValue() : 0;
}

int64_t QMUser::professionalConversionSuggestedAccountType() {
  auto value = _private_professionalConversionSuggestedAccountType();
  return value ? value->integerValue() : 0;
}

bool QMUser::isPelionBackedProfile() {
  auto value = _private_authenticityType();
  return value && value->integerValue() == 31;
}

// ---- Account type ----------------------------------------------------------------------------

bool QMUser::isPersonalAccountType() {
  const int64_t type = accountType();
  // A type above QMAccountTypeCreator counts as personal here and as business in the next method.
  // The two answers are therefore not opposites, and a caller must not infer one from the other.
  return type == QMAccountTypePersonal || type > QMAccountTypeCreator;
}

bool QMUser::isBusinessAccountType() {
  const int64_t type = accountType();
  return type == QMAccountTypeBusiness || type > QMAccountTypeCreator;
}

std::string QMUser::accountTypeString() {
  switch (accountType()) {
    case QMAccountTypeNone: return "UNKNOWN";
    case QMAccountTypeBusiness: return "BUSINESS";
    case QMAccountTypeCreator: return "CREATOR";
    default: return "PERSONAL";  // 1 and every value above 3 (negative ones too)
  }
}

// ---- Counts ----------------------------------------------------------------------------------

void QMUser::updateFollowerCount(int64_t count) { setFollowerCount(platform::num(static_cast<long long>(std::max<int64_t>(count, 0)))); }
// A negative count is stored as 0, so a caller may subtract without checking: 0 minus 1 leaves 0.
// The follower and favorites updates clamp in the same way.
void QMUser::updateFollowingCount(int64_t count) {
  setFollowingCount(platform::num(static_cast<long long>(std::max<int64_t>(count, 0))));
}
void QMUser::updateFavoritesCount(int64_t count) {
  // What the method calls favorites is kept in the besties count field.
  set_private_bestiesCount(platform::num(static_cast<long long>(std::max<int64_t>(count, 0))));
}

// ---- Business-gated fields -------------------------------------------------------------------

Ref<platform::String> QMUser::cityName() { return hasBusinessTools() ? _private_cityName() : nullptr; }
// The gate hides the field without clearing it: while hasBusinessTools() is false the getter gives
// nil, and the stored text shows again once it is true. Callers should use these gated getters and
// not the raw fields.
Ref<platform::String> QMUser::addressStreet() { return hasBusinessTools() ? _private_addressStreet() : nullptr; }
Ref<platform::String> QMUser::pageCategory() { return hasBusinessTools() ? _private_category() : nullptr; }
Ref<platform::String> QMUser::publicEmail() { return hasBusinessTools() ? _private_publicEmail() : nullptr; }
Ref<platform::Number> QMUser::isCategoryTappable() {
  // Without business tools the answer is a false number and not nil. With them the stored value is
  // passed on and may still be nil, so callers need the nil test in that case.
  return hasBusinessTools() ? _private_isCategoryTappable() : platform::boolean(false);
}
Ref<platform::Number> QMUser::isCallToActionEnabled() {
  return hasBusinessTools() ? _private_isCallToActionEnabled() : platform::boolean(false);
}

Ref<platform::String> QMUser::formattedLocationName() {
  // Uses the gated getters for both parts, so without business tools the city is nil and there is
  // no location name at all.
  auto city = cityName();
  if (!isNonEmpty(city)) return nullptr;
  auto street = addressStreet();
  // Returning the city alone avoids a result that starts with the separator.
  if (!isNonEmpty(street)) return city;
  // Two forms of the street are needed: UTF-16 to measure and cut, UTF-8 to build the result. A
  // street that is not cut goes through unchanged, without trimming.
  std::u16string text = street->utf16();
  std::string streetText = street->utf8();
  // The limit counts UTF-16 units. A street of 100 units stays whole. One of 120 plain letters
  // keeps units 0 to 98, and the ellipsis makes it 100 again. If a surrogate pair sits on units 98
  // and 99, the cut moves back to 98.
  if (text.size() >= 101) {
    // Cut after the last whole composed character at or before unit 99: one across the cut (a
    // surrogate pair, a letter with its marks, an emoji sequence) is left out rather than split.
    text.resize(platform::text::composedCharacterRange(text, {99, 0}).location);
    // Trimming comes after the cut because the cut may fall just behind a space, which would
    // otherwise stand before the ellipsis. Text that is all white space leaves first equal to
    // last, an empty range.
    size_t first = 0;
    while (first < text.size() && isWhitespace(text[first])) ++first;
    size_t last = text.size();
    while (last > first && isWhitespace(text[last - 1])) --last;
    // The view points into `text`, which must stay unchanged until the conversion has made its own
    // copy.
    streetText = platform::utf8FromUtf16(std::u16string_view(text).substr(first, last - first)) + "\u2026";
  }
  return platform::str(streetText + ", " + city->utf8());
}

// The coordinates are tested for presence and not for value, so a latitude of 0 on the equator
// counts. The city comes from the gated getter, which makes the answer false without business
// tools.
bool QMUser::hasLocation() { return _private_latitude() && _private_longitude() && isNonEmpty(cityName()); }

// ---- Other views -----------------------------------------------------------------------------

Ref<platform::URL> QMUser::derivedProfilePicURL() { return foundation::QMURLFromString(_private_profilePicUrl(), false); }

Ref<platform::Number> QMUser::isInteropEligible() {
  auto value = _private_isInteropEligible();
  // A missing flag means eligible; it takes a stored false to turn this off. The flags read
  // through truthOf below have the opposite default.
  return value ? value : platform::boolean(true);
}

bool QMUser::isVerified() {
  auto value = _private_isVerified();
  return value && value->boolValue();
}

bool QMUser::hasBiographyTranslation() {
  auto value = _private_hasBiographyTranslation();
  return value && value->boolValue();
}

void QMUser::resetBiographyTranslation() {
  // Flag and text are reset together so that no old translation outlives the flag. They are two
  // separate updates, so in between the flag is already false while the text is still there.
  set_private_hasBiographyTranslation(platform::boolean(false));
  setBiographyTranslation(nullptr);
}

// ---- Boolean views ---------------------------------------------------------------------------

namespace {

// The common reading of optional flags in this code: a missing number is false. Callers of the
// getters built on it cannot tell "not sent" from "false".
bool truthOf(const Ref<platform::Number>& number) { return number && number->boolValue(); }

// The text trimmed of white space and line breaks.
std::u16string trimmed(std::u16string_view text) {
  size_t first = 0;
  while (first < text.size() && platform::text::isWhitespaceOrNewline(text[first])) ++first;
  // The backward scan stops at `first`, so a text of nothing but white space gives an empty result
  // and the length below cannot wrap around.
  size_t last = text.size();
  while (last > first && platform::text::isWhitespaceOrNewline(text[last - 1])) --last;
  return std::u16string(text.substr(first, last - first));
}

Ref<platform::URL> urlOf(const Ref<platform::String>& text) { return foundation::QMURLFromString(text, false); }

// Keeps nil as nil, so giving a URL setter no URL passes on no text instead of failing on a null
// pointer.
Ref<platform::String> absoluteStringOf(const Ref<platform::URL>& url) {
  return url ? platform::str(url->absoluteString()) : nullptr;
}

Ref<platform::Date> dateOf(const Ref<platform::Number>& seconds) {
  // The stored number is read as whole seconds: 12.75 becomes 12. A missing number gives no date,
  // not the date for 0.
  return seconds ? foundation::QMDate::withTimeInterval(static_cast<double>(seconds->longLongValue()))->date() : nullptr;
}

Ref<platform::Number> secondsOf(const Ref<platform::Date>& date) {
  return date ? platform::num(date->timeIntervalSince1970()) : nullptr;
}

}  // namespace

bool QMUser::canCrossPostWithoutKVToken() { return truthOf(_private_canCrosspostWithoutKvToken()); }
bool QMUser::isEligibleDistributor() { return truthOf(_private_canBeShareToFriendsStoryDistributor()); }
bool QMUser::aboutYourAccountEntrypointEnabled() { return truthOf(_private_aboutYourAccountEntrypointEnabled()); }
bool QMUser::shouldAutoExpandChaining() { return truthOf(_private_autoExpandChaining()); }
bool QMUser::canBoostPost() { return truthOf(_private_canBoostPost()); }
bool QMUser::canSeeOrganicInsights() { return truthOf(_private_canSeeOrganicInsights()); }
bool QMUser::canClaimPage() { return truthOf(_private_canClaimPage()); }
bool QMUser::favoritedForPostNotifications() { return truthOf(_private_isFavorite()); }
bool QMUser::favoritedForReelsNotifications() { return truthOf(_private_isFavoriteForClips()); }
bool QMUser::hasAnonymousProfilePictureBool() { return truthOf(_private_hasAnonymousProfilePicture()); }
bool QMUser::isNeedy() { return truthOf(_private_isNeedy()); }
bool QMUser::shouldShowInsightsTerms() { return truthOf(_private_showInsightsTerms()); }
bool QMUser::isUnpublished() { return truthOf(_private_isUnpublished()); }
// This getter and the next read the record's public optional flag and reduce it to a plain bool,
// whereas their neighbours read private fields.
bool QMUser::shouldPreventAuthPersist() { return truthOf(isOrvishOnboardingAccount()); }
bool QMUser::isTooltipDisabled() { return truthOf(isTooltipDisabledParam()); }
bool QMUser::isCreatorAgentEnabled() { return truthOf(_private_isCreatorAgentEnabled()); }
bool QMUser::hasPublicChannels() {
  auto info = _private_pinnedChannelsInfo();
  return info && truthOf(info->hasPublicChannels());
}
bool QMUser::isBlockedListEnabled() {
  // This getter and the supervision flags after it read the raw info and not supervisionInfo().
  // They can be true even while supervisionInfo() returns nil because the supervision features are
  // switched off.
  auto info = _private_supervisionInfo();
  return info && truthOf(info->isBlockedListEnabled());
}
bool QMUser::isModifyPrivacySettingsEnabled() {
  auto info = _private_supervisionInfo();
  return info && truthOf(info->isModifyPrivacySettingsEnabled());
}
bool QMUser::isSupervisedByViewer() {
  auto info = _private_supervisionInfo();
  return info && truthOf(info->isSupervisedByViewer());
}
bool QMUser::isSupervisedOrInCooldown() {
  auto info = _private_supervisionInfo();
  return info && truthOf(info->isSupervisedOrInCooldown());
}
bool QMUser::isGuardianPairingEligible() {
  auto info = _private_supervisionInfo();
  return info && truthOf(info->isEligibleForSupervision());
}
bool QMUser::hasAvatar() {
  auto status = _private_avatarStatus();
  return status && truthOf(status->hasAvatar());
}

// A plain bool cannot express "missing", so after this call, as after the setters below, the field
// holds an explicit true or false.
void QMUser::setAboutYourAccountEntrypointEnabled(bool value) {
  set_private_aboutYourAccountEntrypointEnabled(platform::boolean(value));
}
void QMUser::setShouldAutoExpandChaining(bool value) { set_private_autoExpandChaining(platform::boolean(value)); }
void QMUser::setCanSeeOrganicInsights(bool value) { set_private_canSeeOrganicInsights(platform::boolean(value)); }
void QMUser::setCanClaimPage(bool value) { set_private_canClaimPage(platform::boolean(value)); }
void QMUser::setFavoritedForPostNotifications(bool value) { set_private_isFavorite(platform::boolean(value)); }
void QMUser::setFavoritedForReelsNotifications(bool value) { set_private_isFavoriteForClips(platform::boolean(value)); }
void QMUser::setShouldShowInsightsTerms(bool value) { set_private_showInsightsTerms(platform::boolean(value)); }

// ---- More business-gated fields --------------------------------------------------------------

Ref<platform::String> QMUser::cityId() { return hasBusinessTools() ? _private_cityId() : nullptr; }
Ref<platform::String> QMUser::zip() { return hasBusinessTools() ? _private_zip() : nullptr; }
Ref<platform::String> QMUser::kvPageCallToActionId() { return hasBusinessTools() ? _private_kvPageCallToActionId() : nullptr; }
Ref<platform::String> QMUser::contactPhoneNumber() { return hasBusinessTools() ? _private_contactPhoneNumber() : nullptr; }
Ref<platform::String> QMUser::categoryId() { return hasBusinessTools() ? _private_categoryId() : nullptr; }

Ref<platform::String> QMUser::pageID() {
  auto value = hasBusinessTools() ? _private_pageId() : nullptr;
  // An empty text is turned into nil, so a caller that gets a page ID can use it without a further
  // test. pageName, kvidV2 and pbcaPageId follow the same rule.
  return isNonEmpty(value) ? value : nullptr;
}

Ref<platform::String> QMUser::pageName() {
  auto value = hasBusinessTools() ? _private_pageName() : nullptr;
  return isNonEmpty(value) ? value : nullptr;
}

Ref<platform::String> QMUser::publicPhoneNumber() {
  if (!hasBusinessTools()) return nullptr;
  auto number = _private_publicPhoneNumber();
  // Number and country code are offered as a pair: each getter also checks the other's raw field.
  // A stored number with an empty code gives nil from both, so no caller sees half a phone number.
  // Change the two conditions together.
  return isNonEmpty(number) && isNonEmpty(_private_publicPhoneCountryCode()) ? number : nullptr;
}

Ref<platform::String> QMUser::publicPhoneCountryCode() {
  if (!hasBusinessTools()) return nullptr;
  auto code = _private_publicPhoneCountryCode();
  return isNonEmpty(code) && isNonEmpty(_private_publicPhoneNumber()) ? code : nullptr;
}

int64_t QMUser::contactPreference() {
  // A contact method is of use only with a number to reach, so this asks the checked getter. It
  // brings in the business tools gate and the country code test as well, and a stored "CALL" reads
  // as 0 when any of them fails.
  if (!publicPhoneNumber()) return 0;
  return valueOf(_private_businessContactMethod(), {{"CALL", 1}, {"TEXT", 2}});
}

// ---- Other single-field views ----------------------------------------------------------------

Ref<platform::String> QMUser::kvidV2() {
  auto value = _private_kvidV2();
  return isNonEmpty(value) ? value : nullptr;
}

Ref<platform::String> QMUser::pbcaPageId() {
  auto value = _private_pbcaPageId();
  return isNonEmpty(value) ? value : nullptr;
}

Ref<QMAPISupervisionInfo> QMUser::supervisionInfo() {
  auto enabled = isSupervisionFeaturesEnabled();
  // Just an explicit false hides the info. When the flag is missing the stored info is still
  // returned, so the test must not be shortened to a plain truth test.
  if (enabled && !enabled->boolValue()) return nullptr;
  return _private_supervisionInfo();
}

Ref<platform::URL> QMUser::externalURL() { return urlOf(_private_externalUrl()); }
Ref<platform::URL> QMUser::externalLinkShimURL() { return urlOf(_private_externalLinkShimUrl()); }
Ref<platform::URL> QMUser::animatedProfilePicURL() { return urlOf(_private_animatedProfilePicUrl()); }
void QMUser::setExternalURL(const Ref<platform::URL>& url) { set_private_externalUrl(absoluteStringOf(url)); }
void QMUser::setExternalLinkShimURL(const Ref<platform::URL>& url) { set_private_externalLinkShimUrl(absoluteStringOf(url)); }
void QMUser::setAnimatedProfilePicURL(const Ref<platform::URL>& url) {
  set_private_animatedProfilePicUrl(absoluteStringOf(url));
}

Ref<platform::URL> QMUser::HDProfilePicURL() {
  // The anonymous picture test comes first, so HD info stored for such a user is ignored. The HD
  // list and the HD size below begin with the same test.
  if (hasAnonymousProfilePictureBool()) return nullptr;
  auto info = _private_hdProfilePicUrlInfo();
  return info ? urlOf(info->url()) : nullptr;
}

Ref<platform::URL> QMUser::profilePicURL() {
  auto hd = HDProfilePicURL();
  // Falls back to the ordinary picture when there is no HD one. An anonymous user therefore still
  // gets a URL here, because derivedProfilePicURL does not look at the anonymous flag.
  return hd ? hd : derivedProfilePicURL();
}

Ref<platform::String> QMUser::nonAnonymousProfilePicID() {
  return hasAnonymousProfilePictureBool() ? nullptr : _private_profilePicId();
}

Ref<platform::String> QMUser::firstName() {
  auto name = fullName();
  if (!name) return nullptr;
  const std::u16string text = name->utf16();
  // Takes everything before the first white space or line break: "Mary Ann" gives "Mary", and a
  // name without a space is returned whole. An empty full name gives an empty text, while a
  // missing one gives nil.
  size_t end = 0;
  while (end < text.size() && !platform::text::isWhitespaceOrNewline(text[end])) ++end;
  return platform::str(platform::utf8FromUtf16(std::u16string_view(text).substr(0, end)));
}

Ref<platform::String> QMUser::secondaryName() {
  // The order is the preference: display name, then full name, then username. Both names are
  // fetched before the loop starts.
  for (const auto& candidate : {displayName(), fullName()}) {
    if (!candidate) continue;
    std::u16string text = trimmed(candidate->utf16());
    // A name made up of white space alone does not count, so the search moves on. The username
    // below is returned as stored, without trimming.
    if (!text.empty()) return platform::str(platform::utf8FromUtf16(text));
  }
  return username();
}

Ref<platform::String> QMUser::cleanedBiography(const Ref<platform::String>& text) {
  if (!text) return nullptr;
  // Each match of the line break pattern becomes one line break, then each match of the space
  // pattern becomes one space. Trimming comes last so that whatever either step leaves at the ends
  // is removed too.
  std::u16string cleaned = QMBiographyLineBreakRunsRegex().replacingMatches(text->utf16(), u"\n");
  cleaned = QMBiographySpaceRunsRegex().replacingMatches(cleaned, u" ");
  return platform::str(platform::utf8FromUtf16(trimmed(cleaned)));
}

// The three dates are stored as numbers of seconds since 1970. Getters and setters convert through
// dateOf and secondsOf, and nil stays nil in both directions.
Ref<platform::Date> QMUser::latestReelMediaDate() { return dateOf(_private_latestReelMedia()); }
Ref<platform::Date> QMUser::reelMediaSeenTimestamp() { return dateOf(_private_reelMediaSeenTimestamp()); }
Ref<platform::Date> QMUser::latestBestiesReelMedia() { return dateOf(_private_latestBestiesReelMedia()); }
void QMUser::setLatestReelMediaDate(const Ref<platform::Date>& date) { set_private_latestReelMedia(secondsOf(date)); }
void QMUser::setReelMediaSeenTimestamp(const Ref<platform::Date>& date) { set_private_reelMediaSeenTimestamp(secondsOf(date)); }
void QMUser::setLatestBestiesReelMedia(const Ref<platform::Date>& date) {
  set_private_latestBestiesReelMedia(secondsOf(date));
}

// ---- Fan club, channels and lists ------------------------------------------------------------

#define QM_FAN_CLUB_MEMBER(Type, getter, member)     \
  Ref<Type> QMUser::getter() {                       \
    auto info = _private_fanClubInfo();              \
    return info ? info->member() : nullptr;          \
  }
// The third argument is the info's own name for the value, which may differ from the getter's:
// fanClubLargestPublicBroadcastChannelId reads largestPublicBcId. Each getter gives nil when there
// is no fan club info.
QM_FAN_CLUB_MEMBER(platform::String, fanClubId, fanClubId)
QM_FAN_CLUB_MEMBER(platform::Number, isFanClubGiftingEligible, isFanClubGiftingEligible)
QM_FAN_CLUB_MEMBER(platform::Number, connectedMemberCount, connectedMemberCount)
QM_FAN_CLUB_MEMBER(platform::Number, subscriberCount, subscriberCount)
QM_FAN_CLUB_MEMBER(platform::Number, autosaveToExclusiveHighlight, autosaveToExclusiveHighlight)
QM_FAN_CLUB_MEMBER(platform::Number, hasEnoughSubscribersForSSC, hasEnoughSubscribersForSsc)
QM_FAN_CLUB_MEMBER(platform::String, fanClubLargestPublicBroadcastChannelId, largestPublicBcId)
QM_FAN_CLUB_MEMBER(platform::Number, hasCreatedSSC, hasCreatedSsc)
#undef QM_FAN_CLUB_MEMBER

Ref<platform::Number> QMUser::isFanClubFreeTrialEligible() {
  // This flag lives in the separate status sync info, not in the fan club info, so the macro above
  // cannot produce it.
  auto sync = _private_fanClubStatusSyncInfo();
  return sync ? sync->eligibleForFreeTrial() : nullptr;
}

Ref<platform::Array> QMUser::pinnedChannelsList() {
  auto info = _private_pinnedChannelsInfo();
  return info ? info->pinnedChannelsList() : nullptr;
}

void QMUser::setPinnedChannelsList(const Ref<platform::Array>& list) {
  auto info = _private_pinnedChannelsInfo();
  QMAPIPinnedChannelsInfoDict::Fields fields;
  // The info is replaced as a whole and not edited in place, so the flag has to be carried over by
  // hand or setting the list would drop it. With no info stored yet the flag stays nil.
  fields.hasPublicChannels = info ? info->hasPublicChannels() : nullptr;
  fields.pinnedChannelsList = list;
  // A list that does not validate makes no info: the stored one stays.
  if (auto replaced = QMAPIPinnedChannelsInfoDict::valueWith(fields)) set_private_pinnedChannelsInfo(replaced);
}

namespace {

// `users` without the elements equal to `self`; nil for nil.
Ref<platform::Array> withoutSelf(const Ref<platform::Array>& users, const QMUser& self) {
  if (!users) return nullptr;
  // The block returns true for elements to keep. The nil test guards the isEqual call and also
  // means that an empty element is kept, not dropped.
  return foundation::koru_arrayByFilteringWithBlock(
      *users, [&](const platform::Id& user) { return !(user && user->isEqual(self)); });
}

}  // namespace

// The user is filtered out on each read and the stored list is left as it is, so its length may
// differ from that of the array returned here.
Ref<platform::Array> QMUser::profileContextFacepileUsers() { return withoutSelf(_private_profileContextFacepileUsers(), *this); }
Ref<platform::Array> QMUser::similarUsers() { return withoutSelf(_private_chainingSuggestions(), *this); }

Ref<QMAPICommerceOnboardingConfig> QMUser::commerceOnboardingConfig() {
  auto config = _private_commerceOnboardingConfig();
  // A config whose flag is missing or false is withheld entirely, so a caller that gets one need
  // not check the flag again.
  return config && truthOf(config->isCisEnabled()) ? config : nullptr;
}

// ---- Business partners and coordinates ------------------------------------------------------

Ref<QMAPIIsCallToActionEnabledBySurfaceDict> QMUser::isCallToActionEnabledBySurface() {
  return hasBusinessTools() ? _private_isCallToActionEnabledBySurface() : nullptr;
}
// The partner getters follow the same gate as the address fields: nil without business tools,
// whatever is stored.
Ref<QMAPIActionButtonPartner> QMUser::displayedActionButtonPartner() {
  return hasBusinessTools() ? _private_displayedActionButtonPartner() : nullptr;
}
Ref<QMAPIActionButtonPartner> QMUser::smbSupportPartner() { return hasBusinessTools() ? _private_smbSupportPartner() : nullptr; }
Ref<QMAPIActionButtonPartner> QMUser::smbDeliveryPartner() {
  return hasBusinessTools() ? _private_smbDeliveryPartner() : nullptr;
}
Ref<QMAPIActionButtonPartner> QMUser::smbDonationPartner() {
  return hasBusinessTools() ? _private_smbDonationPartner() : nullptr;
}
Ref<QMAPIActionButtonPartner> QMUser::smbGetQuotePartner() {
  return hasBusinessTools() ? _private_smbGetQuotePartner() : nullptr;
}

Ref<platform::Location> QMUser::publicCoordinates() {
  if (!hasBusinessTools()) return nullptr;
  auto latitude = _private_latitude();
  auto longitude = _private_longitude();
  // Half a coordinate is no location: treating the missing part as 0 would put the business at a
  // wrong place on the map.
  if (!latitude || !longitude) return nullptr;
  return platform::Location::with(latitude->doubleValue(), longitude->doubleValue());
}

void QMUser::setPublicCoordinates(const Ref<platform::Location>& location) {
  // The setter is not gated, so coordinates can be stored for a user without business tools,
  // although publicCoordinates gives nil until the gate opens. A nil location passes nil for both
  // parts.
  set_private_latitude(location ? platform::Number::withDouble(location->coordinate().latitude) : nullptr);
  set_private_longitude(location ? platform::Number::withDouble(location->coordinate().longitude) : nullptr);
}

// ---- HD pictures and public-field updaters ---------------------------------------------------

Ref<platform::Array> QMUser::HDMultipleProfilePicURLs() {
  if (hasAnonymousProfilePictureBool()) return nullptr;
  auto infos = hdMultipleProfilePictureUrls();
  if (!infos) return nullptr;
  auto urls = std::make_shared<platform::MutableArray>();
  for (const platform::Id& element : *infos) {
    auto info = platform::cast<QMAPIProfilePicUrlInfo>(element);
    // Elements without info or without a URL are skipped, so the result may be shorter than the
    // stored list and positions do not match. The value is added as the info holds it, without the
    // conversion that HDProfilePicURL makes.
    if (auto url = info ? info->url() : nullptr) urls->addObject(url);
  }
  return urls;
}

platform::Size QMUser::HDProfilePicSize() {
  // An anonymous picture or missing info gives the empty size and not an error, so callers should
  // test for zero before laying anything out.
  if (hasAnonymousProfilePictureBool()) return {};
  auto info = _private_hdProfilePicUrlInfo();
  if (!info) return {};
  auto width = info->width();
  auto height = info->height();
  // Each side falls back to 0 by itself: a stored width of 320 without a height gives 320 by 0.
  // Check both sides before dividing one by the other.
  return {static_cast<double>(width ? width->integerValue() : 0), static_cast<double>(height ? height->integerValue() : 0)};
}

// This and the updaters below wrap a plain bool for the public setters, which take optional
// numbers. They cannot return a field to "missing".
void QMUser::updateHasQuestions(bool value) { setHasQuestions(platform::boolean(value)); }
void QMUser::updateShowTextPostAppBadge(bool value) { setShowTextPostAppBadge(platform::boolean(value)); }
void QMUser::updateHasOnboardedToTextPostApp(bool value) { setHasOnboardedToTextPostApp(platform::boolean(value)); }
void QMUser::updateIsOpenToCollab(bool value) { setIsOpenToCollab(platform::boolean(value)); }
void QMUser::updateTrialClipsEnabled(bool value) { setTrialClipsEnabled(platform::boolean(value)); }
