// The marker logging policy: delivery checks, per-owner storage, loading and the registry
// functions that feed it.
#include "perfmarkers/product/mrk_logging_policy.h"

#include <mutex>

#include "platform/archiving/keyed_archiver.h"
#include "registry/socket_records.h"
#include "session/cairn/cairn_stacks.h"

namespace halvern::perflogger {

using platform::Id;
using platform::Ref;

namespace {

// A number outside the listed classes, such as 0, gives Unspecified, so an odd answer from a
// socket function still yields a usable queue.
platform::dispatch::QoS qosOfClass(int qosClass) {
  using platform::dispatch::QoS;
  switch (qosClass) {
    case 0x09: return QoS::Background;
    case 0x11: return QoS::Utility;
    case 0x15: return QoS::Default;
    case 0x19: return QoS::UserInitiated;
    case 0x21: return QoS::UserInteractive;
    default: return QoS::Unspecified;
  }
}

// A model without an owner is kept under the empty owner id.
std::string ownerText(const Ref<platform::String>& owner) { return owner ? owner->utf8() : std::string(); }

// Two nulls do not count as equal. A policy without a checksum is therefore never taken for the
// applied one, and each delivery of it is stored and applied again.
bool sameText(const Ref<platform::String>& a, const Ref<platform::String>& b) {
  return a && b && a->utf8() == b->utf8();
}

// Stored models are decoded with class checks: the model and the strings (and, in older models,
// the rate dictionary) it holds; anything else in the data is refused.
Ref<KVMRKLoggingPolicyModel> unarchiveModel(const Ref<platform::Data>& data) {
  if (!data) return nullptr;
  // Registered before decoding, because the unarchiver is given the class by its name.
  KVMRKLoggingPolicyModel::registerForCoding();
  Ref<platform::Error> error;
  Id root = platform::KeyedUnarchiver::unarchivedObjectOfClass(KVMRKLoggingPolicyModel::kClassName, *data, &error);
  // Missing data, a decoding error and a root of another class all end as null, which the callers
  // treat as having no stored model.
  if (error) return nullptr;
  return platform::cast<KVMRKLoggingPolicyModel>(root);
}

}  // namespace

KVMRKLoggingPolicy::KVMRKLoggingPolicy(std::shared_ptr<foundation::KVUserDefaultsInterface> store, bool useQosClass,
                                       int qosClass)
    : store_(std::move(store)),
      config_(std::make_shared<KVMRKLoggingPolicyConfig>()),
      internalQueue_(platform::dispatch::Queue::create(
          "KVMRKLoggingPolicy Internal Queue",
          platform::dispatch::QueueAttributes::serial(useQosClass ? qosOfClass(qosClass)
                                                                  : platform::dispatch::QoS::Unspecified))) {
  // Run on the queue because it sets the checksum and owner that belong to it. As the call is
  // synchronous, a stored model is already in force when the constructor returns.
  internalQueue_->sync([this] {
    if (auto model = loadModel()) updateConfigWithModel(model);
  });
}

std::string KVMRKLoggingPolicy::policyConfigVersion() {
  auto records = socketRecordsIfDeclared<FunctionRecord>(0x7D6BA18B);
  // Only the first record counts, and -1 marks one without a function. A null answer from the
  // function also falls through to the built-in text below.
  if (!records.empty() && records.front().function != -1) {
    if (auto version = XPluginsInvokeFunctionIndex<Ref<platform::String>()>(records.front().function)) {
      return version->utf8();
    }
  }
  return "v6";
}

void KVMRKLoggingPolicy::updateLoggingPolicyWithConfig(const Ref<platform::Dictionary>& configuration,
                                                       const Ref<platform::String>& ownerID,
                                                       const Ref<platform::String>& currentUserID,
                                                       const Ref<platform::String>& /*checksum*/) {
  if (!configuration) return;
  auto perf = platform::cast<platform::Dictionary>(configuration->objectForKey("perf"));
  if (!perf) return;
  Id versionEntry = perf->objectForKey("version");
  // A missing entry counts as "v1", while an entry that is not a string casts to null and is
  // refused. When "v7" is expected, a "perf" dictionary without a version is therefore ignored.
  Ref<platform::String> version = versionEntry ? platform::cast<platform::String>(versionEntry) : platform::str("v1");
  if (!version || version->utf8() != policyConfigVersion()) return;
  auto checksum = platform::cast<platform::String>(perf->objectForKey("checksum"));
  // Synchronous, so the arguments captured by reference stay alive and the policy is in force on
  // return. Calling this from a block already running on the serial internal queue would deadlock.
  internalQueue_->sync([&] {
    // The same policy for the user who owns the applied one: nothing to do.
    if (sameText(currentChecksum_, checksum) && sameText(currentUserID, currentOwnerUserID_)) return;
    auto model = KVMRKLoggingPolicyModel::from(*perf, version, checksum, ownerID ? ownerID : platform::str(""));
    storeModel(*model);
    updateConfigWithModel(model);
  });
}

void KVMRKLoggingPolicy::currentUserChanged(const Ref<platform::String>& userID) {
  internalQueue_->sync([&] {
    // A null user is recorded too. Leaving the key as it was would make the next process load the
    // previous user's model.
    store_->setObject(userID ? userID : platform::str(""), kLastKnownOwnerKey);
    updateConfigWithModel(tryToLoadModelForOwnerId(ownerText(userID)));
  });
}

Ref<platform::String> KVMRKLoggingPolicy::currentChecksum() const {
  Ref<platform::String> out;
  // The reference is copied on the queue, since reading it while an update assigns it would be a
  // data race.
  internalQueue_->sync([&] { out = currentChecksum_; });
  return out;
}

Ref<platform::String> KVMRKLoggingPolicy::currentOwnerUserID() const {
  Ref<platform::String> out;
  internalQueue_->sync([&] { out = currentOwnerUserID_; });
  return out;
}

Ref<KVMRKLoggingPolicyModel> KVMRKLoggingPolicy::loadModel() {
  // Once an owner is recorded the legacy model is no longer consulted, even if that owner has no
  // model of its own.
  if (auto owner = store_->stringForKey(kLastKnownOwnerKey)) return tryToLoadModelForOwnerId(owner->utf8());
  return tryToLoadLegacyModel();
}

Ref<KVMRKLoggingPolicyModel> KVMRKLoggingPolicy::tryToLoadModelForOwnerId(const std::string& owner) {
  auto model = unarchiveModel(store_->dataForKey(kOwnerKeyPrefix + owner));
  // Only a successful load counts as use. Switching to a user without a model therefore does not
  // push one of the kept owners out of the list.
  if (model) bringOwnerUserIDToFrontOfCachedQueue(owner);
  return model;
}

Ref<KVMRKLoggingPolicyModel> KVMRKLoggingPolicy::tryToLoadLegacyModel() {
  return unarchiveModel(store_->dataForKey(kLegacyModelKey));
}

void KVMRKLoggingPolicy::storeModel(const KVMRKLoggingPolicyModel& model) {
  const std::string owner = ownerText(model.ownerUserID);
  store_->setObject(platform::str(owner), kLastKnownOwnerKey);
  // An archive that cannot be made leaves the owner's previous one; the policy still applies.
  if (auto data = platform::KeyedArchiver::archivedDataWithRootObject(model.self())) {
    store_->setObject(data, kOwnerKeyPrefix + owner);
  }
  // Done after the archive is written. This may delete the least recent owner's archive, but not
  // the one just stored, because its owner is now last in the list.
  bringOwnerUserIDToFrontOfCachedQueue(owner);
  store_->removeObjectForKey(kLegacyModelKey);
}

void KVMRKLoggingPolicy::bringOwnerUserIDToFrontOfCachedQueue(const std::string& owner) {
  std::vector<std::string> owners;
  if (auto stored = store_->arrayForKey(kOwnersKey)) {
    for (const Id& entry : stored->objects()) {
      if (auto text = platform::cast<platform::String>(entry)) owners.push_back(text->utf8());
    }
  }
  // The most recent owner is at the back of the list; if it is this one already, nothing changes
  // and the store is not written.
  if (!owners.empty() && owners.back() == owner) return;
  // Removing the old entry first keeps each owner listed once, so a returning owner moves to the
  // back without making the list longer.
  std::erase(owners, owner);
  owners.push_back(owner);
  // With A, B, C, D, E stored, adding F deletes A's archive and leaves B, C, D, E, F; a later use
  // of B gives C, D, E, F, B. The list grows by at most one entry per call, so a single removal is
  // enough.
  if (owners.size() > kMaxOwners) {
    store_->removeObjectForKey(kOwnerKeyPrefix + owners.front());
    owners.erase(owners.begin());
  }
  auto array = std::make_shared<platform::MutableArray>();
  for (const std::string& id : owners) array->addObject(platform::str(id));
  store_->setObject(array, kOwnersKey);
}

// Must run on internalQueue_, as its callers do, because it assigns the checksum and owner that
// the getters read there. A null model clears both, so the next delivery cannot be skipped as
// unchanged.
void KVMRKLoggingPolicy::updateConfigWithModel(const Ref<KVMRKLoggingPolicyModel>& model) {
  currentChecksum_ = model ? model->checksum : nullptr;
  currentOwnerUserID_ = model ? model->ownerUserID : nullptr;
  // Emptied in place rather than replaced: the delegate and the crash-resilient listener hold
  // this object and must not keep the previous user's policy.
  if (model) {
    config_->updateWithModel(*model);
  } else {
    config_->clear();
  }
}

KVMRKLoggingPolicy& KVMRKLoggingPolicySharedInstance() {
  // Creation happens once even with concurrent first callers, and it includes loading the stored
  // model. The object is never deleted, so the returned reference stays valid for the whole
  // process.
  static auto* policy = new KVMRKLoggingPolicy(QMCairnMarkerLoggingPolicyUserDefaults());
  return *policy;
}

}  // namespace halvern::perflogger

using halvern::perflogger::KVMRKLoggingPolicy;

platform::Ref<platform::String> mrkPolicyConfigVersionV7() { return platform::str("v7"); }

// Asked anew on each call through the same function that checks deliveries, so the reported
// version and the accepted one come from one source.
platform::Id mrkPolicyConfigVersionBatchField() { return platform::str(KVMRKLoggingPolicy::policyConfigVersion()); }

void mrkPolicyConfigListener(const platform::Ref<platform::Dictionary>& configuration,
                             const platform::Ref<platform::String>& ownerID, const std::string& userID,
                             const platform::Ref<platform::String>& checksum) {
  // The user id goes in as the current user, apart from the owner. A delivery with an unchanged
  // checksum is thus applied again when the applied model belongs to somebody else.
  halvern::perflogger::KVMRKLoggingPolicySharedInstance().updateLoggingPolicyWithConfig(
      configuration, ownerID, platform::str(userID), checksum);
}

void mrkPersistPolicyConfig(const platform::Ref<platform::Dictionary>&, const platform::Ref<platform::String>&,
                            const std::string&, const platform::Ref<platform::String>&) {
  auto records = socketRecordsIfDeclared<FunctionRecord>(0x3528035B);
  if (records.empty() || records.front().function == -1) return;
  (void)XPluginsInvokeFunctionIndex<bool()>(records.front().function);
}

void mrkSecondaryPolicyConfigListener(const platform::Ref<platform::Dictionary>& configuration,
                                      const platform::Ref<platform::String>& ownerID, const std::string& userID,
                                      const platform::Ref<platform::String>& checksum) {
  // The socket is read only while the policy is being made, on the first delivery; functions
  // filled in later have no effect on its queue.
  static auto* secondary = [] {
    bool useQos = false;
    int qosClass = KVMRKLoggingPolicy::kDefaultQosClass;
    auto records = socketRecordsIfDeclared<FunctionPairRecord>(0x14D1F19D);
    // Both functions are needed. With only one filled, useQos stays false and the constructor
    // ignores qosClass, leaving the queue's class Unspecified.
    if (!records.empty() && records.front().first != -1 && records.front().second != -1) {
      useQos = XPluginsInvokeFunctionIndex<bool()>(records.front().first);
      qosClass = XPluginsInvokeFunctionIndex<int()>(records.front().second);
    }
    return new KVMRKLoggingPolicy(
        std::make_shared<foundation::KVPlatformUserDefaults>(platform::UserDefaults::standard()), useQos, qosClass);
  }();
  secondary->updateLoggingPolicyWithConfig(configuration, ownerID, platform::str(userID), checksum);
}
