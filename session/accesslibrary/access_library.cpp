// The access library's operations and keychain calls; contracts in access_library.h.
#include "session/accesslibrary/access_library.h"

#include "platform/dispatch/application.h"
#include "platform/keychain/keychain.h"
#include "registry/socket_records.h"
#include "session/keychain/keychain_item.h"

namespace kc = platform::keychain;
namespace dispatch = platform::dispatch;
using platform::Id;
using platform::Ref;

namespace {

constexpr const char* kFetchFailed = "Unexpected error encountered when fetching the keychain items";
constexpr const char* kSaveFailed = "Unexpected error encountered when saving the keychain item";
constexpr const char* kRemoveFailed = "Unexpected error encountered when removing the keychain items";
constexpr const char* kMigrationFailed = "Error updating keychain item accessibility";
constexpr const char* kContextReleased = "Context released before operation could complete";
// Shared by the two places that give up before touching the keychain: performSave when no handler
// results, and saveItems when the queries do not come to exactly one.
constexpr const char* kNoTarget =
    "Error in validating the api request - the request names no item to save, or a rule stopped it";
constexpr const char* kNothingToSave = "Error in validating the save api request - there is no item to save";

Ref<platform::Error> contextReleasedError() {
  return FXAccessLibraryError(std::nullopt, std::nullopt, kContextReleased, FXAccessLibraryErrorContextReleased);
}

// A save that cannot write anything: the request-validation code, with the request's log location.
Ref<platform::Error> requestError(const FXAccessLibraryLogData& logData, const char* description) {
  return FXAccessLibraryError(std::nullopt, std::nullopt, description, FXAccessLibraryErrorMultipleTargets,
                              platform::dict({{"logLocation", logData.logLocation().value_or("")}}));
}

// The object a provider socket's plug-in function returns, when the program declares the socket
// and a record names a function.
Id providerFromSocket(std::span<const FunctionRecord> records) {
  // Only the first record counts, and a function index of -1 means that it names none. Either way
  // the caller gets null and has to manage without a provider.
  if (records.empty() || records.front().function == -1) return nullptr;
  return XPluginsInvokeFunctionIndex<Id()>(records.front().function);
}

void mergeInto(FXItemsByService& into, FXItemsByService from) {
  // A service present in both maps ends up with the list from the second one; the lists are not
  // concatenated. The order of the calls in fetchKeychainItems therefore decides which access
  // group wins.
  for (auto& [service, items] : from) into[service] = std::move(items);
}

}  // namespace

// --- Keychain calls ------------------------------------------------------------------------------

Ref<platform::MutableDictionary> keychainQueryForService(const std::optional<std::string>& service,
                                                         const std::optional<std::string>& account,
                                                         FXKeychainQueryMode mode,
                                                         const std::optional<std::string>& accessGroup,
                                                         bool includeType) {
  // Each absent argument is left out of the query, which widens it: with no service and no account
  // it matches all generic passwords of the access group. For an update or a delete, that decides
  // how many items are touched.
  auto query = platform::MutableDictionary::make();
  query->setObject(platform::str(kc::kSecClassGenericPassword), kc::kSecClass);
  if (accessGroup) query->setObject(platform::str(*accessGroup), kc::kSecAttrAccessGroup);
  if (service) query->setObject(platform::str(*service), kc::kSecAttrService);
  if (account) query->setObject(platform::str(*account), kc::kSecAttrAccount);
  switch (mode) {
    case FXKeychainQueryMode::read:
      // Match-all makes a successful read return an array even for one item, and the readers below
      // cast to an array for that reason. Data and attributes are both requested, so each element
      // is a dictionary that also holds the value.
      query->setObject(platform::str(kc::kSecMatchLimitAll), kc::kSecMatchLimit);
      query->setObject(platform::boolean(true), kc::kSecReturnData);
      query->setObject(platform::boolean(true), kc::kSecReturnAttributes);
      // Items that would need an authentication prompt are passed over, so a read on the library's
      // queue never waits for the user.
      query->setObject(platform::str(kc::kSecUseAuthenticationUISkip), kc::kSecUseAuthenticationUI);
      break;
    case FXKeychainQueryMode::add:
      query->setObject(platform::str(kc::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly), kc::kSecAttrAccessible);
      break;
    case FXKeychainQueryMode::update:
    case FXKeychainQueryMode::remove:
      break;
  }
  // In a read the type narrows the match to items that carry it; in an add it stamps the new item.
  if (includeType) query->setObject(platform::num(static_cast<long long>(kFXKeychainItemType)), kc::kSecAttrType);
  return query;
}

Ref<platform::Array> FXCopyMatchingKeychainItems(const std::optional<std::string>& service,
                                                 const std::optional<std::string>& account, FXErrors& errors,
                                                 const std::string& accessGroup, const FXKeychainQueries& queries,
                                                 const FXAccessLibraryLogger* logger,
                                                 const std::shared_ptr<FXAccessLibraryLogData>& logData) {
  Id result;
  // The first try leaves the type out, so that items stored without it are found as well.
  kc::OSStatus status =
      kc::SecItemCopyMatching(*keychainQueryForService(service, account, FXKeychainQueryMode::read, accessGroup, false),
                              &result);
  // In the background the device may be locked, and one item that cannot be read then can fail the
  // whole match. The second try asks only for items with the library's type, which it writes
  // together with an accessibility that holds after the first unlock. In the foreground the
  // failure is reported as it is.
  if (status == kc::errSecInteractionNotAllowed &&
      platform::Application::shared().applicationState() == platform::ApplicationState::Background) {
    if (logger) logger->logAccessLibraryEventWithEventV2(FXEventV2LockedReadRetried, queries, logData);
    result = nullptr;
    status = kc::SecItemCopyMatching(
        *keychainQueryForService(service, account, FXKeychainQueryMode::read, accessGroup, true), &result);
  }
  // Nothing stored is a normal outcome and gives an empty array. Null is kept for a failed read
  // and comes with an entry in errors; saveItems relies on the difference to avoid adding an item
  // when it could not see what is there.
  if (status == kc::errSecItemNotFound) return platform::arr();
  if (status == kc::errSecSuccess) {
    auto items = platform::cast<platform::Array>(result);
    return items ? items : platform::arr();
  }
  errors.push_back(FXKeychainStatusError(status, service, accessGroup, kFetchFailed));
  return nullptr;
}

FXItemsByService FXFetchKeychainItemsByService(FXErrors& errors, const std::string& accessGroup,
                                               const FXKeychainQueries& queries, const FXAccessLibraryLogger* logger,
                                               const std::shared_ptr<FXAccessLibraryLogData>& logData) {
  FXItemsByService byService;
  // One read takes in the whole access group and is sorted by service in memory, instead of one
  // keychain call per query. After a failure the map is empty and the reason is in errors.
  auto items = FXCopyMatchingKeychainItems(std::nullopt, std::nullopt, errors, accessGroup, queries, logger, logData);
  if (!items) return byService;
  for (size_t i = 0; i < items->count(); ++i) {
    auto attributes = platform::cast<platform::Dictionary>(items->objectAtIndex(i));
    // Elements that are not dictionaries, or whose service is not readable text, are dropped
    // without an error, since no query could be matched to them.
    if (!attributes) continue;
    std::optional<std::string> service = FXStringFromDataOrString(attributes->objectForKey(kc::kSecAttrService));
    if (!service) continue;
    byService[*service].push_back(attributes);
  }
  return byService;
}

void FXRemoveKeychainItem(const FXAccessLibraryRequestHandler& handler, const FXKeychainQuery& query,
                          FXErrors& errors) {
  const std::string service = query.serviceID();
  const std::string group = query.accessGroup();
  const kc::OSStatus status =
      kc::SecItemDelete(*keychainQueryForService(service, query.accountID(), FXKeychainQueryMode::remove, group, false));
  // An item that was not there counts as removed, because the outcome the caller wants already
  // holds. Removing twice is therefore no error.
  const bool success = status == kc::errSecSuccess || status == kc::errSecItemNotFound;
  if (!success) errors.push_back(FXKeychainStatusError(status, service, group, kRemoveFailed));
  handler.logRemoveEventWithQuery(query, success, errors);
}

// --- Construction --------------------------------------------------------------------------------

dispatch::QueuePtr FXAccessLibrary::sharedQueue() {
  // One serial queue serves all instances, so the keychain work of two libraries in this process
  // never overlaps. Blocks that run on it must not call the synchronous fetch, which would wait
  // for its own queue.
  static const dispatch::QueuePtr queue = dispatch::Queue::create(
      "com.halvern.FXAccessLibrary", dispatch::QueueAttributes::serial(dispatch::QoS::UserInitiated));
  return queue;
}

FXAccessLibrary::FXAccessLibrary(Ref<FXAccessLibraryConfig> config, Ref<FXAccessControlConfig> accessControlConfig)
    : queue_(sharedQueue()), config_(std::move(config)), accessControlConfig_(std::move(accessControlConfig)) {
  // Without a config there is no logger, which is why the logging helpers test logger_ before each
  // use.
  if (config_) logger_ = std::make_shared<FXAccessLibraryLogger>(config_->accessLibraryLogger());
}

std::shared_ptr<FXAccessLibrary> FXAccessLibrary::make(Ref<FXAccessLibraryConfig> config,
                                                       Ref<FXAccessControlConfig> accessControlConfig) {
  // Shared ownership is required, not just convenient: the queued blocks take weak_from_this(),
  // which yields an empty pointer for an object that no shared_ptr owns, and each operation would
  // then end as released.
  return std::make_shared<FXAccessLibrary>(std::move(config), std::move(accessControlConfig));
}

std::shared_ptr<FXAccessLibrary> FXAccessLibrary::makeFromRegistry() {
  auto config = platform::cast<FXAccessLibraryConfig>(
      providerFromSocket(socketRecordsIfDeclared<FunctionRecord>(kFXAccessLibraryConfigSocket)));
  auto accessControl = platform::cast<FXAccessControlConfig>(
      providerFromSocket(socketRecordsIfDeclared<FunctionRecord>(kFXAccessControlConfigSocket)));
  return make(std::move(config), std::move(accessControl));
}

std::shared_ptr<FXAccessLibrary> FXAccessLibrary::sharedInstance() {
  // The initializer runs once even when several threads arrive together. The migration is started
  // here, after the shared_ptr exists, because it needs a weak reference to the instance; make()
  // does not start it.
  static const auto* const instance = [] {
    auto* made = new std::shared_ptr<FXAccessLibrary>(makeFromRegistry());  // never destroyed
    (*made)->performAccessibilityMigration();
    return made;
  }();
  return *instance;
}

std::shared_ptr<FXAccessControlProviding> FXAccessLibrary::accessControlProvider() const {
  return accessControlConfig_ ? accessControlConfig_->accessControl() : nullptr;
}

// --- Logging helpers -----------------------------------------------------------------------------

void FXAccessLibrary::logEventStart(int64_t event, const FXRequest& request) const {
  if (logger_) logger_->logAccessLibraryEventWithEventV2(event, request.query()->keychainQueries(), request.logData());
}

void FXAccessLibrary::logOperation(int64_t event, const FXRequest& request) const {
  if (logger_) logger_->logOperationEventV2(event, *request.query(), request.logData());
}

void FXAccessLibrary::logMarkerStart(FXMarkerEvent event, const FXRequest& request, bool isAsync) const {
  if (logger_) logger_->mrkLogStartWithEvent(event, request.logData(), *request.query(), isAsync, false);
}

void FXAccessLibrary::logMarkerEnd(FXMarkerEvent event, const FXRequest& request, bool isSuccess) const {
  if (logger_) logger_->mrkLogEndWithEvent(event, request.logData(), isSuccess);
}

// --- Rules and handlers --------------------------------------------------------------------------

std::vector<FXRule> FXAccessLibrary::preprocessingRulesForFetchRequest(const FXRequest& request) const {
  switch (request.query()->queryType()) {
    case FXQueryTypeAccount:
      // The config can lift the installed-app rule for account fetches only; device fetches keep
      // it in either case.
      if (config_ && config_->shouldRemoveAppInstallRule()) {
        return {FXAccessControlRule(accessControlProvider(), FXAccessCapabilityAccountFetch)};
      }
      return {FXAccessControlRule(accessControlProvider(), FXAccessCapabilityAccountFetch), FXAppInstalledRule()};
    case FXQueryTypeDevice:
      return {FXAccessControlRule(accessControlProvider(), FXAccessCapabilityDeviceFetch), FXAppInstalledRule()};
    default:
      return {};
  }
}

std::vector<FXRule> FXAccessLibrary::preprocessingRulesForSaveRequest(const FXRequest& request) const {
  switch (request.query()->queryType()) {
    case FXQueryTypeAccount:
      // The order matters because processRules hands each rule the request the one before it
      // returned. A rule moved up would see a request that the others have not yet changed or
      // stopped.
      return {FXSingleTargetRule(), FXSaveNeedsUserIDRule(), FXOperateCurrentAppRule(config_), FXLastAccessedDateRule()};
    case FXQueryTypeDevice:
      return {FXSingleTargetRule()};
    default:
      return {};
  }
}

std::vector<FXRule> FXAccessLibrary::preprocessingRulesForRemoveRequest(const FXRequest& request) const {
  if (request.query()->queryType() == FXQueryTypeAccount) return {FXOperateCurrentAppRule(config_)};
  return {};
}

FXProcessedRequestResult FXAccessLibrary::processRules(const std::vector<FXRule>& rules,
                                                       const Ref<FXRequest>& request) const {
  // Rules form a chain: each gets its predecessor's request and may return another one or null. If
  // the second of three returns null, the third never runs, the result's request is null, and
  // errors holds what the first two added. An empty rule list passes the request through
  // unchanged.
  FXProcessedRequestResult result{request, {}};
  for (const auto& rule : rules) {
    result.request = rule(result.request, result.errors, logger_.get());
    if (!result.request) break;
  }
  return result;
}

std::unique_ptr<FXAccessLibraryRequestHandler> FXAccessLibrary::handlerForRequest(const FXRequest& request,
                                                                                  FXItemBuilder itemBuilder) const {
  switch (request.query()->queryType()) {
    case FXQueryTypeAccount:
      return std::make_unique<FXAccessLibraryAccountRequestHandler>(request.query(), logger_, request.logData(),
                                                                    std::move(itemBuilder));
    case FXQueryTypeDevice:
      return std::make_unique<FXAccessLibraryDeviceRequestHandler>(request.query(), logger_, request.logData(),
                                                                   std::move(itemBuilder));
    default:
      // A query type with no handler gives null, so each perform method has to test for it before
      // going on.
      return nullptr;
  }
}

// --- Fetch ---------------------------------------------------------------------------------------

FXFetchRequestResult FXAccessLibrary::fetch(const Ref<FXFetchRequest>& request) {
  logMarkerStart(FXMarkerEvent::fetch, *request, false);
  FXFetchRequestResult result;
  // Blocks the caller until the work queued earlier and this fetch are done. That is also why the
  // block may capture the locals by reference.
  queue_->sync([&] { result = performFetch(request); });
  logMarkerEnd(FXMarkerEvent::fetch, *request, result.errors.empty());
  return result;
}

void FXAccessLibrary::fetch(const Ref<FXFetchRequest>& request, FetchCompletion completion) {
  logMarkerStart(FXMarkerEvent::fetch, *request, true);
  // The block holds the request strongly but the library weakly, so waiting work does not keep a
  // released library alive. If it is gone by now, the result stays empty and the step on the main
  // queue adds the error.
  queue_->async([weak = weak_from_this(), request, completion = std::move(completion)] {
    FXFetchRequestResult result;
    if (auto self = weak.lock()) result = self->performFetch(request);
    // Completions run on the main queue. The library is looked up again there, since it may have
    // been released between the two blocks; in that case the end marker is not logged.
    dispatch::mainQueue()->async([weak, request, completion, result = std::move(result)]() mutable {
      auto self = weak.lock();
      if (!self) {
        result.errors.push_back(contextReleasedError());
      } else {
        self->logMarkerEnd(FXMarkerEvent::fetch, *request, result.errors.empty());
      }
      if (completion) completion(result.items, result.errors);
    });
  });
}

// Expects to run on queue_, as both fetch methods arrange. The errors gathered by the rules travel
// on into the keychain step, so a fetch can return items and errors together.
FXFetchRequestResult FXAccessLibrary::performFetch(const Ref<FXFetchRequest>& request) {
  logEventStart(FXEventV2FetchStarted, *request);
  logOperation(FXEventV2FetchPerformed, *request);
  FXProcessedRequestResult processed = processRules(preprocessingRulesForFetchRequest(*request), request);
  if (!processed.request) {
    // The errors go into the log data before the event is logged, so that the failure event can
    // carry them.
    request->logData()->setErrors(processed.errors);
    logOperation(FXEventV2FetchFailed, *request);
    return {{}, std::move(processed.errors)};
  }
  // Fetching writes nothing, so there is no item builder to pass on.
  auto handler = handlerForRequest(*processed.request, nullptr);
  if (!handler) return {{}, std::move(processed.errors)};
  return fetchKeychainItems(*handler, std::move(processed.errors));
}

FXFetchRequestResult FXAccessLibrary::fetchKeychainItems(const FXAccessLibraryRequestHandler& handler,
                                                         FXErrors errors) const {
  const FXKeychainQueries queries = handler.keychainQueries();
  FXItemsByService byService;
  // The two flags are independent, so a handler may read from one group, both or neither. A failed
  // read adds its error and leaves the other group's items usable.
  if (handler.shouldFetchFromSharedKeychain()) {
    mergeInto(byService,
              FXFetchKeychainItemsByService(errors, FXFamilyAccessGroup(), queries, logger_.get(), handler.logData()));
  }
  if (handler.shouldFetchFromKVAccessOnlyKeychain()) {
    mergeInto(byService, FXFetchKeychainItemsByService(errors, KVKeychainDefaultAccessGroup(), queries, logger_.get(),
                                                       handler.logData()));
  }
  std::vector<Ref<FXItem>> items;
  // Walking the queries rather than the map puts the items in the order the request asked for.
  // Stored services that no query names are ignored here, which is what makes the read of the
  // whole group acceptable.
  for (const auto& query : queries) {
    auto found = byService.find(query->serviceID());
    if (found == byService.end()) continue;
    for (const auto& attributes : found->second) {
      // The query goes along because the stored attributes do not say which app or kind an item
      // belongs to. An item that gives null is left out.
      if (auto item = handler.deserializeItem(*attributes, *query)) items.push_back(std::move(item));
    }
  }
  items = handler.sanitizeItems(std::move(items), errors);
  handler.logFetchEventWithItems(items, errors);
  return {std::move(items), std::move(errors)};
}

// --- Save ----------------------------------------------------------------------------------------

void FXAccessLibrary::save(const Ref<FXSaveRequest>& request, SaveCompletion completion) {
  logMarkerStart(FXMarkerEvent::save, *request, true);
  queue_->async([weak = weak_from_this(), request, completion = std::move(completion)] {
    FXErrors result;
    if (auto self = weak.lock()) result = self->performSave(request);
    dispatch::mainQueue()->async([weak, request, completion, result = std::move(result)]() mutable {
      auto self = weak.lock();
      if (!self) {
        result.push_back(contextReleasedError());
      } else {
        self->logMarkerEnd(FXMarkerEvent::save, *request, result.empty());
      }
      // The caller gets a single error, the first one recorded, or null when there was none. Later
      // errors do not reach the completion.
      if (completion) completion(result.empty() ? nullptr : result.front());
    });
  });
}

FXErrors FXAccessLibrary::performSave(const Ref<FXSaveRequest>& request) {
  logEventStart(FXEventV2SaveStarted, *request);
  logOperation(FXEventV2SavePerformed, *request);
  FXProcessedRequestResult processed = processRules(preprocessingRulesForSaveRequest(*request), request);
  // Rules work on the base request type, so the survivor is cast back to reach its item builder. A
  // null request and one of another type both end in the branch without a handler.
  auto survivor = platform::cast<FXSaveRequest>(processed.request);
  auto handler = survivor ? handlerForRequest(*survivor, survivor->itemBuilder) : nullptr;
  if (!handler) {
    // A save that writes nothing must say so: a caller handed nil would take it for stored.
    if (processed.errors.empty()) processed.errors.push_back(requestError(*request->logData(), kNoTarget));
    return std::move(processed.errors);
  }
  return saveItems(*handler, std::move(processed.errors));
}

FXErrors FXAccessLibrary::saveItems(const FXAccessLibraryRequestHandler& handler, FXErrors errors) const {
  const FXKeychainQueries queries = handler.keychainQueries();
  if (queries.size() != 1) {
    // If a rule has already explained why no target is left, its error stands and the general one
    // is not added.
    if (errors.empty()) errors.push_back(requestError(*handler.logData(), kNoTarget));
    return errors;
  }
  const FXKeychainQuery& query = *queries.front();
  const std::string service = query.serviceID();
  const std::string group = query.accessGroup();
  // Whether the item exists (add or update, keep or overwrite) is decided on what is stored under
  // the item's update lock, held to the write: a save of another process between this one's read
  // and its add would otherwise make the add fail as a duplicate. The lock is named by the account
  // the save reads, none for an item that holds one account whichever it is (the active one), so
  // saves of two users to that one item take one lock and never both add.
  Ref<platform::Error> lockError;
  // The block returns true on each path, even when the save failed, so a false result can only
  // mean that changeItem itself did not go through. Lock names look like service/42 for account 42
  // and service/ when no account is given.
  const bool had = kc::changeItem(service + "/" + query.accountIDToFetchItemBeforeSave().value_or(""), [&] {
    auto existing = FXCopyMatchingKeychainItems(service, query.accountIDToFetchItemBeforeSave(), errors, group, queries,
                                                logger_.get(), handler.logData());
    // A failed read ends the save here. Going on as if nothing were stored could add a second item
    // or fail as a duplicate.
    if (!existing) {
      handler.logSaveEventWithQuery(query, false, errors);
      return true;
    }
    // Only the first match is considered, and null stands for nothing stored. From here on, item
    // decides between the two ways of writing: null leads to an add, anything else to an update.
    Ref<platform::Dictionary> item =
        existing->count() > 0 ? platform::cast<platform::Dictionary>(existing->objectAtIndex(0)) : nullptr;
    const bool overwrite = query.shouldOverwriteExistingItemWithKeychainItem(item.get());

    // The new item is built and checked before the keychain changes, so that a save that cannot
    // write never deletes the item it was to replace.
    Ref<platform::Dictionary> attributes = handler.updatedItemDictWithQuery(query, overwrite ? nullptr : item.get(), errors);
    if (!attributes || attributes->empty()) {
      // The general error is added only when there is no item builder. With one, this branch adds
      // none, and the caller sees what errors already holds.
      if (!handler.hasItemBuilder()) {
        errors.push_back(requestError(*handler.logData(), kNothingToSave));
        handler.logSaveEventWithQuery(query, false, errors);
      }
      return true;
    }
    if (overwrite) {
      // The query decides whether anything has to be deleted first. A failed delete is recorded
      // and the add is still tried.
      if (auto removeQuery = query.removeQueryBeforeSaveWithKeychainItem(item.get())) {
        FXRemoveKeychainItem(handler, *removeQuery, errors);
      }
      // Clearing item turns the rest into an add, since an update would look for the entry just
      // removed.
      item = nullptr;
    }

    // For an add the query also sets accessibility and type; for an update it only locates the
    // item, and the type is left out so that an entry stored without one still matches.
    auto keychainQuery = keychainQueryForService(service, query.accountID(),
                                                 item ? FXKeychainQueryMode::update : FXKeychainQueryMode::add, group,
                                                 !item);
    kc::OSStatus status;
    if (!item) {
      // SecItemAdd takes a single dictionary, so the attributes are merged into the query and win
      // over equal keys. SecItemUpdate takes them apart: what to find, and what to change.
      keychainQuery->addEntriesFromDictionary(*attributes);
      status = kc::SecItemAdd(*keychainQuery, nullptr);
    } else {
      status = kc::SecItemUpdate(*keychainQuery, *attributes);
    }
    if (status != kc::errSecSuccess) errors.push_back(FXKeychainStatusError(status, service, group, kSaveFailed));
    handler.logSaveEventWithQuery(query, status == kc::errSecSuccess, errors);
    return true;
  }, &lockError);
  if (!had) {
    errors.push_back(lockError);
    handler.logSaveEventWithQuery(query, false, errors);
  }
  return errors;
}

// --- Remove --------------------------------------------------------------------------------------

void FXAccessLibrary::remove(const Ref<FXRemoveRequest>& request, RemoveCompletion completion) {
  logMarkerStart(FXMarkerEvent::remove, *request, true);
  queue_->async([weak = weak_from_this(), request, completion = std::move(completion)] {
    FXErrors result;
    if (auto self = weak.lock()) result = self->performRemove(request);
    dispatch::mainQueue()->async([weak, request, completion, result = std::move(result)]() mutable {
      auto self = weak.lock();
      if (!self) {
        result.push_back(contextReleasedError());
      } else {
        self->logMarkerEnd(FXMarkerEvent::remove, *request, result.empty());
      }
      if (completion) completion(result);
    });
  });
}

FXErrors FXAccessLibrary::performRemove(const Ref<FXRemoveRequest>& request) {
  logEventStart(FXEventV2RemoveStarted, *request);
  logOperation(FXEventV2RemovePerformed, *request);
  FXProcessedRequestResult processed = processRules(preprocessingRulesForRemoveRequest(*request), request);
  if (!processed.request) return std::move(processed.errors);
  auto handler = handlerForRequest(*processed.request, nullptr);
  if (!handler) return std::move(processed.errors);
  // The queries are handled one by one, and a failure does not stop the rest: if the first of
  // three fails, the other two are still deleted and one error is returned.
  for (const auto& query : handler->keychainQueries()) FXRemoveKeychainItem(*handler, *query, processed.errors);
  return std::move(processed.errors);
}

// --- Accessibility migration ---------------------------------------------------------------------

void FXAccessLibrary::performAccessibilityMigration() {
  // Without a config the migration is off. It runs on the library's queue, so it does not delay
  // the caller and does not mix with a save or fetch in this process.
  if (!config_ || !config_->shouldRunAccessibilityMigration()) return;
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->runAccessibilityMigration();
  });
}

void FXAccessLibrary::runAccessibilityMigration() {
  const std::string family = FXFamilyAccessGroup();
  Id found;
  // A marker item in the family's group records that the migration is done. Exactly one match ends
  // the run; a failed read or another count lets it go on, which is harmless to repeat because the
  // updates set the same values again.
  const kc::OSStatus markerStatus = kc::SecItemCopyMatching(
      *keychainQueryForService(kFXAccessibilityMigrationMarkerService, std::nullopt, FXKeychainQueryMode::read, family,
                               true),
      &found);
  if (markerStatus == kc::errSecSuccess) {
    auto items = platform::cast<platform::Array>(found);
    if (items && items->count() == 1) return;
  }
  const int64_t appFlag = FXCurrentAppFlag();
  // With no flag for the current app there is nothing to select. Returning before the marker is
  // written leaves the migration open for a later run.
  if (appFlag == 0) return;

  // Apps with flag 1 or 4 cover all credential flags, the others only the three lowest bits: flag
  // 2, for example, gets 7, which is 1 + 2 + 4.
  const int64_t credentials = (appFlag == 1 || appFlag == 4) ? kFXAllCredentialFlags : 7;
  FXKeychainQueries targets = FXAccountRequestQuery::queriesWithAppSource(appFlag, credentials, std::nullopt);
  FXKeychainQueries devices = FXDeviceRequestQuery::queriesWithAppSource(
      appFlag, FXDeviceItemTypeFlagDeviceID | FXDeviceItemTypeFlagMachineID);
  targets.insert(targets.end(), devices.begin(), devices.end());

  auto attributes = platform::dict({{kc::kSecAttrType, platform::num(static_cast<long long>(kFXKeychainItemType))},
                                    {kc::kSecAttrAccessible, kc::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly}});
  bool locked = false;
  for (const auto& target : targets) {
    const std::string service = target->serviceID();
    const std::string group = target->accessGroup();
    // The type is left out of the query on purpose: the items to migrate may lack it, and asking
    // for it would miss them.
    const kc::OSStatus status = kc::SecItemUpdate(
        *keychainQueryForService(service, target->accountID(), FXKeychainQueryMode::update, group, false), *attributes);
    if (status == kc::errSecSuccess || status == kc::errSecItemNotFound) continue;
    auto logData = std::make_shared<FXAccessLibraryLogData>(std::string("accessibility_migration"));
    logData->setError(FXKeychainStatusError(status, service, group, kMigrationFailed));
    if (logger_) logger_->logAccessLibraryEventWithEventV2(FXEventV2MigrationFailed, *target, logData);
    // A locked keychain would refuse the remaining targets too, so the loop stops. Other failures
    // are logged and the next target is tried.
    if (status == kc::errSecInteractionNotAllowed) {
      locked = true;
      break;
    }
  }
  // Returning without the marker makes a later run start over with all targets. After other
  // failures the marker is still added, so those targets are not tried again.
  if (locked) return;
  (void)kc::SecItemAdd(*keychainQueryForService(kFXAccessibilityMigrationMarkerService, std::nullopt,
                                                FXKeychainQueryMode::add, family, true),
                       nullptr);
}
