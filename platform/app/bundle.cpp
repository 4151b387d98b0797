// Bundles: the main bundle's location, Info.plist values and resource lookup.
#include "platform/app/bundle.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "platform/app/device.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/formats/property_list.h"
#include "platform/process/executable_path.h"

namespace platform {

namespace {

// Locates the main bundle and answers Info.plist, resource and localized string lookups for bundle
// directories. Constructing a Bundle reads its Info.plist into a dictionary, while resource and
// localisation queries go back to the file system on each call. The main bundle is built lazily
// and cached in a slot that shares this mutex with the configured path. A localized string passes
// through three stages: choosing a localisation, finding the table file, then reading it as a
// property list or as quoted text.
platform::Mutex gMainMutex;
// Null until mainBundle() first builds the object, and null again after setMainBundlePath(). Both
// callers hold gMainMutex while they use the returned reference.
Ref<Bundle>& mainSlot() {
  static auto* slot = new Ref<Bundle>();  // leaked: read until exit
  return *slot;
}
// An empty string means that no path was set, which sends mainBundle() on to the environment
// variable.
std::string& mainPathSlot() {
  static auto* path = new std::string();
  return *path;
}

std::string executableDirectory() {
  const std::string path = executablePath();
  return path.empty() ? "." : fs::deletingLastPathComponent(path);
}

// An empty part passes, so pathForResource can check an absent type the same way. The ".." test is
// on the substring, so "a..b" is refused too.
bool safeComponent(std::string_view part) {
  return part.find("..") == std::string_view::npos && part.find('/') == std::string_view::npos;
}

// Slashes are allowed here, unlike in safeComponent, so a nested folder such as "a/b" can be
// named.
bool safeSubdirectory(std::string_view sub) { return sub.find("..") == std::string_view::npos; }

// Reads of the bundle's Info.plist and strings tables (tens of KiB): regular files of at most the
// cap; a FIFO or a device in their place is no resource, and is never waited on.
constexpr fs::ReadLimits kResourceReadLimits{.maxBytes = 64 << 20};

}  // namespace

Bundle::Bundle(std::string path) : path_(std::move(path)) {
  Id info;
  if (auto bytes = fs::readFile(fs::appendPathComponent(path_, "Info.plist"), kResourceReadLimits))
    info = PropertyListSerialization::propertyListWithData(*bytes);
  // An unread file leaves `info` null, and a plist whose top level is not a dictionary fails the
  // cast. Both end as an empty dictionary, which lets the accessors use info_ without a null
  // check.
  info_ = cast<Dictionary>(info);
  if (!info_) info_ = dict();
}

Ref<Bundle> Bundle::mainBundle() {
  // Held across both the test and the construction, so threads racing on the first call get the
  // same object.
  platform::MutexLock lock(gMainMutex);
  if (!mainSlot()) {
    std::string path = mainPathSlot();
    if (path.empty()) {
      const char* env = std::getenv(kMainBundleEnvironmentVariable);
      // A variable that is set but empty counts as unset.
      path = env && *env ? env : executableDirectory();
    }
    mainSlot() = std::make_shared<Bundle>(path);
  }
  return mainSlot();
}

void Bundle::setMainBundlePath(std::string path) {
  platform::MutexLock lock(gMainMutex);
  mainPathSlot() = std::move(path);
  // Path and cache change under one lock, so the next mainBundle() call builds from the new path.
  mainSlot() = nullptr;
}

Ref<Bundle> Bundle::bundleWithPath(const std::string& path) {
  bool isDir = false;
  if (path.empty() || !fs::fileExists(path, &isDir) || !isDir) return nullptr;
  return std::make_shared<Bundle>(path);
}

std::vector<Ref<Bundle>> Bundle::allFrameworks() {
  std::vector<Ref<Bundle>> out;
  std::string dir = mainBundle()->privateFrameworksPath();
  auto names = fs::contentsOfDirectory(dir);
  // A Frameworks directory that cannot be listed gives an empty result, not an error.
  if (!names) return out;
  for (const std::string& name : *names) {
    if (fs::pathExtension(name) != "framework") continue;
    // bundleWithPath returns null for a plain file that merely has the extension, so such entries
    // are left out.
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
  // Without a requested localisation the alphabetically first one is used: with "de.lproj" and
  // "en.lproj" present, that is "de". User preferences play no part here; localizedStringForKey
  // applies them before calling.
  if (lang.empty()) {
    auto all = localizations();
    if (!all.empty()) lang = all.front();
  }
  // An unusable localisation name only skips the localised directory; the unlocalised search still
  // runs.
  if (!lang.empty() && safeComponent(lang))
    dirs.push_back(fs::appendPathComponent(fs::appendPathComponent(path_, subdirectory), lang + ".lproj"));
  // Pushed second because the loop returns the first existing file, so a localised copy hides the
  // unlocalised one.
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
    // Drops the six characters of ".lproj": "en.lproj" becomes "en".
    out.push_back(name.substr(0, name.size() - 6));
  }
  // preferredLocalizations runs a binary search on this list, and the fallbacks that take front()
  // need a stable choice whatever the listing order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace platform

namespace platform {

namespace {

// The `"key" = "value";` text form of ".strings" files: C comments between entries, the escapes
// \" \\ \n \t \r and \Uxxxx (a UTF-16 unit, written as UTF-8 when it is not a surrogate).
// Unparseable text ends the reading; what was read so far is kept.
class StringsTextReader {
 public:
  explicit StringsTextReader(std::string_view text) : s_(text) {}

  // Scans from the current position to the end instead of stopping at the first match, because a
  // later entry may replace it. Every `break` on malformed text still returns a match found
  // earlier.
  std::optional<std::string> lookup(std::string_view wanted) {
    std::optional<std::string> found;
    for (;;) {
      skipSpaceAndComments();
      if (i_ >= s_.size()) break;
      auto key = quoted();
      if (!key) break;
      skipSpaceAndComments();
      if (i_ >= s_.size() || s_[i_] != '=') break;
      ++i_;
      skipSpaceAndComments();
      auto value = quoted();
      if (!value) break;
      skipSpaceAndComments();
      if (i_ >= s_.size() || s_[i_] != ';') break;
      ++i_;
      // Reached only after the closing ';', so an entry cut off before it never counts.
      if (*key == wanted) found = std::move(value);  // the last entry of a key wins
    }
    return found;
  }

 private:
  void skipSpaceAndComments() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else if (s_.substr(i_, 2) == "//") {
        size_t end = s_.find('\n', i_);
        i_ = end == std::string_view::npos ? s_.size() : end + 1;
      } else if (s_.substr(i_, 2) == "/*") {
        size_t end = s_.find("*/", i_ + 2);
        // An unterminated comment swallows the rest of the text, which ends the lookup normally.
        i_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        break;
      }
    }
  }

  // Three bytes are enough, since four hex digits reach at most 0xFFFF. For example, 0xE9 takes
  // the second branch and becomes C3 A9.
  static void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads one quoted string starting at i_ and leaves i_ just past the closing quote. Gives
  // nullopt when no quote starts here, the text ends first, or a \U escape lacks four hex digits.
  std::optional<std::string> quoted() {
    if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
    ++i_;
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        // Bytes are copied unchanged, so multi-byte UTF-8 passes through: none of its bytes can
        // equal a quote or a backslash.
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'U':
        case 'u': {
          if (i_ + 4 > s_.size()) return std::nullopt;
          unsigned cp = 0;
          for (int k = 0; k < 4; ++k) {
            char h = s_[i_++];
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= unsigned(h - '0');
            else if (h >= 'a' && h <= 'f') cp |= unsigned(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') cp |= unsigned(h - 'A' + 10);
            else return std::nullopt;
          }
          // Each unit is decoded alone, so a surrogate pair written as two escapes yields two
          // U+FFFD characters.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          appendUtf8(out, cp);
          break;
        }
        default: out.push_back(e); break;  // \" \\ and anything else as itself
      }
    }
    return std::nullopt;
  }

  std::string_view s_;
  size_t i_ = 0;
};

std::optional<std::string> lookupInStringsFile(const std::string& path, std::string_view key) {
  auto bytes = fs::readFile(path, kResourceReadLimits);
  if (!bytes) return std::nullopt;
  std::string_view text(*bytes);
  bool looksLikePlist = text.substr(0, 6) == "bplist" || text.find("<plist") != std::string_view::npos ||
                        text.substr(0, 5) == "<?xml";
  // The format is decided once: a file taken for a property list that does not parse as a
  // dictionary gives nullopt and is not retried as text.
  if (looksLikePlist) {
    auto table = cast<Dictionary>(PropertyListSerialization::propertyListWithData(text));
    if (!table) return std::nullopt;
    if (auto value = cast<String>(table->objectForKey(key))) return value->utf8();
    return std::nullopt;
  }
  return StringsTextReader(text).lookup(key);
}

}  // namespace

std::vector<std::string> Bundle::preferredLocalizations() const {
  const std::vector<std::string> available = localizations();
  if (available.empty()) return {};
  auto has = [&](const std::string& name) {
    // Relies on localizations() returning sorted names.
    return std::binary_search(available.begin(), available.end(), name);
  };
  for (std::string language : Locale::preferredLanguages()) {
    for (;;) {
      if (has(language)) return {language};
      size_t dash = language.rfind('-');
      if (dash == std::string::npos) break;
      // "zh-Hant-TW" is tried as "zh-Hant" and then "zh" before the next preferred language gets
      // its turn.
      language.resize(dash);
    }
  }
  if (auto region = infoString("CFBundleDevelopmentRegion"); region && has(*region)) return {*region};
  if (has("en")) return {"en"};
  return {available.front()};
}

std::string Bundle::localizedStringForKey(std::string_view key, std::string_view value,
                                          std::string_view table) const {
  std::string name = table.empty() ? std::string("Localizable") : std::string(table);
  std::vector<std::string> preferred = preferredLocalizations();
  std::string localization = preferred.empty() ? std::string() : preferred.front();
  // Only one file is consulted: if the localised table exists but lacks the key, the unlocalised
  // table is not tried and the fallback below applies.
  if (auto path = pathForResource(name, "strings", {}, localization)) {
    if (auto found = lookupInStringsFile(*path, key)) return *found;
  }
  return value.empty() ? std::string(key) : std::string(value);
}

}  // namespace platform
