// Bug-report data; contract in bug_report_data.h.
#include "crashreporting/bug_report_data.h"
#include "platform/base/mutex.h"

// Holds recent text lines, attachment paths and data values in memory until a bug report reads
// them, all behind one mutex. Writers reach a context's ring through ringLocked, which makes it on
// first use, while readers look it up without making one. Getters return copies of the containers,
// so callers can go through them after the lock is released.
std::shared_ptr<KVBugReportData> KVBugReportData::sharedInstance() {
  // Never destroyed, like every process-wide service: work may still reach it during exit.
  static const auto* shared = new std::shared_ptr<KVBugReportData>(std::make_shared<KVBugReportData>());
  return *shared;
}

foundation::KVCircularQueueOfStrings& KVBugReportData::ringLocked(const std::string& context) {
  auto found = lineBuffers_.find(context);
  if (found != lineBuffers_.end()) return found->second;
  // This inserts a ring with its default capacity. The config is asked just this once per context,
  // so it can't override a later setCapacity: a config answer of 4096 followed by
  // setCapacity(1000) leaves 1000.
  auto& ring = lineBuffers_[context];
  // The config runs with mutex_ held, so it must not call back into this object.
  if (capacityConfig_) {
    if (size_t capacity = capacityConfig_(context); capacity != 0) ring.setCapacity(capacity);
  }
  return ring;
}

void KVBugReportData::appendToContextWithValue(const std::string& context, std::string_view value) {
  platform::MutexLock lock(mutex_);
  ringLocked(context).add(value);
}

void KVBugReportData::setCapacity(size_t capacity, const std::string& context) {
  platform::MutexLock lock(mutex_);
  ringLocked(context).setCapacity(capacity);
}

std::vector<std::string> KVBugReportData::linesForContext(const std::string& context) const {
  platform::MutexLock lock(mutex_);
  auto found = lineBuffers_.find(context);
  return found == lineBuffers_.end() ? std::vector<std::string>{} : found->second.strings();
}

void KVBugReportData::addAttachmentPath(const std::string& path, const std::string& key) {
  platform::MutexLock lock(mutex_);
  attachments_[key] = path;
}

std::map<std::string, std::string> KVBugReportData::attachmentPaths() const {
  platform::MutexLock lock(mutex_);
  return attachments_;
}

std::vector<std::string> KVBugReportData::contextsToUploadWithInitialCreationRequest() const {
  platform::MutexLock lock(mutex_);
  return contextsToUpload_;
}

void KVBugReportData::setDataValue(const platform::Id& value, const std::string& key) {
  platform::MutexLock lock(mutex_);
  if (value) {
    values_[key] = value;
  } else {
    // Erasing keeps nulls out of the map, so dataValues never hands setObject a null.
    values_.erase(key);
  }
}

platform::Id KVBugReportData::dataValue(const std::string& key) const {
  platform::MutexLock lock(mutex_);
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : it->second;
}

platform::Ref<platform::Dictionary> KVBugReportData::dataValues() const {
  platform::MutexLock lock(mutex_);
  auto out = platform::MutableDictionary::make();
  for (const auto& [key, value] : values_) out->setObject(value, key);
  return out;
}
