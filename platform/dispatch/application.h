// The application's state as the program plays it, the four state-change notifications,
// application background tasks, URL opening, and the responder chain that leads to the
// application. Process-level expiring activities are in process_info.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class URL;
class Dictionary;

/// An object of the responder chain (`UIResponder`). The chain is followed through
/// `nextResponder` until it ends (null) or reaches the application, the last responder of every
/// chain. Responders are not owned by the chain: a link is valid while the object it names lives.
class Responder {
 public:
  virtual ~Responder() = default;
  [[nodiscard]] virtual Responder* nextResponder() const { return nullptr; }
};

/// A window (`UIWindow`); here only a name a program can print.
class Window final : public Responder {
 public:
  explicit Window(std::string name) : name_(std::move(name)) {}
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
};

/// A connected scene (`UIWindowScene`) and its windows.
struct Scene {
  std::vector<std::shared_ptr<Window>> windows;
};

/// Raw values as the platform numbers them (2 = background).
enum class ApplicationState : int { Active = 0, Inactive = 1, Background = 2 };

/// The URL schemes of the applications this device plays as installed (comma-separated).
inline constexpr const char* kInstalledURLSchemesEnvironmentVariable = "KV_INSTALLED_URL_SCHEMES";

inline constexpr const char* UIApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* UIApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
inline constexpr const char* UIApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* UIApplicationWillEnterForegroundNotification = "UIApplicationWillEnterForegroundNotification";
/// Posted by the program when the process is about to end (no state change goes with it).
inline constexpr const char* UIApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";

using BackgroundTaskIdentifier = uint64_t;
/// Returned when no background task could be begun; never the identifier of a task.
inline constexpr BackgroundTaskIdentifier kInvalidBackgroundTask = 0;

/// The process's application object. The program sets the state; each step between neighbouring
/// states posts its notification on the default notification centre, on the calling thread:
///
///   from       to          notification posted      state seen by its observers
///   Active     Inactive    will resign active       Active (the state changes after the post)
///   Inactive   Background  did enter background     Background
///   Background Inactive    will enter foreground    Background (changes after the post)
///   Inactive   Active      did become active        Active
///
/// Setting Active from Background therefore posts "will enter foreground" then "did become
/// active", and Background from Active posts "will resign active" then "did enter background".
/// Setting the current state posts nothing. A new process starts Active.
///
/// Background tasks: `beginBackgroundTask` gives a new identifier (counting from 1) and remembers
/// the expiration handler; `endBackgroundTask` forgets the task (unknown identifiers and 0 are
/// ignored). `expireBackgroundTasks` (the program deciding that background time is up) calls the
/// handler of every open task once, on the calling thread, outside any lock; tasks stay open until
/// ended. `backgroundTimeRemaining` is the largest finite double while not in the background, and
/// in the background the budget (`setBackgroundTimeBudget`, default 30 s) minus the monotonic time
/// spent there, never below 0. Thread-safe.
///
/// Opening URLs: an extension cannot open a URL itself; the system opens it for the application
/// object (`openURL:options:completionHandler:`). Here the application records each URL, in
/// order, and answers the completion (when given) with true on the main queue.
///
/// Which applications are installed (`canOpenURL:`): a URL can be opened when its scheme is one
/// the main bundle declares itself (Info.plist "CFBundleURLTypes", each entry's
/// "CFBundleURLSchemes") or one listed in KV_INSTALLED_URL_SCHEMES (comma-separated, blanks around
/// names ignored), the schemes of the other applications the device is playing as installed.
/// Schemes compare without regard to ASCII case; a URL without a scheme cannot be opened.
class Application final : public Responder {
 public:
  static Application& shared();

  [[nodiscard]] ApplicationState applicationState() const;
  void setApplicationState(ApplicationState state);

  [[nodiscard]] BackgroundTaskIdentifier beginBackgroundTask(std::string name,
                                                             std::function<void()> expirationHandler);
  void endBackgroundTask(BackgroundTaskIdentifier identifier);
  [[nodiscard]] size_t openBackgroundTaskCount() const;
  void expireBackgroundTasks();

  [[nodiscard]] double backgroundTimeRemaining() const;
  void setBackgroundTimeBudget(double seconds);

  /// `connectedScenes`, in the set's enumeration order (the order the program set them in).
  /// None in a new process: the program (or a test) connects them.
  [[nodiscard]] std::vector<std::shared_ptr<Scene>> connectedScenes() const;
  void setConnectedScenes(std::vector<std::shared_ptr<Scene>> scenes);

  /// `applicationIconBadgeNumber`: the last number set (0 in a new process). There is no home
  /// screen: every number set is recorded, oldest first, so a program can print it.
  [[nodiscard]] long long applicationIconBadgeNumber() const;
  void setApplicationIconBadgeNumber(long long number);
  [[nodiscard]] std::vector<long long> applicationIconBadgeNumberHistory() const;

  void openURL(const std::shared_ptr<URL>& url, const std::shared_ptr<Dictionary>& options,
               std::function<void(bool)> completionHandler);
  [[nodiscard]] bool canOpenURL(const URL& url) const;
  /// The absolute strings of the URLs opened so far, oldest first.
  [[nodiscard]] std::vector<std::string> openedURLs() const;
  /// Forgets the opened URLs (tests).
  void resetOpenedURLsForTesting();

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

 private:
  Application();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
