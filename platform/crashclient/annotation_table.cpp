// The annotation table: a memory file mapped read-only and written through the file.
#include "platform/crashclient/annotation_table.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace platform::crashclient {

AnnotationTable::AnnotationTable() {
  long page = sysconf(_SC_PAGESIZE);
  size_t pageBytes = page > 0 ? static_cast<size_t>(page) : 4096;
  size_t bytes = (kEntries * sizeof(Entry) + pageBytes - 1) / pageBytes * pageBytes;
  int fd = memfd_create("crash-annotations", MFD_CLOEXEC);
  if (fd < 0) return;
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    close(fd);
    return;
  }
  // Read-only from the start, and made present now in one call: every lookup reads all the keys,
  // so otherwise the first lookup takes one fault per page.
  void* mem = mmap(nullptr, bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (mem == MAP_FAILED) {
    close(fd);
    return;
  }
  entries_ = static_cast<Entry*>(mem);
  mappedBytes_ = bytes;
  fd_ = fd;
}

AnnotationTable::~AnnotationTable() {
  if (entries_) munmap(entries_, mappedBytes_);
  if (fd_ >= 0) close(fd_);
}

void AnnotationTable::writeAt(size_t offset, const void* bytes, size_t size) {
  const char* p = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t n = pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the file is sized and in memory: nothing else is expected to fail here
    }
    p += n;
    offset += static_cast<size_t>(n);
    size -= static_cast<size_t>(n);
  }
}

size_t AnnotationTable::find(std::string_view key) const {
  key = cutTo(key, kKeyBytes - 1);
  for (size_t i = 0; i < kEntries; ++i) {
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
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Change& change : changes) applyLocked(change);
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
    writeAt(i * sizeof(Entry) + offsetof(Entry, key), &nul, 1);
    return;
  }
  const std::string_view value = cutTo(*change.value, kValueBytes - 1);
  const bool keyInPlace = i != kEntries;
  if (i == kEntries) {
    for (i = 0; i < kEntries && entries_[i].key[0] != '\0'; ++i) {
    }
    if (i == kEntries) return;  // full: the pair is dropped
  }
  // Each text goes in with its terminator in one write (the entry's spare byte holds it), the
  // value first, so that a crash in between never shows the key with another key's value.
  char text[kValueBytes];
  const size_t entry = i * sizeof(Entry);
  std::memcpy(text, value.data(), value.size());
  text[value.size()] = '\0';
  writeAt(entry + offsetof(Entry, value), text, value.size() + 1);
  if (keyInPlace) return;  // the entry holds this key already: one write instead of two
  std::memcpy(text, key.data(), key.size());
  text[key.size()] = '\0';
  writeAt(entry + offsetof(Entry, key), text, key.size() + 1);
}

std::optional<std::string> AnnotationTable::get(std::string_view key) const {
  if (!entries_ || key.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  size_t i = find(key);
  if (i == kEntries) return std::nullopt;
  return std::string(entries_[i].value);
}

std::vector<std::pair<std::string, std::string>> AnnotationTable::entries() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!entries_) return out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < kEntries; ++i) {
    if (entries_[i].key[0] != '\0') out.emplace_back(entries_[i].key, entries_[i].value);
  }
  return out;
}

}  // namespace platform::crashclient
