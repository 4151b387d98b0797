// The user's keyed archive and its two plain dictionaries. The archive is a stored format: the
// reader tolerates missing keys, falls back to legacy key names and rebuilds the relationship
// from its loose member keys, so archives holding only older keys still load.
//
// Archives come from outside the process: every object is decoded against the classes its field
// allows, and a value of another class reads as absent.
//
// Round trips that do not agree, kept because stored archives rely on them: a boolean key missing
// from the archive stores false (not absent); "privacyStatusEnum" 1 stores false and 2 true.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "apimodels/qm_user_defaults_unarchiving_delegate.h"
#include "apimodels/runtime/value_object.h"
#include "apimodels/runtime/value_semantics.h"
#include "apimodels/user/qm_user.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/core/hash_bytes.h"

namespace {

using platform::Id;
using platform::Ref;

constexpr std::string_view kObjectKeys[] = {
    "profilePicUrl", "qm_profile_pic_url", "text_app_profile_pic_url", "animatedProfilePicURL", "profilePicID",
    "QMAPIProfilePicUrlInfo.hd_profile_pic_url_info", "hd_multiple_profile_picture_urls",
    "is_favorite_for_stories", "live_subscription_status", "posts_subscription_status",
    "stories_subscription_status", "reels_subscription_status", "gating", "userName", "fullName", "date_joined",
    "biography", "pronouns", "primaryProfileLinkType", "externalURL", "open_external_url_with_in_app_browser",
    "externalLinkShimURL", "QMAPIUserBioLinkDict.bio_links", "event_host_cohost_status_string", "friendScore",
    "mutualFollowersCount", "media_count", "total_qmtv_videos", "total_clips_count", "total_music_count",
    "search_social_context", "social_context", "unseen_count", "profile_context",
    "profile_follow_request_social_context", "latest_reel_media", "reel_media_seen_timestamp",
    "latest_besties_reel_media", "live_wave_status", "search_serp_type", "transparency_product",
    "transparency_label", "state_run_media_country", "public_coordinates", "address_street", "city_name",
    "NSString.business_contact_method", "page_name", "NSString.page_id",
    "QMAPIProfileContextLink.NSArray.profile_context_links_with_user_ids", "besties_count",
    "eligible_shopping_signup_entrypoints", "eligible_catalog_management_entrypoints",
    "relevant_news_regulation_locations", "NSString.shopping_post_onboard_nux_type",
    "ads_incentive_expiration_date", "storefront_attribution_username",
    "QMAPITextWithLinkedEntities.biography_with_entities", "QMAPISetiProfileConfig.nametag", "is_mentionable",
    "is_taggable", "can_coauthor_posts", "can_coauthor_posts_with_music", "context_line", "corvane_location_id",
    "kvid_v2", "interop_messaging_user_kvid", "QMAPIProfileFundraiserDict.charity_profile_fundraiser_info",
    "QMAPIStandaloneFundraiserDict.standalone_fundraiser_info",
    "QMAPIActiveStandaloneFundraisers.active_standalone_fundraisers", "charity_id",
    "QMUpcomingEvent.upcoming_events", "robi_feedback_source", "QMAPIActionButtonPartner.smb_support_partner",
    "QMAPIActionButtonPartner.smb_delivery_partner", "QMAPIActionButtonPartner.smb_donation_partner",
    "displayed_action_button_type", "QMAPIActionButtonPartner.displayed_action_button_partner",
    "account_badges", "QMAPIBCAdsPermission.bc_ads_permission", "default_media_kit_id",
    "QMAPICreatorShoppingInfoDict.creator_shopping_info", "service_shop_merchant_entrypoint_app_id",
    "lead_details_app_id", "eligible_shopping_formats",
    "QMAPICommerceOnboardingConfig.commerce_onboarding_config", "follow_friction_type",
    "QMAPIGrowthFrictionInfo.growth_friction_info", "silent_tag_mention_dialog", "recon_features",
    "QMAPISupervisionInfo.supervision_info", "QMAPIExpiringDiscountDict.expiring_discount",
    "QMAPIStatusResponse.status", "closeness_score", "QMAPICreatorInfo.creator_info",
    "QMAPIProactiveWarningsEventInfo.is_possible_bad_actor", "account_warning",
    "QMAPIQuietTimeWindowResponse.quiet_mode_windows", "QMAPIQuietModePauseWindow.quiet_mode_pause_windows",
    "last_seen_timezone", "break_reminder_interval", "has_user_ever_set_break", "daily_time_limit",
    "QMAPIUserSettingBundlesInfo.setting_bundles", "birthday_today_visibility_for_viewer",
    "has_onboarded_to_text_post_app", "is_orvish_onboarding_account", "ai_agent_owner_kvid",
    "ai_agent_owner_qmid", "ai_agent_persona_id", "ai_agent_owner_username", "ai_agent_safety_data",
    "ai_agent_visibility_status", "ai_creator_agent_owner_qmid", "has_encrypted_backup",
    "is_profile_picture_expansion_enabled", "ai_agent_type", "pbca_page_id", "account_delegate_qmid",
    "account_delegate_type", "has_qm_profile", "has_embodiment", "is_remix_setting_enabled_for_posts",
    "has_public_collections", "text_app_user_recommendation_social_context_expanded",
    "is_remix_setting_enabled_for_reels", "is_tooltip_disabled_param", "has_disallowed_media_notes_reshare",
    "has_ever_owned_public_collections", "is_parenting_account", "is_aggregated_time_tracking_enabled",
    "is_hidden_words_setting_link_to_qm_enabled", "search_social_context_facepiles", "show_schools_badge",
    "chaining_upsell_cards", "all_media_count", "profile_reels_sorting_eligibility",
    "has_logging_loss_mitigation_enabled", "profile_pic_genai_tool_info",
    "is_creator_automated_response_enabled",
};

constexpr std::string_view kBoolKeys[] = {
    "adRater", "needy", "is_favorite_for_qmtv", "is_favorite_for_clips", "followRestricted",
    "showKVLinkOnProfile", "profileActionNeeded", "unpublished", "has_videos", "has_qmtv_series",
    "is_profile_audio_call_enabled", "transparency_product_enabled", "can_see_primary_country_in_settings",
    "can_claim_page", "can_see_organic_insights", "show_conversion_edit_entry", "is_approved",
    "can_be_tagged_as_sponsor", "has_collab_collections", "has_private_collections", "is_pelion_linked",
    "is_eligible_for_qmd_stacks", "is_active_online", "is_interest_account",
    "existing_user_age_collection_enabled", "show_shoppable_feed", "disable_profile_shop_cta",
    "has_placed_orders", "has_opt_eligible_shop", "is_seller_features_disabled",
    "is_shopping_revoked_for_seller", "is_eligible_for_product_tagging_null_state",
    "can_tag_products_from_merchants", "can_influencers_tag_business_products", "is_auto_highlight_enabled",
    "can_link_entities_in_bio", "feed_post_reshare_disabled", "is_eligible_to_show_kv_cross_sharing_nux",
    "usertag_review_enabled", "is_using_unified_inbox_for_direct", "is_eligible_for_music_tab_settings",
    "music_tab_disabled", "has_music_on_profile", "has_gen_ai_personas_for_profile_banner", "has_questions",
    "show_account_transparency_details", "is_halvern_friend", "is_eligible_for_koru_verified_label",
    "pl_addressable", "is_encrypted_message_request_eligible", "remove_message_entrypoint",
    "should_show_public_contacts", "should_show_tagged_tab", "should_show_category",
    "is_halvern_onboarded_charity", "is_fundraiser_corvane_agreed",
    "is_allowed_to_create_standalone_personal_fundraisers",
    "is_allowed_to_create_standalone_nonprofit_fundraisers", "can_create_new_standalone_fundraiser",
    "has_active_charity_business_profile_fundraiser", "show_leave_feedback", "is_memorialized",
    "is_muted_words_custom_enabled", "is_muted_words_global_enabled", "is_hide_more_comment_enabled",
    "limited_interactions_enabled", "is_eligible_for_smb_support_flow", "is_eligible_for_lead_center",
    "is_eligible_for_request_message", "show_privacy_screen", "public_option_first",
    "is_eligible_for_diverse_owned_business_info", "is_eligible_to_display_diverse_owned_business_info",
    "has_creator_marketplace_brand_created_any_in_app_campaign",
    "needs_to_accept_shopping_seller_onboarding_terms", "is_shopping_catalog_source_selection_enabled",
    "is_shopping_settings_enabled", "is_shopping_auto_highlight_eligible",
    "is_shopping_community_content_enabled", "show_see_restaurant_menu_cta", "is_qmd_product_picker_enabled",
    "is_supervision_features_enabled", "request_contact_enabled",
    "can_use_branded_content_discovery_as_creator", "can_use_branded_content_discovery_as_brand",
    "is_eligible_for_rp_safety_notice", "show_qm_app_switcher_badge", "show_text_post_app_switcher_badge",
    "show_text_post_app_badge", "has_reposts", "is_p2m_eligible_show_payout", "is_new_to_corvane",
    "is_new_to_corvane_30d", "is_oregon_custom_gender_consented", "is_hiding_stories_from_someone",
    "is_api_user", "is_quiet_mode_enabled", "supports_e2ee_spamd_storage", "is_shop_ads_recon_eligible",
    "is_showing_birthday_selfie", "is_profile_broadcast_sharing_enabled", "is_creator_agent_enabled",
    "is_sandbox_creator_agent_enabled", "ai_agent_is_admin", "ai_agent_can_participate_in_audio_call",
    "ai_agent_can_participate_in_video_call", "can_be_share_to_friends_story_distributor", "is_shared_account",
    "is_shared_account_with_messaging_access", "is_verified_search_boosted", "is_secondary_account_creation",
    "trial_clips_enabled", "hide_trials_from_profile_enabled", "has_unseen_content_notes_inventory",
    "has_content_notes_viewed_in_the_past_3_days", "enable_add_school_in_edit_profile",
    "has_ever_selected_topics", "is_auto_confirm_enabled_for_all_reciprocal_follow_requests",
    "is_wx_user_session", "is_eligible_for_ai_bot_group_chats", "has_legacy_bb_pending_profile_picture_update",
    "has_kv4b_pending_profile_picture_update", "has_nme_badge",
    "is_legacy_verified_max_profile_pic_edit_reached", "is_kv4b_application_matured_for_profile_edit",
    "is_kv4b_biz_asset_profile_locked", "is_kv4b_max_profile_edit_reached", "is_ai_user",
};

constexpr std::string_view kIntegerKeys[] = {
    "num_visible_storefront_products", "professional_conversion_suggested_account_type", "interop_user_type",
    "restriction_type", "text_post_app_joiner_number", "text_post_new_post_count",
    "text_post_app_take_a_break_setting"};

// The follower and following counts are kept as well, so that a stored user still shows its
// counts; written only when present, so an unknown count stays unknown.
constexpr std::string_view kCountKeys[] = {"follower_count", "following_count"};

// Archive keys whose text is not the field's key (the "Class.field" keys map to the part after
// the last dot).
struct KeyAlias {
  std::string_view archiveKey;
  std::string_view fieldKey;
};
constexpr KeyAlias kAliases[] = {
    {"profilePicUrl", "profile_pic_url"}, {"profilePicID", "profile_pic_id"}, {"userName", "username"},
    {"fullName", "full_name"}, {"friendScore", "coeff_weight"}, {"mutualFollowersCount", "mutual_followers_count"},
    {"primaryProfileLinkType", "primary_profile_link_type"},
    {"adRater", "is_ad_rater"}, {"needy", "is_needy"}, {"followRestricted", "is_follow_restricted"},
    {"profileActionNeeded", "is_profile_action_needed"}, {"unpublished", "is_unpublished"},
    {"showKVLinkOnProfile", "show_kv_link_on_profile"}};

std::string_view fieldKeyFor(std::string_view archiveKey) {
  for (const KeyAlias& alias : kAliases) {
    if (alias.archiveKey == archiveKey) return alias.fieldKey;
  }
  const size_t dot = archiveKey.rfind('.');
  return dot == std::string_view::npos ? archiveKey : archiveKey.substr(dot + 1);
}

// The classes an object may be decoded as, shared by every read (a list of class names built
// for each key cost an allocation per key and archive).
using ClassNames = std::vector<std::string>;
const ClassNames kNumberClass = {"NSNumber"};
const ClassNames kStringClass = {"NSString"};
const ClassNames kURLClass = {"NSURL"};
const ClassNames kDateClass = {"NSDate"};
const ClassNames kLocationClass = {"CLLocation"};
const ClassNames kBusinessNoticeClass = {"QMBusinessNotice"};
const ClassNames kGatingClasses = {"NSDictionary", "NSArray", "NSString", "NSNumber", "NSNull"};
const ClassNames kChannelListClasses = {"NSArray", "NSDictionary", "NSString", "NSNumber", "NSNull"};

// How an object of a field is decoded: as one of `classes`, or (a list) as an array keeping its
// elements of `classes`. No classes: the field is not read from archives.
struct FieldClasses {
  bool list = false;
  ClassNames classes;
};

FieldClasses makeFieldClasses(const QMBaseUserField& field) {
  switch (field.type) {
    case QMBaseUserFieldType::Bool:
    case QMBaseUserFieldType::Int:
    case QMBaseUserFieldType::Long:
    case QMBaseUserFieldType::Float:
      return {false, kNumberClass};
    case QMBaseUserFieldType::String:
      return {false, kStringClass};
    case QMBaseUserFieldType::Value:
      if (const QMAPIValueObjectClass* valueClass = QMModelClassForName(field.className)) {
        QMAPIValueObjectRegisterForCoding(*valueClass);
        return {false, {static_cast<const char*>(field.className)}};
      }
      return {};
    case QMBaseUserFieldType::StringList:
      return {true, kStringClass};
    case QMBaseUserFieldType::IntList:
      return {true, kNumberClass};
    case QMBaseUserFieldType::ValueList:
      if (const QMAPIValueObjectClass* valueClass = QMModelClassForName(field.className)) {
        QMAPIValueObjectRegisterForCoding(*valueClass);
        return {true, {static_cast<const char*>(field.className)}};
      }
      return {};
    case QMBaseUserFieldType::StorableList:
      return {};
  }
  return {};
}

// The classes of `field`, worked out (and its value class registered for coding) the first time
// an archive holds an object for it, then kept for the process.
const FieldClasses& classesFor(const QMBaseUserField& field) {
  static const auto table = QMBaseUser::fields();
  static auto* const cache = new std::vector<std::atomic<const FieldClasses*>>(table.size());
  std::atomic<const FieldClasses*>& slot = (*cache)[static_cast<size_t>(&field - table.data())];
  if (const FieldClasses* known = slot.load(std::memory_order_acquire)) return *known;
  static const FieldClasses kUnread;
  FieldClasses classes = makeFieldClasses(field);
  if (classes.classes.empty()) return kUnread;  // not kept: a value class may be known later
  auto* made = new FieldClasses(std::move(classes));
  const FieldClasses* expected = nullptr;
  if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread was first
  return *expected;
}

const QMBaseUserField* fieldFor(std::string_view archiveKey) { return QMBaseUserFieldForKey(fieldKeyFor(archiveKey)); }

// Fields that the user shows only through a business-gated view: the archive and the dictionaries
// take them through the view, so an account without business tools gives none of them away.
struct GatedView {
  std::string_view fieldKey;
  Id (*view)(QMUser&);
};
constexpr GatedView kGatedViews[] = {
    {"public_email", [](QMUser& u) -> Id { return u.publicEmail(); }},
    {"public_phone_number", [](QMUser& u) -> Id { return u.publicPhoneNumber(); }},
    {"public_phone_country_code", [](QMUser& u) -> Id { return u.publicPhoneCountryCode(); }},
    {"city_id", [](QMUser& u) -> Id { return u.cityId(); }},
    {"zip", [](QMUser& u) -> Id { return u.zip(); }},
    {"contact_phone_number", [](QMUser& u) -> Id { return u.contactPhoneNumber(); }},
    {"kv_page_call_to_action_id", [](QMUser& u) -> Id { return u.kvPageCallToActionId(); }},
    {"is_call_to_action_enabled", [](QMUser& u) -> Id { return u.isCallToActionEnabled(); }},
    {"is_category_tappable", [](QMUser& u) -> Id { return u.isCategoryTappable(); }},
    {"is_call_to_action_enabled_by_surface", [](QMUser& u) -> Id { return u.isCallToActionEnabledBySurface(); }},
    {"category", [](QMUser& u) -> Id { return u.pageCategory(); }},
    {"category_id", [](QMUser& u) -> Id { return u.categoryId(); }},
    {"address_street", [](QMUser& u) -> Id { return u.addressStreet(); }},
    {"city_name", [](QMUser& u) -> Id { return u.cityName(); }},
    {"page_name", [](QMUser& u) -> Id { return u.pageName(); }},
    {"page_id", [](QMUser& u) -> Id { return u.pageID(); }},
    {"smb_support_partner", [](QMUser& u) -> Id { return u.smbSupportPartner(); }},
    {"smb_delivery_partner", [](QMUser& u) -> Id { return u.smbDeliveryPartner(); }},
    {"smb_donation_partner", [](QMUser& u) -> Id { return u.smbDonationPartner(); }},
    {"smb_get_quote_partner", [](QMUser& u) -> Id { return u.smbGetQuotePartner(); }},
    {"displayed_action_button_partner", [](QMUser& u) -> Id { return u.displayedActionButtonPartner(); }},
};

Id (*gatedViewFor(std::string_view fieldKey))(QMUser&) {
  for (const GatedView& gated : kGatedViews) {
    if (gated.fieldKey == fieldKey) return gated.view;
  }
  return nullptr;
}

// The value a key shows: the gated view where there is one, else the generated field.
Id viewOrField(QMUser& user, std::string_view fieldKey) {
  if (auto view = gatedViewFor(fieldKey)) return view(user);
  const QMBaseUserField* field = QMBaseUserFieldForKey(fieldKey);
  return field ? field->get(user) : nullptr;
}

// An archive key with its generated field (null when the table lacks it) and the gated view that
// stands in for the field, if any. Each key list below is resolved once: looking the keys up on
// every archive cost more than reading the fields.
struct ResolvedKey {
  std::string_view key;
  const QMBaseUserField* field = nullptr;
  Id (*view)(QMUser&) = nullptr;
  bool special = false;  // written and read through the user's own accessors, not the field's
};

// Object keys the archive writes and reads through the user's own accessors (URLs, dates, the
// location, the gating dictionary and the account delegate), not through their generated fields.
constexpr std::string_view kSpecialObjectKeys[] = {
    "animatedProfilePicURL", "externalURL", "externalLinkShimURL", "latest_reel_media", "reel_media_seen_timestamp",
    "latest_besties_reel_media", "public_coordinates", "gating", "account_delegate_qmid", "account_delegate_type",
    "can_be_share_to_friends_story_distributor"};

template <const auto& keys>
const auto& resolved() {
  static const auto table = [] {
    std::array<ResolvedKey, std::size(keys)> out;
    for (size_t i = 0; i < out.size(); ++i) {
      const std::string_view fieldKey = fieldKeyFor(keys[i]);
      const bool special = std::find(std::begin(kSpecialObjectKeys), std::end(kSpecialObjectKeys), keys[i]) !=
                           std::end(kSpecialObjectKeys);
      out[i] = ResolvedKey{keys[i], QMBaseUserFieldForKey(fieldKey), gatedViewFor(fieldKey), special};
    }
    return out;
  }();
  return table;
}

// What `viewOrField` gives for a resolved key.
Id shownValue(QMUser& user, const ResolvedKey& resolvedKey) {
  if (resolvedKey.view) return resolvedKey.view(user);
  return resolvedKey.field ? resolvedKey.field->get(user) : nullptr;
}

// Whether the generated getter of `field` gives the cached value when it is of the field's type
// (`getterKeeps`), else null: scalars, texts, value objects and lists (storables go through their
// getters).
bool getterIsCachedValue(const QMBaseUserField& field) {
  switch (field.type) {
    case QMBaseUserFieldType::Bool:
    case QMBaseUserFieldType::Int:
    case QMBaseUserFieldType::Long:
    case QMBaseUserFieldType::Float:
    case QMBaseUserFieldType::String:
    case QMBaseUserFieldType::Value:
    case QMBaseUserFieldType::StringList:
    case QMBaseUserFieldType::IntList:
    case QMBaseUserFieldType::ValueList: return true;
    case QMBaseUserFieldType::StorableList: return false;
  }
  return false;
}

// Whether `cached` is what the generated getter of `field` (see `getterIsCachedValue`) gives for
// it; otherwise the getter gives null.
bool getterKeeps(const QMBaseUserField& field, const Id& cached) {
  const platform::Object* value = cached.get();
  if (value == nullptr) return false;
  switch (field.type) {
    case QMBaseUserFieldType::String: return dynamic_cast<const platform::String*>(value) != nullptr;
    case QMBaseUserFieldType::StringList:
    case QMBaseUserFieldType::IntList:
    case QMBaseUserFieldType::ValueList: return dynamic_cast<const platform::Array*>(value) != nullptr;
    case QMBaseUserFieldType::Value: {
      // The value object the getter made with the field's own class (any other goes through the
      // getter, which decides).
      const auto* object = dynamic_cast<const QMAPIValueObject*>(value);
      const char* className = field.className;
      return object != nullptr && className != nullptr && std::strcmp(object->valueClass().name, className) == 0;
    }
    default: return typeid(*value) == typeid(platform::Number);
  }
}

// The cache keys of a key list's plain fields (a generated field shown as its getter gives it,
// see `getterIsCachedValue`); the other keys have empty texts.
template <const auto& keys>
const auto& cacheKeys() {
  static const auto table = [] {
    const auto& resolvedKeys = resolved<keys>();
    std::array<QMAPIStorableObject::CacheKey, std::size(keys)> out;
    for (size_t i = 0; i < out.size(); ++i) {
      const ResolvedKey& resolvedKey = resolvedKeys[i];
      if (resolvedKey.field == nullptr || resolvedKey.view != nullptr || resolvedKey.special ||
          !getterIsCachedValue(*resolvedKey.field)) {
        continue;
      }
      const std::string_view text = resolvedKey.field->keyView.view();
      out[i] = QMAPIStorableObject::CacheKey{text, platform::hashBytes(text)};
    }
    return out;
  }();
  return table;
}

// What a key list shows of a user (`shownValue` of each key): the plain fields that the user's
// field cache holds are read from it in one step, the others through their getters when asked for.
// Each value is worked out once, when first asked for, and handed out without a copy.
template <const auto& keys>
class ShownValues {
 public:
  explicit ShownValues(QMUser& user) : user_(user) { user.cachedValues(cacheKeys<keys>(), values_.data(), cached_.data()); }

  const Id& operator[](size_t i) const {
    if (!known_[i]) {
      const ResolvedKey& resolvedKey = resolved_[i];
      if (!cached_[i]) {
        values_[i] = shownValue(user_, resolvedKey);
      } else if (!getterKeeps(*resolvedKey.field, values_[i])) {
        values_[i] = nullptr;
      }
      known_[i] = true;
    }
    return values_[i];
  }

 private:
  QMUser& user_;
  const std::array<ResolvedKey, std::size(keys)>& resolved_ = resolved<keys>();
  mutable std::array<Id, std::size(keys)> values_{};
  std::array<bool, std::size(keys)> cached_{};        // found in the field cache
  mutable std::array<bool, std::size(keys)> known_{};  // worked out
};

// The business-gated keys the archive holds besides its regular object keys.
constexpr std::string_view kGatedArchiveKeys[] = {
    "public_email", "public_phone_number", "public_phone_country_code", "city_id", "zip", "contact_phone_number",
    "kv_page_call_to_action_id", "is_call_to_action_enabled", "is_category_tappable",
    "QMAPIIsCallToActionEnabledBySurfaceDict.is_call_to_action_enabled_by_surface"};

// Booleans whose integer value the archive keeps (read back as boxed integers).
constexpr std::string_view kBooleanIntegerKeys[] = {"has_exclusive_feed_content", "has_fan_club_subscriptions",
                                                    "is_stories_teaser_muted"};

// Booleans read with a guard: a value of another type under the key reads as absent.
constexpr std::string_view kGuardedBoolKeys[] = {
    "is_favorite", "can_boost_post", "show_insights_terms", "has_biography_translation", "is_in_canada",
    "spam_follower_setting_enabled", "is_regulated_c18", "is_regulated_news_in_viewer_location",
    "has_interop_enabled"};

// Read but never written: keys of older archives.
constexpr std::string_view kLegacyBoolKeys[] = {"can_crosspost_without_kv_token", "allow_manage_memorialization"};
constexpr std::string_view kLegacyObjectKeys[] = {"personal_account_ads_page_id", "personal_account_ads_page_name"};

// Written but never read: the nested values the reader rebuilds from loose keys.
constexpr std::string_view kWriteOnlyObjectKeys[] = {"QMAPIFanClubInfoDict.fan_club_info",
                                                     "QMAPIFanClubStatusSyncInfo.fan_club_status_sync_info",
                                                     "avatar_status"};

// A boolean handed to a field's setter, which keeps the value, not the box: one shared true and
// one false instead of a new box per key. (Not for values that keep the box: an archive stores an
// object met twice once, so sharing would change what they encode.)
const Id& fieldBoolean(bool value) {
  static const Id yes = platform::boolean(true);
  static const Id no = platform::boolean(false);
  return value ? yes : no;
}

bool boolOf(const Id& value) {
  const platform::Object* object = value.get();
  return object != nullptr && typeid(*object) == typeid(platform::Number) &&
         static_cast<const platform::Number*>(object)->boolValue();
}

// An integer key: absent, or holding an object (a string where a number belongs), reads as absent.
template <typename Key>
std::optional<int64_t> integerEntry(const platform::Coder& coder, const Key& key) {
  if (!coder.containsValueForKey(key) || coder.containsObjectForKey(key)) return std::nullopt;
  return coder.decodeInt64(key);
}

}  // namespace

// ---- Archive ---------------------------------------------------------------------------------

namespace {

// The relationship members archived as loose boolean keys, in the archive's key vocabulary.
#define KV_RELATIONSHIP_BOOLS(X)                                                                           \
  X("followed_by", followedBy, setFollowedBy)                                                              \
  X("is_bestie", isBestie, setIsBestie)                                                                    \
  X("is_feed_favorite", isFeedFavorite, setIsFeedFavorite)                                                 \
  X("is_muting_reel", isMutingReel, setIsMutingReel)                                                       \
  X("is_muting_friend_map", isMutingFriendMap, setIsMutingFriendMap)                                       \
  X("is_muting_notes", isMutingNotes, setIsMutingNotes)                                                    \
  X("is_muting_media_notes", isMutingMediaNotes, setIsMutingMediaNotes)                                    \
  X("is_muting_media_reposts", isMutingMediaReposts, setIsMutingMediaReposts)                              \
  X("muting", muting, setMuting)                                                                           \
  X("is_viewer_unconnected", isViewerUnconnected, setIsViewerUnconnected)                                  \
  X("is_unavailable", isUnavailable, setIsUnavailable)                                                     \
  X("is_messaging_only_blocking", isMessagingOnlyBlocking, setIsMessagingOnlyBlocking)                     \
  X("is_messaging_pseudo_blocking", isMessagingPseudoBlocking, setIsMessagingPseudoBlocking)               \
  X("is_restricted", isRestricted, setIsRestricted)                                                        \
  X("text_post_app_pre_following", textPostAppPreFollowing, setTextPostAppPreFollowing)                    \
  X("blocking", blocking, setBlocking)

// The relationship rebuilt from the archive's loose keys, member by member: what `copyObject` of
// no relationship with those members set makes (the others stay unset, a null member is an
// explicit null), without its dictionary of changes: the members go straight into their places
// in the schema's order.
class RelationshipMembers {
 public:
  RelationshipMembers() : values_(keys().size(), QMAPITesselTreeUnsetNull::null()) {}

  // The member whose JSON key is `jsonKey` (one of the relationship's own keys).
  void set(std::string_view jsonKey, const Id& value) {
    const auto& known = keys();
    const auto at = std::find(known.begin(), known.end(), jsonKey);
    if (at == known.end()) throw std::logic_error("no relationship member " + std::string(jsonKey));
    values_[static_cast<size_t>(at - known.begin())] = value ? value : Id(platform::null());
  }

  // The relationship of these members. Users mostly share one of a few (all false but a flag or
  // two), so the last few made are kept and handed out again (values are immutable, their field
  // cache locked): members of a kind the signature does not tell apart are made afresh.
  [[nodiscard]] Ref<QMAPIRelationshipInfoDict> make() {
    std::string signature;
    if (!signatureOf(signature)) return QMAPIRelationshipInfoDict::valueWithProperties(platform::Array(std::move(values_)));
    static std::mutex mutex;
    static std::array<std::pair<std::string, Ref<QMAPIRelationshipInfoDict>>, 4> made;
    static size_t replace = 0;
    {
      std::lock_guard lock(mutex);
      for (const auto& [madeSignature, relationship] : made) {
        if (relationship && madeSignature == signature) return relationship;
      }
    }
    auto relationship = QMAPIRelationshipInfoDict::valueWithProperties(platform::Array(std::move(values_)));
    if (relationship) {
      std::lock_guard lock(mutex);
      made[replace] = {std::move(signature), relationship};
      replace = (replace + 1) % made.size();
    }
    return relationship;
  }

 private:
  static const std::vector<std::string_view>& keys() {
    static const std::vector<std::string_view> made = [] {
      const QMAPIValueObjectSchema& schema = *QMAPIRelationshipInfoDict::APIValueObjectSchema();
      std::vector<std::string_view> out;
      for (uint64_t i = 0; i < schema.fieldCount; ++i) out.push_back(schema.fields[i].json());
      return out;
    }();
    return made;
  }

  // One character a member (unset, null, false, true; an integer as its digits), or false for a
  // member of another kind.
  bool signatureOf(std::string& out) const {
    out.reserve(values_.size() + 8);
    for (const Id& value : values_) {
      if (value == QMAPITesselTreeUnsetNull::null()) {
        out.push_back('u');
      } else if (value == platform::null()) {
        out.push_back('n');
      } else if (auto* number = dynamic_cast<const platform::Number*>(value.get())) {
        if (number->kind() == platform::Number::Kind::Bool) {
          out.push_back(number->boolValue() ? 't' : 'f');
        } else if (number->kind() == platform::Number::Kind::Signed) {
          out.push_back('i');
          out.append(std::to_string(number->longLongValue()));
          out.push_back(';');
        } else {
          return false;
        }
      } else {
        return false;
      }
    }
    return true;
  }

  std::vector<Id> values_;
};

bool isURLKey(std::string_view key) {
  return key == "animatedProfilePicURL" || key == "externalURL" || key == "externalLinkShimURL";
}
bool isDateKey(std::string_view key) {
  return key == "latest_reel_media" || key == "reel_media_seen_timestamp" || key == "latest_besties_reel_media";
}

Id fieldValueOf(QMUser& user, std::string_view key) {
  const QMBaseUserField* field = QMBaseUserFieldForKey(key);
  return field ? field->get(user) : nullptr;
}
void setFieldValue(QMUser& user, std::string_view key, const Id& value) {
  if (const QMBaseUserField* field = QMBaseUserFieldForKey(key)) field->set(user, value);
}

// Fields every decode writes alike, made once and shared by the users' nodes (fields are
// immutable): each boolean field's true and false, and every field's null. Built for a field the
// first time a decode writes it.
class SharedFields {
 public:
  enum Which : uint8_t { kNull, kFalse, kTrue };

  static const tessel::FieldPtr& get(const QMBaseUserField& field, Which which) {
    Table& table = Table::shared();
    std::atomic<const tessel::FieldPtr*>& slot = table.fields[table.row(field) * 3 + which];
    if (const tessel::FieldPtr* known = slot.load(std::memory_order_acquire)) return *known;
    const auto key = QMStorableFieldKey::constant(field.keyView.view());
    auto* made = new tessel::FieldPtr(which == kNull ? QMAPIStorableObject::nullFieldFor(key)
                                                     : QMAPIStorableObject::booleanFieldFor(platform::boolean(which == kTrue), key));
    const tessel::FieldPtr* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
    delete made;  // another thread was first
    return *expected;
  }

  // The same field held without a share of its ownership: the shared fields live as long as the
  // process, so the users' nodes need not count their references to them (two atomic updates of
  // one count per field, and a decode writes some 300 of them).
  static tessel::FieldPtr lasting(const QMBaseUserField& field, Which which) {
    return tessel::FieldPtr(tessel::FieldPtr(), get(field, which).get());
  }

  // The field's key as a string, for the pending map's nil entries.
  static const Ref<platform::String>& mapKey(const QMBaseUserField& field) {
    Table& table = Table::shared();
    std::atomic<const Ref<platform::String>*>& slot = table.mapKeys[table.row(field)];
    if (const Ref<platform::String>* known = slot.load(std::memory_order_acquire)) return *known;
    auto* made = new Ref<platform::String>(platform::str(std::string(field.keyView.view())));
    const Ref<platform::String>* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *expected;
  }

 private:
  // The slots of every field of the user's table, made once for the process (one guard for both
  // kinds of slot on the per-field path).
  struct Table {
    std::span<const QMBaseUserField> rows = QMBaseUser::fields();
    std::vector<std::atomic<const tessel::FieldPtr*>> fields{rows.size() * 3};
    std::vector<std::atomic<const Ref<platform::String>*>> mapKeys{rows.size()};

    size_t row(const QMBaseUserField& field) const { return static_cast<size_t>(&field - rows.data()); }
    static Table& shared() {
      static auto* const table = new Table;
      return *table;
    }
  };
};

// The field writes of a decode, gathered and handed to the user's pending node in one step
// (`updateFields`: one lock for all of them) instead of a typed setter (and a lock) each. A write
// that is more than a plain field (a value or list object, which the setters turn into trees)
// first hands over what was gathered and then goes through its setter, so the fields land in the
// order they are read. `flush` before anything else reads or writes the user. The writes are
// gathered kChunk at a time in place (a buffer for all of a user's writes would be a large block
// to allocate and free for every decode) and handed over whenever that many are gathered.
class FieldWrites {
 public:
  explicit FieldWrites(QMUser& user) : user_(user) {}
  FieldWrites(const FieldWrites&) = delete;
  FieldWrites& operator=(const FieldWrites&) = delete;

  // What `field.set(user, value)` writes.
  void set(const QMBaseUserField& field, const Id& value) {
    const auto key = QMStorableFieldKey::constant(field.keyView.view());
    switch (field.type) {
      case QMBaseUserFieldType::Bool: {
        auto number = QMBaseUserFieldValueAs<platform::Number>(value);
        add(SharedFields::lasting(field, !number ? SharedFields::kNull
                                             : number->boolValue() ? SharedFields::kTrue : SharedFields::kFalse),
            field);
        return;
      }
      // A null value writes the field's shared null, the null field its setter would make.
      case QMBaseUserFieldType::Int:
      case QMBaseUserFieldType::Long: {
        auto number = QMBaseUserFieldValueAs<platform::Number>(value);
        return addOrNull(number ? QMAPIStorableObject::intFieldFor(number, key) : nullptr, field);
      }
      case QMBaseUserFieldType::Float: {
        auto number = QMBaseUserFieldValueAs<platform::Number>(value);
        return addOrNull(number ? QMAPIStorableObject::floatFieldFor(number, key) : nullptr, field);
      }
      case QMBaseUserFieldType::String: {
        auto text = QMBaseUserFieldValueAs<platform::String>(value);
        return addOrNull(text ? QMAPIStorableObject::stringFieldFor(text, key) : nullptr, field);
      }
      case QMBaseUserFieldType::StringList:
      case QMBaseUserFieldType::IntList:
        if (!platform::cast<platform::Array>(value)) return add(SharedFields::lasting(field, SharedFields::kNull), field);
        break;
      case QMBaseUserFieldType::Value:
      case QMBaseUserFieldType::ValueList:
      case QMBaseUserFieldType::StorableList:
        // Their nil writes record the field as nil in the pending map too.
        if (!value) return add(SharedFields::lasting(field, SharedFields::kNull), field, true);
        break;
    }
    flush();
    field.set(user_, value);
  }

  // Whether a nil write of `field` records it as nil in the pending map too.
  static bool nilGoesToMap(const QMBaseUserField& field) {
    return field.type == QMBaseUserFieldType::Value || field.type == QMBaseUserFieldType::ValueList ||
           field.type == QMBaseUserFieldType::StorableList;
  }

  // What `set` writes for a boolean field given a boolean.
  void setBool(const QMBaseUserField& field, bool value) {
    if (field.type != QMBaseUserFieldType::Bool) return set(field, fieldBoolean(value));
    add(SharedFields::lasting(field, value ? SharedFields::kTrue : SharedFields::kFalse), field);
  }

  void flush() {
    if (count_ == 0) return;
    user_.updateFields(std::span(writes_.data(), count_));  // moves the fields out
    count_ = 0;
  }

  static constexpr size_t kExpected = 384;  // about the fields an archived user writes

 private:
  static constexpr size_t kChunk = 64;

  void add(tessel::FieldPtr&& made, const QMBaseUserField& field, bool nilInMap = false) {
    if (count_ == kChunk) flush();
    // A place used before holds the moved-from field and its last write's other members.
    QMAPIStorableObject::FieldWrite& write = writes_[count_++];
    // Swapped, not moved: a move copies the pointer pair as one block just after the caller
    // wrote it as two, which stalls (the place holds a moved-from null).
    write.field.swap(made);
    write.cacheKey = field.keyView.view();
    write.nilInMap = nilInMap;
    if (nilInMap) {
      write.mapKey = SharedFields::mapKey(field);
    } else if (write.mapKey) {
      write.mapKey = nullptr;
    }
  }
  // `made`, or the field's shared null when there was no value to make a field of.
  void addOrNull(tessel::FieldPtr made, const QMBaseUserField& field) {
    if (made) return add(std::move(made), field);
    add(SharedFields::lasting(field, SharedFields::kNull), field);
  }

  QMUser& user_;
  std::array<QMAPIStorableObject::FieldWrite, kChunk> writes_;
  size_t count_ = 0;
};

// Absent objects are left out: they read back as absent all the same.
void encodeObject(platform::Coder& coder, const Id& value, const platform::CodingKey& key) {
  if (value) coder.encodeObject(value, key);
}

// The coding keys of a key list, made once: the archiver writes them by number.
template <const auto& keys>
const std::vector<platform::CodingKey>& codingKeys() {
  static const auto* const table = [] {
    auto* made = new std::vector<platform::CodingKey>();
    made->reserve(std::size(keys));
    for (std::string_view key : keys) made->emplace_back(key);
    return made;
  }();
  return *table;
}

// The coding key of a key the encode writes by its literal, made the first time.
#define KV_CODING_KEY(text)                              \
  ([]() -> const platform::CodingKey& {                  \
    static const platform::CodingKey* const made = new platform::CodingKey(text); \
    return *made;                                        \
  }())

// An object key into its generated field, decoded with the classes the field allows. `Key` is the
// key's text or its coding key.
template <typename Key>
void readObjectField(FieldWrites& writes, const platform::Coder& coder, const QMBaseUserField* field, const Key& key) {
  if (field == nullptr) return;
  // Value classes are looked up only for objects the archive holds: archives of users known by
  // their pk alone never need the model-class table.
  if (!coder.containsObjectForKey(key)) {
    writes.set(*field, nullptr);
    return;
  }
  const FieldClasses& classes = classesFor(*field);
  if (classes.classes.empty()) return;
  if (classes.list) {
    // A list keeps its elements of the field's element class; one of another class (or of a
    // class this program does not know) is dropped, not the whole archive, as a user dictionary
    // drops its elements of the wrong type (a list left empty is one the dictionaries leave out).
    writes.set(*field, coder.decodeArrayOfObjectsOfClassesOrNull(classes.classes, key));
    return;
  }
  writes.set(*field, coder.decodeObjectOfClassesOrNull(classes.classes, key));
}
void readObjectField(FieldWrites& writes, const platform::Coder& coder, std::string_view key) {
  readObjectField(writes, coder, fieldFor(key), key);
}

// The archived text of a broadcast-chat subscription status: 0 "none", 1 "default", any other
// "all". It reads back "all" 2, "some" 1 and anything else 0, so a stored 1 comes back as 0.
Ref<platform::String> broadcastSubscriptionText(int64_t status) {
  return platform::str(status == 0 ? "none" : status == 1 ? "default" : "all");
}
int64_t broadcastSubscriptionFromText(const Ref<platform::String>& text) {
  if (!text) return 0;
  if (text->utf8() == "all") return 2;
  return text->utf8() == "some" ? 1 : 0;
}

// A boolean read with a guard: absent reads false, a value of another type reads as absent.
Id guardedBool(const platform::Coder& coder, const platform::CodingKey& key) {
  if (coder.containsObjectForKey(key)) {
    return platform::cast<platform::Number>(coder.decodeObjectOfClassesOrNull(kNumberClass, key));
  }
  return fieldBoolean(coder.decodeBool(key));
}

// The fields the encode reads through the user's own getters (the special and business-gated
// views and the getters the encode calls by name) rather than from `ShownValues`:
// read ahead under one lock, so that each of those getters finds its cached value without a lock
// and a hash of its key. A getter reading a key not listed here reads it the usual way.
constexpr std::string_view kGetterReadKeys[] = {
    "about_your_account_entrypoint_enabled", "account_type", "address_street", "allow_mention_setting",
    "allow_tag_setting", "allowed_commenter_type", "animated_profile_pic_url", "approval_request_status",
    "authenticity_type", "auto_expand_chaining", "avatar_status", "bc_approved_partner_status",
    "broadcast_chat_preference_status", "can_be_share_to_friends_story_distributor", "category", "category_id",
    "city_id", "city_name", "contact_phone_number", "displayed_action_button_partner", "external_link_shim_url",
    "external_url", "fan_club_info", "fan_club_status_sync_info", "friendship_status", "gating",
    "has_anonymous_profile_picture", "has_highlight_reels", "is_business", "is_call_to_action_enabled",
    "is_call_to_action_enabled_by_surface", "is_category_tappable", "is_favorite", "is_interop_eligible",
    "is_muted_words_spamscam_enabled", "is_potential_business", "is_private",
    "is_promotions_in_profile_enabled", "is_verified", "kv_page_call_to_action_id", "latest_besties_reel_media",
    "latest_reel_media", "latitude", "linked_kv_info", "live_moderator_eligibility", "live_with_eligibility",
    "longitude", "merchant_checkout_style", "page_id", "page_name", "pinned_channels_info", "pl_eligibility",
    "public_email", "public_phone_country_code", "public_phone_number", "reel_auto_archive",
    "reel_media_seen_timestamp", "seller_shoppable_feed_type", "shop_management_access_state",
    "shopping_onboarding_state", "show_insights_terms", "smb_delivery_partner", "smb_donation_partner",
    "smb_support_partner", "third_party_downloads_enabled", "upcoming_events", "zip",
};

const QMAPIStorableObject::ReadAheadKeys& getterReadKeys() {
  static const auto* const made = [] {
    std::vector<QMAPIStorableObject::CacheKey> keys;
    for (std::string_view key : kGetterReadKeys) {
      // The field table's own text: the generated getters pass the same address.
      if (const QMBaseUserField* field = QMBaseUserFieldForKey(key)) {
        const std::string_view text = field->keyView.view();
        keys.push_back({text, platform::hashBytes(text)});
      }
    }
    return new QMAPIStorableObject::ReadAheadKeys(std::move(keys));
  }();
  return *made;
}

}  // namespace

void QMUser::encodeWithCoder(platform::Coder& coder) const {
  std::lock_guard lock(archiveMutex_);
  auto& self = const_cast<QMUser&>(*this);
  const QMAPIStorableObject::ReadAhead readAhead(self, getterReadKeys());
  const AccountTypeOnce accountType(self);
  QMAPIStorableObject::encodeWithCoder(coder);
  const ShownValues<kObjectKeys> objectValues(self);
  const auto& objectKeys = resolved<kObjectKeys>();
  const auto& objectCodingKeys = codingKeys<kObjectKeys>();
  for (size_t i = 0; i < objectKeys.size(); ++i) {
    const ResolvedKey& resolvedKey = objectKeys[i];
    const platform::CodingKey& codingKey = objectCodingKeys[i];
    if (!resolvedKey.special) {
      encodeObject(coder, objectValues[i], codingKey);
      continue;
    }
    const std::string_view key = resolvedKey.key;
    if (key == "animatedProfilePicURL") {
      encodeObject(coder, self.animatedProfilePicURL(), codingKey);
    } else if (key == "externalURL") {
      encodeObject(coder, self.externalURL(), codingKey);
    } else if (key == "externalLinkShimURL") {
      encodeObject(coder, self.externalLinkShimURL(), codingKey);
    } else if (key == "latest_reel_media") {
      encodeObject(coder, self.latestReelMediaDate(), codingKey);
    } else if (key == "reel_media_seen_timestamp") {
      encodeObject(coder, self.reelMediaSeenTimestamp(), codingKey);
    } else if (key == "latest_besties_reel_media") {
      encodeObject(coder, self.latestBestiesReelMedia(), codingKey);
    } else if (key == "public_coordinates") {
      encodeObject(coder, self.publicCoordinates(), codingKey);
    } else if (key == "gating") {
      encodeObject(coder, self.gating(), codingKey);
    } else if (key == "account_delegate_qmid") {
      encodeObject(coder, self.accountDelegateQmid(), codingKey);
    } else if (key == "account_delegate_type") {
      encodeObject(coder, self.accountDelegateType(), codingKey);
    }
  }
  const ShownValues<kBoolKeys> boolValues(self);
  const auto& boolKeys = resolved<kBoolKeys>();
  const auto& boolCodingKeys = codingKeys<kBoolKeys>();
  for (size_t i = 0; i < boolKeys.size(); ++i) {
    const auto& [key, field, view, special] = boolKeys[i];
    if (key == "can_be_share_to_friends_story_distributor") {
      coder.encodeBool(self.isEligibleDistributor(), boolCodingKeys[i]);
    } else if (field) {
      coder.encodeBool(boolOf(boolValues[i]), boolCodingKeys[i]);
    }
  }
  coder.encodeBool(self.favoritedForPostNotifications(), KV_CODING_KEY("is_favorite"));
  coder.encodeBool(self.shouldShowInsightsTerms(), KV_CODING_KEY("show_insights_terms"));
  coder.encodeBool(self.isVerified(), KV_CODING_KEY("verified"));
  coder.encodeBool(self.aboutYourAccountEntrypointEnabled(), KV_CODING_KEY("about_your_account_entrypoint_enabled"));
  coder.encodeBool(self.isBusiness(), KV_CODING_KEY("is_business"));
  coder.encodeBool(self.shouldAutoExpandChaining(), KV_CODING_KEY("auto_expand_chaining"));
  const ShownValues<kIntegerKeys> integerValues(self);
  for (size_t i = 0; i < std::size(kIntegerKeys); ++i) {
    if (resolved<kIntegerKeys>()[i].field) {
      auto number = platform::cast<platform::Number>(integerValues[i]);
      coder.encodeInt64(number ? number->longLongValue() : 0, codingKeys<kIntegerKeys>()[i]);
    }
  }
  const ShownValues<kCountKeys> countValues(self);
  for (size_t i = 0; i < std::size(kCountKeys); ++i) {
    if (auto count = platform::cast<platform::Number>(countValues[i])) coder.encodeInt64(count->longLongValue(), codingKeys<kCountKeys>()[i]);
  }
  coder.encodeInt64(self.thirdPartyDownloadsEnabled(), KV_CODING_KEY("third_party_downloads_enabled"));
  coder.encodeInt64(self.shoppableFeedType(), KV_CODING_KEY("seller_shoppable_feed_type"));
  coder.encodeInt64(self.merchantCheckoutStyle(), KV_CODING_KEY("merchant_checkout_style"));
  coder.encodeInt64(self.shopManagementAccessState(), KV_CODING_KEY("shop_management_access_state"));
  coder.encodeInt64(self.accountType(), KV_CODING_KEY("account_type"));
  coder.encodeInt64(self.subscribedStatus(), KV_CODING_KEY("subscribedStatus"));

  coder.encodeInt64(self.privacyStatus(), KV_CODING_KEY("privacyStatusEnum"));
  coder.encodeInt64(self.followStatus(), KV_CODING_KEY("followStatus"));
  auto r = self.relationship();
#define KV_ENCODE_MEMBER(key, getter, setter) coder.encodeBool(r && boolOf(r->getter()), KV_CODING_KEY(key));
  KV_RELATIONSHIP_BOOLS(KV_ENCODE_MEMBER)
#undef KV_ENCODE_MEMBER
  coder.encodeBool(self.hasReachedInviteLimit(), KV_CODING_KEY("has_reached_invite_limit"));
  coder.encodeBool(self.isGroupCreationReachable(), KV_CODING_KEY("group_creation_reachable"));
  coder.encodeInt64(static_cast<int64_t>(self.contactReachabilityStatus()), KV_CODING_KEY("reachability_status"));
  encodeObject(coder, r, KV_CODING_KEY("QMAPIRelationshipInfoDict.friendship_status"));
  encodeObject(coder, fieldValueOf(self, "has_anonymous_profile_picture"), KV_CODING_KEY("has_anonymous_profile_picture"));
  encodeObject(coder, self.hasHighlightReels(), KV_CODING_KEY("has_highlight_reels_internal"));
  encodeObject(coder, self.pageCategory(), KV_CODING_KEY("category_2"));
  encodeObject(coder, self.pageCategory(), KV_CODING_KEY("category"));
  encodeObject(coder, self._private_allowedCommenterType(), KV_CODING_KEY("allowed_commenter_type_internal"));
  coder.encodeInt64(self.storyArchiveAutoSaveStatus(), KV_CODING_KEY("reel_auto_archive"));
  coder.encodeInt32(static_cast<int32_t>(self.mentionOption()), KV_CODING_KEY("allow_mention_setting"));
  coder.encodeInt32(static_cast<int32_t>(self.tagOption()), KV_CODING_KEY("allow_tag_setting"));
  encodeObject(coder, fieldValueOf(self, "category_id"), KV_CODING_KEY("category_id"));
  encodeObject(coder, fieldValueOf(self, "is_muted_words_spamscam_enabled"), KV_CODING_KEY("is_muted_words_spamscam_enabled"));
  coder.encodeBool(boolOf(fieldValueOf(self, "is_potential_business")), KV_CODING_KEY("is_potential_business"));
  coder.encodeBool(boolOf(self.isInteropEligible()), KV_CODING_KEY("is_interop_eligible"));
  auto plEligibility = platform::cast<platform::Number>(fieldValueOf(self, "pl_eligibility"));
  coder.encodeInt32(plEligibility ? plEligibility->intValue() : 0, KV_CODING_KEY("pl_eligibility"));
  coder.encodeInt64(self.isPelionBackedProfile() ? 31 : 0, KV_CODING_KEY("authenticity_type"));
  coder.encodeBool(isAutoBlockEnabled_, KV_CODING_KEY("is_auto_block_enabled"));
  coder.encodeBool(shouldRetryRemovePseudoBlock_, KV_CODING_KEY("should_retry_remove_pseudo_block"));
  coder.encodeInt64(accountLinkingStatus_, KV_CODING_KEY("account_linking_status"));
  coder.encodeInt64(isEligibleForRegMainAccount_ ? 1 : 0, KV_CODING_KEY("kUserNSCodingKeyIsEligibleForRegMainAccount"));

  for (size_t i = 0; i < std::size(kGatedArchiveKeys); ++i) {
    encodeObject(coder, shownValue(self, resolved<kGatedArchiveKeys>()[i]), codingKeys<kGatedArchiveKeys>()[i]);
  }
  encodeObject(coder, allChannelsList_, KV_CODING_KEY("QMAPIPinnedChannelsInfoDict.all_channels_list"));
  coder.encodeBool(self.hasPublicChannels(), KV_CODING_KEY("has_public_channels"));
  coder.encodeInt64(self.liveModeratorEligibility(), KV_CODING_KEY("live_moderator_eligibility"));
  coder.encodeInt64(self.newLiveWithEligibility(), KV_CODING_KEY("new_live_with_eligibility"));
  coder.encodeInt64(self.shoppingOnboardingState_DEPRECATED(), KV_CODING_KEY("shopping_onboarding_state_enum"));
  coder.encodeInt64(self.profilePromotionStatus(), KV_CODING_KEY("is_promotions_in_profile_enabled"));
  encodeObject(coder, approvalRequestStatusText(self.approvalRequestStatus()), KV_CODING_KEY("approval_request_status"));
  encodeObject(coder, bcApprovedPartnerStatusText(self.bcApprovedPartnerStatus()), KV_CODING_KEY("bc_approved_partner_status"));
  const ShownValues<kBooleanIntegerKeys> booleanIntegerValues(self);
  for (size_t i = 0; i < std::size(kBooleanIntegerKeys); ++i) {
    coder.encodeInt64(boolOf(booleanIntegerValues[i]) ? 1 : 0, codingKeys<kBooleanIntegerKeys>()[i]);
  }
  for (size_t i = 0; i < std::size(kWriteOnlyObjectKeys); ++i) {
    encodeObject(coder, resolved<kWriteOnlyObjectKeys>()[i].field->get(self), codingKeys<kWriteOnlyObjectKeys>()[i]);
  }
  auto avatar = self._private_avatarStatus();
  encodeObject(coder, avatar ? avatar->hasAvatar() : nullptr, KV_CODING_KEY("has_avatar"));
  encodeObject(coder, self.fanClubId(), KV_CODING_KEY("fan_club_id"));
  encodeObject(coder, self.isFanClubGiftingEligible(), KV_CODING_KEY("is_fan_club_gifting_eligible"));
  encodeObject(coder, self.connectedMemberCount(), KV_CODING_KEY("connected_member_count"));
  encodeObject(coder, self.subscriberCount(), KV_CODING_KEY("subscriber_count"));
  encodeObject(coder, self.fanClubLargestPublicBroadcastChannelId(), KV_CODING_KEY("largest_public_bc_id"));
  encodeObject(coder, self.hasCreatedSSC(), KV_CODING_KEY("has_created_ssc"));
  coder.encodeInt64(boolOf(self.autosaveToExclusiveHighlight()) ? 1 : 0, KV_CODING_KEY("autosave_to_exclusive_highlight"));
  coder.encodeInt64(boolOf(self.hasEnoughSubscribersForSSC()) ? 1 : 0, KV_CODING_KEY("has_enough_subscribers_for_ssc"));
  encodeObject(coder, self.linkedKvInfo(), KV_CODING_KEY("linked_kv_info"));
  encodeObject(coder, broadcastSubscriptionText(self.broadcastChatSubscriptionStatus()), KV_CODING_KEY("broadcast_chat_subscription_status"));
}

std::shared_ptr<QMUser> QMUser::initWithCoder(const platform::Coder& coder) {
  Id pkValue = coder.decodeObjectOfClassesOrNull(QMUserDefaultsUnarchivingDelegate::userKeyClassNames(), "pk");
  std::string pk;
  if (auto text = platform::cast<platform::String>(pkValue)) {
    pk = text->utf8();
  } else if (auto number = platform::cast<platform::Number>(pkValue)) {
    pk = std::to_string(number->longLongValue());
  }
  if (pk.empty()) return nullptr;
  auto user = QMUser::make(std::move(pk));
  // The whole read is one batch: the fields land in the tree as one commit.
  user->batchUpdates(false, [&] { readArchivedFields(*user, coder); });
  return user;
}

void QMUser::readArchivedFields(QMUser& self, const platform::Coder& coder) {
  // The two value fields (the broadcast-chat status and the relationship) are written first,
  // while the pending node holds few fields: writing a value looks its field up in the pending
  // node, which is slow once the plain fields are in it and not yet in order. They depend on
  // the archive alone, and no other write of the decode touches their fields.
  // The user is fresh, so there are no preferences to start from.
  self.writeBroadcastChatSubscriptionStatus(broadcastSubscriptionFromText(platform::cast<platform::String>(
      coder.decodeObjectOfClassesOrNull(kStringClass, KV_CODING_KEY("broadcast_chat_subscription_status")))), nullptr);
  const auto archivedSubscription = static_cast<int32_t>(coder.decodeInt64(KV_CODING_KEY("subscribedStatus")));
  // The subscription status as its setter applies it, less the relationship members it writes:
  // the rebuild below writes those (and replaces the relationship the setter would have copied).
  if (archivedSubscription == QMSubscribedStatusInProgress) {
    self.isSubscribeInProgressClientValue_ = true;
  } else {
    self.isSubscribeInProgressClientValue_ = false;
    self.set_private_fanClubStatusSyncInfo(nullptr);
  }

  // Privacy: the integer when present, else the legacy boolean as 0 or 1.
  const int64_t privacy = coder.containsValueForKey(KV_CODING_KEY("privacyStatusEnum"))
                              ? coder.decodeInt64(KV_CODING_KEY("privacyStatusEnum"))
                              : (coder.decodeBool(KV_CODING_KEY("privacyStatus")) ? 1 : 0);
  // Kept here as well: read back from the user in the middle of the batch, it would put every
  // field set so far in order a second time.
  Ref<platform::Number> isPrivate;
  if (privacy == QMPrivacyStatusPrivate) isPrivate = std::static_pointer_cast<platform::Number>(fieldBoolean(true));
  if (privacy == QMPrivacyStatusPublic) isPrivate = std::static_pointer_cast<platform::Number>(fieldBoolean(false));
  if (isPrivate) self.set_private_isPrivate(isPrivate);

  // The relationship is rebuilt from the loose keys plus what the archived follow status writes
  // into it. The user is fresh, so that is only following and the outgoing request, written for
  // the statuses 2, 3 and 4, and the subscription members the subscription status above wrote;
  // the other members a fresh relationship lacks (incoming request, blocking reel) stay absent.
  // They are derived rather than read back, so that users without relationship keys decode
  // without the model-class table. The follow status is applied once, after the rebuild: applied
  // before it as well, its relationship copy would be replaced by the rebuilt one and its overlay
  // set again, so the end state is the same with one copy less.
  const auto followStatus = static_cast<int32_t>(coder.decodeInt64(KV_CODING_KEY("followStatus")));
  const bool following = followStatus == QMFollowStatusFollowing;
  const bool requested = followStatus == QMFollowStatusRequested;
  const bool wroteRelationship = following || requested || followStatus == QMFollowStatusNotFollowing;
  // What the subscription status read above wrote: 2 neither, 3 both, 4 eligible only; any other
  // status leaves both absent on a fresh user.
  const bool wroteSubscription = archivedSubscription >= QMSubscribedStatusNotSubscribed &&
                                 archivedSubscription <= QMSubscribedStatusEligible;
  RelationshipMembers members;
#define KV_DECODE_MEMBER(key, getter, setter) members.set(key, fieldBoolean(coder.decodeBool(KV_CODING_KEY(key))));
  KV_RELATIONSHIP_BOOLS(KV_DECODE_MEMBER)
#undef KV_DECODE_MEMBER
  members.set("is_group_creation_reachable",
              fieldBoolean(!coder.containsValueForKey(KV_CODING_KEY("group_creation_reachable")) ||
                           coder.decodeBool(KV_CODING_KEY("group_creation_reachable"))));
  members.set("has_reached_invite_limit", fieldBoolean(coder.decodeBool(KV_CODING_KEY("has_reached_invite_limit"))));
  members.set("reachability_status",
              platform::num(static_cast<int>(coder.decodeInt64(KV_CODING_KEY("reachability_status")))));
  if (wroteRelationship) {
    members.set("following", fieldBoolean(following));
    members.set("outgoing_request", fieldBoolean(requested));
  }
  if (wroteSubscription) {
    members.set("subscribed", fieldBoolean(archivedSubscription == QMSubscribedStatusSubscribed));
    members.set("is_eligible_to_subscribe", fieldBoolean(archivedSubscription != QMSubscribedStatusNotSubscribed));
  }
  members.set("is_private", isPrivate);
  auto rebuilt = members.make();
  if (rebuilt) {
    self.set_private_friendshipStatus(rebuilt);
  } else {
    self.setSubscribedStatus(archivedSubscription);
  }
  // The rebuilt relationship already holds what the follow statuses 2, 3 and 4 write into it.
  if (rebuilt && wroteRelationship) {
    self.followStatusClientOrdinal_.reset();
  } else {
    self.setFollowStatus(followStatus);
  }

  // The plain fields go to the pending node together; the user's own setters below are called
  // only after what was gathered before them has been handed over.
  FieldWrites writes(self);
  // Their nil writes (most of them on a typical user) each add an entry to the pending map.
  static const size_t nilInMapFields = [] {
    auto count = [](const auto& keys) {
      return static_cast<size_t>(std::count_if(keys.begin(), keys.end(), [](const ResolvedKey& key) {
        return !key.special && key.field != nullptr && FieldWrites::nilGoesToMap(*key.field);
      }));
    };
    // And the few the user's own setters below write as nil (the nested values, the notice).
    constexpr size_t kBySetters = 16;
    return count(resolved<kObjectKeys>()) + count(resolved<kGatedArchiveKeys>()) +
           count(resolved<kLegacyObjectKeys>()) + kBySetters;
  }();
  self.reservePending(FieldWrites::kExpected, nilInMapFields);
  const auto& objectKeys = resolved<kObjectKeys>();
  const auto& objectCodingKeys = codingKeys<kObjectKeys>();
  for (size_t i = 0; i < objectKeys.size(); ++i) {
    const ResolvedKey& resolvedKey = objectKeys[i];
    const std::string_view key = resolvedKey.key;
    if (!resolvedKey.special) {
      readObjectField(writes, coder, resolvedKey.field, objectCodingKeys[i]);
      continue;
    }
    // The special keys go through the user's own setters.
    writes.flush();
    if (isURLKey(key)) {
      auto url = platform::cast<platform::URL>(coder.decodeObjectOfClassesOrNull(kURLClass, objectCodingKeys[i]));
      if (key == "animatedProfilePicURL") self.setAnimatedProfilePicURL(url);
      if (key == "externalURL") self.setExternalURL(url);
      if (key == "externalLinkShimURL") self.setExternalLinkShimURL(url);
    } else if (isDateKey(key)) {
      auto date = platform::cast<platform::Date>(coder.decodeObjectOfClassesOrNull(kDateClass, objectCodingKeys[i]));
      if (key == "latest_reel_media") self.setLatestReelMediaDate(date);
      if (key == "reel_media_seen_timestamp") self.setReelMediaSeenTimestamp(date);
      if (key == "latest_besties_reel_media") self.setLatestBestiesReelMedia(date);
    } else if (key == "public_coordinates") {
      self.setPublicCoordinates(
          platform::cast<platform::Location>(coder.decodeObjectOfClassesOrNull(kLocationClass, objectCodingKeys[i])));
    } else if (key == "gating") {
      self.setGating(platform::cast<platform::Dictionary>(
          coder.decodeObjectOfClassesOrNull(kGatingClasses, objectCodingKeys[i])));
    } else if (key == "account_delegate_qmid") {
      self.setAccountDelegateQmid(
          platform::cast<platform::String>(coder.decodeObjectOfClassesOrNull(kStringClass, objectCodingKeys[i])));
    } else if (key == "account_delegate_type") {
      self.setAccountDelegateType(
          platform::cast<platform::String>(coder.decodeObjectOfClassesOrNull(kStringClass, objectCodingKeys[i])));
    }
  }
  const auto& boolKeys = resolved<kBoolKeys>();
  const auto& boolCodingKeys = codingKeys<kBoolKeys>();
  for (size_t i = 0; i < boolKeys.size(); ++i) {
    if (boolKeys[i].field) writes.setBool(*boolKeys[i].field, coder.decodeBool(boolCodingKeys[i]));
  }
  const auto& guardedBoolKeys = resolved<kGuardedBoolKeys>();
  const auto& guardedBoolCodingKeys = codingKeys<kGuardedBoolKeys>();
  for (size_t i = 0; i < guardedBoolKeys.size(); ++i) {
    if (guardedBoolKeys[i].field) writes.set(*guardedBoolKeys[i].field, guardedBool(coder, guardedBoolCodingKeys[i]));
  }
  for (const auto& [key, field, view, special] : resolved<kLegacyBoolKeys>()) {
    if (field) writes.setBool(*field, coder.decodeBool(key));
  }
  writes.flush();
  self.setIsVerified(coder.decodeBool(KV_CODING_KEY("verified")));
  self.setAboutYourAccountEntrypointEnabled(coder.decodeBool(KV_CODING_KEY("about_your_account_entrypoint_enabled")));
  self.setIsBusiness(coder.decodeBool(KV_CODING_KEY("is_business")));
  self.setShouldAutoExpandChaining(coder.decodeBool(KV_CODING_KEY("auto_expand_chaining")));
  const auto& integerKeys = resolved<kIntegerKeys>();
  for (size_t i = 0; i < integerKeys.size(); ++i) {
    if (integerKeys[i].field == nullptr) continue;
    const std::optional<int64_t> value = integerEntry(coder, codingKeys<kIntegerKeys>()[i]);
    writes.set(*integerKeys[i].field, value ? Id(platform::num(static_cast<long long>(*value))) : nullptr);
  }
  const auto& countKeys = resolved<kCountKeys>();
  for (size_t i = 0; i < countKeys.size(); ++i) {
    const std::optional<int64_t> count = integerEntry(coder, codingKeys<kCountKeys>()[i]);
    if (countKeys[i].field) writes.set(*countKeys[i].field, count ? Id(platform::num(static_cast<long long>(*count))) : nullptr);
  }
  writes.flush();
  self.setThirdPartyDownloadsEnabled(coder.decodeInt64(KV_CODING_KEY("third_party_downloads_enabled")));
  self.setShoppableFeedType(coder.decodeInt64(KV_CODING_KEY("seller_shoppable_feed_type")));
  self.setMerchantCheckoutStyle(coder.decodeInt64(KV_CODING_KEY("merchant_checkout_style")));
  self.setShopManagementAccessState(coder.decodeInt64(KV_CODING_KEY("shop_management_access_state")));
  if (const std::optional<int64_t> type = integerEntry(coder, KV_CODING_KEY("account_type"))) self.setAccountType(*type);

  // Objects with a legacy boolean behind them.
  for (const auto& [key, legacy, field] : {std::tuple{"has_anonymous_profile_picture", "hasAnonymousProfilePicture",
                                                      "has_anonymous_profile_picture"},
                                           std::tuple{"has_highlight_reels_internal", "has_highlight_reels",
                                                      "has_highlight_reels"}}) {
    setFieldValue(self, field, coder.containsValueForKey(key) ? coder.decodeObjectOfClassesOrNull(kNumberClass, key)
                                                              : fieldBoolean(coder.decodeBool(legacy)));
  }
  auto category = coder.decodeObjectOfClassesOrNull(kStringClass, KV_CODING_KEY("category_2"));
  if (!category) category = coder.decodeObjectOfClassesOrNull(kStringClass, KV_CODING_KEY("category"));
  self.setPageCategory(platform::cast<platform::String>(category));
  if (coder.containsValueForKey(KV_CODING_KEY("allowed_commenter_type_internal"))) {
    setFieldValue(self, "allowed_commenter_type",
                  coder.decodeObjectOfClassesOrNull(kStringClass, KV_CODING_KEY("allowed_commenter_type_internal")));
  } else {
    const int64_t legacy = coder.decodeInt64(KV_CODING_KEY("allowed_commenter_type"));
    setFieldValue(self, "allowed_commenter_type",
                  platform::str(legacy == 1 ? "following" : legacy == 2 ? "following_and_follower"
                                                          : legacy == 3 ? "follower" : "any"));
  }
  const int64_t autoArchive = coder.decodeInt64(KV_CODING_KEY("reel_auto_archive"));
  setFieldValue(self, "reel_auto_archive", platform::str(autoArchive == 0 ? "off" : autoArchive == 2 ? "none" : "on"));
  // An object under these integer keys leaves the setting absent.
  if (coder.containsObjectForKey(KV_CODING_KEY("allow_mention_setting"))) {
    setFieldValue(self, "allow_mention_setting", nullptr);
  } else {
    self.setMentionOption(coder.decodeInt32("allow_mention_setting"));
  }
  if (coder.containsObjectForKey(KV_CODING_KEY("allow_tag_setting"))) {
    setFieldValue(self, "allow_tag_setting", nullptr);
  } else {
    self.setTagOption(coder.decodeInt32("allow_tag_setting"));
  }
  setFieldValue(self, "category_id", coder.decodeObjectOfClassesOrNull(kStringClass, KV_CODING_KEY("category_id")));
  setFieldValue(self, "is_muted_words_spamscam_enabled",
                coder.decodeObjectOfClassesOrNull(kNumberClass, KV_CODING_KEY("is_muted_words_spamscam_enabled")));
  setFieldValue(self, "is_potential_business", fieldBoolean(coder.decodeBool(KV_CODING_KEY("is_potential_business"))));
  setFieldValue(self, "is_interop_eligible", fieldBoolean(coder.decodeBool(KV_CODING_KEY("is_interop_eligible"))));
  setFieldValue(self, "pl_eligibility", platform::num(coder.decodeInt32("pl_eligibility")));

  if (const std::optional<int64_t> type = integerEntry(coder, KV_CODING_KEY("authenticity_type"))) {
    self.set_private_authenticityType(platform::num(static_cast<long long>(*type)));
  }
  self.isAutoBlockEnabled_ = coder.decodeBool(KV_CODING_KEY("is_auto_block_enabled"));
  self.shouldRetryRemovePseudoBlock_ = coder.decodeBool(KV_CODING_KEY("should_retry_remove_pseudo_block"));
  self.accountLinkingStatus_ = coder.decodeInt64(KV_CODING_KEY("account_linking_status"));
  self.isEligibleForRegMainAccount_ = coder.decodeInt64(KV_CODING_KEY("kUserNSCodingKeyIsEligibleForRegMainAccount")) != 0;

  for (const ResolvedKey& resolvedKey : resolved<kGatedArchiveKeys>()) {
    readObjectField(writes, coder, resolvedKey.field, resolvedKey.key);
  }
  for (const ResolvedKey& resolvedKey : resolved<kLegacyObjectKeys>()) {
    readObjectField(writes, coder, resolvedKey.field, resolvedKey.key);
  }
  writes.flush();
  self.allChannelsList_ = platform::cast<platform::Array>(coder.decodeObjectOfClassesOrNull(
      kChannelListClasses, KV_CODING_KEY("QMAPIPinnedChannelsInfoDict.all_channels_list")));
  if (coder.containsObjectForKey(KV_CODING_KEY("QMAPIPinnedChannelsInfoDict.pinned_channels_info"))) {
    readObjectField(writes, coder, "QMAPIPinnedChannelsInfoDict.pinned_channels_info");
    writes.flush();
  }
  // The business notice is read only when its class can be decoded here; an archived notice of an
  // unknown class must not fail the whole user, so it is left out and the notice stays nil.
  if (platform::CodingRegistry::isRegistered("QMBusinessNotice")) {
    self.setBusinessNotice(coder.decodeObjectOfClassesOrNull(kBusinessNoticeClass, KV_CODING_KEY("businessNotice")));
  }
  self.set_private_liveModeratorEligibility(
      liveModeratorEligibilityText(coder.decodeInt64(KV_CODING_KEY("live_moderator_eligibility"))));
  setFieldValue(self, "live_with_eligibility",
                platform::str(std::to_string(coder.decodeInt64(KV_CODING_KEY("new_live_with_eligibility")))));
  if (coder.containsValueForKey(KV_CODING_KEY("shopping_onboarding_state_enum"))) {
    self.setShoppingOnboardingState_DEPRECATED(coder.decodeInt64(KV_CODING_KEY("shopping_onboarding_state_enum")));
  } else {
    setFieldValue(self, "shopping_onboarding_state",
                  coder.decodeObjectOfClassesOrNull(kStringClass, KV_CODING_KEY("shopping_onboarding_state")));
  }
  const int64_t promotion = coder.decodeInt64(KV_CODING_KEY("is_promotions_in_profile_enabled"));
  if (promotion == 2 || promotion == 1) setFieldValue(self, "is_promotions_in_profile_enabled", fieldBoolean(promotion == 2));
  for (std::string_view key : {"approval_request_status", "bc_approved_partner_status"}) {
    setFieldValue(self, key, coder.decodeObjectOfClassesOrNull(kStringClass, key));
  }
  for (const auto& [key, field, view, special] : resolved<kBooleanIntegerKeys>()) {
    if (field) field->set(self, platform::num(static_cast<long long>(coder.decodeInt64(key))));
  }
  // The avatar status and the fan-club info are rebuilt from their loose keys, each only when the
  // archive names it (so archives without them need no model classes).
  if (auto hasAvatar = coder.decodeObjectOfClassesOrNull(kNumberClass, KV_CODING_KEY("has_avatar"))) {
    QMAPIAvatarStatus::Fields fields;
    fields.hasAvatar = hasAvatar;
    if (auto status = QMAPIAvatarStatus::valueWith(fields)) self.set_private_avatarStatus(status);
  }
  if (auto fanClubId = coder.decodeObjectOfClassesOrNull(kStringClass, KV_CODING_KEY("fan_club_id"))) {
    QMAPIFanClubInfoDict::Fields fields;
    // The two flags were archived as integers; the info's fields are booleans.
    fields.autosaveToExclusiveHighlight = platform::boolean(coder.decodeInt64(KV_CODING_KEY("autosave_to_exclusive_highlight")) != 0);
    fields.connectedMemberCount = coder.decodeObjectOfClassesOrNull(kNumberClass, KV_CODING_KEY("connected_member_count"));
    fields.fanClubId = fanClubId;
    fields.hasCreatedSsc = coder.decodeObjectOfClassesOrNull(kNumberClass, KV_CODING_KEY("has_created_ssc"));
    fields.hasEnoughSubscribersForSsc = platform::boolean(coder.decodeInt64(KV_CODING_KEY("has_enough_subscribers_for_ssc")) != 0);
    fields.isFanClubGiftingEligible = coder.decodeObjectOfClassesOrNull(kNumberClass, KV_CODING_KEY("is_fan_club_gifting_eligible"));
    fields.largestPublicBcId = coder.decodeObjectOfClassesOrNull(kStringClass, KV_CODING_KEY("largest_public_bc_id"));
    fields.subscriberCount = coder.decodeObjectOfClassesOrNull(kNumberClass, KV_CODING_KEY("subscriber_count"));
    if (auto info = QMAPIFanClubInfoDict::valueWith(fields)) self.set_private_fanClubInfo(info);
  }
  if (coder.containsObjectForKey(KV_CODING_KEY("linked_kv_info"))) {
    readObjectField(writes, coder, "linked_kv_info");
    writes.flush();
  }
}

// ---- Dictionaries ----------------------------------------------------------------------------

namespace {

constexpr std::string_view kDictStringKeys[] = {
    "profilePicUrl", "qm_profile_pic_url", "text_app_profile_pic_url", "biography", "live_subscription_status",
    "posts_subscription_status", "stories_subscription_status", "reels_subscription_status", "social_context",
    "search_social_context", "profile_context", "profile_follow_request_social_context",
    "business_contact_method", "allow_mention_setting", "allow_tag_setting", "public_email", "live_wave_status",
    "public_phone_number", "public_phone_country_code", "category", "category_id", "address_street",
    "city_name", "city_id", "zip", "page_name", "page_id", "contact_phone_number", "kv_page_call_to_action_id",
    "approval_request_status", "live_moderator_eligibility", "context_line", "corvane_location_id",
    "state_run_media_country", "charity_id", "default_media_kit_id", "storefront_attribution_username",
    "displayed_action_button_type", "personal_account_ads_page_name", "personal_account_ads_page_id",
    "event_host_cohost_status_string", "last_seen_timezone", "birthday_today_visibility_for_viewer",
    "text_app_user_recommendation_social_context_expanded", "account_delegate_qmid", "account_delegate_type",
    "profile_reels_sorting_eligibility",
};
constexpr std::string_view kDictBoolKeys[] = {
    "is_ad_rater", "is_favorite", "is_favorite_for_qmtv", "is_favorite_for_clips",
    "open_external_url_with_in_app_browser", "has_videos", "has_qmtv_series", "has_collab_collections",
    "has_private_collections", "is_profile_action_needed", "is_unpublished", "can_boost_post",
    "can_see_organic_insights", "show_insights_terms", "should_show_category", "should_show_public_contacts",
    "should_show_tagged_tab", "is_interop_eligible", "is_encrypted_message_request_eligible",
    "remove_message_entrypoint", "is_potential_business", "is_category_tappable", "is_call_to_action_enabled",
    "is_memorialized", "is_muted_words_custom_enabled", "is_muted_words_global_enabled",
    "is_muted_words_spamscam_enabled", "is_hide_more_comment_enabled", "limited_interactions_enabled",
    "is_approved", "is_interest_account", "is_halvern_friend", "has_chaining", "is_messaging_only_blocking",
    "is_messaging_pseudo_blocking", "text_post_app_pre_following", "has_reached_invite_limit", "is_unavailable",
    "blocking", "can_see_primary_country_in_settings", "is_halvern_onboarded_charity",
    "is_allowed_to_create_standalone_personal_fundraisers", "has_active_charity_business_profile_fundraiser",
    "has_creator_marketplace_brand_created_any_in_app_campaign", "is_mentionable", "is_taggable",
    "is_auto_highlight_enabled", "is_eligible_for_smb_support_flow", "is_eligible_for_lead_center",
    "is_eligible_for_request_message", "show_privacy_screen", "public_option_first", "has_avatar",
    "is_eligible_for_diverse_owned_business_info", "is_eligible_to_display_diverse_owned_business_info",
    "silent_tag_mention_dialog", "can_use_branded_content_discovery_as_creator",
    "can_use_branded_content_discovery_as_brand", "is_supervision_features_enabled",
    "show_qm_app_switcher_badge", "show_text_post_app_switcher_badge", "show_text_post_app_badge",
    "has_exclusive_feed_content", "has_fan_club_subscriptions", "has_reposts", "is_new_to_corvane",
    "is_new_to_corvane_30d", "is_oregon_custom_gender_consented", "is_quiet_mode_enabled",
    "is_shop_ads_recon_eligible", "has_onboarded_to_text_post_app", "is_orvish_onboarding_account",
    "is_showing_birthday_selfie", "is_profile_broadcast_sharing_enabled", "is_regulated_c18",
    "is_regulated_news_in_viewer_location", "is_in_canada", "spam_follower_setting_enabled",
    "has_encrypted_backup", "is_profile_picture_expansion_enabled", "is_verified_search_boosted",
    "is_secondary_account_creation", "is_remix_setting_enabled_for_posts", "is_remix_setting_enabled_for_reels",
    "has_disallowed_media_notes_reshare", "has_ever_owned_public_collections", "is_parenting_account",
    "is_aggregated_time_tracking_enabled", "is_hidden_words_setting_link_to_qm_enabled", "is_shared_account",
    "is_shared_account_with_messaging_access", "trial_clips_enabled", "hide_trials_from_profile_enabled",
    "has_unseen_content_notes_inventory", "has_content_notes_viewed_in_the_past_3_days",
    "enable_add_school_in_edit_profile", "has_ever_selected_topics",
    "is_auto_confirm_enabled_for_all_reciprocal_follow_requests", "has_logging_loss_mitigation_enabled",
    "disable_profile_shop_cta", "is_needy", "can_be_tagged_as_sponsor", "has_user_ever_set_break",
    "has_public_collections",
};
constexpr std::string_view kDictIntegerKeys[] = {
    "follower_count", "following_count", "besties_count", "media_count", "total_qmtv_videos",
    "mutual_followers_count", "unseen_count", "num_visible_storefront_products",
    "professional_conversion_suggested_account_type", "follow_friction_type", "text_post_app_joiner_number",
    "text_post_new_post_count", "text_post_app_take_a_break_setting", "all_media_count",
};

// The put rules: each removes the key when the value is absent.
using Dict = platform::MutableDictionary;

void put(Dict& d, const Id& value, std::string_view key) { d.setOrRemove(value, platform::str(std::string(key))); }

void putString(Dict& d, std::string_view key, const Id& value) {
  auto text = platform::cast<platform::String>(value);
  put(d, text && !text->utf8().empty() ? Id(text) : nullptr, key);
}
void putInteger(Dict& d, std::string_view key, const Id& value) {
  auto number = platform::cast<platform::Number>(value);
  put(d, number ? Id(platform::num(static_cast<long long>(number->longLongValue()))) : nullptr, key);
}
void putBoolean(Dict& d, std::string_view key, const Id& value) {
  auto number = platform::cast<platform::Number>(value);
  put(d, number ? Id(platform::boolean(number->boolValue())) : nullptr, key);
}
void putDouble(Dict& d, std::string_view key, const Id& value) {
  auto number = platform::cast<platform::Number>(value);
  put(d, number ? Id(platform::Number::withDouble(number->doubleValue())) : nullptr, key);
}
void putDate(Dict& d, std::string_view key, const Ref<platform::Date>& date) {
  put(d, date ? Id(platform::Number::withDouble(date->timeIntervalSince1970())) : nullptr, key);
}
void putInt64(Dict& d, std::string_view key, int64_t value) {
  put(d, platform::num(static_cast<long long>(value)), key);
}
void putBOOL(Dict& d, std::string_view key, bool value) { put(d, platform::boolean(value), key); }
void putURL(Dict& d, std::string_view key, const Ref<platform::URL>& url) {
  putString(d, key, url ? Id(platform::str(url->absoluteString())) : nullptr);
}

Id fieldValue(QMUser& user, std::string_view key) { return fieldValueOf(user, key); }

// The collection rule on an array or dictionary.
void putCollection(Dict& d, std::string_view key, const Id& value) {
  Id collection;
  if (auto array = platform::cast<platform::Array>(value)) {
    if (array->count() > 0) collection = array;
  } else if (auto dictionary = platform::cast<platform::Dictionary>(value)) {
    if (dictionary->count() > 0) collection = dictionary;
  }
  put(d, collection, key);
}

// The array with each value object replaced by its JSON form (elements without one dropped).
Id jsonFormsOf(const Id& value) {
  auto array = platform::cast<platform::Array>(value);
  if (!array) return nullptr;
  auto forms = std::make_shared<platform::MutableArray>();
  for (const Id& element : *array) {
    if (Id form = QMAPIValueObjectToJSONObject(element)) forms->addObject(form);
  }
  return forms;
}

// Keys of toUserDict whose value comes from the user model's own views rather than a field.
struct DictView {
  std::string_view key;
  Id (*view)(QMUser&);
};
Id boxed(bool value) { return platform::boolean(value); }
constexpr DictView kDictStringViews[] = {
    {"approval_request_status", [](QMUser& u) -> Id { return QMUser::approvalRequestStatusText(u.approvalRequestStatus()); }},
    {"account_delegate_qmid", [](QMUser& u) -> Id { return u.accountDelegateQmid(); }},
    {"account_delegate_type", [](QMUser& u) -> Id { return u.accountDelegateType(); }},
};
constexpr DictView kDictBoolViews[] = {
    {"is_messaging_only_blocking", [](QMUser& u) { return boxed(u.isMessagingOnlyBlocking()); }},
    {"is_messaging_pseudo_blocking", [](QMUser& u) { return boxed(u.isPseudoBlocking()); }},
    {"text_post_app_pre_following", [](QMUser& u) { return boxed(u.isPreFollowingOnNolvo()); }},
    {"has_reached_invite_limit", [](QMUser& u) { return boxed(u.hasReachedInviteLimit()); }},
    {"is_unavailable", [](QMUser& u) { return boxed(u.isDisabled()); }},
    {"blocking", [](QMUser& u) { return boxed(u.blocking()); }},
    {"is_interop_eligible", [](QMUser& u) -> Id { return u.isInteropEligible(); }},
    {"has_avatar", [](QMUser& u) -> Id {
       auto status = u._private_avatarStatus();
       return status ? status->hasAvatar() : nullptr;
     }},
};

Id dictValue(QMUser& user, std::string_view key, std::span<const DictView> views) {
  for (const DictView& view : views) {
    if (view.key == key) return view.view(user);
  }
  return viewOrField(user, key);
}

// The collection rule on a value's JSON form.
constexpr std::string_view kDictJSONFormKeys[] = {
    "is_call_to_action_enabled_by_surface", "friendship_status", "charity_profile_fundraiser_info",
    "active_standalone_fundraisers", "smb_support_partner", "smb_delivery_partner", "smb_donation_partner",
    "smb_get_quote_partner", "displayed_action_button_partner", "nametag", "avatar_status", "setting_bundles",
    "show_schools_badge", "ai_agent_safety_data"};
// The collection rule on an array mapped to JSON forms. "chaining_upsell_cards" is listed here
// too: its elements are value objects, which a plain dictionary cannot hold.
constexpr std::string_view kDictJSONFormListKeys[] = {"profile_pic_genai_tool_info", "quiet_mode_windows",
                                                      "quiet_mode_pause_windows", "chaining_upsell_cards"};
// Raw values, absent ones leaving the key out.
constexpr std::string_view kDictRawKeys[] = {"break_reminder_interval", "daily_time_limit"};

// The keys both dictionaries start with.
void putBaseKeys(QMUser& user, Dict& d) {
  const Id pk = platform::str(user.pk());
  for (std::string_view key : {"pk", "pk_id", "strong_id__"}) putString(d, key, pk);
  for (std::string_view key : {"full_name", "username", "profile_pic_url", "interop_messaging_user_kvid",
                               "profile_pic_id", "ai_agent_type", "ai_agent_persona_id", "ai_agent_owner_qmid",
                               "ai_agent_owner_kvid", "ai_agent_visibility_status", "ai_creator_agent_owner_qmid",
                               "ai_agent_banner_type", "ai_agent_owner_username", "ai_agent_kv_owner_kvid"}) {
    putString(d, key, fieldValue(user, key));
  }
  for (std::string_view key :
       {"is_verified", "has_qm_profile", "is_using_unified_inbox_for_direct", "is_creator_agent_enabled",
        "is_creator_automated_response_enabled", "has_highlight_reels", "pl_addressable",
        "is_eligible_for_rp_safety_notice", "is_eligible_for_qmd_stacks", "has_anonymous_profile_picture",
        "is_shared_account", "is_shared_account_with_messaging_access", "has_embodiment", "ai_agent_is_admin",
        "is_eligible_for_ai_bot_group_chats", "ai_agent_can_participate_in_audio_call",
        "ai_agent_can_participate_in_video_call"}) {
    putBoolean(d, key, fieldValue(user, key));
  }
  auto kvid = platform::cast<platform::String>(fieldValue(user, "kvid_v2"));
  putInt64(d, "kvid_v2", kvid ? std::strtoll(kvid->utf8().c_str(), nullptr, 10) : 0);
  putInt64(d, "interop_user_type", user.interopUserType());
  putBOOL(d, "is_private", user.privacyStatus() == QMPrivacyStatusPrivate);
  putInteger(d, "pl_eligibility", fieldValue(user, "pl_eligibility"));
  putInteger(d, "date_joined", fieldValue(user, "date_joined"));
  Ref<platform::Array> badges = platform::cast<platform::Array>(fieldValue(user, "account_badges"));
  if (badges && badges->count() > 0) d.setObject(badges, "account_badges");
}

}  // namespace

Ref<platform::MutableDictionary> QMUser::toUserDict() {
  std::lock_guard lock(archiveMutex_);
  auto d = platform::MutableDictionary::make();
  putBaseKeys(*this, *d);
  for (std::string_view key : kDictStringKeys) putString(*d, key, dictValue(*this, key, kDictStringViews));
  putURL(*d, "animated_profile_pic_url", animatedProfilePicURL());
  putURL(*d, "external_url", externalURL());
  putURL(*d, "external_link_shim_url", externalLinkShimURL());
  for (std::string_view key : kDictBoolKeys) putBoolean(*d, key, dictValue(*this, key, kDictBoolViews));
  for (std::string_view key : kDictIntegerKeys) putInteger(*d, key, fieldValue(*this, key));
  putInt64(*d, "account_type", accountType());
  putInt64(*d, "live_with_eligibility", newLiveWithEligibility());
  putInt64(*d, "restriction_type", restrictionType());
  putInt64(*d, "subscribedStatus", subscribedStatus());
  putInt64(*d, "reachability_status", static_cast<int64_t>(contactReachabilityStatus()));
  putInt64(*d, "authenticity_type", isPelionBackedProfile() ? 31 : 0);
  putBOOL(*d, "about_your_account_entrypoint_enabled", aboutYourAccountEntrypointEnabled());
  putBOOL(*d, "can_claim_page", canClaimPage());
  putBOOL(*d, "is_business", isBusiness());
  putBOOL(*d, "has_biography_translation", hasBiographyTranslation());
  putBOOL(*d, "third_party_downloads_enabled", thirdPartyDownloadsEnabled() != 0);
  putBOOL(*d, "should_retry_remove_pseudo_block", shouldRetryRemovePseudoBlock_);
  putBOOL(*d, "is_restricted", restricting());
  putBOOL(*d, "is_viewer_unconnected", isViewerUnconnected());
  putBOOL(*d, "can_be_share_to_friends_story_distributor", isEligibleDistributor());
  putBOOL(*d, "is_auto_block_enabled", isAutoBlockEnabled_);
  putDate(*d, "latest_reel_media", latestReelMediaDate());
  putDate(*d, "reel_media_seen_timestamp", reelMediaSeenTimestamp());
  putDate(*d, "latest_besties_reel_media", latestBestiesReelMedia());
  putDouble(*d, "latitude", fieldValue(*this, "latitude"));
  putDouble(*d, "longitude", fieldValue(*this, "longitude"));
  for (std::string_view key : kDictJSONFormKeys) putCollection(*d, key, QMAPIValueObjectToJSONObject(viewOrField(*this, key)));
  for (std::string_view key : kDictJSONFormListKeys) putCollection(*d, key, jsonFormsOf(fieldValue(*this, key)));
  putCollection(*d, "gating", gating());
  putCollection(*d, "search_social_context_facepiles", fieldValue(*this, "search_social_context_facepiles"));
  for (std::string_view key : kDictRawKeys) put(*d, fieldValue(*this, key), key);

  auto hd = _private_hdProfilePicUrlInfo();
  if (hd && hd->url() && hd->width() && hd->height()) {
    d->setObject(platform::MutableDictionary::make({{platform::str("url"), hd->url()},
                                                    {platform::str("width"), hd->width()},
                                                    {platform::str("height"), hd->height()}}),
                 "hd_profile_pic_url_info");
  }
  put(*d, bcApprovedPartnerStatusText(bcApprovedPartnerStatus()), "bc_approved_partner_status");
  putString(*d, "broadcast_chat_subscription_status", broadcastSubscriptionText(broadcastChatSubscriptionStatus()));
  if (auto permission = bcAdsPermission()) {
    auto orNull = [](const Id& value) -> Id { return value ? value : platform::Null::null(); };
    d->setObject(platform::Dictionary::make({{platform::str("bc_ads_permission_id"), orNull(permission->bcAdsPermissionId())},
                                             {platform::str("bc_ads_permission_status"),
                                              orNull(permission->bcAdsPermissionStatus())}}),
                 "bc_ads_permission");
  }
  return d;
}

Ref<platform::MutableDictionary> QMUser::toDirectUserDict() {
  std::lock_guard lock(archiveMutex_);
  auto d = platform::MutableDictionary::make();
  putBaseKeys(*this, *d);
  if (auto r = relationship()) {
    auto status = platform::MutableDictionary::make();
    const std::pair<std::string_view, Ref<platform::Number>> members[] = {
        {"blocking", r->blocking()}, {"is_messaging_pseudo_blocking", r->isMessagingPseudoBlocking()},
        {"is_viewer_unconnected", r->isViewerUnconnected()}, {"is_unavailable", r->isUnavailable()},
        {"is_messaging_only_blocking", r->isMessagingOnlyBlocking()}, {"following", r->following()},
        {"is_bestie", r->isBestie()}, {"is_feed_favorite", r->isFeedFavorite()}, {"is_restricted", r->isRestricted()},
        {"muting", r->muting()}, {"is_private", r->isPrivate()}, {"outgoing_request", r->outgoingRequest()},
        {"incoming_request", r->incomingRequest()}};
    for (const auto& [key, value] : members) putBoolean(*status, key, value);
    putInteger(*status, "reachability_status", r->reachabilityStatus());
    putCollection(*d, "friendship_status", status);
  }
  if (auto safety = aiAgentSafetyData()) {
    auto data = platform::MutableDictionary::make();
    putString(*data, "safety_violation_source", safety->safetyViolationSource());
    putString(*data, "safety_violation_header", safety->safetyViolationHeader());
    putCollection(*data, "safety_violation_reasons", safety->safetyViolationReasons());
    if (auto header = safety->safetyViolationHeaderTextWithEntities()) {
      auto text = platform::MutableDictionary::make();
      putString(*text, "text", header->text());
      auto entities = std::make_shared<platform::MutableArray>();
      if (auto ranges = header->entities()) {
        for (const Id& element : *ranges) {
          auto range = platform::cast<QMAPITextEntityRange>(element);
          if (!range) continue;
          auto entry = platform::MutableDictionary::make();
          putInteger(*entry, "offset", range->offset());
          putInteger(*entry, "length", range->length());
          auto entity = platform::MutableDictionary::make();
          if (auto e = range->entity()) {
            putString(*entity, "display_text", e->displayText());
            putString(*entity, "entity_type", e->entityType());
            putString(*entity, "url", e->url());
          }
          entry->setObject(entity, "entity");
          entities->addObject(entry);
        }
      }
      putCollection(*text, "entities", entities);
      putCollection(*data, "safety_violation_header_text_with_entities", text);
    }
    putString(*data, "safety_violation_status", safety->safetyViolationStatus());  // the string rule leaves "" out
    putString(*data, "parody_status", safety->parodyStatus());
    putCollection(*d, "ai_agent_safety_data", data);
  }
  return d;
}
