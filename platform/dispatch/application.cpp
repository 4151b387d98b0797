// Application state transitions, application background tasks and URL opening.
#include "platform/dispatch/application.h"

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/app/bundle.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/notification_center.h"
#include "platform/dispatch/queue.h"
#include "platform/objects/text_trim.h"
#include "platform/url/url.h"

namespace platform {

// Keeps the application's state, its background tasks and records of opened URLs, badge numbers
// and scenes in one block behind `mutex`; the methods lock it briefly and copy values in or out. A
// state change takes `transition` first, then walks one neighbouring state at a time, posting
// notifications with `mutex` free so that observers can call back in. Expiration handlers likewise
// run after `mutex` is released, and URL completions go to the main queue. Whether a URL can be
// opened is decided apart from this state, from the main bundle and an environment variable.
struct Application::State {
  // Guards the fields below for short reads and writes. Where both locks are needed, `transition`
  // is taken first and this one inside it.
  mutable platform::Mutex mutex;
  // Serialises whole transitions, so that two threads setting the state do not interleave their
  // notifications. Held while posting (`mutex` is not); recursive so that an observer may set the
  // state again from inside a notification.
  platform::RecursiveMutex transition;
  ApplicationState state KV_GUARDED_BY(mutex) = ApplicationState::Active;
  // Has meaning only while `state` is Background; it is stamped on entry and left stale after
  // leaving.
  uint64_t enteredBackground KV_GUARDED_BY(mutex) = 0;  // monotonic ns
  double budget KV_GUARDED_BY(mutex) = 30.0;
  // Incremented before use, so the first identifier is 1 and 0 stays free to mean an invalid task.
  BackgroundTaskIdentifier lastTask KV_GUARDED_BY(mutex) = 0;
  struct Task {
    std::string name;
    std::function<void()> expiration;
  };
  // Ordered by identifier, which is also the order the tasks began in, so expiration handlers are
  // collected oldest first.
  std::map<BackgroundTaskIdentifier, Task> tasks KV_GUARDED_BY(mutex);
  std::vector<std::string> openedURLs KV_GUARDED_BY(mutex);
  // The whole history; the current badge number is its last element, or 0 when it is empty.
  std::vector<long long> badgeNumbers KV_GUARDED_BY(mutex);
  std::vector<std::shared_ptr<Scene>> scenes KV_GUARDED_BY(mutex);
};

Application& Application::shared() {
  static Application* app = new Application();  // leaked: see queue.h on process-lifetime objects
  return *app;
}

Application::Application() : state_(std::make_unique<State>()) {}

ApplicationState Application::applicationState() const {
  platform::MutexLock lock(state_->mutex);
  return state_->state;
}

// Moves one step per pass and reads the state again each time, until it equals the target. From
// Active to Background, the first pass ends at Inactive and the second at Background. An observer
// that sets the state from a notification re-enters here on the same thread, which the recursive
// `transition` lock allows.
void Application::setApplicationState(ApplicationState target) {
  platform::MutexLock transition(state_->transition);
  auto set = [&](ApplicationState s) {
    platform::MutexLock lock(state_->mutex);
    // The entry time is stamped under the same lock that changes the state, so a reader of the
    // remaining time can't see Background paired with an older entry time.
    if (s == ApplicationState::Background && state_->state != ApplicationState::Background) {
      state_->enteredBackground = monotonicNanos();
    }
    state_->state = s;
  };
  auto& center = NotificationCenter::defaultCenter();
  for (;;) {
    const ApplicationState now = applicationState();
    if (now == target) return;
    switch (now) {
      case ApplicationState::Active:
        center.post(UIApplicationWillResignActiveNotification);
        set(ApplicationState::Inactive);
        break;
      case ApplicationState::Background:
        center.post(UIApplicationWillEnterForegroundNotification);
        set(ApplicationState::Inactive);
        break;
      case ApplicationState::Inactive:
        // Inactive is the middle state and the one place where the target picks the direction:
        // towards Background, or otherwise to Active. Both branches change the state before
        // posting, unlike the two cases above.
        if (target == ApplicationState::Background) {
          set(ApplicationState::Background);
          center.post(UIApplicationDidEnterBackgroundNotification);
        } else {
          set(ApplicationState::Active);
          center.post(UIApplicationDidBecomeActiveNotification);
        }
        break;
    }
  }
}

BackgroundTaskIdentifier Application::beginBackgroundTask(std::string name,
                                                          std::function<void()> expirationHandler) {
  platform::MutexLock lock(state_->mutex);
  const BackgroundTaskIdentifier id = ++state_->lastTask;
  state_->tasks.emplace(id, State::Task{std::move(name), std::move(expirationHandler)});
  return id;
}

void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) {
  // Declared before the lock so that it is destroyed after the unlock. Destroying the handler may
  // run destructors of whatever it captured, and those could call back into the application, which
  // would need `mutex`.
  std::function<void()> dropped;
  platform::MutexLock lock(state_->mutex);
  auto it = state_->tasks.find(identifier);
  if (it == state_->tasks.end()) return;
  dropped = std::move(it->second.expiration);
  state_->tasks.erase(it);
}

size_t Application::openBackgroundTaskCount() const {
  platform::MutexLock lock(state_->mutex);
  return state_->tasks.size();
}

// Collects the handlers under the lock and calls them after it is released, so a handler can call
// `endBackgroundTask` for its own task. The tasks stay in the map and still count as open; a
// second call finds their handlers empty and skips them.
void Application::expireBackgroundTasks() {
  std::vector<std::function<void()>> handlers;
  {
    platform::MutexLock lock(state_->mutex);
    for (auto& [id, task] : state_->tasks) {
      // Each handler runs at most once: it is taken out of the task.
      if (task.expiration) handlers.push_back(std::move(task.expiration));
      task.expiration = nullptr;
    }
  }
  for (auto& h : handlers) h();
}

double Application::backgroundTimeRemaining() const {
  platform::MutexLock lock(state_->mutex);
  if (state_->state != ApplicationState::Background) return DBL_MAX;
  // With a budget of 30 s and 12 s spent this gives 18; at 30 s or more the result is held at 0.
  // The time comes from `monotonicNanos`, so it follows a virtual clock when one is installed.
  const double spent = static_cast<double>(monotonicNanos() - state_->enteredBackground) / 1e9;
  return spent >= state_->budget ? 0.0 : state_->budget - spent;
}

void Application::setBackgroundTimeBudget(double seconds) {
  platform::MutexLock lock(state_->mutex);
  // Negative values and NaN both fail the comparison and become 0, which leaves no time at all in
  // the background.
  state_->budget = seconds > 0 ? seconds : 0;
}

// A null URL is not recorded and its completion receives false. The completion is queued rather
// than called here, so it doesn't run inside this call's own frame or under its lock.
void Application::openURL(const std::shared_ptr<URL>& url, const std::shared_ptr<Dictionary>& /*options*/,
                          std::function<void(bool)> completionHandler) {
  if (url) {
    platform::MutexLock lock(state_->mutex);
    state_->openedURLs.push_back(url->absoluteString());
  }
  if (completionHandler) {
    const bool opened = url != nullptr;
    dispatch::mainQueue()->async([handler = std::move(completionHandler), opened] { handler(opened); });
  }
}

namespace {

bool sameScheme(std::string_view a, std::string_view b) { return equalsIgnoringASCIICase(a, b); }

// Walks the declared URL types and their scheme lists until one matches. An entry that isn't a
// dictionary, or has no array of schemes, is passed over without ending the search.
bool mainBundleDeclaresScheme(std::string_view scheme) {
  auto types = cast<Array>(Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleURLTypes"));
  if (!types) return false;
  for (size_t i = 0; i < types->count(); ++i) {
    auto entry = cast<Dictionary>(types->objectAtIndex(i));
    auto schemes = entry ? cast<Array>(entry->objectForKey("CFBundleURLSchemes")) : nullptr;
    if (!schemes) continue;
    for (size_t j = 0; j < schemes->count(); ++j) {
      auto text = cast<String>(schemes->objectAtIndex(j));
      if (text && sameScheme(text->utf8(), scheme)) return true;
    }
  }
  return false;
}

// Cuts the list at its commas without copying: "maps, tel" gives "maps", then " tel", which is
// trimmed to "tel". Empty names, as between two commas in a row, are skipped. The variable is read
// again on each call, so a changed value takes effect at once.
bool installedSchemesListScheme(std::string_view scheme) {
  const char* list = std::getenv(kInstalledURLSchemesEnvironmentVariable);
  if (!list) return false;
  std::string_view rest = list;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    // Without a further comma `find` returns npos, and `substr` then takes all that is left; the
    // next line empties `rest`, which ends the loop.
    std::string_view name = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!name.empty() && sameScheme(name, scheme)) return true;
  }
  return false;
}

}  // namespace

bool Application::canOpenURL(const URL& url) const {
  const std::optional<std::string>& scheme = url.scheme();
  if (!scheme || scheme->empty()) return false;
  return mainBundleDeclaresScheme(*scheme) || installedSchemesListScheme(*scheme);
}

// Returns a copy made under the lock, so the caller can go through it while other threads open
// more URLs.
std::vector<std::string> Application::openedURLs() const {
  platform::MutexLock lock(state_->mutex);
  return state_->openedURLs;
}

std::vector<std::shared_ptr<Scene>> Application::connectedScenes() const {
  platform::MutexLock lock(state_->mutex);
  return state_->scenes;
}

// Replaces the whole list; scenes set earlier are not merged in.
void Application::setConnectedScenes(std::vector<std::shared_ptr<Scene>> scenes) {
  platform::MutexLock lock(state_->mutex);
  state_->scenes = std::move(scenes);
}

long long Application::applicationIconBadgeNumber() const {
  platform::MutexLock lock(state_->mutex);
  return state_->badgeNumbers.empty() ? 0 : state_->badgeNumbers.back();
}

void Application::setApplicationIconBadgeNumber(long long number) {
  platform::MutexLock lock(state_->mutex);
  state_->badgeNumbers.push_back(number);
}

std::vector<long long> Application::applicationIconBadgeNumberHistory() const {
  platform::MutexLock lock(state_->mutex);
  return state_->badgeNumbers;
}

void Application::resetOpenedURLsForTesting() {
  platform::MutexLock lock(state_->mutex);
  state_->openedURLs.clear();
}

}  // namespace platform
