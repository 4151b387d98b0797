// Events, privacy events and markers of the access library, and its failure classification.
#include "session/accesslibrary/access_logger.h"

#include <cstdio>
#include <set>

#include "foundation/process_environment.h"
#include "perfmarkers/mrk.h"
#include "platform/formats/json.h"
#include "platform/keychain/keychain.h"
#include "session/keychain/key_coffer.h"

using platform::Id;
using platform::Ref;

namespace {

// Operation-level events do not belong to one item, so they carry this app source and the device
// item type below it. The same two values fill in the closing event of a fetch that returned no
// items.
constexpr int64_t kOperationAppSource = 4;
constexpr int64_t kOperationDeviceItemType = 1;
// Credential source reported when an account fetch ends with no account item to take it from.
constexpr int64_t kEmptyAccountResultCredentialSource = FXCredentialSourceAdminedAccount;
constexpr int16_t kMarkerActionSuccess = 2;
constexpr int16_t kMarkerActionFailure = 3;

// Keychain outcomes that are expected rather than failures: success, no item, the keychain not
// available, and I/O trouble the next call may not have.
constexpr int64_t kErrSecNotAvailable = -25291;

// `format` must hold exactly one `%d`: the count is cast to `int` to match it. Output longer than
// 63 characters is cut by `snprintf`, not overrun.
std::string formatCount(const char* format, size_t count) {
  char text[64];
  std::snprintf(text, sizeof text, format, static_cast<int>(count));
  return text;
}

// The account families of the queries' apps: the one name, or "multi_account_type_%d".
std::string accountTypeAnnotation(const FXKeychainQueries& queries) {
  // The set collapses duplicates, so several apps of one family still yield that family's own
  // name. Apps without a family name are not counted.
  std::set<std::string> families;
  for (const auto& query : queries) {
    if (std::optional<std::string> family = FXAccountTypeString(query->appSource())) families.insert(*family);
  }
  if (families.size() == 1) return *families.begin();
  // Reached for zero families as well as for several: two distinct names give
  // "multi_account_type_2", and no name at all gives "multi_account_type_0".
  return formatCount("multi_account_type_%d", families.size());
}

// Only missing text becomes null; an empty string stays a string.
Id textOrNull(const std::optional<std::string>& text) { return text ? Id(platform::str(*text)) : nullptr; }

}  // namespace

// Start and end logging both take the marker ID from here, so one event maps to the same marker in
// both calls. A value outside the three cases falls through to the fetch marker.
int32_t FXMarkerIDForEvent(FXMarkerEvent event) {
  switch (event) {
    case FXMarkerEvent::fetch: return kFXFetchMarkerID;
    case FXMarkerEvent::save: return kFXSaveMarkerID;
    case FXMarkerEvent::remove: return kFXRemoveMarkerID;
  }
  return kFXFetchMarkerID;
}

// --- Events --------------------------------------------------------------------------------------

void FXAccessLibraryLogger::logAccessLibraryEventWithEventV2(
    int64_t event, int64_t appSource, int64_t credentialSource, int64_t deviceItemType, int64_t itemKind,
    const std::shared_ptr<FXAccessLibraryLogData>& logData) const {
  // Checked before the debug data is built, so a library without an event logger does no work
  // here.
  if (!logger_) return;
  // The debug builder takes the log data by reference, so null log data gets an empty dictionary
  // instead.
  auto debug = logData ? getDebugTestDataForEvent(event, *logData) : platform::MutableDictionary::make();
  logger_->logEventV2(event, appSource, credentialSource, deviceItemType, itemKind, logData, kFXEventVersion, debug);
}

void FXAccessLibraryLogger::logAccessLibraryEventWithEventV2(
    int64_t event, const FXKeychainQuery& query, const std::shared_ptr<FXAccessLibraryLogData>& logData) const {
  // The query's runtime type picks the event's shape: account queries send 0 as device item type,
  // device queries send the missing credential source, and a query of neither type logs nothing.
  if (auto account = dynamic_cast<const FXAccountKeychainQuery*>(&query)) {
    logAccessLibraryEventWithEventV2(event, account->appSource(), account->credentialSource(), 0,
                                     FXAccessLibraryItemTypeAccount, logData);
  } else if (auto device = dynamic_cast<const FXDeviceKeychainQuery*>(&query)) {
    logAccessLibraryEventWithEventV2(event, device->appSource(), FXCredentialSourceMissing, device->itemType(),
                                     FXAccessLibraryItemTypeDevice, logData);
  }
}

void FXAccessLibraryLogger::logAccessLibraryEventWithEventV2(
    int64_t event, const FXKeychainQueries& queries, const std::shared_ptr<FXAccessLibraryLogData>& logData) const {
  // Logs one event per non-null query. All of them share the same log data, so an error stored
  // there shows up in the debug data of each one.
  for (const auto& query : queries) {
    if (query) logAccessLibraryEventWithEventV2(event, *query, logData);
  }
}

void FXAccessLibraryLogger::logOperationEventV2(int64_t event, const FXRequestQuery& query,
                                                const std::shared_ptr<FXAccessLibraryLogData>& logData) const {
  // Anything that is not an account request query is logged as a device operation. App source and
  // device item type are fixed values here, for accounts too, because the event describes the
  // operation and not an item.
  const bool account = dynamic_cast<const FXAccountRequestQuery*>(&query) != nullptr;
  logAccessLibraryEventWithEventV2(event, kOperationAppSource, FXCredentialSourceMissing, kOperationDeviceItemType,
                                   account ? FXAccessLibraryItemTypeAccount : FXAccessLibraryItemTypeDevice, logData);
}

void FXAccessLibraryLogger::logEventV2WithAppSource(int64_t event, int64_t appFlags, int64_t credentialFlags,
                                                    const std::shared_ptr<FXAccessLibraryLogData>& logData,
                                                    const std::string& versionID) const {
  if (!logger_) return;
  // The loops nest, so app flags and credential flags are combined: two apps with three credential
  // kinds make six events.
  FXForEachAppFlag(appFlags, [&](int64_t appFlag) {
    FXForEachCredentialFlag(credentialFlags, [&](int64_t credentialFlag) {
      // Built inside the inner loop so that each event gets its own mutable dictionary.
      auto debug = logData ? getDebugTestDataForEvent(event, *logData) : platform::MutableDictionary::make();
      logger_->logEventV2(event, singleBitIndex(appFlag), FXCredentialSourceForFlag(credentialFlag), 0,
                          FXAccessLibraryItemTypeAccount, logData, versionID, debug);
    });
  });
}

void FXAccessLibraryLogger::logLegacyAuthTokenEventWithEvent(
    int64_t event, int64_t appFlags, int64_t credentialFlags,
    const std::shared_ptr<FXAccessLibraryLogData>& logData) const {
  logEventV2WithAppSource(event, appFlags, credentialFlags, logData, kFXEventVersion);
}

void FXAccessLibraryLogger::logPrivacyAccessLibraryEvent(int64_t appSource, int64_t credentialSource,
                                                         int64_t targetCredentialUID,
                                                         const std::string& callerName) const {
  if (!logger_) return;
  logger_->logPrivacyEvent(appSource, credentialSource, targetCredentialUID, callerName, kFXPrivacyEventVersion);
}

// --- Markers -------------------------------------------------------------------------------------

void FXAccessLibraryLogger::mrkLogStartWithEvent(FXMarkerEvent event,
                                                 const std::shared_ptr<FXAccessLibraryLogData>& logData,
                                                 const FXRequestQuery& query, bool isAsync, bool isLegacy) const {
  // The instance key that ties a marker's start to its end lives in the log data. Without it no
  // marker is started, and `mrkLogEndWithEvent` makes the same check, so neither half is logged
  // alone.
  if (!logData) return;
  const std::optional<std::string> logLocation = logData->logLocation();
  const std::string waterfallID = logData->waterfallID();
  const int32_t instanceKey = logData->instanceKey();
  const int32_t markerID = FXMarkerIDForEvent(event);
  // Read before the annotations are gathered, so the time spent building them counts as part of
  // the marked span.
  const int64_t now = halvern::perflogger::mrkSharedLogger(kFXMarkerLoggerKey)->currentMonotonicTimestamp();
  mrkMarkerStart(kFXMarkerLoggerKey, markerID, instanceKey, now, 0);

  const char* itemType = query.mrkItemType();
  const char* sourceKeyName = query.mrkSourceKeyName();
  const std::optional<std::string> sourceKeyValue = query.mrkSourceKeyValue();
  const std::string accountType = accountTypeAnnotation(query.keychainQueries());
  // The marker has to be started first, since the annotations attach to the same marker ID and
  // instance key. The block captures this function's locals by reference, so it must run before
  // the function returns.
  mrkMarkerAnnotateWithBlock(kFXMarkerLoggerKey, markerID, instanceKey, [&](const MRKAnnotationAdder& add) {
    add("is_async", platform::boolean(isAsync));
    add("item_type", platform::str(itemType));
    // The query supplies the annotation's name as well as its value, so the key can differ between
    // query kinds.
    add(sourceKeyName, textOrNull(sourceKeyValue));
    add("platform", platform::str("iOS"));
    add("app_id", platform::str(foundation::KVAppIDFromInfoPlist()));
    add("account_type", platform::str(accountType));
    add("waterfall_id", platform::str(waterfallID));
    add("log_location", textOrNull(logLocation));
    add("is_legacy", platform::boolean(isLegacy));
  });
}

void FXAccessLibraryLogger::mrkLogStartWithEvent(FXMarkerEvent event, const std::optional<std::string>& userID,
                                                 const std::shared_ptr<FXAccessLibraryLogData>& logData,
                                                 int64_t appFlags, int64_t credentialFlags, bool isAsync,
                                                 bool isLegacy) const {
  // A temporary query built from the flags and user ID lets this form share the annotation code of
  // the overload above. It is used only for the duration of the call.
  FXAccountRequestQuery query(appFlags, credentialFlags, userID);
  mrkLogStartWithEvent(event, logData, query, isAsync, isLegacy);
}

// Pass the same event and the same log data as at the start: marker ID and instance key together
// select the marker to close.
void FXAccessLibraryLogger::mrkLogEndWithEvent(FXMarkerEvent event,
                                               const std::shared_ptr<FXAccessLibraryLogData>& logData,
                                               bool isSuccess) const {
  if (!logData) return;
  const int64_t now = halvern::perflogger::mrkSharedLogger(kFXMarkerLoggerKey)->currentMonotonicTimestamp();
  mrkMarkerEndWithArguments(kFXMarkerLoggerKey, FXMarkerIDForEvent(event), logData->instanceKey(),
                            isSuccess ? kMarkerActionSuccess : kMarkerActionFailure, now);
}

// --- Failures ------------------------------------------------------------------------------------

bool FXAccessLibraryLogger::isTrueFXALFailure(const Ref<platform::Error>& error) {
  if (!error) return false;
  const std::string& domain = error->domain();
  const long long code = error->code();
  if (domain == platform::keychain::kOSStatusErrorDomain || domain == KeyCofferErrorDomain) {
    // Both keychain domains share this list of expected codes. For example, -25300 (item not
    // found) and 0 are not failures, while a refused authentication is.
    return code != platform::keychain::errSecItemNotFound && code != kErrSecNotAvailable &&
           code != platform::keychain::errSecIO && code != 0;
  }
  // Traced through the range check: code 3 is expected, while 1, 6 and -1 count as failures.
  if (domain == FXAccessLibraryErrorDomain) {
    // 0 and 2 to 5 are outcomes the caller asked for or must expect (the library went away, the
    // caller is not allowed, a malformed save, an expired saved token). A code this library never
    // makes, a negative one included, is counted as a failure rather than hidden.
    return !(code == FXAccessLibraryErrorContextReleased ||
             (code >= FXAccessLibraryErrorUnallowedCaller && code <= FXAccessLibraryErrorExpiredSavedToken));
  }
  // Errors from other domains are failures whatever their code, 0 included.
  return true;
}

// An empty list is a success, and so is one holding only null entries or expected outcomes. A
// single true failure anywhere makes the whole operation fail.
bool FXAccessLibraryLogger::isSuccessWithErrors(const FXErrors& errors) {
  for (const auto& error : errors) {
    if (isTrueFXALFailure(error)) return false;
  }
  return true;
}

Ref<platform::Array> FXAccessLibraryLogger::sanitizeErrors(const FXErrors& errors) {
  auto sanitized = platform::marr();
  for (const auto& error : errors) {
    // This also drops null entries, which the dereferences below rely on.
    if (!isTrueFXALFailure(error)) continue;
    sanitized->addObject(platform::dict({
        {"domain", error->domain()},
        {"code", std::to_string(error->code())},
        {"description", error->description()},
        {"userInfo", error->userInfo() ? Ref<platform::Dictionary>(error->userInfo()) : platform::Dictionary::make()},
    }));
  }
  return sanitized;
}

Ref<platform::MutableDictionary> FXAccessLibraryLogger::getDebugTestDataForEvent(int64_t event,
                                                                               const FXAccessLibraryLogData& logData) {
  auto debug = platform::MutableDictionary::make();
  // A failed fetch reports its whole error list, other events only the single stored error. Both
  // are read from the log data, so callers must store them before logging the event.
  if (event == FXEventV2FetchFailed) {
    Ref<platform::Array> sanitized = sanitizeErrors(logData.errors());
    // Each entry carries its error's `userInfo` unchanged, and that may hold values JSON cannot
    // express. One such value makes the whole array invalid, and the fixed text is sent in its
    // place.
    if (platform::JSONSerialization::isValidJSONObject(sanitized)) {
      debug->setObject(platform::str(platform::JSONSerialization::stringWithJSONObject(
                           sanitized, platform::JSONSerialization::kWritingPrettyPrinted)),
                       "errors");
    } else {
      debug->setObject(platform::str(kFXErrorsNotSerializable), "errors");
    }
  } else if (Ref<platform::Error> error = logData.error()) {
    // An error with an empty description adds no "errors" key.
    if (std::string text = error->description(); !text.empty()) debug->setObject(platform::str(text), "errors");
  }
  if (std::optional<std::string> caller = logData.callerName(); caller && !caller->empty()) {
    debug->setObject(platform::str(*caller), "caller_name");
  }
  return debug;
}

// --- Handler logging -----------------------------------------------------------------------------

void FXAccessLibraryLogger::logEventWithType(int64_t event, const FXKeychainQuery& query, bool isSuccess,
                                             const FXErrors& errors,
                                             const std::shared_ptr<FXAccessLibraryLogData>& logData) const {
  // Stored before the event is logged because the debug data reads it from there. The last error
  // stands for the failure; a failure with an empty list clears the stored error, and a success
  // leaves it untouched.
  if (!isSuccess && logData) logData->setError(errors.empty() ? nullptr : errors.back());
  logAccessLibraryEventWithEventV2(event, query, logData);
}

// Logs two events: the first for this target, from `isSuccess`, the second for the operation, from
// the whole error list. They can disagree: a target that failed only with item not found logs
// `targetFailed`, then `endedClean`. A target that succeeded after an earlier true failure logs
// `targetSucceeded`, then `endedWithFailures`.
void FXAccessLibraryLogger::logTargetAndOutcome(const FXKeychainQuery& query, bool isSuccess, const FXErrors& errors,
                                                const std::shared_ptr<FXAccessLibraryLogData>& logData,
                                                const OutcomeEvents& events) const {
  logEventWithType(isSuccess ? events.targetSucceeded : events.targetFailed, query, isSuccess, errors, logData);
  const bool success = isSuccessWithErrors(errors);
  logEventWithType(success ? events.endedClean : events.endedWithFailures, query, success, errors, logData);
}

void FXAccessLibraryLogger::logSaveEventWithQuery(const FXKeychainQuery& query, bool isSuccess,
                                                  const FXErrors& errors,
                                                  const std::shared_ptr<FXAccessLibraryLogData>& logData) const {
  // The braces fill `OutcomeEvents` by position: target succeeded, target failed, ended clean,
  // ended with failures. All four are event codes, so a swapped pair would still compile and log
  // the wrong outcome.
  logTargetAndOutcome(query, isSuccess, errors, logData,
                      {FXEventV2SaveTargetSucceeded, FXEventV2SaveTargetFailed, FXEventV2SaveSucceeded,
                       FXEventV2SaveFailed});
}

void FXAccessLibraryLogger::logRemoveEventWithQuery(const FXKeychainQuery& query, bool isSuccess,
                                                    const FXErrors& errors,
                                                    const std::shared_ptr<FXAccessLibraryLogData>& logData) const {
  // Same positional order as for saves, with the remove events.
  logTargetAndOutcome(query, isSuccess, errors, logData,
                      {FXEventV2RemoveTargetSucceeded, FXEventV2RemoveTargetFailed, FXEventV2RemoveSucceeded,
                       FXEventV2RemoveFailed});
}

void FXAccessLibraryLogger::logFetchEventWithItems(const std::vector<Ref<FXItem>>& items, const FXErrors& errors,
                                                   int64_t queryType,
                                                   const std::shared_ptr<FXAccessLibraryLogData>& logData) const {
  // Judged from the errors alone: a fetch that found nothing but met only expected errors is still
  // a success.
  const bool success = isSuccessWithErrors(errors);
  const bool accounts = queryType == FXQueryTypeAccount;
  // Each item is logged by its own type, whatever `queryType` says; the query type decides only
  // the privacy events and the shape of the closing event.
  for (const auto& item : items) {
    if (auto account = platform::cast<FXAccountItem>(item)) {
      logAccessLibraryEventWithEventV2(FXEventV2ItemFetched, account->appSource(), account->credentialSource(), 0,
                                       FXAccessLibraryItemTypeAccount, logData);
      // Account queries add one privacy event per account item. A missing user ID is sent as 0,
      // and a missing caller name or missing log data as an empty name.
      if (accounts) {
        // User ids are decimal; anything else is reported as 0, as the event carries a number.
        const long long uid = account->userID() ? platform::str(*account->userID())->longLongValue() : 0;
        std::optional<std::string> caller = logData ? logData->callerName() : std::nullopt;
        logPrivacyAccessLibraryEvent(account->appSource(), account->credentialSource(), uid, caller.value_or(""));
      }
    } else if (auto device = platform::cast<FXDeviceItem>(item)) {
      logAccessLibraryEventWithEventV2(FXEventV2ItemFetched, device->appSource(), FXCredentialSourceMissing, device->itemType(),
                                       FXAccessLibraryItemTypeDevice, logData);
    }
  }
  // Must come before the closing event, whose debug data reads this list when the fetch failed.
  if (!success && logData) logData->setErrors(errors);
  const int64_t event = success ? FXEventV2FetchSucceeded : FXEventV2FetchFailed;
  if (accounts) {
    // The first item speaks for the whole result. With no items, or a first item that is not an
    // account, the event carries app source 4 and the empty-result credential source.
    auto first = items.empty() ? nullptr : platform::cast<FXAccountItem>(items.front());
    logAccessLibraryEventWithEventV2(event, first ? first->appSource() : kOperationAppSource,
                                     first ? first->credentialSource() : kEmptyAccountResultCredentialSource, 0,
                                     FXAccessLibraryItemTypeAccount, logData);
  } else {
    // Same rule for devices: an empty result is reported with app source 4 and device item type 1.
    auto first = items.empty() ? nullptr : platform::cast<FXDeviceItem>(items.front());
    logAccessLibraryEventWithEventV2(event, first ? first->appSource() : kOperationAppSource,
                                     FXCredentialSourceMissing, first ? first->itemType() : kOperationDeviceItemType,
                                     FXAccessLibraryItemTypeDevice, logData);
  }
}
