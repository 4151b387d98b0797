/*
 * Feeds policy deliveries to the logging policy and checks the sampling configuration, the owner
 * list and the stored models that result. A delivery passes a version check and then a checksum
 * check; if accepted, it updates the configuration in place and is stored under its owner's key. A
 * user switch or a new instance reads the model back from that store. Configuration holders such
 * as the delegate keep one pointer throughout, so they see each change without being told. The
 * last test goes through the registry functions, which work on policies shared by the process.
 */
#include "perfmarkers/product/mrk_logging_policy.h"

#include <gtest/gtest.h>

#include "perfmarkers/product/mrk_timbrel_delegate.h"
#include "platform/app/user_defaults.h"
#include "platform/archiving/keyed_archiver.h"
#include "tests/perfmarkers/product/product_test_plugins.h"

using namespace halvern::perflogger;
using platform::Ref;

namespace {

class LoggingPolicyTest : public ::testing::Test {
 protected:
  // Declared before store_, so the container exists when the store is made and goes away after it.
  prodtest::TemporaryContainer container_;
  std::shared_ptr<foundation::KVUserDefaultsInterface> store_ =
      std::make_shared<foundation::KVPlatformUserDefaults>(platform::UserDefaults::standard());
};

// A null argument leaves its key out. The sampling section travels as JSON text inside the
// dictionary, not as a nested dictionary.
Ref<platform::Dictionary> delivery(const char* version, const char* checksum, const char* sampling) {
  auto perf = platform::MutableDictionary::make();
  if (version) perf->setObject(platform::str(version), "version");
  if (checksum) perf->setObject(platform::str(checksum), "checksum");
  if (sampling) perf->setObject(platform::str(sampling), "sampling");
  return platform::dict({{"perf", perf}});
}

Ref<platform::String> s(const char* text) { return platform::str(text); }

// Lists the stored owners from least to most recent, or nothing while no list has been stored.
std::vector<std::string> owners(foundation::KVUserDefaultsInterface& store) {
  std::vector<std::string> out;
  if (auto array = store.arrayForKey(KVMRKLoggingPolicy::kOwnersKey)) {
    for (const auto& id : array->objects()) out.push_back(platform::describe(id));
  }
  return out;
}

}  // namespace

TEST_F(LoggingPolicyTest, AcceptsOnlyTheExpectedVersion) {
  EXPECT_EQ(KVMRKLoggingPolicy::policyConfigVersion(), "v7") << "this registry's function 147";
  KVMRKLoggingPolicy policy(store_);
  // Four deliveries that must be refused: no version, the wrong version, a \"perf\" that is no
  // dictionary, and no configuration at all.
  policy.updateLoggingPolicyWithConfig(delivery(nullptr, "c", R"({"*": 3})"), s("u"), s("u"), nullptr);
  policy.updateLoggingPolicyWithConfig(delivery("v6", "c", R"({"*": 3})"), s("u"), s("u"), nullptr);
  policy.updateLoggingPolicyWithConfig(platform::dict({{"perf", "not a dictionary"}}), s("u"), s("u"), nullptr);
  policy.updateLoggingPolicyWithConfig(nullptr, s("u"), s("u"), nullptr);
  EXPECT_EQ(policy.config()->sampleRates.lookup(1), std::nullopt);
  // A refused delivery does not even record its user as the last known owner.
  EXPECT_FALSE(store_->objectForKey(KVMRKLoggingPolicy::kLastKnownOwnerKey));

  policy.updateLoggingPolicyWithConfig(delivery("v7", "c", R"({"*": 3})"), s("u"), s("u"), nullptr);
  // The \"*\" entry answers for a marker that has no rate of its own.
  EXPECT_EQ(policy.config()->sampleRates.lookup(1), 3);
  EXPECT_EQ(policy.currentChecksum()->utf8(), "c");
}

TEST_F(LoggingPolicyTest, TheSameChecksumIsSkippedOnlyForTheOwnerOfTheAppliedPolicy) {
  KVMRKLoggingPolicy policy(store_);
  policy.updateLoggingPolicyWithConfig(delivery("v7", "c", R"({"*": 3})"), s("a"), s("a"), nullptr);
  // The rate differs while the checksum does not, so a rate still at 3 proves the delivery was
  // skipped, not applied again.
  policy.updateLoggingPolicyWithConfig(delivery("v7", "c", R"({"*": 4})"), s("a"), s("a"), nullptr);
  EXPECT_EQ(policy.config()->sampleRates.lookup(1), 3) << "same checksum, same user: nothing changes";
  // The checksum is still c, but the applied policy belongs to a, so b's delivery has to go
  // through.
  policy.updateLoggingPolicyWithConfig(delivery("v7", "c", R"({"*": 4})"), s("b"), s("b"), nullptr);
  EXPECT_EQ(policy.config()->sampleRates.lookup(1), 4) << "after a user switch it is applied again";
  EXPECT_EQ(policy.currentOwnerUserID()->utf8(), "b");
}

TEST_F(LoggingPolicyTest, KeepsTheFiveMostRecentOwners) {
  KVMRKLoggingPolicy policy(store_);
  const char* ids[] = {"1", "2", "3", "4", "5", "6"};
  int n = 0;
  for (const char* id : ids) {
    const std::string checksum = "c" + std::to_string(n++);
    policy.updateLoggingPolicyWithConfig(delivery("v7", checksum.c_str(), "{}"), s(id), s(id), nullptr);
  }
  // The sixth owner pushes out the oldest, \"1\", and the stored model of \"1\" goes with it.
  EXPECT_EQ(owners(*store_), (std::vector<std::string>{"2", "3", "4", "5", "6"}));
  EXPECT_FALSE(store_->objectForKey(std::string(KVMRKLoggingPolicy::kOwnerKeyPrefix) + "1"));
  EXPECT_TRUE(store_->dataForKey(std::string(KVMRKLoggingPolicy::kOwnerKeyPrefix) + "2"));

  policy.updateLoggingPolicyWithConfig(delivery("v7", "x", "{}"), s("3"), s("3"), nullptr);
  // A known owner moves to the end instead of being added twice, so the list stays at five and
  // nobody is dropped.
  EXPECT_EQ(owners(*store_), (std::vector<std::string>{"2", "4", "5", "6", "3"}));
}

TEST_F(LoggingPolicyTest, OwnerOrderAfterABA) {
  KVMRKLoggingPolicy policy(store_);
  policy.updateLoggingPolicyWithConfig(delivery("v7", "1", "{}"), s("A"), s("A"), nullptr);
  policy.updateLoggingPolicyWithConfig(delivery("v7", "2", "{}"), s("B"), s("B"), nullptr);
  policy.updateLoggingPolicyWithConfig(delivery("v7", "3", "{}"), s("A"), s("A"), nullptr);
  // A was first and is now last, listed once.
  EXPECT_EQ(owners(*store_), (std::vector<std::string>{"B", "A"}));
}

TEST_F(LoggingPolicyTest, AUserWithoutAStoredPolicyEmptiesTheConfigurationEveryHolderSees) {
  KVMRKLoggingPolicy policy(store_);
  // The delegate takes the configuration pointer before any delivery, so the rates below reach it
  // only if the policy changes that same object.
  corvane::perflogger::QMTimbrelDelegate delegate(policy.config(), nullptr);
  policy.updateLoggingPolicyWithConfig(delivery("v7", "c", R"({"3": 77})"), s("a"), s("a"), nullptr);
  // Marker 0x00030001 is number 1 of module 3, so the module-wide rate of 77 applies.
  EXPECT_EQ(delegate.samplingConfig(0x00030001).sampleRate, 77);

  policy.currentUserChanged(s("newcomer"));
  EXPECT_EQ(policy.config(), delegate.config()) << "the same object, emptied in place";
  const auto answer = delegate.samplingConfig(0x00030001);
  EXPECT_EQ(answer.sampleRate, 10) << "the generated rate, not the previous user's";
  EXPECT_EQ(answer.sampleSource, corvane::perflogger::kMRKSampleSourceClientDefault);
  EXPECT_EQ(platform::describe(store_->objectForKey(KVMRKLoggingPolicy::kLastKnownOwnerKey)), "newcomer");

  // No delivery is needed: a's model is read from the store again.
  policy.currentUserChanged(s("a"));
  EXPECT_EQ(delegate.samplingConfig(0x00030001).sampleRate, 77) << "back to the stored model of a";
}

TEST_F(LoggingPolicyTest, ANewInstanceAppliesTheLastKnownOwnersModel) {
  {
    // The inner scope destroys the first instance, so whatever the second one knows must come from
    // the store.
    KVMRKLoggingPolicy first(store_);
    first.updateLoggingPolicyWithConfig(delivery("v7", "c", R"({"*": 9})"), s("a"), s("a"), nullptr);
  }
  KVMRKLoggingPolicy second(store_);
  EXPECT_EQ(second.config()->sampleRates.lookup(5), 9);
  EXPECT_EQ(second.currentChecksum()->utf8(), "c");

  // A stored value that is no model archive counts as absent.
  store_->setObject(platform::str("junk"), std::string(KVMRKLoggingPolicy::kOwnerKeyPrefix) + "a");
  // The last known owner is still a, but its entry is now a plain string, so the configuration
  // starts empty.
  KVMRKLoggingPolicy third(store_);
  EXPECT_EQ(third.config()->sampleRates.lookup(5), std::nullopt);
}

TEST_F(LoggingPolicyTest, TheLegacyModelIsReadWithoutAKnownOwnerAndRemovedByTheNextStore) {
  // This model carries version v6, which a delivery would be refused for; read from the store it
  // still applies.
  auto legacy = KVMRKLoggingPolicyModel::make(s("v6"), s("old"), nullptr, s(R"({"*": 12})"), nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
  // No owner has been recorded in this store yet, which is the condition for reading the legacy
  // key.
  store_->setObject(platform::KeyedArchiver::archivedDataWithRootObject(legacy), KVMRKLoggingPolicy::kLegacyModelKey);
  KVMRKLoggingPolicy policy(store_);
  EXPECT_EQ(policy.config()->sampleRates.lookup(5), 12);
  policy.updateLoggingPolicyWithConfig(delivery("v7", "new", "{}"), s("a"), s("a"), nullptr);
  EXPECT_FALSE(store_->objectForKey(KVMRKLoggingPolicy::kLegacyModelKey));
}

TEST_F(LoggingPolicyTest, TheRegistryFunctionsFeedTheSharedPolicy) {
  EXPECT_EQ(mrkPolicyConfigVersionV7()->utf8(), "v7");
  EXPECT_EQ(platform::describe(mrkPolicyConfigVersionBatchField()), "v7");
  mrkPolicyConfigListener(delivery("v7", "c", R"({"*": 21})"), s("owner"), "owner", s("c"));
  EXPECT_EQ(KVMRKLoggingPolicySharedInstance().config()->sampleRates.lookup(5), 21);
  // Carries an empty sampling section under the checksum already applied; the shared policy still
  // answers 21 afterwards.
  mrkPersistPolicyConfig(delivery("v7", "c", "{}"), s("owner"), "owner", s("c"));
  mrkSecondaryPolicyConfigListener(delivery("v7", "d", R"({"*": 22})"), s("owner"), "owner", s("d"));
  EXPECT_EQ(KVMRKLoggingPolicySharedInstance().config()->sampleRates.lookup(5), 21)
      << "the secondary policy has a configuration of its own";

  // The shared policy is the process's: a user without a stored model empties it again for the
  // tests that follow.
  KVMRKLoggingPolicySharedInstance().currentUserChanged(s("nobody"));
  EXPECT_EQ(KVMRKLoggingPolicySharedInstance().config()->sampleRates.lookup(5), std::nullopt);
}
