// Process-wide facts the subsystems consult: what kind of process this is (app extension, app
// clip), whether it runs under test tools and which test overrides the environment supplies, and
// the application's identity and version from its Info.plist. Also four small stateless helpers
// (string equality, sorted-array lookup, protocol cast, suite defaults). The host application and
// its app groups, derived from these facts, are in host_app_identity.h.
//
// Caching: every value below marked "once" is computed on its first use under a once-guard
// (function-local statics) and never refreshed: the Info.plist, the main bundle and the
// environment count as constant for the life of the process, and concurrent first calls compute a
// value once and all see the same result. The `detail` functions are the derivations behind the
// cached values, taking their inputs explicitly; production code calls the cached forms.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app/user_defaults.h"
#include "platform/objects/object.h"

namespace foundation {

/// Bits of `KVProcessKindFlags`.
inline constexpr unsigned kKVProcessKindAppExtension = 1u << 0;  // main bundle path ends in ".appex"
inline constexpr unsigned kKVProcessKindTestTool = 1u << 2;      // the test tool's class is registered

/// Once. The process-kind bits. The stand-in runtime registers no test-tool class, so
/// kKVProcessKindTestTool is never set here; nothing reads that bit.
[[nodiscard]] unsigned KVProcessKindFlags();
/// Once. Bit 0 of the process-kind flags.
[[nodiscard]] bool KVIsRunningInAppExtension();
/// Once. The main bundle's path has a component "AppClips".
[[nodiscard]] bool KVIsRunningInAppClip();
/// Once. The environment holds "IS_TESTING", "IS_QUENNET_TESTING" or "IS_BRISAL_TESTING" whose
/// text reads as true (platform `boolValue`: a leading Y, y, T, t or non-zero digit).
[[nodiscard]] bool KVIsRunningTests();
/// Under tests only: the environment value "KV_E2E_FEATURE_" + upper-cased `key`; else null.
[[nodiscard]] platform::Ref<platform::String> KVE2EFeatureOverride(std::string_view key);
/// Under tests only: the environment value named by the upper-cased `key`; else null.
[[nodiscard]] platform::Ref<platform::String> KVTestEnvironmentValueForKey(std::string_view key);
/// Once. The process environment (text keys and values) as it was at the first call.
[[nodiscard]] const platform::Ref<platform::Dictionary>& KVProcessEnvironment();

/// Once. The app id: the text that the registry's app-id entry (data socket 0x30B1EC22, a record
/// naming a function that returns the id) gives, when the running program has that entry and the
/// function gives text; else the Info.plist "HalvernAppID"; else "". Never fails.
[[nodiscard]] std::string KVAppIDFromInfoPlist();
/// Once. Info.plist "KVAppVersion" when it is non-empty text; else "CFBundleShortVersionString"
/// when it is text; else null.
[[nodiscard]] platform::Ref<platform::String> KVAppVersionString();
/// Once. Info.plist "KVBuildNumber": text as is, any other value as its description; null when
/// absent.
[[nodiscard]] platform::Ref<platform::String> KVAppBuildNumber();
/// Once. Info.plist "HalvernLoggingAppID" when it is text; else "". (Analytics and crash
/// reporting expose it under their own names.)
[[nodiscard]] std::string KVLoggingAppIDFromInfoPlist();
/// Once. Info.plist "KVBuildBranchName"; "dev" when absent, empty or not text.
[[nodiscard]] std::string KVBuildBranchName();
/// Once. Info.plist "KVBuildRevision"; "dev" when absent, empty or not text.
[[nodiscard]] std::string KVBuildRevision();

/// The main bundle's "CFBundleVersion" when it is text; read at each call.
[[nodiscard]] platform::Ref<platform::String> QMMainBundleVersion();

/// A new user-defaults object for the suite; null for a null name (and for names the platform
/// refuses: empty, "NSGlobalDomain").
[[nodiscard]] platform::Ref<platform::UserDefaults> userDefaultsWithSuiteName(const platform::Ref<platform::String>& name);

/// True when both are the same object (two nulls included); false when exactly one is null;
/// else text equality.
[[nodiscard]] bool KVStringsEqual(const platform::Ref<platform::String>& a, const platform::Ref<platform::String>& b);

/// The index of an element equal to `object` in `sortedArray` (sorted ascending by `compare:`:
/// text with text, numbers with numbers, dates with dates), by binary search; `Array::kNotFound`
/// when either is null, when nothing compares equal, or when the elements cannot be compared with
/// `object` at all.
[[nodiscard]] size_t indexOfObjectOrNotFound(const platform::Id& object, const platform::Ref<platform::Array>& sortedArray);

/// `object` seen through the interface `Protocol` when it implements it; else null.
template <class Protocol>
[[nodiscard]] std::shared_ptr<Protocol> dynamicCastToProtocol(const platform::Id& object) {
  return std::dynamic_pointer_cast<Protocol>(object);
}

namespace detail {

[[nodiscard]] unsigned processKindFlags(std::string_view mainBundlePath, bool testToolClassRegistered);
[[nodiscard]] bool isAppClipBundlePath(std::string_view mainBundlePath);
/// The testing variables in order; the first whose text reads as true decides.
[[nodiscard]] bool testingFlag(const platform::Dictionary& environment);
/// ASCII letters upper-cased; other bytes kept.
[[nodiscard]] std::string upperCased(std::string_view text);
[[nodiscard]] platform::Ref<platform::String> environmentValue(const platform::Dictionary& environment,
                                                               const std::string& name);

/// The Info.plist derivations; `info` is the main bundle's Info dictionary.
[[nodiscard]] std::string appID(const platform::Id& registryValue, const platform::Dictionary& info);
[[nodiscard]] platform::Ref<platform::String> appVersion(const platform::Dictionary& info);
[[nodiscard]] platform::Ref<platform::String> buildNumber(const platform::Dictionary& info);
[[nodiscard]] std::string textOrEmpty(const platform::Dictionary& info, std::string_view key);
[[nodiscard]] std::string textOrDev(const platform::Dictionary& info, std::string_view key);

}  // namespace detail

}  // namespace foundation
