// The crash-time annotation table: a fixed number of key/value entries in pages of their own that
// stay read-only except while a writer holds the table's mutex, so a stray write elsewhere in the
// process cannot damage what a crash report will carry. The crash handler reads it without the
// lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::crashclient {

class AnnotationTable {
 public:
  static constexpr size_t kEntries = 96;
  static constexpr size_t kKeyBytes = 256;    // a key keeps at most 255 bytes
  static constexpr size_t kValueBytes = 768;  // a value keeps at most 767 bytes

  struct Entry {
    char key[kKeyBytes];    // empty: free
    char value[kValueBytes];
  };

  /// Maps the table's pages; `valid()` is false when that failed.
  AnnotationTable();
  ~AnnotationTable();
  AnnotationTable(const AnnotationTable&) = delete;
  AnnotationTable& operator=(const AnnotationTable&) = delete;

  [[nodiscard]] bool valid() const { return entries_ != nullptr; }

  /// Overwrites the key's entry or takes the first free one; drops the pair when the table is
  /// full. An empty key is ignored; longer keys and values are cut to 255 and 767 bytes (a key
  /// is looked up by its cut form).
  void set(std::string_view key, std::string_view value);
  void remove(std::string_view key);

  /// One change of a batch: the key set to `value`, or removed when there is no value.
  struct Change {
    std::string_view key;
    std::optional<std::string_view> value;
  };
  /// Applies the changes in order, as `set` and `remove` would one after the other, with the pages
  /// made writable once for all of them: a burst of writes (start-up sets a dozen) switches the
  /// protection twice instead of twice per pair. Only this table's code runs meanwhile.
  void apply(std::span<const Change> changes);
  [[nodiscard]] std::optional<std::string> get(std::string_view key) const;
  /// The used entries, in table order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> entries() const;

  /// The entries as they are, for the crash handler (no lock, no allocation).
  [[nodiscard]] const Entry* raw() const { return entries_; }

 private:
  // Index of the entry holding the (cut) key, or kEntries. Caller holds mutex_ or is the crash
  // handler.
  [[nodiscard]] size_t find(std::string_view key) const;
  // One change of `apply` (caller holds mutex_); makes the pages writable first unless `writable`.
  void applyLocked(const Change& change, bool& writable);
  void unprotect();
  void protect();

  mutable std::mutex mutex_;
  Entry* entries_ = nullptr;
  size_t mappedBytes_ = 0;
};

/// `text` cut to at most `maxBytes` bytes.
[[nodiscard]] inline std::string_view cutTo(std::string_view text, size_t maxBytes) {
  return text.size() > maxBytes ? text.substr(0, maxBytes) : text;
}

}  // namespace platform::crashclient
