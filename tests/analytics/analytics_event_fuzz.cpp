// libFuzzer target: an analytics event rebuilt from stored event JSON (bytes as an extension
// store keeps them). Whatever the bytes, rebuilding never fails, it takes every member as the
// object reader reads it, and an event rebuilt from the bytes it writes has the same event JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analytics/analytics_event.h"
#include "analytics/analytics_test_plugins.h"

namespace {

// The members as the object reader's objects give them; aborts on any difference.
void requireReadAsObjects(const KVAnalyticsEvent& event, std::string_view bytes, const std::optional<std::string>& given) {
  const analytics_test::RebuiltMembers expected = analytics_test::rebuiltMembersAsObjects(bytes, given);
  const KVStructuredLogEventMetadata& m = event.metadata();
  const KVStructuredLogEventMetadata& e = expected.metadata;
  if (event.eventName() != expected.name || m.timestamp != e.timestamp || m.eventTag != e.eventTag ||
      m.appliedSampleRate != e.appliedSampleRate || m.requestedLatency != e.requestedLatency ||
      m.eventByteSize != e.eventByteSize || !platform::isEqual(event.serializedEventPayloadString(), expected.extra)) {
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
