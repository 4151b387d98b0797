// `FXAccessLibrary`: fetches, saves and removes the account and device items the family's apps
// share through the keychain. Every operation runs one pipeline on the library's serial queue
// ("com.halvern.FXAccessLibrary"): the request passes the preprocessing rules of its operation and
// query type (access_rules.h), a request handler turns keychain attributes into items and back
// (access_handlers.h), and the keychain is read or written with generic-password queries built by
// `keychainQueryForService`. Completions run on the main queue; `fetch` also has a synchronous
// form (never call it from the library's own queue).
//
// Providers: a build may register a library configuration (socket 0x2984D741) and an
// access-control configuration (socket 0x7809D31F), each as a function returning the object. With
// no configuration the library logs nothing (no events, no markers) and never runs the
// accessibility migration; with no access control, account fetches read only the running app's
// own items.
//
// Where saves differ from a plain write-through, on purpose: the item to store is built and
// validated before the keychain changes (an invalid item never replaces another user's item),
// nothing is written when there is nothing to write, and a save that stops without touching the
// keychain for any reason completes with an error, never with nil.
//
// Asynchronous operations hold the library weakly: when it is gone by the time their block runs,
// the completion gets the code-0 error ("Context released before operation could complete").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/objects/object.h"
#include "session/accesslibrary/access_handlers.h"
#include "session/accesslibrary/access_rules.h"

/// Registry sockets of the two providers: each record names a function returning the object.
inline constexpr uint32_t kFXAccessLibraryConfigSocket = 0x2984D741;
inline constexpr uint32_t kFXAccessControlConfigSocket = 0x7809D31F;

/// The keychain item whose presence says the accessibility migration has run.
inline constexpr const char* kFXAccessibilityMigrationMarkerService = "com.koru.accesslibrary.DidMigrateAccessibility";

enum class FXKeychainQueryMode { read = 0, add = 1, update = 2, remove = 3 };

/// A generic-password keychain query: the group, service and account when given; read mode asks
/// for every match with data and attributes and no authentication UI; add mode sets the
/// accessibility (after first unlock, this device only); `includeType` adds the 'fxal' type.
[[nodiscard]] platform::Ref<platform::MutableDictionary> keychainQueryForService(
    const std::optional<std::string>& service, const std::optional<std::string>& account, FXKeychainQueryMode mode,
    const std::optional<std::string>& accessGroup, bool includeType);

/// The attribute dictionaries of the matching items of one group: empty when none matches, null
/// (with a keychain-status error appended) when the read fails. A read refused because the device
/// is locked while the application is in the background is logged (event 10 for `queries`) and
/// retried once with the 'fxal' type.
[[nodiscard]] platform::Ref<platform::Array> FXCopyMatchingKeychainItems(
    const std::optional<std::string>& service, const std::optional<std::string>& account, FXErrors& errors,
    const std::string& accessGroup, const FXKeychainQueries& queries, const FXAccessLibraryLogger* logger,
    const std::shared_ptr<FXAccessLibraryLogData>& logData);

using FXItemsByService = std::map<std::string, std::vector<platform::Ref<platform::Dictionary>>>;
/// Every item of the group, by service text in read order (items without a service are dropped;
/// empty when the read failed).
[[nodiscard]] FXItemsByService FXFetchKeychainItemsByService(FXErrors& errors, const std::string& accessGroup,
                                                             const FXKeychainQueries& queries,
                                                             const FXAccessLibraryLogger* logger,
                                                             const std::shared_ptr<FXAccessLibraryLogData>& logData);

/// Deletes the items the keychain query names; a missing item is success. Logs the outcome
/// through the handler.
void FXRemoveKeychainItem(const FXAccessLibraryRequestHandler& handler, const FXKeychainQuery& query, FXErrors& errors);

class FXAccessLibrary final : public std::enable_shared_from_this<FXAccessLibrary> {
 public:
  using FetchCompletion = std::function<void(const std::vector<platform::Ref<FXItem>>& items, const FXErrors& errors)>;
  /// The first error of the operation, or null.
  using SaveCompletion = std::function<void(const platform::Ref<platform::Error>& error)>;
  using RemoveCompletion = std::function<void(const FXErrors& errors)>;

  /// The process's library, made on first use from the registry's providers; the accessibility
  /// migration is started right after it is made. Never destroyed.
  [[nodiscard]] static std::shared_ptr<FXAccessLibrary> sharedInstance();
  /// The library's serial queue, made once.
  [[nodiscard]] static platform::dispatch::QueuePtr sharedQueue();

  /// A library with the providers the running program's registry gives (none when it has none).
  [[nodiscard]] static std::shared_ptr<FXAccessLibrary> makeFromRegistry();
  /// A library with the given providers (either may be null).
  [[nodiscard]] static std::shared_ptr<FXAccessLibrary> make(platform::Ref<FXAccessLibraryConfig> config,
                                                             platform::Ref<FXAccessControlConfig> accessControlConfig);

  /// Null without a configuration.
  [[nodiscard]] const std::shared_ptr<FXAccessLibraryLogger>& logger() const { return logger_; }
  [[nodiscard]] std::shared_ptr<FXAccessControlProviding> accessControlProvider() const;

  /// Synchronous: waits on the library's queue.
  [[nodiscard]] FXFetchRequestResult fetch(const platform::Ref<FXFetchRequest>& request);
  void fetch(const platform::Ref<FXFetchRequest>& request, FetchCompletion completion);
  void save(const platform::Ref<FXSaveRequest>& request, SaveCompletion completion);
  void remove(const platform::Ref<FXRemoveRequest>& request, RemoveCompletion completion);

  /// When the configuration asks for it, queues the one-time re-marking of the running app's items
  /// as readable after the first unlock, on this device only, with the 'fxal' type. It stops at
  /// the first update the locked device refuses and then leaves its marker unwritten, so it runs
  /// again at the next start.
  void performAccessibilityMigration();

  FXAccessLibrary(platform::Ref<FXAccessLibraryConfig> config, platform::Ref<FXAccessControlConfig> accessControlConfig);

 private:
  FXFetchRequestResult performFetch(const platform::Ref<FXFetchRequest>& request);
  FXErrors performSave(const platform::Ref<FXSaveRequest>& request);
  FXErrors performRemove(const platform::Ref<FXRemoveRequest>& request);
  void runAccessibilityMigration();

  [[nodiscard]] std::vector<FXRule> preprocessingRulesForFetchRequest(const FXRequest& request) const;
  [[nodiscard]] std::vector<FXRule> preprocessingRulesForSaveRequest(const FXRequest& request) const;
  [[nodiscard]] std::vector<FXRule> preprocessingRulesForRemoveRequest(const FXRequest& request) const;
  [[nodiscard]] FXProcessedRequestResult processRules(const std::vector<FXRule>& rules,
                                                      const platform::Ref<FXRequest>& request) const;
  [[nodiscard]] std::unique_ptr<FXAccessLibraryRequestHandler> handlerForRequest(const FXRequest& request,
                                                                                 FXItemBuilder itemBuilder) const;
  [[nodiscard]] FXFetchRequestResult fetchKeychainItems(const FXAccessLibraryRequestHandler& handler,
                                                        FXErrors errors) const;
  [[nodiscard]] FXErrors saveItems(const FXAccessLibraryRequestHandler& handler, FXErrors errors) const;
  void logEventStart(int64_t event, const FXRequest& request) const;
  void logOperation(int64_t event, const FXRequest& request) const;
  void logMarkerStart(FXMarkerEvent event, const FXRequest& request, bool isAsync) const;
  void logMarkerEnd(FXMarkerEvent event, const FXRequest& request, bool isSuccess) const;

  platform::dispatch::QueuePtr queue_;
  platform::Ref<FXAccessLibraryConfig> config_;
  platform::Ref<FXAccessControlConfig> accessControlConfig_;
  std::shared_ptr<FXAccessLibraryLogger> logger_;
};
