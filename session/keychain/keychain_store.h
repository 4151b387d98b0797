// The keychain store: every keychain operation of this system on one generic-password entry, whose
// identity (service, access group, account) and data mapping a delegate describes. All keychain
// calls of all callers run one at a time on the store's serial queue
// ("com.halvern.kvkeychainstore"), so the read and the write of an update are never interleaved
// with another operation of this process.
//
// Each operation comes in a synchronous form (error out-parameter) and an asynchronous form
// (callbacks dispatched to a queue the caller names; a null queue runs the operation and reports
// nothing). A synchronous form must not be called from the store's own queue: the dispatch layer
// refuses it with `platform::dispatch::DispatchError` rather than hanging.
//
// Outcomes:
//   load    a missing item is no error: the delegate's `dataForKeychainResult(nullptr)`
//   create  an existing item is an error (errSecDuplicateItem); create never overwrites
//   update  the update function sees the current object (or the empty one); null writes nothing;
//           a missing item is created from the function's result
//   save    update with a function that returns the given object (replace or create)
//   remove  a missing item is an error (errSecItemNotFound)
//
// Errors: a dictionary that cannot be built (no delegate, or a delegate that names no service, so
// that a query would reach every entry of its group) is "KVKeychainErrorDomain" code 2; a keychain
// status other than success is "NSOSStatusErrorDomain" with the status as code. Both carry the
// operation's message and "KVKeychainServiceIDErrorKey" (the delegate's service id, when it has
// one).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/objects/object.h"

inline constexpr const char* kKVKeychainErrorDomain = "KVKeychainErrorDomain";
/// The code of an error whose keychain dictionary could not be built.
inline constexpr long long kKVKeychainErrorBuildFailure = 2;
inline constexpr const char* kKVKeychainServiceIDErrorKey = "KVKeychainServiceIDErrorKey";

/// Describes the entry a store operation works on and converts between the keychain's results and
/// the caller's data objects.
class KVBaseKeychainStoreDelegate {
 public:
  virtual ~KVBaseKeychainStoreDelegate() = default;

  /// The service attribute.
  [[nodiscard]] virtual std::optional<std::string> serviceID() const = 0;
  /// Whether the account (`userID`) is part of the entry's identity.
  [[nodiscard]] virtual bool supportsServicesWithMultipleAccounts() const = 0;
  [[nodiscard]] virtual std::optional<std::string> userID() const = 0;
  [[nodiscard]] virtual std::optional<std::string> accessGroup() const = 0;
  /// True: a load asks for one item with its data; false: for every match, without data.
  [[nodiscard]] virtual bool limitToOneResult() const = 0;
  /// The caller's object for what a load returned; called with null for a missing item.
  [[nodiscard]] virtual platform::Id dataForKeychainResult(const platform::Id& result) const = 0;
  /// The attributes to write for a data object; null when there are none.
  [[nodiscard]] virtual platform::Ref<platform::Dictionary> keychainDictionaryForData(
      const platform::Id& data) const = 0;
};

class KVBaseKeychainStore {
 public:
  using Delegate = KVBaseKeychainStoreDelegate;
  using DelegatePtr = std::shared_ptr<const KVBaseKeychainStoreDelegate>;
  /// Takes the object that stands for the entry now and returns the object to write, or null to
  /// write nothing.
  using UpdateFunction = std::function<platform::Id(const platform::Id& current)>;
  using SuccessBlock = std::function<void()>;
  using LoadSuccessBlock = std::function<void(const platform::Id& loaded)>;
  using ErrorBlock = std::function<void(const platform::Ref<platform::Error>& error)>;

  /// The process's store, created on first use and never destroyed.
  [[nodiscard]] static KVBaseKeychainStore& sharedInstance();

  // Asynchronous forms: return at once; the callbacks (either may be empty) run on `targetQueue`.
  void create(DelegatePtr delegate, platform::Id data, SuccessBlock onSuccess, ErrorBlock onError,
              platform::dispatch::QueuePtr targetQueue);
  void update(DelegatePtr delegate, UpdateFunction data, SuccessBlock onSuccess, ErrorBlock onError,
              platform::dispatch::QueuePtr targetQueue);
  void load(DelegatePtr delegate, LoadSuccessBlock onSuccess, ErrorBlock onError,
            platform::dispatch::QueuePtr targetQueue);
  void remove(DelegatePtr delegate, SuccessBlock onSuccess, ErrorBlock onError,
              platform::dispatch::QueuePtr targetQueue);

  // Synchronous forms: false / null with `error` (optional) set on failure, `error` null on success.
  bool create(const Delegate* delegate, const platform::Id& data, platform::Ref<platform::Error>* error);
  bool update(const Delegate* delegate, const UpdateFunction& data, platform::Ref<platform::Error>* error);
  /// Writes `data` whether or not the entry exists.
  bool save(const Delegate* delegate, const platform::Id& data, platform::Ref<platform::Error>* error);
  [[nodiscard]] platform::Id load(const Delegate* delegate, platform::Ref<platform::Error>* error);
  bool remove(const Delegate* delegate, platform::Ref<platform::Error>* error);

  /// The entry's identity: generic-password class, service, access group, account (as UTF-8 bytes,
  /// when the delegate counts accounts and has one), synchronisable or not. Null when there is no
  /// delegate or it names no service.
  [[nodiscard]] static platform::Ref<platform::MutableDictionary> defaultDictionaryForItem(const Delegate* delegate);
  /// The identity plus what a load asks for (one item with data and attributes, or all without).
  [[nodiscard]] static platform::Ref<platform::MutableDictionary> searchDictionaryForItem(const Delegate* delegate);

  /// The serial queue every keychain call runs on.
  [[nodiscard]] const platform::dispatch::QueuePtr& queue() const { return queue_; }

  KVBaseKeychainStore();
  KVBaseKeychainStore(const KVBaseKeychainStore&) = delete;
  KVBaseKeychainStore& operator=(const KVBaseKeychainStore&) = delete;

 private:
  platform::dispatch::QueuePtr queue_;
};
