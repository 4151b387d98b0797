// The user archive's key vocabulary, shared by its encode (qm_user_archive.cpp), its decode
// (qm_user_unarchive.cpp) and the plain dictionaries (qm_user_dictionaries.cpp): the key lists,
// the archive keys' fields and gated views, and the coding keys made from them.
//
// The archive is a stored format: the reader tolerates missing keys, falls back to legacy key
// names and rebuilds the relationship from its loose member keys, so archives holding only older
// keys still load. Archives come from outside the process: every object is decoded against the
// classes its field allows, and a value of another class reads as absent.
//
// Round trips that do not agree, kept because stored archives rely on them: a boolean key missing
// from the archive stores false (not absent); "privacyStatusEnum" 1 stores false and 2 true.
#pragma once

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "apimodels/user/qm_user.h"
#include "platform/archiving/keyed_archiver.h"

namespace qm_user_archive {

using platform::Id;
using platform::Ref;

inline constexpr std::string_view kObjectKeys[] = {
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

inline constexpr std::string_view kBoolKeys[] = {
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

inline constexpr std::string_view kIntegerKeys[] = {
    "num_visible_storefront_products", "professional_conversion_suggested_account_type", "interop_user_type",
    "restriction_type", "text_post_app_joiner_number", "text_post_new_post_count",
    "text_post_app_take_a_break_setting"};

// The follower and following counts are kept as well, so that a stored user still shows its
// counts; written only when present, so an unknown count stays unknown.
inline constexpr std::string_view kCountKeys[] = {"follower_count", "following_count"};

// Archive keys whose text is not the field's key (the "Class.field" keys map to the part after
// the last dot).
struct KeyAlias {
  std::string_view archiveKey;
  std::string_view fieldKey;
};
inline constexpr KeyAlias kAliases[] = {
    {"profilePicUrl", "profile_pic_url"}, {"profilePicID", "profile_pic_id"}, {"userName", "username"},
    {"fullName", "full_name"}, {"friendScore", "coeff_weight"}, {"mutualFollowersCount", "mutual_followers_count"},
    {"primaryProfileLinkType", "primary_profile_link_type"},
    {"adRater", "is_ad_rater"}, {"needy", "is_needy"}, {"followRestricted", "is_follow_restricted"},
    {"profileActionNeeded", "is_profile_action_needed"}, {"unpublished", "is_unpublished"},
    {"showKVLinkOnProfile", "show_kv_link_on_profile"}};

inline std::string_view fieldKeyFor(std::string_view archiveKey) {
  for (const KeyAlias& alias : kAliases) {
    if (alias.archiveKey == archiveKey) return alias.fieldKey;
  }
  const size_t dot = archiveKey.rfind('.');
  return dot == std::string_view::npos ? archiveKey : archiveKey.substr(dot + 1);
}

inline const QMBaseUserField* fieldFor(std::string_view archiveKey) { return QMBaseUserFieldForKey(fieldKeyFor(archiveKey)); }

// Fields that the user shows only through a business-gated view: the archive and the dictionaries
// take them through the view, so an account without business tools gives none of them away.
struct GatedView {
  std::string_view fieldKey;
  Id (*view)(QMUser&);
};
inline constexpr GatedView kGatedViews[] = {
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

inline Id (*gatedViewFor(std::string_view fieldKey))(QMUser&) {
  for (const GatedView& gated : kGatedViews) {
    if (gated.fieldKey == fieldKey) return gated.view;
  }
  return nullptr;
}

// The value a key shows: the gated view where there is one, else the generated field.
inline Id viewOrField(QMUser& user, std::string_view fieldKey) {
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
inline constexpr std::string_view kSpecialObjectKeys[] = {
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
inline Id shownValue(QMUser& user, const ResolvedKey& resolvedKey) {
  if (resolvedKey.view) return resolvedKey.view(user);
  return resolvedKey.field ? resolvedKey.field->get(user) : nullptr;
}

// The business-gated keys the archive holds besides its regular object keys.
inline constexpr std::string_view kGatedArchiveKeys[] = {
    "public_email", "public_phone_number", "public_phone_country_code", "city_id", "zip", "contact_phone_number",
    "kv_page_call_to_action_id", "is_call_to_action_enabled", "is_category_tappable",
    "QMAPIIsCallToActionEnabledBySurfaceDict.is_call_to_action_enabled_by_surface"};

// Booleans whose integer value the archive keeps (read back as boxed integers).
inline constexpr std::string_view kBooleanIntegerKeys[] = {"has_exclusive_feed_content", "has_fan_club_subscriptions",
                                                    "is_stories_teaser_muted"};

// Booleans read with a guard: a value of another type under the key reads as absent.
inline constexpr std::string_view kGuardedBoolKeys[] = {
    "is_favorite", "can_boost_post", "show_insights_terms", "has_biography_translation", "is_in_canada",
    "spam_follower_setting_enabled", "is_regulated_c18", "is_regulated_news_in_viewer_location",
    "has_interop_enabled"};

// Read but never written: keys of older archives.
inline constexpr std::string_view kLegacyBoolKeys[] = {"can_crosspost_without_kv_token", "allow_manage_memorialization"};
inline constexpr std::string_view kLegacyObjectKeys[] = {"personal_account_ads_page_id", "personal_account_ads_page_name"};

// Written but never read: the nested values the reader rebuilds from loose keys.
inline constexpr std::string_view kWriteOnlyObjectKeys[] = {"QMAPIFanClubInfoDict.fan_club_info",
                                                     "QMAPIFanClubStatusSyncInfo.fan_club_status_sync_info",
                                                     "avatar_status"};

// A boolean handed to a field's setter, which keeps the value, not the box: one shared true and
// one false instead of a new box per key. (Not for values that keep the box: an archive stores an
// object met twice once, so sharing would change what they encode.)
inline const Id& fieldBoolean(bool value) {
  static const Id yes = platform::boolean(true);
  static const Id no = platform::boolean(false);
  return value ? yes : no;
}

inline bool boolOf(const Id& value) {
  const platform::Object* object = value.get();
  return object != nullptr && typeid(*object) == typeid(platform::Number) &&
         static_cast<const platform::Number*>(object)->boolValue();
}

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

inline Id fieldValueOf(QMUser& user, std::string_view key) {
  const QMBaseUserField* field = QMBaseUserFieldForKey(key);
  return field ? field->get(user) : nullptr;
}
inline void setFieldValue(QMUser& user, std::string_view key, const Id& value) {
  if (const QMBaseUserField* field = QMBaseUserFieldForKey(key)) field->set(user, value);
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

// The archived text of a broadcast-chat subscription status: 0 "none", 1 "default", any other
// "all". It reads back "all" 2, "some" 1 and anything else 0, so a stored 1 comes back as 0.
inline Ref<platform::String> broadcastSubscriptionText(int64_t status) {
  return platform::str(status == 0 ? "none" : status == 1 ? "default" : "all");
}
inline int64_t broadcastSubscriptionFromText(const Ref<platform::String>& text) {
  if (!text) return 0;
  if (text->utf8() == "all") return 2;
  return text->utf8() == "some" ? 1 : 0;
}

}  // namespace qm_user_archive
