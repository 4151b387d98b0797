// The keychain's per-group files: reading, writing and matching generic-password items.
//
// File format of "<root>/keychain/<group>" (all integers little-endian):
//
//   offset  size  field
//   0       4     magic "KVKC"
//   4       1     version, 1
//   5       4     item count N
//   9       ...   N items, each:
//                   1      presence bits: 1 account, 2 generic, 4 accessible, 8 value
//                   4 + n  service (length, bytes)
//                   4 + n  account, generic, accessible, value: each only when its bit is set
//
// Validity checks, in order: (1) the file is at least 9 bytes; (2) magic and version match;
// (3) every length fits in the bytes that remain; (4) no unknown presence bit is set; (5) no bytes
// follow the last item. A file failing any check reads as holding no items; the next write
// replaces it. Writes are whole-file and atomic (temporary file, fsync, rename), so a crash leaves
// either the old or the new file.
#include "platform/keychain/keychain.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/core/container.h"
#include "platform/core/file_system.h"

namespace platform::keychain {

void clearBuffer(std::string& buffer) {
  if (!buffer.empty()) explicit_bzero(buffer.data(), buffer.size());
  buffer.clear();
}

void SecretBytes::clear() { clearBuffer(bytes_); }

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    clear();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.clear(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    other.clear();
  }
  return *this;
}

namespace {

constexpr char kMagic[4] = {'K', 'V', 'K', 'C'};
constexpr uint8_t kVersion = 1;
enum : uint8_t { kHasAccount = 1, kHasGeneric = 2, kHasAccessible = 4, kHasValue = 8, kKnownBits = 15 };

std::atomic<bool>& deviceLocked() {
  static std::atomic<bool> locked{false};
  return locked;
}

// Serialises this process's calls; the file lock serialises processes.
std::mutex& processMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putField(std::string& out, std::string_view bytes) {
  putU32(out, static_cast<uint32_t>(bytes.size()));
  out.append(bytes);
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool u8(uint8_t& v) {
    if (bytes_.size() - pos_ < 1) return false;
    v = static_cast<uint8_t>(bytes_[pos_++]);
    return true;
  }
  bool u32(uint32_t& v) {
    if (bytes_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool field(std::string& out) {
    uint32_t length = 0;
    if (!u32(length)) return false;
    if (bytes_.size() - pos_ < length) return false;  // check 3
    out.assign(bytes_.substr(pos_, length));
    pos_ += length;
    return true;
  }
  [[nodiscard]] bool atEnd() const { return pos_ == bytes_.size(); }
  bool skip(size_t n) {
    if (bytes_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

std::string encode(const std::vector<GenericPasswordItem>& items) {
  std::string out(kMagic, sizeof kMagic);
  out.push_back(static_cast<char>(kVersion));
  putU32(out, static_cast<uint32_t>(items.size()));
  for (const GenericPasswordItem& item : items) {
    uint8_t bits = (item.account ? kHasAccount : 0) | (item.generic ? kHasGeneric : 0) |
                   (item.accessible ? kHasAccessible : 0) | (item.value ? kHasValue : 0);
    out.push_back(static_cast<char>(bits));
    putField(out, item.service);
    if (item.account) putField(out, *item.account);
    if (item.generic) putField(out, *item.generic);
    if (item.accessible) putField(out, *item.accessible);
    if (item.value) putField(out, item.value->view());
  }
  return out;
}

// The items of a file's bytes; empty for bytes that fail a validity check.
std::vector<GenericPasswordItem> decode(std::string_view bytes) {
  std::vector<GenericPasswordItem> items;
  if (bytes.size() < 9) return items;                                          // check 1
  if (bytes.substr(0, 4) != std::string_view(kMagic, 4) || static_cast<uint8_t>(bytes[4]) != kVersion) {
    return items;                                                              // check 2
  }
  Reader reader(bytes);
  uint32_t count = 0;
  if (!reader.skip(5) || !reader.u32(count)) return {};
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t bits = 0;
    if (!reader.u8(bits) || (bits & ~kKnownBits) != 0) return {};             // checks 3, 4
    GenericPasswordItem item;
    std::string field;
    if (!reader.field(item.service)) return {};
    if (bits & kHasAccount) {
      if (!reader.field(field)) return {};
      item.account = field;
    }
    if (bits & kHasGeneric) {
      if (!reader.field(field)) return {};
      item.generic = field;
    }
    if (bits & kHasAccessible) {
      if (!reader.field(field)) return {};
      item.accessible = field;
    }
    if (bits & kHasValue) {
      if (!reader.field(field)) {
        clearBuffer(field);
        return {};
      }
      item.value = SecretBytes(field);
      clearBuffer(field);
    }
    items.push_back(std::move(item));
  }
  if (!reader.atEnd()) return {};                                              // check 5
  return items;
}

bool matches(const GenericPasswordItem& item, const Query& query) {
  if (query.service && item.service != *query.service) return false;
  if (query.account && item.account != query.account) return false;
  return true;
}

// One access group's file, locked for the duration of a call.
class GroupFile {
 public:
  // status() is errSecSuccess when the group is usable.
  explicit GroupFile(std::string_view accessGroup) {
    if (!Container::isValidIdentifier(accessGroup)) {
      status_ = errSecParam;
      return;
    }
    const std::string directory = fs::appendPathComponent(Container::rootPath(), "keychain");
    if (!fs::createDirectory(directory, true, nullptr, 0700) || ::chmod(directory.c_str(), 0700) != 0) {
      status_ = errSecIO;
      return;
    }
    path_ = fs::appendPathComponent(directory, accessGroup);
    const std::string lockPath = path_ + ".lock";
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX) != 0) status_ = errSecIO;
  }
  ~GroupFile() {
    if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
  }
  GroupFile(const GroupFile&) = delete;
  GroupFile& operator=(const GroupFile&) = delete;

  [[nodiscard]] OSStatus status() const { return status_; }

  [[nodiscard]] std::vector<GenericPasswordItem> read() const {
    std::optional<std::string> bytes = fs::readFile(path_);
    if (!bytes) return {};
    std::vector<GenericPasswordItem> items = decode(*bytes);
    clearBuffer(*bytes);
    return items;
  }

  [[nodiscard]] OSStatus write(const std::vector<GenericPasswordItem>& items) const {
    std::string bytes = encode(items);
    const bool written = fs::writeFile(path_, bytes, true, nullptr, 0600);
    clearBuffer(bytes);
    return written ? errSecSuccess : errSecIO;
  }

 private:
  OSStatus status_ = errSecSuccess;
  std::string path_;
  int lockFd_ = -1;
};

// Runs `use` on the access group's file under the process lock; a locked device, or a file that
// cannot be opened, answers instead.
template <class Use>
OSStatus withGroupFile(std::string_view accessGroup, Use&& use) {
  std::lock_guard<std::mutex> lock(processMutex());
  if (isDeviceLocked()) return errSecInteractionNotAllowed;
  GroupFile file(accessGroup);
  if (file.status() != errSecSuccess) return file.status();
  return use(file);
}

}  // namespace

OSStatus save(std::string_view accessGroup, const GenericPasswordItem& item) {
  return withGroupFile(accessGroup, [&](GroupFile& file) {
    std::vector<GenericPasswordItem> items = file.read();
    bool replaced = false;
    for (GenericPasswordItem& existing : items) {
      if (existing.service == item.service && existing.account == item.account) {
        existing = item;
        replaced = true;
        break;
      }
    }
    if (!replaced) items.push_back(item);
    return file.write(items);
  });
}

OSStatus copyMatching(std::string_view accessGroup, const Query& query, GenericPasswordItem* result) {
  return withGroupFile(accessGroup, [&](GroupFile& file) {
    for (GenericPasswordItem& item : file.read()) {
      if (!matches(item, query)) continue;
      if (result) *result = std::move(item);
      return errSecSuccess;
    }
    return errSecItemNotFound;
  });
}

OSStatus remove(std::string_view accessGroup, const Query& query) {
  return withGroupFile(accessGroup, [&](GroupFile& file) {
    std::vector<GenericPasswordItem> items = file.read();
    const size_t before = items.size();
    std::erase_if(items, [&](const GenericPasswordItem& item) { return matches(item, query); });
    if (items.size() == before) return errSecItemNotFound;
    return file.write(items);
  });
}

void setDeviceLocked(bool locked) { deviceLocked().store(locked); }

bool isDeviceLocked() { return deviceLocked().load(); }

Ref<Error> errorForStatus(OSStatus status) { return Error::make(kOSStatusErrorDomain, status); }

}  // namespace platform::keychain
