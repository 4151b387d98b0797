// The notification service extension's principal class (`KVNotificationService`) and the
// content-mutator interface: the plug-in content handed to each mutator, the mutator record of
// the registry's content-mutator socket, and the pipeline that runs the mutators in registry
// order and calls the content handler exactly once. The two mutators themselves are
// delivery_logging_mutator.h and the product mutator; crash annotations, memory points, the
// user-perceptible scope and load-time start-up are extension_state.h, memory_perf_logger.h,
// user_perceptible_publisher.h and load_startup.h.
//
// Life of one instance:
//
//   state      | entered by                              | left by
//   -----------+-----------------------------------------+-----------------------------------
//   created    | `make` (init: markers, scope, plug-ins) | didReceiveNotificationRequest
//   running    | didReceiveNotificationRequest           | last mutator done, or expiry
//   completed  | the completed flag's exchange succeeds  | (final; a new request may restart)
//   destroyed  | last reference dropped                  | -
//
// What holds:
// - The content handler of a request is called at most once, whatever the mix of pipeline end,
//   expiry and prefetch completion, on whichever thread wins the completed flag's exchange.
// - A mutator completes by calling its content object's completion once, inside `run` or later on
//   any thread; the pipeline then goes on on that thread. Of the completion and the return of
//   `run`, exactly the one that comes second continues the pipeline. A second completion of the
//   same run is ignored; a completion with a null content leaves the best attempt as it was.
// - No mutator is started with a null content: once the request has completed (its content is
//   cleared), the pipeline stops at its next step.
// - After expiry no further mutator starts; a mutator that completes late still replaces the best
//   attempt content, which nobody delivers any more.
// - The service is held by `std::shared_ptr`; blocks that outlive a call hold it weakly, so a
//   service released before its pipeline ends simply stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/object_set.h"
#include "notificationservice/memory_perf_logger.h"
#include "perfmarkers/user_perceptible.h"
#include "platform/base/mutex.h"
#include "platform/notifications/notification_content.h"
#include "platform/notifications/service_extension.h"
#include "platform/objects/object.h"
#include "registry/socket_layouts.h"

/// The argument of a mutator's should-run and run functions (`KVPushmendPluginContent`).
/// Immutable; shared by the pipeline and the mutator, which may keep it past `run`.
class KVPushmendPluginContent final : public platform::Object {
 public:
  /// Hands the mutated content back to the pipeline; call it once, from any thread.
  using Completion = std::function<void(const platform::Ref<platform::MutableNotificationContent>&)>;

  KVPushmendPluginContent(platform::Ref<BKObjectSet> objectSet,
                          platform::Ref<platform::MutableNotificationContent> content, std::string identifier,
                          Completion completion)
      : objectSet_(std::move(objectSet)),
        content_(std::move(content)),
        identifier_(std::move(identifier)),
        completion_(std::move(completion)) {}

  [[nodiscard]] const platform::Ref<BKObjectSet>& objectSet() const { return objectSet_; }
  /// The service's best attempt content object itself, not a copy.
  [[nodiscard]] const platform::Ref<platform::MutableNotificationContent>& content() const { return content_; }
  /// The notification request's identifier.
  [[nodiscard]] const std::string& identifier() const { return identifier_; }
  [[nodiscard]] const Completion& completion() const { return completion_; }

  [[nodiscard]] std::string className() const override { return "KVPushmendPluginContent"; }

 private:
  const platform::Ref<BKObjectSet> objectSet_;
  const platform::Ref<platform::MutableNotificationContent> content_;
  const std::string identifier_;
  const Completion completion_;
};

// The content-mutator socket 0x63B46E71 holds ContentMutatorRecord records
// (registry/socket_layouts.manifest): identifier, order (not read), and the should-run,
// time-will-expire and run functions of the three forms below.

/// The plug-in function forms a mutator record names.
using KVContentMutatorShouldRunFunction = bool(const platform::Ref<KVPushmendPluginContent>& content);
using KVContentMutatorRunFunction = void(const platform::Ref<KVPushmendPluginContent>& content);
using KVContentMutatorTimeWillExpireFunction = void();

/// The should-run function of mutators that run on every request: answers YES.
bool KVContentMutatorShouldRunAlways(const platform::Ref<KVPushmendPluginContent>& content);

/// A token that a prefetch plug-in hands out: it reports its end once through the handler it is
/// given. Socket 0x6C23EC6A names the function that makes one; it is empty in Pushmend.
class KVNotificationServicePrefetchToken {
 public:
  virtual ~KVNotificationServicePrefetchToken() = default;
  virtual void setCompleteHandler(std::function<void()> handler) = 0;
};

class KVNotificationService;

/// `KVNotificationServicePrefetchTask`: ties a prefetch token to the service (held weakly).
class KVNotificationServicePrefetchTask final : public std::enable_shared_from_this<KVNotificationServicePrefetchTask> {
 public:
  /// Registers itself as the token's completion handler.
  [[nodiscard]] static std::shared_ptr<KVNotificationServicePrefetchTask> make(
      std::shared_ptr<KVNotificationServicePrefetchToken> token, std::weak_ptr<KVNotificationService> handler);
  /// Forwards `taskDidComplete` to the service if it still exists.
  void tokenDidComplete();

 private:
  std::shared_ptr<KVNotificationServicePrefetchToken> token_;
  std::weak_ptr<KVNotificationService> completionHandler_;
};

/// Payload classification of a request's user info (the alert kind, silent and bannerless).
/// Alert kind: 0 no user info, no "aps" or no "alert"; 3 user info or "aps" not a dictionary, or
/// "alert" neither a dictionary nor a string; 2 "alert" a dictionary; 1 "alert" a string.
[[nodiscard]] int KVNotificationPayloadAlertKind(const platform::Id& userInfo);
/// YES for kind 3 or no "aps"; else YES exactly when "aps" has no "alert", "badge" or "sound"
/// and the integer value of its "content-available" is 1.
[[nodiscard]] bool KVNotificationPayloadIsSilentPush(const platform::Id& userInfo);
/// YES for kinds 0 and 3, NO for 1; for 2 YES exactly when the alert has no "title", "subtitle"
/// or "body".
[[nodiscard]] bool KVNotificationPayloadIsBannerlessPush(const platform::Id& userInfo);

/// Requests received by this process, and received but not yet completed.
[[nodiscard]] int32_t KVNotificationServiceTotalStarts();
[[nodiscard]] int32_t KVNotificationServiceTotalActive();

class KVNotificationService final : public platform::NotificationServiceExtension,
                                    public std::enable_shared_from_this<KVNotificationService> {
 public:
  using Record = ContentMutatorRecord;

  /// The extension's marker and its instance key.
  static constexpr int32_t kMarkerId = 0x3538EE;
  static constexpr int32_t kMarkerInstance = 0;
  static constexpr const char* kUserPerceptibleName = "notification.service.ext";

  /// Creates and initialises an instance (`init`): crash reporting once per process, state
  /// "created", the user-perceptible scope, memory points, the extension marker and the mutator
  /// list. The program runs the load-time start-up before the first instance.
  [[nodiscard]] static std::shared_ptr<KVNotificationService> make();
  /// Reports state "deallocated".
  ~KVNotificationService() override;

  void didReceiveNotificationRequest(const platform::Ref<platform::NotificationRequest>& request,
                                     ContentHandler contentHandler) override;
  void serviceExtensionTimeWillExpire() override;

  /// Called by the active prefetch task when its token completes; a task that is no longer the
  /// active one is ignored.
  void taskDidComplete(const std::shared_ptr<KVNotificationServicePrefetchTask>& task);

  [[nodiscard]] platform::Ref<platform::MutableNotificationContent> bestAttemptContent() const;
  [[nodiscard]] platform::Ref<BKObjectSet> objectSet() const;
  [[nodiscard]] const std::string& runIdentifier() const { return runIdentifier_; }
  /// The mutators in registry order.
  [[nodiscard]] const std::vector<const Record*>& contentMutatorPlugins() const { return contentMutatorPlugins_; }

  KVNotificationService(const KVNotificationService&) = delete;
  KVNotificationService& operator=(const KVNotificationService&) = delete;

 private:
  struct MutatorRun;

  KVNotificationService() = default;
  void init();
  void initializePlugins();
  void didReceiveContinuation(const platform::Ref<platform::NotificationRequest>& request,
                              const ContentHandler& contentHandler);
  void runNextContentMutatorIfNeededWithObjectSet(const platform::Ref<BKObjectSet>& objectSet);
  bool runContentMutator(const Record* record, const platform::Ref<BKObjectSet>& objectSet,
                         const std::function<void()>& onAsyncCompletion);
  void contentComplete(bool expired);
  void completionReport(bool expired);
  void startPrefetchTaskIfPossible(const platform::Ref<platform::MutableNotificationContent>& content,
                                   const char* completedMutation);
  std::shared_ptr<KVNotificationServicePrefetchTask> getPrefetchTask();
  void destroyPrefetchTask();

  void setBestAttemptContent(platform::Ref<platform::MutableNotificationContent> content);
  void setContentHandler(ContentHandler handler);

  std::vector<const Record*> contentMutatorPlugins_;
  // Position of the next mutator. Touched only by the pipeline, which runs on one thread at a
  // time (the hand-over between threads goes through a mutator run's atomic state).
  size_t contentMutatorPluginIterator_ = 0;
  // Read by the expiry thread while the pipeline writes it.
  std::atomic<const Record*> currentActivePlugin_{nullptr};
  std::string runIdentifier_;
  std::shared_ptr<KVUserPerceptible> ups_;
  std::shared_ptr<KoruPushmendMemoryPerfLogger> memoryPerfLogger_;
  std::string notificationIdentifier_;
  std::atomic<bool> hasExpired_{false};
  std::atomic<bool> hasCompleted_{false};
  const char* runPrefetchTaskMutatorIdentifier_ = nullptr;

  platform::RecursiveMutex prefetchTaskMutex_;
  std::shared_ptr<KVNotificationServicePrefetchTask> activePrefetchTask_ KV_GUARDED_BY(prefetchTaskMutex_);

  // The properties: written by the pipeline, the completions and the expiry on different threads;
  // the last writer wins, the lock only keeps each read and write whole.
  mutable platform::Mutex propertiesMutex_;
  ContentHandler contentHandler_ KV_GUARDED_BY(propertiesMutex_);
  platform::Ref<platform::MutableNotificationContent> bestAttemptContent_ KV_GUARDED_BY(propertiesMutex_);
  platform::Ref<BKObjectSet> objectSet_ KV_GUARDED_BY(propertiesMutex_);
  bool requestReceived_ KV_GUARDED_BY(propertiesMutex_) = false;
};
