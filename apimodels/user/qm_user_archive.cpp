// The user's keyed-archive encode: what `QMUser::encodeWithCoder` writes, read from the user's
// field cache in one step where it can. The key lists live in qm_user_archive_keys.h, the decode
// in qm_user_unarchive.cpp.
#include <array>
#include <cstring>
#include <mutex>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "apimodels/runtime/value_object.h"
#include "apimodels/user/qm_user.h"
#include "apimodels/user/qm_user_archive_keys.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/objects/hash_bytes.h"

using qm_user_archive::Id;
using qm_user_archive::ResolvedKey;
using qm_user_archive::boolOf;
using qm_user_archive::broadcastSubscriptionText;
using qm_user_archive::codingKeys;
using qm_user_archive::fieldValueOf;
using qm_user_archive::kBoolKeys;
using qm_user_archive::kBooleanIntegerKeys;
using qm_user_archive::kCountKeys;
using qm_user_archive::kGatedArchiveKeys;
using qm_user_archive::kIntegerKeys;
using qm_user_archive::kObjectKeys;
using qm_user_archive::kWriteOnlyObjectKeys;
using qm_user_archive::resolved;

namespace {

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
  // Reached only by a type value that has no case above. The answer false sends such a field
  // through its getter, which is slower but assumes nothing about the type.
  return false;
}

// Whether `cached` is what the generated getter of `field` (see `getterIsCachedValue`) gives for
// it; otherwise the getter gives null.
bool getterKeeps(const QMBaseUserField& field, const Id& cached) {
  const platform::Object* value = cached.get();
  // A cached null counts as not kept. The caller then shows null, so the result is the same either
  // way.
  if (value == nullptr) return false;
  switch (field.type) {
    case QMBaseUserFieldType::String: return dynamic_cast<const platform::String*>(value) != nullptr;
    case QMBaseUserFieldType::StringList:
    case QMBaseUserFieldType::IntList:
    // Only the container is tested, not its elements: a list of texts and a list of integers both
    // pass as an `Array`.
    case QMBaseUserFieldType::ValueList: return dynamic_cast<const platform::Array*>(value) != nullptr;
    case QMBaseUserFieldType::Value: {
      // The value object the getter made with the field's own class (any other goes through the
      // getter, which decides).
      const auto* object = dynamic_cast<const QMAPIValueObject*>(value);
      // The class is matched by the text of its name, so two descriptors with the same name count
      // as the same class. A field without a class name never matches.
      const char* className = field.className;
      return object != nullptr && className != nullptr && std::strcmp(object->valueClass().name, className) == 0;
    }
    // Bool, Int, Long and Float all land here, since each is cached as a boxed number. `typeid`
    // asks for exactly `Number`, so a derived class fails, where the `dynamic_cast` cases above
    // accept one. `boolOf` makes the same exact test.
    default: return typeid(*value) == typeid(platform::Number);
  }
}

// The cache keys of a key list's plain fields (a generated field shown as its getter gives it,
// see `getterIsCachedValue`); the other keys have empty texts.
template <const auto& keys>
const auto& cacheKeys() {
  // Built once for each key list, on first use. Slot i belongs to key i of the list, so skipped
  // keys keep an empty slot instead of being closed up; `ShownValues` relies on that match.
  static const auto table = [] {
    const auto& resolvedKeys = resolved<keys>();
    std::array<QMAPIStorableObject::CacheKey, std::size(keys)> out;
    for (size_t i = 0; i < out.size(); ++i) {
      const ResolvedKey& resolvedKey = resolvedKeys[i];
      // Four kinds of key are left to a getter: those with no generated field, those behind a
      // gated view, special ones, and fields whose getter does more than hand back the cached
      // value. Dropping the view test would let a gated field be read straight from the cache,
      // around its gate.
      if (resolvedKey.field == nullptr || resolvedKey.view != nullptr || resolvedKey.special ||
          !getterIsCachedValue(*resolvedKey.field)) {
        continue;
      }
      // The cache is asked for the field's key, not the archive's: "userName" goes through its
      // alias and is looked up, and hashed, as "username".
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
  // The in-class initialisers have cleared the arrays before this body runs, so what
  // `cachedValues` fills in is kept. All the arrays have the key list's length and share its
  // index. The user is held by reference and must outlive this object.
  explicit ShownValues(QMUser& user) : user_(user) { user.cachedValues(cacheKeys<keys>(), values_.data(), cached_.data()); }

  // The reference points into this object and is good only while the object lives. The method is
  // const but fills mutable slots without a lock, so one instance must not be shared between
  // threads.
  const Id& operator[](size_t i) const {
    if (!known_[i]) {
      const ResolvedKey& resolvedKey = resolved_[i];
      if (!cached_[i]) {
        // Takes the gated view if the key has one, else the field's getter, else null.
        // "NSString.page_id", for example, resolves to the field key "page_id", which has a view,
        // so the value comes from `pageID()`.
        values_[i] = shownValue(user_, resolvedKey);
      } else if (!getterKeeps(*resolvedKey.field, values_[i])) {
        // A cached value of the wrong type shows as null without a call to the getter, for example
        // a number cached under a String field.
        values_[i] = nullptr;
      }
      // Set for a null result too, so that an absent value is not worked out again at the next
      // request.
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

// Absent objects are left out: they read back as absent all the same.
void encodeObject(platform::Coder& coder, const Id& value, const platform::CodingKey& key) {
  if (value) coder.encodeObject(value, key);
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
  // Allocated once and never freed, so the returned reference stays good even while other statics
  // are destroyed at exit. Keys that the field table lacks are skipped, so the list can be shorter
  // than `kGetterReadKeys`.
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

// Writes the base class's part, then the key lists, then the values that need a getter or a member
// by name. Absence is written in two ways: objects and counts are left out, while booleans and the
// other integers are written as false or 0. Moving a key from one group to another therefore
// changes what a missing value looks like in the archive.
void QMUser::encodeWithCoder(platform::Coder& coder) const {
  // Taken first and so released last, after the read-ahead and the account type helper below are
  // destroyed. The getters called from here on run while it is held.
  platform::MutexLock lock(archiveMutex_);
  // The views, the generated getters and `ShownValues` take a non-const user, although this method
  // is const.
  auto& self = const_cast<QMUser&>(*this);
  // This and `accountType` need names: an unnamed temporary would be destroyed at the end of its
  // own statement, before the getters below run.
  const QMAPIStorableObject::ReadAhead readAhead(self, getterReadKeys());
  const AccountTypeOnce accountType(self);
  QMAPIStorableObject::encodeWithCoder(coder);
  // `objectValues`, `objectKeys` and `objectCodingKeys` all come from `kObjectKeys`, so one index
  // names the same key in each. The value is written under the full archive key, even where the
  // field key is only the part after the dot.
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
    // Each key that `kObjectKeys` shares with `kSpecialObjectKeys` needs a branch here. One
    // without a branch would be passed over silently, because special keys never reach the plain
    // write above. The remaining special key, "can_be_share_to_friends_story_distributor", is a
    // boolean and is handled in the next loop.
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
    // Tested before `field`, so this key is written whether or not the field table has it. It is
    // also marked special, which keeps its slot out of the cache read.
    if (key == "can_be_share_to_friends_story_distributor") {
      coder.encodeBool(self.isEligibleDistributor(), boolCodingKeys[i]);
    } else if (field) {
      // An absent value, or one that is not a number, is written as false. A key with no generated
      // field is not written at all.
      coder.encodeBool(boolOf(boolValues[i]), boolCodingKeys[i]);
    }
  }
  coder.encodeBool(self.favoritedForPostNotifications(), KV_CODING_KEY("is_favorite"));
  coder.encodeBool(self.shouldShowInsightsTerms(), KV_CODING_KEY("show_insights_terms"));
  // The stored key is "verified", though the field key in the read-ahead list is "is_verified".
  // The stored name has to stay as it is for existing archives to be read.
  coder.encodeBool(self.isVerified(), KV_CODING_KEY("verified"));
  coder.encodeBool(self.aboutYourAccountEntrypointEnabled(), KV_CODING_KEY("about_your_account_entrypoint_enabled"));
  coder.encodeBool(self.isBusiness(), KV_CODING_KEY("is_business"));
  coder.encodeBool(self.shouldAutoExpandChaining(), KV_CODING_KEY("auto_expand_chaining"));
  const ShownValues<kIntegerKeys> integerValues(self);
  for (size_t i = 0; i < std::size(kIntegerKeys); ++i) {
    if (resolved<kIntegerKeys>()[i].field) {
      auto number = platform::cast<platform::Number>(integerValues[i]);
      // A missing number is stored as 0, so after a round trip it can't be told from a real 0. The
      // counts below avoid this by leaving the key out.
      coder.encodeInt64(number ? number->longLongValue() : 0, codingKeys<kIntegerKeys>()[i]);
    }
  }
  const ShownValues<kCountKeys> countValues(self);
  for (size_t i = 0; i < std::size(kCountKeys); ++i) {
    // A count of 0 is still a number and is written; only a missing one is skipped.
    if (auto count = platform::cast<platform::Number>(countValues[i])) coder.encodeInt64(count->longLongValue(), codingKeys<kCountKeys>()[i]);
  }
  // These statuses are stored as bare numbers, so renumbering one of them would change the meaning
  // of archives already stored.
  coder.encodeInt64(self.thirdPartyDownloadsEnabled(), KV_CODING_KEY("third_party_downloads_enabled"));
  coder.encodeInt64(self.shoppableFeedType(), KV_CODING_KEY("seller_shoppable_feed_type"));
  coder.encodeInt64(self.merchantCheckoutStyle(), KV_CODING_KEY("merchant_checkout_style"));
  coder.encodeInt64(self.shopManagementAccessState(), KV_CODING_KEY("shop_management_access_state"));
  coder.encodeInt64(self.accountType(), KV_CODING_KEY("account_type"));
  coder.encodeInt64(self.subscribedStatus(), KV_CODING_KEY("subscribedStatus"));

  coder.encodeInt64(self.privacyStatus(), KV_CODING_KEY("privacyStatusEnum"));
  coder.encodeInt64(self.followStatus(), KV_CODING_KEY("followStatus"));
  auto r = self.relationship();
// The setter argument is not used here. Without a relationship, `r` is null and each member is
// still written, as false, while the relationship object itself is left out further down.
#define KV_ENCODE_MEMBER(key, getter, setter) coder.encodeBool(r && boolOf(r->getter()), KV_CODING_KEY(key));
  KV_RELATIONSHIP_BOOLS(KV_ENCODE_MEMBER)
#undef KV_ENCODE_MEMBER
  coder.encodeBool(self.hasReachedInviteLimit(), KV_CODING_KEY("has_reached_invite_limit"));
  coder.encodeBool(self.isGroupCreationReachable(), KV_CODING_KEY("group_creation_reachable"));
  coder.encodeInt64(static_cast<int64_t>(self.contactReachabilityStatus()), KV_CODING_KEY("reachability_status"));
  encodeObject(coder, r, KV_CODING_KEY("QMAPIRelationshipInfoDict.friendship_status"));
  encodeObject(coder, fieldValueOf(self, "has_anonymous_profile_picture"), KV_CODING_KEY("has_anonymous_profile_picture"));
  encodeObject(coder, self.hasHighlightReels(), KV_CODING_KEY("has_highlight_reels_internal"));
  // The same category goes under two keys, so a change to how it is read belongs in both lines, or
  // the two stored values would differ.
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
  // The stored number is only a yes or no, 31 or 0; any other authenticity type the user has is
  // not kept under this key.
  coder.encodeInt64(self.isPelionBackedProfile() ? 31 : 0, KV_CODING_KEY("authenticity_type"));
  // This and the next three values are the user's own members, read directly and not through the
  // field table or its cache.
  coder.encodeBool(isAutoBlockEnabled_, KV_CODING_KEY("is_auto_block_enabled"));
  coder.encodeBool(shouldRetryRemovePseudoBlock_, KV_CODING_KEY("should_retry_remove_pseudo_block"));
  coder.encodeInt64(accountLinkingStatus_, KV_CODING_KEY("account_linking_status"));
  coder.encodeInt64(isEligibleForRegMainAccount_ ? 1 : 0, KV_CODING_KEY("kUserNSCodingKeyIsEligibleForRegMainAccount"));

  // No `ShownValues` here: each of these keys has a gated view, so none could come from the cache
  // in one step. A view that gives null leaves its key out.
  for (size_t i = 0; i < std::size(kGatedArchiveKeys); ++i) {
    encodeObject(coder, shownValue(self, resolved<kGatedArchiveKeys>()[i]), codingKeys<kGatedArchiveKeys>()[i]);
  }
  encodeObject(coder, allChannelsList_, KV_CODING_KEY("QMAPIPinnedChannelsInfoDict.all_channels_list"));
  coder.encodeBool(self.hasPublicChannels(), KV_CODING_KEY("has_public_channels"));
  coder.encodeInt64(self.liveModeratorEligibility(), KV_CODING_KEY("live_moderator_eligibility"));
  coder.encodeInt64(self.newLiveWithEligibility(), KV_CODING_KEY("new_live_with_eligibility"));
  coder.encodeInt64(self.shoppingOnboardingState_DEPRECATED(), KV_CODING_KEY("shopping_onboarding_state_enum"));
  coder.encodeInt64(self.profilePromotionStatus(), KV_CODING_KEY("is_promotions_in_profile_enabled"));
  // This status and the next are stored as text, unlike the numeric ones around them, so here the
  // texts are what must stay the same for stored archives.
  encodeObject(coder, approvalRequestStatusText(self.approvalRequestStatus()), KV_CODING_KEY("approval_request_status"));
  encodeObject(coder, bcApprovedPartnerStatusText(self.bcApprovedPartnerStatus()), KV_CODING_KEY("bc_approved_partner_status"));
  const ShownValues<kBooleanIntegerKeys> booleanIntegerValues(self);
  for (size_t i = 0; i < std::size(kBooleanIntegerKeys); ++i) {
    // Absent and false both become 0, so the archive keeps two states, not three.
    coder.encodeInt64(boolOf(booleanIntegerValues[i]) ? 1 : 0, codingKeys<kBooleanIntegerKeys>()[i]);
  }
  for (size_t i = 0; i < std::size(kWriteOnlyObjectKeys); ++i) {
    // `field` is used without a null test, unlike in the loops above, so each key in
    // `kWriteOnlyObjectKeys` must have an entry in the field table.
    // "QMAPIFanClubInfoDict.fan_club_info", for example, needs one for "fan_club_info".
    encodeObject(coder, resolved<kWriteOnlyObjectKeys>()[i].field->get(self), codingKeys<kWriteOnlyObjectKeys>()[i]);
  }
  auto avatar = self._private_avatarStatus();
  // The loop above has already written the whole avatar status, but that copy is never read back.
  // This loose flag, like the fan club values after it, is what a reader has to rebuild from, so
  // it is not redundant.
  encodeObject(coder, avatar ? avatar->hasAvatar() : nullptr, KV_CODING_KEY("has_avatar"));
  encodeObject(coder, self.fanClubId(), KV_CODING_KEY("fan_club_id"));
  encodeObject(coder, self.isFanClubGiftingEligible(), KV_CODING_KEY("is_fan_club_gifting_eligible"));
  encodeObject(coder, self.connectedMemberCount(), KV_CODING_KEY("connected_member_count"));
  encodeObject(coder, self.subscriberCount(), KV_CODING_KEY("subscriber_count"));
  encodeObject(coder, self.fanClubLargestPublicBroadcastChannelId(), KV_CODING_KEY("largest_public_bc_id"));
  encodeObject(coder, self.hasCreatedSSC(), KV_CODING_KEY("has_created_ssc"));
  // Unlike the fan club objects above, which are left out when absent, this flag and the next are
  // written every time, with 0 for absent.
  coder.encodeInt64(boolOf(self.autosaveToExclusiveHighlight()) ? 1 : 0, KV_CODING_KEY("autosave_to_exclusive_highlight"));
  coder.encodeInt64(boolOf(self.hasEnoughSubscribersForSSC()) ? 1 : 0, KV_CODING_KEY("has_enough_subscribers_for_ssc"));
  encodeObject(coder, self.linkedKvInfo(), KV_CODING_KEY("linked_kv_info"));
  encodeObject(coder, broadcastSubscriptionText(self.broadcastChatSubscriptionStatus()), KV_CODING_KEY("broadcast_chat_subscription_status"));
}
