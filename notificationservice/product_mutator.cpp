// See product_mutator.h.
#include "notificationservice/product_mutator.h"

#include <algorithm>
#include <limits>

#include "apimodels/user/qm_user.h"
#include "foundation/host_app_identity.h"
#include "networking/network_connection_manager.h"
#include "notificationservice/communication_notifications.h"
#include "notificationservice/pushlogging/notification_logging.h"
#include "notificationservice/pushlogging/push_payload_accessors.h"
#include "platform/app/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "session/app_group_identifier.h"
#include "session/device_defaults.h"
#include "session/session_data.h"

namespace {

using platform::cast;
using platform::Ref;

/// The application state the mutator reports: background.
Ref<platform::Number> backgroundAppState() { return platform::num(2); }

/// The app group's defaults, opened afresh so another process's writes are seen; the standard
/// defaults when the group has none (the list is then this program's own).
Ref<platform::UserDefaults> trackerDefaults() {
  auto defaults = platform::UserDefaults::suite(mainAppGroupIdentifier());
  return defaults ? defaults : platform::UserDefaults::standard();
}

std::optional<std::string> stringValue(const Ref<platform::Dictionary>& payload, const char* key) {
  auto text = cast<platform::String>(payload->objectForKey(key));
  if (!text) return std::nullopt;
  return text->utf8();
}

/// Only a real Boolean true counts: the text "true" does not.
bool booleanTrue(const platform::Id& value) {
  auto number = cast<platform::Number>(value);
  return number && number->isBool() && number->boolValue();
}

/// Every distinct "u" adds a timestamp key; without a bound the shared suite (read and rewritten
/// by every push) grows with each user ever addressed. Keeps the newest users' keys (the one just
/// written always stays), at most kLastReceivedTimestampUsersLimit of them and at most
/// kLastReceivedTimestampKeyBytesLimit bytes of key text.
void pruneLastReceivedTimestamps(platform::MutableDictionary& suite, const std::string& newestKey) {
  const std::string prefix = std::string(kQMNotificationTrackerLastReceivedTimestampKey) + "_";
  struct Entry {
    platform::Id key;
    size_t bytes;
    double time;
    bool newest;
  };
  std::vector<Entry> entries;
  suite.enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
    auto text = cast<platform::String>(key);
    if (!text || text->utf8().rfind(prefix, 0) != 0) return;
    auto number = cast<platform::Number>(value);
    // A value that is no number cannot be aged: it goes first.
    const double time = number ? number->doubleValue() : -std::numeric_limits<double>::infinity();
    entries.push_back({key, text->utf8().size(), time, text->utf8() == newestKey});
  });
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.newest != b.newest) return a.newest;
    return a.time > b.time;
  });
  size_t bytes = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    bytes += entries[i].bytes;
    const bool keep = entries[i].newest || (i < kLastReceivedTimestampUsersLimit && bytes <= kLastReceivedTimestampKeyBytesLimit);
    if (!keep) suite.removeObjectForKey(entries[i].key);
  }
}

}  // namespace

void lumoraMutatorRun(const Ref<KVPushmendPluginContent>& pluginContent) {
  const Ref<KVPushmendPluginContent> keep = pluginContent;  // alive for the whole call
  processLumoraNotification(keep);
}

void logNotificationSuppressed(const Ref<platform::Dictionary>& userInfo, const std::string& reason,
                               const std::optional<std::vector<int64_t>>& loggedInUserIds) {
  platform::Id logger = LMRNotificationLoggingHelpers::logger();
  if (!logger) return;
  QMNotificationLogging::logSuppressed(userInfo, QMNotificationLoggingSource::NSE, logger, kLumoraContainerModule,
                                       backgroundAppState(), reason, nullptr, loggedInUserIds);
}

void logAndCompleteWithContent(const Ref<platform::NotificationContent>& content,
                               const Ref<KVPushmendPluginContent>& pluginContent) {
  if (platform::Id logger = LMRNotificationLoggingHelpers::logger()) {
    QMNotificationLogging::logWillDisplayWithUserInfo(content ? content->userInfo() : nullptr,
                                                      QMNotificationLoggingSource::NSE, logger, kLumoraContainerModule,
                                                      backgroundAppState());
  }
  auto copy = content ? cast<platform::MutableNotificationContent>(content->mutableCopy()) : nullptr;
  if (pluginContent->completion()) pluginContent->completion()(copy);
}

std::vector<std::string> QMLoggedInUserPKSet(bool uncached) {
  auto defaults = uncached ? QMDeviceDefaults::sharedUncachedDeviceDefaults() : QMDeviceDefaults::sharedDeviceDefaults();
  std::vector<std::string> pks;
  auto stored = defaults ? defaults->arrayForKey(kLoggedInUserPKKey) : nullptr;
  if (!stored) return pks;
  for (const auto& object : *stored) {
    auto pk = cast<platform::String>(object);
    if (pk && std::find(pks.begin(), pks.end(), pk->utf8()) == pks.end()) pks.push_back(pk->utf8());
  }
  return pks;
}

bool QMSessionDataContainsUser(long appKind, const std::string& userId) {
  auto storage = QMSharedStorage::sharedInstance();
  QMUser::registerCodingClass();  // the users in session data decode as user models
  auto sessionData = storage ? readSessionDataForAppType(storage->sharedDefaults(), appKind) : nullptr;
  if (!sessionData) sessionData = std::make_shared<QMSessionData>();
  const auto users = sessionData->users();
  return std::any_of(users.begin(), users.end(), [&](const auto& user) { return user->pk() == userId; });
}

bool QMNotificationTrackerHasReceived(const std::string& pushId) {
  auto stored = trackerDefaults()->arrayForKey(kQMNotificationTrackerReceivedNotificationsKey);
  return stored && stored->containsObject(platform::str(pushId));
}

bool QMNotificationTrackerRecordReceived(const std::string& userId, const std::string& pushId, double now) {
  const auto identifier = platform::str(pushId);
  const std::string timestampKey = std::string(kQMNotificationTrackerLastReceivedTimestampKey) + "_" + userId;
  bool added = false;
  // One read-modify-write under the suite's lock: extension processes running at once each add
  // their identifier to the list the previous one wrote.
  trackerDefaults()->update([&](platform::MutableDictionary& suite) {
    auto stored = cast<platform::Array>(suite.objectForKey(kQMNotificationTrackerReceivedNotificationsKey));
    auto received = stored ? cast<platform::MutableArray>(stored->mutableCopy()) : std::make_shared<platform::MutableArray>();
    if (received->containsObject(identifier)) return;
    // Oldest first: drop from the front so that the new identifier fits within the limit. A list
    // that somehow grew past the limit is brought back to it here.
    while (received->count() >= kReceivedNotificationsLimit) received->removeObjectAtIndex(0);
    received->addObject(identifier);
    suite.setObject(received, kQMNotificationTrackerReceivedNotificationsKey);
    suite.setObject(platform::num(now), timestampKey);
    pruneLastReceivedTimestamps(suite, timestampKey);
    added = true;
  });
  return added;
}

void processLumoraNotification(const Ref<KVPushmendPluginContent>& pluginContent) {
  QMNetworkConnectionManager::sharedManager()->startMonitoringWithNWPathMonitor();

  const Ref<platform::MutableNotificationContent> content = pluginContent->content();
  const Ref<platform::Dictionary> userInfo = content ? content->userInfo() : platform::Dictionary::make();
  if (platform::Id logger = LMRNotificationLoggingHelpers::logger()) {
    QMNotificationLogging::logReceivedWithUserInfo(userInfo, QMNotificationLoggingSource::NSE, logger,
                                                   kLumoraContainerModule, backgroundAppState());
  }

  const std::optional<std::string> pushId = stringValue(userInfo, "pi");
  const std::optional<std::string> userId = stringValue(userInfo, "u");

  // With both identifiers the tracker records the push here, in one atomic update that also
  // tells whether it was listed already: of several extension processes handed the same push at
  // once, exactly one finds it new. (Recording before the checks changes nothing they read.)
  std::optional<bool> recordedAsNew;
  if (userId && pushId) {
    recordedAsNew = QMNotificationTrackerRecordReceived(*userId, *pushId, platform::Date::now()->timeIntervalSince1970());
  }
  const bool repeat = pushId && (recordedAsNew ? !*recordedAsNew : QMNotificationTrackerHasReceived(*pushId));

  // The checks log why a notification should not have been shown; it is shown all the same.
  if (repeat) {
    logNotificationSuppressed(userInfo, kSuppressionReasonRepeat, std::nullopt);
  } else if (QMLoggedInUserPKSet(true).empty()) {
    logNotificationSuppressed(userInfo, kSuppressionReasonNoAccounts, std::vector<int64_t>{});
  } else {
    const long appKind = foundation::QMBundleHostAppKind();
    bool addressedUserLoggedIn = false;
    for (const char* key : {"u", "wxrid"}) {
      std::optional<std::string> candidate = stringValue(userInfo, key);
      if (candidate && QMSessionDataContainsUser(appKind, *candidate)) {
        addressedUserLoggedIn = true;
        break;
      }
    }
    if (!addressedUserLoggedIn) {
      std::vector<int64_t> loggedInIds;
      for (const std::string& pk : QMLoggedInUserPKSet(true)) {
        if (auto id = parseDecimalInt64(pk)) loggedInIds.push_back(*id);
      }
      logNotificationSuppressed(userInfo, kSuppressionReasonLoggedOut, loggedInIds);
    }
  }

  auto category = cast<platform::String>(userInfo->objectForKey("c"));
  if ((category && category->utf8() == "text_post_app_msg") || booleanTrue(userInfo->objectForKey("cs"))) {
    donateCommunicationNotification(content, pluginContent);
    return;
  }
  Ref<platform::URL> imageURL = attachmentImageURL(content);
  if (!imageURL) {
    logAndCompleteWithContent(content, pluginContent);
    return;
  }
  attachImageAndComplete(content, imageURL, pluginContent);
}
