// libFuzzer target: an analytics event rebuilt from stored event JSON (bytes as an extension
// store keeps them). Whatever the bytes, rebuilding never fails, it takes every member as the
// object reader reads it, and an event rebuilt from the bytes it writes has the same event JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analytics/analytics_event.h"
#include "analytics/analytics_test_plugins.h"
#include "platform/core/json.h"

namespace {

// The members as the object reader's objects give them; aborts on any difference.
void requireReadAsObjects(const KVAnalyticsEvent& event, std::string_view bytes, const std::optional<std::string>& given) {
  auto json = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(bytes));
  std::optional<std::string> name = given;
  KVStructuredLogEventMetadata expected;
  platform::Id extra;
  if (json) {
    auto number = [&](const char* key) { return platform::cast<platform::Number>(json->objectForKey(key)); };
    if (auto text = platform::cast<platform::String>(json->objectForKey("name"))) name = text->utf8();
    if (auto n = number("time")) expected.timestamp = n->doubleValue();
    if (auto n = number("tags")) expected.eventTag = n->unsignedLongLongValue();
    if (auto n = number("sampling_rate")) expected.appliedSampleRate = n->unsignedLongLongValue();
    if (auto n = number("latency")) expected.requestedLatency = n->doubleValue();
    extra = json->objectForKey("extra");
    if (auto text = platform::cast<platform::String>(extra)) expected.eventByteSize = text->length();
  }
  const KVStructuredLogEventMetadata& m = event.metadata();
  auto same = [](double a, double b) { return a == b || (a != a && b != b); };
  if (event.eventName() != name || !same(m.timestamp, expected.timestamp) || m.eventTag != expected.eventTag ||
      m.appliedSampleRate != expected.appliedSampleRate || !same(m.requestedLatency, expected.requestedLatency) ||
      m.eventByteSize != expected.eventByteSize || !platform::isEqual(event.serializedEventPayloadString(), extra)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  analytics_test::reset();  // the recording counter sink would otherwise grow without end
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> given = size % 2 ? std::optional<std::string>("fuzz") : std::nullopt;
  auto bytes = platform::dataOf(text);
  auto event = KVAnalyticsEvent::withSerializedEventData(given, bytes);
  if (!event) std::abort();
  requireReadAsObjects(*event, text, given);
  auto written = event->serializedEventData();
  if (!written) return 0;  // e.g. nesting too deep to write once wrapped in the event
  auto again = KVAnalyticsEvent::withSerializedEventData(event->eventName(), written);
  if (!again || !platform::isEqual(again->eventJSON(), event->eventJSON())) std::abort();
  return 0;
}
