// The access library's preprocessing rules; contracts in access_rules.h.
#include "session/accesslibrary/access_rules.h"

#include "foundation/url_from_string.h"
#include "platform/app/bundle.h"
#include "platform/dispatch/application.h"
#include "platform/dispatch/clock.h"
#include "session/accesslibrary/access_handlers.h"

using platform::Ref;

namespace {

// Builds the checks a request passes through before the library touches the keychain. Each factory
// captures its configuration in a closure, and the closure returns the same request (perhaps with
// fewer or re-pointed targets), a new request, or null to stop. Refusals that carry an error are
// appended to the caller's shared error list, copied into the request's log data as its last
// error, and only then logged, so the logger sees the error along with the event. Targets are
// trimmed on the query object itself, so whoever shares that query sees the shorter list.
constexpr const char* kUnallowedCaller = "Unallowed caller of access library";
constexpr const char* kCallerNotFound = "Caller not found";
constexpr const char* kUnregisteredSource = "Unregistered App Source or Credential Source";
constexpr const char* kNoAccessControlProvider = "No access control provider";

// Takes the newest entry of the whole operation's list, not just this rule's, so callers append
// their error first.
void setLastError(const FXRequest& request, const FXErrors& errors) {
  request.logData()->setError(errors.empty() ? nullptr : errors.back());
}

// The null check for a library without a logger sits in these two helpers, so the rules can pass
// the pointer on unchecked.
void logTargets(const FXAccessLibraryLogger* logger, int64_t event, const FXKeychainQueries& targets,
                const FXRequest& request) {
  if (logger) logger->logAccessLibraryEventWithEventV2(event, targets, request.logData());
}

void logTarget(const FXAccessLibraryLogger* logger, int64_t event, const FXKeychainQuery& target,
               const FXRequest& request) {
  if (logger) logger->logAccessLibraryEventWithEventV2(event, target, request.logData());
}

// A request without a log location still gets the key, with "" as its value.
Ref<platform::Dictionary> logLocationInfo(const FXRequest& request) {
  return platform::dict({{"logLocation", request.logData()->logLocation().value_or("")}});
}

// The provider's app numbers as app flags; 5 is this product (no number names flag 32).
int64_t appFlagForNumber(int64_t number) {
  // The provider's numbering is not the bit index: number 1 gives flag 4 (index 2) while number 2
  // gives flag 2 (index 1), so a shift by the number would pick the wrong app.
  switch (number) {
    case 0: return 1;
    case 1: return 4;
    case 2: return 2;
    case 3: return 8;
    case 4: return 16;
    case 5: return 64;
    // An unknown number adds no bit to the mask; a list of nothing but unknown numbers gives mask
    // 0, which stops the fetch.
    default: return 0;
  }
}

// Yields request-level flags (active account is 1), not the item-level kinds, where the active
// account is 4.
int64_t credentialFlagForNumber(int64_t number) {
  switch (number) {
    case 0: return FXCredentialSourceFlagActiveAccount;
    case 1: return FXCredentialSourceFlagInactiveLoggedInAccounts;
    case 2: return FXCredentialSourceFlagSavedAccounts;
    case 3: return FXCredentialSourceFlagAdminedAccount;
    default: return 0;
  }
}

}  // namespace

// Only records the denial; the calling rule decides whether to stop or to go on with what is left.
// A request that is not a fetch has no caller name, so its message shows '' in that place.
void FXAccessLibraryDenyRequest(const FXRequest& request, const std::string& reason, const FXKeychainQueries& targets,
                                FXErrors& errors, const FXAccessLibraryLogger* logger) {
  const auto* fetch = dynamic_cast<const FXFetchRequest*>(&request);
  const std::string caller = fetch ? fetch->callerName : "";
  errors.push_back(FXAccessLibraryError(std::nullopt, std::nullopt,
                                        std::string(kUnallowedCaller) + ": '" + caller + "' (" + reason + ")",
                                        FXAccessLibraryErrorUnallowedCaller));
  setLastError(request, errors);
  logTargets(logger, FXEventV2TargetRejected, targets, request);
  logTargets(logger, FXEventV2CallerDenied, targets, request);
}

FXRule FXAccessControlRule(std::shared_ptr<FXAccessControlProviding> accessControl, int64_t capability) {
  return [accessControl = std::move(accessControl), capability](const Ref<FXRequest>& request, FXErrors& errors,
                                                                const FXAccessLibraryLogger* logger) -> Ref<FXRequest> {
    // Saves and removes pass here untouched; their own guard is the operate-current-app rule.
    auto fetch = platform::cast<FXFetchRequest>(request);
    if (!fetch) return request;
    const FXKeychainQueries targets = request->query()->keychainQueries();
    // A caller that does not say who it is cannot be checked by any provider.
    if (fetch->callerName.empty()) {
      FXAccessLibraryDenyRequest(*request, kCallerNotFound, targets, errors, logger);
      return nullptr;
    }

    // Without a provider the split is per target: with own app 6 and targets of apps 1 and 6, app
    // 1 is denied and app 6 goes on. When the running app is not recognised, every target is
    // denied; the explicit test for none keeps a target whose app is also -1 from matching.
    if (!accessControl) {
      if (capability != FXAccessCapabilityAccountFetch) return request;
      const int64_t own = FXRunningAppSource();
      FXKeychainQueries kept, denied;
      for (const auto& target : targets) {
        (own != FXAppSourceNone && target->appSource() == own ? kept : denied).push_back(target);
      }
      // All denied targets share one error. A fetch that had no targets to begin with records
      // nothing here and stops on the next line.
      if (!denied.empty()) FXAccessLibraryDenyRequest(*request, kNoAccessControlProvider, denied, errors, logger);
      if (kept.empty()) return nullptr;
      request->query()->setKeychainQueries(std::move(kept));
      return request;
    }

    if (!accessControl->shouldAllowCallerName(fetch->callerName, capability, fetch->callerContext)) {
      FXAccessLibraryDenyRequest(*request, kCallerNotFound, targets, errors, logger);
      return nullptr;
    }
    // Narrowing needs both lists filled; if either is empty, or this is not an account fetch, the
    // allowed caller's request goes on as it is.
    auto restrictions = accessControl->restrictionsForCallerName(fetch->callerName, capability, fetch->callerContext);
    if (!restrictions || restrictions->appNumbers.empty() || restrictions->credentialNumbers.empty() ||
        capability != FXAccessCapabilityAccountFetch) {
      return request;
    }
    auto query = platform::cast<FXAccountRequestQuery>(request->query());
    if (!query) return request;
    int64_t appFlags = 0, credentialFlags = 0;
    for (int64_t number : restrictions->appNumbers) appFlags |= appFlagForNumber(number);
    for (int64_t number : restrictions->credentialNumbers) credentialFlags |= credentialFlagForNumber(number);
    // Intersects what was asked with what is allowed. Asking for apps 66 (2 | 64) with app number
    // 5 (mask 64) leaves 64; asking for kinds 15 with numbers 0 and 2 (mask 5) leaves 5.
    const int64_t allowedApps = query->appSource() & appFlags;
    const int64_t allowedCredentials = query->credentialSource() & credentialFlags;
    if (allowedApps == query->appSource() && allowedCredentials == query->credentialSource()) return request;

    // Recorded even when part of the fetch goes on, so a non-null result can come with an error.
    // The events list all the original targets, including those that stay allowed.
    FXAccessLibraryDenyRequest(*request, kUnregisteredSource, targets, errors, logger);
    // An item needs both an app and a kind, so an empty side leaves nothing to read.
    if (allowedApps == 0 || allowedCredentials == 0) return nullptr;
    // The new query is made from the flags and the user id alone; target trimming done by an
    // earlier rule is not passed on, so such rules belong after this one.
    auto narrowed = std::make_shared<FXAccountRequestQuery>(allowedApps, allowedCredentials, query->targetUserID());
    return std::make_shared<FXFetchRequest>(narrowed, fetch->callerName, fetch->callerContext);
  };
}

FXRule FXAppInstalledRule() {
  return [](const Ref<FXRequest>& request, FXErrors&, const FXAccessLibraryLogger* logger) -> Ref<FXRequest> {
    // Converts the current app's flag to an index, since targets carry indices: 64 becomes 6.
    const int64_t current = singleBitIndex(FXCurrentAppFlag());
    const int64_t own = FXRunningAppSource();
    FXKeychainQueries kept;
    for (const auto& target : request->query()->keychainQueries()) {
      const int64_t app = target->appSource();
      bool keep = app == current || (own != FXAppSourceNone && app == own);
      if (!keep && app >= 0 && app < kFXAppSourceCount) {
        auto url = foundation::QMURLFromString(FXAppSourceURLScheme(app).value_or(""), false);
        keep = url && platform::Application::shared().canOpenURL(*url);
      }
      if (keep) {
        kept.push_back(target);
      } else {
        logTarget(logger, FXEventV2TargetRejected, *target, *request);
      }
    }
    // Stopping here leaves the error list as it was, so the caller sees an empty outcome rather
    // than a failure.
    if (kept.empty()) return nullptr;
    request->query()->setKeychainQueries(std::move(kept));
    return request;
  };
}

FXRule FXOperateCurrentAppRule(Ref<FXAccessLibraryConfig> config) {
  return [config = std::move(config)](const Ref<FXRequest>& request, FXErrors& errors,
                                      const FXAccessLibraryLogger* logger) -> Ref<FXRequest> {
    if (request->skipOperateCurrentAppRule) return request;
    const std::string mainBundle = platform::Bundle::mainBundle()->bundleIdentifier();
    const std::string running = FXRunningAppBundleIdentifier();
    FXKeychainQueries kept;
    for (const auto& target : request->query()->keychainQueries()) {
      // With a configuration the acting app is the same for every target, so all are kept or all
      // fail. Kept targets of different apps then all point at that one app, and no duplicates are
      // removed here.
      const int64_t acting = config ? config->currentActorApp() : target->appSource();
      if (!running.empty() && FXBundleIdentifiersForAppSource(acting).contains(running)) {
        kept.push_back(target->keychainQueryWithAppSource(acting));
        continue;
      }
      // One error per rejected target, naming the target's own app rather than the acting one. The
      // main bundle identifier only goes into the error's details; the decision uses the running
      // app's identifier.
      errors.push_back(FXAccessLibraryError(
          FXAppSourceString(target->appSource()), std::nullopt,
          "Write failed - not allowed to write to a different account type from current app",
          FXAccessLibraryErrorWriteToOtherApp, platform::dict({{"sourceBundleIdentifier", mainBundle}})));
      setLastError(*request, errors);
      logTarget(logger, FXEventV2TargetRejected, *target, *request);
    }
    // A mixed result goes on with the kept targets while the errors of the others stay in the
    // list.
    if (kept.empty()) return nullptr;
    request->query()->setKeychainQueries(std::move(kept));
    return request;
  };
}

FXRule FXSingleTargetRule() {
  return [](const Ref<FXRequest>& request, FXErrors& errors, const FXAccessLibraryLogger* logger) -> Ref<FXRequest> {
    const FXKeychainQueries targets = request->query()->keychainQueries();
    // Tested before the size check so that an empty request does not get the multiple-targets
    // error.
    if (targets.empty()) return nullptr;
    if (targets.size() == 1) return request;
    errors.push_back(FXAccessLibraryError(std::nullopt, std::nullopt,
                                          "Error in validating the api request - cannot call this API with multiple "
                                          "query targets, ensure your query only targets 1 item",
                                          FXAccessLibraryErrorMultipleTargets, logLocationInfo(*request)));
    setLastError(*request, errors);
    logTargets(logger, FXEventV2SaveTargetFailed, targets, *request);
    return nullptr;
  };
}

FXRule FXSaveNeedsUserIDRule() {
  return [](const Ref<FXRequest>& request, FXErrors& errors, const FXAccessLibraryLogger* logger) -> Ref<FXRequest> {
    const FXKeychainQueries targets = request->query()->keychainQueries();
    if (targets.empty()) return nullptr;
    // Looks at the first target only, so it covers the whole save only once the single-target rule
    // has passed.
    auto account = std::dynamic_pointer_cast<const FXAccountKeychainQuery>(targets.front());
    if (!account) return nullptr;
    if (account->targetUserID() && !account->targetUserID()->empty()) return request;
    errors.push_back(FXAccessLibraryError(std::nullopt, std::nullopt,
                                          "Error in validating the save api request - cannot call saveAccount "
                                          "without user id",
                                          FXAccessLibraryErrorMissingUserID, logLocationInfo(*request)));
    setLastError(*request, errors);
    logTarget(logger, FXEventV2SaveTargetFailed, *account, *request);
    return nullptr;
  };
}

FXRule FXLastAccessedDateRule() {
  return [](const Ref<FXRequest>& request, FXErrors&, const FXAccessLibraryLogger*) -> Ref<FXRequest> {
    if (request->query()->keychainQueries().empty()) return nullptr;
    auto save = platform::cast<FXSaveRequest>(request);
    // Copied by value because the new builder may run after the original request is gone. If there
    // is no builder, the current item itself is stamped.
    FXItemBuilder inner = save ? save->itemBuilder : FXItemBuilder{};
    FXItemBuilder stamped = [inner](const platform::Id& current) -> platform::Id {
      platform::Id built = inner ? inner(current) : current;
      // Only account items are stamped, in place; a device save's id string fails the cast and is
      // returned unchanged. The clock is read when the builder runs, not when this rule does.
      if (auto item = platform::cast<FXAccountItem>(built)) {
        item->joinGenericDataArray({std::make_shared<FXAccountItemGenericData>(
            8, platform::num(platform::wallSeconds()))});
      }
      return built;
    };
    // The new request shares the query but has fresh log data, with only the log location carried
    // over, and both skip switches back at false. A rule that reads a switch therefore has to run
    // before this one.
    return std::make_shared<FXSaveRequest>(request->query(), std::move(stamped), request->logData()->logLocation());
  };
}
