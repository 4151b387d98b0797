// The crash-time annotation table: a fixed number of key/value entries in pages of their own that
// the process only ever maps read-only, so a stray write elsewhere in the process cannot damage
// what a crash report will carry. The pages belong to an anonymous memory file; a writer, holding
// the table's mutex, changes them through that file (the kernel copies into the very pages the
// mapping shows), so no page is ever writable from user space and no protection change (with the
// TLB shootdown on every core the process has run on that comes with it) happens per write. The
// crash handler reads the mapping without the lock. The mapping is shared with the file, so a
// child forked from the process writes into its parent's table; nothing here forks.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"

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

  /// Creates the table's memory file and maps it; `valid()` is false when that failed.
  AnnotationTable();
  ~AnnotationTable();
  AnnotationTable(const AnnotationTable&) = delete;
  AnnotationTable& operator=(const AnnotationTable&) = delete;

  [[nodiscard]] bool valid() const { return entries_ != nullptr; }
  /// The errno of the call that failed when !valid() (0: none known).
  [[nodiscard]] int failure() const { return failure_; }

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
  /// Applies the changes in order, as `set` and `remove` would one after the other, under one
  /// hold of the mutex and in two writes of the memory file however many there are (start-up sets
  /// a dozen at once). A crash during the batch finds each entry as it was before or after it.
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
  // One change of `apply` (caller holds mutex_).
  void applyLocked(const Change& change);
  // A batch of more than one change (caller holds mutex_).
  void applyBatchLocked(std::span<const Change> changes);
  // Writes `bytes` at `offset` of the table through its memory file; false when the write failed.
  bool writeAt(size_t offset, const void* bytes, size_t size);
  // Bytes for one place of the table.
  struct Piece {
    size_t offset;
    const char* bytes;
    size_t size;
  };
  // Writes the pieces (in table order, not overlapping) in one gathered write through the memory
  // file; the gaps between them hold zeros from `zeroFrom` on (offsets no write has reached).
  // False when the write failed.
  bool writePieces(const std::vector<Piece>& pieces, size_t zeroFrom);

  mutable platform::Mutex mutex_;
  Entry* entries_ = nullptr;
  // One past the last entry that ever held a key: the entries from here on are free and never
  // read (their pages are never touched). Changed under mutex_.
  std::atomic<size_t> used_{0};
  size_t mappedBytes_ = 0;
  int fd_ = -1;
  int failure_ = 0;
};

/// `text` cut to at most `maxBytes` bytes.
[[nodiscard]] inline std::string_view cutTo(std::string_view text, size_t maxBytes) {
  return text.size() > maxBytes ? text.substr(0, maxBytes) : text;
}

}  // namespace platform::crashclient
