// Process environment and application information; contracts and caching in
// process_environment.h.
#include "foundation/process_environment.h"

#include <algorithm>
#include <exception>

#include "foundation/ordered_dictionary.h"
#include "platform/app/bundle.h"
#include "platform/process/process_info.h"
#include "registry/socket_records.h"

using platform::cast;
using platform::Dictionary;
using platform::Id;
using platform::Ref;
using platform::String;

namespace foundation {

namespace {

/// Registry data socket whose first record names the function that gives the app id.
constexpr uint32_t kAppIDSocket = 0x30B1EC22;

const Dictionary& mainInfo() { return *platform::Bundle::mainBundle()->infoDictionary(); }

/// What the registry's app-id function gives, or null when the running program has no registry,
/// no such socket or an empty one. The lookup never ends the process: a program without the
/// entry simply falls back to its Info.plist.
Id appIDFromRegistry() {
  auto records = socketRecordsIfDeclared<FunctionRecord>(kAppIDSocket);
  if (records.empty() || records.front().function == -1) return nullptr;
  return XPluginsInvokeFunctionIndex<Id()>(records.front().function);
}

}  // namespace

namespace detail {

unsigned processKindFlags(std::string_view mainBundlePath, bool testToolClassRegistered) {
  unsigned flags = 0;
  if (mainBundlePath.ends_with(".appex")) flags |= kKVProcessKindAppExtension;
  if (testToolClassRegistered) flags |= kKVProcessKindTestTool;
  return flags;
}

bool isAppClipBundlePath(std::string_view mainBundlePath) {
  while (!mainBundlePath.empty()) {
    size_t slash = mainBundlePath.find('/');
    if (mainBundlePath.substr(0, slash) == "AppClips") return true;
    if (slash == std::string_view::npos) break;
    mainBundlePath.remove_prefix(slash + 1);
  }
  return false;
}

Ref<String> environmentValue(const Dictionary& environment, const std::string& name) {
  return cast<String>(environment.objectForKey(name));
}

bool testingFlag(const Dictionary& environment) { return platform::ProcessInfo::isTestingEnvironment(environment); }

std::string upperCased(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::string appID(const Id& registryValue, const Dictionary& info) {
  if (auto text = cast<String>(registryValue)) return text->utf8();
  return textOrEmpty(info, "HalvernAppID");
}

Ref<String> appVersion(const Dictionary& info) {
  auto version = cast<String>(info.objectForKey("KVAppVersion"));
  if (version && !version->empty()) return version;
  return cast<String>(info.objectForKey("CFBundleShortVersionString"));
}

Ref<String> buildNumber(const Dictionary& info) {
  Id value = info.objectForKey("KVBuildNumber");
  if (!value) return nullptr;
  if (auto text = cast<String>(value)) return text;
  return platform::str(value->description());
}

std::string textOrEmpty(const Dictionary& info, std::string_view key) {
  auto text = cast<String>(info.objectForKey(key));
  return text ? text->utf8() : std::string();
}

std::string textOrDev(const Dictionary& info, std::string_view key) {
  std::string text = textOrEmpty(info, key);
  return text.empty() ? "dev" : text;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Cached values

unsigned KVProcessKindFlags() {
  // The stand-in runtime has no test-tool class to look up, so the bit stays clear.
  static const unsigned flags = detail::processKindFlags(platform::Bundle::mainBundle()->bundlePath(), false);
  return flags;
}

bool KVIsRunningInAppExtension() { return (KVProcessKindFlags() & kKVProcessKindAppExtension) != 0; }

bool KVIsRunningInAppClip() {
  static const bool appClip = detail::isAppClipBundlePath(platform::Bundle::mainBundle()->bundlePath());
  return appClip;
}

const Ref<Dictionary>& KVProcessEnvironment() {
  static const Ref<Dictionary> environment = platform::ProcessInfo::environment();
  return environment;
}

bool KVIsRunningTests() {
  // Read from the environment itself: a run that is no test never needs the whole dictionary.
  static const bool testing = platform::ProcessInfo::isTestingEnvironment();
  return testing;
}

Ref<String> KVE2EFeatureOverride(std::string_view key) {
  if (!KVIsRunningTests()) return nullptr;
  return detail::environmentValue(*KVProcessEnvironment(), "KV_E2E_FEATURE_" + detail::upperCased(key));
}

Ref<String> KVTestEnvironmentValueForKey(std::string_view key) {
  if (!KVIsRunningTests()) return nullptr;
  return detail::environmentValue(*KVProcessEnvironment(), detail::upperCased(key));
}

std::string KVAppIDFromInfoPlist() {
  static const std::string appID = detail::appID(appIDFromRegistry(), mainInfo());
  return appID;
}

Ref<String> KVAppVersionString() {
  static const Ref<String> version = detail::appVersion(mainInfo());
  return version;
}

Ref<String> KVAppBuildNumber() {
  static const Ref<String> number = detail::buildNumber(mainInfo());
  return number;
}

std::string KVLoggingAppIDFromInfoPlist() {
  static const std::string loggingAppID = detail::textOrEmpty(mainInfo(), "HalvernLoggingAppID");
  return loggingAppID;
}

std::string KVBuildBranchName() {
  static const std::string branch = detail::textOrDev(mainInfo(), "KVBuildBranchName");
  return branch;
}

std::string KVBuildRevision() {
  static const std::string revision = detail::textOrDev(mainInfo(), "KVBuildRevision");
  return revision;
}

// ---------------------------------------------------------------------------------------------
// Stateless helpers

Ref<String> QMMainBundleVersion() {
  return cast<String>(platform::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleVersion"));
}

Ref<platform::UserDefaults> userDefaultsWithSuiteName(const Ref<String>& name) {
  if (!name) return nullptr;
  return platform::UserDefaults::suite(name->utf8());
}

bool KVStringsEqual(const Ref<String>& a, const Ref<String>& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->isEqual(*b);
}

size_t indexOfObjectOrNotFound(const Id& object, const Ref<platform::Array>& sortedArray) {
  if (!object || !sortedArray) return platform::Array::kNotFound;
  const auto& elements = sortedArray->objects();
  try {
    // The first element not ordered before `object`; it is the match when it compares equal.
    auto found = std::lower_bound(elements.begin(), elements.end(), object,
                                  [](const Id& element, const Id& wanted) { return KORUCompare(element, wanted) < 0; });
    if (found == elements.end() || KORUCompare(*found, object) != 0) return platform::Array::kNotFound;
    return static_cast<size_t>(found - elements.begin());
  } catch (const platform::Exception&) {
    // Elements that cannot be compared with the object (text against numbers) hold no match.
    return platform::Array::kNotFound;
  }
}

}  // namespace foundation
