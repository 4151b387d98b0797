// App-exit payload and its upload delegate; contracts in app_exit_payload.h.
#include "notificationservice/app_exit_payload.h"

#include <memory>
#include <utility>

#include "platform/runtime/associated_objects.h"

using platform::Ref;

namespace {
// The one key every upload task keeps its completion block under.
constexpr char kCompletionKey = 0;
}  // namespace

// The copy keeps later changes to the caller's dictionary out of the payload.
KORUAppExitPayload::KORUAppExitPayload(const Ref<platform::Dictionary>& metadata, std::string quorlEventName)
    : metadata_(metadata ? platform::cast<platform::Dictionary>(metadata->copy()) : platform::Dictionary::make()),
      quorlEventName_(std::move(quorlEventName)) {}

Ref<KORUAppExitPayload> KORUAppExitPayload::copyPayload() const {
  return std::make_shared<KORUAppExitPayload>(metadata_, quorlEventName_);
}

void _AppExitBackgroundURLSessionDelegate::setCompletionForTask(const platform::URLSessionTask& task,
                                                                Completion completion) {
  std::shared_ptr<void> value;
  // The type-erased pointer keeps the deleter of make_shared, so releasing it destroys the
  // Completion correctly. An empty function leaves `value` null, which clears the association.
  if (completion) value = std::make_shared<Completion>(std::move(completion));
  platform::runtime::setAssociatedObject(task, &kCompletionKey, std::move(value));
}

void _AppExitBackgroundURLSessionDelegate::didCompleteWithError(platform::URLSession*,
                                                                const Ref<platform::URLSessionTask>& task,
                                                                const Ref<platform::Error>& error) {
  if (!task) return;
  // The cast is unchecked, so values stored under this key must be Completion objects, as
  // setCompletionForTask makes them. Taking the block off before calling it means a second report
  // finds none, and the local pointer keeps it alive during the call.
  auto completion = std::static_pointer_cast<Completion>(platform::runtime::takeAssociatedObject(*task, &kCompletionKey));
  if (!completion) return;
  (*completion)(nullptr, task->response(), error);
}
