// Analytics identities; contracts in the header.
#include "analytics/identities.h"

#include <functional>
#include <initializer_list>
#include <vector>

#include "analytics/crash_annotation_broadcaster.h"
#include "analytics/diagnostic_counters.h"
#include "analytics/environment_values.h"
#include "foundation/device_info.h"
#include "foundation/process_environment.h"
#include "platform/app/bundle.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/sync.h"
#include "platform/objects/uuid.h"
#include "registry/socket_records.h"
#include "session/app_device_id.h"

using platform::Ref;

namespace {

// Joins the fields of every serialized identity. Fields are told apart by position alone, so
// `KVAnalyticsIdentityPart` removes this character from each value before joining.
constexpr char kIdentitySeparator = '^';
// The dictionary is the form read first; the other two keys hold the user id and the claim singly.
// `setIdentity` writes all three, and `storedIdentity` falls back to the single ones when there is
// no dictionary.
constexpr const char* kDictKey = "KVAnalyticsCurrentLoggedInUserIdentityDict";
constexpr const char* kUserIDKey = "KVAnalyticsCurrentLoggedInUserIdentity";
constexpr const char* kClaimKey = "KVAnalyticsCurrentLoggedInUserAnalyticsClaimKey";
// The array order is the field order of the serialized text, as in
// "app^version^session^bundle^consent". Serializing and parsing both index into it, so reordering
// would make text that is already serialized parse into the wrong fields.
constexpr const char* kAppFieldKeys[] = {"app_id", "app_ver", "session_id", "bundle_id", "consent_state"};
constexpr const char* kDeviceFieldKeys[] = {"device_id", "family_device_id", "os_build_number"};

// Keeps empty pieces, so positions stay meaningful: "a^^b" gives "a", "", "b", and a trailing
// separator gives a last empty piece. Empty text gives one empty piece, so the result is never an
// empty vector.
std::vector<std::string> splitParts(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(kIdentitySeparator, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string joinParts(std::initializer_list<std::string_view> parts) {
  std::string joined;
  // A flag is needed because testing whether `joined` is empty would lose a separator after an
  // empty first field: {"", "b"} must give "^b".
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) joined += kIdentitySeparator;
    joined += KVAnalyticsIdentityPart(part);
    first = false;
  }
  return joined;
}

// A missing field and one that is not text both become empty text, which keeps the field's place
// when the identity is joined.
std::string textField(const platform::Dictionary& fields, std::string_view key) {
  auto text = platform::cast<platform::String>(fields.objectForKey(key));
  return text ? text->utf8() : std::string();
}

// The view points into the optional's own string, so the argument must outlive it. Nil and empty
// text look the same from here on, which is why a serialized identity cannot tell them apart.
std::string_view orEmpty(const std::optional<std::string>& value) { return value ? std::string_view(*value) : ""; }

// Only nil and "0" count as no id.
bool isReal(const std::optional<std::string>& id) { return id && *id != "0"; }

// A stored field: text as is, a number as its text (older writers), anything else nil.
std::optional<std::string> storedText(const platform::Id& value) {
  if (auto text = platform::cast<platform::String>(value)) return text->utf8();
  if (auto number = platform::cast<platform::Number>(value)) return number->stringValue();
  return std::nullopt;
}

KVAnalyticsUserIdentity identityFromDictionary(const platform::Dictionary& stored) {
  // Filled by position: user, account, actor, app user, claim. `KVAnalyticsParseUserIdentity`
  // fills the struct in the same order, so a change to the struct's field order has to reach both.
  return {storedText(stored.objectForKey("uid")), storedText(stored.objectForKey("account_id")),
          storedText(stored.objectForKey("actor_id")), storedText(stored.objectForKey("app_uid")),
          storedText(stored.objectForKey("analytics_claim"))};
}

// The function of the first record of a socket of single function indexes; nullopt when empty.
std::optional<int32_t> firstIdentityFunction(std::span<const FunctionRecord> records) {
  // Only the first record is consulted, and an index of -1 means the same as having no record.
  if (records.empty() || records.front().function == -1) return std::nullopt;
  return records.front().function;
}

// Socket 0x31D752CC's one record: (make the shared provider, answer its id).
std::optional<int32_t> sessionIdFunction(bool ensureProvider) {
  auto records = socketRecords<FunctionPairRecord>(0x31D752CC);
  if (records.empty()) return std::nullopt;
  // The two functions are checked separately for -1, so a record may offer one without the other.
  const int32_t function = ensureProvider ? records.front().first : records.front().second;
  return function == -1 ? std::nullopt : std::optional<int32_t>(function);
}

bool inSet(const Ref<platform::Set>& set, std::string_view name) {
  return set && set->containsObject(platform::str(std::string(name)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text forms

bool KVAnalyticsUserIdentityObject::isEqual(const platform::Object& other) const {
  // The cast gives null for an object of another class, which then compares as unequal.
  auto* identity = dynamic_cast<const KVAnalyticsUserIdentityObject*>(&other);
  return identity != nullptr && identity->identity_ == identity_;
}

size_t KVAnalyticsUserIdentityObject::hash() const {
  // Equal identities serialize to the same text, so they hash alike as `isEqual` requires.
  // Identities that differ only in nil against empty text share a hash without being equal, which
  // a hash allows.
  return std::hash<std::string>()(KVAnalyticsSerializeUserIdentity(identity_));
}

// The separator is dropped, not escaped: "a^b" becomes "ab". A value containing it therefore does
// not come back unchanged after parsing.
std::string KVAnalyticsIdentityPart(std::string_view value) {
  std::string part;
  part.reserve(value.size());
  for (char c : value) {
    if (c != kIdentitySeparator) part += c;
  }
  return part;
}

std::string KVAnalyticsSerializeAppIdentity(const platform::Dictionary& fields) {
  // Always five fields and four separators; an absent field leaves its place empty, so without a
  // consent state the text ends in "^".
  return joinParts({textField(fields, kAppFieldKeys[0]), textField(fields, kAppFieldKeys[1]),
                    textField(fields, kAppFieldKeys[2]), textField(fields, kAppFieldKeys[3]),
                    textField(fields, kAppFieldKeys[4])});
}

std::string KVAnalyticsSerializeDeviceIdentity(std::string_view deviceID, std::string_view familyDeviceID,
                                               std::string_view osBuildNumber) {
  return joinParts({deviceID, familyDeviceID, osBuildNumber});
}

std::string KVAnalyticsSerializeUserIdentity(const KVAnalyticsUserIdentity& identity) {
  // An identity with every field nil gives "^^^^", the text `KVAnalyticsIsIdentityMissing`
  // compares with.
  return joinParts({orEmpty(identity.userID), orEmpty(identity.accountID), orEmpty(identity.actorID),
                    orEmpty(identity.appUID), orEmpty(identity.analyticsClaim)});
}

Ref<platform::Dictionary> KVAnalyticsParseAppIdentity(std::string_view identity) {
  auto fields = platform::MutableDictionary::make();
  const auto parts = splitParts(identity);
  // The first four fields are required and the consent state is optional. Shorter text gives an
  // empty dictionary, not a partial one.
  if (parts.size() < 4) return fields;
  for (size_t i = 0; i < 4; ++i) fields->setObject(platform::str(parts[i]), kAppFieldKeys[i]);
  // "<version> (<build>)": exactly two pieces around " (", the second at least "x)".
  const std::string& version = parts[1];
  const size_t open = version.find(" (");
  // "12.3 (456)" gives "build_num" = "456", while "12.3 (4) (5)" and "12.3 ()" give none.
  // "app_ver" keeps the whole text either way, so serializing the fields again loses nothing.
  if (open != std::string::npos && version.find(" (", open + 2) == std::string::npos) {
    const std::string build = version.substr(open + 2);
    if (build.size() >= 2 && build.back() == ')') {
      fields->setObject(platform::str(build.substr(0, build.size() - 1)), "build_num");
    }
  }
  // An empty consent state is left out rather than stored as "", unlike the first four fields,
  // which are set even when empty.
  if (parts.size() > 4 && !parts[4].empty()) fields->setObject(platform::str(parts[4]), kAppFieldKeys[4]);
  return fields;
}

Ref<platform::Dictionary> KVAnalyticsParseDeviceIdentity(std::string_view identity) {
  auto fields = platform::MutableDictionary::make();
  const auto parts = splitParts(identity);
  // Missing trailing pieces leave their keys unset and pieces after the third are ignored. Empty
  // text still sets "device_id" to "".
  for (size_t i = 0; i < parts.size() && i < 3; ++i) fields->setObject(platform::str(parts[i]), kDeviceFieldKeys[i]);
  return fields;
}

KVAnalyticsUserIdentity KVAnalyticsParseUserIdentity(std::string_view identity) {
  const auto parts = splitParts(identity);
  // Anything short of five fields gives an identity with every field nil. With five, an empty
  // field comes back as "" and not nil, so users of a parsed identity must test for both.
  if (parts.size() <= 4) return {};
  return {parts[0], parts[1], parts[2], parts[3], parts[4]};
}

bool KVAnalyticsIsIdentityMissing(std::string_view identity) {
  return identity.empty() || identity == KVAnalyticsSerializeUserIdentity({});
}

// ---------------------------------------------------------------------------------------------
// App identity

KVAnalyticsAppIdentityCache::KVAnalyticsAppIdentityCache(std::string appVersion, std::string bundleID)
    : fields_(platform::MutableDictionary::make()) {
  // Version and bundle id are fixed when the cache is made; the other three fields arrive with
  // each call of `identity`.
  fields_->setObject(platform::str(std::move(appVersion)), "app_ver");
  fields_->setObject(platform::str(bundleID.empty() ? "(unknown)" : std::move(bundleID)), "bundle_id");
}

// Stores the three changing values in `fields_` and serializes again only if one of them differs
// from the last call; otherwise the earlier text is returned. The whole comparison and update
// happens under the lock, so concurrent callers cannot mix their values in one text.
std::string KVAnalyticsAppIdentityCache::identity(const std::string& sessionID,
                                                  const std::optional<std::string>& consentState,
                                                  const std::string& appID) {
  platform::MutexLock lock(mutex_);
  // The serialization count doubles as the "has been built" flag. On the first call a nil consent
  // state already equals the empty cached value, so comparison alone could not show that the text
  // is still to be made.
  const bool built = serializations_ > 0;
  bool changed = !built;
  auto replace = [&](std::optional<std::string>& cached, const std::optional<std::string>& value,
                     const char* key) KV_REQUIRES(mutex_) {
    if (built && cached == value) return;
    cached = value;
    if (value) {
      fields_->setObject(platform::str(*value), key);
    } else {
      // The key is removed so that a consent state from an earlier call does not remain in the
      // text once the value is nil.
      fields_->removeObjectForKey(key);
    }
    changed = true;
  };
  replace(sessionID_, sessionID, "session_id");
  replace(consentState_, consentState, "consent_state");
  replace(appID_, appID, "app_id");
  if (changed) {
    serialized_ = KVAnalyticsSerializeAppIdentity(*fields_);
    ++serializations_;
  }
  return serialized_;
}

int KVAnalyticsAppIdentityCache::serializations() const {
  platform::MutexLock lock(mutex_);
  return serializations_;
}

std::string KVAnalyticsCurrentSessionID() {
  // Only asks for the id and does not create the provider; without a provider function the id is
  // empty text.
  auto function = sessionIdFunction(false);
  return function ? XPluginsInvokeFunctionIndex<KVAnalyticsSessionIdFunction>(*function) : std::string();
}

// Asks for the session id, consent state and app id on every call and passes them to one
// process-wide cache, which decides whether the text must be rebuilt. Version and bundle id are
// read only on the first call.
std::string KVAnalyticsAppIdentity() {
  static auto* cache = [] {
    auto version = KVAppVersionAndBuild();
    return new KVAnalyticsAppIdentityCache(version ? version->utf8() : std::string(),
                                           platform::Bundle::mainBundle()->bundleIdentifier());
  }();
  std::optional<std::string> consent;
  if (auto function = firstIdentityFunction(socketRecords<FunctionRecord>(0x4A89EF0A))) {
    // Decimal text either way ("%lu" or string formatting of the unsigned value).
    consent = std::to_string(XPluginsInvokeFunctionIndex<KVAnalyticsConsentStateFunction>(*function));
  }
  std::string appID;
  if (auto function = firstIdentityFunction(socketRecords<FunctionRecord>(0x22F63603))) {
    appID = XPluginsInvokeFunctionIndex<KVAnalyticsAppIDFunction>(*function);
  } else {
    // The Info.plist value is used only when no provider function exists; an empty answer from a
    // provider is kept as it is.
    appID = foundation::KVLoggingAppIDFromInfoPlist();
  }
  return cache->identity(KVAnalyticsCurrentSessionID(), consent, appID);
}

// ---------------------------------------------------------------------------------------------
// Device identity

KVAnalyticsDeviceIDGetter::KVAnalyticsDeviceIDGetter(ProviderRecords providerRecords, std::string counterPrefix)
    : providerRecords_(providerRecords),
      noPluginCounter_(counterPrefix + ".nil.read_plugin.nil"),
      timeOutCounter_(counterPrefix + ".nil.read_task.time_out"),
      nilAnswerCounter_(counterPrefix + ".nil.read_socket.nil") {}

std::optional<std::string> KVAnalyticsDeviceIDGetter::deviceID(int64_t timeoutMillis) {
  // Held during the whole wait below. Callers arriving meanwhile block here and, once the first
  // one succeeds, take the cached id instead of asking the provider again.
  platform::MutexLock lock(mutex_);
  if (cached_) return cached_;

  auto function = firstIdentityFunction(providerRecords_());
  if (!function) {
    // Each way of failing has its own counter, built from the getter's prefix, for example
    // "device_id.nil.read_plugin.nil". No failure is cached, so the next call tries again.
    KVAnalyticsIncrementDebugCounter(noPluginCounter_, "");
    return std::nullopt;
  }
  // A static local of a member function is shared by every getter, so the device id and family
  // device id providers are handed the same serial queue.
  static const auto* queue = new platform::dispatch::QueuePtr(platform::dispatch::Queue::create(
      "com.halvern.analytics.device_id", platform::dispatch::QueueAttributes::serial(platform::dispatch::QoS::Background)));

  // The provider may answer after the wait gave up: the answer lands in shared state and is
  // dropped.
  struct Answer {
    platform::Mutex mutex;
    bool answered = false;
    std::optional<std::string> value;
  };
  auto answer = std::make_shared<Answer>();
  auto group = platform::dispatch::Group::create();
  // Must precede the provider call: the completion may run before that call returns, and a leave
  // without an earlier enter is an error.
  group->enter();
  XPluginsInvokeFunctionIndex<KVDeviceIDProviderFunction>(
      *function,
      KVDeviceIDCompletion([answer, group](const std::optional<std::string>& id) {
        {
          platform::MutexLock answerLock(answer->mutex);
          if (answer->answered) return;  // a second call of the completion is ignored
          answer->answered = true;
          answer->value = id;
        }
        // Comes after the answer is stored, so a waiter that wakes up finds it. The early return
        // above keeps it to one leave for the one enter.
        group->leave();
      }),
      *queue);
  // Milliseconds to nanoseconds: 50 becomes 50000000. Zero or a negative limit becomes 0, so only
  // an answer that is already there counts.
  const uint64_t timeoutNanos = timeoutMillis > 0 ? static_cast<uint64_t>(timeoutMillis) * 1000000ull : 0;
  const bool inTime = group->wait(timeoutNanos);

  platform::MutexLock answerLock(answer->mutex);
  // Tested before the value, because an empty value means "nil" only once the provider has
  // answered; otherwise a time-out would be counted as a nil answer.
  if (!inTime || !answer->answered) {
    KVAnalyticsIncrementDebugCounter(timeOutCounter_, "");
    return std::nullopt;
  }
  if (!answer->value) {
    KVAnalyticsIncrementDebugCounter(nilAnswerCounter_, "");
    return std::nullopt;
  }
  // Only an id that arrived in time is kept, and from then on the provider is not asked again.
  cached_ = answer->value;
  return cached_;
}

std::span<const FunctionRecord> KVAnalyticsDeviceIDProviderRecords() {
  return socketRecords<FunctionRecord>(0x6B54701E);
}

std::span<const FunctionRecord> KVAnalyticsFamilyDeviceIDProviderRecords() {
  return socketRecords<FunctionRecord>(0x2AF2E26F);
}

std::optional<std::string> KVAnalyticsDeviceID() {
  // The getter lives as long as the process and so does its cached id. The time limit is read on
  // every call, so a changed setting applies to the next attempt.
  static auto* getter = new KVAnalyticsDeviceIDGetter(KVAnalyticsDeviceIDProviderRecords, "device_id");
  return getter->deviceID(KVAnalyticsSharedDefaultExperimentValues().deviceIDRetrieveTimeThresholdInMilliseconds);
}

std::optional<std::string> KVAnalyticsFamilyDeviceID() {
  // A getter of its own, so the family device id has a separate cache, lock and set of counters.
  static auto* getter =
      new KVAnalyticsDeviceIDGetter(KVAnalyticsFamilyDeviceIDProviderRecords, "family_device_id");
  return getter->deviceID(KVAnalyticsSharedDefaultExperimentValues().deviceIDRetrieveTimeThresholdInMilliseconds);
}

std::string KVAnalyticsDeviceIdentity() {
  // Built on the first call and then fixed: an id that was nil at that moment stays empty in this
  // text for the rest of the process. That first call may wait for both ids, one after the other.
  static const auto* identity = new std::string(KVAnalyticsSerializeDeviceIdentity(
      KVAnalyticsDeviceID().value_or(""), KVAnalyticsFamilyDeviceID().value_or(""),
      foundation::KVOperatingSystemBuild().value_or("")));
  return *identity;
}

// ---------------------------------------------------------------------------------------------
// Logged-in user

KVAnalyticsUserIdentity KVAnalyticsNormalizedUserIdentity(KVAnalyticsUserIdentity identity) {
  // With no id at all the user id becomes "0", the value used for nobody logged in. The claim is
  // left as it is.
  if (!identity.userID && !identity.accountID && !identity.actorID && !identity.appUID) {
    identity.userID = "0";
    return identity;
  }
  // An app user id takes precedence, so the user id is cleared; account and actor ids stay.
  if (identity.appUID) {
    identity.userID.reset();
    return identity;
  }
  const bool accountReal = isReal(identity.accountID);
  const bool actorReal = isReal(identity.actorID);
  // Account 10 acting as actor 20 has no single user id, so it is cleared. With account 10 and
  // actor 10, or only one of them real, a nil or "0" user id becomes 10, while any other user id
  // is kept.
  if (accountReal && actorReal && *identity.accountID != *identity.actorID) {
    identity.userID.reset();
  } else if (accountReal || actorReal) {
    if (!identity.userID || *identity.userID == "0") identity.userID = accountReal ? identity.accountID : identity.actorID;
  } else if (!identity.userID) {
    identity.userID = "0";
  }
  return identity;
}

KVAnalyticsLoggedInUser::KVAnalyticsLoggedInUser(Ref<platform::UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

KVAnalyticsLoggedInUser& KVAnalyticsLoggedInUser::shared() {
  static auto* user = new KVAnalyticsLoggedInUser();
  return *user;
}

Ref<platform::UserDefaults> KVAnalyticsLoggedInUser::defaults() const {
  // Null means the standard defaults, looked up at each use.
  return defaults_ ? defaults_ : platform::UserDefaults::standard();
}

// Tries three forms in turn: the dictionary under the newer key, a dictionary under the older user
// id key, then a plain user id with a separate claim. The result is not normalized; `loadOnce`
// does that for the cached copy.
KVAnalyticsUserIdentity KVAnalyticsLoggedInUser::storedIdentity() const {
  auto store = defaults();
  if (auto stored = store->dictionaryForKey(kDictKey)) return identityFromDictionary(*stored);
  platform::Id legacy = store->objectForKey(kUserIDKey);
  if (auto stored = platform::cast<platform::Dictionary>(legacy)) return identityFromDictionary(*stored);
  KVAnalyticsUserIdentity identity;
  identity.userID = storedText(legacy);
  identity.analyticsClaim = storedText(store->objectForKey(kClaimKey));
  return identity;
}

void KVAnalyticsLoggedInUser::loadOnce() {
  // Concurrent first callers wait until the load has finished, so none sees an empty identity. The
  // block takes `mutex_`, so callers must not hold it when they come here.
  platform::dispatch::once(loaded_, [this] {
    KVAnalyticsUserIdentity loaded = KVAnalyticsNormalizedUserIdentity(storedIdentity());
    platform::MutexLock lock(mutex_);
    current_ = loaded;
    serialized_ = KVAnalyticsSerializeUserIdentity(current_);
  });
}

KVAnalyticsUserIdentity KVAnalyticsLoggedInUser::identity() {
  loadOnce();
  platform::SharedLock lock(mutex_);
  return current_;
}

std::string KVAnalyticsLoggedInUser::serializedIdentity() {
  loadOnce();
  // The text is updated together with `current_` under the exclusive lock, so it always matches
  // the identity of the same moment.
  platform::SharedLock lock(mutex_);
  return serialized_;
}

void KVAnalyticsLoggedInUser::setIdentity(const KVAnalyticsUserIdentity& identity) {
  // Loading first matters: otherwise the first later read would load the stored identity over the
  // one set here.
  loadOnce();
  KVAnalyticsUserIdentity stored;
  {
    platform::MutexLock lock(mutex_);
    // The argument is compared before normalization with an identity that is already normalized.
    // One that merely normalizes to the current identity is therefore still written again.
    if (identity == current_) return;
    current_ = KVAnalyticsNormalizedUserIdentity(identity);
    serialized_ = KVAnalyticsSerializeUserIdentity(current_);
    // Copied so that the defaults can be written after the lock is released, without holding up
    // readers.
    stored = current_;
  }
  auto store = defaults();
  auto dictionary = platform::MutableDictionary::make();
  const std::pair<const char*, const std::optional<std::string>*> entries[] = {
      {"uid", &stored.userID},
      {"account_id", &stored.accountID},
      {"actor_id", &stored.actorID},
      {"app_uid", &stored.appUID},
      {"analytics_claim", &stored.analyticsClaim}};
  for (const auto& [key, value] : entries) {
    // Nil fields are left out of the dictionary and so read back as nil.
    if (*value) dictionary->setObject(platform::str(**value), key);
  }
  store->setObject(dictionary, kDictKey);
  // The single keys follow the dictionary, so code that reads only those sees the same user and
  // claim.
  store->setObject(stored.userID ? platform::str(*stored.userID) : nullptr, kUserIDKey);
  store->setObject(stored.analyticsClaim ? platform::str(*stored.analyticsClaim) : nullptr, kClaimKey);
  (void)store->synchronize();
}

std::string KVAnalyticsCurrentSerializedUserIdentity() { return KVAnalyticsLoggedInUser::shared().serializedIdentity(); }

KVAnalyticsUserIdentity KVAnalyticsLoggedInUserIdentity(const std::optional<std::string>& serialized) {
  if (serialized) return KVAnalyticsParseUserIdentity(*serialized);
  // Without text this reads the defaults directly, so the result is not normalized and may differ
  // from `identity()`, which answers from the cached copy.
  return KVAnalyticsLoggedInUser::shared().storedIdentity();
}

bool KVAnalyticsIsLoggedOut(const std::optional<std::string>& serializedUserIdentity) {
  // Text with fewer than five fields parses to all nil and so counts as logged out.
  const KVAnalyticsUserIdentity identity = serializedUserIdentity
                                               ? KVAnalyticsParseUserIdentity(*serializedUserIdentity)
                                               : KVAnalyticsLoggedInUser::shared().identity();
  // One id that is neither empty nor "0" is enough to count as logged in; the claim alone is not.
  for (const auto* id : {&identity.userID, &identity.accountID, &identity.actorID, &identity.appUID}) {
    if (*id && !(*id)->empty() && **id != "0") return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Session, requests and per-event rules

void KVAnalyticsStartNewSession() {
  // The provider is created first so that the session id read for the crash annotation comes from
  // it. Without a provider function the annotation is set to empty text.
  if (auto function = sessionIdFunction(true)) {
    XPluginsInvokeFunctionIndex<KVAnalyticsSessionIdEnsureFunction>(*function);
  }
  setCrashAnnotationForKey("session_id", platform::str(KVAnalyticsCurrentSessionID()));
}

Ref<platform::MutableDictionary> KVAnalyticsRequestIdentityMembers(const KVAnalyticsUserIdentity& identity) {
  auto set = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  auto request = platform::MutableDictionary::make();
  // Exactly one form is sent: the app user id, else account and actor together, else the user id.
  // An account without an actor falls through to "uid", which is "0" when the user id is nil or
  // empty.
  if (set(identity.appUID)) {
    request->setObject(platform::str(*identity.appUID), "app_uid");
  } else if (set(identity.accountID) && set(identity.actorID)) {
    request->setObject(platform::str(*identity.accountID), "account_id");
    request->setObject(platform::str(*identity.actorID), "actor_id");
  } else {
    request->setObject(platform::str(set(identity.userID) ? *identity.userID : "0"), "uid");
  }
  return request;
}

Ref<platform::Dictionary> KVAnalyticsRequestIdentity(const std::optional<std::string>& serializedUserIdentity,
                                                     const KVAnalyticsExperimentValues& settings) {
  const KVAnalyticsUserIdentity identity = serializedUserIdentity
                                               ? KVAnalyticsParseUserIdentity(*serializedUserIdentity)
                                               : KVAnalyticsLoggedInUser::shared().identity();
  auto set = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  auto request = KVAnalyticsRequestIdentityMembers(identity);

  std::optional<std::string> requested;
  if (settings.attachACSClaimToBatches) {
    // Counted before the provider is looked up, so the count covers requests that then fail for
    // lack of a provider.
    KVAnalyticsIncrementDebugCounter("debug.acs_claim.requested", "");
    if (auto function = firstIdentityFunction(socketRecords<FunctionRecord>(0x70132697))) {
      requested = XPluginsInvokeFunctionIndex<KVAnalyticsACSClaimFunction>(*function, identity.accountID);
    } else {
      KVAnalyticsIncrementDebugCounter("debug.acs_claim.request.failed.no_plugin", "");
    }
  }
  // The identity's own claim comes first and the requested one second. Nil or empty ones are
  // skipped, and without any the "claims" key is absent rather than an empty array.
  auto claims = platform::marr();
  if (set(identity.analyticsClaim)) claims->addObject(platform::str(*identity.analyticsClaim));
  if (set(requested)) claims->addObject(platform::str(*requested));
  if (claims->count() > 0) request->setObject(claims, "claims");
  return request;
}

bool KVAnalyticsIsEventFullyFederated(const KVAnalyticsExperimentValues& settings, std::string_view name) {
  return inSet(settings.fullyFederatedAnalyticsEvents, name);
}

bool KVAnalyticsIsEventPartiallyFederated(const KVAnalyticsExperimentValues& settings, std::string_view name) {
  return inSet(settings.partiallyFederatedAnalyticsEvents, name);
}

bool KVAnalyticsIsEventFederated(const KVAnalyticsExperimentValues& settings, std::string_view name) {
  // The two sets may overlap; a name in either one is federated.
  return KVAnalyticsIsEventFullyFederated(settings, name) || KVAnalyticsIsEventPartiallyFederated(settings, name);
}

bool KVAnalyticsIsFederatedEventListEmpty(const KVAnalyticsExperimentValues& settings) {
  // A null set and an empty one are equivalent here, as in `inSet`.
  auto empty = [](const Ref<platform::Set>& set) { return !set || set->count() == 0; };
  return empty(settings.fullyFederatedAnalyticsEvents) && empty(settings.partiallyFederatedAnalyticsEvents);
}

bool KVAnalyticsIsEventDeidentified(const KVAnalyticsExperimentValues& settings, std::string_view name) {
  return inSet(settings.deIdentifiedEvents, name);
}

bool KVAnalyticsMaskIdentities(const KVAnalyticsExperimentValues& settings, const std::string& eventName,
                               KVStructuredLogEventMetadata& metadata) {
  // Federation wins: a name that is both de-identified and federated keeps its identities.
  if (!KVAnalyticsIsEventDeidentified(settings, eventName) || KVAnalyticsIsEventFederated(settings, eventName)) {
    return false;
  }
  KVAnalyticsSerializedIdentities& identities = metadata.serializedIdentities;
  // Must run before the masking below, because the counter is given the identities as they were.
  KVAnalyticsIncrementDebugCounter("event.deidentified", identities, eventName);
  // Empty identities stay empty. Parsing and serializing one would turn "" into separators, here
  // "^^^^".
  if (!identities.appIdentity.empty()) {
    auto fields = KVAnalyticsParseAppIdentity(identities.appIdentity)->mutableCopy();
    auto app = platform::cast<platform::MutableDictionary>(fields);
    // Only the session id is blanked; the other four fields are serialized again from the parsed
    // ones.
    app->setObject(platform::str(""), "session_id");
    identities.appIdentity = KVAnalyticsSerializeAppIdentity(*app);
  }
  if (!identities.deviceIdentity.empty()) {
    auto device = KVAnalyticsParseDeviceIdentity(identities.deviceIdentity);
    // Both ids are dropped and the build number stays: "d^f^b" becomes "^^b".
    identities.deviceIdentity = KVAnalyticsSerializeDeviceIdentity(
        "", "", textField(*device, "os_build_number"));
  }
  if (!identities.userIdentity.empty()) {
    KVAnalyticsUserIdentity user = KVAnalyticsParseUserIdentity(identities.userIdentity);
    for (auto* id : {&user.userID, &user.accountID, &user.actorID, &user.appUID}) {
      // Parsing five fields gives "" rather than nil for the empty ones, so they become "0" as
      // well: "10^^^^" turns into "0^0^0^0^".
      if (*id) *id = "0";
    }
    identities.userIdentity = KVAnalyticsSerializeUserIdentity(user);
  }
  return true;
}

bool KVAnalyticsCaptureEventForFederatedOnDeviceStorage(const KVAnalyticsExperimentValues& settings,
                                                        const std::string& eventName,
                                                        const Ref<platform::Dictionary>& payload,
                                                        const KVStructuredLogEventMetadata& metadata) {
  const auto& identities = metadata.serializedIdentities;
  // Only counted; the checks below still run, and event "1852" can get through them even when both
  // lists are empty.
  if (KVAnalyticsIsFederatedEventListEmpty(settings)) {
    KVAnalyticsIncrementDebugCounter("event.federated.empty_list", identities, eventName);
  }
  const bool fully = KVAnalyticsIsEventFullyFederated(settings, eventName);
  // Event "1852" is let through without being listed. It is then handled like a partially
  // federated event, so the result for it is false unless the fully federated set names it.
  if (!fully && !KVAnalyticsIsEventPartiallyFederated(settings, eventName) && eventName != "1852") {
    KVAnalyticsIncrementDebugCounter("event.filters.not_federated", identities, eventName);
    return false;
  }
  KVAnalyticsIncrementDebugCounter("event.federated.required", identities, eventName);
  if (auto function = firstIdentityFunction(socketRecords<FunctionRecord>(0x385CD837))) {
    KVAnalyticsIncrementDebugCounter("event.federated.queued", identities, eventName);
    XPluginsInvokeFunctionIndex<KVAnalyticsFederatedStorageFunction>(*function, eventName, payload, metadata);
  } else {
    KVAnalyticsIncrementDebugCounter("event.federated.not_queued.no.federated_analytics_plugin", identities,
                                     eventName);
  }
  // The result depends on the list alone, not on whether a storage provider was there to take the
  // event.
  if (fully) {
    KVAnalyticsIncrementDebugCounter("event.filters.fully_federated_event", identities, eventName);
    return true;
  }
  KVAnalyticsIncrementDebugCounter("event.filters.partially_federated_event", identities, eventName);
  return false;
}

bool KVAnalyticsDataQualityBeacon::recordCapture(int64_t interval, const std::string& serializedUserIdentity,
                                                 bool experimentEnabled) {
  if (interval < 1) return false;
  ++total_;
  // With an interval of 10, totals 1, 11 and 21 pass this test.
  if (total_ % interval != 1) return false;
  if (KVAnalyticsIsLoggedOut(serializedUserIdentity)) {
    // Taking the capture back lets the next one try for the same place. With an interval of 10 and
    // two logged-out captures, the total returns to 0 twice and `skipped_` reaches 2.
    --total_;
    ++skipped_;
    return false;
  }
  // The skipped captures are added back once a logged-in one succeeds. In that example the third
  // capture makes the total 1 and then 3, so eight more captures lead to the next match at 11.
  total_ += skipped_;
  skipped_ = 0;
  // The experiment decides only the answer; the counters have advanced either way.
  return experimentEnabled;
}

Ref<platform::Dictionary> KVAnalyticsDataQualityPayload() {
  // Fixed values, one each of integer, floating point, text and boolean; the integer does not fit
  // in 32 bits.
  return platform::dict({{"test_int", 18014398510716552LL},
                         {"test_float", 1725863284.873},
                         {"test_string", "Test String to test extra data encoding during transport"},
                         {"test_bool", true}});
}

KVAnalyticsUserIdentity KVAnalyticsCurrentUserIdentity() {
  auto records = socketRecordsIfDeclared<FunctionTripleRecord>(0x53F23ABC);
  // The function is the third one of the first record, and any negative index means it is absent.
  // The answer is then an identity with every field nil, not one normalized to user "0".
  if (records.empty() || records.front().third < 0) return {};
  return XPluginsInvokeFunctionIndex<KVAnalyticsCurrentUserIdentityFunction>(records.front().third);
}
