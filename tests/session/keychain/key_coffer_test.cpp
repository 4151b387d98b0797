// KeyCoffer over the platform keychain: the read retry budget, probe-then-write, removals,
// listings with their values redacted, the class forms, internet passwords and the error builders.
#include "session/keychain/key_coffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "platform/app/container.h"
#include "platform/files/file_system.h"
#include "platform/files/locked_change.h"
#include "platform/keychain/keychain_fixture.h"
#include "tests/platform/files/file_faults.h"
#include "tests/platform/process/diagnostic_lines.h"

namespace {

namespace kc = platform::keychain;
using platform::Ref;

// The listing test searches descriptions and log lines for this value, so its spelling must not
// occur in any of them by chance.
constexpr const char* kSecret = "s3cret-VALUE";

// Runs each test over the fixture's keychain while capturing diagnostic lines, and can script the
// statuses that reads fail with.
class KeyCofferTest : public kc::testing::KeychainTest {
 protected:
  void SetUp() override {
    KeychainTest::SetUp();
    diagnostics_.emplace();
  }
  // Takes SetUp's steps in reverse. The capture is an optional so that it can end here, before the
  // base tear-down, and not only when the fixture object is destroyed.
  void TearDown() override {
    diagnostics_.reset();
    KeychainTest::TearDown();
  }
  // Joins the captured lines into one searchable text, each ended by a newline; it is empty when
  // nothing was reported.
  std::string log() {
    std::string all;
    for (const auto& line : diagnostics_->lines()) all += line + "\n";
    return all;
  }
  // Fails the next copy-matching calls with the given statuses, then lets them through; counts
  // every copy-matching call.
  void failReads(std::vector<kc::OSStatus> statuses) {
    // Replaces whatever statuses were still queued, but leaves reads_ as it is, so a second call
    // in one test would go on counting from the earlier total.
    pending_ = std::move(statuses);
    kc::setFaultInjector([this](kc::Operation op, const platform::Dictionary&) {
      // Writes and removals pass uncounted and use up no queued status.
      if (op != kc::Operation::copyMatching) return kc::errSecSuccess;
      // Counted before the queue is looked at, so reads that are let through count too: two queued
      // failures and then a success make 3.
      ++reads_;
      if (pending_.empty()) return kc::errSecSuccess;
      const kc::OSStatus status = pending_.front();
      pending_.erase(pending_.begin());
      return status;
    });
  }
  int reads_ = 0;

 private:
  std::vector<kc::OSStatus> pending_;
  // The diagnostic lines reported between the keychain's set-up and its tear-down.
  std::optional<platform::testing::DiagnosticLines> diagnostics_;
};

// Five failures are queued but only four are used, the first try plus three retries, so it is the
// budget and not an empty queue that ends the reading.
TEST_F(KeyCofferTest, APersistentlyFailingReadQueriesFourTimesAndRestoresTheBudget) {
  KeyCoffer coffer(std::string("svc"));
  failReads({kc::errSecIO, kc::errSecIO, kc::errSecIO, kc::errSecIO, kc::errSecIO});
  Ref<platform::Error> error;
  EXPECT_FALSE(coffer.dataForKey(std::string("k"), &error));
  EXPECT_EQ(reads_, 4);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), KeyCofferErrorDomain);
  EXPECT_EQ(error->code(), kc::errSecIO);
  EXPECT_EQ(error->localizedDescription(), "Security error has occurred.");
  // Once every try has failed the budget is back at 3, so the next read starts with all its
  // retries.
  EXPECT_EQ(coffer.remainingRetryTime(), 3);
  EXPECT_NE(log().find("OSStatus error: [-36] Security error has occurred."), std::string::npos);
}

// A keychain whose root is a file names the root and the reason on its own line; the status it
// fails with is not told again (an injected one, which no line explains, is: see above).
TEST_F(KeyCofferTest, AFailureTheKeychainToldIsNotToldAgain) {
  // A regular file stands where the keychain needs a directory, so a path below it cannot be
  // opened and the write fails without any injected status.
  const std::string rootFile = root_ + "/root-file";
  ASSERT_TRUE(platform::fs::writeFile(rootFile, "x", true));
  platform::Container::setRootPath(rootFile);
  KeyCoffer coffer(std::string("svc"));
  Ref<platform::Error> error;
  EXPECT_FALSE(coffer.setString(std::string(kSecret), std::string("k"), &error));
  ASSERT_TRUE(error);
  // The caller still gets the status through the error; only the extra log line is left out.
  EXPECT_EQ(error->code(), kc::errSecIO);
  EXPECT_EQ(log().find("OSStatus error"), std::string::npos) << log();
  const std::vector<std::string> told = lines();
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), "the container root " + rootFile + " cannot be used: Not a directory");
}

// Two of the three retries are spent, leaving 3 - 2 = 1, and unlike a complete failure a success
// does not refill them. The error of the last failed try stays set beside the returned data, so
// callers must judge by the result and not by the error.
TEST_F(KeyCofferTest, ASuccessAfterTwoFailuresKeepsTheSpentBudgetAndTheSecondError) {
  KeyCoffer coffer(std::string("svc"));
  // Stored before failReads, because a write first probes with a copy-matching call, which would
  // take a queued status and add to reads_.
  ASSERT_TRUE(coffer.setString(std::string(kSecret), std::string("k")));
  failReads({kc::errSecIO, kc::errSecParam});
  Ref<platform::Error> error;
  auto data = coffer.dataForKey(std::string("k"), &error);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->bytes().begin(), data->bytes().end()), kSecret);
  EXPECT_EQ(reads_, 3);
  EXPECT_EQ(coffer.remainingRetryTime(), 1);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kc::errSecParam);
}

TEST_F(KeyCofferTest, AMissingKeyReadsNilWithoutAnErrorOrSpendingTheBudget) {
  KeyCoffer coffer(std::string("svc"));
  // A value other than the full budget of 3 tells an untouched budget from one that was spent or
  // refilled.
  coffer.setRemainingRetryTime(2);
  Ref<platform::Error> error;
  EXPECT_FALSE(coffer.stringForKey(std::string("absent"), &error));
  EXPECT_FALSE(error);
  EXPECT_EQ(coffer.remainingRetryTime(), 2);
  EXPECT_FALSE(coffer.contains(std::string("absent")));

  // A nil key is an argument error.
  EXPECT_FALSE(coffer.stringForKey(std::nullopt, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), KeyCoffer::kArgumentErrorCode);
  EXPECT_EQ(error->localizedDescription(), "the key must not to be nil");
}

TEST_F(KeyCofferTest, WritesAddThenUpdateInPlaceAndANilValueRemoves) {
  KeyCoffer coffer(std::string("svc"));
  // Only this first write passes extra attributes. The second passes none, so a label found
  // afterwards must come from the add and shows that the item was updated, not replaced.
  ASSERT_TRUE(coffer.setString(std::string("one"), std::string("k"), {std::string("gen"), std::string("L"), {}}));
  ASSERT_TRUE(coffer.setString(std::string("two"), std::string("k")));
  EXPECT_EQ(coffer.stringForKey(std::string("k")), "two");
  EXPECT_TRUE(coffer.contains(std::string("k")));

  auto raw = coffer.items();
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->count(), 1u);
  auto item = platform::cast<platform::Dictionary>(raw->firstObject());
  // Neither write names an accessibility, so this is the default the coffer gives a new item.
  EXPECT_EQ(platform::cast<platform::String>(item->objectForKey(kc::kSecAttrAccessible))->utf8(),
            kc::kSecAttrAccessibleAfterFirstUnlock);
  EXPECT_TRUE(item->objectForKey(kc::kSecAttrLabel));  // kept by the update

  EXPECT_TRUE(coffer.setData(nullptr, std::string("k")));
  EXPECT_FALSE(coffer.contains(std::string("k")));
  EXPECT_TRUE(coffer.setData(nullptr, std::string("k")));  // absent: still removed
  EXPECT_TRUE(coffer.removeItemForKey(std::string("never")));

  // Undecodable bytes are a conversion error.
  ASSERT_TRUE(coffer.setData(platform::dataOf(std::string("\xff\xfe", 2)), std::string("bin")));
  Ref<platform::Error> error;
  // The two bytes are not valid UTF-8. setData stores them as they are, and only reading them back
  // as text fails.
  EXPECT_FALSE(coffer.stringForKey(std::string("bin"), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), KeyCoffer::kConversionErrorCode);
}

// A locked change: handed the stored value, it writes what it returns, and nothing when it hands
// the value back as it was given (the item is already so).
TEST_F(KeyCofferTest, AnUpdateWritesItsChangeAndNothingForTheValueHandedBack) {
  KeyCoffer coffer(std::string("svc"));
  // Counts every operation except copy-matching, so an add, an update or a removal would each show
  // up.
  int writes = 0;
  kc::setFaultInjector([&writes](kc::Operation operation, const platform::Dictionary&) {
    if (operation != kc::Operation::copyMatching) ++writes;
    return kc::errSecSuccess;
  });
  // Starts as a non-null value, so finding it null afterwards proves that the callback ran and was
  // handed null for the absent item.
  Ref<platform::Data> seen = platform::dataOf(std::string("unset"));
  // The assignment yields the very reference that was passed in, so the callback hands its input
  // back unchanged while recording it.
  const auto unchanged = [&seen](const Ref<platform::Data>& current) { return seen = current; };
  // Null in and null out for an absent item counts as success and touches nothing.
  EXPECT_TRUE(coffer.updateData(std::string("k"), unchanged));
  EXPECT_FALSE(seen);
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(coffer.updateData(std::string("k"), [](const Ref<platform::Data>&) {
    return platform::dataOf(std::string("one"));
  }));
  EXPECT_GT(writes, 0);
  // Cleared so that the last check covers the third update alone and not the write of "one" before
  // it.
  writes = 0;
  EXPECT_TRUE(coffer.updateData(std::string("k"), unchanged));
  kc::setFaultInjector(nullptr);
  ASSERT_TRUE(seen);
  EXPECT_EQ(std::string(seen->bytes().begin(), seen->bytes().end()), "one");
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(coffer.stringForKey(std::string("k")), "one");
}

// An update that waits for its item's update lock, held by another writer (as another process
// holds it), is handed the value that writer stored meanwhile, never the one before the wait: the
// item is read under the lock. The writer stores its value only once the update has first tried a
// lock, so the order is fixed whatever the machine's load.
TEST_F(KeyCofferTest, AnUpdateWaitingForTheItemsLockIsHandedWhatTheHolderStored) {
  KeyCoffer coffer(std::string("svc"));
  ASSERT_TRUE(coffer.setString(std::string("before"), std::string("k")));
  // Has to name the same lock file as updateData uses for service svc and key k; with another name
  // the updater would not wait and could be handed "before".
  const std::string item = platform::fs::appendPathComponent(
      platform::fs::appendPathComponent(platform::Container::rootPath(), "keychain"),
      platform::fs::escapedFileName("svc/k") + ".update");
  // Kept in an optional so that reset() can release the lock at a chosen moment. It is taken
  // before the flock watch is set, or this call itself would fulfil the promise.
  std::optional<platform::fs::FileLock> held = platform::fs::lockForChange(item);
  ASSERT_TRUE(held);
  std::promise<void> tried;
  // Setting a promise twice throws, and flock may be called more than once and from either thread,
  // so only the first call to swap the flag signals.
  std::atomic<bool> told{false};
  platform::testing::FileFaults faults;
  faults.watch(platform::FileCall::flock, [&](const platform::testing::FileCallInfo&) {
    if (!told.exchange(true)) tried.set_value();
  });
  // The updater thread writes seen and updated without a lock; they may be read here only after
  // join().
  std::optional<std::string> seen;
  bool updated = false;
  std::thread updater([&] {
    updated = coffer.updateData(std::string("k"), [&](const Ref<platform::Data>& current) {
      // Tells a callback that was handed null, "(none)", from one that never ran, which leaves
      // seen empty.
      seen = current ? std::string(current->bytes().begin(), current->bytes().end()) : std::string("(none)");
      return platform::dataOf(*seen + "+waited");
    });
  });
  // The time limit turns an updater that never tries the lock into a failure, not a hang. It is an
  // EXPECT because leaving the test early would destroy a joinable thread, which ends the process.
  EXPECT_EQ(tried.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // This write finishes while the update lock is still held, so "after" is in place before the
  // updater can read the item.
  EXPECT_TRUE(coffer.setString(std::string("after"), std::string("k")));
  // Must come before join(): the updater is waiting for this lock, and joining first would never
  // return.
  held.reset();
  updater.join();
  EXPECT_TRUE(updated);
  EXPECT_EQ(seen, "after");
  EXPECT_EQ(coffer.stringForKey(std::string("k")), "after+waited");
}

// A probe answered with errSecInteractionNotAllowed is taken to mean that the item may exist but
// cannot be read now, so the write goes on as an update and not as an add. Here nothing is stored,
// and the caller sees the update's errSecItemNotFound, not the probe's status.
TEST_F(KeyCofferTest, ALockedProbeLeadsToAnUpdateThatReportsItsOwnStatus) {
  KeyCoffer coffer(std::string("svc"));
  std::vector<kc::Operation> ops;
  kc::setFaultInjector([&](kc::Operation op, const platform::Dictionary&) {
    ops.push_back(op);
    return op == kc::Operation::copyMatching ? kc::errSecInteractionNotAllowed : kc::errSecSuccess;
  });
  Ref<platform::Error> error;
  EXPECT_FALSE(coffer.setString(std::string("v"), std::string("k"), &error));  // nothing to update
  // One probe and one update: the failed update is not followed by an add.
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1], kc::Operation::update);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kc::errSecItemNotFound);

  // Any other probe failure is reported as it is, and nothing is written.
  ops.clear();
  kc::setFaultInjector([&](kc::Operation op, const platform::Dictionary&) {
    ops.push_back(op);
    return kc::errSecIO;
  });
  EXPECT_FALSE(coffer.setString(std::string("v"), std::string("k"), &error));
  // The injector would fail a write as well, so the count, not the status, shows that the probe
  // was the only call made.
  EXPECT_EQ(ops.size(), 1u);
  EXPECT_EQ(error->code(), kc::errSecIO);
}

// The instance forms pass a keychain status on through the error, while the class writes answer a
// keychain failure with false alone. Argument errors still fill the error, as the nil key shows.
TEST_F(KeyCofferTest, ClassFormsBuildAFreshObjectAndReportWriteFailuresByResultAlone) {
  ASSERT_TRUE(KeyCoffer::setString(std::string("v"), std::string("k"), std::string("svc"), std::nullopt,
                                   std::nullopt, nullptr));
  EXPECT_EQ(KeyCoffer::stringForKey(std::string("k"), std::string("svc"), std::nullopt, nullptr), "v");

  kc::setFaultInjector([](kc::Operation, const platform::Dictionary&) { return kc::errSecIO; });
  Ref<platform::Error> error;
  EXPECT_FALSE(KeyCoffer::setData(platform::dataOf(std::string("w")), std::string("k"), std::string("svc"),
                                  std::nullopt, std::nullopt, &error));
  // Still null although every operation failed with errSecIO.
  EXPECT_FALSE(error);
  kc::setFaultInjector(nullptr);

  EXPECT_FALSE(KeyCoffer::setData(platform::dataOf(std::string("w")), std::nullopt, std::string("svc"), std::nullopt,
                                  std::nullopt, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), KeyCoffer::kArgumentErrorCode);

  // A nil value removes the item in the class form too, so the read that follows finds nothing.
  EXPECT_TRUE(KeyCoffer::setString(std::nullopt, std::string("k"), std::string("svc"), std::nullopt, std::nullopt,
                                   nullptr));
  EXPECT_FALSE(KeyCoffer::stringForKey(std::string("k"), std::string("svc"), std::nullopt, nullptr));
  EXPECT_TRUE(KeyCoffer::removeAllItemsForService(std::string("svc"), std::nullopt));
}

TEST_F(KeyCofferTest, DescriptionsAndListingsNeverShowAValue) {
  KeyCoffer coffer(std::string("svc"));
  EXPECT_EQ(coffer.description(), "()");
  ASSERT_TRUE(coffer.setString(std::string(kSecret), std::string("alice")));
  ASSERT_TRUE(coffer.setString(std::string(kSecret), std::string("bob")));
  // An item under a second service shows which calls stay within one service: allKeys and
  // removeAllItems on coffer must pass over carol, while the class-wide listing must include her.
  KeyCoffer other(std::string("other"));
  ASSERT_TRUE(other.setString(std::string("x"), std::string("carol")));

  const std::string text = coffer.description();
  // Searching backwards from position 0 can only match at the start, so this checks the prefix.
  EXPECT_EQ(text.rfind("(\n    ", 0), 0u) << text;
  EXPECT_NE(text.find("<redacted>"), std::string::npos);
  EXPECT_NE(text.find("alice"), std::string::npos);
  // Covers each way of listing the items as well as the log, since a value could leak through any
  // of them.
  for (const std::string& shown : {text, coffer.debugDescription(), KeyCoffer::allItemsWithItemClass(1)->description(),
                                   coffer.allItems()->description(), log()}) {
    EXPECT_EQ(shown.find(kSecret), std::string::npos) << shown;
  }

  auto keys = coffer.allKeys();
  // The count is what rules carol out; containsObject alone would not notice an extra key.
  ASSERT_EQ(keys->count(), 2u);
  EXPECT_TRUE(keys->containsObject(platform::str("alice")));
  auto everyKey = KeyCoffer::allKeysWithItemClass(1);
  // Keys listed across services come as dictionaries that pair the key with its service, since a
  // bare key would not say whose it is.
  EXPECT_TRUE(everyKey->containsObject(platform::dict({{"key", "carol"}, {"service", "other"}})));

  EXPECT_TRUE(coffer.removeAllItems());
  EXPECT_EQ(coffer.description(), "()");
  EXPECT_EQ(other.stringForKey(std::string("carol")), "x");
}

// Both coffers share one URL and one account and differ only in the protocol argument, so the
// second write would overwrite the first if the protocol were not part of the item's identity.
TEST_F(KeyCofferTest, InternetPasswordsAreKeptPerServerProtocolAndAuthenticationType) {
  auto server = platform::URL::withString("https://example.com:8443/login");
  KeyCoffer https(server, 16);
  KeyCoffer ftp(server, 1);
  ASSERT_TRUE(https.setString(std::string("p1"), std::string("ann")));
  ASSERT_TRUE(ftp.setString(std::string("p2"), std::string("ann")));
  EXPECT_EQ(https.stringForKey(std::string("ann")), "p1");
  EXPECT_EQ(ftp.stringForKey(std::string("ann")), "p2");

  auto pretty = https.allItems();
  // The other coffer's item has the same server and account, so a count of 1 shows that the
  // listing filters by protocol as well.
  ASSERT_EQ(pretty->count(), 1u);
  auto item = platform::cast<platform::Dictionary>(pretty->firstObject());
  EXPECT_EQ(platform::cast<platform::String>(item->objectForKey("class"))->utf8(), "InternetPassword");
  // Only the host is kept as the server; the scheme, port 8443 and path are not part of it.
  EXPECT_EQ(platform::cast<platform::String>(item->objectForKey("server"))->utf8(), "example.com");
  EXPECT_EQ(platform::cast<platform::String>(item->objectForKey("protocol"))->utf8(), "kSecAttrProtocolHTTPS");
  EXPECT_EQ(platform::cast<platform::String>(item->objectForKey("authenticationType"))->utf8(),
            "kSecAttrAuthenticationTypeDefault");
}

TEST_F(KeyCofferTest, SharedWebCredentialsNeedAServerAndReachTheKeychainService) {
  KeyCoffer generic(std::string("svc"));
  Ref<platform::Error> error;
  generic.sharedPasswordForAccount("ann", [&](KeyCoffer::Text password, Ref<platform::Error> e) {
    EXPECT_FALSE(password);
    error = e;
  });
  // Checked right after the call, so the callback has to run before sharedPasswordForAccount
  // returns; it also writes to a local by reference.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), KeyCoffer::kArgumentErrorCode);
  EXPECT_NE(error->localizedDescription().find("the server property must not to be nil"), std::string::npos);

  KeyCoffer web(platform::URL::withString("https://example.com"), 16);
  // Cleared so that the next check cannot pass on the argument error left by the generic coffer.
  error = nullptr;
  web.setSharedPassword(std::string("p"), "ann", [&](Ref<platform::Error> e) { error = e; });
  ASSERT_TRUE(error);
  // With a server set the argument check passes, and the answer now comes from the keychain
  // service.
  EXPECT_EQ(error->code(), kc::errSecUnimplemented);
  EXPECT_FALSE(KeyCoffer::generatePassword());
}

TEST_F(KeyCofferTest, AnAuthenticationPolicyNeedsAnAccessControlObject) {
  KeyCoffer coffer(std::string("svc"));
  coffer.setAccessibility(KeyCoffer::kAccessibilityAfterFirstUnlock, 1);
  coffer.setSynchronizable(true);
  // The conflict is only logged. The setter still takes effect, so synchronizable() reads true
  // afterwards.
  EXPECT_NE(log().find("Cannot specify both an authenticationPolicy and a synchronizable"), std::string::npos);
  EXPECT_TRUE(coffer.synchronizable());
  Ref<platform::Error> error;
  EXPECT_FALSE(coffer.setString(std::string("v"), std::string("k"), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kc::errSecUnimplemented);  // what this keychain answers
}

TEST_F(KeyCofferTest, TheDefaultServiceIsTheMainBundleIdentifierUntilSet) {
  // The default service is shared by the whole process, so it is saved here and put back at the
  // end for later tests. The checks between are EXPECTs, which do not return early and skip that
  // step.
  const std::string before = KeyCoffer::defaultService();
  KeyCoffer::setDefaultService("com.example.chosen");
  EXPECT_EQ(KeyCoffer().service(), "com.example.chosen");
  // Naming just an access group still falls back to the default service, while a service given
  // explicitly wins over it.
  EXPECT_EQ(KeyCoffer(std::nullopt, std::string("grp")).service(), "com.example.chosen");
  EXPECT_EQ(KeyCoffer(std::string("own")).service(), "own");
  KeyCoffer::setDefaultService(before);
}

}  // namespace
