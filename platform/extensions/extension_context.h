// The app-extension request as the extension sees it: the extension context with its input
// items (`NSExtensionContext`, `NSExtensionItem`), and the view controller that an extension's
// principal class derives from (`UIViewController`), whose responder chain ends at the
// application (platform/dispatch/application.h). Item providers are in item_provider.h.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/dispatch/application.h"
#include "platform/extensions/item_provider.h"
#include "platform/objects/object.h"

namespace platform {

/// One input item of a request. `attachments` absent (nullopt) is not the same as empty.
class ExtensionItem final : public Object {
 public:
  explicit ExtensionItem(std::optional<std::vector<Ref<ItemProvider>>> attachments)
      : attachments_(std::move(attachments)) {}
  [[nodiscard]] const std::optional<std::vector<Ref<ItemProvider>>>& attachments() const { return attachments_; }
  [[nodiscard]] std::string className() const override { return "ExtensionItem"; }

 private:
  std::optional<std::vector<Ref<ItemProvider>>> attachments_;
};

/// The request an extension serves. The input items are fixed when the host makes the context.
/// The extension ends the request once, by completing or by cancelling it with an error; the
/// first of these calls decides the outcome and later ones are ignored, as the system dismisses
/// the extension after the first. Thread-safe.
///
///   state      event                              next
///   Pending    completeRequestReturningItems      Completed (completion handler, if any, on the main queue)
///   Pending    cancelRequestWithError             Cancelled (the error is kept)
///   Completed  / Cancelled: any                   unchanged
class ExtensionContext final {
 public:
  enum class Outcome { Pending, Completed, Cancelled };

  [[nodiscard]] static std::shared_ptr<ExtensionContext> make(Ref<Array> inputItems) {
    return std::make_shared<ExtensionContext>(std::move(inputItems));
  }
  explicit ExtensionContext(Ref<Array> inputItems)
      : inputItems_(inputItems ? std::move(inputItems) : std::make_shared<Array>()) {}

  /// Never null; objects of any class (normally `ExtensionItem`).
  [[nodiscard]] const Ref<Array>& inputItems() const { return inputItems_; }

  /// `completionHandler` receives whether the extension's time had expired (never, here).
  void completeRequestReturningItems(const Ref<Array>& items, std::function<void(bool)> completionHandler);
  void cancelRequestWithError(const Ref<Error>& error);

  [[nodiscard]] Outcome outcome() const;
  /// The error of a cancelled request; null otherwise.
  [[nodiscard]] Ref<Error> cancellationError() const;
  /// Called once, on the thread that ends the request, after the outcome is set (the host's
  /// hook to stop waiting). Set it before handing the context over.
  void setOutcomeObserver(std::function<void()> observer) { observer_ = std::move(observer); }

 private:
  bool settle(Outcome outcome, Ref<Error> error);

  const Ref<Array> inputItems_;
  std::function<void()> observer_;
  mutable platform::Mutex mutex_;
  Outcome outcome_ KV_GUARDED_BY(mutex_) = Outcome::Pending;
  Ref<Error> error_ KV_GUARDED_BY(mutex_);
};

/// The root view (`UIView`): only what an invisible extension touches.
struct View {
  bool hidden = false;
};

/// A view controller. Its view is loaded on first access, which calls `viewDidLoad` once.
/// Main thread only, except `extensionContext` (fixed before the controller is presented).
/// Controllers are owned through `shared_ptr` (blocks that must not keep one alive hold a
/// `weak_ptr`); derive and create with `std::make_shared`.
class ViewController : public Responder, public std::enable_shared_from_this<ViewController> {
 public:
  ViewController() = default;
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  /// The root view, loaded (with `viewDidLoad`) on first access.
  View& view();
  [[nodiscard]] bool isViewLoaded() const { return viewLoaded_; }

  virtual void viewDidLoad() {}
  virtual void viewDidAppear(bool /*animated*/) {}

  /// Null for a controller that serves no extension request.
  [[nodiscard]] const std::shared_ptr<ExtensionContext>& extensionContext() const { return context_; }
  void setExtensionContext(std::shared_ptr<ExtensionContext> context) { context_ = std::move(context); }

  /// `modalPresentationStyle` (raw values as the platform numbers them: 0 full screen, 1 page
  /// sheet, 2 form sheet, -2 automatic, ...); full screen by default.
  [[nodiscard]] long modalPresentationStyle() const { return modalPresentationStyle_; }
  void setModalPresentationStyle(long style) { modalPresentationStyle_ = style; }
  /// The controller that presented this one; null when it is not presented.
  [[nodiscard]] std::shared_ptr<ViewController> presentingViewController() const { return presenting_.lock(); }
  /// The navigation controller this one sits in; null when none.
  [[nodiscard]] std::shared_ptr<ViewController> navigationController() const { return navigation_.lock(); }
  /// The system's part: who presented the controller and which navigation controller holds it
  /// (both held weakly, as the platform's back links are).
  void setPresentingViewController(const std::shared_ptr<ViewController>& presenting) { presenting_ = presenting; }
  void setNavigationController(const std::shared_ptr<ViewController>& navigation) { navigation_ = navigation; }

  /// The host's chain above the controller; by default it ends at the application object.
  [[nodiscard]] Responder* nextResponder() const override;
  /// The system's part: where the controller's chain continues (null ends it there).
  void setNextResponder(Responder* next) { next_ = next; }

 private:
  View view_;
  bool viewLoaded_ = false;
  std::shared_ptr<ExtensionContext> context_;
  std::optional<Responder*> next_;
  long modalPresentationStyle_ = 0;
  std::weak_ptr<ViewController> presenting_;
  std::weak_ptr<ViewController> navigation_;
};

/// The system presenting an extension's principal view controller for a request: on the main
/// queue it gives the controller the context, loads its view and calls `viewDidAppear(true)`.
/// The block holds the controller only while it runs; the caller keeps it alive as the system
/// keeps the principal controller.
void presentExtensionViewController(const std::shared_ptr<ViewController>& controller,
                                    const std::shared_ptr<ExtensionContext>& context);

}  // namespace platform
