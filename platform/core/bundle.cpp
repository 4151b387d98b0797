// Bundles: the main bundle's location, Info.plist values and resource lookup.
#include "platform/core/bundle.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "platform/core/file_system.h"
#include "platform/core/property_list.h"

namespace platform {

namespace {

// Treats a folder as a bundle: the constructor reads its Info.plist once, and key lookups are
// answered from that dictionary, while resource and localization lookups go to the disk on each
// call. mainBundle builds one shared instance on first use and keeps it. gMainMutex guards both
// that instance and the path configured for it; setMainBundlePath drops the instance, so the next
// mainBundle call builds one from the new path.
std::mutex gMainMutex;
Ref<Bundle>& mainSlot() {
  static auto* slot = new Ref<Bundle>();  // leaked: read until exit
  return *slot;
}
std::string& mainPathSlot() {
  static auto* path = new std::string();
  return *path;
}

std::string executableDirectory() {
  char buffer[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the count it returns.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  return fs::deletingLastPathComponent(std::string(buffer, static_cast<size_t>(n)));
}

bool safeComponent(std::string_view part) {
  // ".." is refused anywhere in the text, so a name such as "a..b" is refused too; banning the
  // slash keeps the name within one folder.
  return part.find("..") == std::string_view::npos && part.find('/') == std::string_view::npos;
}

// Slashes are allowed here, so "img/icons" passes; appendPathComponent strips leading ones, which
// keeps "/img" below the bundle.
bool safeSubdirectory(std::string_view sub) { return sub.find("..") == std::string_view::npos; }

}  // namespace

Bundle::Bundle(std::string path) : path_(std::move(path)) {
  Id info;
  if (auto bytes = fs::readFile(fs::appendPathComponent(path_, "Info.plist")))
    info = PropertyListSerialization::propertyListWithData(*bytes);
  info_ = cast<Dictionary>(info);
  // info_ is never null after this, so the key lookups need no check: a missing file or a plist of
  // another class counts as an empty dictionary.
  if (!info_) info_ = dict();
}

Ref<Bundle> Bundle::mainBundle() {
  std::lock_guard<std::mutex> lock(gMainMutex);
  if (!mainSlot()) {
    std::string path = mainPathSlot();
    if (path.empty()) {
      const char* env = std::getenv(kMainBundleEnvironmentVariable);
      path = env && *env ? env : executableDirectory();
    }
    mainSlot() = std::make_shared<Bundle>(path);
  }
  return mainSlot();
}

void Bundle::setMainBundlePath(std::string path) {
  std::lock_guard<std::mutex> lock(gMainMutex);
  mainPathSlot() = std::move(path);
  mainSlot() = nullptr;
}

Ref<Bundle> Bundle::bundleWithPath(const std::string& path) {
  bool isDir = false;
  // Checked first because the constructor takes any path and would give a bundle with no values.
  if (path.empty() || !fs::fileExists(path, &isDir) || !isDir) return nullptr;
  return std::make_shared<Bundle>(path);
}

std::vector<Ref<Bundle>> Bundle::allFrameworks() {
  std::vector<Ref<Bundle>> out;
  std::string dir = mainBundle()->privateFrameworksPath();
  auto names = fs::contentsOfDirectory(dir);
  if (!names) return out;
  for (const std::string& name : *names) {
    if (fs::pathExtension(name) != "framework") continue;
    if (auto b = bundleWithPath(fs::appendPathComponent(dir, name))) out.push_back(b);
  }
  return out;
}

std::string Bundle::builtInPlugInsPath() const { return fs::appendPathComponent(path_, "PlugIns"); }
std::string Bundle::privateFrameworksPath() const { return fs::appendPathComponent(path_, "Frameworks"); }

std::string Bundle::bundleIdentifier() const { return infoString("CFBundleIdentifier").value_or(""); }

Id Bundle::objectForInfoDictionaryKey(std::string_view key) const { return info_->objectForKey(key); }

std::optional<std::string> Bundle::infoString(std::string_view key) const {
  if (auto s = cast<String>(info_->objectForKey(key))) return s->utf8();
  return std::nullopt;
}

std::optional<std::string> Bundle::pathForResource(std::string_view name, std::string_view type,
                                                   std::string_view subdirectory,
                                                   std::string_view localization) const {
  if (name.empty() || !safeComponent(name) || !safeComponent(type) || !safeSubdirectory(subdirectory))
    return std::nullopt;
  std::string file(name);
  if (!type.empty()) file.append(".").append(type);
  std::vector<std::string> dirs;
  std::string lang(localization);
  // Without a requested language the first in sorted order is taken: with de.lproj and en.lproj
  // that is "de".
  if (lang.empty()) {
    auto all = localizations();
    if (!all.empty()) lang = all.front();
  }
  // The localized folder is searched before the plain one, so its copy wins. A language that fails
  // the check only loses this folder; the plain one is still tried.
  if (!lang.empty() && safeComponent(lang))
    dirs.push_back(fs::appendPathComponent(fs::appendPathComponent(path_, subdirectory), lang + ".lproj"));
  dirs.push_back(fs::appendPathComponent(path_, subdirectory));
  for (const std::string& dir : dirs) {
    std::string candidate = fs::appendPathComponent(dir, file);
    if (fs::fileExists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> Bundle::pathsForResourcesOfType(std::string_view type, std::string_view subdirectory) const {
  std::vector<std::string> out;
  if (!safeSubdirectory(subdirectory)) return out;
  std::string dir = fs::appendPathComponent(path_, subdirectory);
  auto names = fs::contentsOfDirectory(dir);
  if (!names) return out;
  for (const std::string& name : *names) {
    if (!type.empty() && fs::pathExtension(name) != type) continue;
    out.push_back(fs::appendPathComponent(dir, name));
  }
  return out;
}

std::vector<std::string> Bundle::localizations() const {
  std::vector<std::string> out;
  auto names = fs::contentsOfDirectory(path_);
  if (!names) return out;
  for (const std::string& name : *names) {
    if (fs::pathExtension(name) != "lproj") continue;
    // 6 is the length of ".lproj": "en.lproj" gives "en".
    out.push_back(name.substr(0, name.size() - 6));
  }
  // Directory order is arbitrary; pathForResource takes the front entry and needs it to be the
  // same on each run.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace platform
