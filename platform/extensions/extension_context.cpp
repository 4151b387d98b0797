// The extension context's one-time outcome, view loading and the presentation step.
#include "platform/extensions/extension_context.h"

#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"

namespace platform {

// Both ways of ending a request go through here; checking and writing under one lock lets just one
// of two racing calls get true.
bool ExtensionContext::settle(Outcome outcome, Ref<Error> error) {
  {
    platform::MutexLock lock(mutex_);
    if (outcome_ != Outcome::Pending) return false;
    outcome_ = outcome;
    error_ = std::move(error);
  }
  // Runs after the lock is released, so the observer can call `outcome()`, which takes `mutex_`
  // itself.
  if (observer_) observer_();
  return true;
}

void ExtensionContext::completeRequestReturningItems(const Ref<Array>& /*items*/,
                                                     std::function<void(bool)> completionHandler) {
  // `settle` is tested first: a completion that comes too late drops its handler uncalled.
  if (settle(Outcome::Completed, nullptr) && completionHandler) {
    dispatch::mainQueue()->async([handler = std::move(completionHandler)] { handler(false); });
  }
}

void ExtensionContext::cancelRequestWithError(const Ref<Error>& error) { (void)settle(Outcome::Cancelled, error); }

ExtensionContext::Outcome ExtensionContext::outcome() const {
  platform::MutexLock lock(mutex_);
  return outcome_;
}

Ref<Error> ExtensionContext::cancellationError() const {
  platform::MutexLock lock(mutex_);
  return error_;
}

View& ViewController::view() {
  if (!viewLoaded_) {
    // Set before the call, so a `viewDidLoad` that uses `view()` gets the view instead of
    // recursing.
    viewLoaded_ = true;
    viewDidLoad();
  }
  return view_;
}

// An unset `next_` leads to the application; one set to null returns null.
Responder* ViewController::nextResponder() const { return next_ ? *next_ : &Application::shared(); }

void presentExtensionViewController(const std::shared_ptr<ViewController>& controller,
                                    const std::shared_ptr<ExtensionContext>& context) {
  dispatch::mainQueue()->async([controller, context] {
    // Must precede `view()`, whose `viewDidLoad` may read the context.
    controller->setExtensionContext(context);
    (void)controller->view();
    controller->viewDidAppear(true);
  });
}

}  // namespace platform
