// The event metadata record, the extension logger's JSON-lines stand-in for the event store, and
// the registry functions 9 and 27.
#include "analytics/analytics_logging.h"

#include <cstdio>

#include "foundation/host_app_identity.h"
#include "platform/core/diagnostics.h"
#include "platform/core/file_system.h"
#include "platform/core/json.h"
#include "platform/dispatch/queue.h"

namespace {

constexpr const char* kEventFileName = "analytics_events.jsonl";

// The host app's group container when this program belongs to one (where the host app and the
// later event store look), else the program's own Caches directory. Decided once per process.
std::string defaultEventFilePath() {
  static const std::string path = [] {
    if (auto group = foundation::KORUAppGroupCreate("app")) {
      return platform::fs::appendPathComponent(
          platform::fs::appendPathComponent(group->containerPath(), "Library/Caches"), kEventFileName);
    }
    return platform::fs::appendPathComponent(platform::fs::cachesDirectory(), kEventFileName);
  }();
  return path;
}

// One JSON line. A payload the serializer refuses (a value that is not JSON) is written as null,
// so the event itself still shows in the file.
std::string eventLine(const std::string& name, const KVStructuredLogEventMetadata& metadata,
                      const platform::Ref<platform::Dictionary>& payload) {
  const unsigned options = platform::JSONSerialization::kWritingSortedKeys |
                           platform::JSONSerialization::kWritingWithoutEscapingSlashes;
  auto event = platform::MutableDictionary::make();
  event->setObject(platform::str(name), "name");
  event->setObject(metadata.dictionaryRepresentation(), "metadata");
  event->setObject(payload ? platform::Id(payload) : platform::Id(platform::Dictionary::make()), "payload");
  try {
    return platform::JSONSerialization::stringWithJSONObject(event, options);
  } catch (const platform::Exception&) {
    event->setObject(platform::Null::null(), "payload");
    return platform::JSONSerialization::stringWithJSONObject(event, options);
  }
}

}  // namespace

bool KVAnalyticsPrivacyContext::operator==(const KVAnalyticsPrivacyContext& other) const {
  return platform::isEqual(experimentalPrivacyContext, other.experimentalPrivacyContext) &&
         platform::isEqual(ipfProduct, other.ipfProduct) && platform::isEqual(mcpProductId, other.mcpProductId);
}

bool KVAnalyticsPrivacyContext::hasContent() const {
  return (experimentalPrivacyContext && !experimentalPrivacyContext->empty()) || ipfProduct || mcpProductId;
}

platform::Ref<platform::Dictionary> KVStructuredLogEventMetadata::dictionaryRepresentation() const {
  auto out = platform::MutableDictionary::make();
  if (!mappedVelmarEventName.empty()) out->setObject(platform::str(mappedVelmarEventName), "mapped_name");
  if (!subEventName.empty()) out->setObject(platform::str(subEventName), "sub_event_name");
  if (!module.empty()) out->setObject(platform::str(module), "module");
  if (timestamp != 0) out->setObject(platform::num(timestamp), "timestamp");
  out->setObject(platform::num(requestedLatency), "requested_latency");
  out->setObject(platform::num(static_cast<unsigned long long>(eventTag)), "event_tag");
  out->setObject(platform::num(static_cast<unsigned long long>(appliedSampleRate)), "sampling_rate");
  if (loggedDuringStartup) out->setObject(platform::boolean(true), "logged_during_startup");
  if (privacyContext.hasContent()) {
    auto privacy = platform::MutableDictionary::make();
    if (privacyContext.experimentalPrivacyContext) {
      privacy->setObject(privacyContext.experimentalPrivacyContext, "experimental_privacy_context");
    }
    if (privacyContext.ipfProduct) privacy->setObject(privacyContext.ipfProduct, "ipf_product");
    if (privacyContext.mcpProductId) privacy->setObject(privacyContext.mcpProductId, "mcp_product_id");
    out->setObject(privacy, "privacy_context");
  }
  return out;
}

void KVStructuredLogEventMetadataApplyLogOptions(KVStructuredLogEventMetadata& metadata,
                                                 const KVStructuredLogEventConfig& options) {
  metadata.subEventName = options.subEventName;
  metadata.module = options.module;
  metadata.eventTag |= options.eventTag;
  metadata.requestedLatency = options.requestedLatency;
  if (options.timestamp > 0) metadata.timestamp = options.timestamp;
  metadata.loggedDuringStartup = options.loggedDuringStartup;
  metadata.serializedIdentities = options.serializedIdentities;
  if (options.experimentalPrivacyContext && !options.experimentalPrivacyContext->empty()) {
    metadata.privacyContext.experimentalPrivacyContext =
        platform::cast<platform::Dictionary>(options.experimentalPrivacyContext->copy());
  }
  if (options.ipfProduct) {
    metadata.privacyContext.ipfProduct = platform::num(static_cast<unsigned>(*options.ipfProduct));
  }
}

namespace {
std::mutex gCoreLoggerMutex;
std::shared_ptr<KVAnalyticsLogging>* gCoreLogger = new std::shared_ptr<KVAnalyticsLogging>();  // never destroyed
}  // namespace

std::shared_ptr<KVAnalyticsLogging> KVAnalyticsSharedCoreLogger() {
  std::lock_guard lock(gCoreLoggerMutex);
  return *gCoreLogger;
}

void KVAnalyticsSetSharedCoreLogger(std::shared_ptr<KVAnalyticsLogging> logger) {
  std::lock_guard lock(gCoreLoggerMutex);
  *gCoreLogger = std::move(logger);
}

KVAnalyticsForExtensions::KVAnalyticsForExtensions() = default;

std::shared_ptr<KVAnalyticsForExtensions> KVAnalyticsForExtensions::sharedAnalytics() {
  // Never destroyed: queued deliveries may still reach it while the process exits.
  static const auto* shared = new std::shared_ptr<KVAnalyticsForExtensions>(std::make_shared<KVAnalyticsForExtensions>());
  return *shared;
}

void KVAnalyticsForExtensions::logUntypedEvent(const std::string& name, const KVStructuredLogEventMetadata& metadata,
                                               KVAnalyticsPayloadBlock payloadBlock) {
  KVStructuredLogEventMetadata stamped = metadata;
  if (stamped.timestamp == 0) stamped.timestamp = platform::Date::now()->timeIntervalSince1970();
  // The block runs on the caller's thread here; callers may not rely on which thread it is.
  platform::Ref<platform::Dictionary> payload = payloadBlock ? payloadBlock() : nullptr;
  const std::string line = eventLine(name, stamped, payload) + "\n";

  // One lock for the whole append keeps lines whole and in call order within the process.
  std::lock_guard lock(mutex_);
  const std::string path = path_.empty() ? defaultEventFilePath() : path_;
  platform::Ref<platform::Error> error;
  std::string failure;
  if (!platform::fs::createDirectory(platform::fs::deletingLastPathComponent(path), true, &error)) {
    failure = error ? error->localizedDescription() : "cannot create its folder";
  } else {
    // Whole lines or none: a full disk must not leave half a line for the next event to join.
    if (!platform::fs::appendRecord(path, line, &error)) {
      failure = error ? error->localizedDescription() : "cannot append to " + path;
    }
  }
  // The event is lost: say so rather than drop it silently (delivery goes on regardless).
  if (!failure.empty()) platform::reportDiagnostic("analytics: event \"" + name + "\" not stored: " + failure);
  if (echo_) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
}

void KVAnalyticsForExtensions::flushWithCompletion(const KVAnalyticsFlushCompletion& completion) {
  if (completion) completion(true, nullptr);
}

void KVAnalyticsForExtensions::setEchoToStandardError(bool echo) {
  std::lock_guard lock(mutex_);
  echo_ = echo;
}

bool KVAnalyticsForExtensions::echoToStandardError() const {
  std::lock_guard lock(mutex_);
  return echo_;
}

void KVAnalyticsForExtensions::setEventFilePath(std::string path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

std::string KVAnalyticsForExtensions::eventFilePath() const {
  std::lock_guard lock(mutex_);
  return path_.empty() ? defaultEventFilePath() : path_;
}

platform::Id KVAnalyticsSharedExtensionLogger() { return KVAnalyticsForExtensions::sharedAnalytics(); }

void KVAnalyticsForExtensionsDirectDelivery(const KVAnalyticsFlushCompletion& completion) {
  static const auto* queue =
      new platform::dispatch::QueuePtr(platform::dispatch::Queue::createSerial("KVAnalyticsForExtensionsDirectDeliveryPluginQueue"));
  (*queue)->async([completion] {
    KVAnalyticsForExtensions::sharedAnalytics()->flushWithCompletion(completion);
  });
}
