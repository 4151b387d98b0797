// The keychain store over the platform keychain, through item controllers (its only delegates in
// this system), in the synchronous and the asynchronous form of each operation.
#include "session/keychain/keychain_store.h"

#include <gtest/gtest.h>

#include "platform/dispatch/sync.h"
#include "platform/keychain/keychain_fixture.h"
#include "session/keychain/keychain_item.h"

namespace {

namespace kc = platform::keychain;
using platform::Error;
using platform::Id;
using platform::Ref;

// Runs a keychain item controller's load, create, save, update and remove against the fixture's
// keychain, checking results through the store and by reading the keychain directly. Each
// operation helper gives run() one lambda per form, and run() turns either into the same Outcome,
// so one set of assertions serves both. Tests that force a lock state or install a fault injector
// undo it before they read with stored(), which goes through the same keychain. Loops over the two
// forms share one keychain, so a pass must leave behind what the next one expects.
constexpr const char* kGroup = "TEAM.shared";
constexpr uint64_t kAsyncTimeoutNanos = 10'000'000'000ull;  // a hang guard only

enum class Form { sync, async };
const char* nameOf(Form form) { return form == Form::sync ? "sync" : "async"; }

// Holds the result of either form. The defaults describe a failure without an error, so an
// operation that reports nothing does not pass for a success. Only load fills the item; the other
// helpers pass a null one.
struct Outcome {
  bool ok = false;
  Ref<Error> error;
  Ref<KVKeychainItem> item;
};

// The item names no service, and no account either when user is null. The service found on a
// loaded item therefore comes from the controller.
Ref<KVKeychainItem> itemWithSecret(const char* secret, const char* user = nullptr) {
  return std::make_shared<KVKeychainItem>(std::nullopt, user ? std::optional<std::string>(user) : std::nullopt,
                                          kc::SecretBytes(secret), nullptr, nullptr);
}

// A null item and an item without a secret both give nullopt, so a comparison with a literal fails
// cleanly instead of dereferencing null.
std::optional<std::string> secretOf(const Ref<KVKeychainItem>& item) {
  if (!item || !item->secretValue()) return std::nullopt;
  return std::string(item->secretValue()->view());
}

class KeychainStoreTest : public kc::testing::KeychainTest {
 protected:
  // Runs an operation in either form; the asynchronous one reports on a queue of the test's own.
  template <class Sync, class Async>
  Outcome run(Form form, Sync sync, Async async) {
    Outcome outcome;
    if (form == Form::sync) {
      // The check for a null error after loading a missing item depends on this in the synchronous
      // pass: a store that merely left the pointer alone would leave "stale" behind and fail
      // there.
      outcome.error = Error::make("stale", 1);  // a success must clear it
      sync(outcome);
      return outcome;
    }
    // Both callbacks write to locals of this call by reference and signal last, so once the wait
    // succeeds the outcome and the queue label are complete.
    platform::dispatch::Semaphore done;
    std::string reportedOn;
    async(
        target_,
        [&](Ref<KVKeychainItem> item) {
          outcome.ok = true;
          outcome.item = std::move(item);
          reportedOn = platform::dispatch::currentQueueLabel();
          done.signal();
        },
        [&](const Ref<Error>& error) {
          outcome.error = error;
          reportedOn = platform::dispatch::currentQueueLabel();
          done.signal();
        });
    // A fatal assertion cannot be used here, because it returns without a value and this method
    // returns an Outcome.
    EXPECT_TRUE(done.wait(kAsyncTimeoutNanos));
    // Proves that the callback ran on the queue passed in and not on the store's own. If neither
    // callback ran, the label is still empty and this fails too.
    EXPECT_EQ(reportedOn, target_->label());
    return outcome;
  }

  // The synchronous load has no boolean result, so a non-null item counts as success. A missing
  // entry therefore succeeds as well, since it loads as an empty item.
  Outcome load(Form form, const KVKeychainItemController& c) {
    return run(
        form, [&](Outcome& o) { o.ok = (o.item = c.loadItem(&o.error)) != nullptr; },
        [&](auto queue, auto success, auto failure) { c.loadItem(queue, success, failure); });
  }
  // The asynchronous success callback takes no argument, so it is wrapped to report a null item.
  // The wrapper captures by copy because the enclosing lambda returns before the callback runs.
  Outcome create(Form form, const KVKeychainItemController& c, const Ref<KVKeychainItem>& item) {
    return run(
        form, [&](Outcome& o) { o.ok = c.createItem(item, &o.error); },
        [&](auto queue, auto success, auto failure) { c.createItem(item, queue, [=] { success(nullptr); }, failure); });
  }
  Outcome save(Form form, const KVKeychainItemController& c, const Ref<KVKeychainItem>& item) {
    return run(
        form, [&](Outcome& o) { o.ok = c.saveItem(item, &o.error); },
        [&](auto queue, auto success, auto failure) { c.saveItem(item, queue, [=] { success(nullptr); }, failure); });
  }
  // The update function may capture locals of the test by reference, as the call counters do:
  // run() does not return before the operation has reported, so they are still alive when it is
  // called.
  Outcome update(Form form, const KVKeychainItemController& c, const KVKeychainItemController::ItemUpdate& f) {
    return run(
        form, [&](Outcome& o) { o.ok = c.updateItem(f, &o.error); },
        [&](auto queue, auto success, auto failure) { c.updateItem(f, queue, [=] { success(nullptr); }, failure); });
  }
  Outcome remove(Form form, const KVKeychainItemController& c) {
    return run(
        form, [&](Outcome& o) { o.ok = c.removeItem(&o.error); },
        [&](auto queue, auto success, auto failure) { c.removeItem(queue, [=] { success(nullptr); }, failure); });
  }

  // What the keychain holds for a service, read past the store.
  std::optional<std::string> stored(const std::string& service, const std::optional<std::string>& account) {
    kc::GenericPasswordItem found;
    // A failed read and an entry without a value both come back as nullopt, so nullopt alone does
    // not prove that the entry is gone.
    if (kc::copyMatching(kGroup, {service, account}, &found) != kc::errSecSuccess || !found.value) return std::nullopt;
    return std::string(found.value->view());
  }
  size_t countOf(const std::string& service) {
    // The query names no account, so it counts the entries of every user of the service. Asking
    // for all matches makes the keychain answer with an array, and the synchronizable-any value
    // keeps synchronised entries from being missed.
    auto query = platform::dict({{kc::kSecClass, kc::kSecClassGenericPassword},
                                 {kc::kSecAttrService, service},
                                 {kc::kSecAttrSynchronizable, kc::kSecAttrSynchronizableAny},
                                 {kc::kSecMatchLimit, kc::kSecMatchLimitAll},
                                 {kc::kSecReturnAttributes, true}});
    Id result;
    // Not-found is a status other than success, so an empty keychain counts as 0, and so does any
    // other failure.
    if (kc::SecItemCopyMatching(*query, &result) != kc::errSecSuccess) return 0;
    auto all = platform::cast<platform::Array>(result);
    return all ? all->count() : 0;
  }

  const KVKeychainItemController user42_{"svc", kGroup, "42"};
  // Its label is what run() compares with the queue on which a callback reported.
  const platform::dispatch::QueuePtr target_ = platform::dispatch::Queue::createSerial("test.keychain.target");
};

// Passing nullopt as the service asserts that the error carries no service string at all.
void expectError(const Ref<Error>& error, const char* domain, long long code, const char* message,
                 const std::optional<std::string>& service) {
  // Stops before the dereferences below. It leaves only this helper, so the calling test goes on
  // with its next check.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), domain);
  EXPECT_EQ(error->code(), code);
  EXPECT_EQ(error->localizedDescription(), message);
  auto serviceID = platform::cast<platform::String>(error->userInfo()->objectForKey(kKVKeychainServiceIDErrorKey));
  EXPECT_EQ(serviceID ? std::optional<std::string>(serviceID->utf8()) : std::nullopt, service);
}

// The steps build on each other: nothing stored, then "one" by update, a refused "two", then
// "three" by save, then a second account, then removal of both. A step moved or dropped changes
// what the later ones find.
TEST_F(KeychainStoreTest, EdgeCasesInBothForms) {
  for (Form form : {Form::sync, Form::async}) {
    SCOPED_TRACE(nameOf(form));
    // A missing item loads as the delegate's empty item, with no error.
    Outcome missing = load(form, user42_);
    // Fatal, because the item is dereferenced two lines below.
    ASSERT_TRUE(missing.ok);
    EXPECT_FALSE(missing.error);
    EXPECT_TRUE(missing.item->isEqual(KVKeychainItem("svc", "42")));

    // Removing it fails with the keychain's not-found status.
    Outcome removed = remove(form, user42_);
    EXPECT_FALSE(removed.ok);
    expectError(removed.error, kc::kOSStatusErrorDomain, kc::errSecItemNotFound, "Failed to remove the keychain", "svc");

    // An update function that answers nil writes nothing, whether or not the item exists.
    int calls = 0;
    // For a missing entry the function is given the empty item, not null, and the counter shows
    // that it is asked exactly once.
    auto nothing = [&](const Ref<KVKeychainItem>& current) -> Ref<KVKeychainItem> {
      ++calls;
      EXPECT_TRUE(current && current->isEqual(KVKeychainItem("svc", "42")));
      return nullptr;
    };
    EXPECT_TRUE(update(form, user42_, nothing).ok);
    EXPECT_EQ(calls, 1);
    // Success alone would not show that nothing was written, so the entries are counted as well.
    EXPECT_EQ(countOf("svc"), 0u);

    // An update of a missing item creates it.
    EXPECT_TRUE(update(form, user42_, [](const Ref<KVKeychainItem>&) { return itemWithSecret("one", "42"); }).ok);
    EXPECT_EQ(stored("svc", "42"), "one");

    // Creating it again is a duplicate.
    Outcome duplicate = create(form, user42_, itemWithSecret("two", "42"));
    EXPECT_FALSE(duplicate.ok);
    expectError(duplicate.error, kc::kOSStatusErrorDomain, kc::errSecDuplicateItem, "Failed to create the keychain",
                "svc");
    // The refused create must not have replaced the secret.
    EXPECT_EQ(stored("svc", "42"), "one");

    // The nil answer leaves an existing item as it is; the function sees the stored item.
    calls = 0;
    EXPECT_TRUE(update(form, user42_, [&](const Ref<KVKeychainItem>& current) -> Ref<KVKeychainItem> {
                  ++calls;
                  EXPECT_EQ(secretOf(current), "one");
                  return nullptr;
                }).ok);
    // The counter shows that the function was really consulted; without it, an update that skipped
    // the function would pass the check below too.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(stored("svc", "42"), "one");

    // Save changes an existing item in place and creates a missing one.
    EXPECT_TRUE(save(form, user42_, itemWithSecret("three", "42")).ok);
    EXPECT_EQ(stored("svc", "42"), "three");
    // Still one entry, so "three" replaced "one" and was not added beside it.
    EXPECT_EQ(countOf("svc"), 1u);
    // Same service and group with another account, hence a separate entry: saving it must leave
    // the secret of user 42 alone.
    const KVKeychainItemController user7("svc", kGroup, "7");
    EXPECT_TRUE(save(form, user7, itemWithSecret("seven", "7")).ok);
    EXPECT_EQ(stored("svc", "7"), "seven");
    EXPECT_EQ(stored("svc", "42"), "three");

    Outcome loaded = load(form, user42_);
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(secretOf(loaded.item), "three");
    EXPECT_EQ(loaded.item->userID(), "42");
    EXPECT_EQ(loaded.item->serviceID(), "svc");

    EXPECT_TRUE(remove(form, user42_).ok);
    EXPECT_EQ(stored("svc", "42"), std::nullopt);
    // Removal is limited to the controller's account, so the entry of user 7 survives it.
    EXPECT_EQ(stored("svc", "7"), "seven");
    // Leaves the service empty for the asynchronous pass, which starts by expecting a missing item
    // and a count of 0.
    EXPECT_TRUE(remove(form, user7).ok);
  }
}

TEST_F(KeychainStoreTest, KeychainFailuresCarryTheStatusAndTheOperationsMessage) {
  // Saved while the keychain still answers, so the failures below come from the lock state and not
  // from a missing item, and there is a secret to compare at the end.
  ASSERT_TRUE(user42_.saveItem(itemWithSecret("kept", "42"), nullptr));
  kc::setLockState(kc::LockState::beforeFirstUnlock);
  for (Form form : {Form::sync, Form::async}) {
    SCOPED_TRACE(nameOf(form));
    const char* service = "svc";
    expectError(load(form, user42_).error, kc::kOSStatusErrorDomain, kc::errSecInteractionNotAllowed,
                "Failed to load the keychain", service);
    // An update whose read fails for any other reason than a missing item reports the read's error.
    expectError(update(form, user42_, [](const Ref<KVKeychainItem>&) { return itemWithSecret("x"); }).error,
                kc::kOSStatusErrorDomain, kc::errSecInteractionNotAllowed, "Failed to load the keychain", service);
    // Nothing was removed by these refused calls, which is why "kept" can still be found at the
    // end of the test.
    expectError(remove(form, user42_).error, kc::kOSStatusErrorDomain, kc::errSecInteractionNotAllowed,
                "Failed to remove the keychain", service);
  }
  // Lifts the forced lock state so that the save below gets past its read and reaches the write.
  kc::setLockState(std::nullopt);
  // A write that the keychain refuses after the read.
  kc::setFaultInjector([](kc::Operation op, const platform::Dictionary&) {
    // Only the update operation is made to fail. Success lets the other operations go through, so
    // the read still finds the stored item.
    return op == kc::Operation::update ? kc::errSecIO : kc::errSecSuccess;
  });
  Ref<Error> error;
  // The item exists, so the save ends in an update, and the message names that step and not the
  // save.
  EXPECT_FALSE(user42_.saveItem(itemWithSecret("new", "42"), &error));
  expectError(error, kc::kOSStatusErrorDomain, kc::errSecIO, "Failed to update the keychain", "svc");
  // Cleared before the keychain is read directly, so that the read is not subject to it.
  kc::setFaultInjector(nullptr);
  EXPECT_EQ(stored("svc", "42"), "kept");
}

// A nil delegate, and a controller that names no service: build failures before the keychain is
// called, so a foreign item of the same group and account is neither read, changed nor removed.
TEST_F(KeychainStoreTest, BuildFailuresReachNoItem) {
  // Shares group and account with the controller that names no service. A query built without the
  // service could match this entry, which makes it the one at risk.
  const KVKeychainItemController foreign("foreign.graph", kGroup, "42");
  ASSERT_TRUE(foreign.saveItem(itemWithSecret("foreign-secret", "42"), nullptr));
  int keychainCalls = 0;
  // Installed after the foreign item is saved, so that save is not counted. Returning success lets
  // calls through; the injector only counts them.
  kc::setFaultInjector([&](kc::Operation, const platform::Dictionary&) {
    ++keychainCalls;
    return kc::errSecSuccess;
  });
  const KVKeychainItemController noService(std::nullopt, kGroup, "42");
  for (Form form : {Form::sync, Form::async}) {
    SCOPED_TRACE(nameOf(form));
    // The operations run while the array is initialised, before any assertion in the loop below.
    // Update and save expect the load message because they read first and fail at that step.
    const struct {
      const char* message;
      Outcome outcome;
    } cases[] = {
        {"Failed to build data for loading the keychain", load(form, noService)},
        {"Failed to build data for loading the keychain",
         update(form, noService, [](const Ref<KVKeychainItem>&) { return itemWithSecret("x", "42"); })},
        {"Failed to build data for loading the keychain", save(form, noService, itemWithSecret("x", "42"))},
        {"Failed to build data for removing the keychain", remove(form, noService)},
        {"Failed to build data for creating the keychain", create(form, noService, itemWithSecret("x", "42"))},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.message);
      EXPECT_FALSE(c.outcome.ok);
      EXPECT_FALSE(c.outcome.item);
      expectError(c.outcome.error, kKVKeychainErrorDomain, kKVKeychainErrorBuildFailure, c.message, std::nullopt);
    }
  }
  // Ten operations have run by now, five in each form, and none of them got as far as the
  // keychain.
  EXPECT_EQ(keychainCalls, 0);
  // The injector refers to the local counter, so it is taken out before that variable goes away.
  kc::setFaultInjector(nullptr);
  EXPECT_EQ(stored("foreign.graph", "42"), "foreign-secret");

  Ref<Error> error;
  KVBaseKeychainStore& store = KVBaseKeychainStore::sharedInstance();
  // The same error variable serves all three calls without being cleared. Each expected message
  // differs from the one before, so a call that failed to set the error would be noticed.
  EXPECT_FALSE(store.load(nullptr, &error));
  // The code is spelled as a number here, so renumbering the constant used above would show up in
  // these checks.
  expectError(error, kKVKeychainErrorDomain, 2, "Failed to build data for loading the keychain", std::nullopt);
  EXPECT_FALSE(store.remove(nullptr, &error));
  expectError(error, kKVKeychainErrorDomain, 2, "Failed to build data for removing the keychain", std::nullopt);
  EXPECT_FALSE(store.create(nullptr, itemWithSecret("x"), &error));
  expectError(error, kKVKeychainErrorDomain, 2, "Failed to build data for creating the keychain", std::nullopt);
}

TEST_F(KeychainStoreTest, WithoutATargetQueueTheOperationRunsAndNothingIsCalled) {
  bool called = false;
  // The null here is the target queue, whereas in the two-argument save further down it is the
  // error pointer. The number of arguments decides which form is called.
  user42_.saveItem(itemWithSecret("quiet", "42"), nullptr, [&] { called = true; },
                   [&](const Ref<Error>&) { called = true; });
  user42_.removeItem(nullptr, [&] { called = true; }, [&](const Ref<Error>&) { called = true; });
  user42_.loadItem(nullptr, [&](const Ref<KVKeychainItem>&) { called = true; }, [&](const Ref<Error>&) { called = true; });
  // The store's queue is serial: a synchronous call returns after the queued ones have run.
  EXPECT_TRUE(user42_.saveItem(itemWithSecret("after", "42"), nullptr));
  // Safe to read only after the synchronous save above, which waits for the three queued
  // operations.
  EXPECT_FALSE(called);
  EXPECT_EQ(countOf("svc"), 1u);  // created and removed by the quiet calls, then created again
  EXPECT_EQ(stored("svc", "42"), "after");
}

// A synchronous call made from the serial queue it needs would wait for itself for ever. The test
// makes that call on purpose and expects an exception in its place.
TEST_F(KeychainStoreTest, SynchronousCallOnTheStoresQueueIsRefusedNotHung) {
  KVBaseKeychainStore& store = KVBaseKeychainStore::sharedInstance();
  EXPECT_EQ(store.queue()->label(), "com.halvern.kvkeychainstore");
  // Both the refusal below and the ordering used by the previous test depend on the queue being
  // serial.
  EXPECT_TRUE(store.queue()->isSerial());
  EXPECT_EQ(store.queue()->qos(), platform::dispatch::QoS::UserInitiated);
  platform::dispatch::Semaphore done;
  bool refused = false;
  store.queue()->async([&] {
    try {
      (void)user42_.loadItem(nullptr);
    } catch (const platform::dispatch::DispatchError&) {
      refused = true;
    }
    // Signalled whether or not the call was refused, so a missing exception shows up as a failed
    // check and not as a timeout.
    done.signal();
  });
  // The block refers to locals of this test, and refused may be read only once it has signalled.
  ASSERT_TRUE(done.wait(kAsyncTimeoutNanos));
  EXPECT_TRUE(refused);
}

TEST_F(KeychainStoreTest, DictionariesDescribeTheEntry) {
  using kc::kSecAttrSynchronizableAny;
  auto base = KVBaseKeychainStore::defaultDictionaryForItem(&user42_);
  ASSERT_TRUE(base);
  // Compares the whole dictionary, so an extra key fails as well as a missing one. The account is
  // expected as data bytes, not as a string.
  EXPECT_TRUE(base->isEqual(*platform::dict({{kc::kSecClass, kc::kSecClassGenericPassword},
                                             {kc::kSecAttrService, "svc"},
                                             {kc::kSecAttrAccessGroup, kGroup},
                                             {kc::kSecAttrSynchronizable, kSecAttrSynchronizableAny},
                                             {kc::kSecAttrAccount, platform::dataOf(std::string_view("42"))}})))
      << base->description();
  const KVKeychainItemController anyUser("svc", std::nullopt);
  base = KVBaseKeychainStore::defaultDictionaryForItem(&anyUser);
  // Without an account or a group the key is left out altogether, so the query does not restrict
  // on it.
  EXPECT_FALSE(base->objectForKey(kc::kSecAttrAccount));
  EXPECT_FALSE(base->objectForKey(kc::kSecAttrAccessGroup));

  auto search = KVBaseKeychainStore::searchDictionaryForItem(&user42_);
  ASSERT_TRUE(search);
  EXPECT_TRUE(search->objectForKey(kc::kSecMatchLimit)->isEqual(*platform::str(kc::kSecMatchLimitOne)));
  EXPECT_TRUE(search->objectForKey(kc::kSecReturnData)->isEqual(*platform::boolean(true)));
  EXPECT_TRUE(search->objectForKey(kc::kSecReturnAttributes)->isEqual(*platform::boolean(true)));
  // A null delegate yields no dictionary, in line with the build failures that the store reports
  // for it.
  EXPECT_FALSE(KVBaseKeychainStore::searchDictionaryForItem(nullptr));
}

}  // namespace
