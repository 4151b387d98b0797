#include "tools/kvanalytics/core_commands.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <cstdio>
#include <optional>
#include <string_view>

#include "analytics/corelogger/analytics_queue.h"
#include "analytics/corelogger/core_logger.h"
#include "analytics/identities.h"
#include "analytics/store/unified_event_store.h"
#include "analytics/store/upload_cycle.h"
#include "platform/app/container_stores.h"
#include "platform/cli/tool_main.h"
#include "platform/formats/json.h"
#include "tools/kvanalytics/store_commands.h"

namespace {

std::optional<uint64_t> parseCount(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The shared core logger with the analytics queue resumed at once, as a host does once it has
// started. Without `--settings` a load generator would mostly meet the throttle (60 events of a
// name a second) and, past 25,000 rows, the excess purge that every start runs; the tool's own
// record then has both off, so every logged event stays. A given record is used as is.
std::shared_ptr<KVAnalyticsCoreLogger> kvanalyticsMakeCoreLogger(bool processExtensionEvents, bool holdUploads) {
  if (holdUploads) kvanalyticsHoldUploads();
  KVAnalyticsExperimentValues values = *KVAnalyticsCoreSettings();
  if (!kvanalyticsSettingsGiven()) {
    values.throttleEvent = false;
    values.disableEventPurging = true;
  }
  values.enableProcessingExtensionEvents = processExtensionEvents;
  KVAnalyticsSetCoreSettings(values);
  auto logger = KVAnalyticsCoreLogger::sharedAnalyticsCoreLogger();
  logger->resumeAnalyticsQueue();
  return logger;
}

// Returns once the analytics queue has run everything queued so far and the store committed it;
// false, with the reason on standard error, when that cannot be claimed: the store cannot be
// opened, the commit did not go through, or an event handed to the store since the process
// started was not stored.
bool kvanalyticsWaitForCommit() {
  bool committed = false, open = false;
  uint64_t lost = 0;
  std::string why, path;
  KVAnalyticsSharedQueue()->sync([&] {
    committed = KVAnalyticsUnifiedStoreCommit();
    open = KVAnalyticsUnifiedStoreOpenIfNeeded();
    lost = KVAnalyticsUnifiedStoreLostEventWrites();
    if (!open) {
      why = KVAnalyticsUnifiedStoreOpenFailure();
      path = KVAnalyticsUnifiedStorePath();
    }
  });
  if (!open) {
    // A container root that cannot be used is told by its own line alone, once.
    platform::reportContainerStoreFailure(
        path, "the unified store cannot be opened" + (why.empty() ? "" : " (" + why + ")") + "; nothing is stored");
  } else if (!committed) {
    std::fprintf(stderr, "kvanalytics: the unified store could not commit\n");
  } else if (lost > 0) {
    std::fprintf(stderr, "kvanalytics: %llu events could not be stored\n", static_cast<unsigned long long>(lost));
  }
  return open && committed && lost == 0;
}

int logCommand(const CommandLine& line) {
  std::optional<uint64_t> count;
  uint64_t syncEvery = 0, firstSeq = 0;
  std::string name = "kvanalytics_log";
  platform::Ref<platform::Dictionary> base = platform::Dictionary::make();
  std::optional<uint64_t> payloadBytes;
  bool payloadGiven = false;
  for (const GivenOption& given : line.given) {  // each in order: the last of a repeated one wins
    const std::string& option = given.name;
    if (!given.value) continue;  // (every option of log takes a value)
    const std::string& value = *given.value;
    if (option == "--count" || option == "--sync-every" || option == "--first-seq" || option == "--payload-bytes") {
      auto number = parseCount(value);
      if (!number) return usageError(option + " needs an unsigned integer, not '" + value + "'");
      if (option == "--payload-bytes" && *number > (64u << 20)) {
        return usageError("--payload-bytes needs a size of at most 67108864, not '" + value + "'");
      }
      if (option == "--count") count = *number;
      if (option == "--sync-every") syncEvery = *number;
      if (option == "--first-seq") firstSeq = *number;
      if (option == "--payload-bytes") payloadBytes = *number;
    } else if (option == "--name") {
      if (value.empty()) return usageError("--name needs a non-empty name, not ''");
      name = value;
    } else if (option == "--payload") {
      base = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(value));
      if (!base) return usageError("--payload needs a JSON object, not '" + value + "'");
      payloadGiven = true;
    }
  }
  if (!count) return usageError("log needs --count N");
  if (payloadGiven && payloadBytes) return usageError("--payload and --payload-bytes exclude each other");
  if (payloadBytes) base = platform::dict({{"pad", std::string(*payloadBytes, 'x')}});
  if (syncEvery == 0) syncEvery = *count;

  auto logger = kvanalyticsMakeCoreLogger(true, true);
  // The events are the logged-in user's (as the application layer logs them for its user), so
  // that user's sampling configuration applies at admission.
  KVStructuredLogEventMetadata metadata;
  metadata.serializedIdentities.userIdentity = KVAnalyticsCurrentSerializedUserIdentity();
  for (uint64_t i = 0; i < *count; ++i) {
    const uint64_t seq = firstSeq + i;
    logger->logUntypedEvent(name, metadata, [&base, seq] {
      auto payload = platform::cast<platform::MutableDictionary>(base->mutableCopy());
      payload->setObject(platform::num(static_cast<unsigned long long>(seq)), "seq");
      return platform::Ref<platform::Dictionary>(payload);
    });
    if ((i + 1) % syncEvery == 0 || i + 1 == *count) {
      if (!kvanalyticsWaitForCommit()) return 1;
      std::printf("committed %llu\n", static_cast<unsigned long long>(seq));
      if (std::fflush(stdout) != 0) return 1;
    }
  }
  return 0;
}

int relogCommand() {
  auto logger = kvanalyticsMakeCoreLogger(false, true);
  const size_t relogged = KVAnalyticsRelogAllExtensionEvents(*logger, 1000);
  if (!kvanalyticsWaitForCommit()) return 1;
  std::printf("relogged %zu\n", relogged);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int uploadCommand(const CommandLine& line) {
  double waitSeconds = 30;
  for (const GivenOption* wait : line.each("--wait")) {
    const std::string& text = *wait->value;
    char* end = nullptr;
    waitSeconds = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(waitSeconds) || waitSeconds < 0) {
      return usageError("--wait needs a number of seconds, not '" + text + "'");
    }
  }
  bool open = false;
  KVAnalyticsSharedQueue()->sync([&] {
    open = KVAnalyticsUnifiedStoreOpenIfNeeded();
    if (open) KVAnalyticsUnifiedStorePurgeAndTriggerUpload();
  });
  if (!open) return cannotOpen();
  // A cycle ends when the store has nothing more to send or an upload failed (its retry is left
  // to a later run); the answer arrives on the networking threads, so look again now and then.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
  bool running = true;
  KVAnalyticsUploadCycleCounts counts;
  for (;;) {
    KVAnalyticsSharedQueue()->sync([&] {
      running = KVAnalyticsUploadTrigger().uploadInProgress;
      counts = KVAnalyticsUploadCycleCountsSoFar();
    });
    if (!running || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  KVAnalyticsSharedQueue()->sync([] { KVAnalyticsUnifiedStoreCommit(); });
  std::printf("{\"sent\": %llu, \"accepted\": %llu, \"failed\": %llu}\n", static_cast<unsigned long long>(counts.sent),
              static_cast<unsigned long long>(counts.accepted), static_cast<unsigned long long>(counts.failed));
  if (std::fflush(stdout) != 0) return 1;
  if (running) {
    std::fprintf(stderr, "kvanalytics: an upload was still waiting for its answer after %g s\n", waitSeconds);
    return 1;
  }
  if (counts.failed > 0) {
    std::fprintf(stderr, "kvanalytics: upload failed and was kept for a retry: %s\n", counts.lastFailure.c_str());
    return 3;
  }
  return 0;
}
