// Setting, clearing and remembering the application's icon badge; contracts in
// application_badging.h.
#include "widgetsupport/host/application_badging.h"

#include <charconv>

#include "foundation/process_environment.h"
#include "platform/app/device.h"
#include "platform/dispatch/application.h"
#include "platform/dispatch/thread_name.h"
#include "platform/notifications/user_notification_center.h"
#include "platform/process/process_info.h"
#include "rezadivuzizu/startup_configs.h"
#include "session/device_defaults.h"
#include "support/json/json_serialization.h"

namespace widgetsupport {

using platform::Dictionary;
using platform::Id;
using platform::Ref;

namespace {

// Start-up switch: the badging keys go through the cached device defaults.
constexpr uint64_t kCachedDeviceDefaultsSwitch = 0x0081054800042695ULL;

// A plain range test does not depend on the locale and also accepts negative char values, which
// std::isdigit does not.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The digits starting at `*i` as a number; false when there are none or more than 18.
bool readNumber(std::string_view text, size_t* i, uint64_t* out) {
  const size_t start = *i;
  while (*i < text.size() && isDigit(text[*i])) ++*i;
  // Eighteen digits always fit in 64 bits, so the conversion below cannot overflow and its result
  // needs no check. On failure the index has already moved past the digits, so a caller must give
  // up rather than try again from it.
  if (*i == start || *i - start > 18) return false;
  std::from_chars(text.data() + start, text.data() + *i, *out);
  return true;
}

int64_t integerValue(const Id& value) {
  auto number = platform::cast<platform::Number>(value);
  // A number with a fraction is not rounded; it counts as 0, like a value of the wrong kind.
  return number && number->isInteger() ? number->longLongValue() : 0;
}

// The entries whose key is text and whose value is an integer; null for anything but a dictionary.
Ref<Dictionary> integerEntries(const Id& value, bool requireAll) {
  auto dictionary = platform::cast<Dictionary>(value);
  if (!dictionary) return nullptr;
  auto out = platform::MutableDictionary::make();
  bool all = true;
  dictionary->enumerateKeysAndObjects([&](const Id& key, const Id& object, bool&) {
    auto number = platform::cast<platform::Number>(object);
    if (platform::isKind<platform::String>(key) && number && number->isInteger()) {
      out->setObject(object, key);
    } else {
      all = false;
    }
  });
  // With requireAll one bad entry rejects the whole dictionary; without it bad entries are just
  // left out. {"di": 3, "x": "y"} gives null in the first case and {"di": 3} in the second. An
  // empty dictionary gives an empty result in both, not null.
  if (requireAll && !all) return nullptr;
  return platform::cast<Dictionary>(out->copy());
}

// Makes five separate writes, so a reader on another thread can see a mix of old and new values.
// Set and clear call this on the badging queue, where the asynchronous reads also run and cannot
// fall between the writes. A null context removes the stored one.
void storeCounts(QMDeviceDefaults& defaults, int64_t badge, const Ref<Dictionary>& context, int64_t direct,
                 int64_t directOpen, int64_t directE2EE) {
  defaults.setObject(platform::Number::withLongLong(badge), kQMLastSetApplicationBadgeKey);
  defaults.setObject(context, kQMLastSetApplicationBadgeContextKey);
  defaults.setObject(platform::Number::withLongLong(direct), kQMLastSetDirectBadgeKey);
  defaults.setObject(platform::Number::withLongLong(directOpen), kQMLastSetDirectOpenBadgeKey);
  defaults.setObject(platform::Number::withLongLong(directE2EE), kQMLastSetDirectE2EEBadgeKey);
}

int64_t readCount(const QMApplicationBadging::Defaults& defaults, const char* key) {
  return defaults ? integerValue(defaults->objectForKey(key)) : 0;
}

void readAsync(const QMApplicationBadging::Defaults& defaults, const char* key, std::function<void(int64_t)> completion) {
  // The block holds its own reference to the defaults, but only the bare key pointer, so the key
  // must be a constant that outlives the block. Because the queue is serial, the read sees every
  // write queued before it.
  QMApplicationBadging::sBadgingQueue()->async([defaults, key, completion = std::move(completion)] {
    const int64_t value = readCount(defaults, key);
    if (completion) platform::dispatch::mainQueue()->async([completion, value] { completion(value); });
  });
}

}  // namespace

// Reads digits, one upper-case letter, digits and an optional lower-case letter, and packs them
// with the most significant part on top, so that comparing two codes as integers orders the
// builds. "20A362" gives 0x001441016A000000. "20A5373e" splits 5373 into 5 and 373 and gives
// 0x0014410175650005.
uint64_t QMOperatingSystemBuildCode(std::string_view build) {
  size_t i = 0;
  uint64_t major = 0, number = 0;
  // The leading number has only the top 16 bits, so a larger one is refused instead of losing bits
  // in the shift.
  if (!readNumber(build, &i, &major) || major > 0xFFFF) return 0;
  if (i >= build.size() || build[i] < 'A' || build[i] > 'Z') return 0;
  const uint64_t letter = static_cast<unsigned char>(build[i++]);
  if (!readNumber(build, &i, &number)) return 0;
  uint64_t suffix = 0;
  if (i < build.size() && build[i] >= 'a' && build[i] <= 'z') suffix = static_cast<unsigned char>(build[i++]);
  // Anything left over makes the text invalid: "20A362ab" gives 0.
  if (i != build.size()) return 0;
  uint64_t beta = 0;
  if (number >= 1000) {
    // The cap keeps the beta part inside the low 16 bits; a larger value would spill into the
    // suffix letter above it.
    beta = number / 1000 > 0xFFFF ? 0xFFFF : number / 1000;
    number %= 1000;
  }
  return major << 48 | letter << 40 | number << 24 | suffix << 16 | beta;
}

uint64_t QMCurrentOperatingSystemBuildCode() {
  static const uint64_t code = [] {
    const auto build = platform::Device::operatingSystemBuild();
    // Without a build string the code is 0, which is below the modern minimum and so selects the
    // legacy path.
    return build ? QMOperatingSystemBuildCode(*build) : 0;
  }();
  return code;
}

void koru_modern_setBadgeCount(platform::UserNotificationCenter& center, long long count, bool clearNotifications,
                               QMBadgeCompletion completion) {
  center.setBadgeCount(count, std::move(completion));
  // Does not wait for the outcome, so the notifications are removed even if the badge change then
  // reports an error.
  if (clearNotifications) center.removeAllDeliveredNotifications();
}

QMApplicationBadging::Defaults QMApplicationBadging::deviceDefaults() {
  const bool cached = KVRezadiVuzizuStartupConfigs::getInstance()->getBool(mc_bool_param_t{kCachedDeviceDefaultsSwitch}, false);
  return cached ? QMDeviceDefaults::sharedDeviceDefaults() : QMDeviceDefaults::sharedUncachedDeviceDefaults();
}

const platform::dispatch::QueuePtr& QMApplicationBadging::sBadgingQueue() {
  // The queue pointer is allocated once and never freed, so it stays valid for blocks that still
  // run while the process is shutting down.
  static const auto* queue = new platform::dispatch::QueuePtr(platform::dispatch::Queue::create(
      "com.corvane.badgingQueue", platform::dispatch::QueueAttributes::serial(platform::dispatch::QoS::Default)));
  return *queue;
}

const platform::dispatch::QueuePtr& QMApplicationBadging::badgeCountUpdateQueue() {
  static const auto* queue = new platform::dispatch::QueuePtr(platform::dispatch::Queue::create(
      "com.corvane.badgeCountUpdateQueue",
      platform::dispatch::QueueAttributes::serial(platform::dispatch::QoS::UserInteractive)));
  return *queue;
}

bool QMApplicationBadging::usesModernPath() {
  // Both tests must pass. A 16.0 system with build "20A350" packs below the minimum and stays on
  // the legacy path, as does one whose build text cannot be parsed.
  return platform::ProcessInfo::isOperatingSystemAtLeastVersion({16, 0, 0}) &&
         QMCurrentOperatingSystemBuildCode() >= kQMModernBadgeMinimumBuildCode;
}

void QMApplicationBadging::setBadge(platform::UserNotificationCenter* center, int64_t count, bool clear,
                                    platform::Application* application, QMBadgeCompletion completion) {
  // The centre is required even on the legacy path, which does not otherwise use it.
  if (!center) return;
  if (usesModernPath()) {
    koru_modern_setBadgeCount(*center, count, clear, std::move(completion));
    return;
  }
  // The shared application is looked up only outside an extension; one passed in by the caller is
  // used in either case.
  if (!application && !foundation::KVIsRunningInAppExtension()) application = &platform::Application::shared();
  if (!application) {
    // An extension has no application object whose badge number could be set: say so, rather than
    // report a change that never happened (the caller would then store values nobody sees).
    if (completion) {
      completion(platform::Error::withDescription(kQMApplicationBadgingErrorDomain,
                                                  kQMApplicationBadgingErrorUnsupportedInExtension,
                                                  "the application badge cannot be set in an extension"));
    }
    return;
  }
  // Only the raw application pointer is captured, so the object must live until the main queue has
  // run the block.
  auto apply = [application, count, clear, completion = std::move(completion)] {
    if (count != 0) {
      // On this path a badge number of 0 is what removes the delivered notifications. A count of 5
      // with clear therefore sets 0 first and then 5; the other order would leave no badge.
      if (clear) application->setApplicationIconBadgeNumber(0);
      application->setApplicationIconBadgeNumber(count);
    } else {
      // -1 takes the badge away but leaves the delivered notifications, so 0 is used only when
      // they should go too.
      application->setApplicationIconBadgeNumber(clear ? 0 : -1);
    }
    if (completion) completion(nullptr);
  };
  // On the main thread the completion runs before setBadge returns; from other threads it runs
  // later, on the main queue.
  if (platform::isMainThread()) {
    apply();
  } else {
    platform::dispatch::mainQueue()->async(std::move(apply));
  }
}

// Passes through two queues: the update queue starts the badge change, and its completion moves to
// the badging queue to store the values and then call `done`. The centre and application are
// captured as raw pointers and must outlive the queued work; the defaults are kept alive by their
// shared pointer.
void QMApplicationBadging::setApplicationBadge(platform::Application* application,
                                               platform::UserNotificationCenter* center, const Defaults& defaults,
                                               int64_t appIconBadgeValue, int64_t directBadge, int64_t directOpenBadge,
                                               int64_t directE2EEBadge, const Context& badgeContext,
                                               QMBadgeCompletion done) {
  // Copied before queuing, so that changes the caller makes to its dictionary afterwards do not
  // reach the stored context.
  Context context = badgeContext ? platform::cast<Dictionary>(badgeContext->copy()) : nullptr;
  badgeCountUpdateQueue()->async([=] {
    setBadge(center, appIconBadgeValue, false, application, [=](const Ref<platform::Error>& error) {
      if (error) {
        // An error is reported on whatever thread the badge change completed on, while success is
        // reported on the badging queue. Neither is promised to be the main thread.
        if (done) done(error);
        return;
      }
      sBadgingQueue()->async([=] {
        // Without defaults the badge is still set and `done` still hears success; only the storing
        // is skipped.
        if (defaults) storeCounts(*defaults, appIconBadgeValue, context, directBadge, directOpenBadge, directE2EEBadge);
        if (done) done(nullptr);
      });
    });
  });
}

void QMApplicationBadging::clearBadgeAndNotifications(platform::Application* application,
                                                      platform::UserNotificationCenter* center,
                                                      const Defaults& defaults, QMBadgeCompletion done) {
  badgeCountUpdateQueue()->async([=] {
    // The clear flag makes a count of 0 remove the notifications as well; on the legacy path it
    // selects 0 instead of -1.
    setBadge(center, 0, true, application, [=](const Ref<platform::Error>& error) {
      if (error) {
        if (done) done(error);
        return;
      }
      sBadgingQueue()->async([=] {
        if (defaults) storeCounts(*defaults, 0, nullptr, 0, 0, 0);
        if (done) done(nullptr);
      });
    });
  });
}

int64_t QMApplicationBadging::lastSetBadgeValue(const Defaults& defaults) {
  return readCount(defaults, kQMLastSetApplicationBadgeKey);
}
int64_t QMApplicationBadging::lastSetDirectBadge(const Defaults& defaults) {
  return readCount(defaults, kQMLastSetDirectBadgeKey);
}
int64_t QMApplicationBadging::lastSetDirectOpenBadge(const Defaults& defaults) {
  return readCount(defaults, kQMLastSetDirectOpenBadgeKey);
}
int64_t QMApplicationBadging::lastSetDirectE2EEBadge(const Defaults& defaults) {
  return readCount(defaults, kQMLastSetDirectE2EEBadgeKey);
}
QMApplicationBadging::Context QMApplicationBadging::lastSetBadgeContext(const Defaults& defaults) {
  // Strict reading: a context stored with even one non-integer value comes back as null, not as
  // its valid part. setApplicationBadge stores contexts unfiltered, so this can happen to one it
  // wrote.
  return defaults ? integerEntries(defaults->objectForKey(kQMLastSetApplicationBadgeContextKey), true) : nullptr;
}

void QMApplicationBadging::lastSetBadgeValue(const Defaults& defaults, std::function<void(int64_t)> completion) {
  readAsync(defaults, kQMLastSetApplicationBadgeKey, std::move(completion));
}
void QMApplicationBadging::lastSetDirectBadge(const Defaults& defaults, std::function<void(int64_t)> completion) {
  readAsync(defaults, kQMLastSetDirectBadgeKey, std::move(completion));
}
void QMApplicationBadging::lastSetDirectOpenBadge(const Defaults& defaults, std::function<void(int64_t)> completion) {
  readAsync(defaults, kQMLastSetDirectOpenBadgeKey, std::move(completion));
}
void QMApplicationBadging::lastSetDirectE2EEBadge(const Defaults& defaults, std::function<void(int64_t)> completion) {
  readAsync(defaults, kQMLastSetDirectE2EEBadgeKey, std::move(completion));
}
void QMApplicationBadging::lastSetBadgeContext(const Defaults& defaults, std::function<void(Context)> completion) {
  sBadgingQueue()->async([defaults, completion = std::move(completion)] {
    // The one-argument overload is the synchronous read, so this does not queue again.
    Context context = lastSetBadgeContext(defaults);
    if (completion) platform::dispatch::mainQueue()->async([completion, context] { completion(context); });
  });
}

void QMApplicationBadging::lastSetBadgeValue(const Defaults& defaults, bool async,
                                             std::function<void(int64_t)> completion) {
  if (async) {
    lastSetBadgeValue(defaults, std::move(completion));
  } else if (completion) {
    // Bypasses the badging queue, so it can miss a value whose write is still waiting there.
    completion(lastSetBadgeValue(defaults));
  }
}

// Records a badge value without changing the icon, and never enters the badging queue, so its
// writes are not ordered with those of set and clear.
void QMApplicationBadging::trackBadgeValues(const Defaults& defaults, int64_t badgeValue, const Context& userInfo) {
  Context context;
  if (userInfo) {
    if (auto text = platform::cast<platform::String>(userInfo->objectForKey(kQMBadgeContextPayloadKey))) {
      // Lenient, unlike lastSetBadgeContext: entries that are not integers are dropped and the
      // rest kept. Text {"di":3,"dt_open":1,"x":"a"} stores a context of "di" and "dt_open" with
      // counts 3, 1 and 0.
      context = integerEntries(support::json::QMJSONSerialization::JSONObjectWithData(text->utf8(), 0, nullptr), false);
    }
  }
  const auto count = [&](const char* key) { return context ? integerValue(context->objectForKey(key)) : 0; };
  if (defaults) storeCounts(*defaults, badgeValue, context, count("di"), count("dt_open"), count("dt_e2ee"));
}

}  // namespace widgetsupport
