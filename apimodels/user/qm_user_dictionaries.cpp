// The user's two plain dictionaries (`toUserDict` and `toDirectUserDict`), built from the same
// fields and gated views as the keyed archive (encode in qm_user_archive.cpp, decode in
// qm_user_unarchive.cpp; the shared key helpers are in qm_user_archive_keys.h).
#include <string>
#include <string_view>

#include "apimodels/runtime/value_object.h"
#include "apimodels/user/qm_user.h"
#include "apimodels/user/qm_user_archive_keys.h"

using qm_user_archive::Id;
using qm_user_archive::Ref;
using qm_user_archive::broadcastSubscriptionText;
using qm_user_archive::fieldValueOf;
using qm_user_archive::viewOrField;

namespace {

// toUserDict() passes each of these through dictValue() and then the string rule, so an empty text
// leaves its key out. A key of kDictStringViews takes effect only if it is listed here too.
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
// Handled like the string keys, but with kDictBoolViews and the boolean rule: a stored false is
// written, and only a missing value leaves the key out. The two shared-account keys are also among
// the base keys, and the value written from this list comes later and replaces the first.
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
// These are read straight from the fields; no view table is consulted for them. A missing count
// leaves its key out, whereas a count of 0 is written.
constexpr std::string_view kDictIntegerKeys[] = {
    "follower_count", "following_count", "besties_count", "media_count", "total_qmtv_videos",
    "mutual_followers_count", "unseen_count", "num_visible_storefront_products",
    "professional_conversion_suggested_account_type", "follow_friction_type", "text_post_app_joiner_number",
    "text_post_new_post_count", "text_post_app_take_a_break_setting", "all_media_count",
};

// The put rules: each removes the key when the value is absent.
using Dict = platform::MutableDictionary;

// The other put helpers end here. A null value removes the key, so a later put with no value also
// takes away what an earlier one wrote under the same key.
void put(Dict& d, const Id& value, std::string_view key) { d.setOrRemove(value, platform::str(std::string(key))); }

// A value that is not a string is treated like a missing one, and so is "". The dictionary
// therefore never gets an empty text through this rule.
void putString(Dict& d, std::string_view key, const Id& value) {
  auto text = platform::cast<platform::String>(value);
  put(d, text && !text->utf8().empty() ? Id(text) : nullptr, key);
}
// The number is boxed again as a 64-bit integer, so the dictionary holds one kind of number
// whatever the field held. A value that is not a number leaves the key out.
void putInteger(Dict& d, std::string_view key, const Id& value) {
  auto number = platform::cast<platform::Number>(value);
  put(d, number ? Id(platform::num(static_cast<long long>(number->longLongValue()))) : nullptr, key);
}
// Boxes the number again as a boolean, so a field holding 1 comes out as true and one holding 0 as
// false. Absence stays distinct from false.
void putBoolean(Dict& d, std::string_view key, const Id& value) {
  auto number = platform::cast<platform::Number>(value);
  put(d, number ? Id(platform::boolean(number->boolValue())) : nullptr, key);
}
void putDouble(Dict& d, std::string_view key, const Id& value) {
  auto number = platform::cast<platform::Number>(value);
  put(d, number ? Id(platform::Number::withDouble(number->doubleValue())) : nullptr, key);
}
// Dates go out as seconds since 1970 in a double, which keeps fractions of a second. A nil date
// leaves the key out instead of writing 0.
void putDate(Dict& d, std::string_view key, const Ref<platform::Date>& date) {
  put(d, date ? Id(platform::Number::withDouble(date->timeIntervalSince1970())) : nullptr, key);
}
// Takes a plain integer, which cannot be absent, so the key is always written, also for 0. The
// same holds for putBOOL and false.
void putInt64(Dict& d, std::string_view key, int64_t value) {
  put(d, platform::num(static_cast<long long>(value)), key);
}
void putBOOL(Dict& d, std::string_view key, bool value) { put(d, platform::boolean(value), key); }
// Goes through the string rule, so both a nil URL and one whose absolute string is empty leave the
// key out.
void putURL(Dict& d, std::string_view key, const Ref<platform::URL>& url) {
  putString(d, key, url ? Id(platform::str(url->absoluteString())) : nullptr);
}

Id fieldValue(QMUser& user, std::string_view key) { return fieldValueOf(user, key); }

// The collection rule on an array or dictionary.
void putCollection(Dict& d, std::string_view key, const Id& value) {
  // Stays null for an empty array or dictionary and for a value of any other class, and the put
  // below then removes the key. Callers must fill a collection before passing it, since the count
  // is taken here.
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
  // A value that is not an array gives null. Elements without a JSON form are skipped, so three
  // elements of which one has none give two forms, and positions need not match the source. If
  // nothing is left, putCollection() drops the empty result.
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
  // The views are plain function pointers, which lets the tables below be constexpr. Their lambdas
  // must therefore capture nothing and must return exactly Id.
  std::string_view key;
  Id (*view)(QMUser&);
};
// Returns Id so that the lambdas in kDictBoolViews that call it deduce that return type without
// spelling it out.
Id boxedBool(bool value) { return platform::boolean(value); }
// The approval status is an enumerated value in the model and has to be turned into its text
// first, because the string rule would drop anything that is not a string.
constexpr DictView kDictStringViews[] = {
    {"approval_request_status", [](QMUser& u) -> Id { return QMUser::approvalRequestStatusText(u.approvalRequestStatus()); }},
    {"account_delegate_qmid", [](QMUser& u) -> Id { return u.accountDelegateQmid(); }},
    {"account_delegate_type", [](QMUser& u) -> Id { return u.accountDelegateType(); }},
};
// Most of these return a plain bool and so always put their key, with false where the model says
// no. The interop and avatar views return an Id that can be null, and then the key is left out.
constexpr DictView kDictBoolViews[] = {
    {"is_messaging_only_blocking", [](QMUser& u) { return boxedBool(u.isMessagingOnlyBlocking()); }},
    {"is_messaging_pseudo_blocking", [](QMUser& u) { return boxedBool(u.isPseudoBlocking()); }},
    {"text_post_app_pre_following", [](QMUser& u) { return boxedBool(u.isPreFollowingOnNolvo()); }},
    {"has_reached_invite_limit", [](QMUser& u) { return boxedBool(u.hasReachedInviteLimit()); }},
    {"is_unavailable", [](QMUser& u) { return boxedBool(u.isDisabled()); }},
    {"blocking", [](QMUser& u) { return boxedBool(u.blocking()); }},
    {"is_interop_eligible", [](QMUser& u) -> Id { return u.isInteropEligible(); }},
    {"has_avatar", [](QMUser& u) -> Id {
       // Without an avatar status the answer is unknown and not false, so null is returned and
       // "has_avatar" stays out of the dictionary.
       auto status = u._private_avatarStatus();
       return status ? status->hasAvatar() : nullptr;
     }},
};

// The first entry with this key decides. Its result is final even when null: the field is not
// tried as a second source, so a view can hide a stored value. Only keys without an entry go on to
// viewOrField().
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
  // The same id goes out under three keys, always as text. An empty pk leaves out all three.
  const Id pk = platform::str(user.pk());
  for (std::string_view key : {"pk", "pk_id", "strong_id__"}) putString(d, key, pk);
  for (std::string_view key : {"full_name", "username", "profile_pic_url", "interop_messaging_user_kvid",
                               "profile_pic_id", "ai_agent_type", "ai_agent_persona_id", "ai_agent_owner_qmid",
                               "ai_agent_owner_kvid", "ai_agent_visibility_status", "ai_creator_agent_owner_qmid",
                               "ai_agent_banner_type", "ai_agent_owner_username", "ai_agent_kv_owner_kvid"}) {
    // These come from the fields directly, without the view tables, and follow the string rule, so
    // empty texts are left out of both dictionaries.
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
  // The id is stored as text but written as a number: "12345" becomes 12345. Missing text and text
  // without leading digits both give 0, and the key is written in every case. strtoll limits a
  // number too large for 64 bits to the largest value.
  auto kvid = platform::cast<platform::String>(fieldValue(user, "kvid_v2"));
  putInt64(d, "kvid_v2", kvid ? std::strtoll(kvid->utf8().c_str(), nullptr, 10) : 0);
  putInt64(d, "interop_user_type", user.interopUserType());
  // Only the private status gives true; every other status, including one that is not known, is
  // written as false.
  putBOOL(d, "is_private", user.privacyStatus() == QMPrivacyStatusPrivate);
  putInteger(d, "pl_eligibility", fieldValue(user, "pl_eligibility"));
  // Stays an integer here, unlike the dates that toUserDict() writes through putDate() as doubles.
  putInteger(d, "date_joined", fieldValue(user, "date_joined"));
  Ref<platform::Array> badges = platform::cast<platform::Array>(fieldValue(user, "account_badges"));
  // Only a non-empty array is accepted. Nothing has to be removed otherwise, because both callers
  // pass a new dictionary in which this key has not been written yet.
  if (badges && badges->count() > 0) d.setObject(badges, "account_badges");
}

}  // namespace

Ref<platform::MutableDictionary> QMUser::toUserDict() {
  // Held until the dictionary is complete. toDirectUserDict() takes the same mutex, so two threads
  // cannot build the two dictionaries of one user at the same time.
  platform::MutexLock lock(archiveMutex_);
  auto d = platform::MutableDictionary::make();
  // Comes first so that the steps below can replace base values. "is_shared_account", for example,
  // is written here from the field and again with kDictBoolKeys.
  putBaseKeys(*this, *d);
  for (std::string_view key : kDictStringKeys) putString(*d, key, dictValue(*this, key, kDictStringViews));
  // The three URLs come from the model's accessors as URL objects, which is why they are not in
  // kDictStringKeys: the string rule would drop an object that is not a string.
  putURL(*d, "animated_profile_pic_url", animatedProfilePicURL());
  putURL(*d, "external_url", externalURL());
  putURL(*d, "external_link_shim_url", externalLinkShimURL());
  for (std::string_view key : kDictBoolKeys) putBoolean(*d, key, dictValue(*this, key, kDictBoolViews));
  for (std::string_view key : kDictIntegerKeys) putInteger(*d, key, fieldValue(*this, key));
  // From here to the dates the values are plain integers and booleans, so these keys are present
  // for every user. Zero or false may therefore mean that nothing was set.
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
  // The setting is an integer in the model and is reduced to yes or no here: 0 gives false, and
  // any other value, such as 2, gives true.
  putBOOL(*d, "third_party_downloads_enabled", thirdPartyDownloadsEnabled() != 0);
  putBOOL(*d, "should_retry_remove_pseudo_block", shouldRetryRemovePseudoBlock_);
  putBOOL(*d, "is_restricted", restricting());
  putBOOL(*d, "is_viewer_unconnected", isViewerUnconnected());
  putBOOL(*d, "can_be_share_to_friends_story_distributor", isEligibleDistributor());
  putBOOL(*d, "is_auto_block_enabled", isAutoBlockEnabled_);
  putDate(*d, "latest_reel_media", latestReelMediaDate());
  putDate(*d, "reel_media_seen_timestamp", reelMediaSeenTimestamp());
  putDate(*d, "latest_besties_reel_media", latestBestiesReelMedia());
  // Written through the double rule to keep the fraction; the integer rule would cut a latitude of
  // 52.37 to 52.
  putDouble(*d, "latitude", fieldValue(*this, "latitude"));
  putDouble(*d, "longitude", fieldValue(*this, "longitude"));
  // The conversion comes before the collection rule because a value object is neither an array nor
  // a dictionary, and the rule would drop it unconverted. An object whose JSON form is empty
  // leaves its key out.
  for (std::string_view key : kDictJSONFormKeys) putCollection(*d, key, QMAPIValueObjectToJSONObject(viewOrField(*this, key)));
  for (std::string_view key : kDictJSONFormListKeys) putCollection(*d, key, jsonFormsOf(fieldValue(*this, key)));
  // gating() already returns the JSON form, so no conversion is needed here.
  putCollection(*d, "gating", gating());
  putCollection(*d, "search_social_context_facepiles", fieldValue(*this, "search_social_context_facepiles"));
  // Goes straight to put(), with no check of the class and no new boxing, so the value appears
  // exactly as the field returns it.
  for (std::string_view key : kDictRawKeys) put(*d, fieldValue(*this, key), key);

  auto hd = _private_hdProfilePicUrlInfo();
  // URL, width and height are needed together. If one is missing the whole entry is left out, so a
  // reader that finds the key can rely on all three.
  if (hd && hd->url() && hd->width() && hd->height()) {
    d->setObject(platform::MutableDictionary::make({{platform::str("url"), hd->url()},
                                                    {platform::str("width"), hd->width()},
                                                    {platform::str("height"), hd->height()}}),
                 "hd_profile_pic_url_info");
  }
  // Uses put() and not the string rule, so only a null text leaves this key out.
  put(*d, bcApprovedPartnerStatusText(bcApprovedPartnerStatus()), "bc_approved_partner_status");
  // The status is 0 for users without usable broadcast preferences as well as for a stored 0, so
  // both give the same text here.
  putString(*d, "broadcast_chat_subscription_status", broadcastSubscriptionText(broadcastChatSubscriptionStatus()));
  if (auto permission = bcAdsPermission()) {
    // Once the permission exists both inner keys are always present, with a Null object in place
    // of a missing value. This differs from the put rules, which would leave the key out; a
    // dictionary cannot hold a bare null.
    auto orNull = [](const Id& value) -> Id { return value ? value : platform::Null::null(); };
    d->setObject(platform::Dictionary::make({{platform::str("bc_ads_permission_id"), orNull(permission->bcAdsPermissionId())},
                                             {platform::str("bc_ads_permission_status"),
                                              orNull(permission->bcAdsPermissionStatus())}}),
                 "bc_ads_permission");
  }
  return d;
}

Ref<platform::MutableDictionary> QMUser::toDirectUserDict() {
  platform::MutexLock lock(archiveMutex_);
  auto d = platform::MutableDictionary::make();
  putBaseKeys(*this, *d);
  // The smaller dictionary adds only the friendship status and the agent safety data to the base
  // keys. Without a relationship "friendship_status" is absent altogether, not filled with false
  // values.
  if (auto r = relationship()) {
    auto status = platform::MutableDictionary::make();
    // The members are the relationship's own optional numbers and not the model's views that
    // toUserDict() uses for keys such as "blocking". A null stays absent here, where a view would
    // have given false.
    const std::pair<std::string_view, Ref<platform::Number>> members[] = {
        {"blocking", r->blocking()}, {"is_messaging_pseudo_blocking", r->isMessagingPseudoBlocking()},
        {"is_viewer_unconnected", r->isViewerUnconnected()}, {"is_unavailable", r->isUnavailable()},
        {"is_messaging_only_blocking", r->isMessagingOnlyBlocking()}, {"following", r->following()},
        {"is_bestie", r->isBestie()}, {"is_feed_favorite", r->isFeedFavorite()}, {"is_restricted", r->isRestricted()},
        {"muting", r->muting()}, {"is_private", r->isPrivate()}, {"outgoing_request", r->outgoingRequest()},
        {"incoming_request", r->incomingRequest()}};
    for (const auto& [key, value] : members) putBoolean(*status, key, value);
    putInteger(*status, "reachability_status", r->reachabilityStatus());
    // Has to follow the puts above, since the collection rule looks at the count now. A
    // relationship in which nothing is set gives an empty status, and the key is left out.
    putCollection(*d, "friendship_status", status);
  }
  if (auto safety = aiAgentSafetyData()) {
    auto data = platform::MutableDictionary::make();
    putString(*data, "safety_violation_source", safety->safetyViolationSource());
    putString(*data, "safety_violation_header", safety->safetyViolationHeader());
    // The reasons are handed over without conversion to JSON forms; an empty list leaves the key
    // out.
    putCollection(*data, "safety_violation_reasons", safety->safetyViolationReasons());
    if (auto header = safety->safetyViolationHeaderTextWithEntities()) {
      auto text = platform::MutableDictionary::make();
      putString(*text, "text", header->text());
      auto entities = std::make_shared<platform::MutableArray>();
      if (auto ranges = header->entities()) {
        for (const Id& element : *ranges) {
          auto range = platform::cast<QMAPITextEntityRange>(element);
          // An element of another class is skipped, so the list may be shorter than the source.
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
          // Set directly and not through the collection rule, so each entry has an "entity", even
          // an empty one when the range has none. A range without offset and length is therefore
          // kept as well.
          entry->setObject(entity, "entity");
          entities->addObject(entry);
        }
      }
      // Empty lists vanish from the inside out: without entities this key is missing, and if the
      // header has no text either, `text` is empty and the next line leaves out the whole header.
      putCollection(*text, "entities", entities);
      putCollection(*data, "safety_violation_header_text_with_entities", text);
    }
    putString(*data, "safety_violation_status", safety->safetyViolationStatus());  // the string rule leaves "" out
    putString(*data, "parody_status", safety->parodyStatus());
    // Comes last for the same reason: safety data in which nothing was set leaves `data` empty,
    // and the key does not appear.
    putCollection(*d, "ai_agent_safety_data", data);
  }
  return d;
}
