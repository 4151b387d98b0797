// The keychain's files: the item model as stored, the byte formats, the key and the per-call lock.
// Used only by keychain.cpp and the keychain's tests.
//
// "<root>/keychain/<group>", version 2 (current):
//
//   offset  size  field
//   0       4     magic "KVKC"
//   4       1     version, 2
//   5       24    nonce (random for every write)
//   29      ...   XChaCha20-Poly1305 (IETF AEAD) of the item encoding below; associated data: the
//                 5 header bytes followed by the group name, so a file renamed to another group,
//                 or written with another key, fails authentication and reads as unreadable.
//
// Item encoding (all integers little-endian): u32 item count; per item: u8 class (1 generic
// password, 2 internet password), u8 synchronizable (0 or 1), u32 field count, then per field u8
// tag, u32 length, bytes. Tags: 1 service, 2 account, 3 label, 4 comment, 5 generic, 6 accessible,
// 7 server, 8 protocol, 9 authentication type, 10 port (8 bytes), 11 type (8 bytes), 12 value,
// 13 access-control class, 14 access-control flags (8 bytes). An unknown or repeated tag, a wrong
// number length, a length past the end or trailing bytes make the whole file unreadable.
//
// Version 1 (read only; rewritten as version 2 by the next write of its group): generic passwords
// in clear: "KVKC", version 1, u32 item count, per item u8 presence bits (1 account, 2 generic,
// 4 accessible, 8 value, no other bit), u32-length-prefixed service, then account, generic,
// accessible and value, each only when its bit is set; nothing may follow the last item.
//
// "<root>/keychain/<group>.unreadable": a group file that could not be read, kept by the next write
// of the group. A version-2 file is moved there as it is; anything else (a damaged version-1 file,
// which may hold secrets in clear, or bytes of no known format) is sealed as a version-2 file
// whose plaintext is those bytes and whose associated data names "<group>.unreadable".
//
// "<root>/keychain.key": the 32-byte key, mode 0600, outside "keychain/" so that copying that
// folder does not carry the key along. Created once, by the first call that finds none.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keychain/keychain.h"

namespace platform::keychain::storage {

enum class ItemClass : uint8_t { genericPassword = 1, internetPassword = 2 };

struct StoredItem {
  ItemClass itemClass = ItemClass::genericPassword;
  bool synchronizable = false;
  std::optional<std::string> service, account, label, comment, generic, accessible;
  std::optional<std::string> server, protocol, authenticationType;
  std::optional<int64_t> port, type;
  std::optional<std::string> accessControlProtection;
  std::optional<uint64_t> accessControlFlags;
  std::optional<SecretBytes> value;

  /// The accessibility class that decides the lock rule: the access control's, else kSecAttrAccessible.
  [[nodiscard]] const std::optional<std::string>& protection() const {
    return accessControlProtection ? accessControlProtection : accessible;
  }
};

/// The plaintext item encoding (caller clears it after use).
[[nodiscard]] std::string encodeItems(const std::vector<StoredItem>& items);
/// Null for bytes that fail any check.
[[nodiscard]] std::optional<std::vector<StoredItem>> decodeItems(std::string_view bytes);
[[nodiscard]] std::optional<std::vector<StoredItem>> decodeVersion1(std::string_view bytes);

/// Names that may be a group file: a container identifier that does not start with "." and does
/// not end in ".lock" or ".unreadable" (those names are the store's own).
[[nodiscard]] bool isValidGroupName(std::string_view group);

/// Sends one line to the diagnostics handler.
void report(const std::string& line);
/// An item call starts on this thread: no line of it is sent yet.
void beginCall();
/// Whether the latest item call of this thread sent a line to the diagnostics handler (a file or
/// folder of the keychain that cannot be used, named with the reason): a caller that meets its
/// failure need not tell it again.
[[nodiscard]] bool reportedInCall();
void setReportHandler(std::function<void(std::string_view)> handler);

/// One call's exclusive view of the keychain: holds the process mutex and the file lock
/// "<root>/keychain/.lock" for its lifetime, and the key (read before either is taken; a key file
/// that is not a regular file of 32 bytes fails the call with errSecIO and one line naming it).
class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// errSecSuccess, or errSecIO when the folder, lock or key cannot be had.
  [[nodiscard]] OSStatus status() const { return status_; }
  /// The group files present, sorted by name.
  [[nodiscard]] std::vector<std::string> groupsOnDisk() const;
  /// The items of a group (read on first use; empty for a missing or unreadable file). Null when
  /// the file exists but the system will not let it be read.
  [[nodiscard]] std::vector<StoredItem>* items(const std::string& group);
  /// Marks the group for writing by commit().
  void changed(const std::string& group);
  /// Writes every changed group; an unreadable file is first kept as "<group>.unreadable" (see
  /// keepUnreadableCopy). Temporary files of writers that were killed are removed first.
  [[nodiscard]] OSStatus commit();
  /// The bytes of the group's unreadable file as they were when it was kept (opened when sealed);
  /// null when there is no copy.
  [[nodiscard]] std::optional<std::string> unreadableCopy(const std::string& group);

 private:
  struct Group {
    bool unreadable = false;  // the file exists and its items could not be read
    bool changed = false;
    std::vector<StoredItem> items;
  };
  [[nodiscard]] std::string groupPath(const std::string& group) const;
  [[nodiscard]] OSStatus readKey(const std::string& path, bool& missing);
  [[nodiscard]] OSStatus createKey(const std::string& path);
  [[nodiscard]] std::optional<std::string> readGroupFile(const std::string& group, Ref<Error>* error) const;
  [[nodiscard]] std::string seal(std::string_view plain, const std::string& name) const;
  [[nodiscard]] std::optional<std::string> open(std::string_view file, const std::string& name) const;
  [[nodiscard]] bool keepUnreadableCopy(const std::string& group);

  OSStatus status_ = errSecSuccess;
  int lockFd_ = -1;
  std::string directory_;
  unsigned char key_[32] = {};
  std::map<std::string, Group> groups_;
};

}  // namespace platform::keychain::storage
