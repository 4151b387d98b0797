// `Tarnel`: the process-wide switchboard of a debug logging session: whether a session is started,
// the session token that analytics uploads carry while it runs, whether real-time upload is on, and
// whether analytics should ask for a debug configuration. Analytics reads it to decide whether
// events carry their trace id and what its uploads carry.
//
// The state survives the short life of an extension process:
// - "tarnelConfig.plist" in the analytics directory holds "isSessionStarted" and
//   "isRTUploadEnabled" (boolean numbers), rewritten whole on every change through a temporary
//   file and a rename, mode 0600. It never holds the token.
// - The token is a credential: it is kept in the keychain (generic password, service
//   kTarnelKeychainService, account kTarnelKeychainAccount, accessible after the first unlock, this
//   device only), and is never written to the file or to the analytics debug log.
// - A file written by an older version with a "token" entry is migrated when it is read: the token
//   moves into the keychain and the file is rewritten without it. While the keychain refuses the
//   token the file is left as it is, so nothing is lost.
// - A token left in the keychain while the file says stopped (a stop whose keychain removal failed)
//   is removed when the file is read.
// The request-debug-config flag lives in memory only (YES in every new process).
//
// Under a test run (foundation::KVIsRunningTests()) with the test environment value
// "ENABLE_TARNEL" equal to "true", the session and real-time upload answer YES whatever the file
// says, and the token becomes the Info.plist setting "KVTarnelEndToEndTestToken" when the bundle
// has one.
//
// Every operation takes the instance's mutex for its duration; writers persist while holding it,
// so the file and keychain follow the order of the calls. A failed write leaves the in-memory state
// changed; the writers answer whether everything was stored, for callers that report it. A start
// whose token the keychain refuses leaves the file as it was.
#pragma once

#include <optional>
#include <string>

#include "platform/base/mutex.h"
#include "platform/objects/object.h"

inline constexpr const char* kTarnelConfigFileName = "tarnelConfig.plist";
inline constexpr const char* kTarnelKeychainService = "com.halvern.tarnel";
inline constexpr const char* kTarnelKeychainAccount = "token";
inline constexpr const char* kTarnelEndToEndTestTokenInfoKey = "KVTarnelEndToEndTestToken";

class Tarnel {
 public:
  /// The process-wide instance over "<KVAnalyticsDirectoryPath()>/tarnelConfig.plist", made once
  /// (restoring the stored state) and never destroyed.
  [[nodiscard]] static Tarnel& shared();

  /// An instance over the configuration file at `configFilePath`, restored from it and the
  /// keychain. The process uses `shared()`; other instances are for tests.
  explicit Tarnel(std::string configFilePath);

  Tarnel(const Tarnel&) = delete;
  Tarnel& operator=(const Tarnel&) = delete;

  // Reads, each under the instance's mutex.
  /// The stored flag, or YES when end-to-end testing is on.
  [[nodiscard]] bool isSessionStarted() const;
  /// The stored flag, or YES when end-to-end testing is on.
  [[nodiscard]] bool isRTUploadEnabled() const;
  [[nodiscard]] std::optional<std::string> getToken() const;
  [[nodiscard]] bool shouldRequestDebugConfig() const;

  // Writes. Each answers whether the new state reached the file (and, for the token, the
  // keychain); the in-memory state changes either way.
  /// Started, with `token` as the session token.
  bool startSessionWithToken(std::string token);
  /// Stopped, and the token removed from memory and the keychain.
  bool stopSession();
  bool enableRTUpload();
  bool disableRTUpload();
  /// Not persisted.
  void setRequestDebugConfig(bool request);

  /// `enableForEndToEndTest`: a test run with "ENABLE_TARNEL" = "true".
  [[nodiscard]] static bool enableForEndToEndTest();

  [[nodiscard]] const std::string& configFilePath() const { return configFilePath_; }

 private:
  /// The file's dictionary: the two flags, never the token.
  [[nodiscard]] platform::Ref<platform::Dictionary> configDictionary() const KV_REQUIRES(apiMutex_);
  [[nodiscard]] static platform::Ref<platform::Dictionary> configDictionary(bool sessionStarted,
                                                                           bool rtUploadEnabled);
  /// Writes the file as one locked change of it (platform::fs::changeFile), taking the flags this
  /// call does not change (all but `changed`, when given) from the file as it is then: another
  /// process's switch of them since this one read it stays. With `token`, the keychain's token is
  /// stored (or removed, for none) first, under the same lock, so that no process judges the
  /// token by the file between the two: a token that cannot be stored leaves the file as it is. False,
  /// with nothing written, when the lock cannot be had or the file cannot be read; false too when
  /// the token's change failed.
  bool persistConfig(const char* changed = nullptr, const std::optional<std::string>* token = nullptr)
      KV_REQUIRES(apiMutex_);
  /// The file's dictionary, or null when it is missing or cannot be read or parsed.
  [[nodiscard]] platform::Ref<platform::Dictionary> readConfigFile() const;
  /// Stores or removes the keychain's token to match `token_`.
  bool persistToken() KV_REQUIRES(apiMutex_);
  /// Reads the file and the keychain; true when the file was read.
  bool restoreConfig() KV_REQUIRES(apiMutex_);

  const std::string configFilePath_;
  mutable platform::Mutex apiMutex_;
  bool isSessionStarted_ KV_GUARDED_BY(apiMutex_) = false;
  std::optional<std::string> token_ KV_GUARDED_BY(apiMutex_);
  bool isRTUploadEnabled_ KV_GUARDED_BY(apiMutex_) = false;
  bool shouldRequestDebugConfig_ KV_GUARDED_BY(apiMutex_) = true;
  bool endToEndTest_ = false;               // fixed at construction
};
