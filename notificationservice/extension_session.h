// The extension's view of the host app's logged-in account: the session token read from the host
// app's keychain item (session/keychain/keychain_item.h), checked against the login and session
// identifiers that the host app publishes in the app group's user defaults, so that a logout or an
// account switch in the host app is noticed at the next question.
//
// State:
//
//   from            event                                           to
//   unknown         load succeeds                                   loggedIn
//   any             load fails: device locked (-25308) / otherwise  keychainLocked / unknown
//   loggedIn        "KVLoginUUID" or "KVSessionUUID" changed        loggedOut (token dropped)
//   no token held   a question while "KVLoginUUID" is published     loads again
//
// Threading: the token and the state are touched only on the serial token queue, always with a
// synchronous dispatch; callers may be on any thread except that queue. The first load is
// scheduled on the main queue by `create`.
//
// Secrets: the access token is kept in `SecretBytes` (cleared when dropped) and is never returned,
// logged or described; descriptions show "<redacted>".
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/identities.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sync.h"
#include "platform/keychain/keychain.h"
#include "platform/objects/object.h"
#include "session/keychain/keychain_item.h"

/// The logged-in account as read from the keychain. `sessionUUID` is the host app's session
/// identifier at the time of reading; `analyticsClaim` may be absent.
struct KVExtensionSessionToken {
  std::optional<std::string> userID;
  platform::keychain::SecretBytes accessToken;
  std::string loginUUID;
  std::optional<std::string> sessionUUID;
  std::optional<std::string> analyticsClaim;
};

class KVExtensionSession final : public platform::Object {
 public:
  enum class State : int { keychainLocked = 0, loggedIn = 1, loggedOut = 2, unknown = 3 };

  /// The process's session, created on first use.
  [[nodiscard]] static std::shared_ptr<KVExtensionSession> shared();
  /// A new session (state unknown, no token) whose first load is scheduled on the main queue.
  [[nodiscard]] static std::shared_ptr<KVExtensionSession> create();

  /// The logged-in account's user id after checking the token; null when none.
  [[nodiscard]] std::optional<std::string> userID();
  /// The logged-in account's analytics claim after checking the token; null when none.
  [[nodiscard]] std::optional<std::string> analyticsClaim();
  [[nodiscard]] State state() const;

  [[nodiscard]] std::string className() const override { return "KVExtensionSession"; }
  /// "<KVExtensionSession: state = …; token = {userID = …; accessToken = <redacted>; …}>".
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;

  KVExtensionSession();

 private:
  std::shared_ptr<KVKeychainItemController> controller();
  void loadToken();
  struct GroupIdentifiers;
  void checkToken();
  void checkToken(const GroupIdentifiers& current);
  /// Checks the token once against the app group, then reads `fields` of it.
  template <class... Fields>
  void readFields(std::pair<Fields, std::optional<std::string>*>... fields);
  friend KVAnalyticsUserIdentity KVExtensionSessionCurrentUserIdentity();

  platform::dispatch::OnceFlag controllerOnce_;
  std::shared_ptr<KVKeychainItemController> controller_;  // set once by controllerOnce_; may stay null
  const platform::dispatch::QueuePtr tokenAccessQueue_;
  std::optional<KVExtensionSessionToken> internalToken_;  // on tokenAccessQueue_ only
  State state_ = State::unknown;                           // on tokenAccessQueue_ only
};

/// Registry function 12 (socket 0x53F23ABC, third entry): the analytics user identity of the shared
/// session's token: its user id and analytics claim; the other fields nil.
[[nodiscard]] KVAnalyticsUserIdentity KVExtensionSessionCurrentUserIdentity();

/// "keychainLocked", "loggedIn", "loggedOut", "unknown".
[[nodiscard]] const char* KVExtensionSessionStateName(KVExtensionSession::State state);
