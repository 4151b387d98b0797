// Which application of the family the process ships in, and the app groups it shares with that
// application: the containing application's bundle identifier, the host-application kind, the
// application's own app-group identifier, the family-wide group, and `KORUAppGroup`, which gives a
// group's identifier, user defaults and shared container. The process facts these derive from
// (extension, app clip) are in process_environment.h.
//
// The per-product rows (kind prefixes, family groups, groups that do not exist or are named
// explicitly, the fixed groups of the other keys) are one table at the top of
// host_app_identity.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/app/user_defaults.h"
#include "platform/objects/object.h"

namespace foundation {

/// Host-application kinds (`QMBundleHostAppKind`).
enum : long {
  kQMBundleHostAppKindCorvane = 0,  // the parent product's application, its in-house build, or unrecognised
  kQMBundleHostAppKindLumora = 1,
  kQMBundleHostAppKindTamsin = 2,
  kQMBundleHostAppKindOrvish = 3,
  kQMBundleHostAppKindPlayground = 4,  // development builds
};

/// Once (reads the main bundle identifier on the first call only). The host-application kind.
[[nodiscard]] long QMBundleHostAppKind();

/// The bundle-identifier prefix of a host-application kind (its first row in the kind table,
/// e.g. "com.dravik.lumora"); the parent product's for an unknown kind.
[[nodiscard]] std::string_view QMBundleHostAppKindPrefix(long kind);

/// Inside an app extension or app clip, an identifier of more than three dot-separated
/// components without its last one (the host application's); otherwise `bundleIdentifier` as is.
[[nodiscard]] std::string KORUContainingAppBundleIdentifier(std::string_view bundleIdentifier);

/// The application's own app-group identifier, or none: for a sibling application that has no
/// shared group (with `variant` or inside Pushmend one more sibling has one), or without a main
/// bundle identifier. Otherwise the explicitly named group of a sibling, else "group." followed by
/// the containing application's identifier (at most its first three components). Read afresh.
[[nodiscard]] std::optional<std::string> KORUAppGroupIdentifierForHostApp(bool variant);

/// Once. The family-wide group of the main bundle identifier's application family; none for the
/// maker's other applications and anything not listed.
[[nodiscard]] std::optional<std::string> KORUFamilyAppGroupIdentifier();

// App-group keys that `KORUAppGroupIdentifierForKey` knows.
inline constexpr const char* kKORUAppGroupKeyApp = "app";
inline constexpr const char* kKORUAppGroupKeyDeveloperAccount = "developerAccount";
inline constexpr const char* kKORUAppGroupKeyWorkApps = "workApps";
inline constexpr const char* kKORUAppGroupKeyFamily = "family";
inline constexpr const char* kKORUAppGroupKeyMessagingStorage = "messagingStorage";
/// The identifier of the group of key "family" (per-product data), whoever asks.
inline constexpr const char* kKORUFamilyAppGroupFixedIdentifier = "group.com.halvern.family";

/// One app group: its identifier, the user defaults of its suite and its shared container. Made
/// anew on each request; the three values behind it are computed once per process per key (and,
/// for "app", per variant) and shared by every object made for that key. Immutable; any thread.
class KORUAppGroup final : public platform::Object {
 public:
  KORUAppGroup(std::string identifier, platform::Ref<platform::UserDefaults> userDefaults, std::string containerPath)
      : identifier_(std::move(identifier)), userDefaults_(std::move(userDefaults)), containerPath_(std::move(containerPath)) {}

  [[nodiscard]] const std::string& identifier() const { return identifier_; }
  /// Never null.
  [[nodiscard]] const platform::Ref<platform::UserDefaults>& userDefaults() const { return userDefaults_; }
  /// The group's shared container directory (the platform's container URL, as a path).
  [[nodiscard]] const std::string& containerPath() const { return containerPath_; }

  [[nodiscard]] std::string className() const override { return "KORUAppGroup"; }

 private:
  std::string identifier_;
  platform::Ref<platform::UserDefaults> userDefaults_;
  std::string containerPath_;
};

/// The designated initialiser: the group for `key` ("app" with `variant` passed on to
/// `KORUAppGroupIdentifierForHostApp`, "developerAccount" the family group, the other keys their
/// fixed groups). Null for an unknown key, and when the group has no identifier, no container or
/// no user defaults.
[[nodiscard]] platform::Ref<KORUAppGroup> KORUAppGroupIdentifierForKey(std::string_view key, bool variant);
/// `KORUAppGroupIdentifierForKey(key, false)`.
[[nodiscard]] platform::Ref<KORUAppGroup> KORUAppGroupCreate(std::string_view key);

namespace detail {

[[nodiscard]] long hostAppKindForBundleIdentifier(std::string_view bundleIdentifier);
[[nodiscard]] std::string containingAppBundleIdentifier(std::string_view bundleIdentifier, bool inExtensionOrAppClip);
[[nodiscard]] std::optional<std::string> appGroupIdentifierForHostApp(std::string_view mainBundleIdentifier,
                                                                      bool inAppExtension, bool inAppClip,
                                                                      bool variant);
[[nodiscard]] std::optional<std::string> familyAppGroupIdentifierForBundleIdentifier(std::string_view bundleIdentifier);

}  // namespace detail

}  // namespace foundation
