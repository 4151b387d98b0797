// The share flow of one appearance and the hand-off to the host app (see the header's tables).
#include "share/sharewell_root_view_controller.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/url_from_string.h"
#include "platform/dispatch/expiring_activity.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sync.h"
#include "share/sharewell_attachments.h"
#include "share/sharewell_cache.h"

using platform::Ref;
namespace dispatch = platform::dispatch;

void LMRSharewellRootViewController::initWithCoder() {
  std::fputs("Fatal error: init(coder:) has not been implemented\n", stderr);
  std::abort();
}

void LMRSharewellRootViewController::viewDidLoad() {
  platform::ViewController::viewDidLoad();
  view().hidden = true;
}

void LMRSharewellRootViewController::viewDidAppear(bool animated) {
  platform::ViewController::viewDidAppear(animated);
  std::shared_ptr<platform::ExtensionContext> context = extensionContext();
  if (!context) return;

  // Only the first input item is ever read.
  auto item = platform::cast<platform::ExtensionItem>(context->inputItems()->firstObject());
  if (!item || !item->attachments()) {
    context->completeRequestReturningItems(nullptr, nullptr);
    return;
  }
  const std::vector<Ref<platform::ItemProvider>>& providers = *item->attachments();

  LMRSharewellCache::clearComposition();
  auto group = dispatch::Group::create();
  auto entries = std::make_shared<LMRSharewellEntryList>();

  // One enter per started load, left by its handler (the list order of the loads is the order
  // in which they start; entries keep the order in which they complete).
  for (size_t attachment = 0; attachment < providers.size(); ++attachment) {
    const Ref<platform::ItemProvider>& provider = providers[attachment];
    if (provider->hasItemConformingToTypeIdentifier(platform::kUTTypeURL)) {
      group->enter();
      entries->loadStarted(attachment);
      provider->loadItemForTypeIdentifier(
          platform::kUTTypeURL, nullptr,
          [entries, group, attachment](const platform::Id& loaded, const Ref<platform::Error>& error) {
            LMRSharewellHandleURLItem(loaded, error, attachment, entries, group);
          });
    }
    if (provider->hasItemConformingToTypeIdentifier(platform::kUTTypePlainText)) {
      group->enter();
      entries->loadStarted(attachment);
      provider->loadItemForTypeIdentifier(
          platform::kUTTypePlainText, nullptr,
          [entries, group, attachment](const platform::Id& loaded, const Ref<platform::Error>& error) {
            LMRSharewellHandleTextItem(loaded, error, attachment, entries, group);
          });
    }
  }
  // The media step holds the group until it has handed every image and movie over.
  group->enter();
  loadMediaAttachments(providers, group, entries);

  std::weak_ptr<LMRSharewellRootViewController> weakSelf =
      std::static_pointer_cast<LMRSharewellRootViewController>(shared_from_this());
  group->notify(dispatch::mainQueue(), [entries, weakSelf, count = providers.size()] {
    // The time ran out first: what had finished is saved already, and nothing is handed off.
    if (!entries->claimEnd()) return;
    // Items that gave nothing are left out, and said so; the others are saved all the same.
    entries->reportLeftOut(count);
    entries->save([&weakSelf](const Ref<platform::Error>& error) { handOffToHostApp(weakSelf, error); });
    entries->markEnded();
  });
  // When the system says the extension's time is up before the run ends, the run keeps what has
  // finished: it is saved at once, and every other attachment named.
  platform::performExpiringActivity("Sharewell share", [entries, count = providers.size()](bool expired) {
    if (expired) {
      entries->endForExpiry(count);
    } else {
      entries->waitForEnd();
    }
  });
}

void LMRSharewellRootViewController::handOffToHostApp(const std::weak_ptr<LMRSharewellRootViewController>& controller,
                                                      const Ref<platform::Error>& saveError) {
  std::shared_ptr<LMRSharewellRootViewController> self = controller.lock();
  if (!self) return;
  std::shared_ptr<platform::ExtensionContext> context = self->extensionContext();
  // A composer opened on a failed save would find no composition (or an older one): the host
  // is not opened and the request ends with the save's error instead.
  if (saveError) {
    if (context) context->cancelRequestWithError(saveError);
    return;
  }
  if (Ref<platform::URL> url = LMRSharewellURLFromHandOffString(kHandOffURLString)) {
    self->openURLThroughResponderChain(url);
  }
  if (context) context->completeRequestReturningItems(nullptr, nullptr);
}

void LMRSharewellRootViewController::openURL(const Ref<platform::URL>& url) { openURLThroughResponderChain(url); }

void LMRSharewellRootViewController::openURLThroughResponderChain(const Ref<platform::URL>& url) {
  // An extension has no shared-application accessor; the chain is its only way to the
  // application object.
  platform::Responder* responder = this;
  while (responder != nullptr) {
    if (auto* application = dynamic_cast<platform::Application*>(responder)) {
      application->openURL(url, platform::Dictionary::make(), nullptr);
      return;
    }
    responder = responder->nextResponder();
  }
}

Ref<platform::URL> LMRSharewellURLFromHandOffString(std::string_view text) {
  if (text.empty()) return nullptr;
  return foundation::QMURLFromString(text, false);
}
