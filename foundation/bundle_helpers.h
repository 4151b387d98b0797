// Finding resources and directories: `QMBundle`, a bundle wrapper that falls back to an index of
// the resources inside the embedded frameworks when the plain lookup fails; the choice of the
// bundle used for localised resources; the file manager's find-or-create helpers for well-known
// directories (excluded from backup); and `KORUDirectoryEnumerator`, a directory listing filtered
// by entry type. The bundles themselves are platform::Bundle (platform/app/bundle.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/bundle.h"
#include "platform/app/container_folders.h"
#include "platform/files/directory_stream.h"
#include "platform/objects/object.h"
#include "platform/url/url.h"

namespace foundation {

/// A file URL for an absolute path ("file:///a%20b" for "/a b").
[[nodiscard]] platform::Ref<platform::URL> QMFileURLWithPath(std::string_view path);

// --- Resource index ----------------------------------------------------------------------------

/// The path of the resource file or bundle called `name` (a last path component such as
/// "emoji.json" or "Assets.bundle"): first the process-wide index of the embedded frameworks'
/// resources (the first framework listing a name wins; "Assets.car" and "Info.plist" are never
/// indexed), then the main bundle (for `localization`, when given), then every framework bundle.
/// nullopt when nobody has it. The index is built once, on first use, from the main bundle's
/// "Frameworks" directory; an absent directory gives an empty index. Any thread.
[[nodiscard]] std::optional<std::string> QMResourcePathForName(std::string_view name,
                                                               std::string_view localization = {});

// --- QMBundle ----------------------------------------------------------------------------------

/// A bundle, or nothing (a wrapper of a bundle that was not found: every forwarded call then
/// answers none / empty). Immutable.
class QMBundle {
 public:
  explicit QMBundle(platform::Ref<platform::Bundle> bundle) : nsBundle_(std::move(bundle)) {}

  /// A new wrapper of the main bundle on every call.
  [[nodiscard]] static std::shared_ptr<QMBundle> mainBundle();
  /// The bundle at `path`; when there is none, the bundle the resource index knows under the
  /// path's last component. Always a wrapper, possibly of nothing.
  [[nodiscard]] static std::shared_ptr<QMBundle> bundleWithPath(std::string_view path);
  /// As bundleWithPath for a file URL; the fallback uses the last component of the URL's text.
  [[nodiscard]] static std::shared_ptr<QMBundle> bundleWithURL(const platform::URL& url);
  /// The bundle of the code of a class. Every class of this system is compiled into the program,
  /// so this is the main bundle.
  [[nodiscard]] static std::shared_ptr<QMBundle> bundleForClass();

  [[nodiscard]] const platform::Ref<platform::Bundle>& nsBundle() const { return nsBundle_; }

  /// The bundle's own answer; when none, the resource index's answer for "<name>.<type>"
  /// (`directory` plays no part in that fallback).
  [[nodiscard]] std::optional<std::string> pathForResource(std::string_view name, std::string_view type,
                                                           std::string_view directory = {}) const;
  /// A file URL of pathForResource(name, extension), or null.
  [[nodiscard]] platform::Ref<platform::URL> URLForResource(std::string_view name,
                                                            std::string_view extension) const;

  // Forwarded to the wrapped bundle.
  [[nodiscard]] std::optional<std::string> bundlePath() const;
  [[nodiscard]] std::optional<std::string> resourcePath() const;
  [[nodiscard]] std::optional<std::string> bundleIdentifier() const;
  [[nodiscard]] std::vector<std::string> pathsForResourcesOfType(std::string_view type,
                                                                 std::string_view directory = {}) const;
  [[nodiscard]] std::vector<std::string> localizations() const;
  /// Null for a wrapper of nothing.
  [[nodiscard]] platform::Ref<platform::Dictionary> infoDictionary() const;
  [[nodiscard]] platform::Id objectForInfoDictionaryKey(std::string_view key) const;

 private:
  platform::Ref<platform::Bundle> nsBundle_;
};

// --- Localisation bundle -----------------------------------------------------------------------

/// Name of the exception with which the containing-application lookup reports that a test set up
/// no application; it counts as "no containing application".
inline constexpr const char* kMissingAppBundleMockException = "com.koru.appbundle.missingmockexception";

/// The bundle to read localised resources from: the containing application's when the main
/// bundle has at most one localisation and there is an application, else the main bundle; then
/// the bundle a plug-in supplies (registry socket 0x1F6763EE) when it has at least as many
/// localisations. Ends the process when the running program's registry lacks that socket.
[[nodiscard]] platform::Ref<platform::Bundle> QMLocalizationResourceBundle();

// --- Directory helpers (NSFileManager(DirectoryHelpers)) ---------------------------------------

inline constexpr const char* kDirectoryLocationErrorDomain = "DirectoryLocationDomain";
/// The user domain of the platform's search paths; the only domain this system searches.
inline constexpr unsigned long kUserDomainMask = 1;

/// Creates (with intermediate directories) and returns the first path of `directory` in
/// `domainMask`. No path for that directory in that domain: null, and `error` (when given)
/// receives a "DirectoryLocationDomain" error, code 0, whose user info carries the directory and
/// domain. A creation failure: null and the creation error. Success clears `error`.
[[nodiscard]] std::optional<std::string> _findOrCreateDirectory(long long directory, unsigned long domainMask,
                                                                platform::Ref<platform::Error>* error);
/// The caches / documents directory of this program, created when missing; nullopt on failure.
[[nodiscard]] std::optional<std::string> cachesDirectory();
[[nodiscard]] std::optional<std::string> documentsDirectory();
/// "<Application Support>/<executable name>" (the main bundle's "CFBundleExecutable", else the
/// process name), as _findOrCreateSubDirectoryWithoutTrailingSlash makes it.
[[nodiscard]] std::string applicationSupportDirectory();

/// `base`/`name` created with its parents (a null base means the temporary directory) and
/// marked excluded from backup. Never fails: when it cannot be created, a new UUID-named
/// directory under the temporary directory is used, and when that fails too, the temporary
/// directory itself. No trailing "/".
[[nodiscard]] std::string _findOrCreateSubDirectoryWithoutTrailingSlash(std::string_view name,
                                                                        const std::optional<std::string>& base);
/// The same with "/" appended.
[[nodiscard]] std::string findOrCreateSubDirectory(std::string_view name, const std::optional<std::string>& base);
[[nodiscard]] std::string findOrCreateCachesSubDirectory(std::string_view name);
[[nodiscard]] std::string findOrCreateApplicationSupportSubDirectory(std::string_view name);

// --- Directory enumerator ----------------------------------------------------------------------

/// A light listing of one directory (not recursive). Entry types are the POSIX `d_type` codes
/// (4 directory, 8 regular file, 10 symbolic link, ...). One thread at a time.
class KORUDirectoryEnumerator {
 public:
  /// Skip names beginning with "." (hidden entries, "." and ".." included).
  static constexpr int64_t kSkipHiddenFiles = 1;
  /// Skip the "." and ".." entries.
  static constexpr int64_t kSkipDotAndDotDot = 2;

  /// An enumerator of `url`'s directory, or null unless `url` is a file URL whose path opens as a
  /// directory. `fileTypeFilters`: only entries of these types (all when nullopt).
  [[nodiscard]] static std::unique_ptr<KORUDirectoryEnumerator> make(
      const platform::URL& url, std::optional<std::set<int>> fileTypeFilters = std::nullopt, int64_t options = 0);
  KORUDirectoryEnumerator(const KORUDirectoryEnumerator&) = delete;
  KORUDirectoryEnumerator& operator=(const KORUDirectoryEnumerator&) = delete;

  /// The base URL with the next accepted entry's name appended, in the order the directory
  /// yields them; null at the end.
  [[nodiscard]] platform::Ref<platform::URL> nextObject();

 private:
  KORUDirectoryEnumerator(std::unique_ptr<platform::fs::DirectoryStream> directory,
                          platform::Ref<platform::URL> baseURL, std::optional<std::set<int>> filters,
                          int64_t options);

  std::unique_ptr<platform::fs::DirectoryStream> directory_;  // closed with the enumerator
  platform::Ref<platform::URL> baseURL_;
  std::optional<std::set<int>> fileTypeFilters_;
  int64_t options_;
};

}  // namespace foundation
