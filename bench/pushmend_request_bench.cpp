// One push request through Pushmend inside the process, against the program's own registry:
// from the payload's bytes to the delivered content as JSON (what the program does between
// reading its input and printing), and the service alone on a ready request. The analytics
// event of each request is appended to /dev/null, so the cost of formatting and writing the line
// is measured without a file growing over millions of iterations.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "analytics/analytics_logging.h"
#include "notificationservice/load_startup.h"
#include "notificationservice/notification_service.h"
#include "platform/app/container.h"
#include "platform/formats/json.h"
#include "platform/notifications/push_payload.h"

namespace {

constexpr const char* kPayload = R"({
  "aps": {"alert": {"title": "lumora", "subtitle": "sam.rivers", "body": "Are we still on for tomorrow?"},
          "badge": 3, "sound": "default", "mutable-content": 1, "category": "direct_v2_message",
          "thread-id": "340282366841710300949128157421098401111"},
  "pnid": "6a1f3c2e9b7d4e58",
  "pim": {"u": "1234567890", "ui": "17", "l": "1", "pjid": "4f9e2b7c-1d3a-4e6f-9b8a-2c5d7e1f3a90"},
  "p": {"n": "29876543210987654", "t": "direct_v2_message"},
  "pi": "4f9e2b7c1d3a4e6f", "u": "1234567890", "s": "9876543210", "c": "direct_v2_message",
  "t": "direct_v2_message", "ti": "7c1e2f90ab34",
  "qm": "lumora://direct_v2?id=340282366841710300949128157421098401111&x=29876543210987654"
})";

void setUpOnce() {
  static const bool done = [] {
    platform::Container::setRootPath(std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                                     "/pushmend-bench-container");
    KVNotificationServiceLoadStartup();
    return true;
  }();
  (void)done;
}

std::string deliver(const platform::Ref<platform::NotificationRequest>& request) {
  std::string out;
  auto service = KVNotificationService::make();
  service->didReceiveNotificationRequest(request, [&out](const platform::Ref<platform::NotificationContent>& content) {
    out = platform::JSONSerialization::stringWithJSONObject(content->dictionaryRepresentation(),
                                                            platform::JSONSerialization::kWritingSortedKeys);
  });
  return out;
}

// Payload bytes → request → service → delivered content as JSON.
void BM_PushmendOneRequest(benchmark::State& state) {
  setUpOnce();
  const std::string bytes = kPayload;
  for (auto _ : state) {
    auto payload = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(bytes));
    std::string delivered = deliver(platform::requestFromPushPayload(payload, "bench-request"));
    if (delivered.empty()) state.SkipWithError("nothing delivered");
    benchmark::DoNotOptimize(delivered);
  }
}
BENCHMARK(BM_PushmendOneRequest);

// The service alone: create it and run the pipeline on a ready request; the handler does nothing.
void BM_ServiceOnReadyRequest(benchmark::State& state) {
  setUpOnce();
  auto payload = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(kPayload));
  auto request = platform::requestFromPushPayload(payload, "bench-request");
  for (auto _ : state) {
    int calls = 0;
    auto service = KVNotificationService::make();
    service->didReceiveNotificationRequest(request, [&calls](const platform::Ref<platform::NotificationContent>&) { ++calls; });
    if (calls != 1) state.SkipWithError("the handler was not called once");
  }
}
BENCHMARK(BM_ServiceOnReadyRequest);

}  // namespace
