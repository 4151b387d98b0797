// Plug-in functions of the notification service tests' registry (service_tests.overlay on top of
// Pushmend's manifest): three scripted content mutators "m0", "m1", "m2", and test doubles for
// the analytics logger (function 27), the crash-annotation listener (26), the crash handler's
// metadata and install functions (35, 36) and the direct-delivery flush (9).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analytics/analytics_logging.h"
#include "notificationservice/notification_service.h"
#include "platform/objects/object.h"

namespace nstest {

enum class Behaviour {
  Skip,                   // should-run answers NO
  CompleteInRun,          // completes inside run, on the calling thread
  CompleteTwiceInRun,     // completes twice inside run
  CompleteOnOtherThread,  // starts a thread that completes at once, racing the return of run
  CompleteTwiceOnOtherThread,
  CompleteWithNullInRun,  // completes inside run with a null content
  CompleteWithNewContentInRun,  // completes inside run with a new copy of the content (as the
                                // product mutator does)
  Hold,                   // keeps the content object; the test completes it (or never)
};

struct SlotScript {
  SlotScript(Behaviour b = Behaviour::Skip, std::string t = "") : behaviour(b), title(std::move(t)) {}  // NOLINT
  Behaviour behaviour;
  std::string title;  // set on the content before completing, when not empty
};

constexpr int kSlots = 3;

/// Sets the behaviour of the three mutators and clears what they observed. Joins the threads
/// the previous script started.
void script(std::vector<SlotScript> slots);

struct SlotObservation {
  int shouldRunCalls = 0;
  int runCalls = 0;
  int timeWillExpireCalls = 0;
  std::thread::id runThread;       // thread of the last run call
  std::thread::id completerThread;  // thread that completed the last run
  std::string titleAtRun;          // the content's title when run started
  const platform::Object* contentAtRun = nullptr;   // the content object run was given
  const platform::Object* completedWith = nullptr;  // the content object of the last completion
};
SlotObservation observed(int slot);

/// Completes the oldest held content of `slot` (optionally setting its title first), on the
/// calling thread. Returns false when none is held.
bool completeHeld(int slot, const std::string& title = "");
/// Completes once more the content that completeHeld last completed for `slot`, as a mutator
/// that calls its completion twice does. Returns false when there is none.
bool completeHeldAgain(int slot);
/// Joins every thread the mutators started.
void joinThreads();

// --- Mutator functions (named by the overlay) ---
bool shouldRun0(const platform::Ref<KVPushmendPluginContent>& content);
bool shouldRun1(const platform::Ref<KVPushmendPluginContent>& content);
bool shouldRun2(const platform::Ref<KVPushmendPluginContent>& content);
void run0(const platform::Ref<KVPushmendPluginContent>& content);
void run1(const platform::Ref<KVPushmendPluginContent>& content);
void run2(const platform::Ref<KVPushmendPluginContent>& content);
void timeWillExpire0();
void timeWillExpire1();
void timeWillExpire2();

// --- Prefetch token maker (socket 6C23EC6A, after mutator "m0") ---
/// While on, the maker hands out a token for the content it is given; off (the default) it gives
/// none, so no prefetch task starts.
void setPrefetchEnabled(bool enabled);
std::shared_ptr<KVNotificationServicePrefetchToken> makePrefetchToken(
    const platform::Ref<platform::MutableNotificationContent>& content);
/// Tokens handed out so far, and the title of the content each was given.
int prefetchTokenCount();
std::string prefetchTokenTitle(int index);
/// Reports the token's end through the handler the task registered.
void completePrefetchToken(int index);

// --- Analytics logger double (function 27) ---
struct LoggedEvent {
  std::string name;
  KVStructuredLogEventMetadata metadata;
  platform::Ref<platform::Dictionary> payload;
};
/// What function 27 returns: the recording logger (default), null, or any object.
void setLoggerObject(const platform::Id& object);
void useRecordingLogger();
std::vector<LoggedEvent> loggedEvents();
void clearLoggedEvents();
platform::Id loggerObject();

// --- Crash annotations and crash handler doubles (functions 26, 35, 36) ---
void recordAnnotation(const std::string& key, const std::optional<std::string>& value, int mode);
void setCrashMetadata(const std::string& key, const std::optional<std::string>& value);
void installCrashHandler();
/// Every value annotated under `key` so far ("(nil)" for a removal), in order; includes the
/// crash handler's metadata values.
std::vector<std::string> annotationValues(const std::string& key);
void clearAnnotations();

// --- Direct delivery double (function 9): calls the completion at once. ---
void directDelivery(const KVAnalyticsFlushCompletion& completion);
int directDeliveryCalls();

}  // namespace nstest
