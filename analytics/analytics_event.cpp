// The analytics event: creation (live payload, payload bytes, stored event JSON), the transform
// plug-in, the event JSON and its bytes, equality.
#include "analytics/analytics_event.h"

#include <charconv>

#include "analytics/diagnostic_counters.h"
#include "analytics/experiment_values.h"
#include "platform/base/mutex.h"
#include "platform/formats/json.h"
#include "registry/socket_records.h"
#include "session/tarnel.h"
#include "support/json/json_serialization.h"

namespace {

using platform::Data;
using platform::Dictionary;
using platform::Id;
using platform::MutableDictionary;
using platform::Number;
using platform::Ref;
using platform::String;

using Lifecycle = KVAnalyticsLifecycleCounter;

// Socket 0x42E57278 (event transform): records of one function index.
std::optional<int32_t> transformFunction() {
  // Only the first record counts. With none registered, `withPayload` skips the transform.
  auto records = socketRecords<FunctionRecord>(0x42E57278);
  if (records.empty()) return std::nullopt;
  return records.front().function;
}

// The view borrows the optional's text, so it must not outlive the name passed in. A missing name
// is counted under an empty one.
std::string_view nameView(const std::optional<std::string>& name) { return name ? std::string_view(*name) : std::string_view(); }

// Counts a rejected event and, when the caller passed somewhere to put it, names the counter as
// the reason. It does not stop anything itself: the caller still has to return null.
void refuse(Lifecycle counter, const std::optional<std::string>& name, std::string* refusal) {
  KVAnalyticsIncrementLifecycleCounter(counter, nameView(name));
  if (refusal != nullptr) *refusal = KVAnalyticsLifecycleCounterName(counter);
}

Ref<String> utf8Text(const Data& data) {
  const auto& bytes = data.bytes();
  // Copies the bytes as they are; nothing here checks that they are valid UTF-8.
  return platform::str(std::string(bytes.begin(), bytes.end()));
}

// Trace ids go out only when the shared settings ask for them or a debug session runs.
// Asked only of events that carry one: the debug-session state is read from its file on first use.
bool traceIDWanted() {
  return KVAnalyticsSharedDefaultExperimentValues().enableAnalyticsEventTraceId || Tarnel::shared().isSessionStarted();
}

// Absent members are left out rather than written as null. The experimental context is nested as
// JSON text, not as an object: {"a":1} goes in as the string "{\"a\":1}", and `readEventJSON`
// parses it back. If it cannot be written, "{}" stands in for it, so one bad context does not fail
// the whole event.
Ref<Dictionary> privacyContextJSON(const KVAnalyticsPrivacyContext& context) {
  auto out = MutableDictionary::make();
  if (context.ipfProduct) out->setObject(context.ipfProduct->copy(), "ipf_product");
  if (context.mcpProductId) out->setObject(context.mcpProductId->copy(), "mcp_product_id");
  if (context.experimentalPrivacyContext) {
    std::optional<std::string> text = KVAnalyticsJSONText(context.experimentalPrivacyContext);
    out->setObject(platform::str(text ? std::move(*text) : std::string("{}")), "experimental_privacy_context");
  }
  return out;
}

// A number member's value as the object reader's Number would answer it (true and false are
// numbers there too); nullopt for a missing member or one of another kind.
struct NumberMember {
  // Tells which of `s`, `u` and `d` holds the value; the other two stay zero. A Bool uses `s` as 0
  // or 1.
  Number::Kind kind;
  int64_t s = 0;
  uint64_t u = 0;
  double d = 0;
  [[nodiscard]] double doubleValue() const { return Number::doubleValueOf(kind, s, u, d); }
  [[nodiscard]] uint64_t unsignedValue() const { return Number::unsignedLongLongValueOf(kind, s, u, d); }
};


// Takes an optional index so that a missing key and a value of the wrong kind end the same way,
// and the caller keeps its default for both.
std::optional<NumberMember> numberAt(const platform::JSONTree& tree, std::optional<uint32_t> at) {
  if (!at) return std::nullopt;
  const platform::JSONTree::Node& node = tree[*at];
  switch (node.type) {
    // These initialisers fill the fields in declared order, which is why Unsigned passes one zero
    // first and Double two. Reordering the struct's fields would put values in the wrong slot.
    case platform::JSONTree::Type::Bool: return NumberMember{Number::Kind::Bool, node.boolean ? 1 : 0};
    case platform::JSONTree::Type::Signed: return NumberMember{Number::Kind::Signed, node.i};
    case platform::JSONTree::Type::Unsigned: return NumberMember{Number::Kind::Unsigned, 0, node.u};
    case platform::JSONTree::Type::Double: return NumberMember{Number::Kind::Double, 0, 0, node.d};
    default: return std::nullopt;
  }
}

}  // namespace

// Has the signature `withPayload` invokes for a transform. As the payload comes back untouched,
// the event is then serialised just as if no transform were registered.
KVAnalyticsEventTransformRecord KVAnalyticsEventTransformPassThrough(KVAnalyticsEventTransformRecord record) { return record; }

std::optional<std::string> KVAnalyticsJSONText(const Id& object) {
  // The guarded writer fails for anything that is not a JSON object graph, so no separate
  // validation walk over (possibly large) payloads is needed.
  std::optional<std::string> text;
  // The text is used only when the whole run succeeded, so a caller never gets half-written JSON.
  if (!support::json::QMJSONRunGuarded([&] { text = platform::JSONSerialization::stringWithJSONObject(object, 0); },
                                       nullptr)) {
    return std::nullopt;
  }
  return text;
}

// Failure gives null rather than empty data, so callers can tell it apart from a result.
Ref<Data> KVAnalyticsJSONData(const Id& object) {
  std::optional<std::string> text = KVAnalyticsJSONText(object);
  return text ? std::make_shared<Data>(text->data(), text->size()) : nullptr;
}

// Makes an event from a live payload: copy, optional transform, serialise, then count. It returns
// null in three cases, each counted through `refuse`: no payload, a transform that dropped the
// event, or a payload that cannot be written as JSON. A missing name is only counted, and the
// event goes on without one.
Ref<KVAnalyticsEvent> KVAnalyticsEvent::withPayload(const std::optional<std::string>& name, const Ref<Dictionary>& payload,
                                                    const KVStructuredLogEventMetadata& metadata, std::string* refusal) {
  if (!name) KVAnalyticsIncrementDebugCounter("event.initiation.name.nil", std::string_view());
  auto event = std::make_shared<KVAnalyticsEvent>();
  event->eventName_ = name;
  // The transform and the writer work on this copy, not on the caller's dictionary.
  event->eventPayload_ = payload ? platform::cast<Dictionary>(payload->copy()) : nullptr;
  event->metadata_ = metadata;

  KVAnalyticsEventTransformRecord record{name, metadata, event->eventPayload_, nullptr};
  if (!payload) {
    refuse(Lifecycle::NotProcessedPayloadNull, name, refusal);
    return nullptr;
  }
  if (std::optional<int32_t> transform = transformFunction()) {
    record = XPluginsInvokeFunctionIndex<KVAnalyticsEventTransformRecord(KVAnalyticsEventTransformRecord)>(*transform,
                                                                                                           record);
    // A transform may answer with a payload, with ready text, or both; it drops the event by
    // answering neither. The counter still gets the original name here, because the transform's
    // name is taken over only below.
    if (!record.payload && !record.serializedPayload) {
      refuse(Lifecycle::FiltersPrivacy, name, refusal);
      return nullptr;
    }
    event->eventName_ = record.eventName;
    event->metadata_ = record.metadata;
    event->eventPayload_ = record.payload;
  }
  // Text supplied by the transform is used as it stands, even when it also returned a payload.
  if (record.payload && !record.serializedPayload) {
    if (std::optional<std::string> text = KVAnalyticsJSONText(record.payload)) {
      record.serializedPayload = platform::str(std::move(*text));
    }
  }
  if (!record.serializedPayload) {
    refuse(Lifecycle::NotProcessedPayloadSerializationFailed, event->eventName_, refusal);
    return nullptr;
  }
  KVAnalyticsIncrementLifecycleCounter(Lifecycle::PayloadSerialized, nameView(event->eventName_));
  // This is the size of the payload text alone. `serializedEventData` later replaces it with the
  // size of the whole event JSON.
  event->metadata_.eventByteSize = record.serializedPayload->length();
  event->serializedEventPayloadString_ = record.serializedPayload;
  return event;
}

// Rebuilds an event from stored payload bytes. The live payload stays null, and the bytes are not
// parsed, so malformed JSON is not noticed here.
Ref<KVAnalyticsEvent> KVAnalyticsEvent::withSerializedPayloadData(const std::optional<std::string>& name,
                                                                  const Ref<Data>& payloadData,
                                                                  const KVStructuredLogEventMetadata& metadata) {
  if (!name) KVAnalyticsIncrementDebugCounter("event.initiation.name.nil", std::string_view());
  auto event = std::make_shared<KVAnalyticsEvent>();
  event->eventName_ = name;
  event->metadata_ = metadata;
  if (payloadData) event->serializedEventPayloadString_ = utf8Text(*payloadData);
  // Zero means the size was not recorded. With 120 bytes of data, a size of 0 becomes 120, while a
  // recorded 500 stays 500.
  if (event->metadata_.eventByteSize == 0 && payloadData) event->metadata_.eventByteSize = payloadData->length();
  return event;
}

Ref<KVAnalyticsEvent> KVAnalyticsEvent::withSerializedEventData(const std::optional<std::string>& name,
                                                                const Ref<Data>& eventData) {
  if (!eventData) {
    // Counted here because this path returns without reaching the other overload, which does its
    // own count. Moving it above the null test would count a nameless event with data twice.
    if (!name) KVAnalyticsIncrementDebugCounter("extension.event.initiation.name.nil", std::string_view());
    auto event = std::make_shared<KVAnalyticsEvent>();
    event->eventName_ = name;
    return event;
  }
  const auto& bytes = eventData->bytes();
  return withSerializedEventData(name, std::string(bytes.begin(), bytes.end()));
}

// Reads a stored event JSON. Text that does not parse, or whose root is not an object, still gives
// an event, with just the name passed in and default metadata. Otherwise a flat read handles the
// common shape and `readEventJSON` handles the rest; both must follow the same rules for every
// key.
Ref<KVAnalyticsEvent> KVAnalyticsEvent::withSerializedEventData(const std::optional<std::string>& name,
                                                                std::string eventBytes) {
  if (!name) KVAnalyticsIncrementDebugCounter("extension.event.initiation.name.nil", std::string_view());
  auto event = std::make_shared<KVAnalyticsEvent>();
  event->eventName_ = name;
  // Stores hand over whole batches of these, so the text is read into a flat tree rather than
  // objects. The tree accepts exactly what the object reader accepts; a document that needs
  // objects anyway (a privacy context, an "extra" that is not text) is made into objects.
  auto tree = std::make_unique<platform::JSONTree>();
  // The tree takes over the string, so the texts read from it below are views into that one
  // buffer.
  if (!tree->assignInPlace(std::move(eventBytes)) || (*tree)[0].type != platform::JSONTree::Type::Object) return event;
  const platform::JSONTree& t = *tree;
  std::optional<uint32_t> nameAt, timeAt, tagsAt, rateAt, latencyAt, extraAt;
  bool needsObjects = false;
  // Each key's last value, as the object reader keeps it.
  t.forEachMember(0, [&](uint32_t key, uint32_t value) {
    const std::string_view k = t.text(key);
    if (k == "name") {
      nameAt = value;
    } else if (k == "time") {
      timeAt = value;
    } else if (k == "tags") {
      tagsAt = value;
    } else if (k == "sampling_rate") {
      rateAt = value;
    } else if (k == "latency") {
      latencyAt = value;
    } else if (k == "extra") {
      extraAt = value;
    } else if (k == "privacy_context") {
      // The key alone is enough to switch to objects, whatever its value is.
      needsObjects = true;
    }
  });
  // Tested after the walk so that only the last "extra" decides: {"extra":{},"extra":"x"} stays on
  // the flat path.
  if (extraAt && t[*extraAt].type != platform::JSONTree::Type::String) needsObjects = true;
  if (needsObjects) {
    event->readEventJSON(*platform::cast<Dictionary>(t.objectAt(0)));
    return event;
  }

  // A name stored in the JSON replaces the one passed in; a value that is not text leaves the
  // passed name. It is copied because the tree's buffer is given away below.
  if (nameAt && t[*nameAt].type == platform::JSONTree::Type::String) event->eventName_ = std::string(t.text(*nameAt));
  KVStructuredLogEventMetadata& metadata = event->metadata_;
  // For these four, a missing or non-numeric member leaves the metadata default in place.
  if (auto time = numberAt(t, timeAt)) metadata.timestamp = time->doubleValue();
  if (auto tags = numberAt(t, tagsAt)) metadata.eventTag = tags->unsignedValue();
  if (auto rate = numberAt(t, rateAt)) metadata.appliedSampleRate = rate->unsignedValue();
  if (auto latency = numberAt(t, latencyAt)) metadata.requestedLatency = latency->doubleValue();
  if (extraAt) {
    // The payload text is most of the document: it keeps the document's own buffer.
    const auto [offset, length] = t[*extraAt].text;
    // Everything needed from the tree must be read before this call, since its texts live in the
    // buffer being released. `offset` and `length` are copies and stay valid.
    std::string buffer = tree->releaseText();
    // Cuts the document down to the payload. In a 500-byte buffer with the text at offset 100 and
    // length 380, the erase leaves 400 bytes and the resize 380.
    buffer.erase(0, offset);
    buffer.resize(length);
    // Erasing and resizing keep the capacity, so a short payload would hold on to a long
    // document's memory. At 500 bytes of capacity, a 380-byte text stays put (limit 824), while a
    // 10-byte text asks to shrink (limit 84).
    if (buffer.capacity() > 2 * buffer.size() + 64) buffer.shrink_to_fit();
    auto text = platform::str(std::move(buffer));
    metadata.eventByteSize = text->length();
    event->serializedEventPayloadString_ = std::move(text);
  } else {
    // Reached only when "extra" is missing, as a value that is not text went to the object path.
    // The event is still returned, without a payload.
    KVAnalyticsIncrementDebugCounter("debug.event.from.extension.payload.initiation.not_string", nameView(event->eventName_));
  }
  return event;
}

// The object form of the flat read above. A top-level member of the wrong kind leaves its field as
// it was, so the name passed in at creation survives a stored name that is not text.
void KVAnalyticsEvent::readEventJSON(const Dictionary& json) {
  if (auto stored = platform::cast<String>(json.objectForKey("name"))) eventName_ = stored->utf8();
  KVStructuredLogEventMetadata& metadata = metadata_;
  if (auto time = platform::cast<Number>(json.objectForKey("time"))) metadata.timestamp = time->doubleValue();
  if (auto tags = platform::cast<Number>(json.objectForKey("tags"))) metadata.eventTag = tags->unsignedLongLongValue();
  if (auto rate = platform::cast<Number>(json.objectForKey("sampling_rate"))) {
    metadata.appliedSampleRate = rate->unsignedLongLongValue();
  }
  if (auto latency = platform::cast<Number>(json.objectForKey("latency"))) metadata.requestedLatency = latency->doubleValue();
  if (auto privacy = platform::cast<Dictionary>(json.objectForKey("privacy_context"))) {
    metadata.privacyContext.ipfProduct = platform::cast<Number>(privacy->objectForKey("ipf_product"));
    metadata.privacyContext.mcpProductId = platform::cast<Number>(privacy->objectForKey("mcp_product_id"));
    // Undoes the nesting done by `privacyContextJSON`: the member is text that itself holds JSON,
    // so it needs a second parse.
    if (auto text = platform::cast<String>(privacy->objectForKey("experimental_privacy_context"))) {
      metadata.privacyContext.experimentalPrivacyContext =
          platform::cast<Dictionary>(support::json::QMJSONSerialization::JSONObjectWithData(text->utf8(), 0, nullptr));
    }
  }
  Id extra = json.objectForKey("extra");
  // Kept whatever its kind, so a payload stored as an object is written back as an object. Only
  // text sets `eventByteSize`; anything else is counted.
  serializedEventPayloadString_ = extra;
  if (auto text = platform::cast<String>(extra)) {
    metadata.eventByteSize = text->length();
  } else {
    KVAnalyticsIncrementDebugCounter("debug.event.from.extension.payload.initiation.not_string", nameView(eventName_));
  }
}

Ref<Dictionary> KVAnalyticsEvent::atomicEventJSON() const {
  // Readers share the lock. The returned reference keeps the dictionary alive even if another
  // thread replaces the cached one afterwards.
  platform::SharedLock lock(atomicEventJSONMutex_);
  return atomicEventJSON_;
}

// Const because it only fills a cache: `eventJSON` is const and stores its result through here.
void KVAnalyticsEvent::setAtomicEventJSON(Ref<Dictionary> json) const {
  platform::MutexLock lock(atomicEventJSONMutex_);
  atomicEventJSON_ = std::move(json);
}

// The single list of members behind both the event JSON object and its directly written bytes. A
// member added or reordered here changes both together, which keeps them in agreement. A sink
// needs an overload for text, double, unsigned long long and object values.
template <class Sink>
void KVAnalyticsEvent::eachEventMember(Sink& sink) const {
  if (eventName_) sink("name", std::string_view(*eventName_));
  sink("time", metadata_.timestamp);
  // The cast picks the overload. Where the 64-bit type is `unsigned long`, the call would
  // otherwise be ambiguous between double and unsigned long long.
  sink("tags", static_cast<unsigned long long>(metadata_.eventTag));
  sink("sampling_rate", static_cast<unsigned long long>(metadata_.appliedSampleRate));
  if (!metadata_.traceID.empty() && traceIDWanted()) sink("trace_id", std::string_view(metadata_.traceID));
  if (metadata_.privacyContext.hasContent()) sink("privacy_context", Id(privacyContextJSON(metadata_.privacyContext)));
  // A text payload goes in as a string, not as nested JSON: {"a":1} ends up as
  // "extra":"{\"a\":1}".
  if (serializedEventPayloadString_) sink("extra", serializedEventPayloadString_);
}

namespace {

// The event JSON's members as objects.
struct EventJSONBuilder {
  MutableDictionary& json;
  void operator()(std::string_view key, std::string_view text) { json.setObject(platform::str(std::string(text)), key); }
  void operator()(std::string_view key, double value) { json.setObject(platform::num(value), key); }
  void operator()(std::string_view key, unsigned long long value) { json.setObject(platform::num(value), key); }
  void operator()(std::string_view key, const Id& value) { json.setObject(value, key); }
};

// The event JSON's members written as the compact writer writes the object above (members in
// their order), straight into the text. Throws what the writer throws on a value it cannot write.
struct EventJSONWriter {
  std::string& out;
  bool first = true;
  // Must run before each value is appended. `first` is true only for the opening member, so one
  // writer serves exactly one object.
  void member(std::string_view key) {
    platform::JSONSerialization::appendMemberName(out, key, first);
    first = false;
  }
  void operator()(std::string_view key, std::string_view text) {
    member(key);
    platform::JSONSerialization::appendStringLiteral(out, text);
  }
  void operator()(std::string_view key, double value) {
    member(key);
    platform::JSONSerialization::appendDouble(out, value);
  }
  void operator()(std::string_view key, unsigned long long value) {
    member(key);
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so the conversion always fits
    // and its end pointer can be used unchecked.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  }
  void operator()(std::string_view key, const Id& value) {
    member(key);
    // Strings are written directly; other values go through the general writer, with fragments
    // allowed so that a value need not be an array or object.
    if (auto text = platform::cast<String>(value)) {
      platform::JSONSerialization::appendStringLiteral(out, text->utf8());
    } else {
      out += platform::JSONSerialization::stringWithJSONObject(value, platform::JSONSerialization::kWritingFragmentsAllowed);
    }
  }
};

}  // namespace

Ref<Dictionary> KVAnalyticsEvent::eventJSON() const {
  // The first result is kept, including whether it holds a trace id: a later change of that
  // setting does not alter an event whose JSON is already cached.
  if (auto cached = atomicEventJSON()) return cached;
  // Built outside the lock: two threads may both build it; the results are equal and the later
  // store wins.
  Ref<Dictionary> built;
  // Once the event has bytes, the object is parsed from them so the two agree. If there are none,
  // or they do not give a dictionary, it is built from the members.
  if (serializedEventData_) {
    built = platform::cast<Dictionary>(support::json::QMJSONSerialization::JSONObjectWithData(serializedEventData_, 0, nullptr));
  }
  if (!built) {
    auto json = MutableDictionary::make();
    EventJSONBuilder builder{*json};
    eachEventMember(builder);
    built = json;
  }
  setAtomicEventJSON(built);
  return built;
}

Ref<Data> KVAnalyticsEvent::serializedEventData() const {
  // The flag makes a failure final: later calls return null at once instead of trying again and
  // counting the failure again.
  if (serializedEventData_ || serializationAttempted_) return serializedEventData_;
  serializationAttempted_ = true;
  if (Ref<Dictionary> cached = atomicEventJSON()) {
    // Starts from the cached object when there is one, so the bytes match what callers of
    // `eventJSON` have already been given.
    serializedEventData_ = KVAnalyticsJSONData(cached);
  } else {
    // Most events are only ever stored: their bytes are written from the members directly, the
    // same bytes the event JSON object gives, without building that object.
    std::string text;
    const String* payloadText =
        serializedEventPayloadString_ ? platform::asText(*serializedEventPayloadString_) : nullptr;
    // An estimate that saves regrowth; longer text still works. A 10-byte name, an 800-byte
    // payload and no trace id reserve 96 + 10 + 800 + 100 = 1006 bytes. The extra eighth leaves
    // room for the payload's quotes being escaped.
    text.reserve(96 + metadata_.traceID.size() + (eventName_ ? eventName_->size() : 0) +
                 (payloadText != nullptr ? payloadText->utf8().size() + payloadText->utf8().size() / 8 : 0));
    text.push_back('{');
    bool written = support::json::QMJSONRunGuarded(
        [&] {
          EventJSONWriter writer{text};
          eachEventMember(writer);
        },
        nullptr);
    text.push_back('}');
    // After a failed run the text may stop in the middle of a member, so it is dropped.
    if (written) serializedEventData_ = std::make_shared<Data>(text.data(), text.size());
  }
  if (serializedEventData_) {
    // From here on the size is that of the whole event JSON, no longer that of the payload text. A
    // batch that added the event earlier keeps the old figure in its sum.
    metadata_.eventByteSize = serializedEventData_->length();
    KVAnalyticsIncrementDebugCounter(KVAnalyticsLifecycleCounterName(Lifecycle::Serialized), nameView(eventName_), 1,
                                     metadata_.serializedIdentities);
  } else {
    // Also clears a payload size set at creation, so an event that cannot be serialised weighs
    // nothing in a batch it joins afterwards.
    metadata_.eventByteSize = 0;
    KVAnalyticsIncrementDebugCounter(KVAnalyticsLifecycleCounterName(Lifecycle::NotProcessedSerializationFailed),
                                     nameView(eventName_), 1, metadata_.serializedIdentities);
  }
  return serializedEventData_;
}

bool KVAnalyticsEvent::isEqual(const platform::Object& other) const {
  if (this == &other) return true;
  const auto* event = dynamic_cast<const KVAnalyticsEvent*>(&other);
  if (event == nullptr) return false;
  // Both serialised forms first: building them settles each event's `eventByteSize`, so an event
  // that was already serialised equals its unserialised twin.
  const Ref<Data> mine = serializedEventData();
  const Ref<Data> theirs = event->serializedEventData();
  const KVStructuredLogEventMetadata& a = metadata_;
  const KVStructuredLogEventMetadata& b = event->metadata_;
  // The fields are listed by hand, so a new metadata field has to be added here, or events
  // differing only in it may compare equal.
  const bool metadataEqual =
      a.mappedVelmarEventName == b.mappedVelmarEventName && a.subEventName == b.subEventName && a.module == b.module &&
      a.timestamp == b.timestamp && a.requestedLatency == b.requestedLatency &&
      a.rawConfiguredLatencyInMs == b.rawConfiguredLatencyInMs && a.eventTag == b.eventTag &&
      a.appliedSampleRate == b.appliedSampleRate && a.eventByteSize == b.eventByteSize &&
      a.eventStoreRowId == b.eventStoreRowId && a.loggedDuringStartup == b.loggedDuringStartup &&
      a.serializedIdentities == b.serializedIdentities && a.privacyContext == b.privacyContext &&
      a.samplingResult.appliedSampleRate == b.samplingResult.appliedSampleRate &&
      a.samplingResult.eventTag == b.samplingResult.eventTag &&
      a.samplingResult.collectionControlChecksum == b.samplingResult.collectionControlChecksum &&
      a.samplingResult.collectionControlConfigTimeInMs == b.samplingResult.collectionControlConfigTimeInMs &&
      a.storedTimestamp == b.storedTimestamp && a.compressionType == b.compressionType && a.traceID == b.traceID &&
      a.uploadDomainType == b.uploadDomainType;
  if (eventName_ != event->eventName_ || !metadataEqual) return false;
  // The live `eventPayload_` is not compared: it is null in events rebuilt from storage, and the
  // serialised forms already carry the payload.
  return platform::isEqual(mine, theirs) && platform::isEqual(eventJSON(), event->eventJSON());
}

// Equal events have equal names, so this agrees with `isEqual`. It leaves out `eventByteSize`,
// which serialising changes, so the hash stays the same across that step. Unnamed events all hash
// to 0.
size_t KVAnalyticsEvent::hash() const { return eventName_ ? std::hash<std::string>()(*eventName_) : 0; }

// Asking for the event JSON builds and caches it when that has not happened yet, so the first
// snapshot of an event does that work. It does not serialise the event, so `eventByteSize` is
// whatever was last set.
KVAnalyticsEventSnapshotRecord KVAnalyticsEventSnapshot(const KVAnalyticsEvent& event) {
  return KVAnalyticsEventSnapshotRecord{event.eventName(), event.metadata().module, event.eventPayload(),
                                        event.metadata().timestamp, event.metadata(), event.eventJSON()};
}

void KVAnalyticsLogEventWithConfig(const std::string& eventName, const KVStructuredLogEventConfig& config,
                                   KVAnalyticsPayloadBlock payloadBlock) {
  std::shared_ptr<KVAnalyticsLogging> logger = KVAnalyticsSharedCoreLogger();
  // Without a logger the event is dropped and the payload block is never run.
  if (!logger) return;
  // The config's identities are kept as given: the shared settings attribute identities to
  // events during start-up, and no other source of current identities exists in this build.
  KVStructuredLogEventMetadata metadata;
  KVStructuredLogEventMetadataApplyLogOptions(metadata, config);
  // The block is handed over uncalled, so this function does not pay for building the payload.
  logger->logUntypedEvent(eventName, metadata, std::move(payloadBlock));
}
