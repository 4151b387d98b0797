// libFuzzer target: an analytics event rebuilt from stored event JSON (bytes as an extension
// store keeps them). Whatever the bytes, rebuilding never fails, and an event rebuilt from the
// bytes it writes has the same event JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analytics/analytics_event.h"
#include "analytics/analytics_test_plugins.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  analytics_test::reset();  // the recording counter sink would otherwise grow without end
  auto bytes = platform::dataOf(std::string_view(reinterpret_cast<const char*>(data), size));
  auto event = KVAnalyticsEvent::withSerializedEventData(size % 2 ? std::optional<std::string>("fuzz") : std::nullopt, bytes);
  if (!event) std::abort();
  auto written = event->serializedEventData();
  if (!written) return 0;  // e.g. nesting too deep to write once wrapped in the event
  auto again = KVAnalyticsEvent::withSerializedEventData(event->eventName(), written);
  if (!again || !platform::isEqual(again->eventJSON(), event->eventJSON())) std::abort();
  return 0;
}
