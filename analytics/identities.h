// The three identities every analytics event carries, as "^"-joined text: the app (app id,
// version, analytics session, bundle, consent), the device (device id, family device id, OS
// build) and the user (user, account, actor, app-scoped user id, analytics claim). Their text
// forms and parsing, the process-wide caches that build them, the logged-in user and its
// persistence, the analytics session, and the per-event rules over settings and identities that
// the core logger applies (masking, federation, data-quality beacons, the request identity).
//
// Every value is normalised before it is joined: nil and non-text become "", and every "^" is
// removed, so an identity always has its fixed number of parts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "analytics/analytics_logging.h"
#include "analytics/experiment_values.h"
#include "platform/app/user_defaults.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/sync.h"
#include "platform/objects/object.h"
#include "registry/socket_layouts.h"

// ---------------------------------------------------------------------------------------------
// Text forms

/// The user identity record (`KVAnalyticsUserIdentity`): nullopt is nil.
struct KVAnalyticsUserIdentity {
  std::optional<std::string> userID;
  std::optional<std::string> accountID;
  std::optional<std::string> actorID;
  std::optional<std::string> appUID;
  std::optional<std::string> analyticsClaim;
  bool operator==(const KVAnalyticsUserIdentity&) const = default;
};

/// The object form of the record: the same five fields.
class KVAnalyticsUserIdentityObject final : public platform::Object {
 public:
  /// `initWithStruct:`.
  explicit KVAnalyticsUserIdentityObject(const KVAnalyticsUserIdentity& identity) { updateFrom(identity); }
  /// A copy of the five fields.
  [[nodiscard]] KVAnalyticsUserIdentity asStruct() const { return identity_; }
  /// Replaces all five fields.
  void updateFrom(const KVAnalyticsUserIdentity& identity) { identity_ = identity; }

  [[nodiscard]] std::string className() const override { return "KVAnalyticsUserIdentityObject"; }
  /// Another instance of this class with pairwise equal fields (two nil fields are equal).
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override;

 private:
  KVAnalyticsUserIdentity identity_;
};

/// `value` with every "^" removed.
[[nodiscard]] std::string KVAnalyticsIdentityPart(std::string_view value);

/// The app identity of a field dictionary: "app_id^app_ver^session_id^bundle_id^consent_state"
/// (a missing or non-text field is an empty part).
[[nodiscard]] std::string KVAnalyticsSerializeAppIdentity(const platform::Dictionary& fields);
/// "device_id^family_device_id^os_build_number".
[[nodiscard]] std::string KVAnalyticsSerializeDeviceIdentity(std::string_view deviceID, std::string_view familyDeviceID,
                                                             std::string_view osBuildNumber);
/// Five parts; a nil field is an empty part.
[[nodiscard]] std::string KVAnalyticsSerializeUserIdentity(const KVAnalyticsUserIdentity& identity);

/// With at least four parts: "app_id", "app_ver", "session_id", "bundle_id"; "build_num" when
/// app_ver is "<version> (<build>)"; "consent_state" when a fifth part is non-empty. Fewer parts
/// give an empty dictionary.
[[nodiscard]] platform::Ref<platform::Dictionary> KVAnalyticsParseAppIdentity(std::string_view identity);
/// "device_id", "family_device_id", "os_build_number" for the parts present, in order.
[[nodiscard]] platform::Ref<platform::Dictionary> KVAnalyticsParseDeviceIdentity(std::string_view identity);
/// With more than four parts the five fields in order (empty parts are empty texts); otherwise all
/// nil.
[[nodiscard]] KVAnalyticsUserIdentity KVAnalyticsParseUserIdentity(std::string_view identity);

/// Missing-identity test: the text is empty or is the serialized form of an all-nil identity.
[[nodiscard]] bool KVAnalyticsIsIdentityMissing(std::string_view identity);

// ---------------------------------------------------------------------------------------------
// App identity

/// Registry signatures: socket 0x31D752CC's two functions (make the shared session id provider;
/// answer its id), socket 0x4A89EF0A's consent state and socket 0x22F63603's app id.
using KVAnalyticsSessionIdEnsureFunction = void();
using KVAnalyticsSessionIdFunction = std::string();
using KVAnalyticsConsentStateFunction = uint64_t();
using KVAnalyticsAppIDFunction = std::string();

/// The app identity cache: the field dictionary and its text, redone only when the session id,
/// consent state or app id differ from the ones it holds. Thread-safe (one mutex).
class KVAnalyticsAppIdentityCache {
 public:
  /// `appVersion` is app_ver ("" when unknown); `bundleID` the bundle identifier ("(unknown)"
  /// when empty).
  KVAnalyticsAppIdentityCache(std::string appVersion, std::string bundleID);
  /// The text for these values; nullopt consent leaves its part empty.
  [[nodiscard]] std::string identity(const std::string& sessionID, const std::optional<std::string>& consentState,
                                     const std::string& appID);
  /// How often the text was built (tests).
  [[nodiscard]] int serializations() const;

 private:
  mutable platform::Mutex mutex_;
  platform::Ref<platform::MutableDictionary> fields_ KV_GUARDED_BY(mutex_);
  std::optional<std::string> sessionID_ KV_GUARDED_BY(mutex_);
  std::optional<std::string> consentState_ KV_GUARDED_BY(mutex_);
  std::optional<std::string> appID_ KV_GUARDED_BY(mutex_);
  std::string serialized_ KV_GUARDED_BY(mutex_);
  int serializations_ KV_GUARDED_BY(mutex_) = 0;
};

/// The session id of socket 0x31D752CC's second function; "" when the socket is empty.
[[nodiscard]] std::string KVAnalyticsCurrentSessionID();
/// The process's app identity: session id, consent state (socket 0x4A89EF0A, as decimal text; nil
/// when empty) and app id (socket 0x22F63603, else Info.plist "HalvernLoggingAppID") read on every
/// call; app_ver `KVAppVersionAndBuild` and the main bundle's identifier fixed at the first call.
[[nodiscard]] std::string KVAnalyticsAppIdentity();

// ---------------------------------------------------------------------------------------------
// Device identity

/// The records of sockets 0x6B54701E (device id) and 0x2AF2E26F (family device id).
[[nodiscard]] std::span<const FunctionRecord> KVAnalyticsDeviceIDProviderRecords();
[[nodiscard]] std::span<const FunctionRecord> KVAnalyticsFamilyDeviceIDProviderRecords();

/// A device-id getter over one provider socket: a value once obtained is kept; until then each
/// call starts the provider and waits for its answer at most the given time, counting
/// "<prefix>.nil.read_plugin.nil" (empty socket), "<prefix>.nil.read_task.time_out" (no answer in
/// time) or "<prefix>.nil.read_socket.nil" (answered nil). Thread-safe; callers wait in turn.
class KVAnalyticsDeviceIDGetter {
 public:
  using ProviderRecords = std::span<const FunctionRecord> (*)();
  KVAnalyticsDeviceIDGetter(ProviderRecords providerRecords, std::string counterPrefix);
  /// The id, or nullopt when none was obtained by this call.
  [[nodiscard]] std::optional<std::string> deviceID(int64_t timeoutMillis);

 private:
  ProviderRecords providerRecords_;
  std::string noPluginCounter_, timeOutCounter_, nilAnswerCounter_;
  platform::Mutex mutex_;
  std::optional<std::string> cached_ KV_GUARDED_BY(mutex_);
};

/// The shared getters of sockets 0x6B54701E ("device_id") and 0x2AF2E26F ("family_device_id"),
/// waiting the shared settings' `deviceIDRetrieveTimeThresholdInMilliseconds`.
[[nodiscard]] std::optional<std::string> KVAnalyticsDeviceID();
[[nodiscard]] std::optional<std::string> KVAnalyticsFamilyDeviceID();
/// The device identity, built once per process from the two ids and the OS build.
[[nodiscard]] std::string KVAnalyticsDeviceIdentity();

// ---------------------------------------------------------------------------------------------
// Logged-in user

/// The setter's normalisation: all of user, account, actor and app uid nil → user "0"; an app uid
/// clears the user id; two real (non-nil, not "0") and different account and actor ids clear it;
/// one real id, or two equal ones, replace a nil or "0" user id (the account id first); none
/// real → a nil user id becomes "0".
[[nodiscard]] KVAnalyticsUserIdentity KVAnalyticsNormalizedUserIdentity(KVAnalyticsUserIdentity identity);

/// The logged-in identity and its text, persisted in a user-defaults domain under
/// "KVAnalyticsCurrentLoggedInUserIdentityDict" ({"uid", "account_id", "actor_id", "app_uid",
/// "analytics_claim"}), "KVAnalyticsCurrentLoggedInUserIdentity" (the user id; older versions kept
/// the dictionary there) and "KVAnalyticsCurrentLoggedInUserAnalyticsClaimKey". Loaded, normalised,
/// on first use. Readers share a read-write lock; setting takes it exclusively.
class KVAnalyticsLoggedInUser {
 public:
  /// Over `defaults`; null means the standard defaults, looked up at each use.
  explicit KVAnalyticsLoggedInUser(platform::Ref<platform::UserDefaults> defaults = nullptr);
  /// The process's instance over the standard defaults.
  [[nodiscard]] static KVAnalyticsLoggedInUser& shared();

  [[nodiscard]] KVAnalyticsUserIdentity identity();
  [[nodiscard]] std::string serializedIdentity();
  /// Nothing when equal to the current record; otherwise the normalised record becomes current
  /// and the three keys are written and synchronised.
  void setIdentity(const KVAnalyticsUserIdentity& identity);
  /// What the defaults hold, as stored (not normalised).
  [[nodiscard]] KVAnalyticsUserIdentity storedIdentity() const;

 private:
  [[nodiscard]] platform::Ref<platform::UserDefaults> defaults() const;
  void loadOnce();

  platform::Ref<platform::UserDefaults> defaults_;
  platform::dispatch::OnceFlag loaded_;
  platform::SharedMutex mutex_;
  KVAnalyticsUserIdentity current_ KV_GUARDED_BY(mutex_);
  std::string serialized_ KV_GUARDED_BY(mutex_);
};

/// The current serialized user identity of the shared logged-in user.
[[nodiscard]] std::string KVAnalyticsCurrentSerializedUserIdentity();
/// Socket 0x53F23ABC's third function: the extension's current user identity.
using KVAnalyticsCurrentUserIdentityFunction = KVAnalyticsUserIdentity();
/// The current user identity of the extension (`KVAnalyticsCurrentUserIdentity`): socket
/// 0x53F23ABC's third function; all fields nil when the socket is empty.
[[nodiscard]] KVAnalyticsUserIdentity KVAnalyticsCurrentUserIdentity();
/// The logged-in identity getter: `serialized` parsed when given, else what the standard defaults
/// hold.
[[nodiscard]] KVAnalyticsUserIdentity KVAnalyticsLoggedInUserIdentity(const std::optional<std::string>& serialized);
/// Logged-out test: YES unless the user, account, actor or app uid of the identity (parsed, or the
/// shared logged-in one when nullopt) is non-empty and not "0".
[[nodiscard]] bool KVAnalyticsIsLoggedOut(const std::optional<std::string>& serializedUserIdentity);

// ---------------------------------------------------------------------------------------------
// Session, requests and per-event rules

/// New analytics session: socket 0x31D752CC's first function, then the session id as the crash
/// annotation "session_id".
void KVAnalyticsStartNewSession();

/// Socket 0x70132697's function: the ACS claim for an account id, nullopt for none.
using KVAnalyticsACSClaimFunction = std::optional<std::string>(const std::optional<std::string>& accountID);

/// The identity members of upload requests, the one builder of both the batches' identity and the
/// payload's "config" block: {"app_uid"} when the app uid is set (non-empty), else {"account_id",
/// "actor_id"} when both are set, else {"uid": the user id, "0" when it is unset or empty}. So a
/// logged-out payload says "uid": "0" in its config and in every batch alike, where the two
/// blocks were once built by separate rules ("config" took an empty user id as set).
[[nodiscard]] platform::Ref<platform::MutableDictionary> KVAnalyticsRequestIdentityMembers(
    const KVAnalyticsUserIdentity& identity);

/// The identity block of upload requests, from the serialized user identity (the logged-in one
/// when nullopt): `KVAnalyticsRequestIdentityMembers`; with
/// `attachACSClaimToBatches`, a claim requested through socket 0x70132697; "claims" holds the
/// identity's analytics claim, then the requested claim, each when present.
[[nodiscard]] platform::Ref<platform::Dictionary> KVAnalyticsRequestIdentity(
    const std::optional<std::string>& serializedUserIdentity, const KVAnalyticsExperimentValues& settings);

/// Federation membership over the settings' event sets.
[[nodiscard]] bool KVAnalyticsIsEventFullyFederated(const KVAnalyticsExperimentValues& settings, std::string_view name);
[[nodiscard]] bool KVAnalyticsIsEventPartiallyFederated(const KVAnalyticsExperimentValues& settings,
                                                        std::string_view name);
[[nodiscard]] bool KVAnalyticsIsEventFederated(const KVAnalyticsExperimentValues& settings, std::string_view name);
[[nodiscard]] bool KVAnalyticsIsFederatedEventListEmpty(const KVAnalyticsExperimentValues& settings);
[[nodiscard]] bool KVAnalyticsIsEventDeidentified(const KVAnalyticsExperimentValues& settings, std::string_view name);

/// Masks a de-identified, non-federated event's identities in place: the app identity loses its
/// session id, the device identity its two ids, the user identity's non-nil ids become "0" (the
/// claim stays); each only when present. Counts "event.deidentified". True when masked.
bool KVAnalyticsMaskIdentities(const KVAnalyticsExperimentValues& settings, const std::string& eventName,
                               KVStructuredLogEventMetadata& metadata);

/// Socket 0x385CD837's function: (event name, payload, metadata) handed to on-device storage.
using KVAnalyticsFederatedStorageFunction = void(const std::string& eventName,
                                                 const platform::Ref<platform::Dictionary>& payload,
                                                 const KVStructuredLogEventMetadata& metadata);
/// The federated-storage capture: offers fully and partially federated events and "1852" to
/// socket 0x385CD837 and answers YES (captured, never uploaded) for fully federated events only.
bool KVAnalyticsCaptureEventForFederatedOnDeviceStorage(const KVAnalyticsExperimentValues& settings,
                                                        const std::string& eventName,
                                                        const platform::Ref<platform::Dictionary>& payload,
                                                        const KVStructuredLogEventMetadata& metadata);

/// The data-quality beacon's counts: which captures must be followed by the two data-quality
/// events. One per core logger, used on its analytics queue.
class KVAnalyticsDataQualityBeacon {
 public:
  /// After each capture, with the beacon interval n and the event's user identity: true when the
  /// two events are due (n ≥ 1, the running total ≡ 1 mod n, a logged-in user, and
  /// `enableDataQualityExperiment`).
  bool recordCapture(int64_t interval, const std::string& serializedUserIdentity, bool experimentEnabled);
  [[nodiscard]] int64_t totalNumberOfEventsLoggedInAppSession() const { return total_; }
  [[nodiscard]] int64_t numberOfTimesDQLoggingSkippedForLoggedOutUser() const { return skipped_; }

 private:
  int64_t total_ = 0;
  int64_t skipped_ = 0;
};

/// The payload of "velmar_data_quality_batch" and "velmar_data_quality_stream".
[[nodiscard]] platform::Ref<platform::Dictionary> KVAnalyticsDataQualityPayload();
