// The keychain's files: item encodings, encryption with libsodium, the key file and the lock.
// The byte formats are described in keychain_storage.h.
#include "platform/keychain/keychain_storage.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/app/container.h"
#include "platform/app/container_stores.h"
#include "platform/base/mutex.h"
#include "platform/files/file_ops.h"
#include "platform/files/file_system.h"
#include "platform/files/lock_wait.h"
#include "platform/files/locked_change.h"
#include "platform/objects/uuid.h"
#include "platform/process/diagnostics.h"

namespace platform::keychain {

void clearBuffer(std::string& buffer) {
  if (!buffer.empty()) sodium_memzero(buffer.data(), buffer.size());
  buffer.clear();
}

void clearBuffer(std::vector<uint8_t>& buffer) {
  if (!buffer.empty()) sodium_memzero(buffer.data(), buffer.size());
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

bool changeItem(std::string_view name, const std::function<bool()>& change, Ref<Error>* error) {
  // The item's changes are guarded as a file's are, the item named as a file of the keychain's
  // folder ("<name escaped>.update", never a group file's name); the folder is made as a keychain
  // call makes it (0700, with its missing parents).
  const std::string directory = fs::appendPathComponent(Container::rootPath(), "keychain");
  return fs::changeStored(fs::appendPathComponent(directory, fs::escapedFileName(name) + ".update"), change, error);
}

}  // namespace platform::keychain

namespace platform::keychain::storage {
namespace {

constexpr char kMagic[4] = {'K', 'V', 'K', 'C'};
constexpr uint8_t kVersion1 = 1;
constexpr uint8_t kVersion2 = 2;
constexpr size_t kHeaderSize = 5;
constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
static_assert(kNonceSize == 24 && kKeySize == 32);
constexpr const char* kKeyFileName = "keychain.key";
constexpr const char* kLockFileName = ".lock";
constexpr const char* kUnreadableSuffix = ".unreadable";
// The largest group file read (platform::fs::readFile): far above what the items of one
// access group take, far below what would flood a process.
constexpr uint64_t kMaxGroupFileBytes = 16 << 20;
// What sealing adds to the bytes it seals: header, nonce and authentication tag.
constexpr uint64_t kSealOverhead = kHeaderSize + kNonceSize + crypto_aead_xchacha20poly1305_ietf_ABYTES;

enum Tag : uint8_t {
  kService = 1, kAccount, kLabel, kComment, kGeneric, kAccessible, kServer, kProtocol, kAuthType,
  kPort, kType, kValue, kACProtection, kACFlags, kLastTag = kACFlags
};

// Serialises this process's calls; the file lock serialises processes.
platform::Mutex& processMutex() {
  static platform::Mutex* m = new platform::Mutex();
  return *m;
}

platform::Mutex& reportMutex() {
  static platform::Mutex* m = new platform::Mutex();
  return *m;
}

std::function<void(std::string_view)>& reportHandler() {
  static auto* handler = new std::function<void(std::string_view)>();
  return *handler;
}

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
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
    uint64_t wide = 0;
    if (!number(4, wide)) return false;
    v = static_cast<uint32_t>(wide);
    return true;
  }
  bool number(size_t width, uint64_t& v) {
    if (bytes_.size() - pos_ < width) return false;
    v = 0;
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes_[pos_ + i])) << (8 * i);
    pos_ += width;
    return true;
  }
  // A length-prefixed field; the view points into the reader's bytes.
  bool field(std::string_view& out) {
    uint32_t length = 0;
    if (!u32(length) || bytes_.size() - pos_ < length) return false;
    out = bytes_.substr(pos_, length);
    pos_ += length;
    return true;
  }
  bool skip(size_t n) {
    if (bytes_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  [[nodiscard]] bool atEnd() const { return pos_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

uint64_t numberOf(std::string_view bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.size(); ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
  return v;
}

bool initSodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string associatedData(std::string_view header, const std::string& group) {
  std::string ad(header);
  ad.append(group);
  return ad;
}

bool isVersion2File(std::string_view bytes) {
  return bytes.size() >= kHeaderSize && bytes.substr(0, 4) == std::string_view(kMagic, 4) &&
         static_cast<uint8_t>(bytes[4]) == kVersion2;
}

}  // namespace

// --- Item encodings ----------------------------------------------------------------------------

std::string encodeItems(const std::vector<StoredItem>& items) {
  std::string out;
  putU32(out, static_cast<uint32_t>(items.size()));
  for (const StoredItem& item : items) {
    out.push_back(static_cast<char>(item.itemClass));
    out.push_back(static_cast<char>(item.synchronizable ? 1 : 0));
    std::string fields;
    uint32_t count = 0;
    auto text = [&](Tag tag, std::string_view bytes) {
      fields.push_back(static_cast<char>(tag));
      putU32(fields, static_cast<uint32_t>(bytes.size()));
      fields.append(bytes);
      ++count;
    };
    auto number = [&](Tag tag, uint64_t v) {
      fields.push_back(static_cast<char>(tag));
      putU32(fields, 8);
      putU64(fields, v);
      ++count;
    };
    const std::pair<Tag, const std::optional<std::string>*> texts[] = {
        {kService, &item.service},   {kAccount, &item.account},   {kLabel, &item.label},
        {kComment, &item.comment},   {kGeneric, &item.generic},   {kAccessible, &item.accessible},
        {kServer, &item.server},     {kProtocol, &item.protocol}, {kAuthType, &item.authenticationType},
        {kACProtection, &item.accessControlProtection}};
    for (const auto& [tag, value] : texts) {
      if (*value) text(tag, **value);
    }
    if (item.port) number(kPort, static_cast<uint64_t>(*item.port));
    if (item.type) number(kType, static_cast<uint64_t>(*item.type));
    if (item.accessControlFlags) number(kACFlags, *item.accessControlFlags);
    if (item.value) text(kValue, item.value->view());
    putU32(out, count);
    out.append(fields);
    clearBuffer(fields);
  }
  return out;
}

std::optional<std::vector<StoredItem>> decodeItems(std::string_view bytes) {
  Reader reader(bytes);
  uint32_t count = 0;
  if (!reader.u32(count)) return std::nullopt;
  std::vector<StoredItem> items;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t itemClass = 0, synchronizable = 0;
    uint32_t fieldCount = 0;
    if (!reader.u8(itemClass) || !reader.u8(synchronizable) || !reader.u32(fieldCount)) return std::nullopt;
    if ((itemClass != 1 && itemClass != 2) || synchronizable > 1) return std::nullopt;
    StoredItem item;
    item.itemClass = static_cast<ItemClass>(itemClass);
    item.synchronizable = synchronizable == 1;
    uint32_t seen = 0;
    for (uint32_t f = 0; f < fieldCount; ++f) {
      uint8_t tag = 0;
      std::string_view field;
      if (!reader.u8(tag) || tag == 0 || tag > kLastTag || (seen & (1u << tag)) != 0) return std::nullopt;
      if (!reader.field(field)) return std::nullopt;
      seen |= 1u << tag;
      const bool isNumber = tag == kPort || tag == kType || tag == kACFlags;
      if (isNumber && field.size() != 8) return std::nullopt;
      switch (tag) {
        case kService: item.service = std::string(field); break;
        case kAccount: item.account = std::string(field); break;
        case kLabel: item.label = std::string(field); break;
        case kComment: item.comment = std::string(field); break;
        case kGeneric: item.generic = std::string(field); break;
        case kAccessible: item.accessible = std::string(field); break;
        case kServer: item.server = std::string(field); break;
        case kProtocol: item.protocol = std::string(field); break;
        case kAuthType: item.authenticationType = std::string(field); break;
        case kACProtection: item.accessControlProtection = std::string(field); break;
        case kPort: item.port = static_cast<int64_t>(numberOf(field)); break;
        case kType: item.type = static_cast<int64_t>(numberOf(field)); break;
        case kACFlags: item.accessControlFlags = numberOf(field); break;
        case kValue: item.value = SecretBytes(field); break;
        default: return std::nullopt;
      }
    }
    items.push_back(std::move(item));
  }
  if (!reader.atEnd()) return std::nullopt;
  return items;
}

std::optional<std::vector<StoredItem>> decodeVersion1(std::string_view bytes) {
  enum : uint8_t { kHasAccount = 1, kHasGeneric = 2, kHasAccessible = 4, kHasValue = 8, kKnownBits = 15 };
  Reader reader(bytes);
  uint32_t count = 0;
  if (bytes.substr(0, 4) != std::string_view(kMagic, 4) || !reader.skip(kHeaderSize) || !reader.u32(count) ||
      static_cast<uint8_t>(bytes[4]) != kVersion1) {
    return std::nullopt;
  }
  std::vector<StoredItem> items;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t bits = 0;
    std::string_view field;
    if (!reader.u8(bits) || (bits & ~kKnownBits) != 0 || !reader.field(field)) return std::nullopt;
    StoredItem item;
    item.service = std::string(field);
    const std::pair<uint8_t, std::optional<std::string>*> optionals[] = {
        {kHasAccount, &item.account}, {kHasGeneric, &item.generic}, {kHasAccessible, &item.accessible}};
    for (const auto& [bit, target] : optionals) {
      if (!(bits & bit)) continue;
      if (!reader.field(field)) return std::nullopt;
      *target = std::string(field);
    }
    if (bits & kHasValue) {
      if (!reader.field(field)) return std::nullopt;
      item.value = SecretBytes(field);
    }
    items.push_back(std::move(item));
  }
  if (!reader.atEnd()) return std::nullopt;
  return items;
}

bool isValidGroupName(std::string_view group) {
  if (!Container::isValidIdentifier(group) || group.front() == '.') return false;
  return !group.ends_with(".lock") && !group.ends_with(kUnreadableSuffix);
}

namespace {
// Per thread: a call runs on its caller's thread, so what it reported is that thread's to ask.
thread_local bool tReportedInCall = false;
}  // namespace

void beginCall() { tReportedInCall = false; }
bool reportedInCall() { return tReportedInCall; }

void report(const std::string& line) {
  tReportedInCall = true;
  platform::MutexLock lock(reportMutex());
  if (reportHandler()) {
    reportHandler()(line);
  } else {
    reportDiagnostic(line);
  }
}

void setReportHandler(std::function<void(std::string_view)> handler) {
  platform::MutexLock lock(reportMutex());
  reportHandler() = std::move(handler);
}

// --- The store of one call ---------------------------------------------------------------------

Store::Store() {
  // The key file is read before the locks are taken: it is read without waiting on whatever has
  // its name (readKey), and a call that cannot have the key must not hold up the other callers.
  const std::string root = Container::rootPath();
  const std::string keyPath = fs::appendPathComponent(root, kKeyFileName);
  bool keyMissing = false;
  const bool sodium = initSodium();
  if (sodium) status_ = readKey(keyPath, keyMissing);
  processMutex().lock();
  if (!sodium) {
    report("keychain: the cryptography library cannot be started");
    status_ = errSecIO;
    return;
  }
  if (status_ != errSecSuccess && !keyMissing) return;
  directory_ = fs::appendPathComponent(root, "keychain");
  // Made with its missing parents (the root among them, 0700 as well).
  Ref<Error> error;
  if (!fs::createDirectory(directory_, true, &error, 0700) || ::chmod(directory_.c_str(), 0700) != 0) {
    const std::string why = error ? error->localizedDescription() : std::strerror(errno);
    report(containerStoreFailureLine(directory_, "keychain: " + directory_ + ": " + why));
    status_ = errSecIO;
    return;
  }
  const std::string lockPath = fs::appendPathComponent(directory_, kLockFileName);
  const FileOps& ops = fileOps();
  lockFd_ = ops.open(AT_FDCWD, lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  // Another process holding the lock is waited for only until the wait's end (lock_wait.h): past
  // it the call fails and changes nothing, as for a lock that cannot be had at all.
  const int lockError = lockFd_ < 0 ? errno : fs::waitForLock(lockFd_, LOCK_EX, lockPath);
  if (lockError != 0) {
    report(containerStoreFailureLine(lockPath, "keychain: " + lockPath + ": " + fs::lockRefusalReason(lockError)));
    status_ = errSecIO;
    return;
  }
  if (keyMissing) status_ = createKey(keyPath);
}

Store::~Store() {
  sodium_memzero(key_, sizeof key_);
  for (auto& [name, group] : groups_) {
    (void)name;
    for (StoredItem& item : group.items) {
      if (item.generic) clearBuffer(*item.generic);
    }
  }
  if (lockFd_ >= 0) fileOps().close(lockFd_);  // releases the file lock
  processMutex().unlock();
}

// Reads the key file whole, without waiting: a FIFO, a device, a folder or a link in its place
// is refused with one line naming it, as is a file that is not 32 bytes long. `missing` is set
// when there is no key file (the caller creates one).
OSStatus Store::readKey(const std::string& path, bool& missing) {
  missing = false;
  Ref<Error> error;
  std::optional<std::string> bytes = fs::readFile(path, {.maxBytes = kKeySize, .finalLink = fs::FinalLink::refuse}, &error);
  if (!bytes) {
    const long long code = error ? error->code() : 0;
    if (code == ENOENT) {
      missing = true;
    } else if (code == EFBIG) {
      report("keychain: " + path + ": not a key of 32 bytes");
    } else if (code == EINVAL || code == ELOOP) {
      report("keychain: " + path + ": not a regular file");
    } else {
      report(containerStoreFailureLine(path, "keychain: " + (error ? error->localizedDescription() : "cannot read " + path)));
    }
    return errSecIO;
  }
  const bool sized = bytes->size() == kKeySize;
  if (sized) std::copy(bytes->begin(), bytes->end(), key_);
  sodium_memzero(bytes->data(), bytes->size());
  if (!sized) {
    report("keychain: " + path + ": not a key of 32 bytes");
    return errSecIO;
  }
  return errSecSuccess;
}

// Creates the key (under the keychain's lock) and reads it. The new key is written whole into a
// private temporary file, synced, and then moved into place only where no key is (another process
// made one first: that one is read), so a key file is never partly written and never replaced.
OSStatus Store::createKey(const std::string& path) {
  // Under the keychain's lock: a temporary key file seen now is a killed creator's.
  (void)fs::removeAbandonedTemporaryFiles(path);
  unsigned char fresh[kKeySize];
  randombytes_buf(fresh, sizeof fresh);
  Ref<Error> error;
  const bool written = fs::writeNewFile(path, std::string_view(reinterpret_cast<const char*>(fresh), sizeof fresh),
                                        &error, 0600, fs::WriteSync::durable);
  sodium_memzero(fresh, sizeof fresh);
  if (!written && (!error || error->code() != EEXIST)) {
    report(containerStoreFailureLine(path, "keychain: " + (error ? error->localizedDescription() : "cannot write " + path)));
    return errSecIO;
  }
  bool missing = false;
  return readKey(path, missing);
}

std::string Store::groupPath(const std::string& group) const { return fs::appendPathComponent(directory_, group); }

std::vector<std::string> Store::groupsOnDisk() const {
  std::vector<std::string> names;
  for (std::string& name : fs::contentsOfDirectory(directory_).value_or(std::vector<std::string>{})) {
    if (isValidGroupName(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Encrypts `plain` into a version-2 file for `name` (the group, or the group's unreadable copy).
std::string Store::seal(std::string_view plain, const std::string& name) const {
  std::string file(kMagic, sizeof kMagic);
  file.push_back(static_cast<char>(kVersion2));
  file.resize(kHeaderSize + kNonceSize + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  auto* nonce = reinterpret_cast<unsigned char*>(file.data() + kHeaderSize);
  randombytes_buf(nonce, kNonceSize);
  const std::string ad = associatedData(std::string_view(file.data(), kHeaderSize), name);
  unsigned long long cipherSize = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceSize, &cipherSize,
                                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                             reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
                                             nonce, key_);
  return file;
}

// The plaintext of a version-2 file written for `name`; null when it is none or fails to
// authenticate. The caller clears the result.
std::optional<std::string> Store::open(std::string_view file, const std::string& name) const {
  if (!isVersion2File(file) || file.size() < kHeaderSize + kNonceSize + crypto_aead_xchacha20poly1305_ietf_ABYTES)
    return std::nullopt;
  const std::string ad = associatedData(file.substr(0, kHeaderSize), name);
  const auto* nonce = reinterpret_cast<const unsigned char*>(file.data() + kHeaderSize);
  const auto* cipher = nonce + kNonceSize;
  const size_t cipherSize = file.size() - kHeaderSize - kNonceSize;
  std::string plain(cipherSize - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long plainSize = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plainSize, nullptr,
                                                 cipher, cipherSize, reinterpret_cast<const unsigned char*>(ad.data()),
                                                 ad.size(), nonce, key_) != 0) {
    clearBuffer(plain);
    return std::nullopt;
  }
  plain.resize(plainSize);
  return plain;
}

std::optional<std::string> Store::readGroupFile(const std::string& group, Ref<Error>* error) const {
  const std::string path = groupPath(group);
  Ref<Error> readError;
  std::optional<std::string> bytes =
      fs::readFile(path, {.maxBytes = kMaxGroupFileBytes, .finalLink = fs::FinalLink::refuse}, &readError);
  if (!bytes) reportRefusedRead(path, readError);
  if (error) *error = readError;
  return bytes;
}

std::vector<StoredItem>* Store::items(const std::string& group) {
  auto found = groups_.find(group);
  if (found != groups_.end()) return &found->second.items;
  Group loaded;
  Ref<Error> error;
  std::optional<std::string> bytes = readGroupFile(group, &error);
  if (!bytes) {
    if (!error || error->code() != ENOENT) return nullptr;
    return &groups_.emplace(group, std::move(loaded)).first->second.items;
  }
  std::optional<std::vector<StoredItem>> decoded;
  const std::string_view view(*bytes);
  if (view.size() >= kHeaderSize && view.substr(0, 4) == std::string_view(kMagic, 4) &&
      static_cast<uint8_t>(view[4]) == kVersion1) {
    decoded = decodeVersion1(view);
  } else if (std::optional<std::string> plain = open(view, group)) {
    decoded = decodeItems(*plain);
    clearBuffer(*plain);
  }
  clearBuffer(*bytes);
  if (decoded) {
    loaded.items = std::move(*decoded);
  } else {
    loaded.unreadable = true;
    report("keychain: " + group + ": unreadable");
  }
  return &groups_.emplace(group, std::move(loaded)).first->second.items;
}

void Store::changed(const std::string& group) { groups_[group].changed = true; }

// Keeps the unreadable file of `group` as "<group>.unreadable" (the newest damaged copy replaces
// an older one) for whoever wants to look at it. A version-2 file is encrypted already and is
// moved as it is; anything else may hold secrets in clear (a damaged version-1 file), so its
// bytes are sealed into the copy and the original is removed.
bool Store::keepUnreadableCopy(const std::string& group) {
  const std::string path = groupPath(group);
  const std::string copy = path + kUnreadableSuffix;
  std::optional<std::string> bytes = readGroupFile(group, nullptr);
  const FileOps& ops = fileOps();
  const auto move = [&] { return ops.renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, copy.c_str(), 0) == 0; };
  if (!bytes) return move() || errno == ENOENT;
  bool kept;
  if (isVersion2File(*bytes)) {
    kept = move();
  } else {
    (void)fs::removeAbandonedTemporaryFiles(copy);
    std::string sealed = seal(*bytes, group + kUnreadableSuffix);
    kept = fs::writeFile(copy, sealed, true, nullptr, 0600) && ops.unlinkat(AT_FDCWD, path.c_str(), 0) == 0;
  }
  clearBuffer(*bytes);
  return kept;
}

std::optional<std::string> Store::unreadableCopy(const std::string& group) {
  const std::string path = groupPath(group) + kUnreadableSuffix;
  Ref<Error> readError;
  std::optional<std::string> bytes = fs::readFile(
      path, {.maxBytes = kMaxGroupFileBytes + kSealOverhead, .finalLink = fs::FinalLink::refuse}, &readError);
  if (!bytes) {
    reportRefusedRead(path, readError);
    return std::nullopt;
  }
  std::optional<std::string> plain = isVersion2File(*bytes) ? open(*bytes, group + kUnreadableSuffix) : std::nullopt;
  // A copy moved as it was (a damaged version-2 file) does not open; its bytes are the copy.
  if (!plain) return bytes;
  clearBuffer(*bytes);
  return plain;
}

OSStatus Store::commit() {
  for (auto& [name, group] : groups_) {
    if (!group.changed) continue;
    const std::string path = groupPath(name);
    // Every writer holds the keychain's lock while its temporary file exists, so any such file
    // seen now is what a killed writer left behind.
    (void)fs::removeAbandonedTemporaryFiles(path);
    if (group.unreadable) {
      if (!keepUnreadableCopy(name)) {
        report(containerStoreFailureLine(path, "keychain: " + path + ": the unreadable file cannot be set aside"));
        return errSecIO;
      }
      group.unreadable = false;
    }
    std::string plain = encodeItems(group.items);
    std::string file = seal(plain, name);
    clearBuffer(plain);
    Ref<Error> error;
    if (!fs::writeFile(path, file, true, &error, 0600)) {
      // The line says why; a full disk has its own status, as the platform's keychain answers.
      report(containerStoreFailureLine(path, "keychain: " + (error ? error->localizedDescription() : "cannot write " + path)));
      const long long code = error ? error->code() : 0;
      return code == ENOSPC || code == EDQUOT ? errSecDiskFull : errSecIO;
    }
    group.changed = false;
  }
  return errSecSuccess;
}

}  // namespace platform::keychain::storage
