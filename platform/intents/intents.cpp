// See intents.h.
#include "platform/intents/intents.h"

#include "platform/dispatch/queue.h"

namespace platform {

namespace {
// Builds the sender dictionary for a message intent, counts donated interactions and holds the
// contacts authorization status. The count and the status are process-wide atomics, so threads can
// read and change them without a lock.
std::atomic<long> gDonatedInteractions{0};
std::atomic<CNAuthorizationStatus> gContactsStatus{CNAuthorizationStatus::NotDetermined};
}  // namespace

Ref<INImage> INImage::imageWithURL(const Ref<platform::URL>& url) {
  if (!url) return nullptr;
  return std::make_shared<INImage>(url);
}

Ref<Dictionary> INSendMessageIntent::communicationContext() const {
  if (!sender_) return nullptr;
  auto context = MutableDictionary::make();
  context->setObject(str("INSendMessageIntent"), "intent");
  context->setObject(str(sender_->displayName()), "senderDisplayName");
  // The handle and image URL keys are left out when the sender has none, so a reader has to expect
  // either to be absent.
  if (sender_->personHandle()) context->setObject(str(sender_->personHandle()->value()), "senderHandle");
  if (sender_->image() && sender_->image()->url()) {
    context->setObject(str(sender_->image()->url()->absoluteString()), "senderImageURL");
  }
  return context;
}

void INInteraction::donateInteractionWithCompletion(DonationCompletion completion) const {
  Ref<Error> error;
  if (!intent_) {
    error = Error::withDescription("IntentsErrorDomain", 1901, "The interaction has no intent");
  } else {
    gDonatedInteractions.fetch_add(1);
  }
  // Success and the missing-intent error take the same queued path. The block owns the completion
  // and the error and does not capture this interaction, which may be gone by then.
  dispatch::globalQueue()->async([completion = std::move(completion), error] {
    if (completion) completion(error);
  });
}

long INInteraction::donatedInteractionCount() { return gDonatedInteractions.load(); }

CNAuthorizationStatus CNContactStore::authorizationStatusForEntityType(CNEntityType /*entityType*/) {
  return gContactsStatus.load();
}

void CNContactStore::setAuthorizationStatus(CNAuthorizationStatus status) { gContactsStatus.store(status); }

}  // namespace platform
