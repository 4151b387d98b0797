// The host application's icon badge: set and clear it, and remember in device defaults the last
// values that were set successfully (the application badge, a context of named counts and three
// message counts), so the next writer can tell what the user sees.
//
// Where a badge change goes:
//
//   platform 16.0 or later and OS build at least 20A360   modern: the notification centre's badge
//                                                          count (and, when clearing, removal of the
//                                                          delivered notifications)
//   otherwise                                              legacy: the application's icon badge
//                                                          number, on the main thread
//
// Queues: badge changes run one after the other on "com.corvane.badgeCountUpdateQueue"
// (user-interactive); stored values are written one after the other on "com.corvane.badgingQueue"
// (default), which also runs the asynchronous reads. A badge change that fails stores nothing, so
// the stored values are always those of the last success. `trackBadgeValues` stores on the
// caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/queue.h"
#include "platform/objects/object.h"

class QMDeviceDefaults;
namespace platform {
class Application;
class UserNotificationCenter;
}  // namespace platform

namespace widgetsupport {

// Device-defaults keys of the stored values.
inline constexpr const char* kQMLastSetApplicationBadgeKey = "last_set_application_badge";
inline constexpr const char* kQMLastSetApplicationBadgeContextKey = "last_set_application_badge_context";
inline constexpr const char* kQMLastSetDirectBadgeKey = "last_set_direct_badge";
inline constexpr const char* kQMLastSetDirectOpenBadgeKey = "last_set_direct_open_badge";
inline constexpr const char* kQMLastSetDirectE2EEBadgeKey = "last_set_direct_e2ee_badge";
/// The notification payload key whose text holds the badge context as JSON.
inline constexpr const char* kQMBadgeContextPayloadKey = "bc";

/// The error of a legacy badge change inside an app extension that was given no application: there
/// is no application object to set the icon badge number on.
inline constexpr const char* kQMApplicationBadgingErrorDomain = "QMApplicationBadgingErrorDomain";
inline constexpr long long kQMApplicationBadgingErrorUnsupportedInExtension = 1;

/// The packed form of an operating-system build code ("20A362"): the leading number shifted left
/// by 48, the upper-case letter by 40, the build number by 24 and a trailing lower-case letter by
/// 16. A build number of 1000 or more (a beta build such as "20A5373e") keeps its last three digits
/// in the build-number position and the leading ones (at most 65535) in the low 16 bits, so it
/// sorts after the release builds of the same three digits. 0 for text of any other form (never
/// new enough).
[[nodiscard]] uint64_t QMOperatingSystemBuildCode(std::string_view build);
/// The packed 20A360, the first build whose notification centre sets badge counts.
inline constexpr uint64_t kQMModernBadgeMinimumBuildCode = 0x0014410168000000ULL;
/// The packed build code of this system (`platform::Device::operatingSystemBuild`), read once per
/// process.
[[nodiscard]] uint64_t QMCurrentOperatingSystemBuildCode();

/// Completion of a badge change: null error on success.
using QMBadgeCompletion = std::function<void(const platform::Ref<platform::Error>& error)>;

/// `_koru_modern_setBadgeCount:clearNotifications:completion:`: sets the centre's badge count with
/// `completion`, then, when `clearNotifications` is set, removes all delivered notifications right
/// away (not in the badge change's completion).
void koru_modern_setBadgeCount(platform::UserNotificationCenter& center, long long count, bool clearNotifications,
                               QMBadgeCompletion completion);

class QMApplicationBadging {
 public:
  using Defaults = std::shared_ptr<QMDeviceDefaults>;
  using Context = platform::Ref<platform::Dictionary>;

  /// The shared device defaults (cached when the start-up switch 0x0081054800042695 is on, else
  /// uncached); null when the app group has none.
  [[nodiscard]] static Defaults deviceDefaults();
  /// `sBadgingQueue`: stored-value writes and asynchronous reads.
  [[nodiscard]] static const platform::dispatch::QueuePtr& sBadgingQueue();
  /// Badge changes.
  [[nodiscard]] static const platform::dispatch::QueuePtr& badgeCountUpdateQueue();

  /// Sets the badge to `appIconBadgeValue`; when that succeeds, stores it with `badgeContext` and
  /// the three message counts. `application` null: the process's application, except inside an
  /// app extension. A null `center` does nothing at all (`done` is not called either). `done`
  /// (optional) hears the outcome once the values are stored, or the badge change's error.
  static void setApplicationBadge(platform::Application* application, platform::UserNotificationCenter* center,
                                  const Defaults& defaults, int64_t appIconBadgeValue, int64_t directBadge,
                                  int64_t directOpenBadge, int64_t directE2EEBadge, const Context& badgeContext,
                                  QMBadgeCompletion done = {});
  /// Clears the badge and the delivered notifications; when that succeeds, stores 0 for the badge
  /// and the three counts and removes the context.
  static void clearBadgeAndNotifications(platform::Application* application, platform::UserNotificationCenter* center,
                                         const Defaults& defaults, QMBadgeCompletion done = {});

  // Synchronous reads on the caller's thread: a missing or non-integer value is 0; a context that
  // is missing or not text → integer entries only is null.
  [[nodiscard]] static int64_t lastSetBadgeValue(const Defaults& defaults);
  [[nodiscard]] static int64_t lastSetDirectBadge(const Defaults& defaults);
  [[nodiscard]] static int64_t lastSetDirectOpenBadge(const Defaults& defaults);
  [[nodiscard]] static int64_t lastSetDirectE2EEBadge(const Defaults& defaults);
  [[nodiscard]] static Context lastSetBadgeContext(const Defaults& defaults);

  // The `completion:` forms: read on the badging queue, completion on the main queue.
  static void lastSetBadgeValue(const Defaults& defaults, std::function<void(int64_t)> completion);
  static void lastSetDirectBadge(const Defaults& defaults, std::function<void(int64_t)> completion);
  static void lastSetDirectOpenBadge(const Defaults& defaults, std::function<void(int64_t)> completion);
  static void lastSetDirectE2EEBadge(const Defaults& defaults, std::function<void(int64_t)> completion);
  static void lastSetBadgeContext(const Defaults& defaults, std::function<void(Context)> completion);
  /// `async` YES: the `completion:` form; NO: read now and call `completion` on this thread.
  static void lastSetBadgeValue(const Defaults& defaults, bool async, std::function<void(int64_t)> completion);

  /// Stores `badgeValue` and what the payload's "bc" text says (its integer entries as the
  /// context; "di", "dt_open" and "dt_e2ee" as the direct, direct-open and E2EE counts, 0 when
  /// absent), on the caller's thread. Without "bc", with text that is not a JSON object, or with
  /// no payload: no context and three zeros.
  static void trackBadgeValues(const Defaults& defaults, int64_t badgeValue, const Context& userInfo);

  /// The common step of set and clear. Public for the tool and tests that look at the path taken.
  static void setBadge(platform::UserNotificationCenter* center, int64_t count, bool clear,
                       platform::Application* application, QMBadgeCompletion completion);
  /// Whether badge changes take the modern path on this system.
  [[nodiscard]] static bool usesModernPath();
};

}  // namespace widgetsupport
