// The preprocessing rules of the access library: each takes a request, the operation's error list
// and the library's logger (null when the library logs nothing) and returns the request to go on
// with (the same one, narrowed, or a replacement) or null to stop the operation. Also the
// providers a build may plug in (library configuration and access control), which these rules
// and the library consult.
//
// What the rules guard: a fetch of accounts names its caller, and without an access-control
// provider it reads only the running app's own accounts; a save or remove touches only the
// running app's items; a save has exactly one target, and an account save a user id.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/objects/object.h"
#include "session/accesslibrary/access_logger.h"
#include "session/accesslibrary/access_requests.h"

/// Capabilities the access-control provider is asked about.
enum : int64_t { FXAccessCapabilityAccountFetch = 0, FXAccessCapabilityDeviceFetch = 4 };

/// The library configuration a build may provide (registry socket 0x2984D741).
class FXAccessLibraryConfig : public platform::Object {
 public:
  /// Receives the library's events; null sends them nowhere.
  [[nodiscard]] virtual std::shared_ptr<FXAccessLibraryEventLogger> accessLibraryLogger() const = 0;
  /// Whether account fetches skip the app-installed rule.
  [[nodiscard]] virtual bool shouldRemoveAppInstallRule() const = 0;
  /// The app the operate-current-app rule acts as, instead of each target's own app.
  [[nodiscard]] virtual int64_t currentActorApp() const = 0;
  [[nodiscard]] virtual bool shouldRunAccessibilityMigration() const = 0;
  [[nodiscard]] std::string className() const override { return "FXAccessLibraryConfig"; }
};

/// What an access-control provider may restrict a caller to: app numbers (0 to 5) and credential
/// numbers (0 to 3) as the provider numbers them.
struct FXAccessRestrictions {
  std::vector<int64_t> appNumbers;
  std::vector<int64_t> credentialNumbers;
};

/// Decides which calling features may read which items (`FXAccessControlProviding`).
class FXAccessControlProviding {
 public:
  virtual ~FXAccessControlProviding() = default;
  [[nodiscard]] virtual bool shouldAllowCallerName(const std::string& callerName, int64_t capability,
                                                   const std::string& callerContext) = 0;
  [[nodiscard]] virtual std::optional<FXAccessRestrictions> restrictionsForCallerName(
      const std::string& callerName, int64_t capability, const std::string& callerContext) = 0;
};

/// The access-control configuration a build may provide (registry socket 0x7809D31F).
class FXAccessControlConfig : public platform::Object {
 public:
  [[nodiscard]] virtual std::shared_ptr<FXAccessControlProviding> accessControl() const = 0;
  [[nodiscard]] std::string className() const override { return "FXAccessControlConfig"; }
};

using FXRule = std::function<platform::Ref<FXRequest>(const platform::Ref<FXRequest>& request, FXErrors& errors,
                                                      const FXAccessLibraryLogger* logger)>;

/// Denies the request's caller: appends the code-2 error "Unallowed caller of access library:
/// '<caller>' (<reason>)", makes it the log data's error, and logs events 0 and 9 for `targets`.
void FXAccessLibraryDenyRequest(const FXRequest& request, const std::string& reason, const FXKeychainQueries& targets,
                                FXErrors& errors, const FXAccessLibraryLogger* logger);

/// Access control of fetches (capability 0 for accounts, 4 for devices). A fetch without a caller
/// name is denied. Without a provider, an account fetch keeps only the running app's own targets
/// (the others are denied, "No access control provider"), since nothing else would keep any
/// caller from reading every app's tokens; device fetches pass. With a provider, a caller it does
/// not allow is denied, and an account fetch it restricts is narrowed to the allowed apps and
/// kinds (a new request, with the denial recorded) or stopped when nothing is left.
[[nodiscard]] FXRule FXAccessControlRule(std::shared_ptr<FXAccessControlProviding> accessControl, int64_t capability);
/// Keeps the targets of the running (detected) app and of apps the device can open; drops the rest
/// silently (event 0). The running app's own index counts as installed.
[[nodiscard]] FXRule FXAppInstalledRule();
/// Keeps the targets whose acting app (the configuration's current actor, else the target's own
/// app) lists the running app's bundle identifier, re-pointed to that app; the others fail with
/// code 1. Requests that ask to skip it pass unchanged.
[[nodiscard]] FXRule FXOperateCurrentAppRule(platform::Ref<FXAccessLibraryConfig> config);
/// Exactly one target; several fail with code 3; none stops silently.
[[nodiscard]] FXRule FXSingleTargetRule();
/// An account save needs a target user id (code 4); a save whose first target is not an account
/// stops silently.
[[nodiscard]] FXRule FXSaveNeedsUserIDRule();
/// Replaces a save by one whose item builder also stamps the last-accessed date (now, seconds
/// since 1970) into the built item's generic data.
[[nodiscard]] FXRule FXLastAccessedDateRule();
