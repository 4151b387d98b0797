// The keychain store's operations; contract in keychain_store.h.
#include "session/keychain/keychain_store.h"

#include <utility>

#include "platform/keychain/keychain.h"

namespace kc = platform::keychain;
using platform::Error;
using platform::Id;
using platform::MutableDictionary;
using platform::Ref;

namespace {

// Builds keychain dictionaries from a delegate's description of an entry and runs the matching
// calls on them. Each public operation wraps the caller's callbacks or out-parameter in a pair of
// blocks, then hands them to one step function that runs on `queue_`. The steps take no lock and
// never queue further keychain work: they call each other directly, so an update's read, its
// change and its write or creation share one turn of the queue. Both dictionary builders return
// null when the entry can't be identified, and a step reports that before it touches the keychain.
constexpr const char* kQueueLabel = "com.halvern.kvkeychainstore";

// The texts follow the step that failed, not the operation called: an update whose read fails
// reports the `kLoad` text, and one that fails while adding a missing item reports the `kCreate`
// text.
struct Messages {
  const char* buildFailure;
  const char* keychainFailure;
};
constexpr Messages kCreate{"Failed to build data for creating the keychain", "Failed to create the keychain"};
constexpr Messages kLoad{"Failed to build data for loading the keychain", "Failed to load the keychain"};
constexpr Messages kUpdate{"Failed to build data for updating the keychain", "Failed to update the keychain"};
constexpr Messages kRemove{"Failed to build data for removing the keychain", "Failed to remove the keychain"};

using Delegate = KVBaseKeychainStoreDelegate;
using SuccessBlock = KVBaseKeychainStore::SuccessBlock;
using LoadSuccessBlock = KVBaseKeychainStore::LoadSuccessBlock;
using ErrorBlock = KVBaseKeychainStore::ErrorBlock;

Ref<Error> genericError(std::string domain, long long code, const std::optional<std::string>& serviceID,
                        const char* description) {
  auto userInfo = MutableDictionary::make();
  userInfo->setObject(platform::str(description), Error::kLocalizedDescriptionKey);
  if (serviceID) userInfo->setObject(platform::str(*serviceID), kKVKeychainServiceIDErrorKey);
  return Error::make(std::move(domain), code, userInfo);
}

// Must accept null, because a missing delegate is itself one of the build failures reported
// through `keychainError`.
std::optional<std::string> serviceOf(const Delegate* delegate) {
  return delegate ? delegate->serviceID() : std::nullopt;
}

Ref<Error> keychainError(long long code, const Delegate* delegate, const char* description) {
  return genericError(kKVKeychainErrorDomain, code, serviceOf(delegate), description);
}

Ref<Error> secError(kc::OSStatus status, const Delegate* delegate, const char* description) {
  return genericError(kc::kOSStatusErrorDomain, status, serviceOf(delegate), description);
}

// Compares the domain as well as the code, since a number identifies an error only within its
// domain.
bool isItemNotFound(const Ref<Error>& error) {
  return error && error->domain() == kc::kOSStatusErrorDomain && error->code() == kc::errSecItemNotFound;
}

// --- The steps, each run on the store's queue and each calling exactly one of its blocks --------

void createStep(const Delegate* delegate, const Id& data, const SuccessBlock& onSuccess, const ErrorBlock& onError) {
  Ref<MutableDictionary> attributes = KVBaseKeychainStore::defaultDictionaryForItem(delegate);
  if (!attributes) return onError(keychainError(kKVKeychainErrorBuildFailure, delegate, kCreate.buildFailure));
  // The delegate can't be null here, as a null one has already produced no dictionary. Its
  // attributes are merged over the identity, so on a shared key the delegate's value wins. A null
  // result is accepted and adds the item with its identity alone.
  if (Ref<platform::Dictionary> extra = delegate->keychainDictionaryForData(data)) {
    extra->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) { attributes->setObject(value, key); });
  }
  // "Any" selects in queries; a new item that names no synchronisability is a local one.
  if (auto sync = platform::cast<platform::String>(attributes->objectForKey(std::string_view(kc::kSecAttrSynchronizable)));
      sync && sync->utf8() == kc::kSecAttrSynchronizableAny) {
    // Runs after the merge, so a definite value supplied by the delegate stays and only the "any"
    // marker is dropped.
    attributes->removeObjectForKey(platform::str(kc::kSecAttrSynchronizable));
  }
  const kc::OSStatus status = kc::SecItemAdd(*attributes, nullptr);
  if (status != kc::errSecSuccess) return onError(secError(status, delegate, kCreate.keychainFailure));
  onSuccess();
}

// A missing item is an error here (errSecItemNotFound).
void loadUnsafeStep(const Delegate* delegate, const LoadSuccessBlock& onSuccess, const ErrorBlock& onError) {
  Ref<MutableDictionary> query = KVBaseKeychainStore::searchDictionaryForItem(delegate);
  if (!query) return onError(keychainError(kKVKeychainErrorBuildFailure, delegate, kLoad.buildFailure));
  Id result;
  const kc::OSStatus status = kc::SecItemCopyMatching(*query, &result);
  if (status != kc::errSecSuccess) return onError(secError(status, delegate, kLoad.keychainFailure));
  // The form of `result` depends on `limitToOneResult()`: attributes with data for a single item,
  // or a list of attributes for all matches. The delegate has to expect the form it asked for.
  onSuccess(delegate->dataForKeychainResult(result));
}

void loadStep(const Delegate* delegate, const LoadSuccessBlock& onSuccess, const ErrorBlock& onError) {
  loadUnsafeStep(delegate, onSuccess, [&](const Ref<Error>& error) {
    // Only a keychain status gets here, which means a query was built and `delegate` is not null.
    // A build failure has another domain and goes to `onError`.
    if (isItemNotFound(error)) return onSuccess(delegate->dataForKeychainResult(nullptr));
    onError(error);
  });
}

void updateStep(const Delegate* delegate, const KVBaseKeychainStore::UpdateFunction& data,
                const SuccessBlock& onSuccess, const ErrorBlock& onError) {
  loadUnsafeStep(
      delegate,
      [&](const Id& existing) {
        // An empty function counts as one that returned null: nothing is written and the update
        // succeeds.
        Id changed = data ? data(existing) : nullptr;
        if (!changed) return onSuccess();
        // The write starts from the plain identity, because the match limit and return keys of the
        // load's query belong to reading.
        Ref<MutableDictionary> query = KVBaseKeychainStore::defaultDictionaryForItem(delegate);
        Ref<platform::Dictionary> attributes = delegate->keychainDictionaryForData(changed);
        // Null attributes are an error here, unlike in `createStep`, where the identity alone can
        // be added.
        if (!query || !attributes) {
          return onError(keychainError(kKVKeychainErrorBuildFailure, delegate, kUpdate.buildFailure));
        }
        const kc::OSStatus status = kc::SecItemUpdate(*query, *attributes);
        if (status != kc::errSecSuccess) return onError(secError(status, delegate, kUpdate.keychainFailure));
        onSuccess();
      },
      [&](const Ref<Error>& error) {
        // Any other read error ends the update before the function is called, so an entry that
        // exists but could not be read is not treated as absent.
        if (!isItemNotFound(error)) return onError(error);
        Id created = data ? data(delegate->dataForKeychainResult(nullptr)) : nullptr;
        if (!created) return onSuccess();
        // Calls the step directly because this code already runs on the store's queue.
        createStep(delegate, created, onSuccess, onError);
      });
}

void removeStep(const Delegate* delegate, const SuccessBlock& onSuccess, const ErrorBlock& onError) {
  Ref<MutableDictionary> query = KVBaseKeychainStore::defaultDictionaryForItem(delegate);
  if (!query) return onError(keychainError(kKVKeychainErrorBuildFailure, delegate, kRemove.buildFailure));
  // The query sets no match limit, so every item that fits the identity is deleted. Without an
  // account in the query, that covers all accounts of the service.
  const kc::OSStatus status = kc::SecItemDelete(*query);
  if (status != kc::errSecSuccess) return onError(secError(status, delegate, kRemove.keychainFailure));
  onSuccess();
}

// --- Callbacks of the asynchronous forms ---------------------------------------------------------

// The caller's blocks, each dispatched to the target queue; none at all without a target queue.
struct Reporter {
  // The wrappers hold copies of the queue and the callbacks, so they stay valid after the
  // asynchronous call has returned. An operation passes null for the success form it doesn't use.
  Reporter(const platform::dispatch::QueuePtr& target, SuccessBlock success, LoadSuccessBlock loaded,
           ErrorBlock error) {
    onSuccess = [target, success = std::move(success)] {
      if (target && success) target->async(success);
    };
    onLoaded = [target, loaded = std::move(loaded)](const Id& object) {
      // The object is captured by value, since the callback runs after the step's own reference
      // may be gone.
      if (target && loaded) target->async([loaded, object] { loaded(object); });
    };
    onError = [target, error = std::move(error)](const Ref<Error>& e) {
      if (target && error) target->async([error, e] { error(e); });
    };
  }
  SuccessBlock onSuccess;
  LoadSuccessBlock onLoaded;
  ErrorBlock onError;
};

// The synchronous forms' blocks: they store the outcome and the error out-parameter.
struct Outcome {
  explicit Outcome(Ref<Error>* error) : error(error) {}
  void succeeded() {
    ok = true;
    if (error) *error = nullptr;
  }
  void failed(const Ref<Error>& e) {
    if (error) *error = e;
  }
  // Borrowed from the caller and possibly null. It stays valid because the synchronous forms wait
  // for the step.
  Ref<Error>* error;
  bool ok = false;
};

}  // namespace

// The queue must be serial: on a concurrent one, two updates could read the same object and the
// later write would drop the earlier change. Each instance has its own queue, so this order holds
// only between callers that share an instance.
KVBaseKeychainStore::KVBaseKeychainStore()
    : queue_(platform::dispatch::Queue::create(
          kQueueLabel, platform::dispatch::QueueAttributes::serial(platform::dispatch::QoS::UserInitiated))) {}

KVBaseKeychainStore& KVBaseKeychainStore::sharedInstance() {
  // Held by a pointer that is never deleted, so calls made during process exit still find the
  // store and its queue.
  static auto* store = new KVBaseKeychainStore();
  return *store;
}

Ref<MutableDictionary> KVBaseKeychainStore::defaultDictionaryForItem(const Delegate* delegate) {
  if (!delegate) return nullptr;
  // A query without a service would match every generic password of the group and account.
  std::optional<std::string> service = delegate->serviceID();
  if (!service) return nullptr;
  auto dictionary = MutableDictionary::make();
  dictionary->setObject(platform::str(kc::kSecClassGenericPassword), kc::kSecClass);
  dictionary->setObject(platform::str(std::move(*service)), kc::kSecAttrService);
  if (std::optional<std::string> group = delegate->accessGroup()) {
    dictionary->setObject(platform::str(std::move(*group)), kc::kSecAttrAccessGroup);
  }
  // Without this key a query matches only items that are not synchronised.
  dictionary->setObject(platform::str(kc::kSecAttrSynchronizableAny), kc::kSecAttrSynchronizable);
  if (delegate->supportsServicesWithMultipleAccounts()) {
    // If the delegate supports accounts but has no user ID, the key is left out and the query
    // matches any account of the service.
    if (std::optional<std::string> account = delegate->userID()) {
      dictionary->setObject(platform::dataOf(std::string_view(*account)), kc::kSecAttrAccount);
    }
  }
  return dictionary;
}

Ref<MutableDictionary> KVBaseKeychainStore::searchDictionaryForItem(const Delegate* delegate) {
  Ref<MutableDictionary> dictionary = defaultDictionaryForItem(delegate);
  if (!dictionary) return nullptr;
  // One flag sets two keys: true gives limit one with data, false gives limit all without data.
  // Attributes are requested in both cases.
  const bool one = delegate->limitToOneResult();
  dictionary->setObject(platform::str(one ? kc::kSecMatchLimitOne : kc::kSecMatchLimitAll), kc::kSecMatchLimit);
  dictionary->setObject(platform::boolean(one), kc::kSecReturnData);
  dictionary->setObject(platform::str(kc::kSecAttrSynchronizableAny), kc::kSecAttrSynchronizable);
  dictionary->setObject(platform::boolean(true), kc::kSecReturnAttributes);
  return dictionary;
}

// --- Asynchronous forms --------------------------------------------------------------------------

void KVBaseKeychainStore::create(DelegatePtr delegate, Id data, SuccessBlock onSuccess, ErrorBlock onError,
                                 platform::dispatch::QueuePtr targetQueue) {
  Reporter report(targetQueue, std::move(onSuccess), nullptr, std::move(onError));
  // The block owns the shared pointer, which keeps the delegate alive until the step, working on
  // the raw pointer, has finished.
  queue_->async([delegate = std::move(delegate), data = std::move(data), report = std::move(report)] {
    createStep(delegate.get(), data, report.onSuccess, report.onError);
  });
}

void KVBaseKeychainStore::update(DelegatePtr delegate, UpdateFunction data, SuccessBlock onSuccess,
                                 ErrorBlock onError, platform::dispatch::QueuePtr targetQueue) {
  Reporter report(targetQueue, std::move(onSuccess), nullptr, std::move(onError));
  // `data` runs on the store's queue, not on `targetQueue`, so it must not call a synchronous form
  // of this store.
  queue_->async([delegate = std::move(delegate), data = std::move(data), report = std::move(report)] {
    updateStep(delegate.get(), data, report.onSuccess, report.onError);
  });
}

void KVBaseKeychainStore::load(DelegatePtr delegate, LoadSuccessBlock onSuccess, ErrorBlock onError,
                               platform::dispatch::QueuePtr targetQueue) {
  Reporter report(targetQueue, nullptr, std::move(onSuccess), std::move(onError));
  // The delegate converts the result on the store's queue; only the finished object travels to
  // `targetQueue`.
  queue_->async([delegate = std::move(delegate), report = std::move(report)] {
    loadStep(delegate.get(), report.onLoaded, report.onError);
  });
}

void KVBaseKeychainStore::remove(DelegatePtr delegate, SuccessBlock onSuccess, ErrorBlock onError,
                                 platform::dispatch::QueuePtr targetQueue) {
  Reporter report(targetQueue, std::move(onSuccess), nullptr, std::move(onError));
  queue_->async([delegate = std::move(delegate), report = std::move(report)] {
    removeStep(delegate.get(), report.onSuccess, report.onError);
  });
}

// --- Synchronous forms ---------------------------------------------------------------------------

bool KVBaseKeychainStore::create(const Delegate* delegate, const Id& data, Ref<Error>* error) {
  Outcome outcome(error);
  // `sync` returns after the step is done, so capturing locals by reference and borrowing the
  // delegate is enough.
  queue_->sync([&] {
    createStep(delegate, data, [&] { outcome.succeeded(); }, [&](const Ref<Error>& e) { outcome.failed(e); });
  });
  return outcome.ok;
}

bool KVBaseKeychainStore::update(const Delegate* delegate, const UpdateFunction& data, Ref<Error>* error) {
  Outcome outcome(error);
  queue_->sync([&] {
    updateStep(delegate, data, [&] { outcome.succeeded(); }, [&](const Ref<Error>& e) { outcome.failed(e); });
  });
  return outcome.ok;
}

bool KVBaseKeychainStore::save(const Delegate* delegate, const Id& data, Ref<Error>* error) {
  // The current object is ignored, but the read still decides between updating and adding. Null
  // `data` writes nothing and returns true.
  return update(delegate, [data](const Id&) { return data; }, error);
}

Id KVBaseKeychainStore::load(const Delegate* delegate, Ref<Error>* error) {
  Outcome outcome(error);
  // Stays null on failure. A delegate may also map a result to null, so callers tell the two apart
  // by `error`.
  Id loaded;
  queue_->sync([&] {
    loadStep(
        delegate,
        [&](const Id& object) {
          loaded = object;
          outcome.succeeded();
        },
        [&](const Ref<Error>& e) { outcome.failed(e); });
  });
  return loaded;
}

bool KVBaseKeychainStore::remove(const Delegate* delegate, Ref<Error>* error) {
  Outcome outcome(error);
  queue_->sync([&] {
    removeStep(delegate, [&] { outcome.succeeded(); }, [&](const Ref<Error>& e) { outcome.failed(e); });
  });
  return outcome.ok;
}
