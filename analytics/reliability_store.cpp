// The reliability key-value writer (in memory until the page file exists) and the shared-value
// entry points that mirror every write into the crash annotations.
#include "analytics/reliability_store.h"

#include "analytics/crash_annotation_broadcaster.h"

bool KVReliabilityKeyValueStoreWriter::writable(const platform::Id& value) {
  return platform::isKind<platform::String>(value) || platform::isKind<platform::Number>(value);
}

platform::Id KVReliabilityKeyValueStoreWriter::writeKey(const std::string& key, const platform::Id& value) {
  const bool clears = !value || platform::isKind<platform::Null>(value);
  // A value the page format cannot hold (neither text nor number) is refused, as the page
  // encoder refuses it; the key keeps its earlier value.
  if (!clears && !writable(value)) return nullptr;
  std::lock_guard lock(mutex_);
  platform::Id previous;
  auto it = values_.find(key);
  if (it != values_.end()) previous = it->second;
  if (clears) {
    values_.erase(key);
  } else {
    values_[key] = value->copy();
  }
  return previous;
}

void KVReliabilityKeyValueStoreWriter::writeKeyValues(const platform::Dictionary& values) {
  std::lock_guard lock(mutex_);
  values.enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
    auto text = platform::cast<platform::String>(key);
    if (!text) return;
    if (platform::isKind<platform::Null>(value)) {
      values_.erase(text->utf8());
    } else if (writable(value)) {
      values_[text->utf8()] = value->copy();
    }
  });
}

platform::Ref<platform::Dictionary> KVReliabilityKeyValueStoreWriter::snapshot() const {
  std::lock_guard lock(mutex_);
  auto out = platform::MutableDictionary::make();
  for (const auto& [key, value] : values_) out->setObject(value, key);
  return out;
}

void KVReliabilityKeyValueStoreWriter::reset() {
  std::lock_guard lock(mutex_);
  values_.clear();
}

std::shared_ptr<KVReliabilityKeyValueStoreWriter> sharedReliabilityKeyValueStoreWriter() {
  // Never destroyed: the terminate handler writes through it while the process exits.
  static auto* writer = new std::shared_ptr<KVReliabilityKeyValueStoreWriter>(
      std::make_shared<KVReliabilityKeyValueStoreWriter>());
  return *writer;
}

platform::Id KVReliabilityWriteSharedValue(const std::string& key, const platform::Id& value) {
  platform::Id previous;
  if (auto writer = sharedReliabilityKeyValueStoreWriter()) previous = writer->writeKey(key, value);
  setCrashAnnotationForKey(key, value);
  return previous;
}

void KVReliabilityWriteSharedValues(const platform::Dictionary& values) {
  if (auto writer = sharedReliabilityKeyValueStoreWriter()) writer->writeKeyValues(values);
  values.enumerateKeysAndObjects([](const platform::Id& key, const platform::Id& value, bool&) {
    if (auto text = platform::cast<platform::String>(key)) setCrashAnnotationForKey(text->utf8(), value);
  });
}
