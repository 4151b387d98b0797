// Bundle wrapper, resource index, localisation bundle, directory helpers and the directory
// enumerator; contracts in bundle_helpers.h.
#include "foundation/bundle_helpers.h"

#include <mutex>
#include <unordered_map>

#include "platform/app/container_folders.h"
#include "platform/app/containing_app_bundle.h"
#include "platform/files/file_system.h"
#include "platform/objects/uuid.h"
#include "platform/process/process_info.h"
#include "registry/socket_records.h"

namespace foundation {

using platform::Id;
using platform::Ref;
namespace fs = platform::fs;


namespace {

// Path components of the entries of a directory, as file URLs go.
platform::CharacterSet componentAllowed() {
  platform::CharacterSet set = platform::CharacterSet::URLPathAllowed();
  // QMFileURLWithPath encodes a whole path and keeps its slashes, but this set serves a single
  // name, so the slash goes as well. A semicolon becomes %3B in both.
  set.removeCharacters("/;");
  return set;
}

// --- Resource index ---

using ResourceIndex = std::unordered_map<std::string, std::string>;

// Looks two levels deep only: the .framework directories in Frameworks, then the direct entries of
// each. The key is the bare file name, so Frameworks/A.framework/icon.png is found as "icon.png"
// and the value is its full path.
ResourceIndex buildResourceIndex() {
  ResourceIndex index;
  std::string frameworks = fs::appendPathComponent(platform::Bundle::mainBundle()->bundlePath(), "Frameworks");
  auto listing = KORUDirectoryEnumerator::make(*QMFileURLWithPath(frameworks), std::set<int>{fs::kEntryDirectory},
                                               KORUDirectoryEnumerator::kSkipDotAndDotDot);
  if (!listing) return index;  // no embedded frameworks
  while (auto framework = listing->nextObject()) {
    std::string frameworkPath = platform::filePathOfURL(*framework).value_or("");
    if (fs::pathExtension(frameworkPath) != "framework") continue;
    auto contents = KORUDirectoryEnumerator::make(*framework, std::set<int>{fs::kEntryDirectory, fs::kEntryRegularFile},
                                                  KORUDirectoryEnumerator::kSkipDotAndDotDot);
    // A framework that cannot be listed is passed over, and the others are still indexed.
    if (!contents) continue;
    while (auto entry = contents->nextObject()) {
      std::string path = platform::filePathOfURL(*entry).value_or("");
      std::string extension = fs::pathExtension(path);
      // Entries without an extension stay out, which normally includes the framework's own binary.
      if (extension.empty()) continue;
      bool isDirectory = false;
      // One call both drops an entry that no longer resolves and fills isDirectory for the next
      // test.
      if (!fs::fileExists(path, &isDirectory)) continue;
      // Of the directories only .bundle ones are kept, since QMBundle looks bundles up here by
      // name; something like en.lproj is not a resource in itself.
      if (isDirectory && extension != "bundle") continue;
      std::string name = fs::lastPathComponent(path);
      // Many frameworks carry files of these names, so a lookup by bare name would return
      // whichever framework was listed first.
      if (name == "Assets.car" || name == "Info.plist") continue;
      index.emplace(name, path);  // the first framework listing a name keeps it
    }
  }
  return index;
}

// The index is built by the first caller, and the language makes concurrent first callers wait for
// it. It is const afterwards, so readers need no lock, but files added later are not noticed.
const ResourceIndex& resourceIndex() {
  static const ResourceIndex index = buildResourceIndex();
  return index;
}

// A null bundle still gives a non-null wrapper, whose accessors then answer with nothing. Callers
// of the factories below must look at bundlePath() or the like to see whether a bundle was opened.
std::shared_ptr<QMBundle> wrap(Ref<platform::Bundle> bundle) { return std::make_shared<QMBundle>(std::move(bundle)); }

}  // namespace

Ref<platform::URL> QMFileURLWithPath(std::string_view path) {
  platform::CharacterSet allowed = platform::CharacterSet::URLPathAllowed();
  allowed.removeCharacters(";");
  return platform::URL::withString("file://" + platform::percentEncode(path, allowed));
}

// The name must include its extension, because the type is passed on empty. The index is asked
// first, so an embedded framework's file wins over one of the same name in the main bundle, and
// such a hit ignores the localization.
std::optional<std::string> QMResourcePathForName(std::string_view name, std::string_view localization) {
  const ResourceIndex& index = resourceIndex();
  if (auto found = index.find(std::string(name)); found != index.end()) return found->second;
  auto main = platform::Bundle::mainBundle();
  if (auto path = main->pathForResource(name, "", "", localization)) return path;
  for (const auto& framework : platform::Bundle::allFrameworks()) {
    // The main bundle was asked just above, so it is not searched twice should this list hold it.
    if (framework->bundlePath() == main->bundlePath()) continue;
    if (auto path = framework->pathForResource(name, "", "", localization)) return path;
  }
  // The platform's list of all bundles holds only the main bundle here, which was asked first.
  return std::nullopt;
}

// --- QMBundle ----------------------------------------------------------------------------------

std::shared_ptr<QMBundle> QMBundle::mainBundle() { return wrap(platform::Bundle::mainBundle()); }

// A path that does not open is retried by its last component alone: "/gone/Foo.bundle" is looked
// up as "Foo.bundle". If that fails too, the result is an empty wrapper, not null.
std::shared_ptr<QMBundle> QMBundle::bundleWithPath(std::string_view path) {
  if (auto bundle = platform::Bundle::bundleWithPath(std::string(path))) return wrap(bundle);
  auto indexed = QMResourcePathForName(fs::lastPathComponent(path));
  return wrap(indexed ? platform::Bundle::bundleWithPath(*indexed) : nullptr);
}

std::shared_ptr<QMBundle> QMBundle::bundleWithURL(const platform::URL& url) {
  std::string path = platform::filePathOfURL(url).value_or("");
  // A URL without a file path goes straight to the lookup by name.
  if (!path.empty()) {
    if (auto bundle = platform::Bundle::bundleWithPath(path)) return wrap(bundle);
  }
  auto indexed = QMResourcePathForName(fs::lastPathComponent(url.absoluteString()));
  return wrap(indexed ? platform::Bundle::bundleWithPath(*indexed) : nullptr);
}

// No class is passed in, so the answer is the same for every caller.
std::shared_ptr<QMBundle> QMBundle::bundleForClass() { return mainBundle(); }

// The fallback searches by "name.type" without the directory, so the file found may lie outside
// this bundle. It also lets an empty wrapper find resources.
std::optional<std::string> QMBundle::pathForResource(std::string_view name, std::string_view type,
                                                     std::string_view directory) const {
  if (nsBundle_) {
    if (auto path = nsBundle_->pathForResource(name, type, directory)) return path;
  }
  return QMResourcePathForName(std::string(name) + "." + std::string(type));
}

Ref<platform::URL> QMBundle::URLForResource(std::string_view name, std::string_view extension) const {
  auto path = pathForResource(name, extension);
  return path ? QMFileURLWithPath(*path) : nullptr;
}

// Here nullopt means that the wrapper holds no bundle; the accessors below report that case as
// nullopt, an empty list or null.
std::optional<std::string> QMBundle::bundlePath() const {
  return nsBundle_ ? std::optional(nsBundle_->bundlePath()) : std::nullopt;
}

std::optional<std::string> QMBundle::resourcePath() const {
  return nsBundle_ ? std::optional(nsBundle_->resourcePath()) : std::nullopt;
}

std::optional<std::string> QMBundle::bundleIdentifier() const {
  if (!nsBundle_) return std::nullopt;
  return nsBundle_->infoString("CFBundleIdentifier");
}

// Unlike pathForResource, this does not fall back to the index.
std::vector<std::string> QMBundle::pathsForResourcesOfType(std::string_view type, std::string_view directory) const {
  return nsBundle_ ? nsBundle_->pathsForResourcesOfType(type, directory) : std::vector<std::string>{};
}

std::vector<std::string> QMBundle::localizations() const {
  return nsBundle_ ? nsBundle_->localizations() : std::vector<std::string>{};
}

Ref<platform::Dictionary> QMBundle::infoDictionary() const {
  return nsBundle_ ? nsBundle_->infoDictionary() : nullptr;
}

Id QMBundle::objectForInfoDictionaryKey(std::string_view key) const {
  return nsBundle_ ? nsBundle_->objectForInfoDictionaryKey(key) : nullptr;
}

// --- Localisation bundle -----------------------------------------------------------------------

Ref<platform::Bundle> QMLocalizationResourceBundle() {
  Ref<platform::Bundle> main = platform::Bundle::mainBundle();
  Ref<platform::Bundle> app;
  try {
    app = platform::containingAppBundle();
  } catch (const platform::Exception& exception) {
    // Only this one exception is taken to mean that there is no containing app, and app stays
    // null; others go on to the caller.
    if (exception.name() != kMissingAppBundleMockException) throw;
  }

  Ref<platform::Bundle> plugin;
  auto records = socketRecords<FunctionRecord>(0x1F6763EE);
  if (!records.empty()) {
    plugin = XPluginsInvokeFunctionIndex<Ref<platform::Bundle>()>(records[0].function);
  }

  // The app is preferred only when the main bundle has at most one localization. With 2 in main
  // and 30 in the app, main is still chosen.
  Ref<platform::Bundle> result = (main->localizations().size() <= 1 && app) ? app : main;
  // A tie goes to the plug-in's bundle: with 12 localizations each in app and plug-in, the
  // plug-in's is returned.
  if (plugin && plugin->localizations().size() >= result->localizations().size()) result = plugin;
  return result;
}

// --- Directory helpers -------------------------------------------------------------------------

std::optional<std::string> _findOrCreateDirectory(long long directory, unsigned long domainMask,
                                                  Ref<platform::Error>* error) {
  std::vector<std::string> paths;
  bool known = directory == static_cast<long long>(fs::SearchPathDirectory::Documents) ||
               directory == static_cast<long long>(fs::SearchPathDirectory::Caches) ||
               directory == static_cast<long long>(fs::SearchPathDirectory::ApplicationSupport);
  // The number is cast to the enum only after matching one of the three known values. Without the
  // user bit in the mask paths stays empty and the error below is reported; further bits are
  // ignored.
  if (known && (domainMask & kUserDomainMask) != 0) {
    paths = fs::searchPathForDirectoriesInDomains(static_cast<fs::SearchPathDirectory>(directory));
  }
  if (paths.empty()) {
    if (error != nullptr) {
      *error = platform::Error::make(
          kDirectoryLocationErrorDomain, 0,
          platform::dict({{platform::Error::kLocalizedDescriptionKey, "No path found for directory in domain"},
                          {"NSSearchPathDirectory", directory},
                          {"NSSearchPathDomainMask", domainMask}}));
    }
    return std::nullopt;
  }
  // A local error receives the failure, because the caller may pass null for its own.
  Ref<platform::Error> creationError;
  if (!fs::createDirectory(paths.front(), true, &creationError)) {
    if (error != nullptr) *error = creationError;
    return std::nullopt;
  }
  // Success clears the caller's error, so one left from an earlier call is not mistaken for a new
  // failure.
  if (error != nullptr) *error = nullptr;
  return paths.front();
}

std::optional<std::string> cachesDirectory() {
  return _findOrCreateDirectory(static_cast<long long>(fs::SearchPathDirectory::Caches), kUserDomainMask, nullptr);
}

std::optional<std::string> documentsDirectory() {
  return _findOrCreateDirectory(static_cast<long long>(fs::SearchPathDirectory::Documents), kUserDomainMask, nullptr);
}

std::string applicationSupportDirectory() {
  auto base = _findOrCreateDirectory(static_cast<long long>(fs::SearchPathDirectory::ApplicationSupport),
                                     kUserDomainMask, nullptr);
  // Without an executable name in the Info.plist the directory is named after the process, so
  // the result is still the program's own directory rather than the shared base.
  std::string name = platform::Bundle::mainBundle()->infoString("CFBundleExecutable").value_or("");
  if (name.empty()) name = platform::ProcessInfo::processName();
  // When base is nullopt, the helper puts the directory under the temporary one.
  return _findOrCreateSubDirectoryWithoutTrailingSlash(name, base);
}

// Tries base/name, then a new directory in the temporary one, then the temporary directory itself.
// A caller therefore gets a path in every case and cannot tell from the call that a fallback was
// used.
std::string _findOrCreateSubDirectoryWithoutTrailingSlash(std::string_view name,
                                                          const std::optional<std::string>& base) {
  std::string temporary = fs::temporaryDirectory();
  std::string path = fs::appendPathComponent(base ? *base : temporary, name);
  if (!fs::createDirectory(path)) {
    // The fresh UUID makes this path different on each call, so files written there are not found
    // again by asking for the same name.
    path = fs::appendPathComponent(temporary, platform::newUUIDString());
    if (!fs::createDirectory(path)) path = temporary;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Runs on every call and on whichever path was chosen, the fallbacks included.
  fs::setExcludedFromBackup(path, true);
  return path;
}

// The helper strips trailing slashes and this adds one back, so callers can append a file name
// directly.
std::string findOrCreateSubDirectory(std::string_view name, const std::optional<std::string>& base) {
  return _findOrCreateSubDirectoryWithoutTrailingSlash(name, base) + "/";
}

std::string findOrCreateCachesSubDirectory(std::string_view name) {
  return findOrCreateSubDirectory(name, cachesDirectory());
}

std::string findOrCreateApplicationSupportSubDirectory(std::string_view name) {
  // The base is already the program's own directory, so name becomes a level below it.
  return findOrCreateSubDirectory(name, applicationSupportDirectory());
}

// --- Directory enumerator ----------------------------------------------------------------------

std::unique_ptr<KORUDirectoryEnumerator> KORUDirectoryEnumerator::make(const platform::URL& url,
                                                                       std::optional<std::set<int>> fileTypeFilters,
                                                                       int64_t options) {
  std::string path = platform::filePathOfURL(url).value_or("");
  if (path.empty()) return nullptr;  // not a file URL
  auto directory = fs::DirectoryStream::open(path);
  // Null covers a missing directory as well as one that cannot be opened; buildResourceIndex takes
  // both as nothing to list.
  if (!directory) return nullptr;
  // The enumerator keeps a URL object of its own, so the caller's need not outlive this call.
  auto base = platform::URL::withString(url.absoluteString());
  return std::unique_ptr<KORUDirectoryEnumerator>(
      new KORUDirectoryEnumerator(std::move(directory), std::move(base), std::move(fileTypeFilters), options));
}

KORUDirectoryEnumerator::KORUDirectoryEnumerator(std::unique_ptr<fs::DirectoryStream> directory,
                                                 Ref<platform::URL> baseURL, std::optional<std::set<int>> filters,
                                                 int64_t options)
    : directory_(std::move(directory)),
      baseURL_(std::move(baseURL)),
      fileTypeFilters_(std::move(filters)),
      options_(options) {}

// Skipped entries are passed over inside the loop, so null means that the stream has no more to
// give. Subdirectories are returned but not entered.
Ref<platform::URL> KORUDirectoryEnumerator::nextObject() {
  while (auto entry = directory_->next()) {
    // No filter set lets every type through, whereas an empty set lets none through.
    if (fileTypeFilters_ && fileTypeFilters_->count(entry->type) == 0) continue;
    bool dotOrDotDot = entry->name == "." || entry->name == "..";
    if ((options_ & kSkipDotAndDotDot) != 0 && dotOrDotDot) continue;
    // This test also drops "." and "..", whether or not kSkipDotAndDotDot is set.
    if ((options_ & kSkipHiddenFiles) != 0 && entry->name.front() == '.') continue;
    std::string text = baseURL_->absoluteString();
    if (text.empty() || text.back() != '/') text += "/";
    static const platform::CharacterSet allowed = componentAllowed();
    text += platform::percentEncode(entry->name, allowed);
    // A name that makes no URL is skipped, since returning its null would look like the end of the
    // listing.
    if (auto url = platform::URL::withString(text)) return url;
  }
  return nullptr;
}

}  // namespace foundation
