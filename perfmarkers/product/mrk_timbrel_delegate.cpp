// The product delegate: sampling resolution, the "perf" payload and its conversion, and the sink.
#include "perfmarkers/product/mrk_timbrel_delegate.h"

#include <unordered_map>

#include "analytics/time_spent.h"
#include "perfmarkers/mrk_default_sample_rates.h"
#include "perfmarkers/mrk_record.h"
#include "platform/base/mutex.h"
#include "platform/objects/utf8.h"
#include "rezadivuzizu/launcher_set.h"
#include "session/shared_feature_sets.h"

namespace corvane::perflogger {

using brindle::dynamic;
using halvern::perflogger::MRKAnnotationKind;
using halvern::perflogger::MRKAnnotationValue;
using halvern::perflogger::internal::QuickEvent;

namespace {

constexpr uint64_t kModule485Switch = 0x00410052000201C4ULL;
constexpr uint64_t kMarker23410213Switch = 0x00410052000101C3ULL;
constexpr int32_t kSwitchedModule = 485;
constexpr int32_t kSwitchedMarker = 23410213;
// Added to the metadata mask in samplingConfig for the switched module or marker, on top of
// whatever mask was configured.
constexpr uint64_t kSwitchedMaskBit = uint64_t{1} << 56;

bool readSwitch(uint64_t specifier) {
  return rezadiVuzizuBoolWithoutLogging(QMSharedLauncherSet(), true, true, specifier);
}

// Read once per process, on first need.
bool module485SwitchOn() {
  static const bool on = readSwitch(kModule485Switch);
  return on;
}
bool marker23410213SwitchOn() {
  static const bool on = readSwitch(kMarker23410213Switch);
  return on;
}

// The payload value of an annotation value, or null for kinds the payload does not carry.
dynamic valueOf(const MRKAnnotationValue& value) {
  auto array = [](const auto& items) {
    dynamic::Array out;
    out.reserve(items.size());
    for (const auto& item : items) out.emplace_back(item);
    return dynamic(std::move(out));
  };
  switch (value.kind()) {
    case MRKAnnotationKind::String: return value.stringValue();
    case MRKAnnotationKind::Int: return value.intValue();
    case MRKAnnotationKind::Double: return value.doubleValue();
    case MRKAnnotationKind::Bool: return value.boolValue();
    case MRKAnnotationKind::StringArray: return array(value.stringArrayValue());
    case MRKAnnotationKind::IntArray: return array(value.intArrayValue());
    case MRKAnnotationKind::DoubleArray: return array(value.doubleArrayValue());
    // Each item is read as a plain bool before it is added, so the array holds booleans whatever
    // the container's iterator yields.
    case MRKAnnotationKind::BoolArray: {
      dynamic::Array out;
      for (bool item : value.boolArrayValue()) out.emplace_back(item);
      return dynamic(std::move(out));
    }
    case MRKAnnotationKind::None: break;
  }
  return nullptr;
}

// The sub-object (0 to 7, in the order of the names) an annotation value goes to; -1 for none.
int typedSlot(const MRKAnnotationValue& value) {
  switch (value.kind()) {
    case MRKAnnotationKind::String: return 0;
    case MRKAnnotationKind::Int: return 1;
    case MRKAnnotationKind::Bool: return 2;
    case MRKAnnotationKind::Double: return 3;
    case MRKAnnotationKind::StringArray: return 4;
    case MRKAnnotationKind::IntArray: return 5;
    case MRKAnnotationKind::BoolArray: return 6;
    case MRKAnnotationKind::DoubleArray: return 7;
    case MRKAnnotationKind::None: break;
  }
  return -1;
}

// Both tables are indexed by typedSlot, so the three orders must change together. An Int
// annotation, slot 1, goes under "annotations_int" on the marker but under "int" on a point.
constexpr std::array<const char*, 8> kRecordAnnotationKeys = {
    "annotations",        "annotations_int",          "annotations_bool",       "annotations_double",
    "annotations_string_array", "annotations_int_array", "annotations_bool_array", "annotations_double_array"};
constexpr std::array<const char*, 8> kPointAnnotationKeys = {"string",       "int",       "bool",       "double",
                                                             "string_array", "int_array", "bool_array", "double_array"};

platform::Mutex gSinkMutex;
std::weak_ptr<QMAnalyticsLoggerBatched>& sinkLogger() KV_REQUIRES(gSinkMutex) {
  // Never deleted, so the weak pointer can still be read by an event logged late in the process's
  // shutdown.
  static auto* logger = new std::weak_ptr<QMAnalyticsLoggerBatched>();
  return *logger;
}

}  // namespace

QMTimbrelDelegate::QMTimbrelDelegate(std::shared_ptr<KVMRKLoggingPolicyConfig> config, EventSink eventSink)
    : config_(std::move(config)), eventSink_(std::move(eventSink)) {}

MRKSamplingConfig QMTimbrelDelegate::samplingConfig(int32_t markerId) {
  int32_t method = 0;
  int32_t rate = -1;
  int64_t mask = 0;
  {
    KVMRKLoggingPolicyConfig& policy = *config_;
    // Held from the cache lookup until the result is stored, so two threads cannot resolve the
    // same marker at once here. blocklistMutex is taken inside it; code that needs both must keep
    // this order to avoid a deadlock.
    platform::MutexLock resolution(policy.resolutionLock);
    if (auto cached = policy.resolutionCache.find(markerId); cached != policy.resolutionCache.end()) {
      method = static_cast<int32_t>(static_cast<uint32_t>(cached->second.methodAndRate));
      // The shift is done unsigned and the cast restores the sign, so a cached -1 comes back as -1
      // and still selects the generated default below.
      rate = static_cast<int32_t>(static_cast<uint64_t>(cached->second.methodAndRate) >> 32);
      mask = cached->second.mask;
    } else {
      rate = policy.sampleRates.lookup(markerId).value_or(-1);
      // A configured -2 is a marker value, not a rate: it becomes rate 0 with the client fallback
      // method, and neither the blocklist nor the configured method is consulted. As the rate is
      // no longer -1, the source is still reported as the server policy.
      if (rate == -2) {
        method = halvern::perflogger::kMRKClientFallback;
        rate = 0;
      } else {
        platform::MutexLock blocklist(policy.blocklistMutex);
        // The blocklist takes precedence over a configured method but changes only the method; the
        // rate looked up above is kept.
        if (policy.blocklist.count(markerId) != 0) {
          method = halvern::perflogger::kMRKBlockListed;
        } else {
          const std::optional<int32_t> configured = policy.samplingMethods.lookup(markerId);
          if (!configured) {
            method = halvern::perflogger::kMRKRandomSampling;
          } else if (*configured >= 1 && *configured <= 3) {
            // Configured values 1 to 3 become methods 2 to 4. Any other number, such as 0 or 7, is
            // reported as unset, while a marker with no entry counts as randomly sampled.
            method = *configured + 1;
          } else {
            method = halvern::perflogger::kMRKUnset;
          }
        }
      }
      // The presence of an entry decides, not its value, so a configured mask of 0 is used and
      // does not fall back to the default provider configuration.
      const std::optional<int64_t> configuredMask = policy.metadataMasks.lookup(markerId);
      mask = configuredMask ? *configuredMask
                            : static_cast<int64_t>(policy.defaultMetadataProviderConfiguration->metadataMask(markerId));
      // The method takes the low 32 bits and the rate the high 32: method 2 with rate 1000 packs
      // to 0x000003E800000002. The method passes through uint32_t so that a negative one could not
      // set bits in the rate's half.
      const uint64_t packed = static_cast<uint32_t>(method) | (static_cast<uint64_t>(static_cast<uint32_t>(rate)) << 32);
      // The raw result is cached, a rate of -1 included. The generated default, the clamp and the
      // extra mask bits are applied after this point, so they are worked out on every call.
      policy.resolutionCache[markerId] = {static_cast<int64_t>(packed), mask};
    }
  }
  MRKSamplingConfig out;
  if (rate == -1) {
    // Nothing configured, not even a "*" default: the generated rate decides, whatever the
    // blocklist says.
    out.method = halvern::perflogger::kMRKMissingConfig;
    out.sampleRate = halvern::perflogger::mrkDefaultSampleRate(markerId);
    out.sampleSource = kMRKSampleSourceClientDefault;
  } else {
    out.method = method;
    out.sampleRate = rate;
    out.sampleSource = kMRKSampleSourceServerPolicy;
  }
  // Catches the remaining negative rates; a configured -5, for instance, is neither special value
  // and ends as 0.
  if (out.sampleRate < 0) out.sampleRate = 0;
  // Bit 0 is set whatever was configured, so a mask of 0 is handed out as 1.
  out.metadataMask = static_cast<uint64_t>(mask) | 1;
  // The upper 16 bits of a marker id are its module, so 485 covers ids 31784960 to 31850495.
  // Marker 23410213 lies in module 357 and needs its own test. The id is compared first, so a
  // switch is not read until a matching marker is asked about.
  if (((markerId >> 16) == kSwitchedModule && module485SwitchOn()) ||
      (markerId == kSwitchedMarker && marker23410213SwitchOn())) {
    out.metadataMask |= kSwitchedMaskBit;
  }
  return out;
}

void QMTimbrelDelegate::logMarker(const QuickEvent& record, const MRKSamplingConfig& config) {
  auto event = QMAnalyticsEventMake("perf");
  const dynamic payload = mrkPerfEventPayload(record, config, 1);
  // Converted here because the event takes platform objects. Values that cannot be converted are
  // left out and do not stop the event.
  if (payload.isObject()) event->addEntriesFromDictionary(platform::cast<platform::Dictionary>(brindleDynamicToFoundation(payload)));
  if (eventSink_) eventSink_(event);
}

void mrkAnnotationsToPayload(dynamic& target, const std::vector<MRKAnnotation>& annotations,
                             const std::array<const char*, 8>& names) {
  std::array<dynamic, 8> typed;
  // A default-made dynamic is null, so each one is turned into an object before keys are written
  // to it and its size is asked for.
  for (auto& object : typed) object = dynamic::object();
  for (const MRKAnnotation& annotation : annotations) {
    const int slot = typedSlot(annotation.value);
    if (slot < 0) continue;
    // A key repeated with the same type keeps its last value. The same key with two types survives
    // twice, once in each type's sub-object.
    typed[static_cast<size_t>(slot)][annotation.key] = valueOf(annotation.value);
  }
  for (size_t i = 0; i < typed.size(); ++i) {
    // Types without annotations add no key, so a target may come out with none of the eight names.
    if (typed[i].size() != 0) target[names[i]] = std::move(typed[i]);
  }
}

dynamic mrkPerfEventPayload(const QuickEvent& r, const MRKSamplingConfig& c, int32_t flags) {
  dynamic payload = dynamic::object();
  if (!r.points.empty()) {
    dynamic::Array points;
    std::unordered_map<std::string_view, size_t> kept;
    for (const auto& point : r.points) {
      // Counts the points kept under each name. Once a name has kMRKMaxPointsPerName points, its
      // later ones are skipped while other names go on being added. The views point into the
      // record's own names, which outlive the map.
      size_t& count = kept[point.name];
      if (count >= kMRKMaxPointsPerName) continue;
      ++count;
      dynamic object = dynamic::object();
      object["name"] = point.name;
      if (!point.annotations.empty()) {
        dynamic data = dynamic::object();
        mrkAnnotationsToPayload(data, point.annotations, kPointAnnotationKeys);
        object["data"] = std::move(data);
      }
      // Relative to the marker's start and in milliseconds: a point 5000000 ns after the start is
      // sent as 5.
      object["timeSinceStart"] = (point.timeNs - r.startTimeNs) / 1000000;
      points.push_back(std::move(object));
    }
    payload["points"] = dynamic(std::move(points));
  }
  // The record's sub-objects go straight into the payload, unlike a point's, which sit under
  // "data". Their names must therefore stay distinct from the fixed keys written below.
  mrkAnnotationsToPayload(payload, r.annotations, kRecordAnnotationKeys);
  payload["marker_id"] = r.markerId;
  payload["instance_id"] = r.instanceKey;
  payload["sample_rate"] = c.sampleRate;
  payload["sample_source"] = c.sampleSource;
  const char* method = halvern::perflogger::mrkSamplingMethodName(c.method);
  // An unnamed method is sent as an explicit null, so the key is present either way. The test also
  // keeps a null pointer from being turned into a string.
  payload["method"] = method ? dynamic(method) : dynamic(nullptr);
  payload["time_since_boot_ms"] = r.startTimeNs / 1000000;
  payload["action_id"] = r.actionId;
  payload["marker_type"] = r.markerType;
  // A drop count alone is enough to send the section, which then has an empty "events" array.
  if (!r.healthRecords.empty() || r.droppedHealthRecords != 0) {
    dynamic events = dynamic::array();
    for (const auto& health : r.healthRecords) {
      dynamic event = dynamic::object();
      event["config"] = health.key;
      event["value"] = health.valueNs;
      event["metric"] = health.metric;
      events.push_back(std::move(event));
    }
    dynamic health = dynamic::object();
    health["events"] = std::move(events);
    health["dropped"] = r.droppedHealthRecords;
    payload["mrk_health"] = std::move(health);
  }
  // An instant event has no length, so 0 is sent whatever durationNs holds. It carries "da_level"
  // in place of the "marker" entry that the other events have.
  payload["duration_ns"] = r.isInstantEvent ? int64_t{0} : r.durationNs;
  if (r.isInstantEvent) {
    payload["da_level"] = r.level;
    if (!r.typeName.empty()) payload["da_type"] = r.typeName;
  } else {
    payload["marker"] = "client_tti";
  }
  std::string tags;
  for (const std::string& tag : r.traceTags) {
    // The separator depends on the text gathered so far, so tags "a" and "b" give "a,b" with no
    // leading comma. If nothing was gathered, the key is omitted.
    if (!tags.empty()) tags += ',';
    tags += tag;
  }
  if (!tags.empty()) payload["trace_tags"] = tags;
  if (!r.metadata.empty()) {
    dynamic metadata = dynamic::object();
    for (const auto& entry : r.metadata) {
      dynamic values = dynamic::object();
      for (const MRKAnnotation& annotation : entry.annotations) {
        // Metadata values are not split by type, so within one entry a repeated key keeps its last
        // value even if the types differ. Kinds that valueOf cannot express come back null and are
        // skipped.
        dynamic value = valueOf(annotation.value);
        if (!value.isNull()) values[annotation.key] = std::move(value);
      }
      // Keyed by provider name: a second entry from the same provider replaces the first and is
      // not merged with it.
      metadata[entry.providerName] = std::move(values);
    }
    payload["metadata"] = std::move(metadata);
  }
  if (flags != 0) payload["flags"] = flags;
  return payload;
}

platform::Id brindleDynamicToFoundation(const dynamic& value) {
  switch (value.kind()) {
    // A null value becomes the platform's null object, which containers keep. That differs from
    // the null pointer returned for an unconvertible value, which they drop.
    case dynamic::kNull: return platform::null();
    case dynamic::kBool: return platform::boolean(value.getBool());
    case dynamic::kDouble: return platform::num(value.getDouble());
    case dynamic::kInt64: return platform::num(static_cast<long long>(value.getInt()));
    case dynamic::kString: {
      const std::string_view text = value.getString();
      // Text that is not valid UTF-8 gives no object, and the enclosing container leaves out just
      // that entry: an array of three strings with one invalid becomes an array of two.
      if (!platform::isValidUTF8(text)) return nullptr;
      return platform::str(std::string(text));
    }
    case dynamic::kArray: {
      auto out = std::make_shared<platform::MutableArray>();
      for (const dynamic& item : value.arrayItems()) {
        if (platform::Id converted = brindleDynamicToFoundation(item)) out->addObject(converted);
      }
      return out;
    }
    case dynamic::kObject: {
      auto out = platform::MutableDictionary::make();
      for (const auto& [key, item] : value.objectItems()) {
        platform::Id convertedKey = brindleDynamicToFoundation(key);
        platform::Id convertedValue = brindleDynamicToFoundation(item);
        // Keys go through the same conversion, so an entry is lost if either its key or its value
        // cannot be converted; the rest of the dictionary is kept.
        if (convertedKey && convertedValue) out->setObject(convertedValue, convertedKey);
      }
      return out;
    }
  }
  return nullptr;
}

void mrkLogPerfEvent(const platform::Ref<QMAnalyticsEvent>& event) {
  std::shared_ptr<QMAnalyticsLoggerBatched> logger;
  {
    platform::MutexLock lock(gSinkMutex);
    // Locking the weak pointer gives a strong reference, so the logger cannot be destroyed during
    // the call below, which runs after gSinkMutex is released. With no logger set, or one already
    // gone, the event is dropped.
    logger = sinkLogger().lock();
  }
  if (logger) logger->logEvent(event);
}

// Only a weak reference is stored, so the caller must keep the logger alive. Setting an empty one
// makes later events be dropped.
void mrkSetPerfEventLogger(std::weak_ptr<QMAnalyticsLoggerBatched> logger) {
  platform::MutexLock lock(gSinkMutex);
  sinkLogger() = std::move(logger);
}

}  // namespace corvane::perflogger
