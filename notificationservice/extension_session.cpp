// The extension session: token load from the host app's keychain item, the check against the app
// group's login and session identifiers, and the accessors.
#include "notificationservice/extension_session.h"

#include "foundation/host_app_identity.h"
#include "platform/app/user_defaults.h"

namespace {

// Holds a copy of the host app's login token and drops it once the app group's identifiers stop
// matching. loadToken fills it from the keychain item, checkToken compares it with the group's
// defaults, and readFields runs the check, reloads if needed and copies fields out for the
// accessors. The token and the state are shared between threads and are touched here only in
// blocks run with tokenAccessQueue_->sync. That queue is serial, so such a block must not call a
// method that syncs on it again.
constexpr const char* kTokenAccessQueueLabel = "com.halvern.kvwidgetinfrakit.tokenAccessQueue";
constexpr const char* kLoginUUIDKey = "KVLoginUUID";
constexpr const char* kSessionUUIDKey = "KVSessionUUID";
constexpr const char* kActiveProfileKVIDKey = "KVActiveProfileKVID";
constexpr const char* kAnalyticsClaimKey = "KVAnalyticsClaim";

// The app group's user defaults, else the standard ones. The suite is opened by the group's
// identifier on each read (instances of one suite share their state), so a reader never holds an
// instance made for an earlier container root.
platform::Ref<platform::UserDefaults> appGroupDefaults() {
  auto group = foundation::KORUAppGroupCreate(foundation::kKORUAppGroupKeyApp);
  platform::Ref<platform::UserDefaults> defaults = group ? platform::UserDefaults::suite(group->identifier()) : nullptr;
  return defaults ? defaults : platform::UserDefaults::standard();
}

std::optional<std::string> defaultsString(const char* key) {
  platform::Ref<platform::String> value = appGroupDefaults()->stringForKey(key);
  if (!value) return std::nullopt;
  return value->utf8();
}

// The app group's login and session identifiers, read in one look at the suite (one status check
// of its file, so another process's change is seen as by a read of either key).
struct GroupIds {
  std::optional<std::string> login;
  std::optional<std::string> session;
};

// Numbers are accepted too and compared by their text, so a stored 42 reads as "42".
std::optional<std::string> stringOf(const platform::Id& value) {
  if (auto text = platform::cast<platform::String>(value)) return text->utf8();
  if (auto number = platform::cast<platform::Number>(value)) return number->stringValue();
  return std::nullopt;
}

GroupIds groupIds() {
  // The indexing below needs one result per key, in the order asked: login first, then session.
  const std::vector<platform::Id> values = appGroupDefaults()->objectsForKeys({kLoginUUIDKey, kSessionUUIDKey});
  return GroupIds{stringOf(values[0]), stringOf(values[1])};
}

// Unlike stringOf, this takes strings only; a number under the key counts as absent.
std::optional<std::string> genericString(const KVKeychainItem& item, const char* key) {
  auto value = platform::cast<platform::String>(item.genericValueForKey(key));
  if (!value) return std::nullopt;
  return value->utf8();
}

}  // namespace

const char* KVExtensionSessionStateName(KVExtensionSession::State state) {
  switch (state) {
    case KVExtensionSession::State::keychainLocked: return "keychainLocked";
    case KVExtensionSession::State::loggedIn: return "loggedIn";
    case KVExtensionSession::State::loggedOut: return "loggedOut";
    case KVExtensionSession::State::unknown: return "unknown";
  }
  // Reached only by a value outside the four enumerators.
  return "unknown";
}

std::shared_ptr<KVExtensionSession> KVExtensionSession::shared() {
  static const auto* session = new std::shared_ptr<KVExtensionSession>(create());
  return *session;
}

std::shared_ptr<KVExtensionSession> KVExtensionSession::create() {
  auto session = std::make_shared<KVExtensionSession>();
  std::weak_ptr<KVExtensionSession> weak = session;
  // The first load waits for the main queue, so a new session holds no token until that block runs
  // or an accessor loads one. The weak pointer lets the session be released earlier, and the block
  // then does nothing.
  platform::dispatch::mainQueue()->async([weak] {
    if (auto self = weak.lock()) self->loadToken();
  });
  return session;
}

KVExtensionSession::KVExtensionSession()
    : tokenAccessQueue_(platform::dispatch::Queue::createSerial(kTokenAccessQueueLabel)) {}

std::shared_ptr<KVKeychainItemController> KVExtensionSession::controller() {
  // The lookup runs once per session, so a null result is kept as well; loadToken then treats it
  // as a missing item.
  platform::dispatch::once(controllerOnce_, [this] {
    controller_ = KVKeychainItemController::sessionKeychainWithAppBundle(KVKeychainContainingAppBundle());
  });
  return controller_;
}

void KVExtensionSession::loadToken() {
  std::shared_ptr<KVKeychainItemController> keychain = controller();
  platform::Ref<platform::Error> error;
  platform::Ref<KVKeychainItem> item = keychain ? keychain->loadItem(&error) : nullptr;
  if (!item) {
    // This code means the keychain could not be read without user interaction, as on a locked
    // device, so it is kept apart from an item that is simply not there.
    const bool locked = error && error->domain() == platform::keychain::kOSStatusErrorDomain &&
                        error->code() == platform::keychain::errSecInteractionNotAllowed;
    // A failed load changes only the state. A token already held stays, and the check below
    // decides whether it still fits the group's identifiers.
    tokenAccessQueue_->sync([&] { state_ = locked ? State::keychainLocked : State::unknown; });
    checkToken();
    return;
  }

  KVExtensionSessionToken token;
  // The generic entry takes precedence; the item's secret value is used only when that entry is
  // absent or not a string.
  if (auto generic = platform::cast<platform::String>(item->genericValueForKey(kKVActiveProfileAccessTokenKey))) {
    token.accessToken = platform::keychain::SecretBytes(generic->utf8());
  } else if (item->secretValue()) {
    token.accessToken = *item->secretValue();
  } else {
    // This exit and the next leave the held token and the state as they were, unless the check
    // finds a mismatch.
    checkToken();  // no access token: nothing to hold
    return;
  }
  std::optional<std::string> loginUUID = genericString(*item, kLoginUUIDKey);
  if (!loginUUID) {
    checkToken();  // a token that cannot be checked against the host app's login is not held
    return;
  }
  token.loginUUID = std::move(*loginUUID);
  std::optional<std::string> userID = genericString(*item, kActiveProfileKVIDKey);
  // The profile entry in the item wins, and the item's own user ID is the fallback.
  token.userID = userID ? std::move(userID) : item->userID();
  token.analyticsClaim = genericString(*item, kAnalyticsClaimKey);

  // State and token change in one block, so no reader sees loggedIn paired with the previous
  // token.
  tokenAccessQueue_->sync([&] {
    state_ = State::loggedIn;
    // The session identifier comes from the group's defaults, not from the keychain item. It is
    // the baseline for later checks: a new session in the group makes this token stale.
    token.sessionUUID = defaultsString(kSessionUUIDKey);
    internalToken_ = std::move(token);
  });
  // The login came from the keychain item and may already differ from the group's. With "A" in the
  // item and "B" in the group, this clears the new token and sets loggedOut.
  checkToken();
}

// Declared inside the class and completed here, so a member function can take the file-local
// GroupIds.
struct KVExtensionSession::GroupIdentifiers : GroupIds {};

void KVExtensionSession::checkToken() { checkToken(GroupIdentifiers{groupIds()}); }

void KVExtensionSession::checkToken(const GroupIdentifiers& current) {
  tokenAccessQueue_->sync([&] {
    if (!internalToken_) return;
    // Two absent values are equal; an absent and a present one differ.
    const bool sameLogin = std::optional<std::string>(internalToken_->loginUUID) == current.login;
    const bool sameSession = internalToken_->sessionUUID == current.session;
    // Both must match: a token for login "A" and session "1" is dropped when the group now reads
    // "A" and "2".
    if (sameLogin && sameSession) return;
    internalToken_.reset();
    state_ = State::loggedOut;
  });
}

template <class... Fields>
void KVExtensionSession::readFields(std::pair<Fields, std::optional<std::string>*>... fields) {
  // One snapshot serves both the check and the decision to reload, so the two cannot disagree
  // about the login.
  const GroupIdentifiers current{groupIds()};
  checkToken(current);
  bool held = false;
  // Only the flag is read in the block, because loadToken syncs on the same queue and must run
  // outside it.
  tokenAccessQueue_->sync([&] { held = internalToken_.has_value(); });
  // Without a login in the group a reload is pointless: a token always has a login, so the check
  // would drop it again.
  if (!held && current.login) loadToken();
  // All requested fields are copied in one block and so belong to the same token. Without a token
  // every output is set to empty, whatever it held before.
  tokenAccessQueue_->sync([&] {
    ((*fields.second = internalToken_ ? (*internalToken_).*fields.first : std::nullopt), ...);
  });
}

std::optional<std::string> KVExtensionSession::userID() {
  std::optional<std::string> value;
  readFields(std::pair{&KVExtensionSessionToken::userID, &value});
  return value;
}

std::optional<std::string> KVExtensionSession::analyticsClaim() {
  std::optional<std::string> value;
  readFields(std::pair{&KVExtensionSessionToken::analyticsClaim, &value});
  return value;
}

// Returns the stored state without a check or a load, so a change in the group's identifiers shows
// only after a check has run.
KVExtensionSession::State KVExtensionSession::state() const {
  State state = State::unknown;
  tokenAccessQueue_->sync([&] { state = state_; });
  return state;
}

// The access token itself is not printed: the static description() is given no token and supplies
// the text in its place. The other fields appear with their values.
std::string KVExtensionSession::descriptionWithIndent(unsigned) const {
  std::string text = "<KVExtensionSession: state = ";
  tokenAccessQueue_->sync([&] {
    text += KVExtensionSessionStateName(state_);
    if (!internalToken_) {
      text += "; token = (null)>";
      return;
    }
    const auto show = [](const std::optional<std::string>& v) { return v ? *v : std::string("(null)"); };
    text += "; token = {userID = " + show(internalToken_->userID) + "; accessToken = " +
            platform::keychain::SecretBytes::description() + "; loginUUID = " + internalToken_->loginUUID +
            "; sessionUUID = " + show(internalToken_->sessionUUID) + "; analyticsClaim = " +
            show(internalToken_->analyticsClaim) + "}>";
  });
  return text;
}

// Both fields may come back empty, which happens when no token is held even after the reload.
KVAnalyticsUserIdentity KVExtensionSessionCurrentUserIdentity() {
  const auto session = KVExtensionSession::shared();
  KVAnalyticsUserIdentity identity;
  // One check of the token for both fields.
  session->readFields(std::pair{&KVExtensionSessionToken::userID, &identity.userID},
                      std::pair{&KVExtensionSessionToken::analyticsClaim, &identity.analyticsClaim});
  return identity;
}
