// Pushmend's entry point. It plays the operating system's part for the notification service
// extension: reads one push payload as a push provider sends it, turns it into a notification
// request, runs the load-time start-up, creates the service (KVNotificationService) and hands it
// the request on a system thread, enforces the time budget by announcing expiry, waits for the
// content handler and prints the delivered content as JSON on standard output. The budget counts
// from the start of the process, start-up included: a file lock another process holds is waited
// for only until a little before it ends (platform/process/process_settings.h), and the work that
// needs the lock is left out with one line naming the lock file.
//
//   pushmend [--budget <seconds>] [--grace <seconds>] [--identifier <id>] [--markers]
//            [--echo-events] [--container-root <dir>] [<payload.json> | -]
//
// After delivery the extension's own work goes on for a moment (it ends its user-perceptible
// scope, reports its state and hands the analytics to direct delivery, some of it on queues): the
// process ends once that work has finished, or after a short grace, as the system lets an
// extension finish before it suspends it.
//
// Exit status: 0 content delivered; 1 unreadable or invalid request (also one that does not end
// within the budget) or output that cannot be written; 2 bad arguments (an empty container root
// too); 3 nothing delivered (the extension did not call its handler even after expiry); 4 the
// extension called its handler more than once (the first content is printed). Threads or memory
// that cannot be had end the run early, but the content at hand is still delivered (status 0,
// one line naming what it goes without; handOverForLackOfResources).
//
// On delivery the system takes the content's attachment files over: they are moved into its store
// of delivered attachments (platform/notifications/delivered_attachments.h) before the content is
// printed, so the printed paths stay readable after the run, and nothing is left in tmp/.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/analytics_logging.h"
#include "analytics/background_tasks.h"
#include "notificationservice/communication_notifications.h"
#include "notificationservice/load_startup.h"
#include "notificationservice/notification_service.h"
#include "perfmarkers/mrk_engine.h"
#include "perfmarkers/mrk_recording_listener.h"
#include "platform/app/container.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/memory_figures.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/source.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/notifications/delivered_attachments.h"
#include "platform/notifications/push_payload.h"
#include "platform/objects/uuid.h"
#include "platform/process/process_settings.h"
#include "platform/process/resource_exhaustion.h"
#include "programs/program_arguments.h"
#include "programs/pushmend/principal_class.h"
#include "registry/xplugins.h"

namespace {

namespace dispatch = platform::dispatch;

// The push service refuses payloads above 4 KB for alert notifications, so an extension never
// sees a larger one; refusing them here keeps a stray file from being taken for a push.
constexpr size_t kMaxPayloadBytes = 4096;
constexpr double kDefaultBudgetSeconds = 30.0;
// How long the system waits for the handler after announcing expiry before giving up.
constexpr uint64_t kExpiryGraceNanos = 5'000'000'000ull;
// How long the extension may go on after delivery to finish its completion work.
constexpr double kDefaultGraceSeconds = 3;

// The platform's memory limit for a notification service extension.
constexpr uint64_t kExtensionMemoryLimitBytes = 24ull * 1024 * 1024;

// The registry's self-description socket; present in every program.
constexpr int32_t kSelfDescriptionSocket = 0x4CCFDBF5;
constexpr uint32_t kGetFuncPtrIndex = 162;

constexpr const char* kUsage =
    "usage: pushmend [--budget <seconds>] [--grace <seconds>] [--identifier <id>] [--markers]\n"
    "                [--echo-events] [--container-root <dir>] [<payload.json> | -]\n"
    "Delivers one push notification through the notification service extension and prints the\n"
    "delivered content as JSON. The payload is read from the file, or from standard input when\n"
    "the file is '-' or missing.\n"
    "  --budget <seconds>     time from the program's start before the extension is told its time\n"
    "                         expires (default 30); a lock wait ends before it\n"
    "  --grace <seconds>      after delivery, the most time the extension's remaining work\n"
    "                         (analytics writes and flushes) gets before the process ends (default 3)\n"
    "  --identifier <id>      the request identifier (default: a new UUID)\n"
    "  --markers              print the performance markers of the run to standard error\n"
    "  --echo-events          also print each analytics event to standard error\n"
    "  --container-root <dir> the app-group container root (default $KV_CONTAINER_ROOT, then\n"
    "                         ~/.kv-container)\n"
    "Exit status: 0 delivered, 1 unreadable request or output not written, 2 bad arguments,\n"
    "3 nothing delivered, 4 the extension called its content handler more than once.\n"
    "Attachment files of the delivered content are moved into the container's\n"
    "Library/Notifications/Attachments/<identifier>/ (the newest 64 notifications' files are kept).\n";

struct Options {
  double budgetSeconds = kDefaultBudgetSeconds;
  double graceSeconds = kDefaultGraceSeconds;
  std::string identifier;
  bool markers = false;
  bool echoEvents = false;
  std::string source = "-";
};

int usageError(const std::string& message) { return printUsageError("pushmend", message); }

/// Reads the command line as runTool read it: the payload is its operand, the rest its options
/// (the last of a repeated one winning); nullopt with a message printed (and `exitCode` set)
/// otherwise.
std::optional<Options> parseArguments(const CommandLine& line, int& exitCode) {
  Options options;
  if (line.operands.size() > 1) {
    exitCode = usageError("one payload at a time ('" + line.operands[0] + "' and '" + line.operands[1] + "')");
    return std::nullopt;
  }
  if (!line.operands.empty()) options.source = line.operands[0];
  options.markers = line.has("--markers");
  options.echoEvents = line.has("--echo-events");
  for (const char* name : {"--budget", "--grace"}) {
    for (const GivenOption* given : line.each(name)) {
      std::optional<double> seconds = secondsArgument(given->name, *given->value, usageError, exitCode);
      if (!seconds) return std::nullopt;
      (given->name == "--budget" ? options.budgetSeconds : options.graceSeconds) = *seconds;
    }
  }
  for (const GivenOption* identifier : line.each("--identifier")) {
    if (identifier->value->empty()) {
      exitCode = usageError("--identifier needs a non-empty value, not ''");
      return std::nullopt;
    }
    options.identifier = *identifier->value;
  }  // --container-root: taken before (programOptions)
  return options;
}

/// The payload's bytes, read within `timeoutNanos`: a sender that keeps a pipe open without ending
/// it, or a FIFO nobody writes, cannot hold the extension past its budget, and the file's open
/// never waits. More than kMaxPayloadBytes sets `tooLarge` (nothing is returned).
std::optional<std::string> readPayload(const std::string& source, uint64_t timeoutNanos, bool& tooLarge,
                                       std::string& error) {
  const bool fromStandardInput = source == "-";
  platform::fs::ReadLimits limits{.maxBytes = kMaxPayloadBytes, .regularOnly = false, .deadlineNanos = timeoutNanos};
  if (fromStandardInput) limits.descriptor = fileno(stdin);
  platform::Ref<platform::Error> readError;
  std::optional<std::string> bytes = platform::fs::readFile(source, limits, &readError);
  const long long code = readError ? readError->code() : 0;
  tooLarge = !bytes && code == EFBIG;
  if (tooLarge) return std::nullopt;
  if (!bytes) {
    error = code == ETIMEDOUT ? "the input did not end within the budget"
                              : (readError ? readError->localizedDescription() : std::string("read error"));
  }
  return bytes;
}

/// Ends the process the way the system ends an extension: without running static destructors.
/// Work that the extension queued (the analytics flush, scope publication) may still be running
/// on other threads, and must not find the process-wide objects it uses destroyed under it.
/// Everything the run must leave behind is on disk already; standard output and error are
/// flushed here.
[[noreturn]] void endProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

/// What the content handler was given; touched by the handler's thread and the main thread.
struct DeliveryState {
  platform::Mutex mutex;
  platform::CondVar serialisedChanged;
  int deliveries KV_GUARDED_BY(mutex) = 0;
  bool serialised KV_GUARDED_BY(mutex) = false;  // the first content is in json or error
  std::string json KV_GUARDED_BY(mutex);
  std::string error KV_GUARDED_BY(mutex);
  // The extension, once made; it has the request once requestHandedOver is set.
  std::shared_ptr<platform::NotificationServiceExtension> service KV_GUARDED_BY(mutex);
  bool requestHandedOver KV_GUARDED_BY(mutex) = false;
  // The first content could not be serialised for lack of memory.
  bool serialisingLacked KV_GUARDED_BY(mutex) = false;
  // The push's content as it came, serialised with its line end before any thread starts (then
  // only read): what a hand-over for lack of memory delivers when it can make nothing else.
  std::string asItCame;
};

/// `content` (or null) as Pushmend prints it: pretty-printed JSON with sorted keys.
std::string contentJSON(const platform::Ref<platform::NotificationContent>& content) {
  platform::Id body = content ? platform::Id(content->dictionaryRepresentation()) : platform::Id(platform::null());
  return platform::JSONSerialization::stringWithJSONObject(
      body, platform::JSONSerialization::kWritingPrettyPrinted | platform::JSONSerialization::kWritingSortedKeys |
                platform::JSONSerialization::kWritingWithoutEscapingSlashes |
                platform::JSONSerialization::kWritingFragmentsAllowed);
}

// How long the hand-over waits for a content that another thread is serialising: well within the
// end's own bound for a hand-over (platform/process/resource_exhaustion.h).
constexpr auto kHandOverWaitForDelivery = std::chrono::seconds(1);

/// Pushmend's hand-over when a thread or memory cannot be had (the event thread, the pool, a job):
/// the content delivered by then; else the extension's best attempt, asked for as expiry asks; else,
/// when the extension has not the request yet, the content as it came. It is written on the thread
/// that met the lack, with one line naming what the content goes without, and the process ends
/// with status 0. Memory that runs out on the way (the extension's last word, the serialising)
/// leaves the content as it came, serialised at start-up. It returns (the process then ends with
/// status 1) only when there is no content.
void handOverForLackOfResources(DeliveryState& state, const platform::Ref<platform::NotificationRequest>& request,
                                const platform::NotificationServiceExtension::ContentHandler& handler) {
  std::shared_ptr<platform::NotificationServiceExtension> service;
  bool delivering = false;
  {
    platform::MutexLock lock(state.mutex);
    if (state.requestHandedOver) service = state.service;
    delivering = state.deliveries > 0;
  }
  bool imageTold = false;
  bool asItCame = false;
  bool lacked = false;
  if (!delivering) {
    try {
      if (service) {
        service->serviceExtensionTimeWillExpire();
        imageTold = reportImageDownloadsCutOff(ImageCutOff::byResources);
      }
      {
        platform::MutexLock lock(state.mutex);
        asItCame = state.deliveries == 0;
      }
      if (asItCame) handler(request->content());
    } catch (const std::bad_alloc&) {
      lacked = true;
    }
  }
  platform::UniqueLock lock(state.mutex);
  if (state.deliveries > 0) {
    (void)state.serialisedChanged.wait_for(
        lock, kHandOverWaitForDelivery,
        [&]() KV_REQUIRES(state.mutex) { return state.serialised || state.serialisingLacked; });
  }
  lacked = lacked || state.serialisingLacked;
  std::string_view bytes;
  if (state.serialised && state.error.empty()) {
    state.json.push_back('\n');  // room made for it when the content was serialised
    bytes = state.json;
  } else if (lacked && !state.serialised && !state.asItCame.empty()) {
    bytes = state.asItCame;
    asItCame = true;
  } else {
    return;
  }
  if (!platform::fs::writeDescriptor(fileno(stdout), bytes)) endProcess(1);
  // The image the content goes without, or the lack the work that met it named already (the
  // image left out for memory), is the one line told.
  if (!imageTold && !platform::lackOfResourcesTold()) {
    std::fputs(asItCame ? "pushmend: the content was delivered as it came; the extension's work was left out for lack "
                          "of threads or memory\n"
                        : "pushmend: the content at hand was delivered; the rest of the extension's work was left out "
                          "for lack of threads or memory\n",
               stderr);
  }
  endProcess(0);
}

// The program once runTool has answered --help.
int programMain(std::chrono::steady_clock::time_point started) {
  int exitCode = 0;
  std::optional<Options> options = programOptions(usageError, parseArguments, exitCode);
  if (!options) return exitCode;
  platform::endLockWaitsWithinBudget(started, options->budgetSeconds);
  const BudgetDeadline budget(started, options->budgetSeconds);
  // Without standard output nothing can be delivered, and the first file the run opens would
  // take descriptor 1 and receive the output.
  if (!platform::fs::isOpenDescriptor(1)) {
    std::fprintf(stderr, "pushmend: standard output is closed; the delivered content could not be written\n");
    return 1;
  }

  // Without its exports every component's first registry lookup would abort; say why instead.
  if (XPluginsLookupDataPair(kSelfDescriptionSocket) == nullptr || XPluginsLookupFuncPtr(kGetFuncPtrIndex, 0) == nullptr) {
    std::fprintf(stderr, "pushmend: the plug-in registry exports are not visible in this image\n");
    return 1;
  }

  const std::string sourceName = options->source == "-" ? "standard input" : options->source;
  std::string readError;
  bool tooLarge = false;
  std::optional<std::string> bytes = readPayload(options->source, budget.left(), tooLarge, readError);
  if (!bytes && !tooLarge) {
    std::fprintf(stderr, "pushmend: %s: cannot read the payload: %s\n", sourceName.c_str(), readError.c_str());
    return 1;
  }
  if (tooLarge) {
    std::fprintf(stderr, "pushmend: %s: the payload is larger than %zu bytes, the most a push can carry\n",
                 sourceName.c_str(), kMaxPayloadBytes);
    return 1;
  }
  platform::Ref<platform::Error> parseError;
  platform::Id decoded = platform::JSONSerialization::JSONObjectWithData(*bytes, 0, &parseError);
  if (!decoded) {
    std::string reason = "not JSON";
    if (parseError) {
      if (auto debug = platform::cast<platform::String>(parseError->userInfo()->objectForKey("NSDebugDescription"))) {
        reason += " (" + debug->utf8() + ")";
      }
    }
    std::fprintf(stderr, "pushmend: %s: not a push payload: %s\n", sourceName.c_str(), reason.c_str());
    return 1;
  }
  auto payload = platform::cast<platform::Dictionary>(decoded);
  if (!payload) {
    std::fprintf(stderr, "pushmend: %s: not a push payload: the top level must be a JSON object\n", sourceName.c_str());
    return 1;
  }

  const std::string identifier = options->identifier.empty() ? platform::newUUIDString() : options->identifier;
  platform::Ref<platform::NotificationRequest> request = platform::requestFromPushPayload(payload, identifier);
  auto state = std::make_shared<DeliveryState>();
  try {
    state->asItCame = contentJSON(request->content()) + '\n';
  } catch (const platform::Exception&) {
    // Not to be written: a hand-over for lack of memory then has nothing of its own to deliver.
  }
  platform::NotificationServiceExtension::ContentHandler handler = [state, identifier](
                                                                     const platform::Ref<platform::NotificationContent>& given) {
    // The system takes the first content over when the handler is called: its attachment files
    // move into the store of delivered attachments, and it is serialised at once. A later content
    // is discarded, files and all.
    {
      platform::MutexLock lock(state->mutex);
      ++state->deliveries;
      if (state->deliveries > 1) {
        platform::discardAttachmentFiles(given);
        return;
      }
    }
    std::string json;
    std::string error;
    try {
      json = contentJSON(platform::takeOverDeliveredAttachments(identifier, given));
      json.reserve(json.size() + 1);  // the line's end, added where memory may have run out
    } catch (const platform::Exception& e) {
      error = e.what();
    } catch (const std::bad_alloc&) {
      // The content cannot be put in writing: the hand-over for lack of resources delivers the
      // content as it came instead, whichever thread called the handler. Within the hand-over
      // (the end is under way) the lack goes back to it.
      {
        platform::MutexLock lock(state->mutex);
        state->serialisingLacked = true;
      }
      state->serialisedChanged.notify_all();
      if (platform::endingForLackOfResources()) throw;
      platform::endForLackOfResources(platform::kOutOfMemoryLine);
    }
    {
      platform::MutexLock lock(state->mutex);
      state->json = std::move(json);
      state->error = std::move(error);
      state->serialised = true;
    }
    state->serialisedChanged.notify_all();
    dispatch::wakeMainQueue();
  };
  auto delivered = [state] {
    platform::MutexLock lock(state->mutex);
    return state->serialised;
  };
  // A thread or memory that cannot be had from here on ends the process; what content there is
  // is written first (handOverForLackOfResources). Set before anything starts a thread: the
  // marker engine, the memory-pressure feed and the start-up may be the first to be refused one.
  platform::setLackOfResourcesHandOver(
      [state, request, handler] { handOverForLackOfResources(*state, request, handler); });

  // Markers reach the process engine through the registry's factory, which makes the engine (and
  // runs its set-up) on first use; --markers makes it now, to follow every marker (id 0) with a
  // recording listener.
  auto markers = std::make_shared<halvern::perflogger::MRKRecordingListener>();
  if (options->markers) halvern::perflogger::mrkSharedLoggerOnce()->addListener(markers, {0});
  if (options->echoEvents) KVAnalyticsForExtensions::sharedAnalytics()->setEchoToStandardError(true);

  // The system ends a notification service extension above 24 MB; the remaining-memory figure
  // the extension reports is what that limit leaves, not what the host has free.
  platform::setProcessMemoryLimit(kExtensionMemoryLimitBytes);
  // The system reports memory pressure to the extension; here it comes from the kernel's
  // pressure-stall figures where they are available.
  (void)platform::dispatch::startSystemMemoryPressureFeed();

  // What the class-load hook does on the phone, before the first instance.
  KVNotificationServiceLoadStartup();

  std::shared_ptr<platform::NotificationServiceExtension> service = pushmendMakePrincipalExtension();
  {
    platform::MutexLock lock(state->mutex);
    state->service = service;
  }

  // The system hands the request over on one of its threads; the main thread keeps the main
  // queue running (the extension publishes some of its state there) and keeps the time.
  dispatch::globalQueue()->async([service, request, handler, state] {
    {
      platform::MutexLock lock(state->mutex);
      state->requestHandedOver = true;
    }
    dispatch::wakeMainQueue();
    service->didReceiveNotificationRequest(request, handler);
  });
  // The budget runs from the start of the process; what start-up took is not given again.
  dispatch::runMainQueueUntil([state] {
    platform::MutexLock lock(state->mutex);
    return state->requestHandedOver;
  });
  if (!dispatch::runMainQueueUntil(delivered, budget.left())) {
    dispatch::globalQueue()->async([service] {
      service->serviceExtensionTimeWillExpire();
      reportImageDownloadsCutOff();  // the content goes without them
    });
    dispatch::runMainQueueUntil(delivered, kExpiryGraceNanos);
  }
  // The completion report runs after the handler, on the extension's thread and on queues; let
  // it finish so that nothing it reports or hands on is cut off by the end of the process.
  // The system's grace period: the analytics queue runs what was queued before (the events logged
  // before delivery reach the store) and no background activity stays held.
  const auto graceNanos = static_cast<uint64_t>(std::min(options->graceSeconds * 1e9, 1e18));
  if (delivered() && !dispatch::runMainQueueUntilIdle(
                         [] {
                           return KVNotificationServiceTotalActive() == 0 &&
                                  sharedAnalyticsBackgroundTaskGroup()->numberOfTasks() == 0;
                         },
                         graceNanos)) {
    std::fprintf(stderr, "pushmend: the extension's work after delivery did not finish within %g s; ending it\n",
                 options->graceSeconds);
  }
  dispatch::drainMainQueue();

  if (options->markers) std::fputs(markers->dump().c_str(), stderr);

  platform::MutexLock lock(state->mutex);
  if (!state->serialised) {
    std::fprintf(stderr, "pushmend: the extension delivered no content, even after its time expired\n");
    endProcess(3);
  }
  if (!state->error.empty()) {
    std::fprintf(stderr, "pushmend: the delivered content cannot be written as JSON: %s\n", state->error.c_str());
    endProcess(1);
  }
  // Straight to the descriptor: the content is written once, whole, and a stream would first look
  // at what standard output is (two system calls) only to choose its buffering.
  state->json.push_back('\n');
  int writeErrno = 0;
  bool written = std::fflush(stdout) == 0;
  if (!written) writeErrno = errno;
  if (written) written = platform::fs::writeDescriptor(fileno(stdout), state->json, &writeErrno);
  if (!written) {
    std::fprintf(stderr, "pushmend: cannot write the delivered content to standard output: %s\n", std::strerror(writeErrno));
    endProcess(1);
  }
  if (state->deliveries > 1) {
    // The system takes the first content; a later call is the extension's fault, never silent.
    std::fprintf(stderr, "pushmend: the extension called its content handler %d times; the first content was delivered\n",
                 state->deliveries);
    endProcess(4);
  }
  endProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();  // the budget's start
  // What holds for the whole process, and why: platform/process/process_settings.h.
  platform::applyProcessSettings({.gnutlsWithoutInitialisation = true, .ignoreBrokenPipe = true});
  return runTool("pushmend", kUsage, argc, argv, [&] { return programMain(started); });
}
