// What the access library reports about its work: V2 events (one per target item and outcome,
// plus operation and result records) and privacy events to an injected event logger, and one
// performance marker per public operation, annotated with the request's shape. Also the rule that
// tells a real failure from an expected outcome (a missing item, an unavailable keychain, a rejected
// caller), and the serialisable form of error lists that travels with event 12.
//
// Nothing here ever sees an auth token: events carry indices, the log data and error texts;
// privacy events the user id as a number; annotations the request's shape.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/objects/object.h"
#include "session/accesslibrary/access_requests.h"

/// The V2 events (`FXAccessLibraryEventV2`); the records they carry are described at
/// FXAccessLibraryLogger.
enum : int64_t {
  FXEventV2TargetRejected = 0,         // a rule dropped a target or an invalid item; a denied caller (then 9)
  FXEventV2FetchStarted = 1,           // per target
  FXEventV2ItemFetched = 2,            // per returned item
  FXEventV2RemoveTargetFailed = 3,
  FXEventV2RemoveStarted = 4,          // per target
  FXEventV2RemoveTargetSucceeded = 5,
  FXEventV2SaveTargetFailed = 6,       // also: invalid saved item, several targets, no user id
  FXEventV2SaveStarted = 7,            // per target
  FXEventV2SaveTargetSucceeded = 8,
  FXEventV2CallerDenied = 9,           // per target
  FXEventV2LockedReadRetried = 10,     // per target of the read
  FXEventV2MigrationFailed = 11,       // the accessibility migration could not update a target
  FXEventV2FetchFailed = 12,           // rejected by the rules (operation) or real failures (result)
  FXEventV2FetchPerformed = 13,        // operation
  FXEventV2FetchSucceeded = 14,        // result
  FXEventV2SaveFailed = 15,
  FXEventV2SavePerformed = 16,         // operation
  FXEventV2SaveSucceeded = 17,
  FXEventV2RemoveFailed = 18,
  FXEventV2RemovePerformed = 19,       // operation
  FXEventV2RemoveSucceeded = 20,
};

/// The markers of the public operations (`FXMarkerEvent`).
enum class FXMarkerEvent : int64_t { fetch = 0, save = 1, remove = 2 };
inline constexpr int32_t kFXFetchMarkerID = 0x332134AD;   // module 13089, marker 13485
inline constexpr int32_t kFXSaveMarkerID = 0x3321363D;    // module 13089, marker 13885
inline constexpr int32_t kFXRemoveMarkerID = 0x33213743;  // module 13089, marker 14147
[[nodiscard]] int32_t FXMarkerIDForEvent(FXMarkerEvent event);
/// The marker logger the library names: the default one.
inline constexpr int64_t kFXMarkerLoggerKey = -1;

inline constexpr const char* kFXEventVersion = "0.1";
inline constexpr const char* kFXPrivacyEventVersion = "1.0";
inline constexpr const char* kFXErrorsNotSerializable = "ERRORS_NOT_SERIALIZABLE";

/// The event logger the library is given (`FXAccessLibraryLoggerProtocol`); it lives outside
/// this program, so what it does with the events is its own business.
class FXAccessLibraryEventLogger {
 public:
  virtual ~FXAccessLibraryEventLogger() = default;
  virtual void logEventV2(int64_t event, int64_t appSource, int64_t credentialSource, int64_t deviceItemType,
                          int64_t itemKind, const std::shared_ptr<FXAccessLibraryLogData>& logData,
                          const std::string& versionID, const platform::Ref<platform::Dictionary>& debugTestData) = 0;
  virtual void logPrivacyEvent(int64_t appSource, int64_t credentialSource, int64_t targetCredentialUID,
                               const std::string& callerName, const std::string& versionID) = 0;
};

/// Builds and forwards the library's events and markers. Records:
///  - per target: an account keychain query gives (its app, its kind, 0, kind 0), a device one
///    (its app, 0, its type, kind 1); other queries are not logged;
///  - operation: (4, 0, 1, kind 0 for an account request query, else 1);
///  - fetch result: the first item's (app, kind, 0, 0) or (4, 2, 0, 0) for accounts; (app, 0, type,
///    1) or (4, 0, 1, 1) for devices.
/// Holds nothing but the event logger; a null one makes every event go nowhere (markers are still
/// sent). Any thread.
class FXAccessLibraryLogger {
 public:
  explicit FXAccessLibraryLogger(std::shared_ptr<FXAccessLibraryEventLogger> logger) : logger_(std::move(logger)) {}

  /// Forwards one event with version "0.1" and the debug dictionary of the event.
  void logAccessLibraryEventWithEventV2(int64_t event, int64_t appSource, int64_t credentialSource,
                                        int64_t deviceItemType, int64_t itemKind,
                                        const std::shared_ptr<FXAccessLibraryLogData>& logData) const;
  /// The per-target record of one keychain query.
  void logAccessLibraryEventWithEventV2(int64_t event, const FXKeychainQuery& query,
                                        const std::shared_ptr<FXAccessLibraryLogData>& logData) const;
  /// The per-target record of each query, in order.
  void logAccessLibraryEventWithEventV2(int64_t event, const FXKeychainQueries& queries,
                                        const std::shared_ptr<FXAccessLibraryLogData>& logData) const;
  /// The operation record of a request query.
  void logOperationEventV2(int64_t event, const FXRequestQuery& query,
                           const std::shared_ptr<FXAccessLibraryLogData>& logData) const;
  /// One account event per (app flag, credential flag) pair of the sets, both ascending.
  void logEventV2WithAppSource(int64_t event, int64_t appFlags, int64_t credentialFlags,
                               const std::shared_ptr<FXAccessLibraryLogData>& logData,
                               const std::string& versionID) const;
  /// `logEventV2WithAppSource` with version "0.1".
  void logLegacyAuthTokenEventWithEvent(int64_t event, int64_t appFlags, int64_t credentialFlags,
                                        const std::shared_ptr<FXAccessLibraryLogData>& logData) const;
  /// Forwards a privacy event with version "1.0".
  void logPrivacyAccessLibraryEvent(int64_t appSource, int64_t credentialSource, int64_t targetCredentialUID,
                                    const std::string& callerName) const;

  /// Starts the event's marker (instance key from the log data, which also makes its waterfall id)
  /// and annotates, in order: is_async, item_type, the query's source key, platform, app_id,
  /// account_type, waterfall_id, log_location, is_legacy.
  void mrkLogStartWithEvent(FXMarkerEvent event, const std::shared_ptr<FXAccessLibraryLogData>& logData,
                            const FXRequestQuery& query, bool isAsync, bool isLegacy) const;
  /// The same for an account request query made from the sets and user id.
  void mrkLogStartWithEvent(FXMarkerEvent event, const std::optional<std::string>& userID,
                            const std::shared_ptr<FXAccessLibraryLogData>& logData, int64_t appFlags,
                            int64_t credentialFlags, bool isAsync, bool isLegacy) const;
  /// Ends the marker with action 2 (success) or 3.
  void mrkLogEndWithEvent(FXMarkerEvent event, const std::shared_ptr<FXAccessLibraryLogData>& logData,
                          bool isSuccess) const;

  /// True when no error of the list is a real failure (an empty list is success).
  [[nodiscard]] static bool isSuccessWithErrors(const FXErrors& errors);
  /// Keychain statuses (either keychain domain) other than not found (-25300), not available
  /// (-25291), I/O (-36) and 0; the library's codes 1 and above 5; any other domain. Null is none.
  [[nodiscard]] static bool isTrueFXALFailure(const platform::Ref<platform::Error>& error);
  /// {"domain", "code" (decimal text), "description", "userInfo"} for each real failure, in order.
  [[nodiscard]] static platform::Ref<platform::Array> sanitizeErrors(const FXErrors& errors);
  /// Event 12: the sanitised log-data errors as pretty JSON text under "errors", or
  /// "ERRORS_NOT_SERIALIZABLE"; other events: the log-data error's description under "errors"
  /// when it has one. Then the caller name under "caller_name" when there is one.
  [[nodiscard]] static platform::Ref<platform::MutableDictionary> getDebugTestDataForEvent(
      int64_t event, const FXAccessLibraryLogData& logData);

  // Handler logging.
  /// When not successful, the log data's error becomes the list's last; then the per-target event.
  void logEventWithType(int64_t event, const FXKeychainQuery& query, bool isSuccess, const FXErrors& errors,
                        const std::shared_ptr<FXAccessLibraryLogData>& logData) const;
  /// 8 or 6 by `isSuccess`, then 17 or 15 by the whole list.
  void logSaveEventWithQuery(const FXKeychainQuery& query, bool isSuccess, const FXErrors& errors,
                             const std::shared_ptr<FXAccessLibraryLogData>& logData) const;
  /// 5 or 3 by `isSuccess`, then 20 or 18 by the whole list.
  void logRemoveEventWithQuery(const FXKeychainQuery& query, bool isSuccess, const FXErrors& errors,
                               const std::shared_ptr<FXAccessLibraryLogData>& logData) const;
  /// Event 2 per item (account items also a privacy event), the errors into the log data when
  /// there was a real failure, then the result record as 14 or 12. `queryType` is the request's.
  void logFetchEventWithItems(const std::vector<platform::Ref<FXItem>>& items, const FXErrors& errors,
                              int64_t queryType, const std::shared_ptr<FXAccessLibraryLogData>& logData) const;

 private:
  struct OutcomeEvents {
    int64_t targetSucceeded, targetFailed, endedClean, endedWithFailures;
  };
  // The target's own outcome by `isSuccess`, then the operation's by the whole error list.
  void logTargetAndOutcome(const FXKeychainQuery& query, bool isSuccess, const FXErrors& errors,
                           const std::shared_ptr<FXAccessLibraryLogData>& logData, const OutcomeEvents& events) const;

  std::shared_ptr<FXAccessLibraryEventLogger> logger_;
};
