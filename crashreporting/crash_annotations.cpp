// The in-memory annotation store, the shared extension exception handler, the registry functions
// 26, 35 and 36, and the bug-report data values.
#include "crashreporting/crash_annotations.h"

#include <atomic>
#include <sstream>

namespace {

void setOrErase(std::map<std::string, std::string>& map, const std::string& key,
                const std::optional<std::string>& value) {
  // An empty key names nothing a report could show; the annotation table ignores it too.
  if (key.empty()) return;
  if (value) {
    map[key] = *value;
  } else {
    map.erase(key);
  }
}

std::optional<std::string> find(const std::map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::atomic<bool> gSharedHandlerCreated{false};

}  // namespace

KVCrashAnnotationStore& KVCrashAnnotationStore::shared() {
  // Never destroyed: annotations may be written from a terminate handler during exit.
  static auto* store = new KVCrashAnnotationStore();
  return *store;
}

void KVCrashAnnotationStore::setAnnotation(const std::string& key, const std::optional<std::string>& value) {
  std::lock_guard lock(mutex_);
  setOrErase(annotations_, key, value);
}

void KVCrashAnnotationStore::setMetadata(const std::string& key, const std::optional<std::string>& value) {
  std::lock_guard lock(mutex_);
  setOrErase(metadata_, key, value);
}

std::optional<std::string> KVCrashAnnotationStore::annotation(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return find(annotations_, key);
}

std::optional<std::string> KVCrashAnnotationStore::metadata(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return find(metadata_, key);
}

std::map<std::string, std::string> KVCrashAnnotationStore::annotations() const {
  std::lock_guard lock(mutex_);
  return annotations_;
}

std::map<std::string, std::string> KVCrashAnnotationStore::allMetadata() const {
  std::lock_guard lock(mutex_);
  return metadata_;
}

std::string KVCrashAnnotationStore::dump() const {
  std::lock_guard lock(mutex_);
  std::ostringstream out;
  for (const auto& [key, value] : annotations_) out << "annotation " << key << " = " << value << "\n";
  for (const auto& [key, value] : metadata_) out << "metadata " << key << " = " << value << "\n";
  return out.str();
}

void KVCrashAnnotationStore::reset() {
  std::lock_guard lock(mutex_);
  annotations_.clear();
  metadata_.clear();
}

std::shared_ptr<KVExtensionExceptionHandler> KVExtensionExceptionHandler::sharedExtensionExceptionhandler() {
  // Never destroyed, like every process-wide service: work may still reach it during exit.
  static const auto* handler = [] {
    auto* created = new std::shared_ptr<KVExtensionExceptionHandler>(std::make_shared<KVExtensionExceptionHandler>());
    gSharedHandlerCreated.store(true, std::memory_order_release);
    return created;
  }();
  return *handler;
}

bool KVExtensionExceptionHandler::sharedHandlerExists() {
  return gSharedHandlerCreated.load(std::memory_order_acquire);
}

void KVExtensionExceptionHandler::setMetadataValue(const std::optional<std::string>& value, const std::string& key) {
  KVCrashAnnotationStore::shared().setMetadata(key, value);
}

void KVCrashAnnotationEntryPoint(const std::string& key, const std::optional<std::string>& value, int mode) {
  // Without a registered handler there is no table to write into (both modes drop the pair).
  if (!KVExtensionExceptionHandler::sharedHandlerExists()) return;
  (void)mode;  // both modes end in the same store until report files exist
  KVCrashAnnotationStore::shared().setAnnotation(key, value);
}

void KVExtensionExceptionHandlerSetMetadata(const std::string& key, const std::optional<std::string>& value) {
  KVExtensionExceptionHandler::sharedExtensionExceptionhandler()->setMetadataValue(value, key);
}

void KVExtensionExceptionHandlerInstall() { (void)KVExtensionExceptionHandler::sharedExtensionExceptionhandler(); }

std::shared_ptr<KVBugReportData> KVBugReportData::sharedInstance() {
  static const auto* shared = new std::shared_ptr<KVBugReportData>(std::make_shared<KVBugReportData>());
  return *shared;
}

void KVBugReportData::setDataValue(const platform::Id& value, const std::string& key) {
  std::lock_guard lock(mutex_);
  if (value) {
    values_[key] = value;
  } else {
    values_.erase(key);
  }
}

platform::Id KVBugReportData::dataValue(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : it->second;
}

platform::Ref<platform::Dictionary> KVBugReportData::dataValues() const {
  std::lock_guard lock(mutex_);
  auto out = platform::MutableDictionary::make();
  for (const auto& [key, value] : values_) out->setObject(value, key);
  return out;
}
