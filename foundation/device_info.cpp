// Hardware identifier tables, build facts and the build-number history; contracts in
// device_info.h.
#include "foundation/device_info.h"

#include <mutex>

#include "platform/app/bundle.h"
#include "platform/app/container_folders.h"
#include "platform/app/device.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/notification_center.h"
#include "platform/files/file_system.h"
#include "platform/formats/property_list.h"
#include "platform/process/diagnostics.h"

namespace foundation {

using ::platform::Id;
using ::platform::Ref;

namespace {

// One row of the lookup behind `platformTypeForIdentifier`. Several keys may share a code:
// "iPad3,1", "iPad3,2" and "iPad3,3" all give 57, so a code cannot be turned back into one
// identifier.
struct PlatformKey {
  const char* key;
  int64_t code;
  // Exact rows keep a short key from claiming longer identifiers: "iPad13,1" is exact, so
  // "iPad13,16" passes it by and reaches its own row with 77 instead of stopping at 76. A prefix
  // row such as "iPhone6" takes "iPhone6,1" and "iPhone6,2" alike.
  bool exact;
};

// Tested in this order; the first match wins. Exact keys come before the prefixes that would
// otherwise swallow them (e.g. "iPad3,4" exact before the catch-all "iPad"), and the order of
// the prefix keys matters ("iPhone9,1" also matches "iPhone9,10").
constexpr PlatformKey kPlatformKeys[] = {
    {"iFPGA", 106, true},
    {"iPhone1,1", 1, true},
    {"iPhone1,2", 2, true},
    {"iPhone2,1", 3, true},
    {"iPhone3", 4, false},
    {"iPhone4", 5, false},
    {"iPhone5,1", 6, false},
    {"iPhone5,2", 6, false},
    {"iPhone5,3", 7, false},
    {"iPhone5,4", 7, false},
    {"iPhone6", 8, false},
    {"iPhone7,2", 9, false},
    {"iPhone7,1", 10, false},
    {"iPhone8,1", 11, false},
    {"iPhone8,2", 12, false},
    {"iPhone8,4", 13, false},
    {"iPhone9,1", 14, false},
    {"iPhone9,3", 14, false},
    {"iPhone9,2", 15, false},
    {"iPhone9,4", 15, false},
    {"iPhone10,1", 16, false},
    {"iPhone10,4", 16, false},
    {"iPhone10,2", 17, false},
    {"iPhone10,5", 17, false},
    {"iPhone10,3", 18, false},
    {"iPhone10,6", 18, false},
    {"iPhone11,2", 19, false},
    {"iPhone11,4", 20, false},
    {"iPhone11,6", 20, false},
    {"iPhone11,8", 21, false},
    {"iPhone12,1", 22, false},
    {"iPhone12,3", 23, false},
    {"iPhone12,5", 24, false},
    {"iPhone12,8", 25, false},
    {"iPhone13,1", 26, false},
    {"iPhone13,2", 27, false},
    {"iPhone13,3", 28, false},
    {"iPhone13,4", 29, false},
    {"iPhone14,4", 30, false},
    {"iPhone14,5", 31, false},
    {"iPhone14,2", 32, false},
    {"iPhone14,3", 33, false},
    {"iPhone14,6", 34, false},
    {"iPhone14,7", 35, false},
    {"iPhone14,8", 36, false},
    {"iPhone15,2", 37, false},
    {"iPhone15,3", 38, false},
    {"iPhone15,4", 39, false},
    {"iPhone15,5", 40, false},
    {"iPhone16,1", 41, false},
    {"iPhone16,2", 42, false},
    {"iPhone17,3", 43, false},
    {"iPhone17,4", 44, false},
    {"iPhone17,1", 45, false},
    {"iPhone17,2", 46, false},
    {"iPhone17,5", 47, false},
    {"iPod1", 48, false},
    {"iPod2", 49, false},
    {"iPod3", 50, false},
    {"iPod4", 51, false},
    {"iPod5", 52, false},
    {"iPod7", 53, false},
    {"iPod9", 54, false},
    {"iPad1,1", 55, false},
    {"iPad2,1", 56, false},
    {"iPad2,2", 56, false},
    {"iPad2,3", 56, false},
    {"iPad2,4", 56, false},
    {"iPad3,1", 57, false},
    {"iPad3,2", 57, false},
    {"iPad3,3", 57, false},
    {"iPad3,4", 58, true},
    {"iPad3,5", 58, true},
    {"iPad3,6", 58, true},
    {"iPad2,5", 66, true},
    {"iPad2,6", 66, true},
    {"iPad2,7", 66, true},
    {"iPad4,1", 73, false},
    {"iPad4,2", 73, false},
    {"iPad4,3", 73, false},
    {"iPad4,4", 67, true},
    {"iPad4,5", 67, true},
    {"iPad4,6", 67, true},
    {"iPad5,3", 74, false},
    {"iPad5,4", 74, false},
    {"iPad4,7", 68, true},
    {"iPad4,8", 68, true},
    {"iPad4,9", 68, true},
    {"iPad5,1", 69, false},
    {"iPad5,2", 69, false},
    {"iPad6,7", 82, false},
    {"iPad6,8", 82, false},
    {"iPad6,3", 89, false},
    {"iPad6,4", 89, false},
    {"iPad6,11", 59, true},
    {"iPad6,12", 59, true},
    {"iPad7,3", 90, true},
    {"iPad7,4", 90, true},
    {"iPad7,1", 83, true},
    {"iPad7,2", 83, true},
    {"iPad7,5", 60, true},
    {"iPad7,6", 60, true},
    {"iPad8,1", 91, true},
    {"iPad8,2", 91, true},
    {"iPad8,3", 91, true},
    {"iPad8,4", 91, true},
    {"iPad8,5", 84, true},
    {"iPad8,6", 84, true},
    {"iPad8,7", 84, true},
    {"iPad8,8", 84, true},
    {"iPad11,3", 75, true},
    {"iPad11,4", 75, true},
    {"iPad11,1", 70, false},
    {"iPad11,2", 70, false},
    {"iPad7,11", 61, true},
    {"iPad7,12", 61, true},
    {"iPad8,9", 92, true},
    {"iPad8,10", 92, true},
    {"iPad8,11", 85, true},
    {"iPad8,12", 85, true},
    {"iPad11,6", 62, true},
    {"iPad11,7", 62, true},
    {"iPad13,1", 76, true},
    {"iPad13,2", 76, true},
    {"iPad13,4", 93, true},
    {"iPad13,5", 93, true},
    {"iPad13,6", 93, true},
    {"iPad13,7", 93, true},
    {"iPad13,8", 86, true},
    {"iPad13,9", 86, true},
    {"iPad13,10", 86, true},
    {"iPad13,11", 86, true},
    {"iPad12,1", 63, true},
    {"iPad12,2", 63, true},
    {"iPad14,1", 71, true},
    {"iPad14,2", 71, true},
    {"iPad13,16", 77, true},
    {"iPad13,17", 77, true},
    {"iPad13,18", 64, true},
    {"iPad13,19", 64, true},
    {"iPad14,3", 94, true},
    {"iPad14,4", 94, true},
    {"iPad14,5", 87, true},
    {"iPad14,6", 87, true},
    {"iPad14,8", 78, true},
    {"iPad14,9", 78, true},
    {"iPad14,10", 80, true},
    {"iPad14,11", 80, true},
    {"iPad16,3", 95, true},
    {"iPad16,4", 95, true},
    {"iPad16,5", 88, true},
    {"iPad16,6", 88, true},
    {"iPad16,1", 72, true},
    {"iPad16,2", 72, true},
    {"iPad15,3", 79, true},
    {"iPad15,4", 79, true},
    {"iPad15,5", 81, true},
    {"iPad15,6", 81, true},
    {"iPad15,7", 65, true},
    {"iPad15,8", 65, true},
    {"AppleTV2", 96, false},
    {"AppleTV3", 97, false},
    {"AppleTV5", 98, false},
    {"AppleTV6", 99, false},
    {"AppleTV11", 100, false},
    {"AppleTV14", 101, false},
    {"iPhone", 102, false},
    {"iPod", 103, false},
    {"iPad", 104, false},
    {"AppleTV", 105, false},
};

// Treats an empty product name like a missing one, so the machine name takes over in both cases.
// It reads anew on every call; `UIDeviceHardware::platform` is what holds on to the result.
std::string readPlatformIdentifier() {
  if (auto product = ::platform::Device::hardwareProductName(); product && !product->empty()) return *product;
  return ::platform::Device::hardwareMachine();
}

// Puts the separator only between parts: {"12", "11"} with ", " gives "12, 11", a single part
// comes back alone, and an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Turns every failure into an empty list, so callers cannot tell a missing file from a refused or
// corrupt one. `kVersionHistoryLimit` is not applied here: a longer stored list comes back whole,
// in file order.
std::vector<std::string> readHistory(const std::string& path) {
  std::vector<std::string> history;
  // A list of a few device descriptions; a larger file is refused, never read.
  constexpr uint64_t kMaxHistoryFileBytes = 1 << 20;
  ::platform::Ref<::platform::Error> readError;
  // The cap is 1 << 20 = 1048576 bytes; a handful of ordinary build numbers stays far below it.
  auto bytes = ::platform::fs::readFile(
      path, {.maxBytes = kMaxHistoryFileBytes, .finalLink = ::platform::fs::FinalLink::refuse}, &readError);
  // Before the first history is written there is no file, so this branch is also the ordinary
  // start and must not become fatal.
  if (!bytes) {
    ::platform::reportRefusedRead(path, readError);
    return history;
  }
  auto array = ::platform::cast<::platform::Array>(::platform::PropertyListSerialization::propertyListWithData(*bytes));
  // The cast yields null both for bytes that do not parse and for a property list whose root is
  // not an array, so one test covers both.
  if (!array) return history;
  for (const Id& entry : array->objects()) {
    // Entries of another type are skipped one at a time: an array of "12", the number 7 and "11"
    // reads as {"12", "11"}.
    if (auto text = ::platform::cast<::platform::String>(entry)) history.push_back(text->utf8());
  }
  return history;
}

// Serialises before it touches the disk, so a list that cannot be encoded returns false with the
// old file as it was.
bool writeHistory(const std::string& path, const std::vector<std::string>& history) {
  auto array = ::platform::marr();
  for (const std::string& build : history) array->addObject(::platform::str(build));
  auto data = ::platform::PropertyListSerialization::dataWithPropertyList(
      array, ::platform::PropertyListSerialization::Format::XML);
  if (!data) return false;
  (void)::platform::fs::createDirectory(::platform::fs::deletingLastPathComponent(path));
  (void)::platform::fs::removeAbandonedTemporaryFiles(path);  // of writers killed midway
  // Only this write decides the result: the outcomes of the two preparing steps are dropped, and a
  // directory that could not be created shows up as a failed write. The view borrows the bytes of
  // `data`, which must stay alive until the call returns.
  return ::platform::fs::writeFile(
      path, std::string_view(reinterpret_cast<const char*>(data->bytes().data()), data->bytes().size()));
}

// Only builds the path. The directory is created later by `writeHistory`, and so only when the
// history changes.
std::string historyPath() {
  auto documents = ::platform::fs::searchPathForDirectoriesInDomains(::platform::fs::SearchPathDirectory::Documents);
  // The search path always names one directory here; without one the file lands in the
  // temporary directory, which still lets the dictionary be filled.
  std::string base = documents.empty() ? ::platform::fs::temporaryDirectory() : documents.front();
  return ::platform::fs::appendPathComponent(base, kVersionHistoryFileName);
}

const char* deviceKind(::platform::UserInterfaceIdiom idiom) {
  // The raw number is switched on so that 4, which the platform leaves unused, can be a case as
  // well.
  switch (static_cast<long long>(idiom)) {
    case 0:  // phone
    case 4:  // the value after CarPlay, unused by the platform; reported as a phone
      return "iPhone";
    case 1:
      return "iPad";
    default:
      return "Unknown";
  }
}

}  // namespace

// --- UIDevice(Hardware) ------------------------------------------------------------------------

std::string UIDeviceHardware::platform() {
  // The language runs this initialiser once, and concurrent first callers wait for it. Later calls
  // copy the same string, so the platform code derived from it cannot change while the process
  // runs.
  static const std::string identifier = readPlatformIdentifier();
  return identifier;
}

int64_t UIDeviceHardware::platformType() { return platformTypeForIdentifier(platform()); }

int64_t UIDeviceHardware::deviceFamily() {
  // The model is passed every time, though it changes the result only for simulator identifiers
  // such as "x86_64".
  return deviceFamilyForIdentifier(platform(), ::platform::Device::model());
}

// Walks the table from the top. "iPhone14,2" matches no earlier key and stops at its own row with
// 32; an unlisted "iPhone99,1" runs on to the catch-all "iPhone" and gives 102; "x86_64" matches
// nothing and gives 0.
int64_t UIDeviceHardware::platformTypeForIdentifier(std::string_view identifier) {
  for (const PlatformKey& key : kPlatformKeys) {
    std::string_view k(key.key);
    if (key.exact ? identifier == k : identifier.starts_with(k)) return key.code;
  }
  return 0;
}

// Works from the identifier's text and not from `kPlatformKeys`, so an unlisted "iPhone99,1" still
// gets its family, while "iFPGA", which has a table code, is of unknown family. None of the four
// prefixes begins another, so their order has no effect.
int64_t UIDeviceHardware::deviceFamilyForIdentifier(std::string_view identifier, std::string_view model) {
  if (identifier.starts_with("iPhone")) return KVDeviceFamilyiPhone;
  if (identifier.starts_with("iPod")) return KVDeviceFamilyiPod;
  if (identifier.starts_with("iPad")) return KVDeviceFamilyiPad;
  if (identifier.starts_with("AppleTV")) return KVDeviceFamilyAppleTV;
  // "x86_64" ends in "64", so the suffix test alone would miss it; "i386" is caught by the suffix.
  // "arm64" passes neither test and falls through to unknown.
  if (identifier.ends_with("86") || identifier == "x86_64") {
    return model.starts_with("iPad") ? KVDeviceFamilyiPad : KVDeviceFamilyiPhone;
  }
  return KVDeviceFamilyUnknown;
}

// --- Build facts -------------------------------------------------------------------------------

std::optional<std::string> KVOperatingSystemBuild() {
  // Absence is kept too: if the first read gives nullopt, later calls return nullopt without
  // asking the system again, unlike `KVBundleVersionString`.
  static const std::optional<std::string> build = ::platform::Device::operatingSystemBuild();
  return build;
}

std::optional<std::string> KVBundleVersionString() {
  static platform::Mutex mutex;
  static std::optional<std::string> cached;
  // The lock covers the test, the read and the copy that is returned, so no caller copies `cached`
  // while another assigns it. Callers arriving during the bundle read wait for it.
  platform::MutexLock lock(mutex);
  // A nullopt result leaves `cached` empty, which is what makes the next call try again. An empty
  // version string counts as found and is kept.
  if (!cached) cached = ::platform::Bundle::mainBundle()->infoString("CFBundleVersion");
  return cached;
}

// Looks at the front entry only, so a build that comes back after another one is listed a second
// time: {"9", "8"} with "8" becomes {"8", "9", "8"}.
std::vector<std::string> KVUpdateBuildNumberHistory(const std::string& path, const std::string& currentBuild) {
  std::vector<std::string> history = readHistory(path);
  // A relaunch of the same build ends here, without a write.
  if (!history.empty() && history.front() == currentBuild) return history;
  history.insert(history.begin(), currentBuild);
  // Cuts from the back, where the oldest entries stand: {"9", "8", "7", "6", "5"} with "10" grows
  // to six and ends as {"10", "9", "8", "7", "6"}.
  if (history.size() > kVersionHistoryLimit) history.resize(kVersionHistoryLimit);
  // A failed write leaves the old file; the history reported is still the current one.
  (void)writeHistory(path, history);
  return history;
}

// Filling the dictionary has a side effect on disk: a new build number is written to the history
// file first, so that the reported history already includes it.
void KVFillBuildAndDeviceInfo(const Id& /*ignored*/, ::platform::MutableDictionary& info) {
  std::string path = historyPath();
  std::optional<std::string> build = KVBundleVersionString();
  // Without a build number there is nothing to put in front: report what is stored.
  std::vector<std::string> history = build ? KVUpdateBuildNumberHistory(path, *build) : readHistory(path);

  std::optional<std::string> osBuild = KVOperatingSystemBuild();
  // Null carries a missing build on to `setOrRemove`, so both build keys end up absent instead of
  // holding an empty string.
  Ref<::platform::String> osBuildText = osBuild ? ::platform::str(*osBuild) : nullptr;
  auto bundleIdentifier = ::platform::Bundle::mainBundle()->infoString("CFBundleIdentifier");

  info.setObject(::platform::str("dev"), "branch_name");
  info.setObject(::platform::str(join(history, ", ")), "build_number_history");
  // A missing identifier becomes an empty string, so readers must test this key for emptiness, not
  // absence. The joined history above behaves the same way when it has no entries.
  info.setObject(::platform::str(bundleIdentifier.value_or("")), "bundle_id");
  info.setOrRemove(osBuildText, ::platform::str("ios_build_number"));
  info.setOrRemove(osBuildText, ::platform::str("m_os_build_version"));
  info.setObject(::platform::str("18.4.0"), "m_target_sdk_version");
  info.setObject(::platform::str(::platform::Device::systemVersion()), "ios_version");
  info.setObject(::platform::str(deviceKind(::platform::Device::userInterfaceIdiom())), "device");
  info.setObject(::platform::str(UIDeviceHardware::platform()), "device_platform");
  info.setObject(::platform::str(::platform::Device::model()), "device_model");
  info.setObject(::platform::str(::platform::Locale::currentLocaleIdentifier()), "locale");
}

// --- User-agent observer -----------------------------------------------------------------------

namespace {
// Per thread: a suppression scope silences the observer for the calling thread's own writes only.
thread_local bool tSuppressed = false;
}  // namespace

// Saving the old flag is what lets scopes nest: the outer one saves false and the inner one true,
// so the inner one's end leaves the thread silenced until the outer one ends.
KORUWKWVUAUDObsrvr::SuppressionScope::SuppressionScope() : previous_(tSuppressed) { tSuppressed = true; }
// Writes the flag of the thread it runs on, so a scope has to end on the thread that opened it,
// and nested scopes in reverse order.
KORUWKWVUAUDObsrvr::SuppressionScope::~SuppressionScope() { tSuppressed = previous_; }

// The reader is kept as long as the observer lives, so whatever it refers to must last that long
// too.
KORUWKWVUAUDObsrvr::KORUWKWVUAUDObsrvr(std::function<Ref<::platform::String>()> storedUserAgent)
    : storedUserAgent_(std::move(storedUserAgent)) {}

// Ignores what the callback passes in, the changed value included, and asks the reader instead.
// The notification thus carries the value stored at the time of posting.
void KORUWKWVUAUDObsrvr::observeValueForKeyPath(std::string_view, const Id&,
                                                const Ref<::platform::Dictionary>&, void*) const {
  // Comes first so that a silenced change neither calls the reader nor posts. It takes effect only
  // if the callback runs on the thread that wrote the key, since every other thread has its own
  // flag.
  if (tSuppressed) return;
  // Calling an empty std::function throws std::bad_function_call, hence the test before the call.
  Ref<::platform::String> userAgent = storedUserAgent_ ? storedUserAgent_() : nullptr;
  // Without a stored user agent the notification still goes out, with null user info, so listeners
  // also learn that no override is left.
  Ref<::platform::Dictionary> userInfo = userAgent ? ::platform::dict({{kUserAgentKey, userAgent}}) : nullptr;
  ::platform::NotificationCenter::defaultCenter().post(kNotificationName, nullptr, std::move(userInfo));
}

}  // namespace foundation
