// The annotation table: a memory file mapped read-only and written through the file.
#include "platform/crashclient/annotation_table.h"

#include <limits.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/base/mutex.h"
#include "platform/files/file_ops.h"

namespace platform::crashclient {

AnnotationTable::AnnotationTable() {
  long page = sysconf(_SC_PAGESIZE);
  size_t pageBytes = page > 0 ? static_cast<size_t>(page) : 4096;
  size_t bytes = (kEntries * sizeof(Entry) + pageBytes - 1) / pageBytes * pageBytes;
  const FileOps& ops = fileOps();
  int fd = ops.memoryFile("crash-annotations", MFD_CLOEXEC);
  if (fd < 0) {
    failure_ = errno;
    return;
  }
  if (ops.ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    failure_ = errno;
    ops.close(fd);
    return;
  }
  // Read-only from the start. Nothing here reads past the entries ever used (used_), so a process
  // that keeps a dozen annotations touches the table's first few pages, not all of them.
  void* mem = ops.mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED) {
    failure_ = errno;
    ops.close(fd);
    return;
  }
  entries_ = static_cast<Entry*>(mem);
  mappedBytes_ = bytes;
  fd_ = fd;
}

AnnotationTable::~AnnotationTable() {
  const FileOps& ops = fileOps();
  if (entries_) ops.munmap(entries_, mappedBytes_);
  if (fd_ >= 0) ops.close(fd_);
}

namespace {

// Writes the `count` parts to `fd` from `offset`, each call one gathered write of up to IOV_MAX of
// them; a short write goes on where it stopped. False when a write fails or takes nothing (what
// was written stays): the file is sized and in memory, so nothing is expected to fail here.
bool writeGathered(int fd, iovec* parts, size_t count, size_t offset) {
  const FileOps& ops = fileOps();
  size_t first = 0;
  while (first < count) {
    const int batch = static_cast<int>(std::min<size_t>(count - first, IOV_MAX));
    const long n = ops.writeAt(fd, parts + first, batch, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += static_cast<size_t>(n);
    // Skip what was written; a part written in part is cut at its front.
    auto left = static_cast<size_t>(n);
    while (first < count && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (first < count && left > 0) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return true;
}

}  // namespace

bool AnnotationTable::writeAt(size_t offset, const void* bytes, size_t size) {
  iovec part{const_cast<void*>(bytes), size};
  return writeGathered(fd_, &part, 1, offset);
}

size_t AnnotationTable::find(std::string_view key) const {
  key = cutTo(key, kKeyBytes - 1);
  const size_t used = used_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < used; ++i) {
    const char* k = entries_[i].key;
    if (k[0] != '\0' && std::strlen(k) == key.size() && std::memcmp(k, key.data(), key.size()) == 0) return i;
  }
  return kEntries;
}

void AnnotationTable::set(std::string_view key, std::string_view value) {
  const Change change{key, value};
  apply({&change, 1});
}

void AnnotationTable::remove(std::string_view key) {
  const Change change{key, std::nullopt};
  apply({&change, 1});
}

void AnnotationTable::apply(std::span<const Change> changes) {
  if (!entries_) return;
  platform::MutexLock lock(mutex_);
  if (changes.size() == 1) {
    applyLocked(changes[0]);
    return;
  }
  applyBatchLocked(changes);
}

void AnnotationTable::applyLocked(const Change& change) {
  if (change.key.empty()) return;
  const std::string_view key = cutTo(change.key, kKeyBytes - 1);
  size_t i = find(key);
  if (!change.value) {
    if (i == kEntries) return;
    // An empty key frees the entry; its old value is never read again (a later pair writes its
    // value before its key).
    const char nul = '\0';
    (void)writeAt(i * sizeof(Entry) + offsetof(Entry, key), &nul, 1);
    return;
  }
  const std::string_view value = cutTo(*change.value, kValueBytes - 1);
  const bool keyInPlace = i != kEntries;
  const size_t used = used_.load(std::memory_order_relaxed);
  if (i == kEntries) {
    for (i = 0; i < used && entries_[i].key[0] != '\0'; ++i) {
    }
    if (i == kEntries) return;  // full: the pair is dropped
  }
  // Each text goes in with its terminator in one write (the entry's spare byte holds it), the
  // value first, so that a crash in between never shows the key with another key's value.
  char text[kValueBytes];
  const size_t entry = i * sizeof(Entry);
  std::memcpy(text, value.data(), value.size());
  text[value.size()] = '\0';
  // A value that did not go in is never given the key.
  if (!writeAt(entry + offsetof(Entry, value), text, value.size() + 1)) return;
  if (keyInPlace) return;  // the entry holds this key already: one write instead of two
  std::memcpy(text, key.data(), key.size());
  text[key.size()] = '\0';
  if (!writeAt(entry + offsetof(Entry, key), text, key.size() + 1)) return;
  if (i >= used) used_.store(i + 1, std::memory_order_relaxed);
}

// A batch is worked out in memory first (what each touched entry ends up holding), then written
// in two calls, each one gathered write over the touched entries in table order:
//   1. every entry whose key goes or changes gets an empty key, and every new value goes in;
//   2. every new key goes in.
// So the crash handler, reading at any moment, sees each entry either as it was, free, with its
// old key and old value, or with its new key and new value: never a key with another key's value.
// The gaps between the pieces are written from the mapping itself (the bytes they already hold),
// so each pass is one call however many entries it touches.
void AnnotationTable::applyBatchLocked(std::span<const Change> changes) {
  struct Touched {
    bool keyChanged = false;    // the entry's key at the end differs from the one it had
    bool valueChanged = false;  // a new value goes in
    std::string key;            // the key at the end ("" free), when keyChanged
    std::string value;          // when valueChanged
  };
  std::vector<std::optional<Touched>> touched(kEntries);
  // The key an entry holds now; one past the entries ever used holds none (and is not read).
  const size_t used = used_.load(std::memory_order_relaxed);
  auto storedKey = [&](size_t i) -> std::string_view { return i < used ? std::string_view(entries_[i].key) : std::string_view(); };
  auto keyOf = [&](size_t i) -> std::string_view {
    return touched[i] && touched[i]->keyChanged ? std::string_view(touched[i]->key) : storedKey(i);
  };
  auto findKey = [&](std::string_view key) {
    for (size_t i = 0; i < kEntries; ++i) {
      const std::string_view k = keyOf(i);
      if (!k.empty() && k == key) return i;
    }
    return kEntries;
  };
  for (const Change& change : changes) {
    if (change.key.empty()) continue;
    const std::string_view key = cutTo(change.key, kKeyBytes - 1);
    size_t i = findKey(key);
    if (!change.value) {
      if (i == kEntries) continue;
      Touched& t = touched[i] ? *touched[i] : touched[i].emplace();
      t.keyChanged = true;
      t.key.clear();
      t.valueChanged = false;  // a freed entry's value is never read
      continue;
    }
    if (i == kEntries) {
      for (i = 0; i < kEntries && !keyOf(i).empty(); ++i) {
      }
      if (i == kEntries) continue;  // full: the pair is dropped
      Touched& t = touched[i] ? *touched[i] : touched[i].emplace();
      t.keyChanged = true;
      t.key = std::string(key);
    }
    Touched& t = touched[i] ? *touched[i] : touched[i].emplace();
    t.valueChanged = true;
    t.value = std::string(cutTo(*change.value, kValueBytes - 1));
  }
  // An entry that ends with the key it had and no new value (a pair set and removed again in a
  // free entry) needs no write. With a new value it keeps its key change: the key is cleared while
  // the value goes in.
  for (size_t i = 0; i < kEntries; ++i) {
    if (touched[i] && touched[i]->keyChanged && !touched[i]->valueChanged && touched[i]->key == storedKey(i))
      touched[i]->keyChanged = false;
  }

  static const char kNul = '\0';
  std::vector<Piece> pieces;
  pieces.reserve(2 * changes.size());
  for (size_t i = 0; i < kEntries; ++i) {
    if (!touched[i]) continue;
    const size_t entry = i * sizeof(Entry);
    if (touched[i]->keyChanged && !storedKey(i).empty()) pieces.push_back({entry + offsetof(Entry, key), &kNul, 1});
    if (touched[i]->valueChanged)
      pieces.push_back({entry + offsetof(Entry, value), touched[i]->value.c_str(), touched[i]->value.size() + 1});
  }
  // The entries from `used` on hold nothing yet: the gaps there are zeros, not read from the
  // mapping (which would make their pages present only to copy zeros back).
  // New keys go in only once the first pass is in: a failed one writes no key.
  if (!writePieces(pieces, used * sizeof(Entry))) return;
  pieces.clear();
  size_t newUsed = used;
  for (size_t i = 0; i < kEntries; ++i) {
    if (!touched[i] || !touched[i]->keyChanged || touched[i]->key.empty()) continue;
    pieces.push_back({i * sizeof(Entry) + offsetof(Entry, key), touched[i]->key.c_str(), touched[i]->key.size() + 1});
    newUsed = std::max(newUsed, i + 1);
  }
  if (!writePieces(pieces, SIZE_MAX)) return;
  used_.store(newUsed, std::memory_order_relaxed);
}

bool AnnotationTable::writePieces(const std::vector<Piece>& pieces, size_t zeroFrom) {
  if (pieces.empty()) return true;
  if (pieces.size() == 1) return writeAt(pieces[0].offset, pieces[0].bytes, pieces[0].size);
  // The pieces are in table order and do not overlap; the gaps come from the mapping, or from a
  // block of zeros from `zeroFrom` on.
  static const char kZeros[sizeof(Entry)] = {};
  std::vector<iovec> parts;
  parts.reserve(2 * pieces.size());
  const char* table = reinterpret_cast<const char*>(entries_);
  size_t at = pieces.front().offset;
  for (const Piece& piece : pieces) {
    if (piece.offset > at && at < zeroFrom) {
      const size_t end = std::min(piece.offset, zeroFrom);
      parts.push_back({const_cast<char*>(table + at), end - at});
      at = end;
    }
    for (; piece.offset > at; at += std::min(piece.offset - at, sizeof kZeros))
      parts.push_back({const_cast<char*>(kZeros), std::min(piece.offset - at, sizeof kZeros)});
    parts.push_back({const_cast<char*>(piece.bytes), piece.size});
    at = piece.offset + piece.size;
  }
  return writeGathered(fd_, parts.data(), parts.size(), pieces.front().offset);
}

std::optional<std::string> AnnotationTable::get(std::string_view key) const {
  if (!entries_ || key.empty()) return std::nullopt;
  platform::MutexLock lock(mutex_);
  size_t i = find(key);
  if (i == kEntries) return std::nullopt;
  return std::string(entries_[i].value);
}

std::vector<std::pair<std::string, std::string>> AnnotationTable::entries() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!entries_) return out;
  platform::MutexLock lock(mutex_);
  const size_t used = used_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < used; ++i) {
    if (entries_[i].key[0] != '\0') out.emplace_back(entries_[i].key, entries_[i].value);
  }
  return out;
}

}  // namespace platform::crashclient
