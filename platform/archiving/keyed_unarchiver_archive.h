// The keyed unarchiver's reading state (keyed_unarchiver.cpp decodes through it): the archive's
// bytes and "$objects", the frames of the objects being decoded, and the key index by which a large
// record's keys are found. Internal to platform/archiving.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archiving/keyed_archive_internal.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/formats/bplist_reader.h"
#include "platform/objects/hash_bytes.h"

namespace platform {

// The index of a large record's keys by key hash. Immutable once made, and shared by the records
// whose keys are the same texts in the same order (the records of one class written by the same
// code mostly are): such a record compares its keys with the index's instead of hashing them.
struct KeyedUnarchiver::KeyIndex {
  std::string text;                    // the keys' texts one after another (ASCII keys only)
  std::vector<std::string_view> keys;  // each entry's key as UTF-8
  // The keys as the record wrote them (marker, count, characters) one after another, and each
  // one's length: kept indexes only, which the next records' keys are compared with as written.
  std::string encoded;
  std::vector<uint32_t> lengths;
  // Entry + 1 by key hash, 0 empty; none when the keys crowd together. The hash is fixed and
  // public, so an archive can be made whose keys all land in one place: a key found further than
  // kMaxProbe slots from its own drops the table, and the keys are then searched one by one (a
  // read costs at most the record's size, never the square of it to build).
  static constexpr size_t kMaxProbe = 32;
  std::vector<uint32_t> slots;
  size_t maxProbe = 0;            // the furthest a key lies from its hash's slot
  std::vector<uint8_t> shadowed;  // entries whose key a later entry repeats (all, without a table)
  // Two bits of each key's quick signature: a key with either bit clear is not in the record.
  // Most keys a class asks a record for and do not find (fields it left out) are answered here,
  // without hashing the key and probing the slots.
  std::array<uint64_t, 64> present{};

  static uint64_t signature(std::string_view key) {
    uint64_t head = 0;
    uint64_t tail = 0;
    if (key.size() >= 8) {
      std::memcpy(&head, key.data(), 8);
      std::memcpy(&tail, key.data() + key.size() - 8, 8);
    } else {
      for (const char c : key) head = (head << 8) | static_cast<unsigned char>(c);
    }
    return (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ key.size()) * 0xBF58476D1CE4E5B9ull;
  }
  void addSignature(std::string_view key) {
    const uint64_t s = signature(key);
    present[(s >> 58) & 63] |= uint64_t{1} << ((s >> 52) & 63);
    present[(s >> 46) & 63] |= uint64_t{1} << ((s >> 40) & 63);
  }
  [[nodiscard]] bool mayHold(std::string_view key) const {
    const uint64_t s = signature(key);
    return ((present[(s >> 58) & 63] >> ((s >> 52) & 63)) & 1) != 0 &&
           ((present[(s >> 46) & 63] >> ((s >> 40) & 63)) & 1) != 0;
  }

  // The entry holding `key` (the last of equal keys), by its hash.
  [[nodiscard]] std::optional<size_t> find(std::string_view key) const {
    if (!mayHold(key)) return std::nullopt;
    if (slots.empty()) {
      for (size_t i = keys.size(); i-- > 0;) {
        if (keys[i] == key) return i;
      }
      return std::nullopt;
    }
    const size_t mask = slots.size() - 1;
    size_t at = hashBytes(key) & mask;
    for (size_t step = 0; step <= maxProbe; ++step, at = (at + 1) & mask) {
      const uint32_t slot = slots[at];
      if (slot == 0) return std::nullopt;
      const std::string_view candidate = keys[slot - 1];
      if (candidate.size() == key.size() && (key.empty() || std::memcmp(candidate.data(), key.data(), key.size()) == 0)) {
        return slot - 1;
      }
    }
    return std::nullopt;
  }

  // What `find` answered for each coding key asked so far, by the key's number: 0 not asked yet,
  // 1 not in the record, else the entry + 2. The keys never change, so neither do the answers:
  // the records sharing the index find a coding key with one load instead of comparing texts.
  // Made the first time a coding key is asked for, with room for the keys made by then and more;
  // a key made later than that room allows is looked up by its text.
  static constexpr size_t kMoreCodingKeys = 1024;
  mutable std::atomic<std::atomic<uint32_t>*> byCodingKey{nullptr};
  mutable std::atomic<size_t> byCodingKeyCount{0};

  KeyIndex() = default;
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;
  ~KeyIndex() { delete[] byCodingKey.load(std::memory_order_relaxed); }

  // The answers by key number and how many keys they have room for (0 while the table's maker
  // has not yet told its size: the keys then read as too new).
  [[nodiscard]] std::atomic<uint32_t>* answers(size_t& room) const {
    std::atomic<uint32_t>* table = byCodingKey.load(std::memory_order_acquire);
    if (table == nullptr) {
      const size_t count = CodingKey::count() + kMoreCodingKeys;
      auto* made = new std::atomic<uint32_t>[count]();
      if (byCodingKey.compare_exchange_strong(table, made, std::memory_order_acq_rel)) {
        byCodingKeyCount.store(count, std::memory_order_release);
        table = made;
      } else {
        delete[] made;  // another thread was first; `table` is its table
      }
    }
    room = byCodingKeyCount.load(std::memory_order_acquire);  // read after the table
    return table;
  }
};

// An object being decoded: the dictionary of its coded keys, looked up in place. Small ones are
// searched entry by entry; larger ones get an index by key hash the first time a key is asked
// for.
struct KeyedUnarchiver::Frame {
  static constexpr uint64_t kNone = ~uint64_t{0};
  uint64_t dictionary = kNone;  // none: no keys (a UID where a dictionary belongs)
  detail::BinaryPropertyListView::Item item;
  std::shared_ptr<const KeyIndex> index;  // once indexed
  size_t next = 0;                        // the entry after the last one found: keys are mostly
                                          // read in the order they were written
  // The index's answers by coding key (`KeyIndex::answers`), once a coding key is asked for.
  std::atomic<uint32_t>* answers = nullptr;
  size_t answersRoom = 0;
};

struct KeyedUnarchiver::Archive {
  static constexpr size_t kIndexFrom = 8;  // entries from which a frame is indexed

  std::string bytes;  // the archive's bytes, unless read where the caller keeps them
  detail::BinaryPropertyListView view;
  detail::BinaryPropertyListView::Item objects;  // "$objects"
  std::vector<Frame> frames;
  std::vector<Id> decoded;             // by UID
  std::vector<uint8_t> inProgress;     // by UID
  size_t depth = 0;
  std::vector<std::unique_ptr<std::string>> convertedKeys;  // keys that are not ASCII, as UTF-8

  using Item = detail::BinaryPropertyListView::Item;
  using Type = detail::BinaryPropertyListView::Type;

  [[nodiscard]] std::string_view keyText(uint64_t ref) {
    const Item key = view.item(ref);
    std::string_view text;
    if (view.asciiText(key, text)) return text;
    convertedKeys.push_back(std::make_unique<std::string>(view.text(key)));
    return *convertedKeys.back();
  }

  // Text equal to `wanted`, as the platform compares dictionary keys (by their UTF-8).
  [[nodiscard]] bool textEquals(const Item& item, std::string_view wanted) const {
    std::string_view text;
    if (view.asciiText(item, text)) return text == wanted;
    return detail::BinaryPropertyListView::isText(item) && view.text(item) == wanted;
  }

  // The value stored under `key` in `dictionary` (the last of equal keys, as a platform
  // dictionary built from the entries keeps it).
  [[nodiscard]] std::optional<uint64_t> lookup(const Item& dictionary, std::string_view key) const {
    std::optional<uint64_t> found;
    for (uint64_t i = 0; i < dictionary.count; ++i) {
      if (textEquals(view.item(view.member(dictionary, i)), key)) found = view.member(dictionary, dictionary.count + i);
    }
    return found;
  }

  // Indexes recently made on this thread, for the next records with the same keys. Only indexes
  // of ASCII keys are kept, and only of records up to kKeptIndexKeys keys.
  static constexpr size_t kKeptIndexes = 4;
  static constexpr size_t kKeptIndexKeys = 1024;
  struct KeptIndexes {
    std::array<std::shared_ptr<const KeyIndex>, kKeptIndexes> indexes;
    size_t replace = 0;  // the one the next new index takes the place of
  };
  static KeptIndexes& keptIndexes() {
    thread_local KeptIndexes kept;  // per thread: an index is handed to one thread's next records without a lock
    return kept;
  }

  // Whether the record's keys are `index`'s keys, text by text.
  [[nodiscard]] bool sameKeys(const Item& record, const KeyIndex& index) const {
    return index.keys.size() == record.count &&
           view.membersWrittenAs(record, index.encoded, index.lengths.data(), index.lengths.size());
  }

  void index(Frame& frame) {
    const size_t count = static_cast<size_t>(frame.item.count);
    KeptIndexes& kept = keptIndexes();
    for (const auto& candidate : kept.indexes) {
      if (candidate && sameKeys(frame.item, *candidate)) {
        frame.index = candidate;
        return;
      }
    }
    auto made = std::make_shared<KeyIndex>();
    KeyIndex& index = *made;
    index.keys.resize(count);
    bool ascii = true;
    for (size_t i = 0; i < count; ++i) {
      index.keys[i] = keyText(view.member(frame.item, i));
      ascii = ascii && view.textBytesEqual(view.item(view.member(frame.item, i)), index.keys[i]);
    }
    bool keep = ascii && count <= kKeptIndexKeys;
    if (keep) {
      // The index outlives this archive: its keys move into its own text.
      size_t length = 0;
      for (const std::string_view key : index.keys) length += key.size();
      index.text.reserve(length);
      for (const std::string_view key : index.keys) index.text.append(key);
      size_t at = 0;
      for (std::string_view& key : index.keys) {
        key = std::string_view(index.text).substr(at, key.size());
        at += key.size();
      }
      index.lengths.resize(count);
      for (size_t i = 0; i < count; ++i) {
        const uint64_t ref = view.member(frame.item, i);
        const std::string_view written = view.encodedText(ref, view.item(ref));
        keep = keep && !written.empty();
        index.encoded.append(written);
        index.lengths[i] = static_cast<uint32_t>(written.size());
      }
    }
    index.shadowed.assign(count, 0);
    size_t size = 16;
    while (size < 2 * count) size *= 2;
    index.slots.assign(size, 0);
    const size_t mask = size - 1;
    for (size_t i = 0; i < count; ++i) {
      const std::string_view key = index.keys[i];
      index.addSignature(key);
      size_t at = hashBytes(key) & mask;
      size_t step = 0;
      while (index.slots[at] != 0 && index.keys[index.slots[at] - 1] != key && step <= KeyIndex::kMaxProbe) {
        at = (at + 1) & mask;
        ++step;
      }
      if (step > KeyIndex::kMaxProbe) {
        // Searched one by one from the last: the shortcut for the key after the last one found
        // must not give an earlier one of equal keys, so it is never taken.
        index.slots.clear();
        index.shadowed.assign(count, 1);
        for (size_t j = i + 1; j < count; ++j) index.addSignature(index.keys[j]);
        break;
      }
      uint32_t& slot = index.slots[at];
      if (slot != 0) index.shadowed[slot - 1] = 1;
      slot = static_cast<uint32_t>(i + 1);  // a later equal key wins
      index.maxProbe = std::max(index.maxProbe, step);
    }
    frame.index = made;
    if (keep) {
      kept.indexes[kept.replace] = std::move(made);
      kept.replace = (kept.replace + 1) % kKeptIndexes;
    }
  }

  // Two keys alike, compared in line (the library's comparison is a call and then another).
  static bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }

  [[nodiscard]] std::optional<uint64_t> lookup(Frame& frame, std::string_view key) {
    if (frame.dictionary == Frame::kNone) return std::nullopt;
    if (frame.item.count < kIndexFrom) return lookup(frame.item, key);
    if (!frame.index) index(frame);
    const KeyIndex& index = *frame.index;
    if (frame.next < index.keys.size() && sameText(index.keys[frame.next], key) && index.shadowed[frame.next] == 0) {
      return view.member(frame.item, frame.item.count + frame.next++);
    }
    // The key found last, asked again (whether it holds an object, then its value).
    if (frame.next > 0 && sameText(index.keys[frame.next - 1], key) && index.shadowed[frame.next - 1] == 0) {
      return view.member(frame.item, frame.item.count + frame.next - 1);
    }
    const std::optional<size_t> found = index.find(key);
    if (!found) return std::nullopt;
    frame.next = *found + 1;
    return view.member(frame.item, frame.item.count + *found);
  }

  // The same by a coding key: where the key is in records of these keys is remembered by the
  // index, so a record sharing it finds the key with one load.
  // (kNoEntry for none.)
  [[nodiscard]] uint64_t lookup(Frame& frame, const CodingKey& key) {
    if (frame.dictionary == Frame::kNone) return kNoEntry;
    if (frame.item.count < kIndexFrom) return lookup(frame.item, key.stored()).value_or(kNoEntry);
    if (frame.answers == nullptr) {
      if (!frame.index) index(frame);
      frame.answers = frame.index->answers(frame.answersRoom);
    }
    if (key.id() >= frame.answersRoom) return lookup(frame, key.stored()).value_or(kNoEntry);
    std::atomic<uint32_t>& known = frame.answers[key.id()];
    uint32_t at = known.load(std::memory_order_relaxed);
    if (at == 0) {
      const std::optional<size_t> found = frame.index->find(key.stored());
      at = found ? static_cast<uint32_t>(*found + 2) : 1;
      known.store(at, std::memory_order_relaxed);
    }
    if (at == 1) return kNoEntry;
    frame.next = at - 1;
    // The index's entries are the record's: its item, checked, holds their values.
    return view.valueOf(frame.item, at - 2);
  }

  // The UID a value holds: a UID, or the dictionary {"CF$UID": n} that spells one.
  [[nodiscard]] std::optional<size_t> uidOf(uint64_t ref) const {
    const Item value = view.item(ref);
    if (value.type == Type::Uid) {
      const uint64_t uid = view.uid(value);
      if (uid > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;  // read as a negative integer
      return static_cast<size_t>(uid);
    }
    if (value.type != Type::Dictionary || value.count != 1) return std::nullopt;
    if (!textEquals(view.item(view.member(value, 0)), keyed::kUidKey)) return std::nullopt;
    const Item number = view.item(view.member(value, 1));
    if (number.type != Type::Integer) return std::nullopt;
    const auto parts = view.number(number);
    if (parts.kind == Number::Kind::Unsigned) return static_cast<size_t>(parts.u);
    if (parts.s < 0) return std::nullopt;
    return static_cast<size_t>(parts.s);
  }

  [[nodiscard]] uint64_t objectRef(size_t uid) const { return view.member(objects, uid); }

  [[nodiscard]] Frame frameOf(uint64_t ref) const {
    Frame frame;
    const Item item = view.item(ref);
    if (item.type == Type::Dictionary) {
      frame.dictionary = ref;
      frame.item = item;
    }
    return frame;
  }

  // The name an object record's "$class" names; "" when it has none.
  [[nodiscard]] std::string className(const Item& record) const { return classNamed(lookup(record, keyed::kClassKey)); }
  [[nodiscard]] std::string className(Frame& record) { return classNamed(lookup(record, keyed::kClassKey)); }

  [[nodiscard]] std::string classNamed(std::optional<uint64_t> classValue) const {
    const std::optional<size_t> classRef = classValue ? uidOf(*classValue) : std::nullopt;
    if (!classRef || *classRef >= objects.count) return {};
    const Item classRecord = view.item(objectRef(*classRef));
    if (classRecord.type != Type::Dictionary) return {};
    const std::optional<uint64_t> name = lookup(classRecord, "$classname");
    if (!name) return {};
    const Item nameItem = view.item(*name);
    if (!detail::BinaryPropertyListView::isText(nameItem)) return {};
    return view.text(nameItem);
  }
};

}  // namespace platform
