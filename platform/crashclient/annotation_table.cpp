// The annotation table in its own mapped pages.
#include "platform/crashclient/annotation_table.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace platform::crashclient {

AnnotationTable::AnnotationTable() {
  long page = sysconf(_SC_PAGESIZE);
  size_t pageBytes = page > 0 ? static_cast<size_t>(page) : 4096;
  size_t bytes = (kEntries * sizeof(Entry) + pageBytes - 1) / pageBytes * pageBytes;
  // The pages are made present now, in one call, and then read-only: every lookup reads all the
  // keys, so otherwise the first lookup takes one fault per page and each first write another.
  void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (mem == MAP_FAILED) return;
  if (mprotect(mem, bytes, PROT_READ) != 0) {
    munmap(mem, bytes);
    return;
  }
  entries_ = static_cast<Entry*>(mem);
  mappedBytes_ = bytes;
}

AnnotationTable::~AnnotationTable() {
  if (entries_) munmap(entries_, mappedBytes_);
}

void AnnotationTable::unprotect() { mprotect(entries_, mappedBytes_, PROT_READ | PROT_WRITE); }
void AnnotationTable::protect() { mprotect(entries_, mappedBytes_, PROT_READ); }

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
  bool writable = false;
  for (const Change& change : changes) applyLocked(change, writable);
  if (writable) protect();
}

void AnnotationTable::applyLocked(const Change& change, bool& writable) {
  if (change.key.empty()) return;
  const std::string_view key = cutTo(change.key, kKeyBytes - 1);
  size_t i = find(key);
  if (!change.value) {
    if (i == kEntries) return;
    if (!writable) unprotect();
    writable = true;
    entries_[i].key[0] = '\0';
    entries_[i].value[0] = '\0';
    return;
  }
  const std::string_view value = cutTo(*change.value, kValueBytes - 1);
  if (i == kEntries) {
    for (i = 0; i < kEntries && entries_[i].key[0] != '\0'; ++i) {
    }
    if (i == kEntries) return;  // full: the pair is dropped
  }
  if (!writable) unprotect();
  writable = true;
  Entry& e = entries_[i];
  // The value first, so that a crash in between never shows the key with another key's value.
  std::memcpy(e.value, value.data(), value.size());
  e.value[value.size()] = '\0';
  std::memcpy(e.key, key.data(), key.size());
  e.key[key.size()] = '\0';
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
