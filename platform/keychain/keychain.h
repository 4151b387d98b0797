// The keychain: generic-password items per access group, as the phone's keychain service keeps
// them for this system's programs. The item classes, attributes and queries that the session
// store needs are here; nothing else of the platform's keychain is.
//
// Storage: one file per access group, "<container root>/keychain/<group>", mode 0600 inside a
// 0700 directory (the byte format is documented in keychain.cpp). Every change rereads the file
// under an exclusive lock on "<group>.lock", applies the change and replaces the file atomically,
// so other processes see it at their next call. A missing file holds no items; a corrupt one reads
// as empty and the next write replaces it.
//
// Secrets: an item's value (the password data) is held in `SecretBytes`, whose buffer is cleared
// when it is dropped, and which describes itself as "<redacted>". Buffers of file bytes are cleared
// after use too. Nothing here logs.
//
// Lock state: `setDeviceLocked(true)` makes every call fail with errSecInteractionNotAllowed
// (-25308), as the phone's keychain does while the device is locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/object.h"

namespace platform::keychain {

using OSStatus = int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
/// The error domain of keychain statuses.
inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";

/// Bytes that must not leak: cleared with explicit_bzero when replaced or destroyed; never shown.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes) : bytes_(bytes) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { clear(); }

  [[nodiscard]] std::string_view view() const { return bytes_; }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }
  void clear();
  /// "<redacted>" whatever the bytes are.
  [[nodiscard]] static const char* description() { return "<redacted>"; }
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.bytes_ == b.bytes_; }

 private:
  std::string bytes_;
};

/// Clears a buffer that held secret bytes (explicit_bzero, which the compiler may not drop).
void clearBuffer(std::string& buffer);

/// A generic-password item. Its primary key within the access group is (service, account).
struct GenericPasswordItem {
  std::string service;                  // kSecAttrService; may be empty
  std::optional<std::string> account;   // kSecAttrAccount
  std::optional<std::string> generic;   // kSecAttrGeneric (bytes)
  std::optional<std::string> accessible;  // kSecAttrAccessible
  std::optional<SecretBytes> value;     // kSecValueData
};

/// What to match: a missing service or account matches any.
struct Query {
  std::optional<std::string> service;
  std::optional<std::string> account;
};

/// Adds the item, or replaces the item with the same service and account.
[[nodiscard]] OSStatus save(std::string_view accessGroup, const GenericPasswordItem& item);
/// The first matching item (in the order they were added); errSecItemNotFound when none.
[[nodiscard]] OSStatus copyMatching(std::string_view accessGroup, const Query& query, GenericPasswordItem* result);
/// Removes every matching item; errSecItemNotFound when none.
[[nodiscard]] OSStatus remove(std::string_view accessGroup, const Query& query);

/// Simulates a locked (true) or unlocked device. Starts unlocked.
void setDeviceLocked(bool locked);
[[nodiscard]] bool isDeviceLocked();

/// An Error in kOSStatusErrorDomain with the status as its code.
[[nodiscard]] Ref<Error> errorForStatus(OSStatus status);

}  // namespace platform::keychain
