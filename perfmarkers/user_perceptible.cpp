// User-perceptible scopes and their active list.
#include "perfmarkers/user_perceptible.h"

#include <atomic>
#include <mutex>

#include "platform/objects/uuid.h"

namespace {

// Gives named scopes a process-unique identity and keeps a list of the active ones. A scope takes
// its number from this counter in begin and loses its identity when it ends, by removal from the
// list or by destruction. The list holds weak pointers, so it keeps no scope alive, and its
// readers skip scopes that have died.
std::atomic<int32_t> gSequence{0};
// The active list, serialised by the caller's queue; never destroyed, as that queue may still run
// while the process exits.
std::vector<std::weak_ptr<KVUserPerceptible>>& activeList() {
  static auto* list = new std::vector<std::weak_ptr<KVUserPerceptible>>();
  return *list;
}

const std::string& identifierPrefix() {
  // Built once, so identifiers from one process share a UUID and differ only in the number after
  // it.
  static const std::string prefix = "UPS/" + platform::newUUIDString() + "/";
  return prefix;
}

}  // namespace

platform::Ref<platform::Dictionary> KVFrozenUPS::dictionaryRepresentation() const {
  auto out = platform::MutableDictionary::make();
  out->setObject(platform::str(name), "name");
  if (!identifier.empty()) out->setObject(platform::str(identifier), "identifier");
  out->setObject(platform::num(static_cast<long long>(instanceKey)), "instance_key");
  if (metadata) out->setObject(metadata, "metadata");
  return out;
}

KVUserPerceptible::KVUserPerceptible(std::string name, const platform::Ref<platform::Dictionary>& metadata)
    : name_(std::move(name)),
      metadata_(metadata ? std::static_pointer_cast<platform::Dictionary>(metadata->copy())
                         : platform::Dictionary::make()) {}

KVUserPerceptible::~KVUserPerceptible() { endFromSource(1); }

void KVUserPerceptible::begin() {
  if (!id_.empty()) return;
  const std::string& prefix = identifierPrefix();
  // The first scope gets 0, which is also the key of a scope that has not begun, so test the
  // identifier and not the key to tell them apart.
  const int32_t n = gSequence.fetch_add(1);
  instanceKey_ = n;
  id_ = prefix + std::to_string(n);
}

void KVUserPerceptible::endFromSource(int64_t source) {
  // An end before begin is not recorded, so it does not use up the one end that counts.
  if (endSource_ != 0 || id_.empty()) return;
  endSource_ = source;
  instanceKey_ = 0;
  id_.clear();
}

std::shared_ptr<KVFrozenUPS> KVUserPerceptible::makeFrozenUPS() const {
  auto frozen = std::make_shared<KVFrozenUPS>();
  frozen->name = name_;
  frozen->identifier = id_;
  frozen->metadata = metadata_;
  frozen->instanceKey = instanceKey_;
  return frozen;
}

void upsActiveListAdd(const std::shared_ptr<KVUserPerceptible>& scope) {
  // Duplicates are not checked: a scope added twice is listed twice, and each removal takes out
  // one entry.
  if (scope) activeList().push_back(scope);
}

void upsActiveListRemove(const std::shared_ptr<KVUserPerceptible>& scope, std::shared_ptr<KVFrozenUPS>* frozen,
                         std::vector<std::string>* names) {
  if (!scope) return;
  for (auto it = activeList().begin(); it != activeList().end(); ++it) {
    // An expired entry locks to null and never equals scope, which is not null here.
    if (it->lock() != scope) continue;
    activeList().erase(it);
    if (frozen) *frozen = scope->makeFrozenUPS();
    scope->endFromSource(2);
    // Collected after the erase, so this entry no longer contributes a name. When the scope is not
    // in the list, both outputs stay untouched and the scope is not ended.
    if (names) *names = upsActiveNames();
    return;
  }
}

std::vector<std::string> upsActiveNames() {
  std::vector<std::string> out;
  for (const auto& weak : activeList()) {
    if (auto s = weak.lock()) out.push_back(s->name());
  }
  return out;
}

std::vector<std::shared_ptr<KVUserPerceptible>> upsActiveScopes() {
  std::vector<std::shared_ptr<KVUserPerceptible>> out;
  for (const auto& weak : activeList()) {
    if (auto s = weak.lock()) out.push_back(s);
  }
  return out;
}
