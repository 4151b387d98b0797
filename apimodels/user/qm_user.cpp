// See qm_user.h: identity, relationship rules, statuses, the friendship response and the batch
// body of dictionary updates. The typed views of raw fields are in qm_user_adapters.cpp.
#include "apimodels/user/qm_user.h"

#include <mutex>
#include <tuple>

#include "apimodels/qm_user_defaults_unarchiving_delegate.h"
#include "platform/archiving/keyed_archiver.h"
#include "support/json/json_wrappers.h"

using platform::Ref;

namespace {

bool boolOf(const Ref<platform::Number>& number) { return number && number->boolValue(); }

// Keeps "no value" apart from false, which boolOf folds together. subscriptionValues() and
// privacyStatus() need the difference to know when to fall back to their second source.
std::optional<bool> optionalBool(const Ref<platform::Number>& number) {
  if (!number) return std::nullopt;
  return number->boolValue();
}

// The reverse of optionalBool: an empty optional becomes a null reference, so writing it clears
// the member instead of storing false.
Ref<platform::Number> boxed(const std::optional<bool>& value) {
  return value ? platform::boolean(*value) : nullptr;
}

// The dictionary's value for `key` when it is a number.
Ref<platform::Number> numberFor(const platform::Dictionary& dictionary, const char* key) {
  // A missing key and a value of another type both come back as null, so callers have one test for
  // "the response does not say".
  return platform::cast<platform::Number>(dictionary.objectForKey(platform::str(key)));
}

}  // namespace

QMUser::QMUser(std::string pk)
    : QMBaseUser(std::move(pk)),
      latestReelTimestampAnnouncer_(std::make_shared<QMRuntimeAnnouncer<QMUserLatestReelTimestampListener>>()),
      blockingAnnouncer_(std::make_shared<QMRuntimeAnnouncer<QMUserBlockingListener>>()) {}

std::shared_ptr<QMUser> QMUserMakeAuthenticationUser(std::string pk) { return QMUser::make(std::move(pk)); }

// Safe to call repeatedly and from several threads: the first call registers, and a concurrent
// caller waits until that registration has finished.
void QMUser::registerCodingClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::Location::registerForCoding();  // "public_coordinates"
    platform::CodingRegistry::registerClass("QMUser", "NSObject", [](const platform::Coder& coder) -> platform::Id {
      return QMUser::initWithCoder(coder);
    });
  });
}

std::string QMUser::profilePicURLText() const {
  // Reads go through the field cache, which the storable base guards itself.
  auto& self = const_cast<QMUser&>(*this);
  auto url = self.derivedProfilePicURL();
  return url ? url->absoluteString() : std::string();
}

// Nothing is compared with an earlier timestamp here: each call announces, as long as the user has
// a date at all.
void QMUser::announceLatestReelMediaTimestampUpdateIfNeeded() {
  auto date = latestReelMediaDate();
  if (!date) return;
  latestReelTimestampAnnouncer_->announce(&QMUserLatestReelTimestampListener::didUpdateUserWithLatestReelMediaTimestamp,
                                          static_cast<const QMUser&>(*this), date);
}

// ---- Relationship --------------------------------------------------------------------------

Ref<QMAPIRelationshipInfoDict> QMUser::relationship() { return _private_friendshipStatus(); }

// The route by which the setters below edit the relationship. The change runs on a copy and the
// copy is then stored through the field's setter, so members set in one callback land together in
// a single write.
void QMUser::changeRelationship(const std::function<void(Changes&)>& change) {
  auto current = relationship();
  auto changed = QMAPIRelationshipInfoDict::copyObject(current.get(), change);
  // A copy that does not validate is no relationship: keep the one there is.
  if (changed) set_private_friendshipStatus(changed);
}

// The getter reads both a missing relationship and a missing member as false. The setter stores a
// boxed boolean, never null, and neither tests for a change nor announces anything; flags that
// need either have handwritten setters.
#define QM_RELATIONSHIP_FLAG(getter, member, setter, memberSetter)          \
  bool QMUser::getter() {                                                   \
    auto r = relationship();                                                \
    return r && boolOf(r->member());                                        \
  }                                                                         \
  void QMUser::setter(bool value) {                                         \
    changeRelationship([value](Changes& c) { c.memberSetter(platform::boolean(value)); }); \
  }

// Property and member names can differ, so check the pairing before adding a row:
// followsCurrentUser is the member followedBy, isDisabled is isUnavailable, and restricting is
// isRestricted.
QM_RELATIONSHIP_FLAG(followsCurrentUser, followedBy, setFollowsCurrentUser, setFollowedBy)
QM_RELATIONSHIP_FLAG(incomingRequestPending, incomingRequest, setIncomingRequestPending, setIncomingRequest)
QM_RELATIONSHIP_FLAG(hasReachedInviteLimit, hasReachedInviteLimit, setHasReachedInviteLimit, setHasReachedInviteLimit)
QM_RELATIONSHIP_FLAG(blockingReel, isBlockingReel, setBlockingReel, setIsBlockingReel)
QM_RELATIONSHIP_FLAG(isDisabled, isUnavailable, setIsDisabled, setIsUnavailable)
QM_RELATIONSHIP_FLAG(isMutedInFeed, muting, setIsMutedInFeed, setMuting)
QM_RELATIONSHIP_FLAG(isOnFeedFavoritesList, isFeedFavorite, setIsOnFeedFavoritesList, setIsFeedFavorite)
QM_RELATIONSHIP_FLAG(mutedNotes, isMutingNotes, setMutedNotes, setIsMutingNotes)
QM_RELATIONSHIP_FLAG(mutedFriendsMapNotes, isMutingFriendMap, setMutedFriendsMapNotes, setIsMutingFriendMap)
QM_RELATIONSHIP_FLAG(mutedMediaNotes, isMutingMediaNotes, setMutedMediaNotes, setIsMutingMediaNotes)
QM_RELATIONSHIP_FLAG(mutedMediaReposts, isMutingMediaReposts, setMutedMediaReposts, setIsMutingMediaReposts)
QM_RELATIONSHIP_FLAG(mutedReel, isMutingReel, setMutedReel, setIsMutingReel)
QM_RELATIONSHIP_FLAG(isViewerUnconnected, isViewerUnconnected, setIsViewerUnconnected, setIsViewerUnconnected)
QM_RELATIONSHIP_FLAG(restricting, isRestricted, setRestricting, setIsRestricted)
#undef QM_RELATIONSHIP_FLAG

bool QMUser::followedByCurrentUser() {
  // Looks at the stored member and not at followStatus(), so a status held only in
  // followStatusClientOrdinal_ does not show here.
  auto r = relationship();
  return r && boolOf(r->following());
}

bool QMUser::isPseudoBlocking() {
  auto r = relationship();
  return r && boolOf(r->isMessagingPseudoBlocking());
}

bool QMUser::isPreFollowingOnNolvo() {
  auto r = relationship();
  return r && boolOf(r->textPostAppPreFollowing());
}

// Unlike the flags above, this one defaults to true: only an explicit false in the relationship
// makes the user unreachable.
bool QMUser::isGroupCreationReachable() {
  auto r = relationship();
  auto member = r ? r->isGroupCreationReachable() : nullptr;
  return !member || member->boolValue();
}

void QMUser::setIsGroupCreationReachable(bool value) {
  changeRelationship([value](Changes& c) { c.setIsGroupCreationReachable(platform::boolean(value)); });
}

// A missing member reads as 0, the same as a stored 0. The widening goes through int64_t to keep
// the sign: -1 becomes 0xFFFFFFFFFFFFFFFF.
uint64_t QMUser::contactReachabilityStatus() {
  auto r = relationship();
  auto member = r ? r->reachabilityStatus() : nullptr;
  return member ? static_cast<uint64_t>(static_cast<int64_t>(member->intValue())) : 0;
}

// Only the low 32 bits are kept, so 0x100000005 is stored as 5.
void QMUser::setContactReachabilityStatus(uint64_t value) {
  // The member is a 32-bit integer read with sign: a status read from it (-1 reads as the largest
  // unsigned value) is written back as the same 32 bits, so that it survives the round trip.
  const auto bits = static_cast<int32_t>(static_cast<uint32_t>(value));
  changeRelationship([bits](Changes& c) { c.setReachabilityStatus(platform::num(static_cast<int>(bits))); });
}

// The user's own field wins whenever it is set, even to false; the relationship is asked only when
// that field is null.
bool QMUser::isOnFavoritesList() {
  if (auto own = _private_isBestie()) return own->boolValue();
  auto r = relationship();
  return r && boolOf(r->isBestie());
}

// Writes both places the getter may read, so the answer stays the same if the user's own field is
// later cleared.
void QMUser::setIsOnFavoritesList(bool value) {
  set_private_isBestie(platform::boolean(value));
  changeRelationship([value](Changes& c) { c.setIsBestie(platform::boolean(value)); });
}

// ---- Blocking ------------------------------------------------------------------------------

bool QMUser::blocking() {
  auto r = relationship();
  if (!r) return false;
  return interopUserType() != 0 ? boolOf(r->isMessagingOnlyBlocking()) : boolOf(r->blocking());
}

// The value is read back from the relationship rather than passed in, so call this after the
// write. If the changed copy was rejected, listeners get the value that is still stored.
void QMUser::announceBlocking() {
  const bool value = blocking();
  blockingAnnouncer_->announce(&QMUserBlockingListener::blockingStatusForUserDidUpdate,
                               static_cast<const QMUser&>(*this), value, isMessagingOnlyBlocking());
}

void QMUser::setBlocking(bool value) { writeBlocking(value); }

void QMUser::setIsMessagingOnlyBlocking(bool value) { writeBlocking(value); }

void QMUser::writeBlocking(bool value) {
  // Both setters write the member that the user's kind reads: `isMessagingOnlyBlocking` for an
  // interop user, `blocking` for any other.
  const bool messagingOnly = interopUserType() != 0;
  auto r = relationship();
  auto current = r ? (messagingOnly ? r->isMessagingOnlyBlocking() : r->blocking()) : nullptr;
  // A null member is not the same as false here: setting false on a user whose member is missing
  // still writes it and announces, although blocking() read false before as well.
  if (current && current->boolValue() == value) return;
  changeRelationship([value, messagingOnly](Changes& c) {
    if (messagingOnly) {
      c.setIsMessagingOnlyBlocking(platform::boolean(value));
    } else {
      c.setBlocking(platform::boolean(value));
    }
  });
  announceBlocking();
}

// The change test uses the getter, which reads a missing member as false. Setting false on such a
// user therefore returns early: no write, no announcement, and shouldRetryRemovePseudoBlock_ keeps
// its value.
void QMUser::setIsPseudoBlocking(bool value) {
  if (isPseudoBlocking() == value) return;
  changeRelationship([value](Changes& c) { c.setIsMessagingPseudoBlocking(platform::boolean(value)); });
  if (!value) shouldRetryRemovePseudoBlock_ = false;
  announceBlocking();
}

// ---- Follow status -------------------------------------------------------------------------

int32_t QMUser::followStatus() {
  // A status set on the client that the relationship cannot express hides the relationship until
  // setFollowStatus() or settleFollowStatusFromServer() clears it.
  if (followStatusClientOrdinal_) return *followStatusClientOrdinal_;
  auto r = relationship();
  // Without a relationship the status is unknown, whereas a relationship that lacks the following
  // member counts as not following.
  if (!r) return QMFollowStatusUnknown;
  // Tested before following, so a relationship with both members true reads as requested.
  if (boolOf(r->outgoingRequest())) return QMFollowStatusRequested;
  if (auto following = r->following()) return following->boolValue() ? QMFollowStatusFollowing : QMFollowStatusNotFollowing;
  return QMFollowStatusNotFollowing;
}

// The three statuses that the relationship can hold are translated into its two booleans; for
// instance, requested becomes following = false and outgoingRequest = true. Any other status is
// kept beside the relationship, which stays as it was.
void QMUser::setFollowStatus(int32_t status) {
  if (status == QMFollowStatusNotFollowing || status == QMFollowStatusFollowing || status == QMFollowStatusRequested) {
    const bool following = status == QMFollowStatusFollowing;
    const bool requested = status == QMFollowStatusRequested;
    changeRelationship([&](Changes& c) {
      c.setFollowing(platform::boolean(following));
      c.setOutgoingRequest(platform::boolean(requested));
    });
    // Without this, an earlier client status would go on hiding the members just written.
    followStatusClientOrdinal_.reset();
    return;
  }
  followStatusClientOrdinal_ = status;
}

int32_t QMUser::lastFollowStatus() {
  return lastFollowStatusClientOrdinal_ ? *lastFollowStatusClientOrdinal_ : followStatus();
}

// Two numbers share each known word: 3 and 5 both give "following", yet friendshipStatusPending()
// counts 5 as pending and 3 as not. Status 1 is pending too, but reads as "unknown" here.
std::string QMUser::stringForFollowStatus(int64_t status) {
  switch (status) {
    case 2: case 6: return "not_following";
    case 3: case 5: return "following";
    case 4: case 7: return "follow_requested";
    default: return "unknown";
  }
}

bool QMUser::friendshipStatusPending() {
  const int32_t status = followStatus();
  return status == 1 || (status >= 5 && status <= 7);
}

// Here a missing key means false: a dictionary holding only "following" also clears followedBy and
// outgoingRequest. The other keys of a friendship response leave their members alone when absent.
void QMUser::configureFollowStatus(const platform::Dictionary& dictionary) {
  const bool following = boolOf(numberFor(dictionary, "following"));
  const bool followedBy = boolOf(numberFor(dictionary, "followed_by"));
  const bool outgoing = boolOf(numberFor(dictionary, "outgoing_request"));
  changeRelationship([&](Changes& c) {
    c.setFollowing(platform::boolean(following));
    c.setFollowedBy(platform::boolean(followedBy));
    c.setOutgoingRequest(platform::boolean(outgoing));
  });
  settleFollowStatusFromServer();
}

// The order matters: followStatus() returns the client ordinal while there is one, so it has to be
// reset before the status is recorded as the last one.
void QMUser::settleFollowStatusFromServer() {
  followStatusClientOrdinal_.reset();
  lastFollowStatusClientOrdinal_ = followStatus();
}

void QMUser::updateFriendshipStatusWithResponse(const Ref<platform::Dictionary>& response) {
  if (!response) return;
  // The flag decides only whether the writes are wrapped in batchUpdates; the body applied is the
  // same.
  if (batchFriendshipStatusUpdates_) {
    batchUpdates(false, [&] { applyFriendshipStatusResponse(*response); });
  } else {
    applyFriendshipStatusResponse(*response);
  }
}

void QMUser::applyFriendshipStatusResponse(const platform::Dictionary& response) {
  // Runs first and unconditionally, so even an empty response drops the client follow status and
  // sets the three follow booleans to false. What follows writes only the keys the response holds.
  configureFollowStatus(response);
  if (auto value = numberFor(response, "is_auto_block_enabled")) isAutoBlockEnabled_ = value->boolValue();
  if (auto value = numberFor(response, "text_post_app_pre_following")) {
    changeRelationship([&](Changes& c) { c.setTextPostAppPreFollowing(platform::boolean(value->boolValue())); });
  }
  if (auto value = numberFor(response, "has_reached_invite_limit")) setHasReachedInviteLimit(value->boolValue());
  // Boolean keys whose setters need nothing more than the value. The entry for "followed_by"
  // repeats what configureFollowStatus() has already stored, so it changes nothing when the key is
  // present.
  static constexpr std::pair<const char*, void (QMUser::*)(bool)> kFlags[] = {
      {"is_blocking_reel", &QMUser::setBlockingReel},
      {"followed_by", &QMUser::setFollowsCurrentUser},
      {"incoming_request", &QMUser::setIncomingRequestPending},
      {"is_unavailable", &QMUser::setIsDisabled},
      {"muting", &QMUser::setIsMutedInFeed},
      {"is_muting_friend_map", &QMUser::setMutedFriendsMapNotes},
      {"is_muting_notes", &QMUser::setMutedNotes},
      {"is_muting_media_notes", &QMUser::setMutedMediaNotes},
      {"is_muting_media_reposts", &QMUser::setMutedMediaReposts},
      {"group_creation_reachable", &QMUser::setIsGroupCreationReachable},
      {"is_muting_reel", &QMUser::setMutedReel},
      {"is_feed_favorite", &QMUser::setIsOnFeedFavoritesList},
  };
  for (const auto& [key, setter] : kFlags) {
    if (auto value = numberFor(response, key)) (this->*setter)(value->boolValue());
  }
  // Read as text rather than through numberFor, so a value sent as a string is not dropped. It
  // goes through setPrivacyStatus() to update the user's own field along with the relationship.
  if (auto text = support::json::QMStringFromJSONValue(response.objectForKey(platform::str("is_private")))) {
    setPrivacyStatus(text->boolValue() ? QMPrivacyStatusPrivate : QMPrivacyStatusPublic);
  }
  // This setter does test for a change, so a response repeating the stored value announces
  // nothing.
  if (auto value = numberFor(response, "is_messaging_pseudo_blocking")) setIsPseudoBlocking(value->boolValue());
  if (auto value = numberFor(response, "is_viewer_unconnected")) setIsViewerUnconnected(value->boolValue());
  if (auto value = numberFor(response, "reachability_status")) {
    setContactReachabilityStatus(static_cast<uint64_t>(static_cast<int64_t>(value->intValue())));
  }
  if (auto value = numberFor(response, "is_restricted")) setRestricting(value->boolValue());
  // Written directly: no change test and no announcement. A number such as 1 is stored as the
  // boolean it reads as, since the relationship's members are booleans.
  auto asBoolean = [](const Ref<platform::Number>& n) { return n ? platform::boolean(n->boolValue()) : nullptr; };
  // Null stands for a key that is absent or not a number, and each null is skipped below, leaving
  // that member as it was.
  auto blockingValue = asBoolean(numberFor(response, "blocking"));
  auto eligible = asBoolean(numberFor(response, "is_eligible_to_subscribe"));
  auto messagingOnly = asBoolean(numberFor(response, "is_messaging_only_blocking"));
  auto subscribed = asBoolean(numberFor(response, "subscribed"));
  // Spares a copy of the relationship when the response has none of the four keys; otherwise they
  // go in as one change.
  if (blockingValue || eligible || messagingOnly || subscribed) {
    changeRelationship([&](Changes& c) {
      if (blockingValue) c.setBlocking(blockingValue);
      if (eligible) c.setIsEligibleToSubscribe(eligible);
      if (messagingOnly) c.setIsMessagingOnlyBlocking(messagingOnly);
      if (subscribed) c.setSubscribed(subscribed);
    });
  }
}

// ---- Subscription and privacy --------------------------------------------------------------

std::pair<std::optional<bool>, std::optional<bool>> QMUser::subscriptionValues() {
  // The two values fall back independently: subscribed may come from the relationship while
  // eligible comes from the sync info. A value that neither source has stays empty.
  auto r = relationship();
  std::optional<bool> subscribed = r ? optionalBool(r->subscribed()) : std::nullopt;
  std::optional<bool> eligible = r ? optionalBool(r->isEligibleToSubscribe()) : std::nullopt;
  if (!subscribed || !eligible) {
    if (auto sync = _private_fanClubStatusSyncInfo()) {
      if (!subscribed) subscribed = optionalBool(sync->subscribed());
      if (!eligible) eligible = optionalBool(sync->eligibleToSubscribe());
    }
  }
  return {subscribed, eligible};
}

int32_t QMUser::subscribedStatus() {
  // The client's in-progress mark outranks the stored values, which stay untouched beneath it.
  if (isSubscribeInProgressClientValue_) return QMSubscribedStatusInProgress;
  auto [subscribed, eligible] = subscriptionValues();
  // Neither the relationship nor the sync info says anything: no information, not "not subscribed".
  if (!subscribed && !eligible) return QMSubscribedStatusUnknown;
  // Subscribed is tested before eligible, so a user with both true reads as subscribed. One known
  // false with the other value missing ends as not subscribed, not as unknown.
  if (subscribed.value_or(false)) return QMSubscribedStatusSubscribed;
  if (eligible.value_or(false)) return QMSubscribedStatusEligible;
  return QMSubscribedStatusNotSubscribed;
}

void QMUser::setSubscribedStatus(int32_t status) {
  // Only the mark is set; the stored values survive and show again once another status is set.
  if (status == QMSubscribedStatusInProgress) {
    isSubscribeInProgressClientValue_ = true;
    return;
  }
  isSubscribeInProgressClientValue_ = false;
  // Plain variables, not a structured binding: the lambda below captures them.
  std::optional<bool> subscribed;
  std::optional<bool> eligible;
  // Must be read before the sync info is cleared below, since either value may come from there and
  // the default case writes both back.
  std::tie(subscribed, eligible) = subscriptionValues();
  // Each pair is chosen so that subscribedStatus() gives the same status back: eligible stores
  // false and true, which fails the subscribed test and passes the eligible one.
  switch (status) {
    case QMSubscribedStatusUnknown: subscribed.reset(); eligible.reset(); break;
    case QMSubscribedStatusNotSubscribed: subscribed = false; eligible = false; break;
    case QMSubscribedStatusSubscribed: subscribed = true; eligible = true; break;
    case QMSubscribedStatusEligible: subscribed = false; eligible = true; break;
    default: break;  // 1 and values above 5 keep what was read
  }
  // Left in place, the sync info would fill in for null members: after setting unknown,
  // subscriptionValues() would find its old values and report them.
  set_private_fanClubStatusSyncInfo(nullptr);
  changeRelationship([&](Changes& c) {
    c.setIsEligibleToSubscribe(boxed(eligible));
    c.setSubscribed(boxed(subscribed));
  });
}

// The user's own field comes first, and the relationship's copy answers only when that field is
// null.
int32_t QMUser::privacyStatus() {
  std::optional<bool> isPrivate = optionalBool(_private_isPrivate());
  if (!isPrivate) {
    auto r = relationship();
    if (r) isPrivate = optionalBool(r->isPrivate());
  }
  if (!isPrivate) return QMPrivacyStatusUnknown;
  return *isPrivate ? QMPrivacyStatusPrivate : QMPrivacyStatusPublic;
}

// Any status other than private or public leaves the value null and so clears both places.
// Clearing only the user's own field would let the relationship's older answer show through in
// privacyStatus().
void QMUser::setPrivacyStatus(int32_t status) {
  Ref<platform::Number> value;
  if (status == QMPrivacyStatusPrivate) value = platform::boolean(true);
  if (status == QMPrivacyStatusPublic) value = platform::boolean(false);
  set_private_isPrivate(value);
  changeRelationship([&](Changes& c) { c.setIsPrivate(value); });
}

// ---- Client state --------------------------------------------------------------------------

Ref<platform::String> QMUser::interopMessagingUserKvid() {
  // An empty cached text counts as no value, so the field is read again on the next call. Callers
  // get a non-empty text or null, never an empty string.
  if (cachedInteropMessagingUserKvid_ && !cachedInteropMessagingUserKvid_->empty()) return cachedInteropMessagingUserKvid_;
  cachedInteropMessagingUserKvid_ = _private_interopMessagingUserKvid();
  if (cachedInteropMessagingUserKvid_ && !cachedInteropMessagingUserKvid_->empty()) return cachedInteropMessagingUserKvid_;
  return nullptr;
}

void QMUser::setInteropMessagingUserKvid(const Ref<platform::String>& value) {
  set_private_interopMessagingUserKvid(value);
  // The getter prefers its cache, so without this line it would go on returning the previous value
  // after a write.
  cachedInteropMessagingUserKvid_ = value;
}

int32_t QMUser::textPostBadgeNewPostCount() {
  // A count set on the client wins even when it is 0; the stored field is used only when there is
  // none.
  if (textPostBadgeNewPostCount_) return *textPostBadgeNewPostCount_;
  auto count = textPostNewPostCount();
  return count ? count->intValue() : 0;
}

namespace {

// The immutable copy a copied property stores (a caller's mutable value cannot change it later).
template <class T>
Ref<T> copyOf(const Ref<T>& value) {
  // copy() is cast back to the property's own type, and null stays null, so a property can be
  // cleared.
  return value ? platform::cast<T>(value->copy()) : nullptr;
}
// Overload resolution prefers this non-template form for a plain platform::Id, where there is no
// narrower type to cast back to.
platform::Id copyOf(const platform::Id& value) { return value ? value->copy() : nullptr; }

}  // namespace

// The copy is made before the lock is taken, so the mutex is held only for the assignment. The
// getter returns its own strong reference, taken under the lock, so a setter on another thread
// cannot free the object a caller is using. The properties below share this one mutex.
#define QM_COPIED_PROPERTY(Type, getter, setter, member)   \
  Type QMUser::getter() const {                            \
    platform::MutexLock lock(copiedPropertiesMutex_);      \
    return member;                                         \
  }                                                        \
  void QMUser::setter(const Type& value) {                 \
    Type copied = copyOf(value);                           \
    platform::MutexLock lock(copiedPropertiesMutex_);      \
    member = std::move(copied);                            \
  }
QM_COPIED_PROPERTY(Ref<platform::String>, biographyTranslation, setBiographyTranslation, biographyTranslation_)
QM_COPIED_PROPERTY(Ref<platform::Array>, mesEligibilityDecisions, updateMesEligibilityDecisions, mesEligibilityDecisions_)
QM_COPIED_PROPERTY(platform::Id, userPayBadgesIncentivesOnboardingEligibilityDecision,
                   setUserPayBadgesIncentivesOnboardingEligibilityDecision,
                   userPayBadgesIncentivesOnboardingEligibilityDecision_)
QM_COPIED_PROPERTY(Ref<platform::String>, accountDelegateQmid, setAccountDelegateQmid, accountDelegateQmid_)
QM_COPIED_PROPERTY(Ref<platform::String>, accountDelegateType, setAccountDelegateType, accountDelegateType_)
QM_COPIED_PROPERTY(platform::Id, businessNotice, setBusinessNotice, businessNotice_)
QM_COPIED_PROPERTY(Ref<platform::Array>, mediaBundles, setMediaBundles, mediaBundles_)
QM_COPIED_PROPERTY(Ref<platform::Array>, arEffects, setArEffects, arEffects_)
#undef QM_COPIED_PROPERTY

// ---- Account type mode ---------------------------------------------------------------------

namespace {

// The account type a thread's `QMUser::AccountTypeOnce` worked out, and for which user.
struct AccountTypeKnown {
  // Null means that no answer is held. The pointer is only compared with a user's address, never
  // followed.
  const QMUser* user = nullptr;
  bool isBusiness = false;
  int64_t accountType = 0;
};
thread_local AccountTypeKnown tAccountTypeKnown;  // per thread: it holds for the encode running on this thread only

}  // namespace

// While this object lives, isBusiness() and accountType() for this user on this thread return the
// recorded answers, so changes to the underlying fields do not show until it is destroyed.
QMUser::AccountTypeOnce::AccountTypeOnce(QMUser& user) {
  // The outer one stands even if it was made for another user; the inner user's getters then find
  // no match and work out their answers as usual.
  if (tAccountTypeKnown.user != nullptr) return;  // an outer one stands
  // Both answers are worked out before the record is filled, because a record already naming this
  // user would make the getters return its default values.
  const bool isBusiness = user.isBusiness();
  const int64_t accountType = user.accountType();
  tAccountTypeKnown = AccountTypeKnown{&user, isBusiness, accountType};
  active_ = true;
}

QMUser::AccountTypeOnce::~AccountTypeOnce() {
  // Only the object that filled the record clears it, so the end of a nested one does not cut the
  // outer one short.
  if (active_) tAccountTypeKnown = AccountTypeKnown{};
}

// isBusiness() and accountType() call each other, but simpleIsBusiness_ allows only one direction
// at a time: when set, this method asks accountType(), which then reads its field; when clear,
// accountType() asks this method, which reads the flag's field. Dropping the test from either
// would let them recurse without end.
bool QMUser::isBusiness() {
  if (tAccountTypeKnown.user == this) return tAccountTypeKnown.isBusiness;
  if (simpleIsBusiness_) return accountType() == QMAccountTypeBusiness;
  return boolOf(_private_isBusiness());
}

int64_t QMUser::accountType() {
  if (tAccountTypeKnown.user == this) return tAccountTypeKnown.accountType;
  // In this mode the boolean field overrides the stored type: a user flagged as business gets the
  // business type whatever _private_accountType() holds. Otherwise a missing type reads as 0.
  if (!simpleIsBusiness_ && isBusiness()) return QMAccountTypeBusiness;
  auto value = _private_accountType();
  return value ? value->integerValue() : 0;
}

// ---- Batch body of dictionary updates -------------------------------------------------------

void QMUserUpdateBatchBody(const platform::Dictionary& dictionary, QMBaseUser& user,
                           const QMBaseUser_StorableObjects& prepared, Ref<platform::Dictionary>* errorDictionary) {
  Ref<platform::Dictionary> errors;
  // The qualified name calls the base class's version directly, with no virtual dispatch.
  user.QMBaseUser::updateStorableObjectWithDictionary(dictionary, prepared, &errors);
  // Assigned even when nothing failed: errors is then still null, so a value left in the caller's
  // variable from before is cleared.
  if (errorDictionary != nullptr) *errorDictionary = errors;
  // A base user that is not a QMUser gets its fields written and nothing more.
  auto* model = dynamic_cast<QMUser*>(&user);
  if (model == nullptr) return;
  if (auto friendship = platform::cast<platform::Dictionary>(dictionary.objectForKey(platform::str("friendship_status")))) {
    // The client follow status gives way only when the server actually states "following"; a
    // friendship dictionary without that number leaves it standing. This has to come after the
    // field update, because settling reads the relationship just stored.
    if (numberFor(*friendship, "following")) {
      model->settleFollowStatusFromServer();
    }
  }
  // Comes after the field update so that it replaces any account type the dictionary has just
  // written.
  if (!model->hasBusinessTools()) model->setAccountType(QMAccountTypePersonal);
  // The translation is dropped on every update of a QMUser, whether or not the dictionary holds a
  // biography.
  model->setBiographyTranslation(nullptr);
}
