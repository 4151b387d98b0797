// The user model: one account (the logged-in user or any account the viewer sees), the storable
// record of "XDTUserDict". Every server field lives in the record's tree and is read and written
// through the generated accessors of `QMBaseUser`; `QMUser` adds the client-only state (pending
// follow and subscribe states, caches, listeners), the viewer-relationship rules over the nested
// relationship value, and typed views of the raw fields (enumerations, account type, business
// gating, location text).
//
// Sessions see a user only through `QMUserProviding` (apimodels/qm_user.h): the storable base
// sits above sessions, so sessions cannot see this class.
//
// Relationship writes: the relationship value is immutable; every setter makes exactly one changed
// copy and stores it with `set_private_friendshipStatus`, one tree update (or part of the open
// batch). No operation here reports an error: absent or mistyped values read as false, 0 or nil.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apimodels/qm_user.h"
#include "apimodels/user/qm_base_user.h"
#include "platform/base/mutex.h"
#include "platform/location/location.h"
#include "platform/runtime/geometry.h"
#include "platform/url/url.h"
#include "session/runtime_announcer.h"

class KVGraphQLServiceToken;
class QMUser;
class QMActiveStandaloneFundraisersModel;
class QMBroadcastChatPreferences;
class QMBusinessInstantExperienceInfo;
class QMBusinessKVEInfo;
class WXStatus;

// Listeners of blocking changes.
class QMUserBlockingListener {
 public:
  virtual ~QMUserBlockingListener() = default;
  virtual void blockingStatusForUserDidUpdate(const QMUser& user, bool blocking, bool isMessagingOnlyBlocking) = 0;
};

// Listeners of the latest story date.
class QMUserLatestReelTimestampListener {
 public:
  virtual ~QMUserLatestReelTimestampListener() = default;
  virtual void didUpdateUserWithLatestReelMediaTimestamp(const QMUser& user, const platform::Ref<platform::Date>& date) = 0;
};

// `QMFollowStatus`: 0 no relationship information; 1 pending, no target; 2 not following;
// 3 following; 4 follow requested; 5 pending, target following; 6 pending, target not following;
// 7 pending, target requested. The numbers are archived and compared by callers.
enum QMFollowStatus : int32_t {
  QMFollowStatusUnknown = 0,
  QMFollowStatusPending = 1,
  QMFollowStatusNotFollowing = 2,
  QMFollowStatusFollowing = 3,
  QMFollowStatusRequested = 4,
  QMFollowStatusPendingFollowing = 5,
  QMFollowStatusPendingNotFollowing = 6,
  QMFollowStatusPendingRequested = 7,
};

// `QMSubscribedStatus`: 0 no information; 1 (setter only) keep the current values; 2 neither
// subscribed nor eligible; 3 subscribed; 4 eligible, not subscribed; 5 subscribe in progress.
enum QMSubscribedStatus : int32_t {
  QMSubscribedStatusUnknown = 0,
  QMSubscribedStatusKeep = 1,
  QMSubscribedStatusNotSubscribed = 2,
  QMSubscribedStatusSubscribed = 3,
  QMSubscribedStatusEligible = 4,
  QMSubscribedStatusInProgress = 5,
};

// `QMPrivacyStatus`: 0 no information; 1 public; 2 private.
enum QMPrivacyStatus : int32_t { QMPrivacyStatusUnknown = 0, QMPrivacyStatusPublic = 1, QMPrivacyStatusPrivate = 2 };

// `QMAccountType`: 0 none, 1 personal, 2 business, 3 creator (larger values are read as personal,
// business and creator at once).
enum QMAccountType : int64_t { QMAccountTypeNone = 0, QMAccountTypePersonal = 1, QMAccountTypeBusiness = 2,
                               QMAccountTypeCreator = 3 };

class QMUser : public QMBaseUser, public QMUserProviding {
 public:
  /// `initAuthenticationUserWithUserPk:`: a user for `pk` with its two announcers. Always held by
  /// a shared_ptr (see `make`).
  explicit QMUser(std::string pk);
  [[nodiscard]] static std::shared_ptr<QMUser> make(std::string pk) { return std::make_shared<QMUser>(std::move(pk)); }

  /// Registers "QMUser" with the keyed unarchiver (once; any thread): a user is decoded from its
  /// "pk" alone (text, or an integer number written in base 10); one without it does not decode,
  /// which fails the archive it is in.
  static void registerCodingClass();
  /// `valueWithJSONDictionary:objectMaps:error:`: the user the object maps' user store gives for
  /// the dictionary (an existing user updated, or a new one), through the store's creator of
  /// "QMAPIUserDict"; null without object maps, store or creator. `error` is never written.
  [[nodiscard]] static std::shared_ptr<QMUser> valueWithJSONDictionary(const platform::Id& json,
                                                                      const std::shared_ptr<QMAPIStoreProviding>& objectMaps,
                                                                      platform::Ref<platform::Error>* error);
  /// Writes the user's keyed archive: "pk", then every archived field (qm_user_archive.cpp).
  void encodeWithCoder(platform::Coder& coder) const override;
  /// The user of a keyed archive; null without "pk". Objects of a class their key does not allow
  /// read as absent.
  [[nodiscard]] static std::shared_ptr<QMUser> initWithCoder(const platform::Coder& coder);
  /// The user in the server's snake-case vocabulary, strings, numbers, arrays and dictionaries
  /// only; absent and empty values leave their key out.
  [[nodiscard]] platform::Ref<platform::MutableDictionary> toUserDict();
  /// The base keys and, with relationship information, "friendship_status".
  [[nodiscard]] platform::Ref<platform::MutableDictionary> toDirectUserDict();

  // ---- QMUserProviding ---------------------------------------------------------------------
  [[nodiscard]] std::string pk() const override { return QMBaseUser::pk(); }
  /// The text of `derivedProfilePicURL` ("" without a picture URL).
  [[nodiscard]] std::string profilePicURLText() const override;
  /// Archived as "QMUser"; as an object it keeps the storable class name of "XDTUserDict", so a
  /// user equals any storable user object of the same key.
  [[nodiscard]] std::string classForCoder() const override { return "QMUser"; }

  // ---- Modes (switched on once after creation, never off) ---------------------------------
  void enableBatchFriendshipStatusUpdates() { batchFriendshipStatusUpdates_ = true; }
  void enableSimpleIsBusiness() { simpleIsBusiness_ = true; }

  // ---- Diffing and search ------------------------------------------------------------------
  [[nodiscard]] const QMUser* diffIdentifier() const { return this; }
  [[nodiscard]] bool isEqualToDiffableObject(const platform::Object& other) const { return isEqual(other); }
  [[nodiscard]] std::string entityID() const { return pk(); }
  [[nodiscard]] std::string itemID() const { return pk(); }
  [[nodiscard]] std::string searchID() const { return pk(); }
  [[nodiscard]] platform::Ref<platform::String> primaryName() { return username(); }
  [[nodiscard]] platform::Ref<platform::String> entityName() { return username(); }
  [[nodiscard]] platform::Ref<platform::String> searchableContent() { return username(); }
  [[nodiscard]] platform::Ref<platform::String> displayName() { return _private_extraDisplayName(); }
  [[nodiscard]] int64_t entityType() const { return 0; }

  // ---- Listeners ---------------------------------------------------------------------------
  [[nodiscard]] QMRuntimeAnnouncer<QMUserBlockingListener>& blockingAnnouncer() { return *blockingAnnouncer_; }
  [[nodiscard]] QMRuntimeAnnouncer<QMUserLatestReelTimestampListener>& latestReelTimestampAnnouncer() {
    return *latestReelTimestampAnnouncer_;
  }
  /// Tells the timestamp listeners the latest story date when there is one; nothing calls it by
  /// itself.
  void announceLatestReelMediaTimestampUpdateIfNeeded();

  // ---- Relationship getters (false when the relationship or member is absent) --------------
  [[nodiscard]] bool followsCurrentUser();
  [[nodiscard]] bool followedByCurrentUser();
  [[nodiscard]] bool incomingRequestPending();
  [[nodiscard]] bool isPseudoBlocking();
  [[nodiscard]] bool hasReachedInviteLimit();
  [[nodiscard]] bool blockingReel();
  [[nodiscard]] bool isDisabled();
  [[nodiscard]] bool isMutedInFeed();
  [[nodiscard]] bool isOnFeedFavoritesList();
  [[nodiscard]] bool mutedNotes();
  [[nodiscard]] bool mutedFriendsMapNotes();
  [[nodiscard]] bool mutedMediaNotes();
  [[nodiscard]] bool mutedMediaReposts();
  [[nodiscard]] bool mutedReel();
  [[nodiscard]] bool isViewerUnconnected();
  [[nodiscard]] bool restricting();
  [[nodiscard]] bool isPreFollowingOnNolvo();
  /// True when the member is absent.
  [[nodiscard]] bool isGroupCreationReachable();
  /// The member as a 32-bit integer widened with sign; 0 when absent.
  [[nodiscard]] uint64_t contactReachabilityStatus();
  /// The record's own field when present, else the relationship's.
  [[nodiscard]] bool isOnFavoritesList();
  /// One rule for both: `isMessagingOnlyBlocking` of the relationship for an interop user, else
  /// `blocking`.
  [[nodiscard]] bool blocking();
  [[nodiscard]] bool isMessagingOnlyBlocking() { return blocking(); }

  // ---- Relationship setters (one copy each) ------------------------------------------------
  void setFollowsCurrentUser(bool value);
  void setIncomingRequestPending(bool value);
  void setHasReachedInviteLimit(bool value);
  void setIsGroupCreationReachable(bool value);
  void setBlockingReel(bool value);
  void setIsDisabled(bool value);
  void setIsMutedInFeed(bool value);
  void setIsOnFeedFavoritesList(bool value);
  void setMutedNotes(bool value);
  void setMutedFriendsMapNotes(bool value);
  void setMutedMediaNotes(bool value);
  void setMutedMediaReposts(bool value);
  void setMutedReel(bool value);
  void setIsViewerUnconnected(bool value);
  void setRestricting(bool value);
  void setIsOnFavoritesList(bool value);
  void setContactReachabilityStatus(uint64_t value);
  /// Writes and announces only on a change; an interop user's value is `isMessagingOnlyBlocking`.
  void setBlocking(bool value);
  void setIsMessagingOnlyBlocking(bool value);
  void setIsPseudoBlocking(bool value);

  // ---- Follow status ----------------------------------------------------------------------
  [[nodiscard]] int32_t followStatus();
  /// 2, 3 and 4 are written into the relationship; any other value is a client overlay.
  void setFollowStatus(int32_t status);
  [[nodiscard]] int32_t lastFollowStatus();
  void setLastFollowStatus(int32_t status) { lastFollowStatusClientOrdinal_ = status; }
  [[nodiscard]] static std::string stringForFollowStatus(int64_t status);
  [[nodiscard]] bool friendshipStatusPending();
  /// "following", "followed_by" and "outgoing_request" (a non-number counts as false) into one
  /// copy; clears the overlay and records the new status as the last one.
  void configureFollowStatus(const platform::Dictionary& dictionary);
  /// After a server update named the follow state: drops the pending client status and records
  /// the status now read as the last one.
  void settleFollowStatusFromServer();
  /// Applies a friendship-status response: at once, or as one batched update with batching on.
  void updateFriendshipStatusWithResponse(const platform::Ref<platform::Dictionary>& response);

  // ---- Subscription and privacy ------------------------------------------------------------
  [[nodiscard]] int32_t subscribedStatus();
  void setSubscribedStatus(int32_t status);
  [[nodiscard]] int32_t privacyStatus();
  void setPrivacyStatus(int32_t status);

  // ---- Client state ------------------------------------------------------------------------
  [[nodiscard]] platform::Ref<platform::String> interopMessagingUserKvid();
  void setInteropMessagingUserKvid(const platform::Ref<platform::String>& value);
  [[nodiscard]] int32_t textPostBadgeNewPostCount();
  void clearTextPostBadgeNewPostCount() { textPostBadgeNewPostCount_ = 0; }
  [[nodiscard]] bool isAutoBlockEnabled() const { return isAutoBlockEnabled_; }
  [[nodiscard]] bool shouldRetryRemovePseudoBlock() const { return shouldRetryRemovePseudoBlock_; }
  void setShouldRetryRemovePseudoBlock(bool value) { shouldRetryRemovePseudoBlock_ = value; }
  [[nodiscard]] bool isEligibleForRegMainAccount() const { return isEligibleForRegMainAccount_; }
  void setIsEligibleForRegMainAccount(bool value) { isEligibleForRegMainAccount_ = value; }
  [[nodiscard]] bool hasShownStoryLikeUpsellAnimation() const { return hasShownStoryLikeUpsellAnimation_; }
  void setHasShownStoryLikeUpsellAnimation(bool value) { hasShownStoryLikeUpsellAnimation_ = value; }
  [[nodiscard]] platform::Ref<platform::String> biographyTranslation() const;
  void setBiographyTranslation(const platform::Ref<platform::String>& value);
  [[nodiscard]] int64_t accountLinkingStatus() const { return accountLinkingStatus_; }
  void setAccountLinkingStatus(int64_t value) { accountLinkingStatus_ = value; }
  [[nodiscard]] uint64_t accountHasPasswordStatus() const { return accountHasPasswordStatus_; }
  void setAccountHasPasswordStatus(uint64_t value) { accountHasPasswordStatus_ = value; }
  // Copied properties: each setter stores an immutable copy, and reads and writes are atomic.
  /// Eligibility decisions (opaque to the user model).
  [[nodiscard]] platform::Ref<platform::Array> mesEligibilityDecisions() const;
  void updateMesEligibilityDecisions(const platform::Ref<platform::Array>& decisions);
  /// The onboarding eligibility decision of pay badges and incentives (opaque to the user model).
  [[nodiscard]] platform::Id userPayBadgesIncentivesOnboardingEligibilityDecision() const;
  void setUserPayBadgesIncentivesOnboardingEligibilityDecision(const platform::Id& decision);
  [[nodiscard]] platform::Ref<platform::String> accountDelegateQmid() const;
  void setAccountDelegateQmid(const platform::Ref<platform::String>& value);
  [[nodiscard]] platform::Ref<platform::String> accountDelegateType() const;
  void setAccountDelegateType(const platform::Ref<platform::String>& value);
  /// The business notice shown on the profile (opaque to the user model).
  [[nodiscard]] platform::Id businessNotice() const;
  void setBusinessNotice(const platform::Id& notice);
  [[nodiscard]] platform::Ref<platform::Array> mediaBundles() const;
  void setMediaBundles(const platform::Ref<platform::Array>& bundles);
  [[nodiscard]] platform::Ref<platform::Array> arEffects() const;
  void setArEffects(const platform::Ref<platform::Array>& effects);
  // Plain properties.
  [[nodiscard]] platform::Ref<platform::Array> allChannelsList() const { return allChannelsList_; }
  void updateAllChannelsList(const platform::Ref<platform::Array>& list) { allChannelsList_ = list; }
  [[nodiscard]] const std::shared_ptr<KVGraphQLServiceToken>& followActionGraphQLMutationToken() const {
    return followActionGraphQLMutationToken_;
  }
  void setFollowActionGraphQLMutationToken(std::shared_ptr<KVGraphQLServiceToken> token) {
    followActionGraphQLMutationToken_ = std::move(token);
  }

  // ---- Account type ------------------------------------------------------------------------
  [[nodiscard]] bool isBusiness();
  void setIsBusiness(bool value) { set_private_isBusiness(platform::boolean(value)); }
  [[nodiscard]] int64_t accountType();
  void setAccountType(int64_t value) { set_private_accountType(platform::num(static_cast<long long>(value))); }
  [[nodiscard]] bool hasBusinessTools() { return isBusiness() || accountType() > 1; }
  /// While one lives, its thread reads the user's business flag and account type as they were
  /// when it was made: worked out once for an archive, whose business-gated views ask for them
  /// for every field. One at a time per thread.
  class AccountTypeOnce {
   public:
    explicit AccountTypeOnce(QMUser& user);
    ~AccountTypeOnce();
    AccountTypeOnce(const AccountTypeOnce&) = delete;
    AccountTypeOnce& operator=(const AccountTypeOnce&) = delete;

   private:
    bool active_ = false;
  };
  [[nodiscard]] bool isPersonalAccountType();
  [[nodiscard]] bool isBusinessAccountType();
  [[nodiscard]] bool isMediaCreatorAccountType() { return accountType() > 2; }
  [[nodiscard]] std::string accountTypeString();

  // ---- Enumerations over string fields (see qm_user_adapters.cpp for the maps) -------------
  [[nodiscard]] int64_t mentionOption();
  void setMentionOption(int64_t value);
  [[nodiscard]] int64_t tagOption();
  void setTagOption(int64_t value);
  [[nodiscard]] int64_t allowedCommenterTypeEnum();
  void setAllowedCommenterTypeEnum(int64_t value);
  [[nodiscard]] int64_t shoppingOnboardingState_DEPRECATED();
  void setShoppingOnboardingState_DEPRECATED(int64_t value);
  [[nodiscard]] int64_t merchantCheckoutStyle();
  void setMerchantCheckoutStyle(int64_t value);
  [[nodiscard]] int64_t shopManagementAccessState();
  void setShopManagementAccessState(int64_t value);
  [[nodiscard]] int64_t shoppableFeedType();
  void setShoppableFeedType(int64_t value);
  [[nodiscard]] int64_t liveSubscriptionStatus();
  void setLiveSubscriptionStatus(int64_t value);
  [[nodiscard]] int64_t postsSubscriptionStatus();
  void setPostsSubscriptionStatus(int64_t value);
  [[nodiscard]] int64_t storiesSubscriptionStatus();
  void setStoriesSubscriptionStatus(int64_t value);
  [[nodiscard]] int64_t reelsSubscriptionStatus();
  void setReelsSubscriptionStatus(int64_t value);
  [[nodiscard]] int64_t liveModeratorStatus();
  void setLiveModeratorStatus(int64_t value);
  [[nodiscard]] int64_t liveModeratorEligibility();
  /// The field text of an eligibility: 1 "eligible", 2 "ineligible", else nil.
  [[nodiscard]] static platform::Ref<platform::String> liveModeratorEligibilityText(int64_t value);
  [[nodiscard]] int64_t approvalRequestStatus();
  void setApprovalRequestStatus(int64_t value);
  /// The field text `setApprovalRequestStatus` stores (nil for a value it does not list).
  [[nodiscard]] static platform::Ref<platform::String> approvalRequestStatusText(int64_t value);
  [[nodiscard]] int64_t bcApprovedPartnerStatus();
  void setBcApprovedPartnerStatus(int64_t value);
  /// The field text `setBcApprovedPartnerStatus` stores (nil for a value it does not list).
  [[nodiscard]] static platform::Ref<platform::String> bcApprovedPartnerStatusText(int64_t value);
  [[nodiscard]] int64_t storyArchiveAutoSaveStatus();
  void setStoryArchiveAutoSaveStatus(int64_t value);
  [[nodiscard]] int64_t birthdayTodayVisibilityForViewer();
  void setBirthdayTodayVisibilityForViewer(int64_t value);
  [[nodiscard]] int64_t aiAgentType();

  // ---- Integer views -----------------------------------------------------------------------
  [[nodiscard]] int64_t thirdPartyDownloadsEnabled();
  void setThirdPartyDownloadsEnabled(int64_t value);
  [[nodiscard]] int64_t profilePromotionStatus();
  [[nodiscard]] int64_t E2EEEligibility();
  [[nodiscard]] int64_t newLiveWithEligibility();
  [[nodiscard]] int64_t restrictionType();
  [[nodiscard]] int64_t interopUserType();
  [[nodiscard]] int64_t professionalConversionSuggestedAccountType();
  [[nodiscard]] bool isPelionBackedProfile();

  // ---- Counts ------------------------------------------------------------------------------
  void updateFollowerCount(int64_t count);
  void updateFollowingCount(int64_t count);
  void updateFavoritesCount(int64_t count);
  [[nodiscard]] platform::Ref<platform::Number> favoritesCount() { return _private_bestiesCount(); }

  // ---- Business-gated fields (nil without business tools) ---------------------------------
  [[nodiscard]] platform::Ref<platform::String> cityName();
  [[nodiscard]] platform::Ref<platform::String> addressStreet();
  [[nodiscard]] platform::Ref<platform::String> pageCategory();
  [[nodiscard]] platform::Ref<platform::String> publicEmail();
  /// Boxed false (not nil) without business tools.
  [[nodiscard]] platform::Ref<platform::Number> isCategoryTappable();
  [[nodiscard]] platform::Ref<platform::Number> isCallToActionEnabled();
  void setCityName(const platform::Ref<platform::String>& value) { set_private_cityName(value); }
  void setAddressStreet(const platform::Ref<platform::String>& value) { set_private_addressStreet(value); }
  void setPageCategory(const platform::Ref<platform::String>& value) { set_private_category(value); }
  [[nodiscard]] platform::Ref<QMAPIIsCallToActionEnabledBySurfaceDict> isCallToActionEnabledBySurface();
  [[nodiscard]] platform::Ref<QMAPIActionButtonPartner> displayedActionButtonPartner();
  [[nodiscard]] platform::Ref<QMAPIActionButtonPartner> smbSupportPartner();
  [[nodiscard]] platform::Ref<QMAPIActionButtonPartner> smbDeliveryPartner();
  [[nodiscard]] platform::Ref<QMAPIActionButtonPartner> smbDonationPartner();
  [[nodiscard]] platform::Ref<QMAPIActionButtonPartner> smbGetQuotePartner();
  void setDisplayedActionButtonPartner(const platform::Ref<QMAPIActionButtonPartner>& value) {
    set_private_displayedActionButtonPartner(value);
  }
  void setSmbSupportPartner(const platform::Ref<QMAPIActionButtonPartner>& value) { set_private_smbSupportPartner(value); }
  void setSmbDeliveryPartner(const platform::Ref<QMAPIActionButtonPartner>& value) {
    set_private_smbDeliveryPartner(value);
  }
  void setSmbDonationPartner(const platform::Ref<QMAPIActionButtonPartner>& value) {
    set_private_smbDonationPartner(value);
  }
  void setSmbGetQuotePartner(const platform::Ref<QMAPIActionButtonPartner>& value) {
    set_private_smbGetQuotePartner(value);
  }
  /// The location of the latitude and longitude fields when both are present (and the account
  /// has business tools), else nil.
  [[nodiscard]] platform::Ref<platform::Location> publicCoordinates();
  /// Writes both fields from the coordinate; nil clears both.
  void setPublicCoordinates(const platform::Ref<platform::Location>& location);
  /// nil without a city; the city alone without a street; else the street (a long one cut after
  /// its last whole composed character at or before unit 99, trimmed and followed by "…"), ", "
  /// and the city.
  [[nodiscard]] platform::Ref<platform::String> formattedLocationName();
  [[nodiscard]] bool hasLocation();

  // ---- URLs ----------------------------------------------------------------------------------
  /// The URL of the profile picture field (invalid characters not encoded); nil when absent or
  /// not a URL.
  [[nodiscard]] platform::Ref<platform::URL> derivedProfilePicURL();

  // ---- Boolean views (false when absent) -----------------------------------------------------
  [[nodiscard]] bool canCrossPostWithoutKVToken();
  [[nodiscard]] bool isEligibleDistributor();
  [[nodiscard]] bool aboutYourAccountEntrypointEnabled();
  [[nodiscard]] bool shouldAutoExpandChaining();
  [[nodiscard]] bool canBoostPost();
  [[nodiscard]] bool canSeeOrganicInsights();
  [[nodiscard]] bool canClaimPage();
  [[nodiscard]] bool favoritedForPostNotifications();
  [[nodiscard]] bool favoritedForReelsNotifications();
  [[nodiscard]] bool hasAnonymousProfilePictureBool();
  [[nodiscard]] bool isNeedy();
  [[nodiscard]] bool shouldShowInsightsTerms();
  [[nodiscard]] bool isUnpublished();
  [[nodiscard]] bool shouldPreventAuthPersist();
  [[nodiscard]] bool isTooltipDisabled();
  [[nodiscard]] bool isCreatorAgentEnabled();
  [[nodiscard]] bool hasPublicChannels();
  [[nodiscard]] bool isBlockedListEnabled();
  [[nodiscard]] bool isModifyPrivacySettingsEnabled();
  [[nodiscard]] bool isSupervisedByViewer();
  [[nodiscard]] bool isSupervisedOrInCooldown();
  [[nodiscard]] bool isGuardianPairingEligible();
  [[nodiscard]] bool hasAvatar();
  void setAboutYourAccountEntrypointEnabled(bool value);
  void setShouldAutoExpandChaining(bool value);
  void setCanSeeOrganicInsights(bool value);
  void setCanClaimPage(bool value);
  void setFavoritedForPostNotifications(bool value);
  void setFavoritedForReelsNotifications(bool value);
  void setShouldShowInsightsTerms(bool value);
  // The public-field updaters: one boxed boolean through the field's setter.
  void updateHasQuestions(bool value);
  void updateShowTextPostAppBadge(bool value);
  void updateHasOnboardedToTextPostApp(bool value);
  void updateIsOpenToCollab(bool value);
  void updateTrialClipsEnabled(bool value);
  void updateViewsOnGridStatus(const platform::Ref<platform::String>& status) { setViewsOnGridStatus(status); }
  void updateSocialContext(const platform::Ref<platform::String>& context) { setSocialContext(context); }

  // ---- More business-gated fields ----------------------------------------------------------
  [[nodiscard]] platform::Ref<platform::String> cityId();
  [[nodiscard]] platform::Ref<platform::String> zip();
  [[nodiscard]] platform::Ref<platform::String> kvPageCallToActionId();
  [[nodiscard]] platform::Ref<platform::String> contactPhoneNumber();
  [[nodiscard]] platform::Ref<platform::String> categoryId();
  /// The field only when it is a non-empty string (and the account has business tools).
  [[nodiscard]] platform::Ref<platform::String> pageID();
  [[nodiscard]] platform::Ref<platform::String> pageName();
  /// Each only when both the number and the country code are non-empty.
  [[nodiscard]] platform::Ref<platform::String> publicPhoneNumber();
  [[nodiscard]] platform::Ref<platform::String> publicPhoneCountryCode();
  void setPublicPhoneNumber(const platform::Ref<platform::String>& value) { set_private_publicPhoneNumber(value); }
  /// 0 unless a public phone is shown; then "CALL" 1, "TEXT" 2, anything else 0.
  [[nodiscard]] int64_t contactPreference();

  // ---- Fan club, channels and lists ---------------------------------------------------------
  // Members of the fan-club info; nil when it or the member is absent.
  [[nodiscard]] platform::Ref<platform::String> fanClubId();
  [[nodiscard]] platform::Ref<platform::Number> isFanClubGiftingEligible();
  [[nodiscard]] platform::Ref<platform::Number> connectedMemberCount();
  [[nodiscard]] platform::Ref<platform::Number> subscriberCount();
  [[nodiscard]] platform::Ref<platform::Number> autosaveToExclusiveHighlight();
  [[nodiscard]] platform::Ref<platform::Number> hasEnoughSubscribersForSSC();
  [[nodiscard]] platform::Ref<platform::String> fanClubLargestPublicBroadcastChannelId();
  [[nodiscard]] platform::Ref<platform::Number> hasCreatedSSC();
  [[nodiscard]] platform::Ref<platform::Number> isFanClubFreeTrialEligible();
  [[nodiscard]] platform::Ref<platform::Array> pinnedChannelsList();
  /// A new pinned-channels info with the current has-public-channels value and `list`.
  void setPinnedChannelsList(const platform::Ref<platform::Array>& list);
  void updatePinnedChannelsList(const platform::Ref<platform::Array>& list) { setPinnedChannelsList(list); }
  /// The list fields without the user itself.
  [[nodiscard]] platform::Ref<platform::Array> profileContextFacepileUsers();
  [[nodiscard]] platform::Ref<platform::Array> similarUsers();
  void setSimilarUsers(const platform::Ref<platform::Array>& users) { set_private_chainingSuggestions(users); }
  [[nodiscard]] platform::Ref<platform::Array> chainingUpsellCards() { return _private_chainingUpsellCards(); }
  void setChainingUpsellCards(const platform::Ref<platform::Array>& cards) { set_private_chainingUpsellCards(cards); }
  void setSupervisionInfo(const platform::Ref<QMAPISupervisionInfo>& info) { set_private_supervisionInfo(info); }
  /// The field only when its `isCisEnabled` reads true.
  [[nodiscard]] platform::Ref<QMAPICommerceOnboardingConfig> commerceOnboardingConfig();
  [[nodiscard]] platform::Ref<platform::Number> bffScore() { return closenessScore(); }

  // ---- Other single-field views ------------------------------------------------------------
  [[nodiscard]] platform::Ref<platform::String> kvidV2();
  [[nodiscard]] platform::Ref<platform::String> pbcaPageId();
  void setPbcaPageId(const platform::Ref<platform::String>& value) { set_private_pbcaPageId(value); }
  /// nil when supervision features are present and switched off.
  [[nodiscard]] platform::Ref<QMAPISupervisionInfo> supervisionInfo();
  [[nodiscard]] platform::Ref<platform::URL> externalURL();
  [[nodiscard]] platform::Ref<platform::URL> externalLinkShimURL();
  [[nodiscard]] platform::Ref<platform::URL> animatedProfilePicURL();
  void setExternalURL(const platform::Ref<platform::URL>& url);
  void setExternalLinkShimURL(const platform::Ref<platform::URL>& url);
  void setAnimatedProfilePicURL(const platform::Ref<platform::URL>& url);
  /// nil for an anonymous picture or without the HD info's url.
  [[nodiscard]] platform::Ref<platform::URL> HDProfilePicURL();
  /// `HDProfilePicURL`, else `derivedProfilePicURL`.
  [[nodiscard]] platform::Ref<platform::URL> profilePicURL();
  /// The url texts of the HD pictures (elements without one left out); nil for an anonymous
  /// picture or without the field.
  [[nodiscard]] platform::Ref<platform::Array> HDMultipleProfilePicURLs();
  /// The HD picture's width and height; zero for an anonymous picture or without the HD info.
  [[nodiscard]] platform::Size HDProfilePicSize();
  [[nodiscard]] platform::Ref<platform::String> nonAnonymousProfilePicID();
  /// The first piece of the full name split at white space and line breaks.
  [[nodiscard]] platform::Ref<platform::String> firstName();
  /// The trimmed display name when non-empty, else the trimmed full name when non-empty, else the
  /// username.
  [[nodiscard]] platform::Ref<platform::String> secondaryName();
  /// Line-break runs become one newline and space runs one space, then the text is trimmed; nil
  /// for nil.
  [[nodiscard]] static platform::Ref<platform::String> cleanedBiography(const platform::Ref<platform::String>& text);
  /// The seconds-since-1970 fields as dates; nil when absent. A nil date clears the field.
  [[nodiscard]] platform::Ref<platform::Date> latestReelMediaDate();
  [[nodiscard]] platform::Ref<platform::Date> reelMediaSeenTimestamp();
  [[nodiscard]] platform::Ref<platform::Date> latestBestiesReelMedia();
  void setLatestReelMediaDate(const platform::Ref<platform::Date>& date);
  void setReelMediaSeenTimestamp(const platform::Ref<platform::Date>& date);
  void setLatestBestiesReelMedia(const platform::Ref<platform::Date>& date);
  /// The boxed field, or a boxed true when absent.
  [[nodiscard]] platform::Ref<platform::Number> isInteropEligible();
  [[nodiscard]] bool isVerified();
  void setIsVerified(bool value) { set_private_isVerified(platform::boolean(value)); }
  [[nodiscard]] bool hasBiographyTranslation();
  /// Stores false in has_biography_translation and drops the cached translation.
  void resetBiographyTranslation();

  // ---- Assembled objects (qm_user_assembled.cpp) --------------------------------------------
  /// With business tools and a label bundle whose `contactBar` is non-empty: the four
  /// instant-experience fields as one record; else nil. `setIxInfo` writes the four fields from
  /// the record's members (nil clears all four).
  [[nodiscard]] platform::Ref<QMBusinessInstantExperienceInfo> ixInfo();
  void setIxInfo(const platform::Ref<QMBusinessInstantExperienceInfo>& info);
  /// With business tools, a label and a URL: app id, label, partner and URL as one record; else nil.
  [[nodiscard]] platform::Ref<QMBusinessKVEInfo> kveInfo();
  /// A new note made from the status field when its emoji, text, type, user id, key, id and dedupe
  /// id are all present (dates from the seconds fields when present, the indicator off); else nil.
  [[nodiscard]] platform::Ref<WXStatus> status();
  /// The active fundraisers when the field has both its list and its total count; else nil.
  [[nodiscard]] platform::Ref<QMActiveStandaloneFundraisersModel> activeStandaloneFundraisers();
  /// The broadcast-chat preferences read from the JSON text of the notification-setting field,
  /// taken only with status code "200" and the creator flag set; nil otherwise.
  [[nodiscard]] platform::Ref<QMBroadcastChatPreferences> broadcastChatPreferences();
  /// The preferences' notification setting type (0 without preferences).
  [[nodiscard]] int64_t broadcastChatSubscriptionStatus();
  /// The preferences' creator flag (false without preferences).
  [[nodiscard]] bool isBroadcastChannelCreator();
  [[nodiscard]] bool isFavoriteForBroadcastChats() { return broadcastChatSubscriptionStatus() == 2; }
  /// Writes a new notification-setting response: {"is_broadcast_chat_creator": status != 0 or the
  /// current flag, "notification_setting_type": status, "status_code": the current code or
  /// "200"}; nothing is written when it cannot be serialised.
  void setBroadcastChatSubscriptionStatus(int64_t status);
  /// The gating field's JSON form (keyed by JSON key); nil without one. `setGating` stores the
  /// gating value made from the dictionary's keys ("alert_buttons" ... "under_text", values as
  /// they are; one that does not validate stores nil), or clears the field for nil.
  [[nodiscard]] platform::Ref<platform::Dictionary> gating();
  void setGating(const platform::Ref<platform::Dictionary>& dictionary);

 private:
  using Changes = QMAPIRelationshipInfoDict::Changes;
  // The relationship value; null when the record has none.
  platform::Ref<QMAPIRelationshipInfoDict> relationship();
  // One changed copy of the relationship, stored.
  void changeRelationship(const std::function<void(Changes&)>& change);
  void announceBlocking();
  void writeBlocking(bool value);
  void applyFriendshipStatusResponse(const platform::Dictionary& response);
  // setBroadcastChatSubscriptionStatus with the preferences it starts from given (a fresh user
  // has none: reading them in the middle of a batch would put the pending fields in order).
  void writeBroadcastChatSubscriptionStatus(int64_t status, const platform::Ref<QMBroadcastChatPreferences>& current);
  // Subscribed and eligible: the relationship's, else the fan-club sync info's; nullopt absent.
  std::pair<std::optional<bool>, std::optional<bool>> subscriptionValues();

  // Client-only state; none of it is in the tree.
  bool isSubscribeInProgressClientValue_ = false;
  bool batchFriendshipStatusUpdates_ = false;
  bool simpleIsBusiness_ = false;
  std::optional<int32_t> followStatusClientOrdinal_;
  std::optional<int32_t> lastFollowStatusClientOrdinal_;
  platform::Ref<platform::String> cachedInteropMessagingUserKvid_;
  std::optional<int32_t> textPostBadgeNewPostCount_;
  bool isAutoBlockEnabled_ = false;
  bool shouldRetryRemovePseudoBlock_ = false;
  bool isEligibleForRegMainAccount_ = false;
  bool hasShownStoryLikeUpsellAnimation_ = false;
  std::shared_ptr<QMRuntimeAnnouncer<QMUserLatestReelTimestampListener>> latestReelTimestampAnnouncer_;
  mutable platform::Mutex copiedPropertiesMutex_;  // the copied properties are atomic
  platform::Ref<platform::String> biographyTranslation_;
  platform::Ref<platform::Array> mesEligibilityDecisions_;
  platform::Id userPayBadgesIncentivesOnboardingEligibilityDecision_;
  int64_t accountLinkingStatus_ = 0;
  uint64_t accountHasPasswordStatus_ = 0;
  std::shared_ptr<QMRuntimeAnnouncer<QMUserBlockingListener>> blockingAnnouncer_;
  platform::Ref<platform::Array> allChannelsList_;
  std::shared_ptr<KVGraphQLServiceToken> followActionGraphQLMutationToken_;
  platform::Ref<platform::String> accountDelegateQmid_;
  platform::Ref<platform::String> accountDelegateType_;
  platform::Id businessNotice_;
  platform::Ref<platform::Array> mediaBundles_;
  platform::Ref<platform::Array> arEffects_;
  // Held while the archive is written, so it is one consistent picture of the user.
  mutable platform::RecursiveMutex archiveMutex_;
  // Reads every archived key into a fresh user (initWithCoder's body).
  static void readArchivedFields(QMUser& self, const platform::Coder& coder);
};

/// The body of a user's batched dictionary update: the base user's field update with a copy of the
/// prepared record, its error dictionary stored into `*errorDictionary` (nil included), then for a
/// `QMUser` three corrections: a response holding a numeric "following" in "friendship_status"
/// clears the pending follow status and records the current one as the last; a user without
/// business tools becomes a personal account; the biography translation is dropped.
void QMUserUpdateBatchBody(const platform::Dictionary& dictionary, QMBaseUser& user,
                           const QMBaseUser_StorableObjects& prepared,
                           platform::Ref<platform::Dictionary>* errorDictionary);

/// The authentication user factory (registry function 137 of Pushmend, socket 0x6D615ACF): a new
/// user for `pk`.
[[nodiscard]] std::shared_ptr<QMUser> QMUserMakeAuthenticationUser(std::string pk);
