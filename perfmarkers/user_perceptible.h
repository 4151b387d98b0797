// User-perceptible scopes: a named stretch of work the user would notice, with a process-unique
// identifier and instance key from `begin`, and the process-wide list of active scopes. The
// notification service publishes that list (notificationservice/user_perceptible_publisher.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/objects/object.h"

/// An immutable-by-convention snapshot of a scope that can outlive it.
class KVFrozenUPS final : public platform::Object {
 public:
  std::string name;
  std::string identifier;  // empty when the scope had not begun or had ended
  platform::Ref<platform::Dictionary> metadata;
  int64_t instanceKey = 0;

  [[nodiscard]] std::string className() const override { return "KVFrozenUPS"; }
  /// {"name", "identifier" (when set), "instance_key", "metadata"}.
  [[nodiscard]] platform::Ref<platform::Dictionary> dictionaryRepresentation() const;
};

/// `KVUserPerceptible`. `begin` and the end of one scope must not race each other; different
/// scopes may begin on any thread.
class KVUserPerceptible final : public platform::Object {
 public:
  KVUserPerceptible(std::string name, const platform::Ref<platform::Dictionary>& metadata);
  /// Ends the scope with source 1 when nothing ended it before.
  ~KVUserPerceptible() override;

  /// Gives the scope its identifier ("UPS/<process UUID>/<n>") and instance key n, the next
  /// process-wide sequence number. A second call does nothing.
  void begin();
  /// Records how the scope ended (1 = deallocated, 2 = removed from the active list) and clears
  /// the identifier and instance key. Only the first end of a begun scope counts.
  void endFromSource(int64_t source);
  [[nodiscard]] std::shared_ptr<KVFrozenUPS> makeFrozenUPS() const;

  [[nodiscard]] const std::string& name() const { return name_; }
  /// Empty until `begin` and again after the end.
  [[nodiscard]] const std::string& identifier() const { return id_; }
  [[nodiscard]] const platform::Ref<platform::Dictionary>& metadata() const { return metadata_; }
  [[nodiscard]] int32_t instanceKey() const { return instanceKey_; }
  [[nodiscard]] int64_t endSource() const { return endSource_; }

  [[nodiscard]] std::string className() const override { return "KVUserPerceptible"; }

 private:
  std::string name_;
  std::string id_;
  platform::Ref<platform::Dictionary> metadata_;
  int32_t instanceKey_ = 0;
  int64_t endSource_ = 0;
};

// The active list. It has no lock of its own: callers serialise it on one queue.
void upsActiveListAdd(const std::shared_ptr<KVUserPerceptible>& scope);
/// Removes the first entry that is `scope`; when found, freezes the scope (before ending it),
/// ends it with source 2 and returns the names of the scopes still alive in the list.
void upsActiveListRemove(const std::shared_ptr<KVUserPerceptible>& scope, std::shared_ptr<KVFrozenUPS>* frozen,
                         std::vector<std::string>* names);
[[nodiscard]] std::vector<std::string> upsActiveNames();
/// Snapshots of the live scopes of the active list, in list order.
[[nodiscard]] std::vector<std::shared_ptr<KVUserPerceptible>> upsActiveScopes();
