// The object set: an immutable keyed bag of shared service objects (`BKObjectSet`) that the
// notification service builds per request from its object-set providers and hands unchanged to
// every content mutator. Building and combining sets is here; the providers and the pipeline are
// in notificationservice/.
//
// What holds: a set never changes once the function that made it has returned, so it may be read
// from any thread without locks. Keys and values are arbitrary non-null objects, keys compared by
// `isEqual` and `hash` (not copied); a key registered without a value maps to the `Null`
// singleton. Entries enumerate in insertion order, a replaced key keeping its first position.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/objects/object.h"

/// The storage of one object set: strong keys to strong values, insertion-ordered. Filled by the
/// functions below before a set takes it over; a set never writes into it again.
class BKObjectSetTable {
 public:
  /// Stores `value` under `key`, replacing the value of an equal key in place. Both must be
  /// non-null (kInvalidArgumentException otherwise).
  void setObjectForKey(platform::Id value, platform::Id key);
  /// The value stored under an equal key, or null.
  [[nodiscard]] platform::Id objectForKey(const platform::Id& key) const;
  [[nodiscard]] size_t count() const { return entries_.size(); }
  /// {key, value} pairs in enumeration order.
  [[nodiscard]] const std::vector<std::pair<platform::Id, platform::Id>>& entries() const {
    return entries_;
  }

 private:
  std::vector<std::pair<platform::Id, platform::Id>> entries_;
  std::unordered_map<platform::Id, size_t, platform::IdHash, platform::IdEqual> positions_;
};

class BKObjectSet final : public platform::Object {
 public:
  /// Use `BKObjectSetWithTable`, `BKObjectSetWithEntries` or `BKObjectSetMerge`.
  explicit BKObjectSet(BKObjectSetTable table) : table_(std::move(table)) {}

  [[nodiscard]] size_t count() const { return table_.count(); }
  /// The value registered for `key`: `Null` for a key registered without a value, null when the
  /// key is not in the set.
  [[nodiscard]] platform::Id objectForKey(const platform::Id& key) const {
    return table_.objectForKey(key);
  }
  [[nodiscard]] const BKObjectSetTable& table() const { return table_; }

  [[nodiscard]] std::string className() const override { return "BKObjectSet"; }
  /// "<BKObjectSet: 0x…" then "; key = value" per entry in enumeration order, then ">".
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;

 private:
  const BKObjectSetTable table_;
};

/// One {key, value} pair for `BKObjectSetWithEntries`; either may be null.
struct BKObjectSetEntry {
  platform::Id key;
  platform::Id value;
};

/// A new set that takes over `table` (moved in, never copied).
[[nodiscard]] platform::Ref<BKObjectSet> BKObjectSetWithTable(BKObjectSetTable table);

/// A new set of the pairs in order: a pair without a key is skipped, a pair without a value
/// stores `Null`, and a later pair with an equal key replaces the earlier value. No pairs give an
/// empty set.
[[nodiscard]] platform::Ref<BKObjectSet> BKObjectSetWithEntries(const BKObjectSetEntry* entries,
                                                                size_t count);
[[nodiscard]] inline platform::Ref<BKObjectSet> BKObjectSetWithEntries(
    std::span<const BKObjectSetEntry> entries) {
  return BKObjectSetWithEntries(entries.data(), entries.size());
}

/// Right-biased union; a null operand counts as empty. Returns `left` itself when `right` is
/// empty, `right` itself when only `left` is empty, and otherwise a new set holding every entry
/// of both with `right`'s value on an equal key. Neither operand changes.
[[nodiscard]] platform::Ref<BKObjectSet> BKObjectSetMerge(const platform::Ref<BKObjectSet>& left,
                                                          const platform::Ref<BKObjectSet>& right);

/// A set paired with a read hook. Nothing in this system creates one or calls the hook; it is
/// kept for plug-ins that want a fallback when a key is missing. The hook takes the missing key.
class _BKObjectSetFallbackObjectSet final : public platform::Object {
 public:
  using FallbackRead = std::function<void(const platform::Id& key)>;

  [[nodiscard]] static platform::Ref<_BKObjectSetFallbackObjectSet> fallbackWithObjectSet(
      platform::Ref<BKObjectSet> objectSet, FallbackRead onFallbackRead);

  [[nodiscard]] const platform::Ref<BKObjectSet>& objectSet() const { return objectSet_; }
  void setObjectSet(platform::Ref<BKObjectSet> objectSet) { objectSet_ = std::move(objectSet); }
  [[nodiscard]] const FallbackRead& onFallbackRead() const { return onFallbackRead_; }
  void setOnFallbackRead(FallbackRead block) { onFallbackRead_ = std::move(block); }

  [[nodiscard]] std::string className() const override { return "_BKObjectSetFallbackObjectSet"; }

 private:
  platform::Ref<BKObjectSet> objectSet_;
  FallbackRead onFallbackRead_;
};
