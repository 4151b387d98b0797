// Bundles (`NSBundle`): a directory holding an Info.plist and resources, laid out flat as on
// the phone (resources beside Info.plist, localisations in "<lang>.lproj", extensions in
// "PlugIns/<name>.appex", frameworks in "Frameworks/<name>.framework").
//
// The main bundle is, in order: the path set by setMainBundlePath(), the environment variable
// KV_MAIN_BUNDLE, else the directory of the running executable. An extension runs with a main
// bundle such as ".../Lumora.app/PlugIns/Pushmend.appex"; its containing app is two path
// components up. A missing or corrupt Info.plist reads as an empty dictionary.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objects/object.h"

namespace platform {

class Bundle {
 public:
  static constexpr const char* kMainBundleEnvironmentVariable = "KV_MAIN_BUNDLE";

  /// The process's main bundle (the same object until setMainBundlePath is called).
  [[nodiscard]] static Ref<Bundle> mainBundle();
  /// Points the main bundle somewhere else (start-up, tests); drops the cached one.
  static void setMainBundlePath(std::string path);
  /// A bundle for an existing directory, else null. Info.plist is read once, here.
  [[nodiscard]] static Ref<Bundle> bundleWithPath(const std::string& path);
  /// Bundles of the main bundle's "Frameworks" directory ("*.framework"), in listing order.
  [[nodiscard]] static std::vector<Ref<Bundle>> allFrameworks();

  explicit Bundle(std::string path);

  [[nodiscard]] const std::string& bundlePath() const { return path_; }
  /// Resources sit beside Info.plist: the bundle path.
  [[nodiscard]] const std::string& resourcePath() const { return path_; }
  [[nodiscard]] std::string builtInPlugInsPath() const;
  [[nodiscard]] std::string privateFrameworksPath() const;
  /// "CFBundleIdentifier", or "" when absent.
  [[nodiscard]] std::string bundleIdentifier() const;
  /// Never null.
  [[nodiscard]] const Ref<Dictionary>& infoDictionary() const { return info_; }
  [[nodiscard]] Id objectForInfoDictionaryKey(std::string_view key) const;
  /// String value of an Info.plist key; nullopt when absent or not text.
  [[nodiscard]] std::optional<std::string> infoString(std::string_view key) const;

  /// "<name>.<type>" (just "<name>" for an empty type) in `subdirectory`, looked up in the
  /// localisation's ".lproj" first (the first of localizations() when none is given), then
  /// unlocalised. Names holding ".." or "/" never resolve. nullopt when absent.
  [[nodiscard]] std::optional<std::string> pathForResource(std::string_view name, std::string_view type,
                                                           std::string_view subdirectory = {},
                                                           std::string_view localization = {}) const;
  /// Every file with extension `type` ("" = any) in `subdirectory`, in listing order.
  [[nodiscard]] std::vector<std::string> pathsForResourcesOfType(std::string_view type,
                                                                 std::string_view subdirectory = {}) const;
  /// Names of the "*.lproj" directories, sorted.
  [[nodiscard]] std::vector<std::string> localizations() const;
  /// The localisation to show, as a one-element list (empty when the bundle has none): for the
  /// first preferred language (Locale::preferredLanguages) that one of localizations() serves,
  /// the exact match, else the language with its last "-" part dropped until one matches; when
  /// no preferred language is served, "CFBundleDevelopmentRegion" when the bundle has it, then
  /// "en", then the first localisation.
  [[nodiscard]] std::vector<std::string> preferredLocalizations() const;
  /// The value of `key` in "<table>.strings" (table "Localizable" when empty) of the first
  /// preferred localisation, else of the unlocalised resources. The file may be an XML or binary
  /// property list or the `"key" = "value";` text form. When the key is missing: `value` unless
  /// it is empty, else the key itself.
  [[nodiscard]] std::string localizedStringForKey(std::string_view key, std::string_view value = {},
                                                  std::string_view table = {}) const;

 private:
  std::string path_;
  Ref<Dictionary> info_;
};

}  // namespace platform
