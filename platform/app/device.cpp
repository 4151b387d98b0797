// Device and locale facts of this host; contract in device.h.
#include "platform/app/device.h"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "platform/base/mutex.h"
#include "platform/process/process_info.h"

namespace platform {

namespace {

// Answers questions about the device, screen and locale. The settable facts share this one locked
// struct: an empty optional means not set, so setting nullopt uncovers the next source, which is
// an environment variable and then a default, a host fact or another getter's answer. Environment
// variables are read again whenever a getter falls through to them, while uname's answer is kept
// after the first call. The idiom falls back to the model name, and the preferred languages to the
// current locale.
struct Overrides {
  platform::Mutex mutex;
  std::optional<std::string> model, productName, osBuild, locale;
  std::optional<UserInterfaceIdiom> idiom;
  std::optional<Screen::Metrics> screen;
  std::optional<std::vector<std::string>> preferredLanguages;
};

Overrides& overrides() {
  // Never deleted, so code that runs during exit can still read or set a value.
  static auto* shared = new Overrides;
  return *shared;
}

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to empty text counts as unset, so the caller moves on to its next source.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The member pointer picks the field, so one function serves fields of every type. The result is a
// copy made under the lock, which a later set on another thread cannot change.
template <class T>
std::optional<T> overridden(std::optional<T> Overrides::*field) {
  Overrides& o = overrides();
  platform::MutexLock lock(o.mutex);
  return o.*field;
}

template <class T>
void setOverride(std::optional<T> Overrides::*field, std::optional<T> value) {
  Overrides& o = overrides();
  platform::MutexLock lock(o.mutex);
  o.*field = std::move(value);
}

}  // namespace

std::string Device::model() {
  if (auto set = overridden(&Overrides::model)) return *set;
  return environmentValue(kModelEnvironmentVariable).value_or("iPhone");
}

void Device::setModel(std::optional<std::string> model) { setOverride(&Overrides::model, std::move(model)); }

UserInterfaceIdiom Device::userInterfaceIdiom() {
  if (auto set = overridden(&Overrides::idiom)) return *set;
  // Goes through model(), so setting the model to "iPad" also changes the idiom while none is set.
  // The tests below match prefixes: "iPad Pro" gives Pad too.
  std::string name = model();
  if (name.rfind("iPad", 0) == 0) return UserInterfaceIdiom::Pad;
  if (name.rfind("Apple TV", 0) == 0) return UserInterfaceIdiom::TV;
  return UserInterfaceIdiom::Phone;
}

void Device::setUserInterfaceIdiom(std::optional<UserInterfaceIdiom> idiom) {
  setOverride(&Overrides::idiom, idiom);
}

std::string Device::systemVersion() {
  OperatingSystemVersion v = ProcessInfo::operatingSystemVersion();
  std::string out = std::to_string(v.majorVersion) + "." + std::to_string(v.minorVersion);
  if (v.patchVersion != 0) out += "." + std::to_string(v.patchVersion);
  return out;
}

std::optional<std::string> Device::hardwareProductName() {
  if (auto set = overridden(&Overrides::productName)) return set;
  return environmentValue(kHardwareModelEnvironmentVariable);
}

void Device::setHardwareProductName(std::optional<std::string> name) {
  setOverride(&Overrides::productName, std::move(name));
}

namespace {

// The machine and the kernel's release, asked once: neither changes while the process runs.
struct SystemNames {
  bool known = false;
  std::string machine;
  std::string release;
};

const SystemNames& systemNames() {
  // The language runs this initialiser once even when threads race. A failed uname is kept as
  // well: known stays false and both names stay empty for the rest of the process.
  static const SystemNames names = [] {
    utsname read{};
    if (::uname(&read) != 0) return SystemNames{};
    return SystemNames{true, read.machine, read.release};
  }();
  return names;
}

}  // namespace

std::string Device::hardwareMachine() { return systemNames().machine; }

std::optional<std::string> Device::operatingSystemBuild() {
  if (auto set = overridden(&Overrides::osBuild)) return set;
  if (auto fromEnvironment = environmentValue(kOSBuildEnvironmentVariable)) return fromEnvironment;
  // The nearest thing this host has to a build code is the kernel's release.
  const SystemNames& names = systemNames();
  if (!names.known || names.release.empty()) return std::nullopt;
  return names.release;
}

void Device::setOperatingSystemBuild(std::optional<std::string> build) {
  setOverride(&Overrides::osBuild, std::move(build));
}

std::string Locale::currentLocaleIdentifier() {
  if (auto set = overridden(&Overrides::locale)) return *set;
  std::optional<std::string> value;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // An empty LC_ALL does not end the search; LC_MESSAGES and then LANG are still tried.
    if ((value = environmentValue(name))) break;
  }
  std::string identifier = value.value_or("");
  // Cuts the encoding and modifier: "de_DE@euro" becomes "de_DE". "C.UTF-8" becomes "C", so the
  // cut must come before the test below. With neither mark, npos keeps the whole text.
  identifier = identifier.substr(0, identifier.find_first_of(".@"));
  if (identifier.empty() || identifier == "C" || identifier == "POSIX") return "en_US_POSIX";
  return identifier;
}

void Locale::setCurrentLocaleIdentifier(std::optional<std::string> identifier) {
  setOverride(&Overrides::locale, std::move(identifier));
}

std::vector<std::string> Locale::preferredLanguages() {
  if (auto set = overridden(&Overrides::preferredLanguages)) return *set;
  std::vector<std::string> out;
  if (auto list = environmentValue(kPreferredLanguagesEnvironmentVariable)) {
    size_t start = 0;
    // For "en_US, ,fr" (size 10) the items start at 0, 6 and 8 and give "en-US", a dropped blank
    // and "fr"; start then becomes 11 and the loop ends.
    while (start <= list->size()) {
      size_t end = list->find(',', start);
      if (end == std::string::npos) end = list->size();
      std::string item = list->substr(start, end - start);
      item.erase(0, item.find_first_not_of(" \t"));
      // For an all-blank item the erase above has already emptied it; here npos + 1 wraps to 0,
      // which is a valid position in an empty string.
      item.erase(item.find_last_not_of(" \t") + 1);
      std::replace(item.begin(), item.end(), '_', '-');
      if (!item.empty()) out.push_back(std::move(item));
      start = end + 1;
    }
  }
  if (out.empty()) {
    std::string current = currentLocaleIdentifier();
    // Keeps what precedes the first separator: "en_US_POSIX" gives "en".
    out.push_back(current.substr(0, current.find_first_of("_-")));
  }
  return out;
}

void Locale::setPreferredLanguages(std::optional<std::vector<std::string>> languages) {
  setOverride(&Overrides::preferredLanguages, std::move(languages));
}

std::optional<Screen::Metrics> Screen::parse(std::string_view text) {
  const size_t x = text.find('x');
  const size_t at = text.find('@');
  // Refusing an "@" before the "x" keeps the length at - x - 1 below from wrapping around. In
  // "390x844@2", x is 3 and at is 7, so the height is the 3 characters from index 4.
  if (x == std::string_view::npos || at == std::string_view::npos || at < x) return std::nullopt;
  auto number = [](std::string_view part) -> std::optional<double> {
    double value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // check is what rejects "390pt".
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    // from_chars also accepts "inf" and "nan", hence the finite test.
    if (!std::isfinite(value) || value <= 0) return std::nullopt;
    return value;
  };
  auto width = number(text.substr(0, x));
  auto height = number(text.substr(x + 1, at - x - 1));
  auto scale = number(text.substr(at + 1));
  if (!width || !height || !scale) return std::nullopt;
  return Metrics{*width, *height, *scale};
}

Screen::Metrics Screen::mainScreen() {
  if (auto set = overridden(&Overrides::screen)) return *set;
  if (auto value = environmentValue(kScreenEnvironmentVariable)) {
    if (auto parsed = parse(*value)) return *parsed;
  }
  return {};
}

void Screen::setMainScreen(std::optional<Metrics> metrics) { setOverride(&Overrides::screen, metrics); }

}  // namespace platform
