// The shared extension exception handler and its metadata, the assertion-manager holder, the
// registry functions 26, 35 and 36, and the bug-report data values.
#include "crashreporting/crash_annotations.h"

#include <algorithm>
#include <atomic>
#include <sstream>

#include "analytics/identities.h"
#include "analytics/session_id.h"
#include "crashreporting/crash_files.h"
#include "crashreporting/non_fatal_assert_report.h"
#include "foundation/device_info.h"
#include "foundation/process_environment.h"
#include "platform/app/bundle.h"
#include "platform/app/device.h"
#include "platform/base/mutex.h"
#include "platform/objects/uuid.h"
#include "registry/socket_records.h"
#include "session/app_device_id.h"

namespace {

// Builds the metadata a new crash handler starts with and passes later annotations and assertion
// reports on to it. The extension handler creates its crash handler on demand under its mutex,
// while the second holder takes the registered one or tries to create it once, in make. The
// annotation view keeps nothing itself and asks the registered handler on each call. Annotations
// sent through the plain entry point are dropped until a handler is registered, whereas the shared
// handler's two registry functions may create one.
std::atomic<bool> gSharedHandlerCreated{false};

std::string orDefault(std::string value, const char* fallback) { return value.empty() ? fallback : value; }

std::string text(const platform::Ref<platform::String>& value) { return value ? value->utf8() : std::string(); }

std::string analyticsSessionId() { return QMAnalyticsFoASessionIds::shared().sessionId(); }

}  // namespace

KVCrashAnnotationStore& KVCrashAnnotationStore::shared() {
  static auto* store = new KVCrashAnnotationStore();
  return *store;
}

std::optional<std::string> KVCrashAnnotationStore::annotation(const std::string& key) const {
  auto handler = KVBreakpadExceptionHandler::registered();
  return handler ? handler->annotationValue(key) : std::nullopt;
}

std::string KVCrashAnnotationStore::dump() const {
  auto handler = KVBreakpadExceptionHandler::registered();
  if (!handler) return "";
  auto pairs = handler->annotations();
  // annotations() lists upload parameters before extra-file records, and the stable sort keeps
  // that order when both hold the same key.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::ostringstream out;
  for (const auto& [key, value] : pairs) out << "annotation " << key << " = " << value << "\n";
  return out.str();
}

void KVCrashAnnotationStore::reset() {
  if (auto handler = KVBreakpadExceptionHandler::registered()) handler->removeAllAnnotations();
}

std::shared_ptr<KVExtensionExceptionHandler> KVExtensionExceptionHandler::sharedExtensionExceptionhandler() {
  // Never destroyed, like every process-wide service: work may still reach it during exit.
  static const auto* handler = [] {
    auto* created = new std::shared_ptr<KVExtensionExceptionHandler>(std::make_shared<KVExtensionExceptionHandler>());
    // Set once construction has finished. The release store pairs with the acquire load in
    // sharedHandlerExists, which can thus answer without creating the handler.
    gSharedHandlerCreated.store(true, std::memory_order_release);
    return created;
  }();
  return *handler;
}

bool KVExtensionExceptionHandler::sharedHandlerExists() {
  return gSharedHandlerCreated.load(std::memory_order_acquire);
}

// Collects the values as they stand at the call, so a handler keeps the session_id and user_id of
// its creation until they are set again. report_id is new on each call.
platform::Ref<platform::Dictionary> KVExtensionExceptionHandler::extensionMetadata() {
  auto bundle = platform::Bundle::mainBundle();
  auto user = KVAnalyticsCurrentUserIdentity().userID;
  auto metadata = platform::MutableDictionary::make();
  auto put = [&](const char* key, const std::string& value) { metadata->setObject(platform::str(value), key); };
  put("app_id", orDefault(foundation::KVAppIDFromInfoPlist(), "0"));
  put("app_version", text(foundation::KVAppVersionString()));
  put("device_id", KVCrashReportingDeviceID());
  put("branch_name", foundation::KVBuildBranchName());
  put("build_number", text(foundation::QMMainBundleVersion()));
  put("bundle_id", bundle->bundleIdentifier());
  put("ios_version", platform::Device::systemVersion());
  put("ios_build_number", platform::Device::operatingSystemBuild().value_or(""));
  put("model", foundation::UIDeviceHardware::platform());
  put("revision", foundation::KVBuildRevision());
  put("session_id", orDefault(analyticsSessionId(), "0"));
  // A missing user ends up as "0": value_or turns nullopt into "", which orDefault then replaces.
  put("user_id", orDefault(user.value_or(""), "0"));
  put("report_id", platform::newUUIDString());
  put("Device", platform::Device::hardwareMachine());
  return metadata;
}

platform::Ref<KVBreakpadExceptionHandler> KVExtensionExceptionHandler::handler() const {
  // The lock covers the creation as well: two threads that both found handler_ null could
  // otherwise each create a client, and the second success stops the process.
  platform::MutexLock lock(mutex_);
  if (handler_) return handler_;
  // A failed creation is stored as null too, so the next call tries again.
  handler_ = KVBreakpadExceptionHandler::create(*extensionMetadata());
  return handler_;
}

platform::Ref<platform::String> KVExtensionExceptionHandler::writeNonFatalAssertReport(
    const std::shared_ptr<QMAssertInfo>& report) {
  return ::writeNonFatalAssertReport(report, *this);
}

void KVExtensionExceptionHandler::setMetadataValue(const std::optional<std::string>& value, const std::string& key) {
  // Asking for the handler may install crash handling as a side effect. When creation fails, the
  // value is dropped, not kept for a later attempt.
  if (auto breakpad = handler()) breakpad->setExceptionInfoStringWithExpensiveWrite(value, key);
}

platform::Ref<platform::Dictionary> QMExtensionExceptionHandler::metadata() {
  auto metadata = platform::MutableDictionary::make();
  auto put = [&](const char* key, const std::string& value) { metadata->setObject(platform::str(value), key); };
  put("device_id", QMAppDeviceID());
  put("Device", "iPhone");
  put("app_id", foundation::KVLoggingAppIDFromInfoPlist());
  put("app_version", text(foundation::KVAppVersionString()));
  put("build_number", text(foundation::QMMainBundleVersion()));
  put("ios_version", platform::Device::systemVersion());
  put("model", platform::Device::model());
  put("bundle_id", platform::Bundle::mainBundle()->bundleIdentifier());
  // No "0" stands in here, unlike in extensionMetadata, so a missing session is stored as an empty
  // string.
  put("session_id", analyticsSessionId());
  return metadata;
}

std::shared_ptr<QMExtensionExceptionHandler> QMExtensionExceptionHandler::make() {
  auto holder = std::make_shared<QMExtensionExceptionHandler>();
  // The process has one client: a holder made after the extension's handler shares it, where a
  // second creation would stop the process.
  holder->handler_ = KVBreakpadExceptionHandler::registered();
  // metadata() is evaluated only on this path, so a shared handler keeps the annotations it has
  // and gets none of these nine pairs.
  if (!holder->handler_) holder->handler_ = KVBreakpadExceptionHandler::create(*metadata());
  // Registering comes last, so handler_ is settled before the manager can reach the holder. The
  // holder is registered even when creation failed, and handler_ then stays null.
  QMAssertManager::sharedManager()->setExceptionHandler(holder);
  return holder;
}

platform::Ref<platform::String> QMExtensionExceptionHandler::writeNonFatalAssertReport(
    const std::shared_ptr<QMAssertInfo>& report) {
  return ::writeNonFatalAssertReport(report, *this);
}

void KVCrashAnnotationEntryPoint(const std::string& key, const std::optional<std::string>& value, int mode) {
  KVCrashAnnotate(key, value, mode);
}

void KVExtensionExceptionHandlerSetMetadata(const std::string& key, const std::optional<std::string>& value) {
  KVExtensionExceptionHandler::sharedExtensionExceptionhandler()->setMetadataValue(value, key);
}

// Called for its side effect alone: a failed creation is not signalled here, and the next call
// tries again.
void KVExtensionExceptionHandlerInstall() {
  (void)KVExtensionExceptionHandler::sharedExtensionExceptionhandler()->handler();
}

