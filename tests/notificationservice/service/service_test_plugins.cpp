// See service_test_plugins.h.
#include "service_test_plugins.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

namespace nstest {
namespace {

struct Slot {
  SlotScript script;
  SlotObservation seen;
  std::deque<platform::Ref<KVPushmendPluginContent>> held;
  platform::Ref<KVPushmendPluginContent> lastCompletedHeld;
};

std::mutex gMutex;
Slot gSlots[kSlots];                    // guarded by gMutex
std::vector<std::thread> gThreads;      // guarded by gMutex

// Sets the title before handing the content on; an empty title leaves the present one alone, which
// lets a second completion pass "" and keep the first one's title.
void complete(int slot, const platform::Ref<KVPushmendPluginContent>& content, const std::string& title) {
  if (!title.empty()) content->content()->setTitle(title);
  {
    // Recorded before the completion is called, so a test woken by that completion already sees
    // these values. The lock ends with this block because the completion may run the next mutator,
    // which locks gMutex again, and std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(gMutex);
    gSlots[slot].seen.completerThread = std::this_thread::get_id();
    gSlots[slot].seen.completedWith = content->content().get();
  }
  content->completion()(content->content());
}

bool shouldRun(int slot) {
  std::lock_guard<std::mutex> lock(gMutex);
  ++gSlots[slot].seen.shouldRunCalls;
  return gSlots[slot].script.behaviour != Behaviour::Skip;
}

void run(int slot, const platform::Ref<KVPushmendPluginContent>& content) {
  SlotScript script;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    Slot& s = gSlots[slot];
    ++s.seen.runCalls;
    s.seen.runThread = std::this_thread::get_id();
    s.seen.titleAtRun = content->content()->title();
    s.seen.contentAtRun = content->content().get();
    // Copied so that the switch can run unlocked; complete() takes gMutex itself and would
    // deadlock otherwise.
    script = s.script;
  }
  switch (script.behaviour) {
    case Behaviour::Skip:
      return;
    case Behaviour::CompleteInRun:
      complete(slot, content, script.title);
      return;
    case Behaviour::CompleteTwiceInRun:
      complete(slot, content, script.title);
      complete(slot, content, "");  // the second call changes nothing
      return;
    case Behaviour::CompleteWithNullInRun:
      // Bypasses complete(), so completedWith and completerThread keep their earlier values.
      content->completion()(nullptr);
      return;
    case Behaviour::CompleteWithNewContentInRun: {
      // The title goes on the copy, so the content object that run was given keeps its own, and
      // completedWith differs from contentAtRun.
      auto fresh = platform::cast<platform::MutableNotificationContent>(content->content()->mutableCopy());
      if (!script.title.empty()) fresh->setTitle(script.title);
      {
        std::lock_guard<std::mutex> lock(gMutex);
        gSlots[slot].seen.completedWith = fresh.get();
      }
      content->completion()(fresh);
      return;
    }
    case Behaviour::CompleteOnOtherThread:
    case Behaviour::CompleteTwiceOnOtherThread: {
      const bool twice = script.behaviour == Behaviour::CompleteTwiceOnOtherThread;
      // Held while the thread starts: the new thread must take gMutex before it calls the
      // completion, so its handle is in gThreads by then and joinThreads can find it. The lambda
      // captures the content by value, as run may return first.
      std::lock_guard<std::mutex> lock(gMutex);
      gThreads.emplace_back([slot, content, title = script.title, twice] {
        complete(slot, content, title);
        if (twice) complete(slot, content, "");
      });
      return;
    }
    case Behaviour::Hold: {
      std::lock_guard<std::mutex> lock(gMutex);
      gSlots[slot].held.push_back(content);
      return;
    }
  }
}

void timeWillExpire(int slot) {
  std::lock_guard<std::mutex> lock(gMutex);
  ++gSlots[slot].seen.timeWillExpireCalls;
}

}  // namespace

// Takes one handle at a time under the lock but joins without it, since the thread being joined
// needs gMutex to finish. Must not be called from one of these threads, which would then join
// itself.
void joinThreads() {
  for (;;) {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(gMutex);
      if (gThreads.empty()) return;
      thread = std::move(gThreads.back());
      gThreads.pop_back();
    }
    // A completing thread may run the rest of the pipeline and start further threads: loop.
    thread.join();
  }
}

void script(std::vector<SlotScript> slots) {
  // Joining comes before the reset; a late completer would otherwise write its observation into a
  // fresh slot.
  joinThreads();
  std::lock_guard<std::mutex> lock(gMutex);
  for (int i = 0; i < kSlots; ++i) {
    Slot fresh;
    // Slots without an entry stay at Skip: with one entry, slot 0 is scripted and slots 1 and 2
    // skip. Entries past kSlots are ignored.
    if (static_cast<size_t>(i) < slots.size()) fresh.script = slots[static_cast<size_t>(i)];
    gSlots[i] = std::move(fresh);
  }
}

SlotObservation observed(int slot) {
  std::lock_guard<std::mutex> lock(gMutex);
  return gSlots[slot].seen;
}

bool completeHeld(int slot, const std::string& title) {
  platform::Ref<KVPushmendPluginContent> content;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gSlots[slot].held.empty()) return false;
    content = gSlots[slot].held.front();
    gSlots[slot].held.pop_front();
    // Kept after leaving the queue so that completeHeldAgain can complete the same object, any
    // number of times.
    gSlots[slot].lastCompletedHeld = content;
  }
  complete(slot, content, title);
  return true;
}

bool completeHeldAgain(int slot) {
  platform::Ref<KVPushmendPluginContent> content;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    content = gSlots[slot].lastCompletedHeld;
  }
  if (!content) return false;
  complete(slot, content, "");
  return true;
}

bool shouldRun0(const platform::Ref<KVPushmendPluginContent>&) { return shouldRun(0); }
bool shouldRun1(const platform::Ref<KVPushmendPluginContent>&) { return shouldRun(1); }
bool shouldRun2(const platform::Ref<KVPushmendPluginContent>&) { return shouldRun(2); }
void run0(const platform::Ref<KVPushmendPluginContent>& content) { run(0, content); }
void run1(const platform::Ref<KVPushmendPluginContent>& content) { run(1, content); }
void run2(const platform::Ref<KVPushmendPluginContent>& content) { run(2, content); }
void timeWillExpire0() { timeWillExpire(0); }
void timeWillExpire1() { timeWillExpire(1); }
void timeWillExpire2() { timeWillExpire(2); }

// --- Prefetch ---------------------------------------------------------------------------

namespace {

// Calls the registered handler on every complete(). Completing before a handler is set does
// nothing and is not remembered. The handler is copied out and called unlocked, so it may set a
// new handler.
class TestToken final : public KVNotificationServicePrefetchToken {
 public:
  explicit TestToken(std::string title) : title_(std::move(title)) {}
  void setCompleteHandler(std::function<void()> handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  void complete() {
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler = handler_;
    }
    if (handler) handler();
  }
  const std::string& title() const { return title_; }

 private:
  std::mutex mutex_;
  std::function<void()> handler_;
  const std::string title_;
};

std::mutex gPrefetchMutex;
bool gPrefetchEnabled = false;                       // guarded by gPrefetchMutex
std::vector<std::shared_ptr<TestToken>> gTokens;     // guarded by gPrefetchMutex

std::shared_ptr<TestToken> tokenAt(int index) {
  std::lock_guard<std::mutex> lock(gPrefetchMutex);
  // at() throws std::out_of_range for a bad index, including a negative one, which converts to a
  // huge size_t.
  return gTokens.at(static_cast<size_t>(index));
}

}  // namespace

void setPrefetchEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(gPrefetchMutex);
  gPrefetchEnabled = enabled;
  // Clears on either setting, so indexes start at 0 again.
  gTokens.clear();
}

std::shared_ptr<KVNotificationServicePrefetchToken> makePrefetchToken(
    const platform::Ref<platform::MutableNotificationContent>& content) {
  std::lock_guard<std::mutex> lock(gPrefetchMutex);
  if (!gPrefetchEnabled) return nullptr;
  // Copies the title now; later changes to the content do not show in prefetchTokenTitle.
  gTokens.push_back(std::make_shared<TestToken>(content ? content->title() : "(null)"));
  return gTokens.back();
}

int prefetchTokenCount() {
  std::lock_guard<std::mutex> lock(gPrefetchMutex);
  return static_cast<int>(gTokens.size());
}
std::string prefetchTokenTitle(int index) { return tokenAt(index)->title(); }
void completePrefetchToken(int index) { tokenAt(index)->complete(); }

// --- Logger -------------------------------------------------------------------------------

namespace {

class RecordingLogger final : public platform::Object, public KVAnalyticsLogging {
 public:
  void logUntypedEvent(const std::string& name, const KVStructuredLogEventMetadata& metadata,
                       KVAnalyticsPayloadBlock payloadBlock) override {
    // The payload is built at once and before locking, so a block that logs an event itself does
    // not deadlock.
    LoggedEvent event{name, metadata, payloadBlock ? payloadBlock() : nullptr};
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<LoggedEvent> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  [[nodiscard]] std::string className() const override { return "RecordingLogger"; }

 private:
  std::mutex mutex_;
  std::vector<LoggedEvent> events_;
};

const std::shared_ptr<RecordingLogger>& recordingLogger() {
  static const auto logger = std::make_shared<RecordingLogger>();
  return logger;
}

std::mutex gLoggerMutex;
platform::Id gLoggerObject = recordingLogger();  // guarded by gLoggerMutex

std::mutex gAnnotationMutex;
std::vector<std::pair<std::string, std::string>> gAnnotations;  // guarded by gAnnotationMutex
std::atomic<int> gDirectDeliveries{0};

}  // namespace

// Changes only what loggerObject returns; loggedEvents still reads the recording logger.
void setLoggerObject(const platform::Id& object) {
  std::lock_guard<std::mutex> lock(gLoggerMutex);
  gLoggerObject = object;
}
void useRecordingLogger() { setLoggerObject(recordingLogger()); }
std::vector<LoggedEvent> loggedEvents() { return recordingLogger()->events(); }
void clearLoggedEvents() { recordingLogger()->clear(); }
platform::Id loggerObject() {
  std::lock_guard<std::mutex> lock(gLoggerMutex);
  return gLoggerObject;
}

void recordAnnotation(const std::string& key, const std::optional<std::string>& value, int /*mode*/) {
  std::lock_guard<std::mutex> lock(gAnnotationMutex);
  gAnnotations.emplace_back(key, value.value_or("(nil)"));
}
// Shares the annotation list: recording "a" under a key and then removing it here makes
// annotationValues return "a", "(nil)".
void setCrashMetadata(const std::string& key, const std::optional<std::string>& value) {
  recordAnnotation(key, value, 0);
}
void installCrashHandler() {}
std::vector<std::string> annotationValues(const std::string& key) {
  std::lock_guard<std::mutex> lock(gAnnotationMutex);
  std::vector<std::string> out;
  for (const auto& [k, v] : gAnnotations) {
    if (k == key) out.push_back(v);
  }
  return out;
}
void clearAnnotations() {
  std::lock_guard<std::mutex> lock(gAnnotationMutex);
  gAnnotations.clear();
}

void directDelivery(const KVAnalyticsFlushCompletion& completion) {
  // Counted before the completion runs and even when it is null. Nothing resets the count, so
  // tests should compare differences.
  gDirectDeliveries.fetch_add(1);
  if (completion) completion(true, nullptr);
}
int directDeliveryCalls() { return gDirectDeliveries.load(); }

}  // namespace nstest
