// Choosing and expanding localisation bundles; contract in localization_bundles.h.
#include "localisation/localization_bundles.h"

#include <map>
#include <mutex>
#include <optional>

#include "foundation/process_environment.h"
#include "localisation/i18n_context.h"
#include "platform/app/container_folders.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "session/trace_scope.h"
#include "support/zstd/zstd_errors.h"
#include "support/zstd/zstd_stream.h"

namespace fs = platform::fs;
using platform::Bundle;
using platform::Ref;

namespace {

struct Cache {
  platform::Mutex mutex;
  // bundle key → identifier → chosen bundle (null: the bundle has none for that identifier)
  std::map<std::string, std::map<std::string, Ref<Bundle>>> entries;
  std::optional<std::string> versionKey;
};

Cache& cache() {
  static auto* shared = new Cache;
  return *shared;
}

// One path component that stays inside its directory.
bool safeComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string bundleKey(const Bundle& bundle) {
  return bundle.bundlePath().empty() ? std::string("mainBundle") : "file://" + bundle.bundlePath() + "/";
}

std::string describeOrNull(const Ref<platform::String>& text) { return text ? text->utf8() : "(null)"; }

struct InflateSink {
  std::string out;
  bool overCap = false;
};

bool appendCapped(void* userData, const void* bytes, std::size_t size) {
  auto* sink = static_cast<InflateSink*>(userData);
  if (sink->out.size() + size > kKVLocaleMaxInflatedFileSize) {
    sink->overCap = true;
    return false;
  }
  sink->out.append(static_cast<const char*>(bytes), size);
  return true;
}

// Inflates one ".zst" file; nullopt on a corrupt or truncated file or one over the cap.
std::optional<std::string> inflate(const std::string& path) {
  // Compressed, never larger than what it may inflate to; a regular file only (a FIFO or a device
  // in a bundle is never waited on).
  auto compressed = fs::readFile(path, {.maxBytes = kKVLocaleMaxInflatedFileSize});
  if (!compressed) return std::nullopt;
  InflateSink sink;
  zstd::zstdOutputSink output{&appendCapped, &sink};
  std::size_t result = zstd::zstdDecompressAll(compressed->data(), compressed->size(), output);
  if (zstd::zstdIsErrorCode(result) || sink.overCap) return std::nullopt;
  return std::move(sink.out);
}

// Expands the compressed localisation bundle at `source` into
// <locales>/<version>/<identifier>.lproj; null when it holds no ".zst" file or any step fails.
Ref<Bundle> expand(const std::string& source, const std::string& locales, const std::string& version,
                   const std::string& identifier) {
  session::TraceScope scope("KVLocaleDecompression");
  const std::string versionDir = fs::appendPathComponent(locales, version);
  const std::string target = fs::appendPathComponent(versionDir, identifier + ".lproj");
  bool isDirectory = false;
  if (fs::fileExists(target, &isDirectory) && isDirectory) {
    auto names = fs::contentsOfDirectory(target);
    if (names && !names->empty()) return Bundle::bundleWithPath(target);
  }
  if (auto entries = fs::contentsOfDirectory(locales)) {  // expansions of other app versions
    for (const std::string& name : *entries)
      if (name != version) (void)fs::removeItem(fs::appendPathComponent(locales, name));
  }
  auto files = fs::contentsOfDirectory(source);
  if (!files) return nullptr;
  bool anyCompressed = false;
  for (const std::string& name : *files) anyCompressed = anyCompressed || fs::pathExtension(name) == "zst";
  if (!anyCompressed) return nullptr;

  const std::string temporary = target + "_tmp";
  if (fs::fileExists(temporary)) (void)fs::removeItem(temporary);
  if (!fs::createDirectory(temporary, true)) return nullptr;
  for (const std::string& name : *files) {
    const std::string from = fs::appendPathComponent(source, name);
    std::optional<std::string> bytes;
    std::string outName = name;
    if (fs::pathExtension(name) == "zst") {
      bytes = inflate(from);
      outName = name.substr(0, name.size() - 4);
    } else {
      bytes = fs::readFile(from, {.maxBytes = kKVLocaleMaxInflatedFileSize});
    }
    if (!bytes || outName.empty()) return nullptr;
    if (!fs::writeFile(fs::appendPathComponent(temporary, outName), *bytes, true)) return nullptr;
  }
  if (fs::fileExists(target)) (void)fs::removeItem(target);  // an empty leftover
  if (!fs::moveItem(temporary, target)) return nullptr;
  return Bundle::bundleWithPath(target);
}

}  // namespace

Ref<Bundle> KVCoreLocaleLocalizationBundleForIdentifier(const Ref<Bundle>& bundle, const std::string& identifier) {
  if (!bundle) return nullptr;
  Cache& c = cache();
  platform::MutexLock lock(c.mutex);
  auto& perIdentifier = c.entries[bundleKey(*bundle)];
  if (auto it = perIdentifier.find(identifier); it != perIdentifier.end()) return it->second;

  Ref<Bundle> chosen;
  if (safeComponent(identifier)) {
    const std::string path = fs::appendPathComponent(bundle->resourcePath(), identifier + ".lproj");
    bool isDirectory = false;
    if (fs::fileExists(path, &isDirectory) && isDirectory) chosen = Bundle::bundleWithPath(path);
  }
  if (chosen && identifier != "en") {
    if (!c.versionKey)
      c.versionKey = describeOrNull(foundation::KVAppVersionString()) + "_" +
                     describeOrNull(foundation::QMMainBundleVersion());
    // The version key names a directory: a key that would leave the locales directory is not
    // used, and the bundle stays as shipped.
    if (safeComponent(*c.versionKey)) {
      const std::string locales = fs::appendPathComponent(fs::documentsDirectory(), "locales");
      if (auto expanded = expand(chosen->bundlePath(), locales, *c.versionKey, identifier)) chosen = expanded;
    }
  }
  perIdentifier[identifier] = chosen;
  return chosen;
}

Ref<Bundle> KVCoreLocaleGetLocalizationBundleFromBundleGivenI18NContext(const Ref<Bundle>& bundle,
                                                                         const Ref<KORUI18NContext>& context,
                                                                         std::string* matchedIdentifier) {
  session::TraceScope scope("KVCoreLocaleGetLocalizationBundleFromBundleGivenI18NContext");
  Ref<KORUI18NContext> in = context ? context : KORUI18NContext::currentContext();
  for (const std::string& identifier : in->allDerivativeLanguageIdentifiers(true)) {
    if (auto found = KVCoreLocaleLocalizationBundleForIdentifier(bundle, identifier)) {
      if (matchedIdentifier) *matchedIdentifier = identifier;
      return found;
    }
  }
  if (matchedIdentifier) matchedIdentifier->clear();
  return nullptr;
}

void KVCoreLocaleResetLocalizationBundlesForTesting() {
  Cache& c = cache();
  platform::MutexLock lock(c.mutex);
  c.entries.clear();
  c.versionKey.reset();
}
