// The keychain: password items per access group, as the phone's keychain service keeps them for
// this system's programs. Items are described by attribute dictionaries keyed by the `kSec…`
// names below and handled by `SecItemAdd`, `SecItemCopyMatching`, `SecItemUpdate` and
// `SecItemDelete`; the older struct calls (`save`, `copyMatching`, `remove`) are wrappers over them.
//
// Item classes: generic passwords and internet passwords. An item's primary key is its class,
// access group, service, account and synchronizable flag, and for internet passwords also server,
// port, protocol and authentication type (a missing attribute counts as empty / 0). Adding an item
// whose key exists gives errSecDuplicateItem (-25299); a query that matches nothing gives
// errSecItemNotFound (-25300). A query without kSecAttrSynchronizable matches only items that are
// not synchronizable; kSecAttrSynchronizableAny matches both.
//
// Access groups of the process: `setAccessGroups`, else KV_KEYCHAIN_ACCESS_GROUPS
// (comma-separated), else the main bundle's Info.plist array "keychain-access-groups". With none
// declared every group is allowed and an add without a group goes to "default"; otherwise an add
// without a group goes to the first declared group, a call naming any other group gives
// errSecMissingEntitlement (-34018), and a query without a group searches the declared groups.
//
// Lock states: `setLockState`, else KV_KEYCHAIN_LOCK_STATE ("unlocked", "locked",
// "before-first-unlock"). Before the first unlock every call gives errSecInteractionNotAllowed
// (-25308); while locked only items of the when-unlocked classes (WhenUnlocked,
// WhenUnlockedThisDeviceOnly, WhenPasscodeSetThisDeviceOnly) do. An unknown state value is
// reported and read as before the first unlock (nothing is readable), never as unlocked.
//
// Storage: one file per access group, "<container root>/keychain/<group>", mode 0600 inside a 0700
// directory, encrypted with a key kept in "<container root>/keychain.key" (the format is in
// keychain_storage.h). This guards copies and backups of the files; it is no guard against the
// same user, who can read the key. Every call takes an exclusive lock, rereads the files it needs,
// and replaces changed files atomically. A group file that cannot be read (damaged, another key,
// another group's file) holds no item, is reported through the diagnostics handler and is kept as
// "<group>.unreadable" when the next write replaces it. A key file of the wrong size fails every
// call with errSecIO (-36) and is never replaced. A change that cannot be written leaves the files
// as they were and reports a line saying why; on a full disk the call gives errSecDiskFull (-34).
//
// Secrets: an item's value is held in `SecretBytes` (cleared when dropped, described as
// "<redacted>"); buffers of file bytes are cleared after use. Nothing here logs a value.
//
// Not here: access-control objects are stored with their item but not enforced (creating one
// gives errSecUnimplemented, -4), and shared web credentials and password generation give -4.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/file_system.h"
#include "platform/objects/object.h"

namespace platform::keychain {

using OSStatus = int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecUnimplemented = -4;
inline constexpr OSStatus errSecDiskFull = -34;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
inline constexpr OSStatus errSecMissingEntitlement = -34018;
/// The error domain of keychain statuses.
inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";

// --- Attribute and query keys ------------------------------------------------------------------
// Each constant's text is its own name. Text attributes take a String or UTF-8 Data and are
// returned as String; kSecAttrGeneric and kSecValueData take Data (or String) and are returned as
// Data; kSecAttrPort and kSecAttrType are Numbers; kSecAttrSynchronizable is a boolean Number (or
// kSecAttrSynchronizableAny in queries).

inline constexpr const char* kSecClass = "kSecClass";
inline constexpr const char* kSecClassGenericPassword = "kSecClassGenericPassword";
inline constexpr const char* kSecClassInternetPassword = "kSecClassInternetPassword";

inline constexpr const char* kSecAttrAccessGroup = "kSecAttrAccessGroup";
inline constexpr const char* kSecAttrService = "kSecAttrService";
inline constexpr const char* kSecAttrAccount = "kSecAttrAccount";
inline constexpr const char* kSecAttrSynchronizable = "kSecAttrSynchronizable";
inline constexpr const char* kSecAttrSynchronizableAny = "kSecAttrSynchronizableAny";
inline constexpr const char* kSecAttrAccessible = "kSecAttrAccessible";
inline constexpr const char* kSecAttrAccessControl = "kSecAttrAccessControl";
inline constexpr const char* kSecAttrGeneric = "kSecAttrGeneric";
inline constexpr const char* kSecAttrLabel = "kSecAttrLabel";
inline constexpr const char* kSecAttrComment = "kSecAttrComment";
inline constexpr const char* kSecAttrType = "kSecAttrType";
inline constexpr const char* kSecAttrServer = "kSecAttrServer";
inline constexpr const char* kSecAttrPort = "kSecAttrPort";
inline constexpr const char* kSecAttrProtocol = "kSecAttrProtocol";
inline constexpr const char* kSecAttrAuthenticationType = "kSecAttrAuthenticationType";
inline constexpr const char* kSecValueData = "kSecValueData";

inline constexpr const char* kSecMatchLimit = "kSecMatchLimit";
inline constexpr const char* kSecMatchLimitOne = "kSecMatchLimitOne";
inline constexpr const char* kSecMatchLimitAll = "kSecMatchLimitAll";
inline constexpr const char* kSecReturnData = "kSecReturnData";
inline constexpr const char* kSecReturnAttributes = "kSecReturnAttributes";
/// Accepted and ignored: this keychain never shows an authentication interface.
inline constexpr const char* kSecUseOperationPrompt = "kSecUseOperationPrompt";
inline constexpr const char* kSecUseNoAuthenticationUI = "kSecUseNoAuthenticationUI";
inline constexpr const char* kSecUseAuthenticationUI = "kSecUseAuthenticationUI";
inline constexpr const char* kSecUseAuthenticationUISkip = "kSecUseAuthenticationUISkip";
/// The password key of a shared web credential.
inline constexpr const char* kSecSharedPassword = "kSecSharedPassword";

// Accessibility classes (values of kSecAttrAccessible). An add without one uses WhenUnlocked.
inline constexpr const char* kSecAttrAccessibleWhenUnlocked = "kSecAttrAccessibleWhenUnlocked";
inline constexpr const char* kSecAttrAccessibleAfterFirstUnlock = "kSecAttrAccessibleAfterFirstUnlock";
inline constexpr const char* kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly =
    "kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly";
inline constexpr const char* kSecAttrAccessibleWhenUnlockedThisDeviceOnly =
    "kSecAttrAccessibleWhenUnlockedThisDeviceOnly";
inline constexpr const char* kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly =
    "kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly";

inline constexpr const char* kSecAttrAccessiblePrefix = "kSecAttrAccessible";
inline constexpr const char* kSecAttrProtocolPrefix = "kSecAttrProtocol";
inline constexpr const char* kSecAttrAuthenticationTypePrefix = "kSecAttrAuthenticationType";

/// The names after their prefix: accessibility classes ("WhenUnlocked", …), protocols ("FTP" …
/// "POP3S", e.g. kSecAttrProtocolHTTPS) and authentication types ("NTLM" … "Default").
[[nodiscard]] std::span<const char* const> accessibilityNames();
[[nodiscard]] std::span<const char* const> protocolNames();
[[nodiscard]] std::span<const char* const> authenticationTypeNames();

// --- Item calls ---------------------------------------------------------------------------------

/// Adds one item. `result` (optional) receives what kSecReturnData / kSecReturnAttributes ask for.
[[nodiscard]] OSStatus SecItemAdd(const Dictionary& attributes, Id* result);
/// Finds items. kSecMatchLimit is one (the default; the first match in the order items were added)
/// or all (an Array). With kSecReturnData only, a match is its Data; with kSecReturnAttributes a
/// Dictionary of its attributes (plus kSecValueData when data is asked for too); with neither
/// `result` stays null.
[[nodiscard]] OSStatus SecItemCopyMatching(const Dictionary& query, Id* result);
/// Changes the attributes (and value) of every matching item; the class cannot change.
[[nodiscard]] OSStatus SecItemUpdate(const Dictionary& query, const Dictionary& attributesToUpdate);
/// Removes every matching item.
[[nodiscard]] OSStatus SecItemDelete(const Dictionary& query);

/// An access-control object: an accessibility class and flags. Stored with an item (its class
/// then acts as the item's accessibility); the flags are kept but not enforced.
class AccessControl final : public Object {
 public:
  AccessControl(std::string protection, uint64_t flags) : protection_(std::move(protection)), flags_(flags) {}
  [[nodiscard]] const std::string& protection() const { return protection_; }
  [[nodiscard]] uint64_t flags() const { return flags_; }
  [[nodiscard]] std::string className() const override { return "AccessControl"; }
  [[nodiscard]] bool isEqual(const Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  [[nodiscard]] std::string descriptionWithIndent(unsigned) const override;

 private:
  std::string protection_;
  uint64_t flags_;
};

/// Not available here: null, with `error` set to errSecUnimplemented.
[[nodiscard]] Ref<AccessControl> SecAccessControlCreateWithFlags(std::string_view protection, uint64_t flags,
                                                                 Ref<Error>* error);
/// Shared web credentials are not available: each completion runs at once with errSecUnimplemented.
void SecRequestSharedWebCredential(const std::optional<std::string>& fqdn, const std::optional<std::string>& account,
                                   const std::function<void(Ref<Array>, Ref<Error>)>& completion);
void SecAddSharedWebCredential(const std::string& fqdn, const std::string& account,
                               const std::optional<std::string>& password,
                               const std::function<void(Ref<Error>)>& completion);
/// Null, with `error` (optional) set to errSecUnimplemented.
[[nodiscard]] Ref<String> SecCreateSharedWebCredentialPassword(Ref<Error>* error = nullptr);

// --- The process's view: access groups, lock state, diagnostics, faults --------------------------

/// The process's access groups; nullopt returns to KV_KEYCHAIN_ACCESS_GROUPS / Info.plist.
void setAccessGroups(std::optional<std::vector<std::string>> groups);
/// The groups of a comma-separated list, blanks around names and empty names dropped.
[[nodiscard]] std::vector<std::string> parseAccessGroups(std::string_view text);
/// The declared groups in order; empty when none are declared (every group allowed).
[[nodiscard]] std::vector<std::string> accessGroups();
/// The group of an add that names none: the first declared group, else "default".
[[nodiscard]] std::string defaultAccessGroup();

enum class LockState { unlocked, locked, beforeFirstUnlock };
inline constexpr const char* kLockStateEnvironmentVariable = "KV_KEYCHAIN_LOCK_STATE";
inline constexpr const char* kAccessGroupsEnvironmentVariable = "KV_KEYCHAIN_ACCESS_GROUPS";
/// Sets the state; nullopt returns to KV_KEYCHAIN_LOCK_STATE (unlocked when unset).
void setLockState(std::optional<LockState> state);
[[nodiscard]] LockState lockState();
/// "unlocked", "locked", "before-first-unlock"; nullopt for anything else.
[[nodiscard]] std::optional<LockState> parseLockState(std::string_view text);
/// What is wrong with KV_KEYCHAIN_LOCK_STATE, for a tool to refuse at start-up ("" when it is unset
/// or names a state); the calls themselves read an unknown state as before the first unlock.
[[nodiscard]] std::string lockStateEnvironmentProblem();

/// Simulates a device before its first unlock (true) or an unlocked one (false).
void setDeviceLocked(bool locked);
/// True unless the state is unlocked.
[[nodiscard]] bool isDeviceLocked();

/// Receives one line per problem found in the store (e.g. "keychain: <group>: unreadable");
/// null restores the default, which writes the line to standard error.
void setDiagnosticsHandler(std::function<void(std::string_view line)> handler);

/// One change of an item's value made from its current value, in the shape of every locked change
/// (fs::changeStored, locked_change.h): `change` reads the item, decides and writes it back while
/// the lock "<root>/keychain/<name escaped>.update.lock" is held, so that processes changing one
/// item take turns and each starts from the value the last one wrote; its outcome is returned.
/// `name` names the item. Waited for as every lock is (lock_wait.h); false with `error` naming the
/// lock file, `change` not called, when it cannot be had.
[[nodiscard]] bool changeItem(std::string_view name, const std::function<bool()>& change, Ref<Error>* error = nullptr);

enum class Operation { add, copyMatching, update, remove };
/// Called first by every item call; a non-zero status is returned as the call's outcome and the
/// store is not touched. Null removes it. For tests.
void setFaultInjector(std::function<OSStatus(Operation, const Dictionary& query)> injector);

// --- Secrets and the generic-password struct calls -----------------------------------------------

/// Bytes that must not leak: cleared with sodium_memzero when replaced or destroyed; never shown.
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

/// Clears a buffer that held secret bytes (sodium_memzero, which the compiler may not drop).
void clearBuffer(std::string& buffer);
void clearBuffer(std::vector<uint8_t>& buffer);

/// The most bytes standard input may hold when it brings a secret (a token, a password, a key),
/// its final newline included.
inline constexpr uint64_t kMaxSecretBytes = 64 * 1024;

/// Standard input up to its end, without one final newline ("\n" or "\r\n"): how the tools take
/// a secret, so that it never shows in argument lists or shell histories. Read through the one read
/// call (fs::readFile) into storage made for kMaxSecretBytes up front and cleared afterwards, so no
/// copy of the secret stays behind. Nullopt, with `error` saying why, when standard input has more
/// than kMaxSecretBytes or cannot be read.
[[nodiscard]] std::optional<SecretBytes> readSecretFromStandardInput(Ref<Error>* error = nullptr);

/// A generic-password item as the session store uses it. Its primary key within the access group
/// is (service, account).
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

// These match synchronizable and local items alike (kSecAttrSynchronizableAny).
/// Adds the item, or replaces the item with the same service and account.
[[nodiscard]] OSStatus save(std::string_view accessGroup, const GenericPasswordItem& item);
/// The first matching item (in the order they were added); errSecItemNotFound when none.
[[nodiscard]] OSStatus copyMatching(std::string_view accessGroup, const Query& query, GenericPasswordItem* result);
/// Removes every matching item; errSecItemNotFound when none.
[[nodiscard]] OSStatus remove(std::string_view accessGroup, const Query& query);

/// An Error in kOSStatusErrorDomain with the status as its code.
[[nodiscard]] Ref<Error> errorForStatus(OSStatus status);

}  // namespace platform::keychain
